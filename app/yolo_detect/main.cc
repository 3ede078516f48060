// yolo-detect: detection over pictures, folders, videos and lists of them, with the network
// loaded once. See print_help for the command line.
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector.h"
#include "model_cache.h"
#include "model_library.h"
#include "picture_header.h"
#include "pipeline.h"
#include "sources.h"

namespace {

namespace fs = std::filesystem;
using yolo_detect::Settings;

const char kDefaultModel[] = "lib/yolov5s_miopen_rocblas.so";

// The cores this process may run on.
int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void print_help(std::FILE* out, int cores) {
  std::fprintf(
      out,
      "usage: yolo-detect [OPTIONS] SOURCE...\n"
      "\n"
      "Detects objects in pictures, folders of pictures, videos and lists of them, with the\n"
      "network loaded once. A SOURCE is a picture file; a folder (its pictures and videos,\n"
      "sorted by name); a video file (every frame; chosen by its extension: .mp4, .avi, .mkv,\n"
      ".mov, .webm, ...); or -, which reads sources from standard input, one a line.\n"
      "Every picture and frame read appears once on standard output, in source order.\n"
      "\n"
      "options:\n"
      "  --model LIB         model library to load (default %s)\n"
      "  --weights CKPT.pt   a YOLOv5 checkpoint instead: compiled on first use into the\n"
      "                      user's cache ($XDG_CACHE_HOME, else ~/.cache) and reused after;\n"
      "                      compiling needs the system's C++ compiler (Debian: g++)\n"
      "  --precision P       with --weights: fp32 (default) or bf16\n"
      "  --conf X            class score a box needs, above (default 0.6)\n"
      "  --obj-conf X        objectness a row needs, above (default 0.2)\n"
      "  --iou X             overlap at which per-class suppression removes a box (default 0.45)\n"
      "  --threads N         threads of the network (default: every core, %d here); they\n"
      "                      wait passively (OMP_WAIT_POLICY=passive) unless the\n"
      "                      environment sets a policy\n"
      "  --format F          text (default): per picture or frame a line naming the source\n"
      "                      (\"PATH\" or \"PATH frame N\", N from 0), then one line per box:\n"
      "                      \"  CLASS [NAME] SCORE X1 Y1 X2 Y2\" in the source's own pixels;\n"
      "                      jsonl: one JSON object per picture or frame:\n"
      "                      {\"source\", \"frame\" (videos), \"width\", \"height\", "
      "\"detections\":\n"
      "                      [{\"class\", \"name\" (when the library has names), \"score\",\n"
      "                      \"box\": [X1, Y1, X2, Y2]}]}; a failed source gives\n"
      "                      {\"source\", \"error\"}\n"
      "  --save DIR          write annotated copies into DIR at their path relative to their\n"
      "                      SOURCE: pictures at their own size and format, videos as Motion\n"
      "                      JPEG .avi at their size and frame rate; never over a source\n"
      "  --recursive         descend into the subfolders of folder sources\n"
      "  --max-pixels N      refuse pictures and frames of more pixels (default %llu)\n"
      "  --log               keep the libraries' own log lines on standard error (the\n"
      "                      convolution searches' report, FFmpeg's and OpenCV's warnings)\n"
      "  -h, --help          show this help\n"
      "\n"
      "A source that fails (missing, not a picture, a damaged video: after its frames read\n"
      "before the damage) gives one line on standard error and the run goes on.\n"
      "Exit status: 0 when every source was processed, 1 when any failed, 2 for a usage error.\n",
      kDefaultModel, cores, static_cast<unsigned long long>(kMaxPicturePixels));
}

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "yolo-detect: %s\n(try yolo-detect --help)\n", what.c_str());
  std::exit(2);
}

double parse_fraction(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 1) {
    usage_error("bad " + option + " '" + text + "' (a number from 0 to 1)");
  }
  return v;
}

unsigned long long parse_count(const std::string& option, const std::string& text,
                               unsigned long long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < 1 || v > max) {
    usage_error("bad " + option + " '" + text + "' (a whole number from 1 to " +
                std::to_string(max) + ")");
  }
  return v;
}

struct Command {
  Settings settings;
  std::string model = kDefaultModel, weights, precision = "fp32";
  bool model_given = false, recursive = false, log = false;
  int threads = 0;
  std::vector<std::string> sources;
};

Command parse_command_line(int argc, char** argv) {
  Command c;
  c.settings.max_pixels = kMaxPicturePixels;
  c.threads = available_cores();
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      c.sources.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      print_help(stdout, available_cores());
      std::exit(0);
    } else if (arg == "--model") {
      c.model = value();
      c.model_given = true;
    } else if (arg == "--weights") {
      c.weights = value();
    } else if (arg == "--precision") {
      c.precision = value();
      if (c.precision != "fp32" && c.precision != "bf16") {
        usage_error("bad --precision '" + c.precision + "' (fp32 or bf16)");
      }
    } else if (arg == "--conf") {
      c.settings.class_score = static_cast<float>(parse_fraction(arg, value()));
    } else if (arg == "--obj-conf") {
      c.settings.objectness = static_cast<float>(parse_fraction(arg, value()));
    } else if (arg == "--iou") {
      c.settings.iou = static_cast<float>(parse_fraction(arg, value()));
    } else if (arg == "--threads") {
      c.threads = static_cast<int>(parse_count(arg, value(), 1024));
    } else if (arg == "--format") {
      const std::string f = value();
      if (f != "text" && f != "jsonl") usage_error("bad --format '" + f + "' (text or jsonl)");
      c.settings.jsonl = f == "jsonl";
    } else if (arg == "--save") {
      c.settings.save_dir = value();
      if (c.settings.save_dir.empty()) usage_error("--save needs a folder");
    } else if (arg == "--recursive") {
      c.recursive = true;
    } else if (arg == "--log") {
      c.log = true;
    } else if (arg == "--max-pixels") {
      c.settings.max_pixels = parse_count(arg, value(), kMaxPicturePixels * 8);
    } else {
      usage_error("unknown option " + arg);
    }
  }
  if (c.sources.empty()) usage_error("no SOURCE given");
  if (c.model_given && !c.weights.empty()) usage_error("--model and --weights exclude each other");
  return c;
}

// True when `inner` is `outer` or lies inside it (both existing; symbolic links resolved).
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::canonical(outer, ec);
  if (ec) return false;
  auto i = a.begin();
  for (auto j = b.begin(); j != b.end(); ++j, ++i) {
    if (i == a.end() || *i != *j) return false;
  }
  return true;
}

// Makes --save's folder and refuses one where an annotated copy would replace a SOURCE given on
// the command line: the folder of a file source, or a folder source (or, with --recursive, a
// folder inside one). Sources read from standard input are checked file by file as they come.
void prepare_save_dir(const Command& c) {
  const std::string& dir = c.settings.save_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) usage_error("--save: cannot make the folder " + dir);
  for (const std::string& source : c.sources) {
    if (source == "-") continue;
    if (fs::is_directory(source)) {
      if (fs::equivalent(dir, source, ec) || (c.recursive && is_within(dir, source))) {
        usage_error("--save " + dir + " would write over the pictures of " + source);
      }
    } else if (fs::exists(source)) {
      fs::path parent = fs::path(source).parent_path();
      if (parent.empty()) parent = ".";
      if (fs::equivalent(dir, parent, ec)) {
        usage_error("--save " + dir + " would write over " + source);
      }
    }
  }
}

// The stream for yolo-detect's own messages: standard error as it was given. Unless `log`,
// file descriptor 2 then goes to /dev/null, so that the libraries' log lines (the convolution
// routine reports every search, FFmpeg every damaged frame) do not bury the one line per
// failed source. Standard error itself when anything fails.
std::FILE* own_messages(bool log) {
  if (log) return stderr;
  const int own = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* messages = own >= 0 ? fdopen(own, "w") : nullptr;
  if (messages == nullptr || null < 0 || dup2(null, STDERR_FILENO) < 0) {
    if (messages) std::fclose(messages);
    if (null >= 0) close(null);
    return stderr;
  }
  close(null);
  fcntl(own, F_SETFD, FD_CLOEXEC);
  std::setvbuf(messages, nullptr, _IONBF, 0);
  return messages;
}

int run(const Command& c, std::FILE* messages) {
  // The network's threads: set on this thread, which runs every pass.
  omp_set_num_threads(c.threads);
  std::string library = c.model;
  if (!c.weights.empty()) library = compile_cached_model(c.weights, c.precision);
  // Large pictures get memory committed in one call rather than page by page at first touch.
  cv::Mat::setDefaultAllocator(committing_picture_allocator());
  Network network(library);
  yolo_detect::SourceWalker sources(c.sources, c.recursive, std::cin);
  Settings settings = c.settings;
  settings.progress = isatty(fileno(messages)) == 1;
  const size_t failures = yolo_detect::run_pipeline(settings, network, sources, stdout, messages);
  // A full disk loses results without a word from the writes themselves.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw std::runtime_error("cannot write the results to standard output");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

// Starts this program again with OMP_WAIT_POLICY=passive unless the environment sets a policy.
// OpenMP reads it once, when its library loads, and by default a thread that finishes its share
// of a parallel region spins for milliseconds waiting for the next: it then holds the core that
// the reader and writer threads need, and they in turn delay it at the next region's barrier
// (bench/README.md measures what this costs). Returns only when the restart fails.
//
// It runs from the executable's pre-initialisation array: after the dynamic loader has mapped
// the libraries and before any of their initialisers run (OpenMP's, which reads the policy, and
// the picture libraries' many), so the discarded start costs the mapping alone. The C library's
// environment functions are not ready yet: the environment is the array passed in, and the new
// one is made by hand.
void restart_with_passive_openmp(int /*argc*/, char** argv, char** envp) {
  static char passive[] = "OMP_WAIT_POLICY=passive";
  const size_t name_length = std::strlen("OMP_WAIT_POLICY=");
  size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (std::strncmp(envp[count], passive, name_length) == 0) return;
  }
  char** env = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
  if (env == nullptr) return;
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = passive;
  env[count + 1] = nullptr;
  execve("/proc/self/exe", argv, env);
  std::free(env);
}

__attribute__((section(".preinit_array"),
               used)) void (*const restart_before_libraries)(int, char**,
                                                             char**) = restart_with_passive_openmp;

int main(int argc, char** argv) {
  const Command c = parse_command_line(argc, argv);
  if (!c.settings.save_dir.empty()) prepare_save_dir(c);
  std::FILE* messages = own_messages(c.log);
  try {
    return run(c, messages);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(messages, "yolo-detect: out of memory\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(messages, "yolo-detect: %s\n", e.what());
  }
  return 1;
}
