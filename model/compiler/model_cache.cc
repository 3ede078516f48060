#include "model_cache.h"

#include <detector/file_descriptor.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "element_type.h"
#include "graph_writer.h"
#include "link.h"
#include "network.h"
#include "sha256.h"

// Where the kernel archive and the runtime library are: ':'-separated candidates, absolute or
// relative to the executable's folder (see find_beside_executable).
#ifndef MODEL_CACHE_KERNELS
#define MODEL_CACHE_KERNELS ""
#endif
#ifndef MODEL_CACHE_RUNTIME
#define MODEL_CACHE_RUNTIME ""
#endif
#ifndef MODEL_CACHE_LINK_FLAGS
#define MODEL_CACHE_LINK_FLAGS ""
#endif

namespace {

using model_compiler::Sha256;

constexpr char kTrailerMagic[8] = {'Y', 'D', 'C', 'A', 'C', 'H', 'E', '1'};
constexpr size_t kTrailerBytes = 32 + 32 + 8 + 8;
constexpr size_t kChunkBytes = size_t{1} << 20;

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

using posix::FileDescriptor;
using posix::read_fully_at;

// Opens a regular file for reading (never blocking on a FIFO); -1 with errno set otherwise.
int open_regular(const std::string& path, uint64_t* size) {
  return posix::open_regular_file(path.c_str(), size);
}

// Adds the first `bytes` bytes of fd to the digest; false when they cannot be read.
bool hash_file(int fd, uint64_t bytes, Sha256* sha) {
  std::vector<char> chunk(kChunkBytes);
  for (uint64_t at = 0; at < bytes;) {
    const size_t n = bytes - at < kChunkBytes ? static_cast<size_t>(bytes - at) : kChunkBytes;
    if (!read_fully_at(fd, at, chunk.data(), n)) return false;
    sha->update(chunk.data(), n);
    at += n;
  }
  return true;
}

// The SHA-256 of a whole file; throws naming it when it cannot be read.
std::string file_digest(const std::string& path) {
  uint64_t size = 0;
  const FileDescriptor fd(open_regular(path, &size));
  Sha256 sha;
  if (fd.get() < 0 || !hash_file(fd.get(), size, &sha))
    throw std::runtime_error(system_error("cannot read", path));
  return sha.digest();
}

// The GNU build ID of the loaded object holding this code, read from its headers as mapped
// ("" when it has none). The object's first loaded segment holds its ELF and program headers.
// (<link.h> and its dl_iterate_phdr are out of reach here: this folder's link.h shadows it.)
std::string own_build_id(std::string* file) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&own_build_id), &info) == 0 || info.dli_fbase == nullptr) {
    return "";
  }
  *file = info.dli_fname ? info.dli_fname : "";
  using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
  using Word = std::conditional_t<sizeof(void*) == 8, Elf64_Word, Elf32_Word>;
  const auto* base = static_cast<const unsigned char*>(info.dli_fbase);
  Ehdr ehdr;
  std::memcpy(&ehdr, base, sizeof ehdr);
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_phentsize != sizeof(Phdr))
    return "";
  // Addresses in the headers are relative to the base for a position-independent object.
  const uintptr_t bias = ehdr.e_type == ET_DYN ? reinterpret_cast<uintptr_t>(base) : 0;
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, base + ehdr.e_phoff + i * sizeof(Phdr), sizeof ph);
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(bias + ph.p_vaddr);
    // Each note: name size, description size, type, then name and description, each padded
    // to 4 bytes; walked within the segment.
    for (uint64_t at = 0; at < ph.p_memsz && ph.p_memsz - at >= 12;) {
      Word header[3];
      std::memcpy(header, p + at, sizeof header);
      const uint64_t name_size = (uint64_t{header[0]} + 3) & ~uint64_t{3};
      const uint64_t desc_size = (uint64_t{header[1]} + 3) & ~uint64_t{3};
      if (name_size + desc_size > ph.p_memsz - at - 12) break;
      if (header[2] == NT_GNU_BUILD_ID && header[0] == 4 &&
          std::memcmp(p + at + 12, "GNU", 4) == 0) {
        return std::string(reinterpret_cast<const char*>(p + at + 12 + name_size), header[1]);
      }
      at += 12 + name_size + desc_size;
    }
  }
  return "";
}

// What decides the bytes of a library compiled here: this code's build, the kernel archive,
// the runtime library and the link flags.
std::string build_identity(const model_compiler::LinkOptions& link) {
  std::string file;
  std::string code = own_build_id(&file);
  // Without a build ID, the bytes of the file that holds this code.
  if (code.empty())
    code = file_digest(file.find('/') == std::string::npos ? "/proc/self/exe" : file);
  Sha256 sha;
  sha.update("yolo-detect model cache 1");
  sha.update(code);
  sha.update(file_digest(link.kernels));
  sha.update(file_digest(link.runtime));
  for (const std::string& flag : link.extra_flags) sha.update(flag + '\n');
  return sha.digest();
}

// The cache folder, made when missing.
std::string cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative XDG_CACHE_HOME is ignored, as the XDG base-directory rules say.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (home && *home) {
    base = std::string(home) + "/.cache";
  } else {
    throw std::runtime_error(
        "no cache folder for compiled models: neither XDG_CACHE_HOME nor HOME is set");
  }
  std::string path;
  std::istringstream parts(base + "/yolo-detect/models");
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    path += "/" + part;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error(system_error("cannot make the model cache folder", path));
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("the model cache folder " + path + " is not a folder");
  }
  return path;
}

// True when the entry is whole, made by this build, and its library bytes are the ones its
// trailer describes.
bool entry_is_valid(const std::string& path, const std::string& identity) {
  uint64_t size = 0;
  const FileDescriptor fd(open_regular(path, &size));
  char trailer[kTrailerBytes];
  if (fd.get() < 0 || size < kTrailerBytes ||
      !read_fully_at(fd.get(), size - kTrailerBytes, trailer, kTrailerBytes) ||
      std::memcmp(trailer + 72, kTrailerMagic, 8) != 0 ||
      std::memcmp(trailer, identity.data(), 32) != 0) {
    return false;
  }
  uint64_t library_bytes = 0;
  for (int i = 7; i >= 0; --i)
    library_bytes = library_bytes << 8 | static_cast<unsigned char>(trailer[64 + i]);
  if (library_bytes != size - kTrailerBytes) return false;
  Sha256 sha;
  return hash_file(fd.get(), library_bytes, &sha) && sha.digest() == std::string(trailer + 32, 32);
}

// Appends the trailer to a freshly linked library.
void append_trailer(const std::string& path, const std::string& identity) {
  uint64_t size = 0;
  Sha256 sha;
  {
    const FileDescriptor fd(open_regular(path, &size));
    if (fd.get() < 0 || !hash_file(fd.get(), size, &sha))
      throw std::runtime_error(system_error("cannot read", path));
  }
  std::string trailer = identity + sha.digest();
  for (int i = 0; i < 8; ++i) trailer += static_cast<char>(size >> (8 * i));
  trailer.append(kTrailerMagic, 8);
  const FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0 ||
      write(fd.get(), trailer.data(), trailer.size()) != static_cast<ssize_t>(trailer.size()) ||
      fsync(fd.get()) != 0) {
    throw std::runtime_error(system_error("cannot write", path));
  }
}

// A program: a path as it stands, or a name looked up on PATH; "" when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The system's C++ compiler driver: $CXX when set, else c++, g++ or clang++ on PATH.
std::string find_cxx(const std::string& checkpoint_path) {
  const char* cxx = std::getenv("CXX");
  std::string why;
  if (cxx && *cxx) {
    const std::string found = find_program(cxx);
    if (!found.empty()) return found;
    why = "CXX is '" + std::string(cxx) + "', which is no program";
  } else {
    for (const char* name : {"c++", "g++", "clang++"}) {
      const std::string found = find_program(name);
      if (!found.empty()) return found;
    }
    why = "none of c++, g++ and clang++ is on PATH and CXX is not set";
  }
  throw std::runtime_error("cannot compile " + checkpoint_path + ": no C++ compiler found (" + why +
                           "); compiling a checkpoint links its model library with the system's "
                           "C++ compiler: install one (Debian: g++) or set CXX");
}

// The checkpoint's bytes, which must still have the SHA-256 `digest` they were keyed by.
std::string read_checkpoint(const std::string& path, const std::string& digest) {
  uint64_t size = 0;
  const FileDescriptor fd(open_regular(path, &size));
  std::string bytes;
  if (fd.get() >= 0 && size <= bytes.max_size()) {
    bytes.resize(static_cast<size_t>(size));
    if (!read_fully_at(fd.get(), 0, &bytes[0], bytes.size())) bytes.clear();
  }
  if (fd.get() < 0 || bytes.size() != size) {
    throw std::runtime_error(system_error("cannot read checkpoint", path));
  }
  Sha256 sha;
  sha.update(bytes);
  if (sha.digest() != digest) {
    throw std::runtime_error("checkpoint " + path + " changed while it was being compiled");
  }
  return bytes;
}

// Compiles the checkpoint's bytes into `entry`, through a temporary file beside it.
void compile_entry(const std::string& checkpoint_path, std::string checkpoint,
                   model_compiler::ElementType precision, const model_compiler::LinkOptions& link,
                   const std::string& identity, const std::string& entry) {
  model_compiler::BuildOptions build;
  build.precision = precision;
  model_compiler::NetworkInfo info;
  const model_compiler::Graph graph =
      model_compiler::read_network_in_memory(checkpoint_path, std::move(checkpoint), build, &info);
  model_compiler::PendingFile pending(entry);
  model_compiler::link_library(model_compiler::graph_json(graph), model_compiler::param_blob(graph),
                               link, pending.path(),
                               model_compiler::class_names_text(info.class_names));
  append_trailer(pending.path(), identity);
  pending.commit();
}

}  // namespace

std::string compile_cached_model(const std::string& checkpoint_path, const std::string& precision) {
  return compile_cached_model(checkpoint_path, precision, model_compiler::executable_folder());
}

std::string compile_cached_model(const std::string& checkpoint_path, const std::string& precision,
                                 const std::string& program_folder) {
  model_compiler::ElementType type;
  if (!model_compiler::parse_precision(precision, &type)) {
    throw std::invalid_argument("unknown precision '" + precision + "' (fp32 or bf16)");
  }
  // The key is the checkpoint's content: hashed as it streams by, so that a cached entry costs
  // no memory for the checkpoint.
  std::string digest;
  {
    uint64_t size = 0;
    const FileDescriptor fd(open_regular(checkpoint_path, &size));
    Sha256 sha;
    if (fd.get() < 0 || !hash_file(fd.get(), size, &sha)) {
      throw std::runtime_error(system_error("cannot read checkpoint", checkpoint_path));
    }
    digest = sha.digest();
  }

  model_compiler::LinkOptions link;
  link.kernels = model_compiler::find_beside(program_folder, MODEL_CACHE_KERNELS);
  link.runtime = model_compiler::find_beside(program_folder, MODEL_CACHE_RUNTIME);
  if (link.kernels.empty() || link.runtime.empty()) {
    throw std::runtime_error(std::string("cannot compile ") + checkpoint_path + ": no " +
                             (link.kernels.empty() ? "kernel archive" : "runtime library") +
                             " found beside the program (" +
                             (link.kernels.empty() ? MODEL_CACHE_KERNELS : MODEL_CACHE_RUNTIME) +
                             ")");
  }
  std::istringstream flags(MODEL_CACHE_LINK_FLAGS);
  for (std::string f; flags >> f;) link.extra_flags.push_back(f);
  const std::string identity = build_identity(link);

  const std::string entry =
      cache_folder() + "/" + model_compiler::hex(digest) + "-" + precision + ".so";
  // Processes after the same entry take turns; without a lock (a file system that has none)
  // each still renames only whole entries into place.
  const FileDescriptor lock(open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() >= 0) {
    while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  if (entry_is_valid(entry, identity)) return entry;
  link.cxx = find_cxx(checkpoint_path);
  compile_entry(checkpoint_path, read_checkpoint(checkpoint_path, digest), type, link, identity,
                entry);
  return entry;
}
