/*
 * The MIOpen convolution extension's per-thread state: the MIOpen context of each calling thread
 * (handle, reusable descriptors, a grow-only workspace borrowed from the runtime), the bounded
 * least-recently-used cache of algorithm-search results, and the MIOpen status check.
 *
 * Everything here belongs to one thread and is never locked: reach it only through
 * MIOpenThreadEntry::ThreadLocal() on the thread that uses it.
 */
#ifndef TVM_CONTRIB_MIOPEN_MIOPEN_UTILS_H_
#define TVM_CONTRIB_MIOPEN_MIOPEN_UTILS_H_

#include <dlpack/dlpack.h>
#include <miopen/miopen.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/logging.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvm {
namespace contrib {
namespace miopen {

/*
 * Status check for every MIOpen call: a status other than miopenStatusSuccess raises the
 * runtime's InternalError, "Check failed: e == miopenStatusSuccess (<status> vs. 0) : miopen
 * error: <MIOpen's text for the status>", with this file and line.
 */
#define MIOPEN_CALL(func)                                                             \
  {                                                                                   \
    miopenStatus_t e = (func);                                                        \
    ICHECK_EQ(e, miopenStatusSuccess) << "miopen error: " << miopenGetErrorString(e); \
  }

/*
 * Hash of an integer vector: h = size, then for each element w (sign-widened to 64 bits)
 * h ^= w + 0x9E3779B9 + (h << 6) + (h >> 2), all modulo 2^64.
 * Examples: {} -> 0, {0} -> 0x9E3779F8, {-1} -> 0x9E3779F9, {1, 2, 3} -> 0xA16FB2B5814.
 */
struct vector_hash {
  size_t operator()(const std::vector<int>& v) const noexcept {
    uint64_t h = v.size();
    for (int element : v) {
      const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(element));
      h ^= w + 0x9E3779B9ULL + (h << 6) + (h >> 2);
    }
    return static_cast<size_t>(h);
  }
};

/*
 * A hash map that holds at most capacity() entries and evicts the least recently used one to
 * make room. get() and put() count as uses; contains() does not. Not thread-safe.
 */
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>, typename Allocator = std::allocator<Key>>
class lru_unordered_map {
  using recency_list = std::list<Key, Allocator>;

 public:
  // A stored value and the element of recency_ that holds its key. List iterators stay valid
  // while the element is relinked, so the position never needs updating.
  using value_type = std::pair<Value, typename recency_list::iterator>;

  // An empty map for at most `capacity` entries; throws std::invalid_argument for 0.
  explicit lru_unordered_map(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      throw std::invalid_argument("lru_unordered_map capacity must be at least 1, got 0");
    }
    map_.max_load_factor(1.0f);
  }
  lru_unordered_map(const lru_unordered_map&) = delete;
  lru_unordered_map& operator=(const lru_unordered_map&) = delete;
  // recency_ is declared last, so it is freed first, then map_.
  ~lru_unordered_map() = default;

  // True when `key` is held. Does not count as a use.
  bool contains(const Key& key) const { return map_.find(key) != map_.end(); }

  // The value stored under `key`, which becomes the most recently used; throws
  // std::out_of_range("There is no such key in cache") when it is not held.
  Value get(const Key& key) {
    auto it = map_.find(key);
    if (it == map_.end()) throw std::out_of_range("There is no such key in cache");
    touch(it->second.second);
    return it->second.first;
  }

  // Stores `value` under `key` as the most recently used entry. A new key first evicts least
  // recently used entries until it fits; an existing key is overwritten and evicts nothing.
  void put(const Key& key, const Value& value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.first = value;
      touch(it->second.second);
      return;
    }
    while (map_.size() + 1 > capacity_) {
      map_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(key);
    map_.emplace(key, value_type(value, recency_.begin()));
  }

  // Number of entries held.
  size_t size() const { return map_.size(); }
  // Most entries the map may hold.
  size_t capacity() const { return capacity_; }

 private:
  // Moves a key's element to the front by relinking it; allocates nothing.
  void touch(typename recency_list::iterator pos) {
    if (pos != recency_.begin()) recency_.splice(recency_.begin(), recency_, pos);
  }

  using map_allocator = typename std::allocator_traits<Allocator>::template rebind_alloc<
      std::pair<const Key, value_type>>;

  size_t capacity_;                                                         // at least 1
  std::unordered_map<Key, value_type, Hash, KeyEqual, map_allocator> map_;  // the entries
  recency_list recency_;  // every key held, most recently used first
};

/* Descriptors, workspace and search cache of one thread's convolutions. */
struct ConvEntry {
  // What the forward-algorithm search found for one convolution configuration.
  struct PerfFwdResultParams {
    miopenConvFwdAlgorithm_t fwd_algo;  // the algorithm the search ranked first
    size_t memory;                      // workspace it needs, bytes, as the search reported
  };

  // Number of configurations the cache keeps per thread.
  static constexpr size_t kPerfCacheCapacity = 10000;

  miopenConvolutionDescriptor_t conv_desc{nullptr};  // reconfigured on every call
  miopenConvolutionMode_t mode{miopenConvolution};   // mode of the last forward call
  miopenTensorDescriptor_t filter_desc{nullptr};     // weights
  miopenDataType_t data_type{miopenFloat};           // element type of the tensor descriptors
  miopenTensorDescriptor_t input_desc{nullptr};      // input
  miopenTensorDescriptor_t output_desc{nullptr};     // output
  miopenConvFwdAlgorithm_t fwd_algo{miopenConvolutionFwdAlgoGEMM};  // for the next forward call
  DLDevice device{kDLROCM, 0};            // where the workspace is reserved
  runtime::DeviceAPI* rocm_api{nullptr};  // workspace provider; not owned
  void* workspace{nullptr};               // device memory, null when none is held
  size_t workspace_size{0};               // bytes; 0 exactly when workspace is null
  lru_unordered_map<std::vector<int>, PerfFwdResultParams, vector_hash> perf_cache{
      kPerfCacheCapacity};

  // Creates the convolution descriptor, then the filter, input and output descriptors.
  ConvEntry();
  // Destroys the descriptors, gives the workspace back, then frees the cache.
  ~ConvEntry();
  ConvEntry(const ConvEntry&) = delete;
  ConvEntry& operator=(const ConvEntry&) = delete;

  // Makes sure at least `wsize` bytes of workspace are held; grows only, and a grown workspace
  // does not keep the old contents. A failed reservation leaves none held and rethrows.
  void UpdateWorkspace(const size_t wsize);
  // Gives the workspace, if any, back to rocm_api.
  void CleanWorkspace();
};

/* A tensor descriptor kept for softmax; created and destroyed with the thread's context. */
struct SoftmaxEntry {
  miopenTensorDescriptor_t shape_desc{nullptr};

  SoftmaxEntry();
  ~SoftmaxEntry();
  SoftmaxEntry(const SoftmaxEntry&) = delete;
  SoftmaxEntry& operator=(const SoftmaxEntry&) = delete;
};

/*
 * The MIOpen context of one thread, created on the thread's first ThreadLocal() and destroyed
 * when the thread ends (before the runtime's own per-thread ROCm state, which the workspace goes
 * back to). Members are destroyed in reverse order: handle, then softmax_entry, then conv_entry.
 */
struct MIOpenThreadEntry {
  miopenHandle_t handle{nullptr};         // bound to the runtime's stream of this thread
  ConvEntry conv_entry;                   // descriptors, workspace, search cache
  SoftmaxEntry softmax_entry;             // unused by the routines
  runtime::DeviceAPI* rocm_api{nullptr};  // the runtime's "device_api.rocm"; not owned

  // Reads the thread's stream, looks up "device_api.rocm", creates the handle and binds it.
  MIOpenThreadEntry();
  // Destroys the handle; the members then release their own objects.
  ~MIOpenThreadEntry();
  MIOpenThreadEntry(const MIOpenThreadEntry&) = delete;
  MIOpenThreadEntry& operator=(const MIOpenThreadEntry&) = delete;

  // The calling thread's context, created on first use; throws (leaving none) when creation fails.
  static MIOpenThreadEntry* ThreadLocal();
};

}  // namespace miopen
}  // namespace contrib
}  // namespace tvm

#endif  // TVM_CONTRIB_MIOPEN_MIOPEN_UTILS_H_
