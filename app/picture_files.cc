// Picture files: what the picture library may open, and writing a picture whole or not at all.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "detector.h"

namespace {

// Removes a temporary file unless it was handed over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// "dir/.name.XXXXXX.ext" for "dir/name.ext": beside the target, so that a rename replaces it, and
// with its extension, from which the picture library picks the encoder.
std::string temporary_template(const std::string& path, size_t* suffix_length) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  *suffix_length = name.size() - dot;
  return dir + "." + name.substr(0, dot) + ".XXXXXX" + name.substr(dot);
}

// The permissions the written file gets: those of the file it replaces (`replaced`, null when
// there is none), else those a new file gets under the process's umask.
mode_t final_mode(const struct stat* replaced) {
  if (replaced) return replaced->st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool write_picture(const std::string& path, const cv::Mat& picture) {
  const std::vector<int> no_parameters;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists) {
    // A FIFO or a device would block the encoder or take the picture elsewhere.
    if (!S_ISREG(st.st_mode) || access(path.c_str(), W_OK) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // Writing through a symbolic link, or into a folder that takes no new file, stays in place.
  struct stat link;
  const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  size_t suffix_length = 0;
  std::string name = temporary_template(path, &suffix_length);
  const int fd = is_link ? -1 : mkstemps(&name[0], static_cast<int>(suffix_length));
  if (fd < 0) return cv::imwrite(path, picture, no_parameters);

  TemporaryFile temporary(name);
  const bool moded = fchmod(fd, final_mode(exists ? &st : nullptr)) == 0;
  close(fd);
  if (!moded || !cv::imwrite(temporary.path(), picture, no_parameters)) return false;
  if (rename(temporary.path().c_str(), path.c_str()) != 0) return false;
  temporary.release();
  return true;
}
