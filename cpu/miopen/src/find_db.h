// The user find database: results of the forward algorithm search kept on disk, so that a later
// process asking for the same problem gets the stored ranking instead of timing the algorithms
// again (MIOpen's user find database).
//
// One file per record, named by a hash of the record's key and written whole through a
// temporary file and a rename, so that processes that search at once lose no record and never
// see half of one. The key is everything that decides the answer: the library's build, the
// oneDNN library's build, the processor, the instruction set oneDNN uses (after any cap), the
// thread count and the whole problem; the record holds its key in full and is used only when
// that key matches exactly. A file that cannot be used (unreadable, not a regular file, too
// large, malformed, another key, or results that the problem contradicts: an algorithm that does
// not apply, a workspace size other than the one the library computes) counts as no record; a
// record that cannot be stored is not stored. Either gives one warning on standard error per
// process, at most, naming the file, and never an error.
//
// Settings (environment, read on every call):
//   MIOPEN_USER_DB_PATH            the directory (MIOpen's meaning); created when missing
//   XDG_CACHE_HOME, HOME           otherwise $XDG_CACHE_HOME/miopen-cpu (an absolute path), else
//                                  $HOME/.cache/miopen-cpu
//   MIOPEN_DEBUG_DISABLE_FIND_DB   1 (or on, yes, true, enable, enabled): no reads, no writes
//   DETECTOR_MIOPEN_FIND_DB_REFRESH 1 (...): records are not read, so every search runs and
//                                  rewrites its record
//   MIOPEN_LOG_LEVEL               1 to 3 (quiet, fatal, errors only) hide the warning
//   DETECTOR_MIOPEN_FIND_DB_LISTS  lists of problems asked kept, the most recently written (32)
//   DETECTOR_MIOPEN_FIND_DB_BUILDS builds whose records are kept, this one counted (2)
#pragma once

#include <miopen/miopen.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conv_problem.h"

namespace miopen_cpu {

// What the descriptors say about a problem beyond its sizes.
struct ProblemKind {
  miopenDataType_t type;
  miopenConvolutionMode_t mode;
};

// Checks well-formed stored results against the problem they were read for: empty when they
// can be used, else why not (e.g. "result 1 (winograd_f32) does not apply to this problem").
using RecordCheck =
    std::function<std::string(const ConvProblem&, const std::vector<RankedResult>&)>;

// The record of (p, kind) as one look-up found it: where the settings placed it (path and key
// empty when records are not read: off, refreshed, or no place) and its results, every algorithm
// that applies, fastest first, with its time in ms, workspace need in bytes and the entry that
// serves it; none when there is no usable record, one that `check` refuses included.
struct RecordRead {
  std::string path, key;
  std::optional<std::vector<RankedResult>> results;
};
RecordRead find_db_read(const ConvProblem& p, ProblemKind kind, const RecordCheck& check) noexcept;

// Whether the settings read now still place the record of (p, kind) at path with key (as a
// RecordRead gave them), so that that read's results stand for a new look-up. Never throws.
bool find_db_same_place(const std::string& path, const std::string& key, const ConvProblem& p,
                        ProblemKind kind) noexcept;

// The record at path, which must hold key (as readable_place gave them, e.g. when a list of
// problems asked was read) and name entries of `type`: file input only, no environment variable,
// so any thread may call it. An unusable record is no record, without a warning (the search that
// asks for it warns). Checks the form only: the caller checks the results against the problem.
// Never throws.
std::optional<std::vector<RankedResult>> find_db_read_record_at(const std::string& path,
                                                                const std::string& key,
                                                                miopenDataType_t type) noexcept;

// Stores ranked (every algorithm that applies, fastest first, each with its entry) as the record
// of (p, kind), replacing any record of the same key. Never throws; a failure only warns.
void find_db_store(const ConvProblem& p, ProblemKind kind,
                   const std::vector<RankedResult>& ranked) noexcept;

// Once per process, after it stored a record or a list: removes from that directory the lists
// beyond the DETECTOR_MIOPEN_FIND_DB_LISTS most recently written, and the records of builds other
// than the DETECTOR_MIOPEN_FIND_DB_BUILDS - 1 whose records were written most recently (files
// that are not the database's own stay). Never throws; silent.
void find_db_prune() noexcept;

}  // namespace miopen_cpu
