// Expanding sources into pictures and videos.
#include "sources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace yolo_detect {
namespace {

// Folders nested deeper than this are not walked (a bound on the walk's stack, far beyond any
// real tree).
constexpr size_t kMaxFolderDepth = 256;

// The extension counts only when its dot follows the last slash: "a.d/file" gives "", "photo.JPG"
// gives "jpg", and a name ending in a dot gives "".
std::string lower_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Entries are compared as written, so the lists must be lowercase.
bool extension_in(const std::string& path, std::initializer_list<const char*> list) {
  const std::string ext = lower_extension(path);
  for (const char* e : list) {
    if (ext == e) return true;
  }
  return false;
}

// An empty folder gives the bare name, which is how relative paths inside a source folder start; a
// trailing slash on folder is not doubled.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Trailing slashes are dropped before the last component is taken: "a/b/" gives "b", while "/"
// stays "/".
std::string file_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool is_video_path(const std::string& path) {
  return extension_in(path, {"mp4", "m4v", "mov", "avi", "mkv", "webm", "mpg", "mpeg", "wmv", "flv",
                             "ts", "3gp", "ogv", "gif"});
}

bool is_picture_path(const std::string& path) {
  return extension_in(path,
                      {"jpg", "jpeg", "jpe", "jp2", "png", "bmp", "dib", "tif", "tiff", "webp",
                       "pbm", "pgm",  "ppm", "pnm", "pxm", "sr",  "ras", "exr", "hdr",  "pic"});
}

SourceWalker::SourceWalker(std::vector<std::string> sources, bool recursive, std::istream& list)
    : sources_(std::move(sources)), recursive_(recursive), list_(list) {}

bool SourceWalker::open_folder(const std::string& path, const std::string& relative, Input* input) {
  // The unique_ptr closes the handle on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) {
    *input = {InputKind::kError, path, relative,
              "cannot read folder " + path + ": " + std::strerror(errno)};
    return false;
  }
  Folder folder{path, relative, {}, 0};
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") folder.names.push_back(name);
  }
  // std::sort on strings orders by bytes, so "B.jpg" comes before "a.jpg". The folder goes on top
  // of the stack, and next() walks it before its parent's remaining names.
  std::sort(folder.names.begin(), folder.names.end());
  folders_.push_back(std::move(folder));
  return true;
}

bool SourceWalker::start_source(const std::string& source, Input* input) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    *input = {InputKind::kError, source, file_name(source),
              "cannot read " + source + ": " + std::strerror(errno)};
    return true;
  }
  // stat follows links, so a link named as a source is walked as a folder, unlike links met inside
  // folders. An opened folder returns false so next() goes on to walk it; any other path is a
  // video by its extension and otherwise a picture.
  if (S_ISDIR(st.st_mode)) return !open_folder(source, "", input);
  *input = {is_video_path(source) ? InputKind::kVideo : InputKind::kPicture, source,
            file_name(source), ""};
  return true;
}

bool SourceWalker::reads_standard_input() const {
  return std::find(sources_.begin(), sources_.end(), "-") != sources_.end();
}

// Each call resumes where the last one stopped: the folder stack is drained first, then the list's
// lines, then the next source, so a folder's files and the list's paths take the place of the
// source that named them.
bool SourceWalker::next(Input* input) {
  for (;;) {
    while (!folders_.empty()) {
      Folder& folder = folders_.back();
      if (folder.position == folder.names.size()) {
        folders_.pop_back();
        continue;
      }
      const std::string& name = folder.names[folder.position++];
      // path and relative are copies made before open_folder may push onto folders_, which can
      // move the Folder that folder refers to.
      const std::string path = join(folder.path, name);
      const std::string relative = join(folder.relative, name);
      struct stat st;
      // lstat keeps links to folders from being followed. Past kMaxFolderDepth a subfolder is
      // skipped without an error; an unreadable one yields one kError input, and the walk goes on
      // at the next call.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (recursive_ && folders_.size() < kMaxFolderDepth && !open_folder(path, relative, input))
          return true;
        continue;
      }
      // Files of other kinds (text, hidden editor files) are not sources.
      if (is_video_path(name)) {
        *input = {InputKind::kVideo, path, relative, ""};
        return true;
      }
      if (is_picture_path(name)) {
        *input = {InputKind::kPicture, path, relative, ""};
        return true;
      }
    }
    std::string source;
    if (reading_list_) {
      if (!std::getline(list_, source)) {
        reading_list_ = false;
        continue;
      }
      // Lines ending in CR LF lose the CR, so such a list names the same paths as one with plain
      // LF endings.
      if (!source.empty() && source.back() == '\r') source.pop_back();
      if (source.empty()) continue;
    } else {
      if (next_source_ == sources_.size()) return false;
      source = sources_[next_source_++];
      if (source == "-") {
        reading_list_ = true;
        continue;
      }
    }
    if (start_source(source, input)) return true;
  }
}

}  // namespace yolo_detect
