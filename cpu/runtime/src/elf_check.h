// Checks a file before the dynamic loader maps it. The loader trusts the file's program headers:
// a segment that reaches past the end of the file is mapped anyway, and the first touch of a page
// beyond the end kills the process with SIGBUS.
#ifndef TVM_RUNTIME_SRC_ELF_CHECK_H_
#define TVM_RUNTIME_SRC_ELF_CHECK_H_

#include <string>

namespace tvm {
namespace runtime {

// Returns "" when `path` is a regular file holding a complete ELF shared object of this machine
// (class, byte order, machine, type ET_DYN; program header table and every segment's file bytes
// within the file), otherwise the reason it is not, e.g. "not a regular file (a FIFO)". Opens the
// file without blocking, so a FIFO or a device cannot hang the check.
std::string CheckSharedObjectFile(const std::string& path);

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_SRC_ELF_CHECK_H_
