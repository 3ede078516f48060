// A POSIX file descriptor owned by one object, and the two reads every file reader of the
// project needs: opening a regular file without blocking, and reading a range in full.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace posix {

// Closed when the owner goes, or earlier on demand when the close's result matters (a write may
// fail only there, on some file systems).
class FileDescriptor {
 public:
  // Takes fd (from open, mkostemp, ...); a negative fd owns nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and returns close's result (0, or -1 with errno); the owner then owns nothing.
  int close_now() {
    const int r = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Opens path for reading when it is a regular file (symbolic links followed) and stores its size
// in *size. Never blocks: a FIFO is opened without waiting for a writer, then refused. Returns
// the descriptor, or -1 with errno set (EINVAL for anything but a regular file).
inline int open_regular_file(const char* path, uint64_t* size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Reads exactly n bytes at offset into out, retrying short reads and interruptions. False on an
// error or when the file ends first.
inline bool read_fully_at(int fd, uint64_t offset, void* out, size_t n) {
  auto* to = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = pread(fd, to, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace posix
