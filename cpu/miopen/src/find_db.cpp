// The user find database's record store: where records live, what keys them, how a record file
// is read (bounded, checked field by field) and written (whole, through a temporary file and a
// rename), and how the database stays bounded. The build identity in the key: build_identity.h;
// the lists of problems asked kept beside the records: asked_problems.h.
#include "find_db.h"

#include <detector/file_descriptor.h>
#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "build_identity.h"
#include "conv_entry.h"
#include "find_db_files.h"
#include "refusal.h"

namespace miopen_cpu {
namespace {

// The directory under the cache home, named for this library.
constexpr const char* kDirectoryName = "miopen-cpu";
constexpr const char* kRecordSuffix = ".ufdb";
// A record is some 500 bytes; anything larger than this is not one of ours.
constexpr size_t kMaxRecordBytes = 4096;
// More results than algorithms exist is not a record of ours either.
constexpr long kMaxResults = 16;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

// MIOpen's spelling of a switched-on boolean setting.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true" || s == "enable" || s == "enabled";
}

// One warning per process: the database is a cache, and a user who has seen why it is not
// used needs no second line per convolution. MIOPEN_LOG_LEVEL 1 to 3 (quiet, fatal errors,
// errors) leave warnings out, as in MIOpen.
void warn(const std::string& message) {
  static std::atomic<bool> warned{false};
  if (log_level() < kLogLevelWarnings) return;
  if (warned.exchange(true)) return;
  std::fprintf(stderr, "MIOpen(cpu): Warning [find database] %s\n", message.c_str());
}

// The whole problem as one line (with its newline).
std::string problem_text(const ConvProblem& p, ProblemKind kind) {
  char problem[512];
  std::snprintf(problem, sizeof problem,
                "problem type %d mode %d x %d %d %d %d w %d %d %d %d y %d %d %d %d pad %d %d "
                "stride %d %d dilation %d %d groups %d\n",
                int(kind.type), int(kind.mode), p.n, p.c, p.h, p.w, p.k, p.c_per_group(), p.kh,
                p.kw, p.n, p.k, p.oh, p.ow, p.pad_h, p.pad_w, p.stride_h, p.stride_w, p.dil_h,
                p.dil_w, p.groups);
  return problem;
}

// The settings read per call that decide an answer.
std::string settings_text() {
  char settings[96];
  std::snprintf(settings, sizeof settings, "isa 0x%x\nthreads %d\n",
                unsigned(dnnl_get_effective_cpu_isa()), omp_get_max_threads());
  return settings;
}

Location location() {
  auto set = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && v[0] ? v : nullptr;
  };
  if (const char* dir = set("MIOPEN_USER_DB_PATH")) return {dir, {}, {}};
  // A relative XDG_CACHE_HOME is invalid under the XDG base-directory rules, and is ignored.
  if (const char* cache = set("XDG_CACHE_HOME"); cache && cache[0] == '/')
    return {std::string(cache) + "/" + kDirectoryName, {}, {}};
  if (const char* home = set("HOME"))
    return {std::string(home) + "/.cache/" + kDirectoryName, home, {}};
  return {{}, {}, "no directory: neither MIOPEN_USER_DB_PATH, XDG_CACHE_HOME nor HOME is set"};
}

// Creates dir and its missing parents (below base, which must be a directory), mode 0700.
bool make_directories(const Location& loc, std::string* why) {
  struct stat st;
  if (!loc.base.empty() && (stat(loc.base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    *why = "home directory " + loc.base + " does not exist";
    return false;
  }
  const std::string& dir = loc.dir;
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1))
    if (slash >= loc.base.size()) mkdir(dir.substr(0, slash).c_str(), 0700);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create directory " + dir + ": " + errno_text(errno);
    return false;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  return true;
}

// Reads a file of the database, at most max_bytes. Opens without blocking (a FIFO placed there
// must not stall the convolution) and refuses anything but a regular file.
ReadResult read_database_file(const std::string& path, size_t max_bytes, std::string* text,
                              std::string* why) {
  posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::missing;
    *why = errno_text(errno);
    return ReadResult::unusable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *why = errno_text(errno);
    return ReadResult::unusable;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return ReadResult::unusable;
  }
  std::string buffer(max_bytes + 1, '\0');
  size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = read(fd.get(), buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = errno_text(errno);
      return ReadResult::unusable;
    }
    if (got == 0) break;
    size += size_t(got);
  }
  if (size > max_bytes) {
    *why = "larger than " + std::to_string(max_bytes) + " bytes";
    return ReadResult::unusable;
  }
  buffer.resize(size);
  *text = std::move(buffer);
  return ReadResult::ok;
}

// Writes text to dir/name through a temporary file in dir and a rename, so that a reader sees
// the old record or the new one, never part of one. The temporary file goes on any failure.
bool write_database_file(const std::string& dir, const std::string& name, const std::string& text,
                         std::string* why) {
  std::string temp = dir + "/." + name + ".XXXXXX";
  const std::string path = dir + "/" + name;
  posix::FileDescriptor fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    *why = "cannot create a file in " + dir + ": " + errno_text(errno);
    return false;
  }
  auto fail = [&](const std::string& what, int error) {
    *why = what + ": " + errno_text(error);
    unlink(temp.c_str());
    return false;
  };
  for (size_t done = 0; done < text.size();) {
    const ssize_t put = write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail("cannot write " + temp, put < 0 ? errno : EIO);
    done += size_t(put);
  }
  if (fd.close_now() != 0) return fail("cannot write " + temp, errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace " + path, errno);
  return true;
}

// Splits s at single spaces.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Next line of text from *pos (without its newline); false when no complete line is left.
bool next_line(std::string_view text, size_t* pos, std::string_view* line) {
  const size_t end = text.find('\n', *pos);
  if (end == std::string_view::npos) return false;
  *line = text.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

namespace {

// The record's key: the identity above, the settings read per call and the whole problem.
// The first line of every record.
// Version 2 names the entry of each result; a record of version 1 has another key, so another
// file name, and is never read (the pruning removes it with its build).
constexpr std::string_view kRecordHeader = "miopen-cpu find record 2";

std::string record_key(const std::string& identity_text, const ConvProblem& p, ProblemKind kind) {
  return std::string(kRecordHeader) + "\n" + identity_text + settings_text() +
         problem_text(p, kind);
}

std::string record_file_name(const std::string& key) {
  Fnv1a hash;
  hash.add(key.data(), key.size());
  return hash.text() + kRecordSuffix;
}

// ---- Location ----

// ---- Files ----

// ---- Record text ----

std::string results_text(const std::vector<RankedResult>& ranked) {
  std::string s = "results " + std::to_string(ranked.size()) + "\n";
  for (const RankedResult& r : ranked) {
    char time[32];
    const auto end = std::to_chars(time, time + sizeof time, r.perf.time).ptr;
    s += "algo " + std::to_string(int(r.perf.fwd_algo)) + " entry " + r.entry->name() + " time " +
         std::string(time, end) + " memory " + std::to_string(uint64_t(r.perf.memory)) + "\n";
  }
  return s + "end\n";
}

// The results after the key; false (with the reason) when they are not exactly what
// results_text writes for a ranking of distinct algorithms, each served by a known entry of
// that algorithm for `type`.
bool parse_results(std::string_view text, miopenDataType_t type, std::vector<RankedResult>* out,
                   std::string* why) {
  size_t pos = 0;
  std::string_view line;
  long count = 0;
  std::vector<std::string_view> w;
  if (!next_line(text, &pos, &line) || (w = words(line)).size() != 2 || w[0] != "results" ||
      !parse_number(w[1], &count) || count < 1 || count > kMaxResults) {
    *why = "no result count";
    return false;
  }
  std::set<int> seen;
  for (long i = 0; i < count; ++i) {
    int algo = 0;
    float time = 0;
    unsigned long long memory = 0;
    if (!next_line(text, &pos, &line) || (w = words(line)).size() != 8 || w[0] != "algo" ||
        w[2] != "entry" || w[4] != "time" || w[6] != "memory" || !parse_number(w[1], &algo) ||
        !parse_number(w[5], &time) || !parse_number(w[7], &memory)) {
      *why = "result " + std::to_string(i + 1) + " is malformed";
      return false;
    }
    const ConvEntry* entry = find_entry(w[3]);
    if (!entry || int(entry->algo()) != algo || entry->type() != type ||
        !seen.insert(algo).second) {
      *why = "result " + std::to_string(i + 1) +
             " names an unknown or repeated algorithm, or an entry not of it and its data type";
      return false;
    }
    if (!std::isfinite(time) || time < 0 || (!out->empty() && time < out->back().perf.time) ||
        memory > SIZE_MAX) {
      *why = "result " + std::to_string(i + 1) + " has an impossible time or workspace size";
      return false;
    }
    miopenConvAlgoPerf_t perf{};
    perf.fwd_algo = static_cast<miopenConvFwdAlgorithm_t>(algo);
    perf.time = time;
    perf.memory = static_cast<size_t>(memory);
    out->push_back({perf, entry});
  }
  if (!next_line(text, &pos, &line) || line != "end" || pos != text.size()) {
    *why = "no end after the results";
    return false;
  }
  return true;
}

// Location, key and file name of the record of (p, kind); false (with why, empty when the
// database is simply off) when there is none.
struct RecordPlace {
  Location loc;
  std::string key, name;
};

bool record_place(const ConvProblem& p, ProblemKind kind, RecordPlace* place, std::string* why) {
  if (env_flag("MIOPEN_DEBUG_DISABLE_FIND_DB")) return false;
  place->loc = location();
  if (place->loc.dir.empty()) {
    *why = place->loc.why_not;
    return false;
  }
  if (place->loc.dir.size() > kMaxPathBytes) {
    *why = "directory name longer than " + std::to_string(kMaxPathBytes) + " bytes";
    return false;
  }
  const BuildIdentity& id = build_identity();
  if (id.text.empty()) {
    *why = id.why_not;
    return false;
  }
  place->key = record_key(id.text, p, kind);
  place->name = record_file_name(place->key);
  return true;
}

// The record at `path`, which must hold `key`, name entries of `type` and pass `check` (when
// given) for p; a file that cannot be used is reported through warn when `report`. File input
// only: no environment variable is read.
std::optional<std::vector<RankedResult>> read_record(const std::string& path,
                                                     const std::string& key, miopenDataType_t type,
                                                     bool report, const ConvProblem& p = {},
                                                     const RecordCheck& check = {}) {
  std::string text, why;
  const auto unusable = [&](const std::string& message) {
    if (report) warn(message);
    return std::nullopt;
  };
  switch (read_database_file(path, kMaxRecordBytes, &text, &why)) {
    case ReadResult::missing:
      return std::nullopt;
    case ReadResult::unusable:
      return unusable("cannot use record " + path + ": " + why + "; searching instead");
    case ReadResult::ok:
      break;
  }
  if (text.compare(0, key.size(), key) != 0)
    return unusable("cannot use record " + path +
                    ": not this problem's record on this build, processor and setting (another "
                    "key, or truncated); searching instead");
  std::vector<RankedResult> results;
  if (!parse_results(std::string_view(text).substr(key.size()), type, &results, &why))
    return unusable("cannot use record " + path + ": " + why + "; searching instead");
  if (check && !(why = check(p, results)).empty())
    return unusable("cannot use record " + path + ": " + why + "; searching instead");
  return results;
}

// The directory this process stored into first, whose old lists and records of other builds
// find_db_prune removes (once per process).
struct PruneState {
  std::mutex mutex;
  std::string dir;
  bool done = false;
};

PruneState& prune_state() {
  static PruneState* state = new PruneState;  // used until the process ends
  return *state;
}

}  // namespace

// Where the record of (p, kind) is read from, into *path and *key; false when records are not
// read (the database is off, refreshed or has no place: why says so when there is a reason).
bool readable_place(const ConvProblem& p, ProblemKind kind, std::string* path, std::string* key,
                    std::string* why) {
  if (env_flag("DETECTOR_MIOPEN_FIND_DB_REFRESH")) return false;
  RecordPlace place;
  if (!record_place(p, kind, &place, why)) return false;
  *path = place.loc.dir + "/" + place.name;
  *key = std::move(place.key);
  return true;
}

void prune_later(const std::string& dir) {
  PruneState& state = prune_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.dir.empty()) state.dir = dir;
}

RecordRead find_db_read(const ConvProblem& p, ProblemKind kind, const RecordCheck& check) noexcept {
  RecordRead out;
  try {
    std::string why;
    if (!readable_place(p, kind, &out.path, &out.key, &why)) {
      if (!why.empty()) warn(why + "; searching without it");
      return out;
    }
    out.results = read_record(out.path, out.key, kind.type, true, p, check);
  } catch (...) {
    out.results.reset();  // out of memory, or oneDNN failed while checking: no record
  }
  return out;
}

bool find_db_same_place(const std::string& path, const std::string& key, const ConvProblem& p,
                        ProblemKind kind) noexcept {
  try {
    std::string now_path, now_key, why;
    if (!readable_place(p, kind, &now_path, &now_key, &why)) return path.empty();
    return now_path == path && now_key == key;
  } catch (...) {
    return false;
  }
}

std::optional<std::vector<RankedResult>> find_db_read_record_at(const std::string& path,
                                                                const std::string& key,
                                                                miopenDataType_t type) noexcept {
  try {
    if (path.empty()) return std::nullopt;
    return read_record(path, key, type, false);
  } catch (...) {
    return std::nullopt;
  }
}

void find_db_store(const ConvProblem& p, ProblemKind kind,
                   const std::vector<RankedResult>& ranked) noexcept {
  try {
    if (ranked.empty()) return;
    RecordPlace place;
    std::string why;
    if (!record_place(p, kind, &place, &why)) {
      if (!why.empty()) warn(why + "; results not stored");
      return;
    }
    if (!make_directories(place.loc, &why) ||
        !write_database_file(place.loc.dir, place.name, place.key + results_text(ranked), &why))
      warn("cannot store a record: " + why + "; results not stored");
    else
      prune_later(place.loc.dir);
  } catch (...) {
    // Out of memory: the record is not stored.
  }
}

}  // namespace miopen_cpu

// ---- Bounds ----

namespace miopen_cpu {
namespace {

// How many lists of problems asked stay (the most recently written): one per program, working
// directory, build, processor and setting, so each new working directory would add one. A user
// runs a few programs in a few places; 32 lists are some 100 KB.
constexpr const char* kListsVariable = "DETECTOR_MIOPEN_FIND_DB_LISTS";
constexpr size_t kDefaultLists = 32;
// How many builds keep their records, this one counted (the others by their most recently
// written record): each build has records of its own, which no other build reads. Two keep
// the build before, for a user who switches back.
constexpr const char* kBuildsVariable = "DETECTOR_MIOPEN_FIND_DB_BUILDS";
constexpr size_t kDefaultBuilds = 2;

// A count setting: a decimal number, else `fallback` (unset, empty or not a count).
size_t count_setting(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  size_t count = 0;
  if (!v || !parse_number(std::string_view(v), &count)) return fallback;
  return count;
}

// Whether name is "<16 hex digits><suffix>", the name of a file of ours.
bool database_file_name(const std::string& name, const char* suffix) {
  const size_t digits = 16, length = std::strlen(suffix);
  if (name.size() != digits + length || name.compare(digits, length, suffix) != 0) return false;
  return std::all_of(name.begin(), name.begin() + digits, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

// The build a record file belongs to (its key's library line), empty when it is not a record
// of ours.
std::string record_build(const std::string& path) {
  std::string text, why;
  if (read_database_file(path, kMaxRecordBytes, &text, &why) != ReadResult::ok) return {};
  std::string_view rest(text);
  std::string_view line;
  size_t pos = 0;
  if (!next_line(rest, &pos, &line) || line != kRecordHeader) return {};
  if (!next_line(rest, &pos, &line) || line.compare(0, 8, "library ") != 0) return {};
  return std::string(line.substr(8));
}

// Removes from dir the lists beyond the `lists` most recently written, and the records of all
// but the builds - 1 other builds whose records were written most recently (this build's stay).
// Files that are not ours, or not readable as ours, are left alone.
void prune(const std::string& dir, size_t lists, size_t builds) {
  const BuildIdentity& id = build_identity();
  const std::string own = id.text.substr(8, id.text.find('\n') - 8);  // after "library "
  struct Entry {
    std::string name;
    int64_t mtime;
  };
  std::vector<Entry> list_files;
  std::map<std::string, std::vector<Entry>> other_builds;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const bool is_list = database_file_name(name, kAskedSuffix);
    if (!is_list && !database_file_name(name, kRecordSuffix)) continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (is_list) {
      list_files.push_back({name, mtime});
    } else if (const std::string build = record_build(path); !build.empty() && build != own) {
      other_builds[build].push_back({name, mtime});
    }
  }
  closedir(d);
  const auto newest_first = [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; };
  std::sort(list_files.begin(), list_files.end(), newest_first);
  for (size_t i = lists; i < list_files.size(); ++i)
    unlink((dir + "/" + list_files[i].name).c_str());
  // Each other build by its most recently written record.
  std::vector<std::pair<int64_t, const std::vector<Entry>*>> by_recency;
  for (auto& [build, files] : other_builds) {
    std::sort(files.begin(), files.end(), newest_first);
    by_recency.push_back({files.front().mtime, &files});
  }
  std::sort(by_recency.begin(), by_recency.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  const size_t kept = builds > 0 ? builds - 1 : 0;
  for (size_t i = kept; i < by_recency.size(); ++i)
    for (const Entry& e : *by_recency[i].second) unlink((dir + "/" + e.name).c_str());
}

}  // namespace

void find_db_prune() noexcept {
  try {
    std::string dir;
    {
      PruneState& state = prune_state();
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.done || state.dir.empty()) return;
      state.done = true;
      dir = state.dir;
    }
    prune(dir, count_setting(kListsVariable, kDefaultLists),
          count_setting(kBuildsVariable, kDefaultBuilds));
  } catch (...) {
    // Out of memory: nothing is removed.
  }
}

}  // namespace miopen_cpu
