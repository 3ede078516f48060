// Picture files: what the picture library may open, and writing a picture whole or not at all.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "detector.h"
#include "temporary_file.h"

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
  const bool moded = fchmod(fd, final_file_mode(exists ? &st : nullptr)) == 0;
  close(fd);
  if (!moded || !cv::imwrite(temporary.path(), picture, no_parameters)) return false;
  if (rename(temporary.path().c_str(), path.c_str()) != 0) return false;
  temporary.release();
  return true;
}
