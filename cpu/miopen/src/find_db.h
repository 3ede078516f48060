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
// can be used, else why not (e.g. "result 1 (algorithm 3) does not apply to this problem").
using RecordCheck =
    std::function<std::string(const ConvProblem&, const std::vector<miopenConvAlgoPerf_t>&)>;

// The stored results for (p, kind): every algorithm that applies, fastest first, with its time
// in ms and workspace need in bytes. Empty when the database is off or holds no usable record,
// one that `check` refuses included. Never throws.
std::optional<std::vector<miopenConvAlgoPerf_t>> find_db_load(const ConvProblem& p,
                                                              ProblemKind kind,
                                                              const RecordCheck& check) noexcept;

// Stores ranked (every algorithm that applies, fastest first) as the record of (p, kind),
// replacing any record of the same key. Never throws; a failure only warns.
void find_db_store(const ConvProblem& p, ProblemKind kind,
                   const std::vector<miopenConvAlgoPerf_t>& ranked) noexcept;

// ---- Problems a program asked for ----
// Beside the records, the database keeps for each program (its executable's path and file
// identity), working directory, build, processor and setting the list of problems that the
// program's last process searched for, in the order asked: one file, named by a hash of that
// key, holding the key in full, written whole through a temporary file and a rename. A process
// reads it as the library loads and builds those problems' plans on a thread of its own while
// the program starts up (prewarm.h). An unusable list is no list, silently; a list that cannot
// be stored warns once, as records do.

struct AskedProblem {
  ConvProblem problem;
  ProblemKind kind;
  // Where its record is read from and the key the record must hold, as they were when the list
  // was read; empty when records are not read (off, or refreshed).
  std::string record_path, record_key;
};

// The list of this program in this directory (at most 256 problems), empty when there is none
// or the database is off; it is also remembered for find_db_note_asked. Never throws.
std::vector<AskedProblem> find_db_asked_problems() noexcept;

// The record of a listed problem, read where the list's reading placed it: file input only, no
// environment variable, so any thread may call it. An unusable record is no record, without a
// warning (the search that asks for it warns). Never throws.
std::optional<std::vector<miopenConvAlgoPerf_t>> find_db_read_asked_record(
    const AskedProblem& a) noexcept;

// Notes that the process searched for (p, kind). True when the stored list must be replaced
// (the problem is new to this process and not in the list it read): find_db_store_asked then
// stores every problem this process has asked so far, in the place the database had now. Never
// throws.
bool find_db_note_asked(const ConvProblem& p, ProblemKind kind) noexcept;

// Replaces the stored list as find_db_note_asked asked for, if it did, in the directory that
// still exists (it is not created for a list: records create it); reads no environment
// variable (any thread may call it). Never throws; a failure only warns.
void find_db_store_asked() noexcept;

// Once per process, after it stored a record or a list: removes from that directory the lists
// beyond the DETECTOR_MIOPEN_FIND_DB_LISTS most recently written, and the records of builds other
// than the DETECTOR_MIOPEN_FIND_DB_BUILDS - 1 whose records were written most recently (files
// that are not the database's own stay). Never throws; silent.
void find_db_prune() noexcept;

}  // namespace miopen_cpu
