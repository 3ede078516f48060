// yolo-detect's sources: picture files, folders of pictures and videos, video files, and "-"
// (paths read from standard input, one a line), expanded lazily into single inputs.
#ifndef DETECTOR_APP_YOLO_DETECT_SOURCES_H_
#define DETECTOR_APP_YOLO_DETECT_SOURCES_H_

#include <istream>
#include <string>
#include <vector>

namespace yolo_detect {

enum class InputKind {
  kPicture,  // one picture file
  kVideo,    // a video file: every frame
  kError,    // a source that cannot be expanded (missing, unreadable folder): error holds why
};

// One picture or video to process.
struct Input {
  InputKind kind = InputKind::kPicture;
  std::string path;      // the file as the user named it (a folder's files: folder/relative)
  std::string relative;  // its path relative to its SOURCE (the file name for a file source)
  std::string error;     // kError only
};

// True when path's extension (case-insensitive) is one of a video container's.
bool is_video_path(const std::string& path);
// True when path's extension (case-insensitive) is one of a picture format OpenCV reads.
bool is_picture_path(const std::string& path);

// Where a pipeline takes its inputs from, one at a time in order.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The next input; false when every input is done.
  virtual bool next(Input* input) = 0;
  // True when next() may wait on standard input without end.
  virtual bool reads_standard_input() const { return false; }
};

// Expands the sources in order: a file is a picture (or a video, by its extension); a folder
// gives its pictures and videos sorted by name (byte order), descending into subfolders (in
// their place in that order) when recursive; "-" reads one source a line from `list` (empty
// lines skipped). Folders are walked iteratively; symbolic links to folders are not descended.
class SourceWalker : public InputSource {
 public:
  SourceWalker(std::vector<std::string> sources, bool recursive, std::istream& list);

  // The next input; false when every source is done.
  bool next(Input* input) override;
  // True when a source is "-".
  bool reads_standard_input() const override;

 private:
  // A folder being walked: its sorted entries and the position in them.
  struct Folder {
    std::string path;      // as the user will see it
    std::string relative;  // relative to the SOURCE folder ("" for the SOURCE itself)
    std::vector<std::string> names;
    size_t position = 0;
  };

  // Starts one source: fills `input` for a file or an error, or opens its folder (false).
  bool start_source(const std::string& source, Input* input);
  // Reads a folder's sorted names; false (and `input` an error) when it cannot be read.
  bool open_folder(const std::string& path, const std::string& relative, Input* input);

  std::vector<std::string> sources_;
  size_t next_source_ = 0;
  bool recursive_;
  std::istream& list_;
  bool reading_list_ = false;
  std::vector<Folder> folders_;  // the walk's stack: innermost last
};

}  // namespace yolo_detect

#endif  // DETECTOR_APP_YOLO_DETECT_SOURCES_H_
