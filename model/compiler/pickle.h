// A reader for the Python pickles that torch.save writes (protocol 2, plus the few
// protocol 3-4 opcodes newer writers use). It builds a plain value tree and never
// imports or runs anything the stream names: a GLOBAL is kept as a name, a class
// instance as an object holding that name and its state, and only a handful of
// known reconstructors (ordered dict, set, tensor, parameter) are interpreted.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace model_compiler {

// Element type of a tensor storage, from the storage class name (torch.HalfStorage, ...).
enum class DType { kHalf, kFloat, kDouble, kLong, kInt, kByte, kBool };

// Bytes per element of `dtype`.
int dtype_size(DType dtype);
// "float16", "float32", ... for messages.
const char* dtype_name(DType dtype);

// A persistent storage reference: the zip entry <prefix>/data/<key> holding `numel`
// elements of `dtype`.
struct StorageRef {
  std::string key;
  DType dtype = DType::kFloat;
  int64_t numel = 0;
};

// Largest element count of a tensor, and so of any of its dimensions.
constexpr int64_t kMaxTensorElements = (int64_t(1) << 31) - 1;

// A strided view of a storage (torch._utils._rebuild_tensor_v2). Offset and strides
// are in elements, not bytes.
struct TensorRef {
  StorageRef storage;
  int64_t offset = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
};

// Checks that `tensor` has at most kMaxTensorElements elements, each dimension included, and
// that every index of the view fits int64_t; then sets `*numel` and `*last`, the storage index
// of the last element it reaches (`*last` is -1 for an empty tensor). Returns false otherwise.
bool tensor_extent(const TensorRef& tensor, int64_t* numel, int64_t* last);

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One node of the value tree. Containers are shared, because the pickle's memo lets
// several places refer to (and mutate) the same object.
struct Value {
  enum class Kind {
    kNone,
    kBool,
    kInt,
    kFloat,
    kString,
    kBytes,
    kList,
    kTuple,
    kSet,
    kDict,
    kGlobal,   // a name "module qualname"; `text` holds it
    kObject,   // an instance of class `text` ("module qualname"), `items` its constructor
               // arguments, `state` what BUILD set (usually the instance __dict__)
    kStorage,  // `storage`
    kTensor,   // `tensor`
  };
  Kind kind = Kind::kNone;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0.0;
  std::string text;                                    // string, bytes, global or class name
  std::vector<ValuePtr> items;                         // list, tuple, set; object arguments
  std::vector<std::pair<ValuePtr, ValuePtr>> entries;  // dict, in insertion order
  ValuePtr state;                                      // object state
  StorageRef storage;
  TensorRef tensor;

  // Entry of a dict under the string `key`, or nullptr.
  const Value* find(const std::string& key) const;
  // Short description of the kind ("dict", "tensor", ...) for messages.
  const char* kind_name() const;
};

// Thrown for anything the reader does not accept; the message says what and where.
class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a complete pickle `data` and returns the value its STOP leaves. The returned
// pointer owns the whole tree: values inside it are valid while it is held. Rejects unknown
// opcodes, truncated data, unbalanced marks, calls of anything but the known
// reconstructors, and trailing bytes after STOP. Messages name the byte offset.
ValuePtr unpickle(const std::string& data);

}  // namespace model_compiler
