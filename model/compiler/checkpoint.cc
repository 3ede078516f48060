#include "checkpoint.h"

#include <zip.h>

#include <cmath>
#include <cstring>
#include <unordered_set>

namespace model_compiler {

struct Checkpoint::Zip {
  zip_t* archive = nullptr;
  ~Zip() {
    if (archive) zip_discard(archive);
  }
};

namespace {

void collect_storages(const Value& v, std::unordered_set<const Value*>& seen,
                      std::map<std::string, StorageRef>& out) {
  if (!seen.insert(&v).second) return;
  if (v.kind == Value::Kind::kStorage) out[v.storage.key] = v.storage;
  if (v.kind == Value::Kind::kTensor) out[v.tensor.storage.key] = v.tensor.storage;
  for (const auto& item : v.items) collect_storages(*item, seen, out);
  for (const auto& [k, val] : v.entries) {
    collect_storages(*k, seen, out);
    collect_storages(*val, seen, out);
  }
  if (v.state) collect_storages(*v.state, seen, out);
}

double element(const unsigned char* p, DType dtype) {
  switch (dtype) {
    case DType::kHalf: {
      uint16_t h;
      std::memcpy(&h, p, 2);
      return half_to_float(h);
    }
    case DType::kFloat: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case DType::kDouble: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    case DType::kLong: {
      int64_t i;
      std::memcpy(&i, p, 8);
      return double(i);
    }
    case DType::kInt: {
      int32_t i;
      std::memcpy(&i, p, 4);
      return i;
    }
    case DType::kByte:
    case DType::kBool:
      return *p;
  }
  return 0;
}

}  // namespace

float half_to_float(uint16_t bits) {
  const int sign = bits >> 15;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  float value;
  if (exponent == 0) {
    value = std::ldexp(float(mantissa), -24);  // zero or subnormal
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(float(mantissa | 0x400), exponent - 25);
  }
  return sign ? -value : value;
}

Checkpoint::Checkpoint(const std::string& path) : path_(path), zip_(std::make_unique<Zip>()) {
  const std::string where = "checkpoint " + path + ": ";
  int code = 0;
  zip_->archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip_->archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw CheckpointError(where + "cannot open as a zip archive: " + reason);
  }
  if (zip_get_num_entries(zip_->archive, 0) < 1) throw CheckpointError(where + "empty archive");
  // torch.save names the folder after the file it wrote; take it from the first entry.
  const std::string first = zip_get_name(zip_->archive, 0, 0);
  const size_t slash = first.find('/');
  if (slash == std::string::npos || slash == 0) {
    throw CheckpointError(where + "first entry '" + first + "' is not inside a folder");
  }
  prefix_ = first.substr(0, slash);

  const std::string pickle = read_entry(prefix_ + "/data.pkl", -1);
  try {
    root_ = unpickle(pickle);
  } catch (const PickleError& e) {
    throw CheckpointError(where + prefix_ + "/data.pkl: " + e.what());
  }

  std::unordered_set<const Value*> seen;
  collect_storages(*root_, seen, storages_);
  for (const auto& [key, storage] : storages_) {
    const std::string name = prefix_ + "/data/" + key;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_->archive, name.c_str(), 0, &st) != 0) {
      throw CheckpointError(where + "missing storage " + name);
    }
    const uint64_t expected = uint64_t(storage.numel) * dtype_size(storage.dtype);
    if (!(st.valid & ZIP_STAT_SIZE) || st.size != expected) {
      throw CheckpointError(where + "storage " + name + " holds " + std::to_string(st.size) +
                            " bytes, expected " + std::to_string(expected) + " (" +
                            std::to_string(storage.numel) + " " + dtype_name(storage.dtype) + ")");
    }
  }
}

Checkpoint::~Checkpoint() = default;

std::string Checkpoint::read_entry(const std::string& name, int64_t expected_size) const {
  const std::string where = "checkpoint " + path_ + ": ";
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip_->archive, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw CheckpointError(where + "missing entry " + name);
  }
  if (expected_size >= 0 && st.size != uint64_t(expected_size)) {
    throw CheckpointError(where + "entry " + name + " has " + std::to_string(st.size) +
                          " bytes, expected " + std::to_string(expected_size));
  }
  zip_file_t* file = zip_fopen(zip_->archive, name.c_str(), 0);
  if (!file) {
    throw CheckpointError(where + "cannot open entry " + name + ": " + zip_strerror(zip_->archive));
  }
  std::string data(st.size, '\0');
  uint64_t done = 0;
  std::string error;
  while (done < st.size) {
    const zip_int64_t n = zip_fread(file, &data[done], st.size - done);
    if (n < 0) {
      error = zip_file_strerror(file);
      break;
    }
    if (n == 0) {
      error = "unexpected end of data";
      break;
    }
    done += uint64_t(n);
  }
  // Reading past the end lets libzip finish its checksum test on the last block.
  char extra;
  if (error.empty() && zip_fread(file, &extra, 1) < 0) error = zip_file_strerror(file);
  zip_fclose(file);
  if (!error.empty()) throw CheckpointError(where + "cannot read entry " + name + ": " + error);
  return data;
}

std::vector<double> Checkpoint::read(const TensorRef& tensor) const {
  const StorageRef& s = tensor.storage;
  const int esize = dtype_size(s.dtype);
  const std::string bytes = read_entry(prefix_ + "/data/" + s.key, s.numel * esize);
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  const int64_t n = tensor.numel();
  std::vector<double> out(static_cast<size_t>(n));
  const size_t ndim = tensor.shape.size();
  std::vector<int64_t> index(ndim, 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t at = tensor.offset;
    for (size_t d = 0; d < ndim; ++d) at += index[d] * tensor.stride[d];
    out[size_t(i)] = element(base + at * esize, s.dtype);
    for (size_t d = ndim; d-- > 0;) {  // odometer increment, last axis fastest
      if (++index[d] < tensor.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace model_compiler
