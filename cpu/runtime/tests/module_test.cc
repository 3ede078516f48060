// Loading model libraries: the test library's functions and "default", and the loader's
// errors.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <test_support/temp_dir.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/registry.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {
namespace {

const char* kTestLib = DETECTOR_RUNTIME_TESTLIB;
const char* kHostileTestLib = DETECTOR_RUNTIME_HOSTILE_TESTLIB;

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A scratch folder (the tests' one TempDir, removed with its contents at the end of the test)
// and the kinds of file the loader tests put in it.
class ScratchDir {
 public:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string file = dir_.file(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // A FIFO or a folder of that name: nothing that a loader could read to an end.
  std::string Fifo(const std::string& name) {
    return Make(name, [](const char* f) { return mkfifo(f, 0644); });
  }
  std::string Dir(const std::string& name) {
    return Make(name, [](const char* f) { return mkdir(f, 0755); });
  }

 private:
  std::string Make(const std::string& name, const std::function<int(const char*)>& make) {
    const std::string file = dir_.file(name);
    EXPECT_EQ(make(file.c_str()), 0) << file;
    return file;
  }

  test_support::TempDir dir_{"runtime-test"};
};

std::string ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LoadError(const std::string& file, const std::string& format) {
  try {
    Module::LoadFromFile(file, format);
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(Module, LoadsLibraryAndCallsExportedFunctions) {
  Module lib = Module::LoadFromFile(kTestLib, "");
  EXPECT_STREQ(lib->type_key(), "library");
  PackedFunc add = lib.GetFunction("detector_test_add");
  ASSERT_NE(add, nullptr);
  int sum = add(2, 3);
  EXPECT_EQ(sum, 5);

  // A string that the callee returns is copied before its storage goes.
  std::string name = lib.GetFunction("detector_test_name")();
  EXPECT_EQ(name, "testlib");

  // The resource handle is the library module's own handle.
  void* resource = lib.GetFunction("detector_test_resource")();
  EXPECT_EQ(resource, lib.get());
}

TEST(Module, UnknownAndForeignNamesGiveEmptyFunctions) {
  Module lib = Module::LoadFromFile(kTestLib);
  EXPECT_EQ(lib.GetFunction("no_such_symbol"), nullptr);
  EXPECT_EQ(lib->GetFunction("no_such_symbol", true), nullptr);
  // The runtime's own exports are reachable through dlsym but are not the library's.
  EXPECT_EQ(lib.GetFunction("TVMArrayAlloc"), nullptr);
}

TEST(Module, DefaultReturnsModuleThatOutlivesTheLibraryModule) {
  PackedFunc greet;
  {
    Module lib = Module::LoadFromFile(kTestLib, "");
    PackedFunc factory = lib->GetFunction("default", false);
    ASSERT_NE(factory, nullptr);
    TVMRetValue rv = factory(DLDevice{kDLROCM, 0});
    EXPECT_EQ(rv.type_code(), kTVMModuleHandle);
    Module made = rv;
    EXPECT_STREQ(made->type_key(), "detector_test");
    // The made module offers its own function, and the library's only through imports.
    EXPECT_EQ(made.GetFunction("detector_test_add", false), nullptr);
    EXPECT_NE(made.GetFunction("detector_test_add", true), nullptr);
    greet = made.GetFunction("greet");
    ASSERT_NE(greet, nullptr);
  }
  // Only the function is left; it holds the made module, which holds the library module.
  std::string hello = greet("cow");
  EXPECT_EQ(hello, "hello cow");
  // The last reference goes from inside library code (the function's body); the library's
  // code must still be there when that destructor returns.
  greet = nullptr;
  EXPECT_TRUE(IsLoaded(kTestLib));
}

TEST(Module, DataSymbolsAreRefusedAsFunctions) {
  Module lib = Module::LoadFromFile(kHostileTestLib);
  for (const char* name : {"default", "detector_hostile_table"}) {
    try {
      lib.GetFunction(name);
      ADD_FAILURE() << name << ": no error";
    } catch (const InternalError& e) {
      const std::string expected = std::string("\"") + name + "\" in module library " +
                                   kHostileTestLib + " is not a function (a data symbol)";
      EXPECT_EQ(e.message(), expected);
    }
  }
  EXPECT_NE(lib.GetFunction("detector_hostile_return_null"), nullptr);
}

TEST(Module, ReturnedNullHandlesAndUnknownTypeCodesAreErrors) {
  Module lib = Module::LoadFromFile(kHostileTestLib);
  PackedFunc return_null = lib.GetFunction("detector_hostile_return_null");
  ASSERT_NE(return_null, nullptr);
  const std::string prefix =
      std::string("function detector_hostile_return_null of module library ") + kHostileTestLib +
      " returned ";
  const struct {
    int code;
    const char* what;
  } cases[] = {
      {kTVMDLTensorHandle, "a null ArrayHandle (type code 7)"},
      {kTVMObjectHandle, "a null ObjectCell (type code 8)"},
      {kTVMModuleHandle, "a null ModuleHandle (type code 9)"},
      {kTVMPackedFuncHandle, "a null FunctionHandle (type code 10)"},
      {kTVMStr, "a null str (type code 11)"},
      {kTVMBytes, "a null bytes (type code 12)"},
      {kTVMNDArrayHandle, "a null NDArrayContainer (type code 13)"},
      {14, "an unknown type code 14"},
      {-1, "an unknown type code -1"},
      {1 << 30, "an unknown type code 1073741824"},
  };
  for (const auto& c : cases) {
    try {
      return_null(c.code);
      ADD_FAILURE() << "type code " << c.code << ": no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), prefix + c.what);
    }
  }
  // A null opaque handle is a null value, not an error.
  for (int code : {kTVMOpaqueHandle, kTVMNullptr}) {
    TVMRetValue rv = return_null(code);
    EXPECT_EQ(rv.type_code(), kTVMNullptr) << code;
  }
}

TEST(Module, CalleeErrorsBecomeInternalErrors) {
  Module lib = Module::LoadFromFile(kTestLib);
  try {
    lib.GetFunction("detector_test_add")("two", 3);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("detector_test_add: expects two integers"), std::string::npos)
        << e.message();
  }
  // A check that failed inside the library keeps its file, line and message.
  try {
    lib.GetFunction("detector_test_check")(5);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "  Check failed: value == 0 (5 vs. 0) : testlib wants zero");
    EXPECT_NE(e.file().find("testlib.cc"), std::string::npos) << e.file();
    EXPECT_GT(e.line(), 0);
  }
}

TEST(Module, LoaderErrorsNameFileAndReason) {
  ScratchDir dir;
  std::string text_file = dir.Write("not_a_library.so", "this is not a shared object\n");
  std::string other = dir.Write("model.xyz", "");

  struct Case {
    std::string file, format, expected_start, expected_part;
  };
  const Case cases[] = {
      {"lib/yolov5s_missing.so", "",
       "cannot load module library lib/yolov5s_missing.so: ", "No such file"},
      {text_file, "", "cannot load module library " + text_file + ": ", "not_a_library.so"},
      {other, "", "  Check failed: ", "unknown format 'xyz'"},
      {kTestLib, "xyz", "  Check failed: ", "unknown format 'xyz'"},
      {"no_extension", "", "  Check failed: ", "unknown format ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.format);
    std::string message = LoadError(c.file, c.format);
    EXPECT_EQ(message.compare(0, c.expected_start.size(), c.expected_start), 0) << message;
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
  }
}

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

// The test library's bytes, its ELF header and program headers, for crafting broken copies.
struct LibraryImage {
  std::string bytes = ReadBytes(kTestLib);
  Ehdr* header() { return reinterpret_cast<Ehdr*>(&bytes[0]); }
  Phdr* segment(size_t i) { return reinterpret_cast<Phdr*>(&bytes[header()->e_phoff]) + i; }
  // The end of the last segment's bytes in the file; what follows (section headers) is not
  // mapped.
  size_t SegmentsEnd() {
    size_t end = 0;
    for (size_t i = 0; i < header()->e_phnum; ++i) {
      end = std::max<size_t>(end, segment(i)->p_offset + segment(i)->p_filesz);
    }
    return end;
  }
};

// A library cut short or of another kind is refused before the dynamic loader maps it (which
// would crash the process on a page past the end of the file), with the file and the reason.
TEST(Module, RefusesTruncatedAndForeignLibrariesBeforeMapping) {
  alarm(60);  // a FIFO that blocks the loader fails the test instead of hanging it
  ScratchDir dir;
  LibraryImage image;
  ASSERT_GT(image.bytes.size(), sizeof(Ehdr));
  const size_t segments_end = image.SegmentsEnd();
  ASSERT_LT(segments_end, image.bytes.size());
  struct Case {
    const char* name;
    std::function<void(LibraryImage&)> change;
    const char* reason;
  };
  const uint64_t kHuge = UINT64_MAX - 8;  // offset + size wraps around
  const Case cases[] = {
      {"cut_in_header.so", [](LibraryImage& i) { i.bytes.resize(40); },
       "40 bytes, shorter than an ELF header"},
      {"cut_in_program_headers.so",
       [](LibraryImage& i) { i.bytes.resize(i.header()->e_phoff + sizeof(Phdr) / 2); },
       "truncated: the program header table"},
      {"cut_in_half.so", [](LibraryImage& i) { i.bytes.resize(i.SegmentsEnd() / 2); },
       "truncated: segment "},
      {"cut_before_last_byte.so", [](LibraryImage& i) { i.bytes.resize(i.SegmentsEnd() - 1); },
       "truncated: segment "},
      {"segment_offset_wraps.so", [kHuge](LibraryImage& i) { i.segment(0)->p_offset = kHuge; },
       "truncated: segment 0 ("},
      {"table_offset_wraps.so", [kHuge](LibraryImage& i) { i.header()->e_phoff = kHuge; },
       "truncated: the program header table"},
      {"bad_magic.so", [](LibraryImage& i) { i.bytes[1] = 'X'; }, "not an ELF file"},
      {"class32.so", [](LibraryImage& i) { i.header()->e_ident[EI_CLASS] = ELFCLASS32; },
       "ELF class 1, this machine loads class 2"},
      {"big_endian.so", [](LibraryImage& i) { i.header()->e_ident[EI_DATA] = ELFDATA2MSB; },
       "ELF byte order 2"},
      {"executable.so", [](LibraryImage& i) { i.header()->e_type = ET_EXEC; },
       "ELF type 2 is not a shared object (ET_DYN)"},
      {"sparc.so", [](LibraryImage& i) { i.header()->e_machine = EM_SPARC; },
       "built for ELF machine 2, this machine is "},
      {"short_entries.so", [](LibraryImage& i) { i.header()->e_phentsize = 32; },
       "program header entries of 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryImage copy = image;
    c.change(copy);
    const std::string file = dir.Write(c.name, copy.bytes);
    const std::string message = LoadError(file, "");
    EXPECT_EQ(message.rfind("cannot load module library " + file + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  for (const std::string& file : {dir.Fifo("fifo.so"), dir.Dir("folder.so")}) {
    const std::string message = LoadError(file, "");
    EXPECT_EQ(message.rfind("cannot load module library " + file + ": not a regular file (a ", 0),
              0u)
        << message;
  }
  // Only the segments matter: a copy without the section headers that follow them loads.
  LibraryImage cut = image;
  cut.bytes.resize(segments_end);
  Module lib = Module::LoadFromFile(dir.Write("sections_cut.so", cut.bytes), "");
  int sum = lib.GetFunction("detector_test_add")(40, 2);
  EXPECT_EQ(sum, 42);
  alarm(0);
}

// A name without a folder is a file in the working directory, the one the check read, not a
// name for the dynamic loader's library search.
TEST(Module, NameWithoutFolderIsAFileInTheWorkingDirectory) {
  ScratchDir dir;
  const std::string file = dir.Write("bare_name.so", ReadBytes(kTestLib));
  const std::string folder = file.substr(0, file.rfind('/'));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  std::string error;
  int sum = 0;
  try {
    sum = Module::LoadFromFile("bare_name.so", "").GetFunction("detector_test_add")(1, 2);
  } catch (const InternalError& e) {
    error = e.message();
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(sum, 3);
}

TEST(Module, CInterfaceLoadsAndCalls) {
  TVMModuleHandle mod = nullptr;
  ASSERT_EQ(TVMModLoadFromFile(kTestLib, "so", &mod), 0) << TVMGetLastError();
  TVMFunctionHandle add = nullptr;
  ASSERT_EQ(TVMModGetFunction(mod, "detector_test_add", 0, &add), 0);
  ASSERT_NE(add, nullptr);
  TVMValue args[2];
  args[0].v_int64 = 20;
  args[1].v_int64 = 22;
  int codes[2] = {kTVMArgInt, kTVMArgInt};
  TVMValue ret;
  int ret_code = -1;
  ASSERT_EQ(TVMFuncCall(add, args, codes, 2, &ret, &ret_code), 0);
  EXPECT_EQ(ret_code, kTVMArgInt);
  EXPECT_EQ(ret.v_int64, 42);

  TVMFunctionHandle missing = &ret;
  EXPECT_EQ(TVMModGetFunction(mod, "no_such_symbol", 1, &missing), 0);
  EXPECT_EQ(missing, nullptr);

  EXPECT_EQ(TVMFuncFree(add), 0);
  EXPECT_EQ(TVMModFree(mod), 0);

  EXPECT_EQ(TVMModLoadFromFile("lib/absent.so", "", &mod), -1);
  EXPECT_NE(std::string(TVMGetLastError()).find("cannot load module library lib/absent.so: "),
            std::string::npos)
      << TVMGetLastError();
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
