// The list of problems a program asked for, kept beside the find database's records: read as the
// library loads, noted as the process searches, stored by the start-up thread.
#include "asked_problems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "build_identity.h"
#include "find_db_files.h"

namespace miopen_cpu {
namespace {

// A YOLOv5 network asks some thirty problems; a list stops at this many.
constexpr size_t kMaxAskedProblems = 256;
// The key and that many problem lines (under 200 bytes each).
constexpr size_t kMaxAskedBytes = 8192 + 200 * kMaxAskedProblems;
// No dimension of a listed problem may exceed this, nor a tensor hold more elements than an int
// counts.
constexpr long long kMaxListedDimension = 1 << 24;

bool same_problem(const AskedProblem& a, const ConvProblem& p, ProblemKind kind) {
  return a.problem == p && a.kind.type == kind.type && a.kind.mode == kind.mode;
}

// The list's key: the program (its executable's path and file identity), the working directory
// (where a program usually finds its model), the code that answers and the settings. Empty
// when the program or directory cannot be told.
std::string asked_key() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  exe[length] = '\0';
  struct stat st;
  if (stat(exe, &st) != 0) return {};
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return {};
  const BuildIdentity& id = build_identity();
  if (id.text.empty()) return {};
  char file[160];
  std::snprintf(file, sizeof file, "%llu %llu %lld %lld.%09ld", (unsigned long long)st.st_dev,
                (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
                long(st.st_mtim.tv_nsec));
  return "miopen-cpu asked problems 1\nprogram " + printable(exe) + " " + file + "\ndirectory " +
         printable(cwd) + "\n" + id.text + settings_text();
}

std::string asked_file_name(const std::string& key) {
  Fnv1a hash;
  hash.add(key.data(), key.size());
  return hash.text() + kAskedSuffix;
}

// Extent of a convolution along one axis (0 when the window does not fit).
long long conv_extent(long long in, long long k, long long pad, long long stride, long long dil) {
  const long long span = dil * (k - 1) + 1, padded = in + 2 * pad;
  return padded < span ? 0 : (padded - span) / stride + 1;
}

// Parses one line that problem_text wrote; false unless it is exactly such a line of a problem
// the library accepts (sizes consistent, none too large).
bool parse_problem_line(std::string_view line, AskedProblem* out) {
  const std::vector<std::string_view> w = words(line);
  static const std::pair<size_t, const char*> labels[] = {
      {0, "problem"}, {1, "type"}, {3, "mode"},    {5, "x"},         {10, "w"},
      {15, "y"},      {20, "pad"}, {23, "stride"}, {26, "dilation"}, {29, "groups"}};
  if (w.size() != 31) return false;
  for (const auto& [at, label] : labels)
    if (w[at] != label) return false;
  long long v[31] = {};
  for (size_t i = 0; i < w.size(); ++i) {
    if (i == 0 || i == 1 || i == 3 || i == 5 || i == 10 || i == 15 || i == 20 || i == 23 ||
        i == 26 || i == 29)
      continue;
    if (!parse_number(w[i], &v[i]) || v[i] < 0 || v[i] > kMaxListedDimension) return false;
  }
  const int type = int(v[2]), mode = int(v[4]);
  if (type != miopenFloat && type != miopenBFloat16) return false;
  if (mode != miopenConvolution && mode != miopenGroupConv && mode != miopenDepthwise) return false;
  for (size_t i : {6, 7, 8, 9, 11, 12, 13, 14, 18, 19, 24, 25, 27, 28, 30})
    if (v[i] < 1) return false;
  const long long n = v[6], c = v[7], h = v[8], wd = v[9], k = v[11], cpg = v[12], kh = v[13],
                  kw = v[14], g = v[30];
  if (v[16] != n || v[17] != k || cpg * g != c || k % g != 0) return false;
  if (v[18] != conv_extent(h, kh, v[21], v[24], v[27]) ||
      v[19] != conv_extent(wd, kw, v[22], v[25], v[28]))
    return false;
  for (double elements :
       {double(n) * c * h * wd, double(k) * cpg * kh * kw, double(n) * k * v[18] * v[19]})
    if (elements > INT_MAX) return false;
  ConvProblem& p = out->problem;
  p.type = static_cast<miopenDataType_t>(type);
  p.n = int(n), p.c = int(c), p.h = int(h), p.w = int(wd), p.k = int(k), p.kh = int(kh),
  p.kw = int(kw), p.oh = int(v[18]), p.ow = int(v[19]), p.pad_h = int(v[21]), p.pad_w = int(v[22]),
  p.stride_h = int(v[24]), p.stride_w = int(v[25]), p.dil_h = int(v[27]), p.dil_w = int(v[28]),
  p.groups = int(g);
  out->kind = {p.type, static_cast<miopenConvolutionMode_t>(mode)};
  return true;
}

// The problems after the key, up to "end"; false when anything else is there.
bool parse_asked(std::string_view text, std::vector<AskedProblem>* out) {
  size_t pos = 0;
  std::string_view line;
  while (next_line(text, &pos, &line)) {
    if (line == "end") return pos == text.size();
    AskedProblem a;
    if (out->size() == kMaxAskedProblems || !parse_problem_line(line, &a)) return false;
    out->push_back(a);
  }
  return false;
}

// What this process found listed, what it has asked (in order), and where the list goes.
struct AskedState {
  std::mutex mutex;
  std::vector<AskedProblem> listed, asked;
  bool unstored = false;  // asked holds a problem that the stored list lacks
  Location loc;           // where the database was when that problem was noted
  std::string key;
};

AskedState& asked_state() {
  static AskedState* state = new AskedState;  // used until the process ends
  return *state;
}

// Writes the list of `asked` under `key` into loc, when its directory exists: a list serves only
// beside records, whose storing creates the directory, and the list is often stored as the
// process exits, when whoever made the directory for it may have removed it again.
void store_asked(const Location& loc, const std::string& key,
                 const std::vector<AskedProblem>& asked) {
  struct stat st;
  if (stat(loc.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string text = key;
  for (const AskedProblem& a : asked) text += problem_text(a.problem, a.kind);
  text += "end\n";
  std::string why;
  if (!write_database_file(loc.dir, asked_file_name(key), text, &why))
    warn("cannot store the list of problems asked: " + why + "; it is not stored");
  else
    prune_later(loc.dir);
}

}  // namespace

std::vector<AskedProblem> find_db_asked_problems() noexcept {
  try {
    if (env_flag("MIOPEN_DEBUG_DISABLE_FIND_DB")) return {};
    const Location loc = location();
    const std::string key = asked_key();
    if (loc.dir.empty() || loc.dir.size() > kMaxPathBytes || key.empty()) return {};
    std::string text, why;
    if (read_database_file(loc.dir + "/" + asked_file_name(key), kMaxAskedBytes, &text, &why) !=
            ReadResult::ok ||
        text.compare(0, key.size(), key) != 0)
      return {};
    std::vector<AskedProblem> listed;
    if (!parse_asked(std::string_view(text).substr(key.size()), &listed)) return {};
    for (AskedProblem& a : listed) {
      std::string why;
      if (!readable_place(a.problem, a.kind, &a.record_path, &a.record_key, &why)) break;
    }
    AskedState& state = asked_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.listed = listed;
    return listed;
  } catch (...) {
    return {};
  }
}

bool find_db_note_asked(const ConvProblem& p, ProblemKind kind) noexcept {
  try {
    AskedState& state = asked_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto same = [&](const AskedProblem& a) { return same_problem(a, p, kind); };
    if (std::any_of(state.asked.begin(), state.asked.end(), same)) return false;
    if (state.asked.size() == kMaxAskedProblems) return false;
    state.asked.push_back({p, kind, {}, {}});
    if (std::any_of(state.listed.begin(), state.listed.end(), same)) return false;
    if (env_flag("MIOPEN_DEBUG_DISABLE_FIND_DB")) return false;
    Location loc = location();
    std::string key = asked_key();
    if (loc.dir.empty() || loc.dir.size() > kMaxPathBytes || key.empty()) return false;
    state.loc = std::move(loc);
    state.key = std::move(key);
    state.unstored = true;
    return true;
  } catch (...) {
    return false;  // out of memory: the list is not kept
  }
}

void find_db_store_asked() noexcept {
  try {
    Location loc;
    std::string key;
    std::vector<AskedProblem> asked;
    {
      AskedState& state = asked_state();
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!state.unstored) return;
      state.unstored = false;
      loc = state.loc;
      key = state.key;
      asked = state.asked;
    }
    store_asked(loc, key, asked);
  } catch (...) {
    // Out of memory: the list is not stored.
  }
}

}  // namespace miopen_cpu
