// yolo-compile run as a user runs it, in a scratch folder: its options, its refusals
// (which leave no file behind), and the library it writes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "graph_writer.h"
#include "network.h"
#include "synthetic_checkpoint.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace model_compiler {
namespace {

using model_compiler_test::read_file;
using model_compiler_test::synthetic_checkpoint;
using model_compiler_test::SyntheticOptions;
using model_compiler_test::SyntheticTensor;
using model_compiler_test::TempDir;
using model_compiler_test::write_file;
using model_compiler_test::write_zip;
using model_compiler_test::yolov5n_path;
using model_compiler_test::ZipEntry;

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

// Runs yolo-compile with `args` in `dir`, after the shell commands `setup` (e.g. a ulimit).
// Sets `*peak_kib`, when given, to the peak resident size of the tool's process in KiB.
Result run_tool(const TempDir& dir, const std::string& args, long* peak_kib = nullptr,
                const std::string& setup = "") {
  const std::string out =
      dir.path() + "/../" + std::filesystem::path(dir.path()).filename().string() + ".out";
  const std::string err = out + ".err";
  const std::string command = (setup.empty() ? "" : setup + " && ") + "cd " + quote(dir.path()) +
                              " && exec " + quote(tool()) + " " + args + " >" + quote(out) + " 2>" +
                              quote(err);
  // The shell replaces itself by the tool, so the child's peak is the tool's.
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int raw = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &raw, 0, &usage) != pid) raw = -1;
  if (peak_kib) *peak_kib = usage.ru_maxrss;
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

// -h and --help print the help on standard output and write nothing, and the help is true:
// every option it lists, given a value of the kind it names, is taken, so that the tool gets
// past it to what is missing (the checkpoint).
TEST(YoloCompile, HelpListsTheOptionsItTakes) {
  TempDir dir;
  std::string help;
  for (const char* flag : {"--help", "-h"}) {
    const Result r = run_tool(dir, flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_TRUE(files_in(dir).empty()) << flag;
    if (help.empty()) help = r.out;
    EXPECT_EQ(r.out, help) << flag;
  }
  const size_t listed = help.find("\noptions:\n");
  ASSERT_NE(listed, std::string::npos) << help;
  // A value for each kind the help names.
  const std::pair<std::string, std::string> samples[] = {
      {"PATH", "x"}, {"N[xM]", "64x32"}, {"P", "bf16"}, {"MODULES", "model.0"}};
  std::istringstream lines(help.substr(listed));
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;  // an option's first line: "  -o, --output PATH  ..."
    std::istringstream words(line);
    std::vector<std::string> spellings;
    std::string value;
    for (std::string w; words >> w;) {
      if (w[0] == '-') {
        if (w.back() == ',') w.pop_back();
        spellings.push_back(w);
        continue;
      }
      for (const auto& [kind, sample] : samples) {
        if (w == kind) value = " " + sample;
      }
      if (value.empty() && std::isupper(static_cast<unsigned char>(w[0]))) {
        ADD_FAILURE() << "no sample value for " << w << " in: " << line;
      }
      break;
    }
    for (const std::string& option : spellings) {
      if (option == "-h" || option == "--help") continue;
      ++options;
      const Result r = run_tool(dir, option + value);
      EXPECT_EQ(r.status, 2) << option << value;
      EXPECT_NE(r.err.find("no checkpoint given"), std::string::npos)
          << option << value << ": " << r.err;
    }
  }
  EXPECT_GT(options, 0) << help;
  EXPECT_TRUE(files_in(dir).empty());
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
      {ck + " -o x.so --precision fp16", "bad --precision 'fp16' (fp32 or bf16)"},
      {ck + " -o x.so --precision ''", "bad --precision '' (fp32 or bf16)"},
      {ck + " -o x.so --precision FP32", "bad --precision 'FP32' (fp32 or bf16)"},
      {ck + " -o x.so --precision bfloat16", "bad --precision 'bfloat16' (fp32 or bf16)"},
      {ck + " -o x.so --precision 'bf16 '", "bad --precision 'bf16 ' (fp32 or bf16)"},
      {ck + " -o x.so --precision", "--precision needs a value"},
      {ck + " -o x.so --keep-float32 ''", "bad --keep-float32 '' (an empty module path)"},
      {ck + " -o x.so --keep-float32 model.0,", "bad --keep-float32 'model.0,'"},
      {ck + " -o x.so --keep-float32 model.0,,model.24", "bad --keep-float32 'model.0,,model.24'"},
      {ck + " -o x.so --keep-float32", "--keep-float32 needs a value"},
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

// The embedded graph JSON and parameter blob of the library at `path`, loaded as the link
// step loads it; "default" must be there too.
std::pair<std::string, std::string> embedded(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    ADD_FAILURE() << dlerror();
    return {};
  }
  const auto* json = static_cast<const char*>(dlsym(lib, "detector_graph_json"));
  const auto* json_size = static_cast<const uint64_t*>(dlsym(lib, "detector_graph_json_size"));
  const auto* params = static_cast<const char*>(dlsym(lib, "detector_params"));
  const auto* params_size = static_cast<const uint64_t*>(dlsym(lib, "detector_params_size"));
  EXPECT_NE(dlsym(lib, "default"), nullptr) << path;
  std::pair<std::string, std::string> out;
  if (json && json_size && params && params_size) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(params) % 64, 0u);
    out = {std::string(json, *json_size), std::string(params, *params_size)};
  } else {
    ADD_FAILURE() << path << " lacks a data symbol";
  }
  dlclose(lib);
  return out;
}

// --precision fp32 writes the very library the default does, whatever modules are to stay
// float32; bf16 links and loads, holding the bfloat16 build of the network with the modules
// asked for (or the default ones) in float32, and says how many convolutions stay float32.
TEST(YoloCompile, BuildsEitherPrecision) {
  TempDir dir;
  write_zip(dir.file("small.pt"), synthetic_checkpoint());
  using Modules = std::optional<std::vector<std::string>>;
  const struct {
    const char* option;
    ElementType type;
    Modules modules;
    const char* says;
  } cases[] = {
      {"", ElementType::kFloat32, std::nullopt, "precision fp32, "},
      {"--precision fp32", ElementType::kFloat32, std::nullopt, "precision fp32, "},
      {"--keep-float32 none", ElementType::kFloat32, std::nullopt, "precision fp32, "},
      // At 32 x 32 every layer but Detect has a stride of 8 or less: all but its two heads.
      {"--precision bf16", ElementType::kBfloat16, std::nullopt,
       "precision bf16 (9 convolutions float32)"},
      {"--precision bf16 --keep-float32 none", ElementType::kBfloat16, std::vector<std::string>{},
       "precision bf16 (0 convolutions float32)"},
      {"--precision bf16 --keep-float32 model.1,model.0", ElementType::kBfloat16,
       std::vector<std::string>{"model.1", "model.0"}, "precision bf16 (2 convolutions float32)"},
  };
  std::string plain;  // the library of the first case, without --precision
  int n = 0;
  for (const auto& [option, type, modules, says] : cases) {
    // A name of its own each: a library once loaded may stay loaded under its path.
    const std::string name = "lib" + std::to_string(n++) + ".so";
    const Result r = run_tool(dir, "small.pt -o " + name + " --size 32 " + option);
    ASSERT_EQ(r.status, 0) << option << ": " << r.err;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    const std::string library = read_file(dir.file(name));
    if (plain.empty()) plain = library;
    if (type == ElementType::kFloat32) {
      EXPECT_TRUE(library == plain) << option;
    }

    BuildOptions options;
    options.input_height = options.input_width = 32;
    options.precision = type;
    options.float32_modules = modules;
    const Graph graph = read_network(dir.file("small.pt"), options);
    const auto [json, params] = embedded(dir.file(name));
    EXPECT_TRUE(json == graph_json(graph)) << option;
    EXPECT_TRUE(params == param_blob(graph)) << option;
    EXPECT_EQ(json.find("bfloat16") != std::string::npos, type == ElementType::kBfloat16);
  }
}

// Sets the inflated size that the zip `bytes` declares for entry `name`, in its local header
// and its central directory entry alike.
void declare_size(std::string& bytes, const std::string& name, uint32_t size) {
  const std::pair<std::string, size_t> headers[] = {{"PK\x03\x04", 22}, {"PK\x01\x02", 24}};
  for (const auto& [magic, field] : headers) {
    const size_t name_at = magic[2] == 3 ? 30 : 46;
    for (size_t at = bytes.find(magic); at != std::string::npos; at = bytes.find(magic, at + 4)) {
      if (bytes.compare(at + name_at, name.size(), name) != 0) continue;
      for (int i = 0; i < 4; ++i) bytes[at + field + size_t(i)] = char(size >> (8 * i));
    }
  }
}

// Files that declare or inflate to far more than their content: refused (or read) without
// taking that memory. The limit is far below each file's size and far above the tool's own
// need, with or without the sanitizers.
TEST(YoloCompile, MemoryFollowsTheContentNotDeclaredSizes) {
  constexpr long kPeakLimitKiB = 256 * 1024;
  TempDir dir;
  // data.pkl deflated and declared as 3 GiB, holding the synthetic pickle.
  std::vector<ZipEntry> entries = synthetic_checkpoint();
  entries[0].deflate = true;
  write_zip(dir.file("declared.pt"), entries);
  std::string declared = read_file(dir.file("declared.pt"));
  declare_size(declared, "synthetic/data.pkl", uint32_t(3) << 30);
  write_file(dir.file("declared.pt"), declared);
  // data.pkl inflating to 1 GiB.
  entries[0].zeros = uint64_t(1) << 30;
  write_zip(dir.file("inflated.pt"), entries);
  // A storage inflating to 512 MiB, of which the anchors use 4 floats; the stored strides
  // disagree with the network, which ends the compile once the anchors are read.
  SyntheticOptions o;
  o.edit = [](SyntheticTensor& t) {
    if (t.name == "model.6.anchors") {
      t.storage_numel = int64_t(1) << 27;
      t.data.clear();
      t.zeros = uint64_t(t.storage_numel) * 4;
    }
    if (t.name == "model.6.stride") t.data = std::string("\0\0\0\x41\0\0\x80\x41", 8);  // 8, 16
  };
  write_zip(dir.file("storage.pt"), synthetic_checkpoint(o));

  const std::pair<const char*, const char*> cases[] = {
      {"declared.pt", "synthetic/data.pkl declares 3221225472 bytes, more than the 67108864"},
      {"inflated.pt", "synthetic/data.pkl declares 1073741824 bytes, more than the 67108864"},
      {"storage.pt", "stride of level 0 is 8.000000, the network gives 2"},
  };
  for (const auto& [file, message] : cases) {
    long peak_kib = 0;
    const Result r = run_tool(dir, std::string(file) + " -o out.so", &peak_kib);
    EXPECT_EQ(r.status, 1) << file << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("checkpoint ") + file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << file << ": " << r.err;
    EXPECT_LT(peak_kib, kPeakLimitKiB) << file;
    std::cout << file << ": peak resident size " << peak_kib / 1024 << " MiB\n";
  }
}

// A tensor whose values need more memory than the process may have: the tool reports it
// with the checkpoint's name. Needs an address-space limit, which the sanitizers cannot
// run under (their allocator also ends the process instead of throwing).
TEST(YoloCompile, ReportsExhaustedMemoryWithTheFile) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space limits and std::bad_alloc do not work under the sanitizers";
#endif
  SyntheticOptions o;
  o.edit = [](SyntheticTensor& t) {
    if (t.name != "model.0.conv.weight") return;  // float16 [4, 3, 3, 3] -> [2^22, 3, 3, 3]
    t.shape[0] = int64_t(1) << 22;
    t.stride = {27, 9, 3, 1};
    t.storage_numel = t.shape[0] * 27;
    t.data.clear();
    t.zeros = uint64_t(t.storage_numel) * 2;  // 216 MiB, 864 MiB as doubles
  };
  TempDir dir;
  write_zip(dir.file("hog.pt"), synthetic_checkpoint(o));
  const Result r = run_tool(dir, "hog.pt -o out.so", nullptr, "ulimit -v 524288");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("checkpoint hog.pt: out of memory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace model_compiler
