// A PyTorch checkpoint file (torch.save's zip format): <prefix>/data.pkl holds the
// pickled object tree, <prefix>/data/<key> the raw little-endian storages.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pickle.h"

namespace model_compiler {

// Thrown for a checkpoint that cannot be read; the message names the file.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Checkpoint {
 public:
  // Opens `path` and parses its pickle. Throws CheckpointError for a missing, truncated or
  // corrupted zip, a missing data.pkl, a pickle the reader refuses, or a storage that a
  // tensor refers to but the archive lacks or holds with another size.
  explicit Checkpoint(const std::string& path);
  ~Checkpoint();
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  const std::string& path() const { return path_; }
  // The unpickled root object (for a training checkpoint, a dict).
  const Value& root() const { return *root_; }
  // Every storage the pickle refers to, by key.
  const std::map<std::string, StorageRef>& storages() const { return storages_; }

  // The elements of `tensor`, converted to double, in row-major (contiguous) order.
  // Throws CheckpointError if the storage cannot be read.
  std::vector<double> read(const TensorRef& tensor) const;

 private:
  std::string read_entry(const std::string& name, int64_t expected_size) const;

  std::string path_;
  std::string prefix_;  // archive folder name, e.g. "archive"
  struct Zip;
  std::unique_ptr<Zip> zip_;
  ValuePtr root_;
  std::map<std::string, StorageRef> storages_;
};

// IEEE half-precision bits to float.
float half_to_float(uint16_t bits);

}  // namespace model_compiler
