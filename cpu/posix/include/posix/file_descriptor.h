// A POSIX file descriptor owned by one object: closed when the owner goes, or earlier on demand
// when the close's result matters (a write may fail only there, on some file systems).
#pragma once

#include <unistd.h>

namespace posix {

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

}  // namespace posix
