// yolo-compile run as a user runs it, in a scratch folder: its options, its refusals
// (which leave no file behind), and the library it writes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "checkpoint.h"
#include "graph_writer.h"
#include "network.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::read_file;
using model_compiler_test::TempDir;
using model_compiler_test::write_file;
using model_compiler_test::yolov5n_path;

std::string tool() {
  const char* env = std::getenv("YOLO_COMPILE");
  return env && *env ? env : YOLO_COMPILE_DEFAULT;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status;
  std::string out, err;
};

// Runs yolo-compile with `args` in `dir`.
Result run_tool(const TempDir& dir, const std::string& args) {
  const std::string out =
      dir.path() + "/../" + std::filesystem::path(dir.path()).filename().string() + ".out";
  const std::string err = out + ".err";
  const std::string command = "cd " + quote(dir.path()) + " && " + quote(tool()) + " " + args +
                              " >" + quote(out) + " 2>" + quote(err);
  const int raw = std::system(command.c_str());
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

std::vector<std::string> files_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(YoloCompile, PrintsHelp) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    const Result r = run_tool(dir, flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: yolo-compile CHECKPOINT -o LIBRARY", 0), 0u) << r.out;
    EXPECT_TRUE(files_in(dir).empty());
  }
}

TEST(YoloCompile, RefusesBadCommandLines) {
  TempDir dir;
  const std::string ck = quote(yolov5n_path());
  const std::pair<std::string, const char*> cases[] = {
      {"", "no checkpoint given"},
      {ck, "no output library given (-o)"},
      {ck + " -o", "-o needs a value"},
      {ck + " -o x.so --frobnicate", "unknown option --frobnicate"},
      {ck + " -o x.so --size 0", "bad --size '0'"},
      {ck + " -o x.so --size 640x", "bad --size '640x'"},
      {ck + " " + ck + " -o x.so", "more than one checkpoint"},
  };
  for (const auto& [args, message] : cases) {
    const Result r = run_tool(dir, args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find(message), std::string::npos) << args << ": " << r.err;
    EXPECT_TRUE(files_in(dir).empty()) << args;
  }
}

TEST(YoloCompile, FailureLeavesNoFileAndKeepsAnOldLibrary) {
  TempDir dir;
  const std::string whole = read_file(yolov5n_path());
  write_file(dir.file("cut.pt"), whole.substr(0, whole.size() / 3));
  write_file(dir.file("old.so"), "previous library");
  const std::string ck = quote(yolov5n_path());
  struct Case {
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {"cut.pt -o new.so", "checkpoint cut.pt: cannot open as a zip archive"},
      {"absent.pt -o new.so", "checkpoint absent.pt"},
      {"cut.pt -o old.so", "checkpoint cut.pt"},
      {ck + " -o old.so --size 100", "concatenates"},
      {ck + " -o new.so --kernels absent.a", "kernel archive 'absent.a' not found"},
      {ck + " -o new.so --runtime absent.so", "runtime library 'absent.so' not found"},
      {ck + " -o old.so --cxx false", "link step failed (exit status 1): false -shared"},
      {ck + " -o missing/new.so", "folder missing/ does not exist"},
  };
  for (const Case& c : cases) {
    const Result r = run_tool(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"cut.pt", "old.so"})) << c.args;
    EXPECT_EQ(read_file(dir.file("old.so")), "previous library") << c.args;
  }
}

TEST(YoloCompile, EmbedsTheGraphAndParameters) {
  TempDir dir;
  write_file(dir.file("lib.so"), "previous library");
  const Result r = run_tool(dir, quote(yolov5n_path()) + " -o lib.so --size 128x96");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("output [1, 756, 85]"), std::string::npos) << r.out;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"lib.so"}));  // replaced, no leftovers

  BuildOptions options;
  options.input_height = 128;
  options.input_width = 96;
  const Checkpoint ck(yolov5n_path());
  const Graph graph = build_yolov5(ck, options);

  void* lib = dlopen(dir.file("lib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto* json = static_cast<const char*>(dlsym(lib, "detector_graph_json"));
  const auto* json_size = static_cast<const uint64_t*>(dlsym(lib, "detector_graph_json_size"));
  const auto* params = static_cast<const char*>(dlsym(lib, "detector_params"));
  const auto* params_size = static_cast<const uint64_t*>(dlsym(lib, "detector_params_size"));
  ASSERT_TRUE(json && json_size && params && params_size);
  EXPECT_NE(dlsym(lib, "default"), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(params) % 64, 0u);
  EXPECT_TRUE(std::string(json, *json_size) == graph_json(graph));
  EXPECT_TRUE(std::string(params, *params_size) == param_blob(graph));
  dlclose(lib);
}

}  // namespace
}  // namespace model_compiler
