// Modules, loading them from files, and the shared-object loader.
#include <dlfcn.h>
#include <link.h>
#include <tvm/runtime/c_backend_api.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/registry.h>

#include <cstdint>
#include <memory>
#include <string>

#include "elf_check.h"

namespace tvm {
namespace runtime {

// ---- Module / ModuleNode ---------------------------------------------------------

ModuleNode::~ModuleNode() = default;

PackedFunc ModuleNode::GetFunction(const String&, const ObjectPtr<Object>&) { return PackedFunc(); }

PackedFunc ModuleNode::GetFunction(const String& name, bool query_imports) {
  PackedFunc f = GetFunction(name, GetObjectPtr<Object>(this));
  if (f.defined() || !query_imports) return f;
  for (Module& m : imports_) {
    f = m->GetFunction(name, true);
    if (f.defined()) return f;
  }
  return PackedFunc();
}

void ModuleNode::Import(Module other) {
  ICHECK(other.defined()) << "cannot import an empty module into a " << type_key() << " module";
  imports_.push_back(std::move(other));
}

PackedFunc Module::GetFunction(const String& name, bool query_imports) {
  ICHECK(defined()) << "GetFunction(\"" << name << "\") on an empty module";
  return (*this)->GetFunction(name, query_imports);
}

void Module::Import(Module other) {
  ICHECK(defined()) << "Import on an empty module";
  (*this)->Import(std::move(other));
}

ModuleNode* Module::operator->() const {
  return static_cast<ModuleNode*>(const_cast<Object*>(get()));
}

Module Module::FromHandle(TVMModuleHandle handle) {
  return Module(ObjectPtr<Object>(static_cast<Object*>(handle)));
}

TVMModuleHandle Module::MoveToHandle() { return data_.release(); }

Module Module::LoadFromFile(const String& file_name, const String& format) {
  std::string fmt = format;
  if (fmt.empty()) {
    size_t dot = file_name.find_last_of('.');
    size_t slash = file_name.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      fmt = file_name.substr(dot + 1);
    }
  }
  std::string loader_name = "runtime.module.loadfile_" + fmt;
  const PackedFunc* loader = Registry::Get(loader_name);
  ICHECK(loader != nullptr) << "cannot load module " << file_name << ": unknown format '" << fmt
                            << "' (no loader \"" << loader_name << "\")";
  return (*loader)(file_name, fmt);
}

// ---- shared-object modules ---------------------------------------------------------

namespace {

struct DlcloseDeleter {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlcloseDeleter>;

// A loaded model library: its exported symbols are its functions.
class LibraryModuleNode final : public ModuleNode {
 public:
  LibraryModuleNode(LibraryHandle lib, std::string path) : lib_(std::move(lib)), path_(path) {
    if (dlinfo(lib_.get(), RTLD_DI_LINKMAP, &link_map_) != 0) link_map_ = nullptr;
  }

  const char* type_key() const override { return "library"; }

  PackedFunc GetFunction(const String& name, const ObjectPtr<Object>& sptr_to_self) override {
    void* symbol = dlsym(lib_.get(), name.c_str());
    if (symbol == nullptr) return PackedFunc();
    const SymbolKind kind = Classify(symbol);
    if (kind == SymbolKind::kForeign) return PackedFunc();
    // Calling data would jump into a page that is not code (or is, by accident): refused.
    if (kind == SymbolKind::kData) {
      LOG(FATAL) << "\"" << name << "\" in module library " << path_
                 << " is not a function (a data symbol)";
    }
    auto fn = reinterpret_cast<TVMBackendPackedCFunc>(symbol);
    // The function holds the module, so the library stays loaded while it lives.
    ObjectPtr<Object> self = sptr_to_self;
    const std::string path = path_;
    return PackedFunc([fn, self, name, path](TVMArgs args, TVMRetValue* rv) {
      TVMValue ret_value;
      ret_value.v_handle = nullptr;
      int ret_code = kTVMNullptr;
      int status = fn(const_cast<TVMValue*>(args.values), const_cast<int*>(args.type_codes),
                      args.num_args, &ret_value, &ret_code, self.get());
      if (status != 0) RaiseLastError(name);
      const std::string problem = detail::CHostValueProblem(ret_value, ret_code);
      if (!problem.empty()) {
        LOG(FATAL) << "function " << name << " of module library " << path << " returned "
                   << problem;
      }
      *rv = TVMRetValue::MoveFromCHost(ret_value, ret_code);
    });
  }

 private:
  // Raises the callee's error. An InternalError that crossed the C boundary as its what()
  // text is rebuilt with its own file and line, so it reads the same on both sides.
  [[noreturn]] static void RaiseLastError(const std::string& name) {
    std::string text = TVMGetLastError();
    const std::string banner = "InternalError: ";
    size_t newline = text.find('\n');
    if (text.compare(0, banner.size(), banner) == 0 && newline != std::string::npos) {
      std::string where = text.substr(banner.size(), newline - banner.size());
      size_t colon = where.find_last_of(':');
      if (colon != std::string::npos) {
        char* end = nullptr;
        long line = std::strtol(where.c_str() + colon + 1, &end, 10);
        if (end != nullptr && *end == '\0' && colon + 1 < where.size()) {
          throw InternalError(where.substr(0, colon), static_cast<int>(line),
                              text.substr(newline + 1));
        }
      }
    }
    LOG(FATAL) << "function " << name << " failed: " << text;
    __builtin_unreachable();
  }

  enum class SymbolKind { kFunction, kData, kForeign };

  // dlsym also searches the library's dependencies (this runtime among them); only the
  // library's own exports are its functions (kForeign otherwise). Of those, code is a symbol of
  // function type (or one the dynamic symbol table does not describe) in an executable segment
  // of the library; anything else is data.
  SymbolKind Classify(void* symbol) const {
    Dl_info info;
    ElfW(Sym)* entry = nullptr;  // the loader's own table: read only
    // Outside every loaded object: an absolute symbol, whose value is no code of ours.
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&entry), RTLD_DL_SYMENT) == 0) {
      return SymbolKind::kData;
    }
    struct link_map* owner = nullptr;
    if (link_map_ != nullptr &&
        dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
        owner != link_map_) {
      return SymbolKind::kForeign;
    }
    if (entry != nullptr) {
      const int type = ELF64_ST_TYPE(entry->st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC) return SymbolKind::kData;
    }
    return InExecutableSegment(symbol) ? SymbolKind::kFunction : SymbolKind::kData;
  }

  // True when address lies in one of the library's loaded segments that may be executed.
  bool InExecutableSegment(void* address) const {
    if (link_map_ == nullptr) return true;
    struct Search {
      ElfW(Addr) base;
      uintptr_t address;
      bool found;
    } search{link_map_->l_addr, reinterpret_cast<uintptr_t>(address), false};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          if (info->dlpi_addr != s->base) return 0;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            if (s->address >= begin && s->address - begin < ph.p_memsz) s->found = true;
          }
          return s->found ? 1 : 0;
        },
        &search);
    return search.found;
  }

  LibraryHandle lib_;
  std::string path_;
  struct link_map* link_map_ = nullptr;
};

Module LoadSharedObject(const std::string& path) {
  // The loader maps what the file's headers declare; a truncated file would crash the process
  // on first touch, so the file is checked first. A name without a slash is a file in the
  // working directory, not a name for dlopen's library search: the file checked is the one
  // loaded.
  const std::string problem = CheckSharedObjectFile(path);
  if (!problem.empty()) LOG(FATAL) << "cannot load module library " << path << ": " << problem;
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  // RTLD_NODELETE: the library's code stays mapped after the last dlclose. Objects made by a
  // library (a module holding its library's module, a function whose body is library code)
  // drop their last reference from inside library code; unmapping then would pull the code
  // out from under the running destructor.
  LibraryHandle lib(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!lib) {
    const char* reason = dlerror();
    LOG(FATAL) << "cannot load module library " << path << ": "
               << (reason ? reason : "unknown reason");
  }
  return Module(make_object<LibraryModuleNode>(std::move(lib), path));
}

}  // namespace

TVM_REGISTER_GLOBAL("runtime.module.loadfile_so").set_body([](TVMArgs args, TVMRetValue* rv) {
  std::string path = args[0];
  *rv = LoadSharedObject(path);
});

}  // namespace runtime
}  // namespace tvm
