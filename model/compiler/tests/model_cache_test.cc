// The user's cache of compiled checkpoints: compiled once and reused, keyed by content and
// precision, broken entries rebuilt, concurrent compiles harmless, a missing compiler named.
// Every test has a cache folder (XDG_CACHE_HOME) of its own.
#include "model_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <test_support/scoped_env.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synthetic_checkpoint.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using model_compiler_test::read_file;
using model_compiler_test::synthetic_checkpoint;
using model_compiler_test::SyntheticOptions;
using model_compiler_test::TempDir;
using model_compiler_test::write_file;
using model_compiler_test::write_zip;
namespace s = model_compiler_test::synthetic_detail;

// Which file a path names, and when it was last written.
struct FileId {
  ino_t inode;
  int64_t mtime_ns;
  bool operator==(const FileId& o) const { return inode == o.inode && mtime_ns == o.mtime_ns; }
};
FileId file_id(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    SyntheticOptions named;
    named.model_attributes.push_back({"names", s::list({s::text("cow"), s::text("calf")})});
    write_zip(dir_.file("named.pt"), synthetic_checkpoint(named));
    write_zip(dir_.file("plain.pt"), synthetic_checkpoint());
  }
  std::string models() const { return dir_.file("cache") + "/yolo-detect/models"; }
  // The cache folder's files but the lock files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!fs::is_directory(models())) return names;
    for (const auto& e : fs::directory_iterator(models())) {
      const std::string name = e.path().filename().string();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Hides every C++ compiler for the rest of the test: an empty PATH folder, no CXX.
  void hide_compilers() {
    fs::create_directories(dir_.file("empty-bin"));
    hidden_compilers_.emplace(
        test_support::EnvChanges{{"PATH", dir_.file("empty-bin")}, {"CXX", std::nullopt}});
  }

  TempDir dir_;
  const test_support::ScopedEnv cache_env_{"XDG_CACHE_HOME", dir_.file("cache").c_str()};
  std::optional<test_support::ScopedEnv> hidden_compilers_;
};

TEST_F(ModelCache, CompilesOnceThenReuses) {
  const std::string entry = compile_cached_model(dir_.file("named.pt"), "fp32");
  EXPECT_EQ(fs::path(entry).parent_path(), fs::path(models()));
  const FileId first = file_id(entry);
  ASSERT_NE(first.mtime_ns, -1) << entry;
  EXPECT_EQ(entries().size(), 1u);

  // No compiler is needed to reuse an entry: nothing is compiled.
  hide_compilers();
  EXPECT_EQ(compile_cached_model(dir_.file("named.pt"), "fp32"), entry);
  EXPECT_TRUE(file_id(entry) == first);

  // The entry is a model library: its class names are a packed function's string.
  tvm::runtime::Module lib = tvm::runtime::Module::LoadFromFile(entry, "so");
  EXPECT_NE(lib.GetFunction("default"), nullptr);
  tvm::runtime::PackedFunc names = lib.GetFunction("class_names");
  ASSERT_NE(names, nullptr);
  const std::string text = names();
  EXPECT_EQ(text, "cow\ncalf");
  EXPECT_THROW(names(1), tvm::runtime::InternalError);
}

TEST_F(ModelCache, KeysAreContentAndPrecision) {
  const std::string fp32 = compile_cached_model(dir_.file("plain.pt"), "fp32");
  const std::string bf16 = compile_cached_model(dir_.file("plain.pt"), "bf16");
  EXPECT_NE(fp32, bf16);
  // The same content under another name is the same entry.
  fs::copy_file(dir_.file("plain.pt"), dir_.file("copy.pt"));
  EXPECT_EQ(compile_cached_model(dir_.file("copy.pt"), "fp32"), fp32);
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_NE(compile_cached_model(dir_.file("named.pt"), "fp32"), fp32);

  // A library without class names has no "class_names".
  tvm::runtime::Module lib = tvm::runtime::Module::LoadFromFile(fp32, "so");
  EXPECT_EQ(lib.GetFunction("class_names"), nullptr);
  EXPECT_NE(lib.GetFunction("default"), nullptr);

  EXPECT_THROW(compile_cached_model(dir_.file("plain.pt"), "fp16"), std::invalid_argument);
}

// Whatever lies at an entry's place that is not a whole entry of this build is compiled again.
TEST_F(ModelCache, BrokenOrForeignEntriesAreRebuilt) {
  const std::string entry = compile_cached_model(dir_.file("plain.pt"), "fp32");
  const std::string good = read_file(entry);
  ASSERT_GT(good.size(), 200u);
  const auto flip = [](std::string bytes, size_t at) {
    bytes[at] = char(bytes[at] ^ 0x40);
    return bytes;
  };
  const struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"cut off", good.substr(0, good.size() / 2)},
      {"without its trailer", good.substr(0, good.size() - 80)},
      {"a library byte changed", flip(good, good.size() / 3)},
      {"another build's identity", flip(good, good.size() - 80)},
      {"its size field changed", flip(good, good.size() - 16)},
      {"not ours", "this is no library\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(entry, c.content);
    EXPECT_EQ(compile_cached_model(dir_.file("plain.pt"), "fp32"), entry);
    EXPECT_EQ(read_file(entry).size(), good.size());
    // Rebuilt whole: used as it is by the next call.
    const FileId rebuilt = file_id(entry);
    EXPECT_EQ(compile_cached_model(dir_.file("plain.pt"), "fp32"), entry);
    EXPECT_TRUE(file_id(entry) == rebuilt);
  }
  EXPECT_EQ(entries().size(), 1u);  // no temporary file left behind
}

TEST_F(ModelCache, WithoutACompilerSaysSo) {
  hide_compilers();
  try {
    compile_cached_model(dir_.file("plain.pt"), "fp32");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("cannot compile " + dir_.file("plain.pt") + ": no C++ compiler found"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("none of c++, g++ and clang++ is on PATH"), std::string::npos)
        << message;
  }
  const test_support::ScopedEnv cxx("CXX", "/no/such/compiler");
  try {
    compile_cached_model(dir_.file("plain.pt"), "fp32");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CXX is '/no/such/compiler', which is no program"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(ModelCache, ChecksAndFoldersOtherThanXdg) {
  // A checkpoint that cannot be read or compiled: the error names it, nothing is left.
  EXPECT_THROW(compile_cached_model(dir_.file("missing.pt"), "fp32"), std::runtime_error);
  write_file(dir_.file("bad.pt"), "not a checkpoint");
  try {
    compile_cached_model(dir_.file("bad.pt"), "fp32");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_.file("bad.pt")), std::string::npos) << e.what();
  }
  EXPECT_TRUE(entries().empty());

  // Without XDG_CACHE_HOME (or with a relative one, which the XDG base-directory rules ignore):
  // $HOME/.cache.
  const test_support::ScopedEnv home("HOME", dir_.file("home").c_str());
  for (const char* xdg : {"", "relative/cache"}) {
    const test_support::ScopedEnv xdg_env("XDG_CACHE_HOME", xdg);
    const std::string entry = compile_cached_model(dir_.file("plain.pt"), "fp32");
    EXPECT_EQ(fs::path(entry).parent_path(), fs::path(dir_.file("home/.cache/yolo-detect/models")));
  }
}

// Processes compiling the same entry at once: each gets a whole library, and one entry is left,
// which the next call reuses.
TEST_F(ModelCache, ConcurrentCompilesLeaveOneWholeEntry) {
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      int status = 1;
      try {
        status = compile_cached_model(dir_.file("plain.pt"), "fp32").empty() ? 1 : 0;
      } catch (...) {
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(entries().size(), 1u);
  const std::string entry = models() + "/" + entries()[0];
  const FileId id = file_id(entry);
  hide_compilers();
  EXPECT_EQ(compile_cached_model(dir_.file("plain.pt"), "fp32"), entry);
  EXPECT_TRUE(file_id(entry) == id);
}

}  // namespace
