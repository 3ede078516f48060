// The shared-object check that runs before dlopen.
#include "elf_check.h"

#include <detector/file_descriptor.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

// What this process can load: its own word size, byte order and machine.
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
// Each branch gives the e_machine number of the processor this file is compiled for. An unlisted
// processor stops the build rather than letting every file be rejected.
constexpr int kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kHostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kHostMachine = EM_386;
#elif defined(__arm__)
constexpr int kHostMachine = EM_ARM;
#elif defined(__powerpc64__)
constexpr int kHostMachine = EM_PPC64;
#elif defined(__riscv)
constexpr int kHostMachine = EM_RISCV;
#elif defined(__s390x__)
constexpr int kHostMachine = EM_S390;
#else
#error "unknown processor: add its ELF machine number (EM_*) here"
#endif

// Reads exactly `size` bytes at `offset`; false on an error or an early end of file.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  char* dst = static_cast<char*>(buffer);
  // pread may return fewer bytes than asked for, so the loop advances both the buffer and the
  // offset until nothing is left. EINTR retries the read.
  while (size > 0) {
    ssize_t got = pread(fd, dst, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means end of file; failing here stops the loop from spinning. errno is then
    // left as the caller set it, which is why callers zero it first.
    if (got <= 0) return false;
    dst += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// This is called only for a non-regular file. open follows symbolic links and fstat reports the
// target, so a link never reaches here.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown kind";
}

// True when bytes [offset, offset + length) lie within a file of `file_size` bytes.
bool WithinFile(uint64_t offset, uint64_t length, uint64_t file_size) {
  // The subtraction form cannot overflow the way offset + length could. For example, offset 2^64-8
  // with length 16 would sum to 8 and wrongly pass. The first test keeps the subtraction from
  // wrapping.
  return offset <= file_size && length <= file_size - offset;
}

// The ELF header's identity and kind; "" when this process can load such an object.
std::string CheckHeader(const Ehdr& h) {
  // The checks run in order and only the first problem is reported, so a non-ELF file never gets a
  // class or machine message.
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (h.e_ident[EI_CLASS] != kHostClass) {
    return "ELF class " + std::to_string(h.e_ident[EI_CLASS]) + ", this machine loads class " +
           std::to_string(kHostClass) + " (" + std::to_string(8 * sizeof(void*)) + "-bit)";
  }
  if (h.e_ident[EI_DATA] != kHostByteOrder) {
    return "ELF byte order " + std::to_string(h.e_ident[EI_DATA]) +
           ", this machine loads byte order " + std::to_string(kHostByteOrder);
  }
  if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT) {
    return "unknown ELF version " + std::to_string(h.e_version);
  }
  if (h.e_machine != kHostMachine) {
    return "built for ELF machine " + std::to_string(h.e_machine) + ", this machine is " +
           std::to_string(kHostMachine);
  }
  if (h.e_type != ET_DYN) {
    return "ELF type " + std::to_string(h.e_type) + " is not a shared object (ET_DYN)";
  }
  // The table is read straight into a vector of Phdr, so any other entry size would misread every
  // entry after the first.
  if (h.e_phentsize != sizeof(Phdr)) {
    return "program header entries of " + std::to_string(h.e_phentsize) + " bytes, expected " +
           std::to_string(sizeof(Phdr));
  }
  // PN_XNUM moves the count to a section header: no shared object needs that many.
  if (h.e_phnum == 0 || h.e_phnum == PN_XNUM) {
    return "unusable program header count " + std::to_string(h.e_phnum);
  }
  return "";
}

// Every segment's file bytes within the file; "" when they are.
std::string CheckSegments(int fd, const Ehdr& h, uint64_t file_size) {
  // Widening to uint64_t before the multiply keeps the product exact even where size_t is 32 bits.
  const uint64_t table_size = uint64_t{h.e_phnum} * sizeof(Phdr);  // at most 65535 entries
  // The table is bounds-checked against the stat size before reading, so a bogus e_phoff fails
  // with a description instead of a short read.
  if (!WithinFile(h.e_phoff, table_size, file_size)) {
    return "truncated: the program header table (" + std::to_string(table_size) +
           " bytes at offset " + std::to_string(h.e_phoff) + ") ends beyond the file's " +
           std::to_string(file_size) + " bytes";
  }
  std::vector<Phdr> headers(h.e_phnum);
  if (!ReadAt(fd, h.e_phoff, headers.data(), table_size)) {
    return std::string("cannot read the program header table: ") +
           (errno != 0 ? std::strerror(errno) : "early end of file");
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    const Phdr& p = headers[i];
    // Only the file extent is checked, not memory sizes or addresses. For example, 8192 bytes at
    // offset 4096 in a 10000-byte file is reported truncated.
    if (!WithinFile(p.p_offset, p.p_filesz, file_size)) {
      return "truncated: segment " + std::to_string(i) + " (" + std::to_string(p.p_filesz) +
             " bytes at offset " + std::to_string(p.p_offset) + ") ends beyond the file's " +
             std::to_string(file_size) + " bytes";
    }
  }
  return "";
}

}  // namespace

std::string CheckSharedObjectFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG test then rejects. O_CLOEXEC
  // keeps the descriptor out of child processes.
  posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Each failure returns a description; an empty result from CheckSegments means the file passed
  // every check.
  if (fd.get() < 0) return std::strerror(errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file (") + FileKind(st.st_mode) + ")";

  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  Ehdr header;
  // A regular file shorter than the header is rejected by size, so the header read below should
  // not meet end of file.
  if (file_size < sizeof(header)) {
    return "not an ELF shared object: " + std::to_string(file_size) +
           " bytes, shorter than an ELF header";
  }
  // errno is zeroed so that after a false ReadAt, a nonzero value means a read error and zero
  // means an early end of file.
  errno = 0;
  if (!ReadAt(fd.get(), 0, &header, sizeof(header))) {
    return std::string("cannot read the ELF header: ") +
           (errno != 0 ? std::strerror(errno) : "early end of file");
  }
  std::string problem = CheckHeader(header);
  if (!problem.empty()) return problem;
  // errno is zeroed for the same reason, ahead of CheckSegments' read of the program header table.
  errno = 0;
  return CheckSegments(fd.get(), header, file_size);
}

}  // namespace runtime
}  // namespace tvm
