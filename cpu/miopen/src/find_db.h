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
// large, malformed, another key) counts as no record; a record that cannot be stored is not
// stored. Either gives one warning on standard error per process, at most, and never an error.
//
// Settings (environment, read on every call):
//   MIOPEN_USER_DB_PATH            the directory (MIOpen's meaning); created when missing
//   XDG_CACHE_HOME, HOME           otherwise $XDG_CACHE_HOME/miopen-cpu (an absolute path), else
//                                  $HOME/.cache/miopen-cpu
//   MIOPEN_DEBUG_DISABLE_FIND_DB   1 (or on, yes, true, enable, enabled): no reads, no writes
//   DETECTOR_MIOPEN_FIND_DB_REFRESH 1 (...): records are not read, so every search runs and
//                                  rewrites its record
//   MIOPEN_LOG_LEVEL               1 to 3 (quiet, fatal, errors only) hide the warning
#pragma once

#include <miopen/miopen.h>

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

// The stored results for (p, kind): every algorithm that applies, fastest first, with its time
// in ms and workspace need in bytes. Empty when the database is off or holds no usable record.
// Never throws.
std::optional<std::vector<miopenConvAlgoPerf_t>> find_db_load(const ConvProblem& p,
                                                              ProblemKind kind) noexcept;

// Stores ranked (every algorithm that applies, fastest first) as the record of (p, kind),
// replacing any record of the same key. Never throws; a failure only warns.
void find_db_store(const ConvProblem& p, ProblemKind kind,
                   const std::vector<miopenConvAlgoPerf_t>& ranked) noexcept;

}  // namespace miopen_cpu
