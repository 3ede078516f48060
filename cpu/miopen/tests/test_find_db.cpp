// The user find database: a stored record stands in for the search (same results, y left
// alone, no plan built but the chosen one's), the settings and locations, processes that
// search at once, and files and places that cannot be used, which never fail a convolution.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <test_support/scoped_env.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/bf16.h"
#include "../src/entry_names.h"
#include "conv_reference.h"
#include "conv_runner.h"
#include "find_db_cases.h"

extern char** environ;

namespace miopen_test {
namespace {

using test_support::EnvChanges;
using test_support::ScopedEnv;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Names in dir: records (*.ufdb), lists of problems asked (*.asked) and everything else.
struct Listing {
  std::vector<std::string> records, lists, others;
};

Listing list_dir(const std::string& dir) {
  Listing l;
  DIR* d = opendir(dir.c_str());
  if (!d) return l;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const auto ends_with = [&](const std::string& suffix) {
      return name.size() > suffix.size() && name[0] != '.' &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    (ends_with(".ufdb") ? l.records : ends_with(".asked") ? l.lists : l.others).push_back(name);
  }
  closedir(d);
  return l;
}

// ---- In one process ----

struct Found {
  miopenStatus_t status;
  std::vector<miopenConvAlgoPerf_t> perf;
  bool y_untouched;  // y still all NaN
};

// The values rounded to bfloat16, packed at the front of a buffer of the same byte size.
std::vector<float> packed_bf16(const std::vector<float>& values) {
  std::vector<float> buffer(values.size());
  auto* out = reinterpret_cast<miopen_cpu::bf16_t*>(buffer.data());
  for (size_t i = 0; i < values.size(); ++i) out[i] = miopen_cpu::bf16_from_float(values[i]);
  return buffer;
}

// A search of t with the runner's data type (set by the caller), on random inputs of that type
// and an output of NaN.
Found find_algos(ConvRunner& runner, const ConvCase& t, std::vector<char>* ws, size_t ws_size,
                 miopenDataType_t type = miopenFloat) {
  ConvInputs in = random_inputs(t);
  if (type == miopenBFloat16) in = {packed_bf16(in.x), packed_bf16(in.w), packed_bf16(in.y0)};
  std::vector<float> y = in.y0;
  miopenConvAlgoPerf_t perf[4];
  int returned = 0;
  Found f;
  f.status = runner.find(in.x.data(), in.w.data(), y.data(), 4, &returned, perf,
                         ws_size ? ws->data() : nullptr, ws_size);
  f.perf.assign(perf, perf + (f.status == miopenStatusSuccess ? returned : 0));
  f.y_untouched = true;
  if (type == miopenBFloat16) {
    const auto* out = reinterpret_cast<const miopen_cpu::bf16_t*>(y.data());
    for (size_t i = 0; i < y.size(); ++i)
      f.y_untouched = f.y_untouched && std::isnan(miopen_cpu::float_from_bf16(out[i]));
  } else {
    for (float v : y) f.y_untouched = f.y_untouched && std::isnan(v);
  }
  return f;
}

void expect_same(const std::vector<miopenConvAlgoPerf_t>& a,
                 const std::vector<miopenConvAlgoPerf_t>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].fwd_algo, b[i].fwd_algo) << what << " " << i;
    EXPECT_EQ(a[i].time, b[i].time) << what << " " << i;
    EXPECT_EQ(a[i].memory, b[i].memory) << what << " " << i;
  }
}

// The second search of a problem gets the first one's results, in full and in order, without
// running (y stays as it was); a smaller workspace gets the stored results that fit it, and the
// workspace query answers as before.
TEST(FindDb, StoredResultsStandInForTheSearch) {
  TempDir dir;
  ScopedEnv env(EnvChanges{{"MIOPEN_USER_DB_PATH", dir.path()}});
  const ConvCase& t = probe_cases()[0];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);

  const Found searched = find_algos(runner, t, &ws, need);
  ASSERT_EQ(searched.status, miopenStatusSuccess);
  EXPECT_FALSE(searched.y_untouched) << "the first search must run";
  EXPECT_EQ(list_dir(dir.path()).records.size(), 1u);

  size_t need_again = 0;
  ASSERT_EQ(runner.workspace_size(&need_again), miopenStatusSuccess);
  EXPECT_EQ(need_again, need);
  const Found stored = find_algos(runner, t, &ws, need);
  ASSERT_EQ(stored.status, miopenStatusSuccess);
  EXPECT_TRUE(stored.y_untouched);
  expect_same(stored.perf, searched.perf, "stored");

  // No workspace: only the algorithms that need none, in the stored order.
  std::vector<miopenConvAlgoPerf_t> no_workspace;
  for (const miopenConvAlgoPerf_t& p : searched.perf)
    if (p.memory == 0) no_workspace.push_back(p);
  const Found small = find_algos(runner, t, &ws, 0);
  if (no_workspace.empty()) {
    EXPECT_EQ(small.status, miopenStatusBadParm);
  } else {
    EXPECT_TRUE(small.y_untouched);
    expect_same(small.perf, no_workspace, "without workspace");
  }

  // At most the requested count.
  const ConvInputs in = random_inputs(t);
  std::vector<float> y(t.y_size());
  miopenConvAlgoPerf_t one[2] = {};
  one[1].time = -5.0f;
  int returned = 0;
  ASSERT_EQ(runner.find(in.x.data(), in.w.data(), y.data(), 1, &returned, one, ws.data(), need),
            miopenStatusSuccess);
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(one[0].fwd_algo, searched.perf[0].fwd_algo);
  EXPECT_EQ(one[1].time, -5.0f) << "wrote past the requested count";
}

// The search that follows a workspace query answers from the record the query read: a record is
// read once per problem. What replaced the file in between is read by the next search alone.
TEST(FindDb, TheSearchAfterAQueryUsesTheRecordTheQueryRead) {
  TempDir dir;
  ScopedEnv env(EnvChanges{{"MIOPEN_USER_DB_PATH", dir.path()}});
  const ConvCase& t = probe_cases()[0];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  const Found searched = find_algos(runner, t, &ws, need);
  ASSERT_EQ(searched.status, miopenStatusSuccess);
  const std::string path = dir.path() + "/" + list_dir(dir.path()).records.at(0);

  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  write_file(path, "not a record\n");
  const Found after_query = find_algos(runner, t, &ws, need);
  ASSERT_EQ(after_query.status, miopenStatusSuccess);
  EXPECT_TRUE(after_query.y_untouched);
  expect_same(after_query.perf, searched.perf, "after the query");

  write_file(path, "not a record\n");
  const Found alone = find_algos(runner, t, &ws, need);
  ASSERT_EQ(alone.status, miopenStatusSuccess);
  EXPECT_FALSE(alone.y_untouched) << "a search without a query before it reads the file";
}

// A float and a bf16 problem of one shape are two records: the bf16 search runs although the
// float record exists, and each type reads back its own results.
TEST(FindDb, FloatAndBf16OfOneShapeAreSeparateRecords) {
  TempDir dir;
  ScopedEnv env(EnvChanges{{"MIOPEN_USER_DB_PATH", dir.path()}});
  const ConvCase& t = probe_cases()[0];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  const miopenDataType_t types[] = {miopenFloat, miopenBFloat16};
  std::vector<Found> searched;
  size_t need = 0;
  std::vector<char> ws;
  for (miopenDataType_t type : types) {
    runner.set(t, type);
    ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
    ws.resize(need);
    searched.push_back(find_algos(runner, t, &ws, need, type));
    ASSERT_EQ(searched.back().status, miopenStatusSuccess) << "type " << type;
    EXPECT_FALSE(searched.back().y_untouched) << "type " << type << ": the search must run";
    EXPECT_EQ(list_dir(dir.path()).records.size(), searched.size()) << "type " << type;
  }
  std::string keys;
  for (const std::string& name : list_dir(dir.path()).records)
    keys += read_file(dir.path() + "/" + name);
  EXPECT_NE(keys.find("problem type 1 "), std::string::npos) << keys;
  EXPECT_NE(keys.find("problem type 5 "), std::string::npos) << keys;
  // One result per algorithm, each naming the entry of that algorithm and type that served it.
  for (size_t i = 0; i < 2; ++i) {
    std::set<int> algos;
    for (const miopenConvAlgoPerf_t& p : searched[i].perf) algos.insert(p.fwd_algo);
    EXPECT_EQ(algos.size(), searched[i].perf.size()) << "type " << types[i];
  }
  std::istringstream lines(keys);
  int type = 0, named = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, entry;
    int algo = -1;
    words >> word;
    if (word == "problem") words >> word >> type;
    if (word != "algo") continue;
    words >> algo >> word >> entry;
    ++named;
    bool known = false;
    for (const miopen_cpu::EntryName& e : miopen_cpu::kEntryNames)
      known = known || (entry == e.name && int(e.algo) == algo && int(e.type) == type);
    EXPECT_TRUE(known) << line << " in a record of type " << type;
  }
  EXPECT_EQ(size_t(named), searched[0].perf.size() + searched[1].perf.size()) << keys;
  for (size_t i = 0; i < 2; ++i) {
    runner.set(t, types[i]);
    const Found stored = find_algos(runner, t, &ws, need, types[i]);
    ASSERT_EQ(stored.status, miopenStatusSuccess) << "type " << types[i];
    EXPECT_TRUE(stored.y_untouched) << "type " << types[i];
    expect_same(stored.perf, searched[i].perf, "type " + std::to_string(types[i]));
  }
}

// Replaces the results of a record with `results` (lines after the key).
std::string with_results(const std::string& record, const std::string& results) {
  const size_t at = record.find("\nresults ");
  return record.substr(0, at + 1) + results;
}

// A record with the right key is believed: it decides the ranking. The refresh setting makes
// the search run and rewrite it; the disabling setting makes the search run and leaves the
// database alone.
TEST(FindDb, RecordDecidesTheRankingUnlessRefreshedOrDisabled) {
  TempDir dir;
  ScopedEnv env(EnvChanges{{"MIOPEN_USER_DB_PATH", dir.path()}});
  const ConvCase& t = probe_cases()[0];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  const Found searched = find_algos(runner, t, &ws, need);
  ASSERT_EQ(searched.status, miopenStatusSuccess);
  ASSERT_GE(searched.perf.size(), 2u);
  const std::string path = dir.path() + "/" + list_dir(dir.path()).records.at(0);

  // The slowest first, with made-up times, each algorithm still served by its entry.
  const std::string record = read_file(path);
  std::string planted = "results " + std::to_string(searched.perf.size()) + "\n";
  std::vector<miopenConvAlgoPerf_t> expected;
  for (size_t i = 0; i < searched.perf.size(); ++i) {
    miopenConvAlgoPerf_t p = searched.perf[searched.perf.size() - 1 - i];
    p.time = 1.5f * float(i + 1);
    expected.push_back(p);
    const std::string algo = "algo " + std::to_string(int(p.fwd_algo)) + " entry ";
    const size_t entry_at = record.find(algo) + algo.size();
    planted += algo + record.substr(entry_at, record.find(' ', entry_at) - entry_at) + " time " +
               std::to_string(1.5 * double(i + 1)).substr(0, 3) + " memory " +
               std::to_string(p.memory) + "\n";
  }
  const std::string planted_record = with_results(record, planted + "end\n");
  write_file(path, planted_record);
  const Found believed = find_algos(runner, t, &ws, need);
  EXPECT_TRUE(believed.y_untouched);
  expect_same(believed.perf, expected, "planted");
  // The chosen algorithm computes the convolution.
  const ConvInputs in = random_inputs(t);
  std::vector<float> y(t.y_size());
  ASSERT_EQ(runner.forward(believed.perf.at(0).fwd_algo, t, in.x.data(), in.w.data(), y.data(),
                           ws.data(), need),
            miopenStatusSuccess);
  EXPECT_EQ(check_close("y", t.describe(), y, reference_conv(t, in.x, in.w, {}),
                        tolerance(believed.perf[0].fwd_algo)),
            "");

  {
    ScopedEnv disabled(EnvChanges{{"MIOPEN_DEBUG_DISABLE_FIND_DB", "1"}});
    EXPECT_FALSE(find_algos(runner, t, &ws, need).y_untouched);
    EXPECT_EQ(read_file(path), planted_record);
    runner.set(probe_cases()[1]);
    std::vector<char> ws1(1 << 20);
    EXPECT_FALSE(find_algos(runner, probe_cases()[1], &ws1, ws1.size()).y_untouched);
    EXPECT_EQ(list_dir(dir.path()).records.size(), 1u);
    runner.set(t);
  }
  {
    // With the entries restricted the search runs them alone, and the record stays as it is.
    ScopedEnv only(EnvChanges{{"DETECTOR_MIOPEN_ENTRIES", "gemm_f32"}});
    const Found forced = find_algos(runner, t, &ws, need);
    EXPECT_FALSE(forced.y_untouched);
    ASSERT_EQ(forced.perf.size(), 1u);
    EXPECT_EQ(forced.perf[0].fwd_algo, miopenConvolutionFwdAlgoGEMM);
    EXPECT_EQ(read_file(path), planted_record);
  }
  {
    ScopedEnv refresh(EnvChanges{{"DETECTOR_MIOPEN_FIND_DB_REFRESH", "yes"}});
    EXPECT_FALSE(find_algos(runner, t, &ws, need).y_untouched);
    EXPECT_NE(read_file(path), planted_record);
  }
  EXPECT_TRUE(find_algos(runner, t, &ws, need).y_untouched);
}

// Only a record's first result, the one a caller runs, is checked before the record is used. A
// later one whose workspace the record understates is believed by the search, but the forward
// call sizes its algorithm itself: it refuses less than the library's own need and runs with it.
TEST(FindDb, LaterResultsAreSizedWhenTheyRun) {
  TempDir dir;
  ScopedEnv env(EnvChanges{{"MIOPEN_USER_DB_PATH", dir.path()}});
  const ConvCase& t = probe_cases()[0];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  const Found searched = find_algos(runner, t, &ws, need);
  ASSERT_EQ(searched.status, miopenStatusSuccess);
  ASSERT_GE(searched.perf.size(), 2u);
  const miopenConvAlgoPerf_t second = searched.perf[1];
  ASSERT_GT(second.memory, 0u);
  const std::string path = dir.path() + "/" + list_dir(dir.path()).records.at(0);
  std::string record = read_file(path);
  const size_t line = record.find('\n', record.find("\nalgo ") + 1);  // the second result's
  const size_t memory = record.find(" memory ", line) + 8;
  record.replace(memory, record.find('\n', memory) - memory, "0");
  write_file(path, record);

  UniqueHandle fresh = make_handle();
  ConvRunner reader(fresh.get());
  reader.set(t);
  const Found believed = find_algos(reader, t, &ws, need);
  ASSERT_EQ(believed.status, miopenStatusSuccess);
  EXPECT_TRUE(believed.y_untouched);
  ASSERT_EQ(believed.perf.size(), searched.perf.size());
  EXPECT_EQ(believed.perf[1].memory, 0u);
  const ConvInputs in = random_inputs(t);
  std::vector<float> y(t.y_size());
  EXPECT_EQ(reader.forward(second.fwd_algo, t, in.x.data(), in.w.data(), y.data(), nullptr, 0),
            miopenStatusBadParm);
  std::vector<char> enough(second.memory);
  ASSERT_EQ(reader.forward(second.fwd_algo, t, in.x.data(), in.w.data(), y.data(), enough.data(),
                           enough.size()),
            miopenStatusSuccess);
  EXPECT_EQ(check_close("y", t.describe(), y, reference_conv(t, in.x, in.w, {}),
                        tolerance(second.fwd_algo)),
            "");
}

// Where records go: MIOPEN_USER_DB_PATH (created with its parents), else the XDG cache
// directory when it is absolute, else the cache directory in the home directory.
TEST(FindDb, LocationFollowsTheSettings) {
  TempDir root;
  const std::string r = root.path();
  struct Case {
    const char* name;
    EnvChanges env;
    std::string expected_dir;
  };
  const Case cases[] = {
      {"user db path first",
       {{"MIOPEN_USER_DB_PATH", r + "/user/a/b"},
        {"XDG_CACHE_HOME", r + "/xdg"},
        {"HOME", r + "/home"}},
       r + "/user/a/b"},
      {"xdg cache home",
       {{"MIOPEN_USER_DB_PATH", std::nullopt},
        {"XDG_CACHE_HOME", r + "/xdg"},
        {"HOME", r + "/home"}},
       r + "/xdg/miopen-cpu"},
      {"relative xdg cache home is ignored",
       {{"MIOPEN_USER_DB_PATH", std::nullopt}, {"XDG_CACHE_HOME", "xdg"}, {"HOME", r + "/home"}},
       r + "/home/.cache/miopen-cpu"},
      {"home",
       {{"MIOPEN_USER_DB_PATH", ""}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", r + "/home"}},
       r + "/home/.cache/miopen-cpu"},
  };
  ASSERT_EQ(mkdir((r + "/home").c_str(), 0700), 0);
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    const ConvCase& t = probe_cases()[1];
    UniqueHandle handle = make_handle();
    ConvRunner runner(handle.get());
    runner.set(t);
    size_t need = 0;
    ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
    std::vector<char> ws(need);
    const Found f = find_algos(runner, t, &ws, need);
    ASSERT_EQ(f.status, miopenStatusSuccess) << c.name;
    EXPECT_EQ(list_dir(c.expected_dir).records.size(), 1u) << c.name;
    EXPECT_TRUE(find_algos(runner, t, &ws, need).y_untouched) << c.name;
  }
}

// ---- In child processes ----

struct ProbeLine {
  int index = -1;
  bool hit = false;
  std::string results;
  bool y_ok = false;
  int direct_plans = 0, winograd_plans = 0;
};

struct ProbeRun {
  int status = -1;  // exit status, or -1 when it did not exit normally in time
  std::vector<ProbeLine> lines;
  std::string out, err;
  // Primitives created in the whole process, and on the thread that made the calls.
  int total_direct = -1, total_winograd = -1, main_direct = -1, main_winograd = -1;
  int sgemm_calls = -1;  // dnnl_sgemm calls of the whole process
};

// The probe's last line: the whole process's primitives.
void parse_probe_totals(const std::string& out, ProbeRun* run) {
  const size_t at = out.rfind("total plans ");
  if (at == std::string::npos) return;
  std::istringstream s(out.substr(at + 12));
  std::string main_word, thread_word;
  s >> run->total_direct >> run->total_winograd >> main_word >> thread_word >> run->main_direct >>
      run->main_winograd;
  const size_t sgemm = out.rfind("\nsgemm ");
  if (sgemm != std::string::npos) run->sgemm_calls = std::atoi(out.c_str() + sgemm + 7);
}

std::vector<ProbeLine> parse_probe_output(const std::string& out) {
  std::vector<ProbeLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word, hit, results_word, ws_word, y_word, y, plans_word;
    size_t ws = 0;
    ProbeLine l;
    s >> word >> l.index >> hit >> results_word >> l.results >> ws_word >> ws >> y_word >> y >>
        plans_word >> l.direct_plans >> l.winograd_plans;
    l.hit = hit == "hit";
    l.y_ok = y == "ok";
    if (s) lines.push_back(l);
  }
  return lines;
}

// The probe (or another program) as a child process, its output read through pipes (not files:
// a probe may limit the size of the files it writes).
class Probe {
 public:
  Probe(const std::vector<std::string>& args, const EnvChanges& changes,
        const char* program = FIND_DB_PROBE) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value)
        env[name] = *value;
      else
        env.erase(name);
    }
    std::vector<std::string> env_strings, argv_strings = {program};
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (std::string& s : env_strings) envp.push_back(s.data());
    for (std::string& s : argv_strings) argv.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Probe() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Waits at most a minute (a probe stuck on a FIFO would otherwise hang the test).
  ProbeRun wait() {
    ProbeRun run;
    if (pid_ < 0) return run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      drain(out_fd_, &run.out);
      drain(err_fd_, &run.err);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
    }
    drain(out_fd_, &run.out);
    drain(err_fd_, &run.err);
    run.lines = parse_probe_output(run.out);
    parse_probe_totals(run.out, &run);
    return run;
  }

 private:
  static void drain(int fd, std::string* text) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, size_t(got));
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

ProbeRun run_probe(const std::vector<std::string>& args, const EnvChanges& env) {
  return Probe(args, env).wait();
}

// The algorithms of a probe's results (ALGO:TIME:MEMORY,...), in order.
std::vector<int> algorithms_of(const std::string& results) {
  std::vector<int> algos;
  std::istringstream in(results);
  std::string item;
  while (std::getline(in, item, ',')) algos.push_back(std::stoi(item.substr(0, item.find(':'))));
  return algos;
}

int count_lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

const std::vector<std::string> kAllCases = {"0", "1", "2", "3", "4", "5"};

bool ranks_gemm_first(const ProbeLine& l) {
  return l.results.rfind(std::to_string(miopenConvolutionFwdAlgoGEMM) + ":", 0) == 0;
}

// A cold process searches every problem and builds every applicable algorithm's plans; a warm
// one (a database from the cold one) gets the same results, leaves y alone until its forward
// call, and builds the chosen algorithm's plan only.
TEST(FindDbProcess, WarmProcessGetsTheColdResultsAndBuildsOnlyTheChosenPlan) {
  TempDir dir;
  // Without the start-up thread, which would build the chosen plans before the calls.
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()}, {"DETECTOR_MIOPEN_PREWARM", "0"}};
  const ProbeRun cold = run_probe(kAllCases, env);
  const ProbeRun warm = run_probe(kAllCases, env);
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  EXPECT_EQ(cold.err + warm.err, "");
  ASSERT_EQ(cold.lines.size(), kAllCases.size()) << cold.out;
  ASSERT_EQ(warm.lines.size(), kAllCases.size()) << warm.out;
  for (size_t i = 0; i < kAllCases.size(); ++i) {
    const ProbeLine &c = cold.lines[i], &w = warm.lines[i];
    SCOPED_TRACE(probe_cases()[i].describe() + ": cold " + c.results + ", warm " + w.results);
    EXPECT_FALSE(c.hit);
    EXPECT_TRUE(w.hit);
    EXPECT_TRUE(c.y_ok && w.y_ok);
    EXPECT_EQ(w.results, c.results);
    // Direct applies to every problem and is tried through oneDNN; Winograd only to some.
    EXPECT_GT(c.direct_plans, 0);
    const std::vector<int> algos = algorithms_of(c.results);
    const bool winograd_applies =
        std::count(algos.begin(), algos.end(), int(miopenConvolutionFwdAlgoWinograd)) == 1;
    if (winograd_applies) {
      EXPECT_GT(c.winograd_plans, 0);
    }
    const int chosen = algos.at(0);
    EXPECT_EQ(w.direct_plans > 0, chosen == miopenConvolutionFwdAlgoDirect);
    EXPECT_EQ(w.winograd_plans > 0, chosen == miopenConvolutionFwdAlgoWinograd);
  }
}

// Replaces the first occurrence of `from` in s.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A process of the same program in the same directory builds the plans of the problems the last
// one asked on its start-up thread: the same plans that a warm process without it builds in its
// calls, each once (a call waits for a plan being built), and the same results. Given time
// before its first call, it makes no plan in its calls at all.
TEST(FindDbProcess, StartUpThreadBuildsTheChosenPlansOfTheLastProcessOnce) {
  TempDir dir;
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()}};
  EnvChanges without = env;
  without["DETECTOR_MIOPEN_PREWARM"] = "0";
  const ProbeRun cold = run_probe(kAllCases, env);
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  EXPECT_EQ(list_dir(dir.path()).lists.size(), 1u) << "one list for the program";
  const ProbeRun plain = run_probe(kAllCases, without);
  const ProbeRun warmed = run_probe(kAllCases, env);
  std::vector<std::string> paused_args = {"--pause-ms", "1500"};
  paused_args.insert(paused_args.end(), kAllCases.begin(), kAllCases.end());
  const ProbeRun paused = run_probe(paused_args, env);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  ASSERT_EQ(warmed.status, 0) << warmed.out << warmed.err;
  EXPECT_EQ(plain.err + warmed.err, "");
  ASSERT_EQ(warmed.lines.size(), kAllCases.size()) << warmed.out;
  for (size_t i = 0; i < kAllCases.size(); ++i) {
    EXPECT_TRUE(warmed.lines[i].hit && warmed.lines[i].y_ok) << "case " << i;
    EXPECT_EQ(warmed.lines[i].results, cold.lines.at(i).results) << "case " << i;
  }
  // Rankings are measured: only a problem that ranks GEMM (no oneDNN primitive) first gives no
  // plan to count.
  bool gemm_first = false, gemm_first_everywhere = true;
  for (const ProbeLine& l : warmed.lines) {
    const bool g = ranks_gemm_first(l);
    gemm_first = gemm_first || g;
    gemm_first_everywhere = gemm_first_everywhere && g;
  }
  if (!gemm_first_everywhere) {
    EXPECT_GT(plain.total_direct + plain.total_winograd, 0);
  }
  for (const ProbeRun* run : {&warmed, &paused}) {
    EXPECT_EQ(run->total_direct, plain.total_direct);
    EXPECT_EQ(run->total_winograd, plain.total_winograd);
  }
  ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
  EXPECT_EQ(paused.main_direct + paused.main_winograd, 0) << paused.out;
  EXPECT_EQ(list_dir(dir.path()).lists.size(), 1u);
  // oneDNN's matrix-product kernels are generated for a process that multiplies: a cold one
  // (its searches time GEMM), a warm one only when a problem ranks GEMM first.
  EXPECT_GT(cold.sgemm_calls, 0) << cold.out;
  for (const ProbeRun* run : {&warmed, &paused}) {
    EXPECT_EQ(run->sgemm_calls > 0, gemm_first) << run->out;
  }
  // The 5x5 problem with few channels, on its own: direct convolution usually wins by far, and
  // then a warm process multiplies nothing, on any thread.
  TempDir alone_dir;
  const EnvChanges alone_env = {{"MIOPEN_USER_DB_PATH", alone_dir.path()}};
  const ProbeRun alone_cold = run_probe({"--rounds", "1", "4"}, alone_env);
  ASSERT_EQ(alone_cold.lines.size(), 1u) << alone_cold.out << alone_cold.err;
  const ProbeRun alone = run_probe({"--pause-ms", "300", "4"}, alone_env);
  ASSERT_EQ(alone.lines.size(), 1u) << alone.out << alone.err;
  EXPECT_EQ(alone.sgemm_calls > 0, ranks_gemm_first(alone.lines[0])) << alone.out;
}

// Whatever stands where the list should be, the process runs as a warm one without it: no
// warning, the same results.
TEST(FindDbProcess, UnusableListsAreNoList) {
  TempDir dir;
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()}};
  const ProbeRun cold = run_probe({"0", "1"}, env);
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  const std::string name = list_dir(dir.path()).lists.at(0);
  const std::string path = dir.path() + "/" + name;
  const std::string good = read_file(path);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"another key", replaced(good, "directory ", "directory /elsewhere")},
      {"no end", replaced(good, "end\n", "")},
      {"garbage line", replaced(good, "end\n", "problem type 1 mode 0 x 1\nend\n")},
      {"inconsistent sizes", replaced(good, " y 1 ", " y 2 ")},
      {"a size past the limit", replaced(good, "x 1 ", "x 99999999 ")},
      {"binary", std::string(300, '\xff')},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    const ProbeRun run = run_probe({"0", "1"}, env);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    ASSERT_EQ(run.lines.size(), 2u) << c.name << ": " << run.out;
    for (const ProbeLine& l : run.lines) EXPECT_TRUE(l.hit && l.y_ok) << c.name;
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ProbeRun fifo = run_probe({"0", "1"}, env);
  EXPECT_EQ(fifo.status, 0) << "FIFO: " << fifo.out << fifo.err;
  EXPECT_EQ(fifo.lines.size(), 2u) << "FIFO";
}

// Two processes search overlapping problems at once, several times over, each rewriting its
// records every time, while a third reads and searches: none warns (no reader ever sees part of
// a record), every record is there afterwards, and no temporary file is left behind.
TEST(FindDbProcess, ProcessesAtOnceLoseNoRecordAndCorruptNothing) {
  TempDir dir;
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()}};
  EnvChanges refresh = env;
  refresh["DETECTOR_MIOPEN_FIND_DB_REFRESH"] = "1";
  Probe a({"--rounds", "4", "0", "1", "2", "3"}, refresh);
  Probe b({"--rounds", "4", "2", "3", "4", "5"}, refresh);
  Probe c({"--rounds", "4", "5", "4", "3", "2", "1", "0"}, env);
  const std::pair<Probe*, size_t> runs[] = {{&a, 16}, {&b, 16}, {&c, 24}};
  for (const auto& [probe, lines] : runs) {
    const ProbeRun run = probe->wait();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.lines.size(), lines) << run.out;
  }
  const ProbeRun after = run_probe(kAllCases, env);
  ASSERT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(after.err, "");
  ASSERT_EQ(after.lines.size(), kAllCases.size());
  for (const ProbeLine& l : after.lines) EXPECT_TRUE(l.hit) << "case " << l.index;
  const Listing listing = list_dir(dir.path());
  EXPECT_EQ(listing.records.size(), kAllCases.size());
  EXPECT_TRUE(listing.others.empty()) << listing.others.at(0);
}

// Every " memory N" of a record's results set to `bytes`.
std::string with_memory(std::string record, const std::string& bytes) {
  for (size_t at = record.find(" memory "); at != std::string::npos;
       at = record.find(" memory ", at + 1)) {
    const size_t digits = at + 8, end = record.find('\n', digits);
    record.replace(digits, end - digits, bytes);
  }
  return record;
}

// Whatever stands where a record should be, the convolution runs as if there were no
// database, with one warning at most; a usable file is then replaced by a good record. So does
// a well-formed record of the right key that the problem contradicts (an algorithm that does not
// apply, a workspace other than the one the algorithm needs): believed, it would fail every later
// run, or make the caller allocate what no memory holds.
TEST(FindDbProcess, UnusableRecordFilesNeverFailAConvolution) {
  // The good records of the 3x3 problem (0) and the pointwise one (1).
  struct Good {
    std::string name, text;
    size_t results_at;
  };
  std::vector<Good> goods;
  for (const char* problem : {"0", "1"}) {
    TempDir good_dir;
    const ProbeRun first = run_probe({problem}, {{"MIOPEN_USER_DB_PATH", good_dir.path()}});
    ASSERT_EQ(first.status, 0) << first.err;
    Good g;
    g.name = list_dir(good_dir.path()).records.at(0);
    g.text = read_file(good_dir.path() + "/" + g.name);
    g.results_at = g.text.find("\nresults ") + 1;
    goods.push_back(g);
  }
  const std::string& good = goods[0].text;
  const size_t results_at = goods[0].results_at;
  const std::string first_algo = good.substr(good.find("algo ", results_at), 6);
  // The good record with its first result served by the entry called `name`.
  const auto with_first_entry = [&](const std::string& name) {
    const size_t at = good.find(" entry ", results_at) + 7;
    return good.substr(0, at) + name + good.substr(good.find(' ', at));
  };

  enum Kind { kText, kDirectory, kFifo, kDevice, kDanglingLink };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    int warnings;
    bool repaired;    // the search's record replaces what was there
    int problem = 0;  // of the probe
  };
  const std::string binary(
      "\x7f"
      "ELF\0\0\x01\xff garbage\n\0\n",
      18);
  const Case cases[] = {
      {"empty", kText, "", 1, true},
      {"truncated in the key", kText, good.substr(0, results_at / 2), 1, true},
      {"truncated in the results", kText, good.substr(0, good.size() - 9), 1, true},
      {"binary", kText, binary, 1, true},
      {"another build", kText, replaced(good, "library ", "library 0"), 1, true},
      {"another thread count", kText, replaced(good, "\nthreads ", "\nthreads 9"), 1, true},
      {"count beyond the results", kText, replaced(good, "\nresults ", "\nresults 1"), 1, true},
      {"huge count", kText, replaced(good, "\nresults ", "\nresults 99999999999999999999"), 1,
       true},
      {"unknown algorithm", kText, replaced(good, first_algo, "algo 77"), 1, true},
      {"unknown entry", kText, with_first_entry("fft_f32"), 1, true},
      {"an entry of another algorithm", kText,
       with_first_entry(first_algo == "algo 3" ? "gemm_f32" : "winograd_f32"), 1, true},
      {"an entry of the other data type", kText,
       with_first_entry(first_algo == "algo 0"   ? "gemm_bf16_as_f32"
                        : first_algo == "algo 1" ? "direct_bf16_as_f32"
                                                 : "winograd_bf16_as_f32"),
       1, true},
      {"workspace beyond any size", kText,
       replaced(good, " memory ", " memory 999999999999999999999999"), 1, true},
      {"time not a number", kText, replaced(good, " time ", " time nan"), 1, true},
      {"data after the end", kText, good + "algo 1 time 1 memory 0\n", 1, true},
      {"too large", kText, good + std::string(8192, '#'), 1, true},
      {"directory", kDirectory, "", 1, false},
      {"fifo", kFifo, "", 1, true},
      {"device", kDevice, "", 1, true},
      {"dangling link", kDanglingLink, "", 0, true},
      {"Winograd on a 1x1 problem", kText,
       with_results(goods[1].text, "results 1\nalgo 3 entry winograd_f32 time 0.1 memory 0\nend\n"),
       1, true, 1},
      {"no workspace", kText, with_memory(good, "0"), 1, true},
      {"64 bytes of workspace", kText, with_memory(good, "64"), 1, true},
      {"a page of workspace", kText, with_memory(good, "4096"), 1, true},
      {"a workspace no memory holds", kText, with_memory(good, "1000000000000000"), 1, true},
      {"a workspace a page short of the address space", kText,
       with_memory(good, std::to_string(SIZE_MAX)), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Good& g = goods.at(size_t(c.problem));
    const std::string path = dir.path() + "/" + g.name;
    switch (c.kind) {
      case kText:
        write_file(path, c.text);
        break;
      case kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case kDevice:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
      case kDanglingLink:
        ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), path.c_str()), 0);
        break;
    }
    const ProbeRun run = run_probe({"--rounds", "3", std::to_string(c.problem)},
                                   {{"MIOPEN_USER_DB_PATH", dir.path()}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (run.lines.size() != 3u) {
      ADD_FAILURE() << run.out << run.err;
      continue;
    }
    EXPECT_FALSE(run.lines[0].hit);
    for (const ProbeLine& l : run.lines) EXPECT_TRUE(l.y_ok);
    EXPECT_EQ(count_lines(run.err), c.warnings) << run.err;
    if (c.warnings) {
      EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.lines[2].hit, c.repaired);
    if (c.repaired) {
      EXPECT_EQ(read_file(path).substr(0, g.results_at), g.text.substr(0, g.results_at));
    }
  }
}

// The database stays bounded: a process that stores something keeps the most recently written
// lists (DETECTOR_MIOPEN_FIND_DB_LISTS) and the records of the builds whose records were written
// most recently (DETECTOR_MIOPEN_FIND_DB_BUILDS, this one counted). Files that are not the
// database's own stay.
TEST(FindDbProcess, OldListsAndRecordsOfOtherBuildsArePruned) {
  TempDir dir;
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()},
                          {"DETECTOR_MIOPEN_FIND_DB_LISTS", "3"},
                          {"DETECTOR_MIOPEN_FIND_DB_BUILDS", "2"}};
  ASSERT_EQ(run_probe({"0"}, env).status, 0);
  const Listing first = list_dir(dir.path());
  ASSERT_EQ(first.records.size(), 1u);
  ASSERT_EQ(first.lists.size(), 1u);
  const std::string own_record = read_file(dir.path() + "/" + first.records[0]);

  // Files written hours_ago hours ago.
  const auto plant = [&](const std::string& name, const std::string& text, int hours_ago) {
    const std::string path = dir.path() + "/" + name;
    write_file(path, text);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600 * hours_ago;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  const auto name = [](unsigned n, const char* suffix) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016x", n);
    return std::string(digits) + suffix;
  };
  for (unsigned i = 0; i < 5; ++i) plant(name(i, ".asked"), "an old list\n", int(i) + 1);
  // Builds a (the most recent), b and c, two records each.
  const char* builds[] = {"a", "b", "c"};
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned k = 0; k < 2; ++k)
      plant(name(100 + 2 * b + k, ".ufdb"),
            replaced(own_record, "\nlibrary ", std::string("\nlibrary ") + builds[b]),
            int(b) + 1 + int(k));
  plant(name(200, ".ufdb"), "not a record\n", 30);
  plant("notes.txt", "the user's\n", 30);

  // A new problem: a record stored and the list rewritten, then the pruning.
  ASSERT_EQ(run_probe({"1"}, env).status, 0);
  Listing after = list_dir(dir.path());
  std::sort(after.records.begin(), after.records.end());
  std::sort(after.lists.begin(), after.lists.end());
  EXPECT_EQ(after.lists,
            (std::vector<std::string>{name(0, ".asked"), name(1, ".asked"), first.lists[0]}));
  EXPECT_EQ(after.records.size(), 5u) << "this build's two, build a's two, the stranger";
  for (const std::string& kept :
       {name(100, ".ufdb"), name(101, ".ufdb"), name(200, ".ufdb"), first.records[0]})
    EXPECT_NE(std::find(after.records.begin(), after.records.end(), kept), after.records.end())
        << kept;
  EXPECT_EQ(after.others, std::vector<std::string>{"notes.txt"});
}

constexpr const char* kSandboxChildVariable = "DETECTOR_TEST_SANDBOX_CHILD";

// Run by TestProcessesLeaveNoFolderBehind in a child process (skipped otherwise): a search in
// the sandbox's database as the test process's last act, so that the library stores its list of
// problems asked as the process exits.
TEST(FindDbSandbox, SearchesLastBeforeExit) {
  if (!std::getenv(kSandboxChildVariable)) GTEST_SKIP() << "runs as a child process only";
  const ConvCase& t = probe_cases()[1];
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  EXPECT_EQ(find_algos(runner, t, &ws, need).status, miopenStatusSuccess);
}

// Nothing a test process starts outlives it: its sandbox's database folder is gone once the
// process has ended, although the library stores its list there as the process exits.
TEST(FindDbProcess, TestProcessesLeaveNoFolderBehind) {
  TempDir tmp;
  const ProbeRun run =
      Probe({"--gtest_filter=FindDbSandbox.SearchesLastBeforeExit"},
            {{"TMPDIR", tmp.path()}, {kSandboxChildVariable, "1"}}, "/proc/self/exe")
          .wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
  const Listing left = list_dir(tmp.path());
  EXPECT_TRUE(left.records.empty() && left.lists.empty() && left.others.empty())
      << (left.others.empty() ? "" : left.others[0]);
}

// Places where no database can be kept: the searches run in every round, one warning at most,
// nothing half-written left behind.
TEST(FindDbProcess, UnusableLocationsNeverFailAConvolution) {
  TempDir root;
  const std::string file = root.path() + "/a-file";
  write_file(file, "not a directory\n");
  const std::string readonly = root.path() + "/read-only";
  ASSERT_EQ(mkdir(readonly.c_str(), 0500), 0);
  const std::string full = root.path() + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  struct Case {
    const char* name;
    EnvChanges env;
    std::vector<std::string> extra_args;
  };
  std::vector<Case> cases = {
      {"no home",
       {{"MIOPEN_USER_DB_PATH", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"HOME", std::nullopt}},
       {}},
      {"home missing",
       {{"MIOPEN_USER_DB_PATH", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"HOME", root.path() + "/no-such-home"}},
       {}},
      {"db path is a file", {{"MIOPEN_USER_DB_PATH", file}}, {}},
      {"db path below a file", {{"MIOPEN_USER_DB_PATH", file + "/db"}}, {}},
      {"disk full", {{"MIOPEN_USER_DB_PATH", full}}, {"--file-size-limit", "64"}},
  };
  // Permissions do not stop the superuser.
  if (geteuid() != 0)
    cases.push_back({"read-only directory", {{"MIOPEN_USER_DB_PATH", readonly}}, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.extra_args;
    args.insert(args.end(), {"--rounds", "2", "0", "2"});
    const ProbeRun run = run_probe(args, c.env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(run.lines.size(), 4u) << run.out;
    for (const ProbeLine& l : run.lines) {
      EXPECT_FALSE(l.hit);
      EXPECT_TRUE(l.y_ok);
    }
    EXPECT_EQ(count_lines(run.err), 1) << run.err;
  }
  struct stat st;
  EXPECT_NE(stat((root.path() + "/no-such-home").c_str(), &st), 0) << "created a home directory";
  const Listing left = list_dir(full);
  EXPECT_TRUE(left.records.empty() && left.lists.empty() && left.others.empty())
      << "left a file in a full directory";
}

// A record from another setting is not used: another thread count, an instruction set capped
// below the processor's. The database switched off is not used either.
TEST(FindDbProcess, RecordsAreKeyedByTheSettingsThatDecideTheAnswer) {
  TempDir dir;
  const EnvChanges env = {{"MIOPEN_USER_DB_PATH", dir.path()}, {"OMP_NUM_THREADS", "2"}};
  ASSERT_EQ(run_probe({"0"}, env).status, 0);
  struct Case {
    const char* name;
    EnvChanges change;
    bool hit;
  };
  const Case cases[] = {
      {"same settings", {}, true},
      {"one thread", {{"OMP_NUM_THREADS", "1"}}, false},
      {"instruction set capped",
       {{"ONEDNN_MAX_CPU_ISA", "SSE41"}, {"DNNL_MAX_CPU_ISA", "SSE41"}},
       false},
      {"database off", {{"MIOPEN_DEBUG_DISABLE_FIND_DB", "1"}}, false},
  };
  for (const Case& c : cases) {
    EnvChanges e = env;
    for (const auto& [name, value] : c.change) e[name] = value;
    const ProbeRun run = run_probe({"0"}, e);
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    ASSERT_EQ(run.lines.size(), 1u) << c.name;
    EXPECT_EQ(run.lines[0].hit, c.hit) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

}  // namespace
}  // namespace miopen_test
