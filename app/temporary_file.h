// Files written under a temporary name beside their target and renamed over it once complete.
#ifndef DETECTOR_APP_TEMPORARY_FILE_H_
#define DETECTOR_APP_TEMPORARY_FILE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// Removes a temporary file unless it was handed over (release()).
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

// "dir/.name.XXXXXX.ext" for "dir/name.ext" (mkstemps's template; *suffix_length is the length
// of ".ext"): beside the target, so that a rename replaces it, and with its extension, from
// which the picture and video libraries pick the encoder.
std::string temporary_template(const std::string& path, size_t* suffix_length);

// The permissions a file written this way gets: those of the file it replaces (`replaced`,
// null when there is none), else those a new file gets under the process's umask.
mode_t final_file_mode(const struct stat* replaced);

#endif  // DETECTOR_APP_TEMPORARY_FILE_H_
