// The reader, network and writer stages of yolo-detect and the bounded queues between them.
#include "pipeline.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <thread>
#include <vector>

#include "detector.h"
#include "picture_header.h"
#include "picture_reader.h"
#include "results.h"
#include "temporary_file.h"

namespace yolo_detect {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Network inputs in flight: one being filled by the reader, one waiting, one in the pass. More
// would only hold memory: the network is the slowest stage.
constexpr size_t kInputBuffers = 3;
// Finished pictures waiting for the writer (with --save each holds its source picture).
constexpr size_t kFinishedPictures = 2;
// A video whose container gives no frame rate is written at this one.
constexpr double kDefaultFramesPerSecond = 25.0;
// How often the progress line is redrawn.
constexpr double kProgressSeconds = 0.5;

// A first-in first-out queue of at most `capacity` items between two threads. close() ends it
// for the consumer once it is empty; cancel() ends it for both sides at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full; false (item dropped) once it is cancelled.
  bool push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || cancelled_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty and open; false when it is closed and empty, or cancelled.
  bool pop(T* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_ || cancelled_; });
    if (cancelled_ || items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false, cancelled_ = false;
};

enum class JobKind {
  kPicture,   // a picture file, ready for the network
  kFrame,     // one frame of a video, ready for the network
  kVideoEnd,  // every frame of a video was read
  kError,     // the source failed (for a video: after the frames read before the damage)
};

// One item travelling through the stages, in source order.
struct Job {
  JobKind kind = JobKind::kPicture;
  Input input;
  int64_t frame = -1;
  int width = 0, height = 0;
  double fps = 0;              // video frames: the container's frame rate
  cv::Mat picture;             // the source picture, kept only when it is to be saved
  std::vector<float> planes;   // the network input: from the pool, back to it after the pass
  std::vector<BoxInfo> boxes;  // survivors in the source's pixels
  std::string error;
};

using Planes = std::vector<float>;

// Decodes the sources in order and prepares their network inputs.
class Reader {
 public:
  Reader(const Settings& settings, const Network& network, InputSource& sources,
         BoundedQueue<Job>& out, BoundedQueue<Planes>& pool)
      : settings_(settings), network_(network), sources_(sources), out_(out), pool_(pool) {}

  // Walks every source, then closes the output queue.
  void run() {
    // OpenCV's own thread pool would compete with the network's threads for the same cores.
    cv::setNumThreads(0);
    Input input;
    while (!stopped_ && !cancelled() && sources_.next(&input)) {
      try {
        if (input.kind == InputKind::kError) {
          fail(input, input.error);
        } else if (input.kind == InputKind::kVideo) {
          read_video(input);
        } else {
          read_picture(input);
        }
      } catch (const std::exception& e) {
        fail(input, e.what());
      }
    }
    out_.close();
  }

 private:
  void read_picture(const Input& input) {
    const std::string refused = "cannot read picture " + input.path;
    if (!is_regular_file(input.path.c_str())) {
      return fail(input, refused + ": the file is missing or is not a picture");
    }
    if (!picture_pixels_within(input.path, settings_.max_pixels)) {
      return fail(input, refused + ": it declares more than " +
                             std::to_string(settings_.max_pixels) + " pixels");
    }
    // A picture to be saved goes on to the writer; any other is done with once prepared.
    cv::Mat picture = read_color_picture(input.path, keeps_pictures() ? nullptr : &storage_);
    if (picture.empty()) return fail(input, refused + ": the file is missing or is not a picture");
    if (picture.total() > settings_.max_pixels) {
      return fail(input, refused + ": it has more than " + std::to_string(settings_.max_pixels) +
                             " pixels");
    }
    Job job;
    job.kind = JobKind::kPicture;
    job.input = input;
    prepare(job, picture);
  }

  void read_video(const Input& input) {
    const std::string refused = "cannot read video " + input.path;
    if (!is_regular_file(input.path.c_str())) {
      return fail(input, refused + ": the file is missing or is not a video");
    }
    // FFmpeg reads what users have; OpenCV's own Motion JPEG reader is the fallback where the
    // video module was built without it. (Other back ends would try a file of any name as a
    // pipeline description.)
    cv::VideoCapture capture;
    if (!capture.open(input.path, cv::CAP_FFMPEG) &&
        !capture.open(input.path, cv::CAP_OPENCV_MJPEG)) {
      return fail(input, refused + ": the file is missing or is not a video");
    }
    const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
    const double height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (width * height > static_cast<double>(settings_.max_pixels)) {
      return fail(input, refused + ": its frames have more than " +
                             std::to_string(settings_.max_pixels) + " pixels");
    }
    double fps = capture.get(cv::CAP_PROP_FPS);
    if (!std::isfinite(fps) || fps <= 0) fps = kDefaultFramesPerSecond;
    const double declared = capture.get(cv::CAP_PROP_FRAME_COUNT);
    int64_t frames = 0;
    cv::Mat frame;
    for (;;) {
      // A new frame each time when the writer may still hold the last.
      if (keeps_pictures()) frame = cv::Mat();
      if (!capture.read(frame) || frame.empty()) break;
      if (frame.type() != CV_8UC3 || frame.total() > settings_.max_pixels) {
        return fail(input, refused + ": frame " + std::to_string(frames) +
                               " is not an 8-bit colour picture within the pixel limit");
      }
      Job job;
      job.kind = JobKind::kFrame;
      job.input = input;
      job.frame = frames++;
      job.fps = fps;
      if (!prepare(job, frame)) return;
    }
    // A container that declares its frame count and ends early is truncated or damaged. (The
    // count of some containers is estimated from their duration: one frame of slack.)
    if (frames == 0) return fail(input, refused + ": no frame could be decoded");
    if (std::isfinite(declared) && static_cast<double>(frames) + 1 < declared) {
      return fail(input, refused + ": it ends after frame " + std::to_string(frames - 1) +
                             " of the " + std::to_string(static_cast<int64_t>(declared)) +
                             " it declares (truncated or damaged)");
    }
    Job end;
    end.kind = JobKind::kVideoEnd;
    end.input = input;
    end.fps = fps;
    out_.push(std::move(end));
  }

  // Stretches picture into a buffer from the pool and sends the job on; false when the run is
  // being cancelled.
  bool prepare(Job& job, cv::Mat& picture) {
    if (cancelled() || !pool_.pop(&job.planes)) {
      stopped_ = true;
      return false;
    }
    prepare_input(picture, network_.input_width(), network_.input_height(), resized_,
                  job.planes.data());
    job.width = picture.cols;
    job.height = picture.rows;
    if (keeps_pictures()) job.picture = picture;
    if (!out_.push(std::move(job))) stopped_ = true;
    return !stopped_;
  }

  bool cancelled() const { return settings_.cancel && settings_.cancel->load(); }
  // True when the pictures go on to the writer (to be saved), not only their network inputs.
  bool keeps_pictures() const { return !settings_.save_dir.empty(); }

  void fail(const Input& input, const std::string& message) {
    Job job;
    job.kind = JobKind::kError;
    job.input = input;
    job.error = message;
    if (!out_.push(std::move(job))) stopped_ = true;
  }

  const Settings& settings_;
  const Network& network_;
  InputSource& sources_;
  BoundedQueue<Job>& out_;
  BoundedQueue<Planes>& pool_;
  PictureStorage storage_;  // the decoded pictures that are not kept
  cv::Mat resized_;         // reused: the network picture of every input
  bool stopped_ = false;
};

// Prints the results in order, and saves annotated pictures and videos.
class Writer {
 public:
  Writer(const Settings& settings, const std::vector<std::string>& names, std::FILE* out,
         std::FILE* messages)
      : settings_(settings), names_(names), out_(out), messages_(messages), start_(Clock::now()) {}

  void run(BoundedQueue<Job>& in) {
    Job job;
    while (in.pop(&job)) {
      switch (job.kind) {
        case JobKind::kPicture:
          print(job);
          if (!settings_.save_dir.empty()) save_picture(job);
          ++sources_done_;
          break;
        case JobKind::kFrame:
          print(job);
          if (!settings_.save_dir.empty()) save_frame(job);
          break;
        case JobKind::kVideoEnd:
          if (!settings_.save_dir.empty()) finish_video(job);
          ++sources_done_;
          break;
        case JobKind::kError:
          video_.reset();  // a damaged video's annotated copy is not kept
          report_error(job.input.path, job.error);
          ++sources_done_;
          break;
      }
      show_progress(false);
    }
    show_progress(true);
  }

  size_t failures() const { return failures_; }

 private:
  // An annotated video being written under its temporary name.
  struct VideoOutput {
    std::string target;
    TemporaryFile temporary;
    cv::VideoWriter writer;
    std::string error;  // set when writing failed: reported at the video's end
    explicit VideoOutput(std::string t, std::string temp)
        : target(std::move(t)), temporary(std::move(temp)) {}
  };

  void print(const Job& job) {
    PictureResult result{job.input.path, job.frame, job.width, job.height, job.boxes};
    ++pictures_;
    if (settings_.sink) return settings_.sink->picture(result);
    const std::string text =
        settings_.jsonl ? json_line(result, names_) : text_lines(result, names_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  void report_error(const std::string& source, const std::string& message) {
    ++failures_;
    if (settings_.sink) return settings_.sink->error(source, message);
    if (settings_.jsonl) {
      const std::string text = json_error_line(source, message);
      std::fwrite(text.data(), 1, text.size(), out_);
      std::fflush(out_);
    }
    clear_progress();
    std::fprintf(messages_, "yolo-detect: %s\n", message.c_str());
  }

  // Where the annotated copy of job's source goes (save_dir/relative), its folders made; ""
  // with *error set when it must not be written.
  std::string save_target(const Job& job, const std::string& relative, std::string* error) {
    const std::string target = settings_.save_dir + "/" + relative;
    struct stat source_st, target_st;
    if (stat(target.c_str(), &target_st) == 0 && stat(job.input.path.c_str(), &source_st) == 0 &&
        source_st.st_dev == target_st.st_dev && source_st.st_ino == target_st.st_ino) {
      *error = "--save: " + target + " is the source itself: not overwritten";
      return "";
    }
    if (!written_.insert(target).second) {
      *error = "--save: " + target + " was written for an earlier source: not overwritten";
      return "";
    }
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    return target;
  }

  void save_picture(Job& job) {
    std::string error;
    const std::string target = save_target(job, job.input.relative, &error);
    if (target.empty()) return report_error(job.input.path, error);
    annotate(job.picture, job.boxes, names_);
    bool written = false;
    try {
      written = write_picture(target, job.picture);
    } catch (const std::exception& e) {
      return report_error(job.input.path, "cannot write " + target + ": " + e.what());
    }
    if (!written) report_error(job.input.path, "cannot write " + target);
  }

  void save_frame(Job& job) {
    if (job.frame == 0) open_video(job);
    if (!video_ || !video_->error.empty()) return;
    annotate(job.picture, job.boxes, names_);
    try {
      video_->writer.write(job.picture);
    } catch (const std::exception& e) {
      video_->error = "cannot write " + video_->target + ": " + e.what();
    }
  }

  void open_video(const Job& job) {
    video_.reset();
    std::string relative = job.input.relative;
    const size_t slash = relative.rfind('/');
    const size_t dot = relative.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      relative.resize(dot);
    }
    std::string error;
    const std::string target = save_target(job, relative + ".avi", &error);
    if (target.empty()) {
      video_ = std::make_unique<VideoOutput>(target, "");
      video_->error = error;  // reported at the video's end, after its frames
      return;
    }
    size_t suffix = 0;
    std::string temporary = temporary_template(target, &suffix);
    const int fd = mkstemps(&temporary[0], static_cast<int>(suffix));
    if (fd < 0) {
      video_ = std::make_unique<VideoOutput>(target, "");
      video_->error = "cannot write " + target + ": cannot create a file beside it";
      return;
    }
    video_ = std::make_unique<VideoOutput>(target, temporary);
    fchmod(fd, final_file_mode(nullptr));
    close(fd);
    // Motion JPEG in AVI: OpenCV's own writer, present in every build of its video module.
    video_->writer.open(temporary, cv::CAP_OPENCV_MJPEG,
                        cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), job.fps,
                        cv::Size(job.width, job.height));
    if (!video_->writer.isOpened()) video_->error = "cannot write " + target;
  }

  void finish_video(const Job& job) {
    if (!video_) return;
    std::unique_ptr<VideoOutput> video = std::move(video_);
    video->writer.release();
    if (video->error.empty() &&
        rename(video->temporary.path().c_str(), video->target.c_str()) != 0) {
      video->error = "cannot write " + video->target;
    }
    if (!video->error.empty()) return report_error(job.input.path, video->error);
    video->temporary.release();
  }

  void clear_progress() {
    if (progress_shown_) std::fputs("\r\033[K", messages_);
    progress_shown_ = false;
  }

  void show_progress(bool last) {
    if (!settings_.progress) return;
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (!last && std::chrono::duration<double>(now - last_progress_).count() < kProgressSeconds) {
      return;
    }
    last_progress_ = now;
    std::fprintf(messages_, "\r\033[Kyolo-detect: %zu sources done, %zu pictures, %.1f pictures/s",
                 sources_done_, pictures_, seconds > 0 ? pictures_ / seconds : 0.0);
    progress_shown_ = true;
    if (last) {
      std::fputc('\n', messages_);
      progress_shown_ = false;
    }
  }

  const Settings& settings_;
  const std::vector<std::string>& names_;
  std::FILE* out_;
  std::FILE* messages_;
  const Clock::time_point start_;
  Clock::time_point last_progress_{};
  bool progress_shown_ = false;
  size_t failures_ = 0, sources_done_ = 0, pictures_ = 0;
  std::set<std::string> written_;
  std::unique_ptr<VideoOutput> video_;
};

}  // namespace

std::vector<BoxInfo> output_boxes(const Network& network, const float* output,
                                  const Settings& settings, int width, int height) {
  const DecodeSettings decode{network.rows(), network.row_size(), settings.objectness,
                              settings.class_score};
  std::vector<BoxInfo> boxes;
  decode_rows(output, decode, boxes, nullptr);
  nms(boxes, settings.iou);
  for (BoxInfo& b : boxes) {
    b = to_source_pixels(b, network.input_width(), network.input_height(), width, height);
  }
  return boxes;
}

size_t run_pipeline(const Settings& settings, Network& network, InputSource& sources,
                    std::FILE* out, std::FILE* messages) {
  BoundedQueue<Planes> pool(kInputBuffers);
  for (size_t i = 0; i < kInputBuffers; ++i) {
    Planes planes(network.input_floats());
    commit_memory(planes.data(), planes.size() * sizeof(float), true);
    pool.push(std::move(planes));
  }
  std::vector<float> output(network.output_floats());
  commit_memory(output.data(), output.size() * sizeof(float), true);

  BoundedQueue<Job> to_network(kInputBuffers), to_writer(kFinishedPictures);
  Reader reader(settings, network, sources, to_network, pool);
  Writer writer(settings, network.class_names(), out, messages);
  std::thread reader_thread([&] {
    pthread_setname_np(pthread_self(), "yd-reader");
    reader.run();
  });
  std::thread writer_thread([&] {
    pthread_setname_np(pthread_self(), "yd-writer");
    writer.run(to_writer);
  });

  std::exception_ptr failure;
  Job job;
  while (!failure && to_network.pop(&job)) {
    if (job.kind == JobKind::kPicture || job.kind == JobKind::kFrame) {
      try {
        network.infer(job.planes.data(), output.data());
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      pool.push(std::move(job.planes));
      job.boxes = output_boxes(network, output.data(), settings, job.width, job.height);
    }
    to_writer.push(std::move(job));
  }
  to_writer.close();
  writer_thread.join();
  if (failure) {
    pool.cancel();
    to_network.cancel();
    // A reader waiting on standard input may wait for ever: it is left to end with the process.
    // Any other stops at the cancelled queues, and is joined: the caller (the Python package)
    // may go on long after this run's queues are gone.
    if (sources.reads_standard_input()) {
      reader_thread.detach();
    } else {
      reader_thread.join();
    }
    std::rethrow_exception(failure);
  }
  reader_thread.join();
  return writer.failures();
}

}  // namespace yolo_detect
