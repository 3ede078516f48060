// The find database's files and settings, shared by its records (find_db.cpp) and the lists of
// problems asked (asked_problems.cpp): where they live, how one is read (bounded, without
// blocking) and written (whole, through a temporary file and a rename), the lines of text they
// are made of, and the one warning per process. Internal to the library.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "conv_problem.h"
#include "find_db.h"

namespace miopen_cpu {

constexpr size_t kMaxPathBytes = 4096;
constexpr const char* kAskedSuffix = ".asked";

// MIOpen's spelling of a switched-on boolean setting: 1, on, yes, true, enable, enabled.
bool env_flag(const char* name);

// Writes "MIOpen(cpu): Warning [find database] <message>" to standard error, once per process,
// unless MIOPEN_LOG_LEVEL hides warnings.
void warn(const std::string& message);

// The whole problem as one line, with its newline.
std::string problem_text(const ConvProblem& p, ProblemKind kind);

// The settings read per call that decide an answer (instruction set, thread count), as lines.
std::string settings_text();

// Where the database lives, from the settings read now.
struct Location {
  std::string dir;   // empty: none (why_not says why)
  std::string base;  // must exist already (empty: dir and its parents may all be created)
  std::string why_not;
};
Location location();

// Creates loc.dir and its missing parents (below loc.base), mode 0700; false with *why.
bool make_directories(const Location& loc, std::string* why);

enum class ReadResult { ok, missing, unusable };

// Reads a file of the database, at most max_bytes, into *text; unusable (with *why) for anything
// but a regular file, a larger one, or a read error. Never blocks on a FIFO.
ReadResult read_database_file(const std::string& path, size_t max_bytes, std::string* text,
                              std::string* why);

// Writes text to dir/name whole (a temporary file and a rename); false with *why, leaving no
// temporary file.
bool write_database_file(const std::string& dir, const std::string& name, const std::string& text,
                         std::string* why);

// s split at single spaces.
std::vector<std::string_view> words(std::string_view s);

// The whole of s as a decimal number (or a float); false when it is anything else.
template <typename T>
bool parse_number(std::string_view s, T* value) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The next line of text from *pos, without its newline; false when no complete line is left.
bool next_line(std::string_view text, size_t* pos, std::string_view* line);

// Where the record of (p, kind) is read from, into *path and *key; false when records are not
// read (the database is off, refreshed or has no place: *why says so when there is a reason).
bool readable_place(const ConvProblem& p, ProblemKind kind, std::string* path, std::string* key,
                    std::string* why);

// Notes that this process stored a file into dir, for find_db_prune.
void prune_later(const std::string& dir);

}  // namespace miopen_cpu
