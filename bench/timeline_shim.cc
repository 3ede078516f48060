// timeline_shim: an LD_PRELOAD library that timestamps the phases of an unmodified detector
// process, for the benchmarks' process timeline.
//
//   BENCH_TIMELINE=/path/timeline.txt LD_PRELOAD=/path/libtimeline_shim.so build/app/detector
//
// It interposes the calls that bound each phase and passes every one on unchanged: the
// program's entry (main, through __libc_start_main: every library is loaded and initialised
// by then), dlopen (the model library), OpenCV's imread, resize and imwrite, the runtime's
// TVMArrayCopyFromBytes and TVMArrayCopyToBytes (the input copied in before the pass, the
// output copied out after it), and the convolution library's search, workspace query and
// forward call (counted and timed, for the first pass's breakdown). Nothing is printed; with
// BENCH_TIMELINE unset it only passes calls on.
//
// The file, written when main returns (plus one line appended when the shim's own finaliser
// runs, late in exit), has one line per event:
//   <event> <CLOCK_MONOTONIC ns> <ms since the process started>
// and one per interposed convolution function: "calls <name> <count> <total ns>". The process
// start comes from /proc/self/stat (kernel clock ticks, usually 10 ms); a driver that records
// CLOCK_MONOTONIC just before it starts the process should use the absolute times instead.
#include <dlfcn.h>
#include <fcntl.h>
#include <miopen/miopen.h>
#include <time.h>
#include <tvm/runtime/c_runtime_api.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Events from the main thread (the phases) go into a fixed table: no allocation in the
// interposed calls, and a bounded file.
struct Event {
  const char* name;
  int64_t ns;
};
constexpr int kMaxEvents = 256;
Event events[kMaxEvents];
std::atomic<int> event_count{0};

void record(const char* name) {
  int i = event_count.fetch_add(1);
  if (i < kMaxEvents) events[i] = {name, now_ns()};
}

// Calls of the convolution library (any thread): count and total time.
struct Calls {
  const char* name;
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> total_ns{0};
};
Calls find_calls{"miopenFindConvolutionForwardAlgorithm"};
Calls workspace_calls{"miopenConvolutionForwardGetWorkSpaceSize"};
Calls forward_calls{"miopenConvolutionForward"};

// Times one call into the counters.
class CallTimer {
 public:
  explicit CallTimer(Calls& calls) : calls_(calls), start_(now_ns()) {}
  ~CallTimer() {
    calls_.count.fetch_add(1);
    calls_.total_ns.fetch_add(now_ns() - start_);
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  Calls& calls_;
  int64_t start_;
};

// CLOCK_MONOTONIC at the process's start: /proc/self/stat's start time (clock ticks since
// boot) carried over from CLOCK_BOOTTIME. 0 when the file cannot be read.
int64_t process_start_ns() {
  char buf[1024];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name (field 2) may hold spaces and parentheses: count fields after the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && p != nullptr; ++field) p = strchr(p + 1, ' ');
  if (p == nullptr) return 0;
  long long ticks = strtoll(p + 1, nullptr, 10);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  int64_t boot = now_ns(CLOCK_BOOTTIME);
  int64_t mono = now_ns(CLOCK_MONOTONIC);
  return mono - (boot - ticks * (1000000000 / hz));
}

int64_t start_ns = 0;

void append_line(int fd, const char* text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void write_timeline() {
  const char* path = getenv("BENCH_TIMELINE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[256];
  snprintf(line, sizeof(line), "process_start %lld 0\n", static_cast<long long>(start_ns));
  append_line(fd, line);
  int n = event_count.load();
  if (n > kMaxEvents) n = kMaxEvents;
  for (int i = 0; i < n; ++i) {
    snprintf(line, sizeof(line), "%s %lld %.3f\n", events[i].name,
             static_cast<long long>(events[i].ns), (events[i].ns - start_ns) / 1e6);
    append_line(fd, line);
  }
  for (Calls* c : {&find_calls, &workspace_calls, &forward_calls}) {
    snprintf(line, sizeof(line), "calls %s %lld %lld\n", c->name,
             static_cast<long long>(c->count.load()), static_cast<long long>(c->total_ns.load()));
    append_line(fd, line);
  }
  close(fd);
}

// The next definition of a symbol after this library's; a missing one ends the process with
// the symbol's name, since the call cannot be passed on.
template <typename F>
F next(const char* symbol) {
  void* f = dlsym(RTLD_NEXT, symbol);
  if (f == nullptr) {
    fprintf(stderr, "timeline_shim: no definition of %s after the shim\n", symbol);
    abort();
  }
  return reinterpret_cast<F>(f);
}

using MainFn = int (*)(int, char**, char**);
MainFn real_main = nullptr;

int timed_main(int argc, char** argv, char** envp) {
  record("main");
  int status = real_main(argc, argv, envp);
  record("main_returned");
  write_timeline();
  return status;
}

__attribute__((constructor)) void shim_init() {
  start_ns = process_start_ns();
  record("shim_loaded");
}

// Runs late in exit (finalisers run in the reverse order of initialisation, and the shim,
// which needs only the C library, is initialised among the first).
__attribute__((destructor)) void shim_fini() {
  const char* path = getenv("BENCH_TIMELINE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  char line[128];
  int64_t t = now_ns();
  snprintf(line, sizeof(line), "finalisers %lld %.3f\n", static_cast<long long>(t),
           (t - start_ns) / 1e6);
  append_line(fd, line);
  close(fd);
}

}  // namespace

extern "C" {

int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
  using StartFn = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);
  real_main = main;
  return next<StartFn>("__libc_start_main")(timed_main, argc, argv, init, fini, rtld_fini,
                                            stack_end);
}

void* dlopen(const char* file, int mode) {
  using DlopenFn = void* (*)(const char*, int);
  static DlopenFn real = next<DlopenFn>("dlopen");
  bool model = file != nullptr && strstr(file, "yolov5s_miopen_rocblas") != nullptr;
  if (model) record("model_dlopen_begin");
  void* handle = real(file, mode);
  if (model) record("model_dlopen_end");
  return handle;
}

int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  using Fn = int (*)(TVMArrayHandle, void*, size_t);
  static Fn real = next<Fn>("TVMArrayCopyFromBytes");
  int status = real(handle, data, nbytes);
  record("copy_in_end");
  return status;
}

int TVMArrayCopyToBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  using Fn = int (*)(TVMArrayHandle, void*, size_t);
  static Fn real = next<Fn>("TVMArrayCopyToBytes");
  record("copy_out_begin");
  return real(handle, data, nbytes);
}

miopenStatus_t miopenFindConvolutionForwardAlgorithm(
    miopenHandle_t handle, const miopenTensorDescriptor_t xDesc, const void* x,
    const miopenTensorDescriptor_t wDesc, const void* w,
    const miopenConvolutionDescriptor_t convDesc, const miopenTensorDescriptor_t yDesc, void* y,
    const int requestAlgoCount, int* returnedAlgoCount, miopenConvAlgoPerf_t* perfResults,
    void* workSpace, size_t workSpaceSize, bool exhaustiveSearch) {
  using Fn = decltype(&miopenFindConvolutionForwardAlgorithm);
  static Fn real = next<Fn>("miopenFindConvolutionForwardAlgorithm");
  CallTimer timer(find_calls);
  return real(handle, xDesc, x, wDesc, w, convDesc, yDesc, y, requestAlgoCount, returnedAlgoCount,
              perfResults, workSpace, workSpaceSize, exhaustiveSearch);
}

miopenStatus_t miopenConvolutionForwardGetWorkSpaceSize(
    miopenHandle_t handle, const miopenTensorDescriptor_t wDesc,
    const miopenTensorDescriptor_t xDesc, const miopenConvolutionDescriptor_t convDesc,
    const miopenTensorDescriptor_t yDesc, size_t* workSpaceSize) {
  using Fn = decltype(&miopenConvolutionForwardGetWorkSpaceSize);
  static Fn real = next<Fn>("miopenConvolutionForwardGetWorkSpaceSize");
  CallTimer timer(workspace_calls);
  return real(handle, wDesc, xDesc, convDesc, yDesc, workSpaceSize);
}

miopenStatus_t miopenConvolutionForward(miopenHandle_t handle, const void* alpha,
                                        const miopenTensorDescriptor_t xDesc, const void* x,
                                        const miopenTensorDescriptor_t wDesc, const void* w,
                                        const miopenConvolutionDescriptor_t convDesc,
                                        miopenConvFwdAlgorithm_t algo, const void* beta,
                                        const miopenTensorDescriptor_t yDesc, void* y,
                                        void* workSpace, size_t workSpaceSize) {
  using Fn = decltype(&miopenConvolutionForward);
  static Fn real = next<Fn>("miopenConvolutionForward");
  CallTimer timer(forward_calls);
  return real(handle, alpha, xDesc, x, wDesc, w, convDesc, algo, beta, yDesc, y, workSpace,
              workSpaceSize);
}

}  // extern "C"

namespace {

// Records an event when it goes out of scope.
class Mark {
 public:
  explicit Mark(const char* name) : name_(name) {}
  ~Mark() { record(name_); }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  const char* name_;
};

}  // namespace

// OpenCV's functions the detector calls, by their C++ names (the definitions below take the
// exported symbols' place; the originals are found by their mangled names).
namespace cv {

Mat imread(const String& filename, int flags) {
  using Fn = Mat (*)(const String&, int);
  static Fn real =
      next<Fn>("_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
  record("imread_begin");
  Mark end("imread_end");  // after the result is made, without touching it
  return real(filename, flags);
}

void resize(InputArray src, OutputArray dst, Size dsize, double fx, double fy, int interpolation) {
  using Fn = void (*)(InputArray, OutputArray, Size, double, double, int);
  static Fn real =
      next<Fn>("_ZN2cv6resizeERKNS_11_InputArrayERKNS_12_OutputArrayENS_5Size_IiEEddi");
  record("resize_begin");
  real(src, dst, dsize, fx, fy, interpolation);
  record("resize_end");
}

bool imwrite(const String& filename, InputArray img, const std::vector<int>& params) {
  using Fn = bool (*)(const String&, InputArray, const std::vector<int>&);
  static Fn real = next<Fn>(
      "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
      "InputArrayERKSt6vectorIiSaIiEE");
  record("imwrite_begin");
  bool ok = real(filename, img, params);
  record("imwrite_end");
  return ok;
}

}  // namespace cv
