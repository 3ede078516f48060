// The user's cache of compiled model libraries: a checkpoint is compiled once, with the model
// compiler's own code, and the library reused by every later run.
//
// Entries live in $XDG_CACHE_HOME/yolo-detect/models/ (else $HOME/.cache/yolo-detect/models/),
// one file per checkpoint content and precision: "<SHA-256 of the checkpoint>-<precision>.so".
// After the library's own bytes each entry carries a trailer (below) that names the compiler
// build that made it and the SHA-256 of the library; the dynamic loader ignores it. An entry
// is used only when its trailer is whole, its identity is this build's and its library's
// digest matches; anything else there (cut off, corrupted, from another build, not ours) is
// compiled again and replaced.
//
// Trailer, the file's last 80 bytes: identity (32 bytes), SHA-256 of the library bytes before
// the trailer (32), their count (u64, little-endian), "YDCACHE1".
//
// The identity is the SHA-256 of this code's build (the GNU build ID of the executable or
// library holding it, else that file's bytes), the kernel archive, the runtime library and the
// link flags: what decides the bytes of a compiled library.
#pragma once

#include <string>

// The path of the model library compiled from the checkpoint at checkpoint_path with precision
// "fp32" or "bf16", compiling it into the user's cache first unless a valid entry is there.
// A cached entry costs a read of the checkpoint and of the library (their SHA-256), no memory
// for either; a compile holds the checkpoint in memory.
// A new entry is linked under a temporary name in the cache folder and renamed into place;
// processes compiling the same entry at once take turns (a lock file beside it), and one that
// cannot lock still only ever renames whole entries. Compiling links with the system's C++
// compiler: $CXX when set, else the first of c++, g++ and clang++ on PATH.
// Throws std::invalid_argument for another precision; std::runtime_error naming the file or
// folder for a checkpoint that cannot be read or compiled (or that changes while it is being
// compiled), a cache folder that cannot be made,
// no kernel archive or runtime library beside the program, and, when an entry must be
// compiled, for a system without a C++ compiler (the message says so).
std::string compile_cached_model(const std::string& checkpoint_path, const std::string& precision);

// compile_cached_model for code that runs in another program than its own (the Python package,
// in python3): the kernel archive and the runtime library are looked for as if the program were
// in program_folder (an installed prefix's bin/).
std::string compile_cached_model(const std::string& checkpoint_path, const std::string& precision,
                                 const std::string& program_folder);
