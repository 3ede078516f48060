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

// Largest data.pkl the reader accepts, declared or inflated (yolov5x's is well under 1 MiB).
constexpr uint64_t kMaxPickleBytes = uint64_t(64) << 20;

class Checkpoint {
 public:
  // Opens `path` and parses its pickle. Throws CheckpointError for a missing, truncated or
  // corrupted zip, a missing or oversized data.pkl, a pickle the reader refuses, or a storage
  // that a tensor refers to but the archive lacks, holds with another size, or declares twice
  // with different types or sizes.
  explicit Checkpoint(const std::string& path);
  // The same for the file's bytes held in memory; `name` stands for the file in messages.
  Checkpoint(const std::string& name, std::string bytes);
  ~Checkpoint();
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  const std::string& path() const { return path_; }
  // The unpickled root object (for a training checkpoint, a dict).
  const Value& root() const { return *root_; }
  // Every storage the pickle refers to, by key.
  const std::map<std::string, StorageRef>& storages() const { return storages_; }

  // The elements of `tensor`, converted to double, in row-major (contiguous) order. Reads
  // only the bytes of its storage from the view's first element to its last (the entry's
  // checksum is tested when the view reaches the storage's end, as every view of a
  // torch.save'd parameter does). Throws CheckpointError if the storage cannot be read or
  // the view does not lie inside it.
  std::vector<double> read(const TensorRef& tensor) const;

 private:
  void open_archive(int code);
  void read_pickle();
  uint64_t entry_size(const std::string& name) const;
  std::string read_range(const std::string& name, uint64_t size, uint64_t begin,
                         uint64_t end) const;

  std::string path_;
  std::string bytes_;   // the file itself when it is read from memory
  std::string prefix_;  // archive folder name, e.g. "archive"
  struct Zip;
  std::unique_ptr<Zip> zip_;
  ValuePtr root_;
  std::map<std::string, StorageRef> storages_;
};

// IEEE half-precision bits to float.
float half_to_float(uint16_t bits);

}  // namespace model_compiler
