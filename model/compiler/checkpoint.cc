#include "checkpoint.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace model_compiler {

struct Checkpoint::Zip {
  zip_t* archive = nullptr;
  ~Zip() {
    if (archive) zip_discard(archive);
  }
};

namespace {

// Every storage the tree under `root` refers to, by key. The tree comes from the file and may
// nest as deep as the pickle is long, so the walk keeps its own stack; `seen` stops it at
// shared nodes and at cycles. Throws CheckpointError (after `where`) for a key declared twice
// with different types or sizes.
void collect_storages(const Value& root, const std::string& where,
                      std::map<std::string, StorageRef>& out) {
  std::unordered_set<const Value*> seen;
  std::vector<const Value*> todo{&root};
  auto add = [&](const StorageRef& s) {
    const auto [it, added] = out.emplace(s.key, s);
    if (!added && (it->second.dtype != s.dtype || it->second.numel != s.numel)) {
      throw CheckpointError(where + "storage " + s.key + " is declared as " +
                            std::to_string(it->second.numel) + " " + dtype_name(it->second.dtype) +
                            " and as " + std::to_string(s.numel) + " " + dtype_name(s.dtype));
    }
  };
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (!seen.insert(v).second) continue;
    if (v->kind == Value::Kind::kStorage) add(v->storage);
    if (v->kind == Value::Kind::kTensor) add(v->tensor.storage);
    for (const auto& item : v->items) todo.push_back(item.get());
    for (const auto& [k, val] : v->entries) {
      todo.push_back(k.get());
      todo.push_back(val.get());
    }
    if (v->state) todo.push_back(v->state.get());
  }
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
  int code = 0;
  zip_->archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  open_archive(code);
}

Checkpoint::Checkpoint(const std::string& name, std::string bytes)
    : path_(name), bytes_(std::move(bytes)), zip_(std::make_unique<Zip>()) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  int code = ZIP_ER_MEMORY;
  if (source) {
    zip_->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    code = zip_error_code_zip(&error);
    if (!zip_->archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  open_archive(code);
}

Checkpoint::~Checkpoint() = default;

// Called once zip_ holds the opened archive, or null with libzip's error `code`.
void Checkpoint::open_archive(int code) {
  const std::string where = "checkpoint " + path_ + ": ";
  if (!zip_->archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw CheckpointError(where + "cannot open as a zip archive: " + reason);
  }
  if (zip_get_num_entries(zip_->archive, 0) < 1) throw CheckpointError(where + "empty archive");
  // torch.save names the folder after the file it wrote; take it from the first entry.
  const char* first_name = zip_get_name(zip_->archive, 0, 0);
  const std::string first = first_name ? first_name : "";
  const size_t slash = first.find('/');
  if (slash == std::string::npos || slash == 0) {
    throw CheckpointError(where + "first entry '" + first + "' is not inside a folder");
  }
  prefix_ = first.substr(0, slash);
  read_pickle();

  collect_storages(*root_, where, storages_);
  for (const auto& [key, storage] : storages_) {
    const std::string name = prefix_ + "/data/" + key;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_->archive, name.c_str(), 0, &st) != 0) {
      throw CheckpointError(where + "missing storage " + name);
    }
    const int esize = dtype_size(storage.dtype);
    if (storage.numel > INT64_MAX / esize) {
      throw CheckpointError(where + "storage " + name + " declares " +
                            std::to_string(storage.numel) + " " + dtype_name(storage.dtype) +
                            " elements, more bytes than 64 bits count");
    }
    const uint64_t expected = uint64_t(storage.numel) * uint64_t(esize);
    if (!(st.valid & ZIP_STAT_SIZE) || st.size != expected) {
      throw CheckpointError(where + "storage " + name + " holds " + std::to_string(st.size) +
                            " bytes, expected " + std::to_string(expected) + " (" +
                            std::to_string(storage.numel) + " " + dtype_name(storage.dtype) + ")");
    }
  }
}

void Checkpoint::read_pickle() {
  const std::string name = prefix_ + "/data.pkl";
  const uint64_t size = entry_size(name);
  if (size > kMaxPickleBytes) {
    throw CheckpointError("checkpoint " + path_ + ": " + name + " declares " +
                          std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMaxPickleBytes) + " this reader accepts");
  }
  const std::string pickle = read_range(name, size, 0, size);
  try {
    root_ = unpickle(pickle);
  } catch (const PickleError& e) {
    throw CheckpointError("checkpoint " + path_ + ": " + name + ": " + e.what());
  }
}

uint64_t Checkpoint::entry_size(const std::string& name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip_->archive, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw CheckpointError("checkpoint " + path_ + ": missing entry " + name);
  }
  return st.size;
}

std::string Checkpoint::read_range(const std::string& name, uint64_t size, uint64_t begin,
                                   uint64_t end) const {
  const std::string where = "checkpoint " + path_ + ": ";
  zip_file_t* file = zip_fopen(zip_->archive, name.c_str(), 0);
  if (!file) {
    throw CheckpointError(where + "cannot open entry " + name + ": " + zip_strerror(zip_->archive));
  }
  // What comes before `begin` is inflated into a small buffer and dropped, so memory follows
  // the range, never the entry's size; the range itself is read in the same steps, so a
  // short entry ends the read long before a large declared range is filled.
  constexpr uint64_t kStep = 1 << 16;
  std::string data, error;
  char skip[kStep];
  uint64_t done = 0;
  while (done < end) {
    const bool keep = done >= begin;
    const uint64_t want = std::min(kStep, keep ? end - done : begin - done);
    if (keep) data.resize(done - begin + want);
    const zip_int64_t n = zip_fread(file, keep ? &data[done - begin] : skip, want);
    if (n < 0) {
      error = zip_file_strerror(file);
      break;
    }
    if (n == 0) {
      error = "unexpected end of data";
      break;
    }
    done += uint64_t(n);
    if (keep) data.resize(done - begin);
  }
  // Reading past the end lets libzip finish its checksum test on the last block; an entry
  // that inflates to more than its declared size is refused.
  if (error.empty() && end == size) {
    char extra;
    const zip_int64_t n = zip_fread(file, &extra, 1);
    if (n < 0) error = zip_file_strerror(file);
    if (n > 0) error = "more data than the declared " + std::to_string(size) + " bytes";
  }
  zip_fclose(file);
  if (!error.empty()) throw CheckpointError(where + "cannot read entry " + name + ": " + error);
  return data;
}

std::vector<double> Checkpoint::read(const TensorRef& tensor) const {
  const StorageRef& s = tensor.storage;
  const std::string name = prefix_ + "/data/" + s.key;
  int64_t n = 0, last = 0;
  if (!tensor_extent(tensor, &n, &last) || last >= s.numel) {
    throw CheckpointError("checkpoint " + path_ + ": a tensor view does not lie inside storage " +
                          name);
  }
  if (n == 0) return {};
  const uint64_t esize = uint64_t(dtype_size(s.dtype));
  const uint64_t first = uint64_t(tensor.offset);  // the view's lowest index: strides are >= 0
  const std::string bytes =
      read_range(name, uint64_t(s.numel) * esize, first * esize, (uint64_t(last) + 1) * esize);
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<double> out(static_cast<size_t>(n));
  const size_t ndim = tensor.shape.size();
  std::vector<int64_t> index(ndim, 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t at = 0;  // relative to the first element read; inside the range by tensor_extent
    for (size_t d = 0; d < ndim; ++d) at += index[d] * tensor.stride[d];
    out[size_t(i)] = element(base + uint64_t(at) * esize, s.dtype);
    for (size_t d = ndim; d-- > 0;) {  // odometer increment, last axis fastest
      if (++index[d] < tensor.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace model_compiler
