// The problems a program asked for. Beside its records, the find database (find_db.h) keeps for
// each program (its executable's path and file identity), working directory, build, processor
// and setting the list of problems that the program's last process searched for, in the order
// asked: one file, named by a hash of that key, holding the key in full, written whole through a
// temporary file and a rename. A process reads it as the library loads and builds those
// problems' plans on a thread of its own while the program starts up (prewarm.h). An unusable
// list is no list, silently; a list that cannot be stored warns once, as records do.
#pragma once

#include <string>
#include <vector>

#include "conv_problem.h"
#include "find_db.h"

namespace miopen_cpu {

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

// Notes that the process searched for (p, kind). True when the stored list must be replaced
// (the problem is new to this process and not in the list it read): find_db_store_asked then
// stores every problem this process has asked so far, in the place the database had now. Never
// throws.
bool find_db_note_asked(const ConvProblem& p, ProblemKind kind) noexcept;

// Replaces the stored list as find_db_note_asked asked for, if it did, in the directory that
// still exists (it is not created for a list: records create it); reads no environment
// variable (any thread may call it). Never throws; a failure only warns.
void find_db_store_asked() noexcept;

}  // namespace miopen_cpu
