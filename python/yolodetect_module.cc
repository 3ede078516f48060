// yolodetect._yolodetect: the Python package's C++ core. A Detector owns a model library and
// one thread that runs every pass of it (so the convolution library's per-thread search results
// and the network's OpenMP team are made once); Python threads hand it work with the GIL
// released.
#include <dlfcn.h>
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detector.h"
#include "model_cache.h"
#include "model_library.h"
#include "picture_header.h"
#include "pipeline.h"
#include "results.h"
#include "sources.h"

namespace py = pybind11;
using yolo_detect::Input;
using yolo_detect::InputKind;
using yolo_detect::PictureResult;

namespace {

const char kDetectorDoc[] =
    R"(Detector(model, precision="fp32", threads=None, obj_conf=0.2, conf=0.6, iou=0.45)

A YOLOv5 network loaded once: yolo-detect's detection from Python.

model: a model library (.so), or a YOLOv5 checkpoint (.pt), compiled on first use into the
    user's cache and reused after, exactly as yolo-detect --weights does (precision "fp32" or
    "bf16" chooses the compiled library's precision).
threads: the network's threads (default: every core this process may use).
obj_conf, conf, iou: yolo-detect's --obj-conf, --conf and --iou: a row is considered when its
    objectness is above obj_conf and becomes a box when its best class score alone is above
    conf; a box goes when it overlaps a higher-scoring box of its class at iou or more.

Detections are a numpy structured array of DETECTION_DTYPE, highest score first: "class"
(int32), "score", "x1", "y1", "x2", "y2" (float32, corners in the picture's own pixels).
names lists the class names the library holds (empty when it holds none).

Bad arguments raise ValueError; errors of the library or the network raise RuntimeError,
with the library's message.

Threads: one Detector may be used from several Python threads at once. Its passes run one at a
time on the Detector's own thread, with the GIL released while they run, so concurrent
detect() calls wait for each other and give the same detections as calls made one after
another. While a detect_paths iterator is unfinished (neither exhausted nor closed), detect()
and another detect_paths() on the same Detector raise RuntimeError instead of waiting (from the
thread reading the iterator, waiting would never end): use a second Detector for that.)";

const char kDetectDoc[] = R"(detect(image) -> detections

image: a numpy uint8 array H x W x 3 in OpenCV's BGR order (what cv2.imread gives), any size.
Stretched to the network's input, as yolo-detect does; the detections' corners are in image's
own pixels.)";

const char kDetectPathsDoc[] = R"(detect_paths(paths) -> iterator of (path, detections or error)

paths: picture files, folders (their pictures and videos, sorted by name) and videos (every
frame), as yolo-detect's SOURCEs; one path (str, bytes or os.PathLike) or an iterable of them.
Runs yolo-detect's pipeline: a thread reads and prepares the next pictures while the network
runs. Items come in source order, one per picture and per video frame (a video's frames in
order, each with the video's path). A source that fails gives (path, ValueError(message)) in
its place and the run goes on; an error of the network itself raises RuntimeError. Closing the
iterator (close(), a with block, or dropping it) stops the run after the pictures already
read.)";

// One detection as the structured array stores it: the BoxInfo fields in the array's order.
struct Detection {
  int32_t cls;
  float score, x1, y1, x2, y2;
};
static_assert(sizeof(Detection) == 24, "six packed 32-bit fields");

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// numpy.dtype([("class", "<i4"), ("score", "<f4"), ("x1", "<f4"), ...]).
py::dtype detection_dtype() {
  py::list fields;
  fields.append(py::make_tuple("class", "<i4"));
  for (const char* name : {"score", "x1", "y1", "x2", "y2"}) {
    fields.append(py::make_tuple(name, "<f4"));
  }
  return py::dtype::from_args(fields);
}

py::array to_array(const std::vector<BoxInfo>& boxes) {
  py::array out(detection_dtype(),
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(boxes.size())});
  auto* d = static_cast<Detection*>(out.mutable_data());
  for (const BoxInfo& b : boxes) *d++ = {b.label, b.score, b.x1, b.y1, b.x2, b.y2};
  return out;
}

// Bytes as a str, as the file system's encoding does it (os.fsdecode): paths that are not UTF-8
// come back as they went in.
py::str fs_decode(const std::string& s) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(s.data(), s.size()));
}

std::string fs_encode(const py::handle& path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Runs tasks one at a time on a thread of its own, for the Detector's whole life.
class TaskThread {
 public:
  explicit TaskThread(int omp_threads) : thread_([this, omp_threads] { loop(omp_threads); }) {}
  ~TaskThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // Queues task and returns its future (which holds what it throws).
  std::future<void> start(std::function<void()> task) {
    std::packaged_task<void()> job(std::move(task));
    std::future<void> done = job.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(job));
    }
    ready_.notify_one();
    return done;
  }

  // Runs task there and waits for it, the GIL released; rethrows what it throws.
  void run(std::function<void()> task) {
    std::future<void> done = start(std::move(task));
    py::gil_scoped_release release;
    done.get();
  }

 private:
  void loop(int omp_threads) {
    omp_set_num_threads(omp_threads);
    // OpenCV's own pool would compete with the network's threads for the same cores.
    cv::setNumThreads(0);
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        job = std::move(tasks_.front());
        tasks_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a Detector shares with its running detect_paths iterator.
struct Core {
  std::unique_ptr<Network> network;
  yolo_detect::Settings settings;
  std::atomic<bool> paths_running{false};
  std::unique_ptr<TaskThread> thread;  // last: joined first, while the network still exists
};

// Gives a fixed list of inputs to the pipeline.
class InputList : public yolo_detect::InputSource {
 public:
  explicit InputList(std::vector<Input> inputs) : inputs_(std::move(inputs)) {}
  bool next(Input* input) override {
    if (position_ == inputs_.size()) return false;
    *input = inputs_[position_++];
    return true;
  }

 private:
  std::vector<Input> inputs_;
  size_t position_ = 0;
};

// The detect_paths iterator: the pipeline runs on the Detector's thread and hands each result
// to a bounded queue, which __next__ empties in order.
class PathRun : public yolo_detect::ResultSink {
 public:
  struct Item {
    std::string source;
    bool failed = false;
    std::string error;
    std::vector<BoxInfo> boxes;
  };

  PathRun(std::shared_ptr<Core> core, std::vector<std::string> sources)
      : core_(std::move(core)), sources_(std::move(sources)) {
    yolo_detect::Settings settings = core_->settings;
    settings.sink = this;
    settings.cancel = &cancel_;
    finished_ = core_->thread->start([this, settings] {
      // Standard input is Python's: the walker's list is empty (detect_paths refuses "-").
      std::istringstream no_list;
      yolo_detect::SourceWalker walker(sources_, false, no_list);
      try {
        yolo_detect::run_pipeline(settings, *core_->network, walker, nullptr, stderr);
      } catch (...) {
        finish(std::current_exception());
        throw;
      }
      finish(nullptr);
    });
  }

  ~PathRun() override { close(); }

  void picture(const PictureResult& result) override {
    Item item{result.source, false, "", result.boxes};
    push(std::move(item));
  }

  void error(const std::string& source, const std::string& message) override {
    push(Item{source, true, message, {}});
  }

  // The next (path, detections or ValueError); StopIteration at the end; the network's own
  // error as RuntimeError.
  py::tuple next() {
    Item item;
    bool got = false;
    if (!closed_) {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !items_.empty() || done_; });
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
        got = true;
        changed_.notify_all();
      }
    }
    if (!got) {
      close();
      if (std::exception_ptr failure = std::exchange(failure_, nullptr)) {
        std::rethrow_exception(failure);
      }
      throw py::stop_iteration();
    }
    py::object result =
        item.failed ? py::object(py::module_::import("builtins").attr("ValueError")(item.error))
                    : py::object(to_array(item.boxes));
    return py::make_tuple(fs_decode(item.source), result);
  }

  // Stops the run after the inputs already read, drops what is left and frees the Detector.
  void close() {
    if (closed_) return;
    closed_ = true;
    cancel_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropping_ = true;
      items_.clear();
      changed_.notify_all();
    }
    {
      py::gil_scoped_release release;
      finished_.wait();
    }
    core_->paths_running = false;
  }

 private:
  static constexpr size_t kWaiting = 4;  // results held for __next__; more would only hold memory

  void push(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return items_.size() < kWaiting || dropping_; });
    if (dropping_) return;
    items_.push_back(std::move(item));
    changed_.notify_all();
  }

  void finish(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    done_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<Core> core_;
  std::vector<std::string> sources_;
  std::atomic<bool> cancel_{false};
  std::future<void> finished_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool done_ = false, dropping_ = false, closed_ = false;
  std::exception_ptr failure_;
};

// Collects a run's JSON lines (yolo-detect --format jsonl).
class JsonLines : public yolo_detect::ResultSink {
 public:
  explicit JsonLines(const std::vector<std::string>& names) : names_(names) {}
  void picture(const PictureResult& result) override {
    lines.push_back(yolo_detect::json_line(result, names_));
  }
  void error(const std::string& source, const std::string& message) override {
    lines.push_back(yolo_detect::json_error_line(source, message));
  }
  std::vector<std::string> lines;

 private:
  const std::vector<std::string>& names_;
};

float threshold(const char* name, double value) {
  if (!std::isfinite(value) || value < 0 || value > 1) {
    throw py::value_error(std::string("bad ") + name + " " + std::to_string(value) +
                          " (a number from 0 to 1)");
  }
  return static_cast<float>(value);
}

// The model library of a checkpoint: compiled into the user's cache as yolo-detect --weights
// does, or found there.
std::string checkpoint_library(const std::string& checkpoint, const std::string& precision) {
  // The program is python3, wherever it is: the kernel archive and the runtime library are
  // looked for from the prefix's bin/ as the installed package sees it (YOLODETECT_PACKAGE_TO_BIN,
  // relative to this module's folder), and where the build made them.
  Dl_info info;
  std::string program_folder;
  if (dladdr(reinterpret_cast<void*>(&checkpoint_library), &info) != 0 && info.dli_fname) {
    const std::string module = info.dli_fname;
    const size_t slash = module.rfind('/');
    if (slash != std::string::npos) {
      program_folder = module.substr(0, slash) + "/" + YOLODETECT_PACKAGE_TO_BIN;
    }
  }
  return compile_cached_model(checkpoint, precision, program_folder);
}

std::string lower_suffix(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

class Detector {
 public:
  Detector(const py::object& model, const std::string& precision, const py::object& threads,
           double obj_conf, double conf, double iou)
      : core_(std::make_shared<Core>()) {
    if (precision != "fp32" && precision != "bf16") {
      throw py::value_error("bad precision '" + precision + "' (fp32 or bf16)");
    }
    int omp_threads = available_cores();
    if (!threads.is_none()) {
      if (!py::isinstance<py::int_>(threads) || threads.cast<long long>() < 1 ||
          threads.cast<long long>() > 1024) {
        throw py::value_error("bad threads " + py::repr(threads).cast<std::string>() +
                              " (a whole number from 1 to 1024, or None for every core)");
      }
      omp_threads = threads.cast<int>();
    }
    core_->settings.objectness = threshold("obj_conf", obj_conf);
    core_->settings.class_score = threshold("conf", conf);
    core_->settings.iou = threshold("iou", iou);
    core_->settings.jsonl = true;
    core_->settings.max_pixels = kMaxPicturePixels;
    const std::string path = fs_encode(model);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw py::value_error("cannot load model " + path + ": no such file");
    }
    core_->thread = std::make_unique<TaskThread>(omp_threads);
    // Tasks reach the Core through a plain pointer: a task never holds it alive, so it is
    // never destroyed (and its thread joined) on its own thread.
    Core* core = core_.get();
    core_->thread->run([core, path, precision] {
      const std::string library =
          lower_suffix(path) == "pt" ? checkpoint_library(path, precision) : path;
      core->network = std::make_unique<Network>(library);
    });
    planes_.resize(core_->network->input_floats());
    output_.resize(core_->network->output_floats());
  }

  py::array detect(const py::object& image) {
    if (!py::isinstance<py::array>(image)) {
      throw py::value_error("image must be a numpy array, not " +
                            py::str(py::type::of(image)).cast<std::string>());
    }
    py::array any = py::reinterpret_borrow<py::array>(image);
    if (!any.dtype().is(py::dtype::of<uint8_t>())) {
      throw py::value_error("image must be uint8, not " + py::str(any.dtype()).cast<std::string>());
    }
    if (any.ndim() != 3 || any.shape(2) != 3 || any.shape(0) < 1 || any.shape(1) < 1) {
      std::string shape;
      for (py::ssize_t i = 0; i < any.ndim(); ++i) {
        shape += (i ? " x " : "") + std::to_string(any.shape(i));
      }
      throw py::value_error("image must be H x W x 3 (BGR), not " +
                            (shape.empty() ? std::string("a scalar") : shape));
    }
    if (any.shape(0) > INT32_MAX || any.shape(1) > INT32_MAX) {
      throw py::value_error("image is too large");
    }
    // A view when the array is C-contiguous, else a contiguous copy.
    auto pixels = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(any);
    const cv::Mat picture(static_cast<int>(any.shape(0)), static_cast<int>(any.shape(1)), CV_8UC3,
                          const_cast<uint8_t*>(pixels.data()));
    refuse_during_paths("detect");
    std::vector<BoxInfo> boxes;
    Core* core = core_.get();
    core_->thread->run([&] {
      Network& network = *core->network;
      prepare_input(picture, network.input_width(), network.input_height(), resized_,
                    planes_.data());
      network.infer(planes_.data(), output_.data());
      boxes = yolo_detect::output_boxes(network, output_.data(), core->settings, picture.cols,
                                        picture.rows);
    });
    return to_array(boxes);
  }

  std::unique_ptr<PathRun> detect_paths(const py::object& paths) {
    std::vector<std::string> sources;
    if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths) ||
        py::hasattr(paths, "__fspath__")) {
      sources.push_back(fs_encode(paths));
    } else {
      for (const py::handle& p : paths) sources.push_back(fs_encode(p));
    }
    for (const std::string& s : sources) {
      // yolo-detect's "-" reads paths from standard input; here the caller passes them.
      if (s == "-") throw py::value_error("'-' is not a source here: pass the paths themselves");
    }
    refuse_during_paths("detect_paths");
    core_->paths_running = true;
    return std::make_unique<PathRun>(core_, std::move(sources));
  }

  // The JSON lines of yolo-detect --format jsonl for inputs already expanded
  // ((kind, path, relative, error) as expand_sources gives them).
  std::vector<std::string> jsonl(
      const std::vector<std::tuple<int, py::bytes, py::bytes, std::string>>& list) {
    std::vector<Input> inputs;
    for (const auto& [kind, path, relative, error] : list) {
      if (kind < 0 || kind > static_cast<int>(InputKind::kError)) {
        throw py::value_error("bad input kind " + std::to_string(kind));
      }
      inputs.push_back({static_cast<InputKind>(kind), path, relative, error});
    }
    refuse_during_paths("jsonl");
    JsonLines sink(core_->network->class_names());
    Core* core = core_.get();
    core_->thread->run([&] {
      yolo_detect::Settings settings = core->settings;
      settings.sink = &sink;
      InputList source(std::move(inputs));
      yolo_detect::run_pipeline(settings, *core->network, source, nullptr, stderr);
    });
    return sink.lines;
  }

  py::list names() const {
    py::list out;
    for (const std::string& n : core_->network->class_names()) {
      out.append(py::reinterpret_steal<py::str>(
          PyUnicode_DecodeUTF8(n.data(), static_cast<py::ssize_t>(n.size()), "replace")));
    }
    return out;
  }

 private:
  void refuse_during_paths(const char* what) const {
    if (core_->paths_running) {
      throw std::runtime_error(std::string(what) +
                               ": a detect_paths iterator of this Detector is still running "
                               "(exhaust or close() it first, or use a second Detector)");
    }
  }

  std::shared_ptr<Core> core_;
  // detect()'s buffers, used on the Detector's thread only.
  std::vector<float> planes_, output_;
  cv::Mat resized_;
};

// Expands sources as yolo-detect does (folders sorted by name, "-" reading list), into
// (kind, path, relative, error) tuples for Detector.jsonl.
std::vector<std::tuple<int, py::bytes, py::bytes, std::string>> expand_sources(
    const std::vector<py::bytes>& sources, bool recursive, const py::bytes& list) {
  std::vector<std::string> names(sources.begin(), sources.end());
  std::istringstream list_stream(static_cast<std::string>(list));
  std::vector<std::tuple<int, py::bytes, py::bytes, std::string>> out;
  yolo_detect::SourceWalker walker(std::move(names), recursive, list_stream);
  Input input;
  while (walker.next(&input)) {
    out.emplace_back(static_cast<int>(input.kind), py::bytes(input.path), py::bytes(input.relative),
                     input.error);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_yolodetect, m) {
  m.doc() = "The C++ core of the yolodetect package (see yolodetect.Detector).";
  py::class_<PathRun>(m, "PathIterator",
                      "Iterator over (path, detections or ValueError) of Detector.detect_paths.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PathRun::next)
      .def("close", &PathRun::close,
           "Stops the run after the pictures already read and frees the Detector.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PathRun& run, py::args) { run.close(); });
  py::class_<Detector>(m, "Detector", kDetectorDoc)
      .def(py::init<const py::object&, const std::string&, const py::object&, double, double,
                    double>(),
           py::arg("model"), py::arg("precision") = "fp32", py::arg("threads") = py::none(),
           py::arg("obj_conf") = kObjectnessThreshold, py::arg("conf") = kClassScoreThreshold,
           py::arg("iou") = kNmsThreshold)
      .def("detect", &Detector::detect, py::arg("image"), kDetectDoc)
      .def("detect_paths", &Detector::detect_paths, py::arg("paths"), py::keep_alive<0, 1>(),
           kDetectPathsDoc)
      .def("_jsonl", &Detector::jsonl, py::arg("inputs"))
      .def_property_readonly("names", &Detector::names,
                             "The class names the library holds, by class index ([] for none).");
  m.def("_expand_sources", &expand_sources, py::arg("sources"), py::arg("recursive") = false,
        py::arg("list") = py::bytes(""));
  m.attr("DETECTION_DTYPE") = detection_dtype();
}
