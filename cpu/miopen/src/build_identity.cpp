// This library's build (its GNU build id, read from its loaded program headers, else a
// fingerprint of its file), oneDNN's, and the processor.
#include "build_identity.h"

#include <cpuid.h>
#include <detector/file_descriptor.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <oneapi/dnnl/dnnl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace miopen_cpu {

std::string hex_text(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

namespace {

struct BuildIdSearch {
  uintptr_t address = 0;  // an address inside the object
  bool found = false;
  std::string id;  // hex of the GNU build id note, if the object has one
};

// The build id note in one PT_NOTE segment, padded to `align` bytes.
std::string note_build_id(const char* notes, size_t size, size_t align) {
  const auto padded = [align](size_t n) { return (n + align - 1) / align * align; };
  while (size >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes, sizeof note);
    const size_t name = padded(note.n_namesz), desc = padded(note.n_descsz);
    if (name > size || desc > size || sizeof note + name + desc > size) break;
    const char* name_at = notes + sizeof note;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name_at, "GNU", 4) == 0)
      return hex_text(reinterpret_cast<const unsigned char*>(name_at + name), note.n_descsz);
    notes += sizeof note + name + desc;
    size -= sizeof note + name + desc;
  }
  return {};
}

int visit_object(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<BuildIdSearch*>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && search->address >= start && search->address - start < ph.p_memsz)
      holds = true;
  }
  if (!holds) return 0;
  search->found = true;
  for (int i = 0; i < info->dlpi_phnum && search->id.empty(); ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    search->id = note_build_id(reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr),
                               ph.p_memsz, ph.p_align == 8 ? 8 : 4);
  }
  return 1;
}

// Fingerprint of a file's contents; empty when it cannot be read.
std::string file_fingerprint(const char* path) {
  const posix::FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  Fnv1a hash;
  char buffer[1 << 14];
  uint64_t total = 0;
  ssize_t got;
  while ((got = read(fd.get(), buffer, sizeof buffer)) > 0) {
    hash.add(buffer, size_t(got));
    total += uint64_t(got);
  }
  if (got < 0 || total == 0) return {};
  return "file-" + hash.text() + "-" + std::to_string(total);
}

// Identifies the build of the shared object that holds `address`: its GNU build id (which the
// linker computes from the object's contents), else a fingerprint of its file. Empty when
// neither is available.
std::string build_of(const void* address) {
  BuildIdSearch search;
  search.address = reinterpret_cast<uintptr_t>(address);
  dl_iterate_phdr(visit_object, &search);
  if (!search.id.empty()) return search.id;
  Dl_info info;
  if (dladdr(address, &info) && info.dli_fname && info.dli_fname[0])
    return file_fingerprint(info.dli_fname);
  return {};
}

}  // namespace

std::string printable(const char* text) {
  std::string s;
  for (const char* c = text; *c; ++c) {
    const char ch = (*c > ' ' && *c < 127) ? *c : ' ';
    if (ch == ' ' && (s.empty() || s.back() == ' ')) continue;
    s.push_back(ch);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? "-" : s;
}

namespace {

// Vendor, family-model-stepping signature and brand string.
std::string processor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned regs[4] = {};
  char vendor[13] = {};
  if (__get_cpuid(0, &regs[0], &regs[1], &regs[2], &regs[3])) {
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
  }
  unsigned signature = 0;
  if (__get_cpuid(1, &regs[0], &regs[1], &regs[2], &regs[3])) signature = regs[0];
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    if (!__get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3])) break;
    std::memcpy(brand + 16 * leaf, regs, 16);
  }
  char sig[16];
  std::snprintf(sig, sizeof sig, "%08x", signature);
  return printable(vendor) + " " + sig + " " + printable(brand);
#else
  return "unknown";
#endif
}

}  // namespace

const BuildIdentity& build_identity() {
  static const BuildIdentity id = [] {
    BuildIdentity out;
    static const int in_this_library = 0;
    const std::string library = build_of(&in_this_library);
    if (library.empty()) {
      out.why_not = "cannot identify the build of the library holding it";
      return out;
    }
    const dnnl_version_t* v = dnnl_version();
    const std::string onednn = build_of(reinterpret_cast<const void*>(&dnnl_version));
    out.text = "library " + library + "\n" + "onednn " + std::to_string(v->major) + "." +
               std::to_string(v->minor) + "." + std::to_string(v->patch) + " " +
               printable(v->hash) + " " + (onednn.empty() ? "-" : onednn) + "\n" + "processor " +
               processor() + "\n";
    return out;
  }();
  return id;
}

}  // namespace miopen_cpu
