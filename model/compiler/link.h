// The link step: turns the graph JSON and parameter blob into one self-contained shared
// object, linked with the kernel archive (whole) and the runtime layer's shared library.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace model_compiler {

// Thrown when the library cannot be produced; no output file is left behind.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LinkOptions {
  std::string cxx;                       // C++ compiler driver used to assemble and link
  std::string kernels;                   // static archive of the library's kernels (PIC)
  std::string runtime;                   // the runtime layer's shared library
  std::vector<std::string> extra_flags;  // added to the driver's command line (e.g. sanitizers)
};

// A temporary file beside `dest` (".<name>.XXXXXX" in its folder, which must exist), removed
// unless committed: made executable and renamed over `dest`. Throws LinkError naming the file.
class PendingFile {
 public:
  explicit PendingFile(const std::string& dest);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& path() const { return path_; }
  void commit();

 private:
  std::string dest_;
  std::string path_;
};

// The first of the ':'-separated candidates that names a regular file: an absolute path as it
// stands, a relative one taken from the running executable's folder; "" when none does.
std::string find_beside_executable(const std::string& candidates);
// The running executable's folder ("" when /proc/self/exe cannot be read).
std::string executable_folder();
// find_beside_executable with relative candidates taken from folder instead ("" takes none).
std::string find_beside(const std::string& folder, const std::string& candidates);

// The assembler source defining the four exported data symbols (detector_graph_json,
// detector_graph_json_size, detector_params, detector_params_size) from the two files.
std::string data_assembly(const std::string& graph_path, uint64_t graph_size,
                          const std::string& params_path, uint64_t params_size);

// The C++ source of the packed function "class_names" (no arguments; returns `names` as a
// string, type code 11), for a library whose checkpoint has class names.
std::string class_names_source(const std::string& names);

// Writes the library to `out_path` atomically: it is linked into a temporary file in the
// same folder, loaded once to check that it resolves and exports its symbols, and renamed.
// A non-empty `class_names` (the names joined by '\n') adds the export "class_names".
// Throws LinkError naming the file, tool or symbol at fault; leaves no file on failure.
void link_library(const std::string& graph_json, const std::string& params,
                  const LinkOptions& options, const std::string& out_path,
                  const std::string& class_names = "");

}  // namespace model_compiler
