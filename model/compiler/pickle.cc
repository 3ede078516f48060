/*
 * Parses a torch.save pickle stream into a tree of Value nodes, without running anything the
 * stream names. Unpickler::run feeds each opcode to step, which works on a value stack, a list of
 * MARK positions and a memo. REDUCE, NEWOBJ and BINPERSID hand their operands to reduce,
 * rebuild_tensor and persistent_load, which turn the few known reconstructors into dicts, sets,
 * storages and tensors and keep every other call as an opaque object. Every node is created
 * through make, so it lands in one Arena whose lifetime the returned root shares. Rejected input
 * surfaces as a PickleError carrying the byte offset of the opcode being read.
 */
#include "pickle.h"

#include <cstring>
#include <sstream>
#include <unordered_map>

namespace model_compiler {

int dtype_size(DType dtype) {
  switch (dtype) {
    case DType::kHalf:
      return 2;
    case DType::kFloat:
      return 4;
    case DType::kDouble:
      return 8;
    case DType::kLong:
      return 8;
    case DType::kInt:
      return 4;
    case DType::kByte:
      return 1;
    case DType::kBool:
      return 1;
  }
  // Reached only for a value outside the enumerators; dtype_name below falls back to "?" the same
  // way.
  return 1;
}

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::kHalf:
      return "float16";
    case DType::kFloat:
      return "float32";
    case DType::kDouble:
      return "float64";
    case DType::kLong:
      return "int64";
    case DType::kInt:
      return "int32";
    case DType::kByte:
      return "uint8";
    case DType::kBool:
      return "bool";
  }
  return "?";
}

// The first loop multiplies the dimensions into an element count, refusing a negative dimension or
// a count over the limit. The second adds (shape[i] - 1) * stride[i] to the offset with
// overflow-checked builtins; with every stride non-negative, that sum is the largest storage index
// reached. Example: shape {2, 3}, stride {1, 2}, offset 6 gives numel 6 and last = 6 + 1*1 + 2*2 =
// 11.
bool tensor_extent(const TensorRef& tensor, int64_t* numel, int64_t* last) {
  // Mismatched ranks or a negative offset are refused before any arithmetic.
  if (tensor.shape.size() != tensor.stride.size() || tensor.offset < 0) return false;
  int64_t n = 1;
  for (int64_t d : tensor.shape) {
    if (d < 0 || d > kMaxTensorElements) return false;
    n *= d;  // both factors stay below 2^31 while the product is checked at every step
    if (n > kMaxTensorElements) return false;
  }
  int64_t at = tensor.offset;
  // Skipped entirely when the count is 0: an empty view reaches no element, so its strides go
  // unchecked and last becomes -1.
  for (size_t i = 0; i < tensor.shape.size() && n > 0; ++i) {
    int64_t step = 0;
    if (tensor.stride[i] < 0 ||
        __builtin_mul_overflow(tensor.shape[i] - 1, tensor.stride[i], &step) ||
        __builtin_add_overflow(at, step, &at)) {
      return false;
    }
  }
  *numel = n;
  *last = n > 0 ? at : -1;
  return true;
}

// Linear scan in entry order that skips non-string keys. In a dict filled by add_entries, a string
// key occurs at most once, so the first match is the only one. The pointer is owned by the entry's
// ValuePtr.
const Value* Value::find(const std::string& key) const {
  for (const auto& [k, v] : entries) {
    if (k->kind == Kind::kString && k->text == key) return v.get();
  }
  return nullptr;
}

const char* Value::kind_name() const {
  switch (kind) {
    case Kind::kNone:
      return "None";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "str";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list";
    case Kind::kTuple:
      return "tuple";
    case Kind::kSet:
      return "set";
    case Kind::kDict:
      return "dict";
    case Kind::kGlobal:
      return "global name";
    case Kind::kObject:
      return "object";
    case Kind::kStorage:
      return "storage";
    case Kind::kTensor:
      return "tensor";
  }
  return "?";
}

namespace {

// Opcodes (pickle protocols 0-4) that torch.save's output can contain.
enum Op : unsigned char {
  MARK = '(',
  STOP = '.',
  POP = '0',
  POP_MARK = '1',
  DUP = '2',
  BININT = 'J',
  BININT1 = 'K',
  BININT2 = 'M',
  NONE = 'N',
  BINPERSID = 'Q',
  REDUCE = 'R',
  BINSTRING = 'T',
  SHORT_BINSTRING = 'U',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  GLOBAL = 'c',
  DICT = 'd',
  EMPTY_DICT = '}',
  APPENDS = 'e',
  BINGET = 'h',
  LONG_BINGET = 'j',
  LIST = 'l',
  EMPTY_LIST = ']',
  BINPUT = 'q',
  LONG_BINPUT = 'r',
  SETITEM = 's',
  TUPLE = 't',
  EMPTY_TUPLE = ')',
  SETITEMS = 'u',
  BINFLOAT = 'G',
  BINBYTES = 'B',
  SHORT_BINBYTES = 'C',
  // Opcodes from here on are the protocol 2+ binary ones; the unsigned char base lets them compare
  // directly with the byte read_u8 returns.
  PROTO = 0x80,
  NEWOBJ = 0x81,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  LONG1 = 0x8a,
  LONG4 = 0x8b,
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  EMPTY_SET = 0x8f,
  ADDITEMS = 0x90,
  STACK_GLOBAL = 0x93,
  MEMOIZE = 0x94,
  FRAME = 0x95,
};

// Owns every value of one unpickled tree. A corrupted or hostile stream can make reference
// cycles through the memo; emptying every container first frees them all anyway.
struct Arena {
  // Holds a reference to every value make creates, so a node stays alive after it leaves the stack
  // and memo, until the arena goes.
  std::vector<ValuePtr> values;
  // Once no value holds another, destroying the vector that follows this loop releases every node,
  // whatever cycles the stream built.
  ~Arena() {
    for (const ValuePtr& v : values) {
      v->items.clear();
      v->entries.clear();
      v->state.reset();
    }
  }
};

// One-shot parser over a borrowed buffer: construct it and call run once. Its position, stack,
// marks and memo are never reset.
class Unpickler {
 public:
  explicit Unpickler(const std::string& data) : data_(data), arena_(std::make_shared<Arena>()) {}

  // The loop ends only at STOP or by a throw; a stream without STOP runs out and read_u8 fails
  // with "truncated data". op_pos_ is set before the opcode byte is read, so errors raised while
  // reading its arguments point at the opcode itself.
  ValuePtr run() {
    for (;;) {
      op_pos_ = pos_;
      const unsigned char op = read_u8();
      if (op == STOP) break;
      step(op);
    }
    // A complete pickle leaves exactly one value and has closed every MARK.
    if (stack_.size() != 1 || !marks_.empty()) fail("STOP leaves an unbalanced stack");
    if (pos_ != data_.size()) {
      op_pos_ = pos_;
      fail("trailing bytes after STOP");
    }
    // The root shares ownership of the whole arena.
    return ValuePtr(arena_, stack_.back().get());
  }

 private:
  // Every node passes through here, so the arena owns it and the caller gets a second shared
  // reference.
  ValuePtr make(Value::Kind kind) {
    auto v = std::make_shared<Value>();
    v->kind = kind;
    arena_->values.push_back(v);
    return v;
  }

  // op_pos_ is the start of the opcode being handled, or of the first trailing byte.
  [[noreturn]] void fail(const std::string& what) const {
    std::ostringstream msg;
    msg << "pickle: " << what << " at byte " << op_pos_;
    throw PickleError(msg.str());
  }

  void need(size_t n) {
    // Written as n > size - pos_ rather than pos_ + n > size, so a huge length from the stream (up
    // to 2^64 - 1 for BINUNICODE8) cannot wrap around. pos_ never exceeds the size.
    if (n > data_.size() - pos_) fail("truncated data");
  }
  // Little-endian: bytes 0x34 0x12 give 0x1234. n is at most 8 at every call.
  uint64_t read_le(size_t n) {
    need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(data_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  unsigned char read_u8() { return static_cast<unsigned char>(read_le(1)); }
  std::string read_bytes(uint64_t n) {
    // need runs first, so a length beyond the remaining data fails instead of substr quietly
    // returning fewer bytes.
    need(n);
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Used only by GLOBAL; the newline is consumed but not returned.
  std::string read_line() {
    const size_t end = data_.find('\n', pos_);
    if (end == std::string::npos) fail("truncated data");
    std::string s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }

  void push(ValuePtr v) { stack_.push_back(std::move(v)); }
  ValuePtr pop() {
    // The floor is the last MARK's stack position (0 with no mark), so an opcode inside a marked
    // group cannot consume values pushed before the MARK.
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("pop from an empty stack");
    ValuePtr v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  ValuePtr& top() {
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("empty stack");
    return stack_.back();
  }
  // Pops everything above the last MARK, and the mark.
  std::vector<ValuePtr> pop_mark() {
    if (marks_.empty()) fail("no MARK on the stack");
    const size_t m = marks_.back();
    marks_.pop_back();
    // Items keep stream order; an empty group yields an empty vector.
    std::vector<ValuePtr> items(stack_.begin() + m, stack_.end());
    stack_.resize(m);
    return items;
  }
  ValuePtr int_value(int64_t i) {
    auto v = make(Value::Kind::kInt);
    v->integer = i;
    return v;
  }
  ValuePtr text_value(Value::Kind kind, std::string s) {
    auto v = make(kind);
    v->text = std::move(s);
    return v;
  }
  ValuePtr sequence(Value::Kind kind, std::vector<ValuePtr> items) {
    auto v = make(kind);
    v->items = std::move(items);
    return v;
  }
  // Stores the shared pointer to the top value, not a copy, so a later get pushes the same node,
  // and APPENDS, SETITEMS or BUILD through either reference show in both. Needs a value above the
  // last mark.
  void memo_put(uint64_t index) { memo_[index] = top(); }
  void memo_get(uint64_t index) {
    auto it = memo_.find(index);
    // An unset index is refused rather than pushing a null pointer that later steps would
    // dereference.
    if (it == memo_.end()) fail("memo entry " + std::to_string(index) + " is not set");
    push(it->second);
  }
  // The callers in step use only the check, not the returned reference.
  Value& expect(const ValuePtr& v, Value::Kind kind, const char* what) {
    if (v->kind != kind) fail(std::string(what) + " is a " + v->kind_name());
    return *v;
  }
  // Entries come as key, value pairs. A repeated string key overwrites the value in its first
  // slot: keys "a", "b", "a" leave entries a (second value), b.
  void add_entries(Value& dict, const std::vector<ValuePtr>& kv) {
    if (dict.kind != Value::Kind::kDict) fail(std::string("SETITEMS on a ") + dict.kind_name());
    if (kv.size() % 2 != 0) fail("odd number of dict items");
    // Keyed by the dict's address, which stays valid because the arena keeps every dict alive as
    // long as the Unpickler.
    std::unordered_map<std::string, size_t>& index = dict_keys_[&dict];
    for (size_t i = 0; i < kv.size(); i += 2) {
      // Non-string keys are never indexed, so they are always appended, even when repeated.
      if (kv[i]->kind == Value::Kind::kString) {
        const auto [at, added] = index.emplace(kv[i]->text, dict.entries.size());
        if (!added) {
          dict.entries[at->second].second = kv[i + 1];  // a repeated key keeps its place
          continue;
        }
      }
      dict.entries.emplace_back(kv[i], kv[i + 1]);
    }
  }
  // Shared by APPEND, APPENDS and ADDITEMS; items are appended in the order given.
  void append_items(Value& seq, const std::vector<ValuePtr>& items) {
    if (seq.kind != Value::Kind::kList && seq.kind != Value::Kind::kSet) {
      fail(std::string("APPENDS on a ") + seq.kind_name());
    }
    seq.items.insert(seq.items.end(), items.begin(), items.end());
  }

  void step(unsigned char op);
  ValuePtr reduce(const Value& callable, const Value& args);
  ValuePtr rebuild_tensor(const Value& args);
  ValuePtr persistent_load(const Value& pid);

  // A reference: the caller's string must outlive the Unpickler, which unpickle guarantees by
  // running it within one expression.
  const std::string& data_;
  size_t pos_ = 0;
  size_t op_pos_ = 0;
  std::vector<ValuePtr> stack_;
  // Stack sizes recorded at each MARK, innermost last; pop, top and pop_mark use the last one.
  std::vector<size_t> marks_;
  // Keyed by the index from BINPUT or LONG_BINPUT, or by the memo's size for MEMOIZE.
  std::unordered_map<uint64_t, ValuePtr> memo_;
  // Where each string key of each dict sits in its entries, so that filling a dict of n keys
  // takes time in n, not n^2.
  std::unordered_map<const Value*, std::unordered_map<std::string, size_t>> dict_keys_;
  // Shared so that the returned root can keep every node alive after the Unpickler is gone.
  std::shared_ptr<Arena> arena_;
};

// Handles one opcode whose byte run has already read. Each case reads its own arguments from the
// stream, leaves stack, marks and memo updated, and throws on anything it refuses.
void Unpickler::step(unsigned char op) {
  using K = Value::Kind;
  switch (op) {
    case PROTO: {
      const int proto = read_u8();
      // Protocols 2 to 5 are accepted; 0 and 1 are refused.
      if (proto < 2 || proto > 5) fail("unsupported pickle protocol " + std::to_string(proto));
      return;
    }
    case FRAME:
      // The 8-byte frame length is read and discarded. Framed opcodes follow inline, so no frame
      // bookkeeping is needed.
      read_le(8);
      return;
    case MARK:
      // The current stack size; pop_mark later cuts the stack back to it.
      marks_.push_back(stack_.size());
      return;
    case POP:
      pop();
      return;
    case POP_MARK:
      pop_mark();
      return;
    case DUP:
      push(top());
      return;
    case NONE:
      push(make(K::kNone));
      return;
    case NEWTRUE:
    case NEWFALSE: {
      auto v = make(K::kBool);
      v->boolean = op == NEWTRUE;
      push(v);
      return;
    }
    case BININT:
      // Read unsigned, then reinterpreted as int32 so that 0xffffffff becomes -1 before widening.
      push(int_value(int32_t(uint32_t(read_le(4)))));
      return;
    case BININT1:
      // BININT1 and BININT2 are unsigned: 0xffff gives 65535.
      push(int_value(read_le(1)));
      return;
    case BININT2:
      push(int_value(read_le(2)));
      return;
    case LONG1:
    case LONG4: {
      const uint64_t n = op == LONG1 ? read_le(1) : read_le(4);
      // More than 8 bytes cannot fit int64 and is refused even if the value is small; n == 0 gives
      // 0.
      if (n > 8) fail("integer of " + std::to_string(n) + " bytes does not fit 64 bits");
      uint64_t u = n ? read_le(n) : 0;
      // Sign extension of a two's-complement value shorter than 8 bytes: n = 1 with byte 0xff sets
      // every bit above bit 7, giving -1. An 8-byte value is taken as is.
      if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);  // sign
      push(int_value(int64_t(u)));
      return;
    }
    case BINFLOAT: {
      need(8);
      uint64_t bits = 0;  // big-endian IEEE double
      // Assembled most significant byte first, then copied bit for bit into the double.
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | uint8_t(data_[pos_ + i]);
      pos_ += 8;
      auto v = make(K::kFloat);
      std::memcpy(&v->real, &bits, 8);
      push(v);
      return;
    }
    case BINUNICODE:
      // All the string opcodes produce kString holding the raw bytes read; nothing decodes or
      // checks the encoding.
      push(text_value(K::kString, read_bytes(read_le(4))));
      return;
    case SHORT_BINUNICODE:
      push(text_value(K::kString, read_bytes(read_le(1))));
      return;
    case BINUNICODE8:
      push(text_value(K::kString, read_bytes(read_le(8))));
      return;
    case BINSTRING:
      push(text_value(K::kString, read_bytes(read_le(4))));
      return;
    case SHORT_BINSTRING:
      push(text_value(K::kString, read_bytes(read_le(1))));
      return;
    case BINBYTES:
      push(text_value(K::kBytes, read_bytes(read_le(4))));
      return;
    case SHORT_BINBYTES:
      push(text_value(K::kBytes, read_bytes(read_le(1))));
      return;
    case EMPTY_LIST:
      push(make(K::kList));
      return;
    case EMPTY_TUPLE:
      push(make(K::kTuple));
      return;
    case EMPTY_DICT:
      push(make(K::kDict));
      return;
    case EMPTY_SET:
      push(make(K::kSet));
      return;
    case LIST:
      push(sequence(K::kList, pop_mark()));
      return;
    case TUPLE:
      push(sequence(K::kTuple, pop_mark()));
      return;
    case TUPLE1:
    case TUPLE2:
    case TUPLE3: {
      // TUPLE1 to TUPLE3 are consecutive codes, so op - TUPLE1 + 1 is 1, 2 or 3 items.
      std::vector<ValuePtr> items(op - TUPLE1 + 1);
      // Filled from the back because the last item pushed is on top: TUPLE2 over a, b gives (a,
      // b).
      for (size_t i = items.size(); i-- > 0;) items[i] = pop();
      push(sequence(K::kTuple, std::move(items)));
      return;
    }
    case DICT: {
      auto items = pop_mark();
      auto dict = make(K::kDict);
      add_entries(*dict, items);
      push(dict);
      return;
    }
    case APPEND: {
      auto item = pop();
      // The container stays on the stack; only the item is consumed.
      append_items(*top(), {item});
      return;
    }
    case APPENDS:
    case ADDITEMS: {
      auto items = pop_mark();
      append_items(*top(), items);
      return;
    }
    case SETITEM: {
      // The value is on top, its key under it.
      auto value = pop();
      auto key = pop();
      add_entries(*top(), {key, value});
      return;
    }
    case SETITEMS: {
      auto items = pop_mark();
      add_entries(*top(), items);
      return;
    }
    case GLOBAL: {
      std::string module = read_line();
      std::string name = read_line();
      // Module and name are joined by one space, the same form STACK_GLOBAL yields, which reduce
      // and NEWOBJ compare with strings such as "collections OrderedDict".
      push(text_value(K::kGlobal, module + " " + name));
      return;
    }
    case STACK_GLOBAL: {
      // Name above module on the stack.
      auto name = pop();
      auto module = pop();
      expect(name, K::kString, "STACK_GLOBAL name");
      expect(module, K::kString, "STACK_GLOBAL module");
      push(text_value(K::kGlobal, module->text + " " + name->text));
      return;
    }
    case REDUCE: {
      auto args = pop();
      auto callable = pop();
      expect(callable, K::kGlobal, "REDUCE callable");
      expect(args, K::kTuple, "REDUCE arguments");
      // reduce decides what the call becomes; the callable is never executed.
      push(reduce(*callable, *args));
      return;
    }
    case NEWOBJ: {
      auto args = pop();
      auto cls = pop();
      expect(cls, K::kGlobal, "NEWOBJ class");
      expect(args, K::kTuple, "NEWOBJ arguments");
      // An OrderedDict becomes an empty plain dict with its arguments discarded; later SETITEMS
      // fill it, and entries keep insertion order.
      if (cls->text == "collections OrderedDict") {
        push(make(K::kDict));
      } else {
        // Any other class becomes an object with its name and arguments; a following BUILD
        // supplies its state.
        auto obj = sequence(K::kObject, args->items);
        obj->text = cls->text;
        push(obj);
      }
      return;
    }
    case BUILD: {
      auto state = pop();
      Value& target = *top();
      // Only objects take a state, and it replaces any earlier state rather than merging with it.
      if (target.kind != K::kObject) fail(std::string("BUILD on a ") + target.kind_name());
      target.state = state;
      return;
    }
    case BINPERSID: {
      // The result is a kStorage value, which rebuild_tensor later requires as its first argument.
      auto pid = pop();
      push(persistent_load(*pid));
      return;
    }
    case BINPUT:
      memo_put(read_le(1));
      return;
    case LONG_BINPUT:
      memo_put(read_le(4));
      return;
    case MEMOIZE:
      // The index is the number of memo entries so far: the first MEMOIZE stores at 0, the next at
      // 1.
      memo_put(memo_.size());
      return;
    case BINGET:
      memo_get(read_le(1));
      return;
    case LONG_BINGET:
      memo_get(read_le(4));
      return;
    // Every byte not handled above, including text-protocol opcodes, ends the parse, with the byte
    // in hex.
    default: {
      std::ostringstream msg;
      msg << "unsupported opcode 0x" << std::hex << int(op);
      fail(msg.str());
    }
  }
}

// Matches the callable's "module name" text exactly; only the names below are given meaning.
ValuePtr Unpickler::reduce(const Value& callable, const Value& args) {
  using K = Value::Kind;
  const std::string& name = callable.text;
  if (name == "collections OrderedDict") {
    // Only the argument-less form is accepted; items arrive afterwards through SETITEMS.
    if (!args.items.empty()) fail("OrderedDict with initial items");
    return make(K::kDict);
  }
  // The builtin set under both its Python 2 and Python 3 module names. Its optional first argument
  // must be a list, whose item pointers are copied into the set.
  if (name == "__builtin__ set" || name == "builtins set") {
    auto set = make(K::kSet);
    if (!args.items.empty()) {
      if (args.items[0]->kind != K::kList)
        fail("set of a " + std::string(args.items[0]->kind_name()));
      set->items = args.items[0]->items;
    }
    return set;
  }
  if (name == "torch._utils _rebuild_tensor_v2") return rebuild_tensor(args);
  // Parameter wrappers reduce to their tensor, which must be the first argument and already
  // rebuilt; their other arguments are dropped.
  if (name == "torch._utils _rebuild_parameter" ||
      name == "torch._utils _rebuild_parameter_with_state") {
    if (args.items.empty() || args.items[0]->kind != K::kTensor) fail(name + " without a tensor");
    return args.items[0];
  }
  // Anything else stays an opaque record of the call: it is never run, and using it
  // where a known value is needed is an error of the caller.
  auto obj = make(K::kObject);
  obj->text = name;
  obj->items = args.items;
  return obj;
}

ValuePtr Unpickler::rebuild_tensor(const Value& args) {
  using K = Value::Kind;
  // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.items.size() < 4)
    fail("_rebuild_tensor_v2 with " + std::to_string(args.items.size()) + " arguments");
  // Only the first four arguments are read; requires_grad, hooks and metadata are ignored.
  const Value& storage = *args.items[0];
  const Value& offset = *args.items[1];
  const Value& size = *args.items[2];
  const Value& stride = *args.items[3];
  // The storage must come from a BINPERSID, i.e. persistent_load.
  if (storage.kind != K::kStorage) fail("tensor of a " + std::string(storage.kind_name()));
  if (offset.kind != K::kInt || offset.integer < 0) fail("bad tensor storage offset");
  if (size.kind != K::kTuple || stride.kind != K::kTuple ||
      size.items.size() != stride.items.size()) {
    fail("tensor size and stride are not tuples of the same length");
  }
  auto t = make(K::kTensor);
  t->tensor.storage = storage.storage;
  t->tensor.offset = offset.integer;
  for (size_t i = 0; i < size.items.size(); ++i) {
    if (size.items[i]->kind != K::kInt || stride.items[i]->kind != K::kInt ||
        size.items[i]->integer < 0 || stride.items[i]->integer < 0) {
      fail("tensor size or stride is not a non-negative integer");
    }
    t->tensor.shape.push_back(size.items[i]->integer);
    t->tensor.stride.push_back(stride.items[i]->integer);
  }
  // The view must be small enough to compute with and lie inside its storage.
  int64_t numel = 0, last = 0;
  // Bounds the view before it is compared with the storage, so the arithmetic below cannot
  // overflow.
  if (!tensor_extent(t->tensor, &numel, &last)) {
    fail("tensor view of storage " + storage.storage.key +
         " has more than 2^31 - 1 elements or indices beyond 64 bits");
  }
  // With the example view, last is 11: a 12-element storage passes, while offset 7 would give last
  // 12 and fail.
  if (last >= storage.storage.numel) {
    fail("tensor view reaches element " + std::to_string(last) + " of storage " +
         storage.storage.key + " with " + std::to_string(storage.storage.numel) + " elements");
  }
  return t;
}

// Turns a persistent id into a storage reference. The location at index 3 is never read, and extra
// trailing items are allowed.
ValuePtr Unpickler::persistent_load(const Value& pid) {
  using K = Value::Kind;
  // ('storage', storage class, key, location, numel)
  if (pid.kind != K::kTuple || pid.items.size() < 5 || pid.items[0]->kind != K::kString ||
      pid.items[0]->text != "storage") {
    fail("persistent id is not a storage reference");
  }
  const Value& cls = *pid.items[1];
  const Value& key = *pid.items[2];
  const Value& numel = *pid.items[4];
  if (cls.kind != K::kGlobal || key.kind != K::kString || numel.kind != K::kInt ||
      numel.integer < 0) {
    fail("malformed storage reference");
  }
  static const std::pair<const char*, DType> kTypes[] = {
      {"torch HalfStorage", DType::kHalf},     {"torch FloatStorage", DType::kFloat},
      {"torch DoubleStorage", DType::kDouble}, {"torch LongStorage", DType::kLong},
      {"torch IntStorage", DType::kInt},       {"torch ByteStorage", DType::kByte},
      {"torch BoolStorage", DType::kBool},
  };
  auto v = make(K::kStorage);
  bool known = false;
  // Full-name comparison; the names are distinct, so at most one entry matches.
  for (const auto& [n, t] : kTypes) {
    if (cls.text == n) {
      v->storage.dtype = t;
      known = true;
    }
  }
  if (!known) fail("unsupported storage type " + cls.text);
  // The key names the entry <prefix>/data/<key>. Refusing an empty key, any slash or backslash, or
  // exactly ".." keeps it from naming a deeper path or stepping out of data/.
  if (key.text.empty() || key.text.find_first_of("/\\") != std::string::npos || key.text == "..") {
    fail("bad storage key '" + key.text + "'");
  }
  v->storage.key = key.text;
  v->storage.numel = numel.integer;
  return v;
}

}  // namespace

// A fresh Unpickler for each call. data only needs to live for the call, because the tree holds
// copies of its bytes made by substr.
ValuePtr unpickle(const std::string& data) { return Unpickler(data).run(); }

}  // namespace model_compiler
