// Temporary names beside a target file.
#include "temporary_file.h"

// Splits at the last slash, so a path without one gives a bare name in the current directory;
// "a/b.tar.gz" becomes "a/.b.tar.XXXXXX.gz" with a suffix length of 3.
std::string temporary_template(const std::string& path, size_t* suffix_length) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A name with no dot, or only a leading one, gets no suffix: ".profile" gives "..profile.XXXXXX"
  // with a suffix length of 0.
  if (dot == std::string::npos || dot == 0) dot = name.size();
  *suffix_length = name.size() - dot;
  return dir + "." + name.substr(0, dot) + ".XXXXXX" + name.substr(dot);
}

mode_t final_file_mode(const struct stat* replaced) {
  if (replaced) return replaced->st_mode & 07777;
  // The umask can only be read by setting it, so it is restored at once; a mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}
