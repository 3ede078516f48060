/*
 * Tests unpickle on streams written opcode by opcode with the Pickle writer. A module tree with a
 * tensor, memo references and typed scalars must come back with its values and shared objects.
 * Every truncated prefix and a set of malformed streams must throw a PickleError with the expected
 * message. Further tests check that a self-referencing list is freed, that calls of unknown
 * functions become inert object records, and that a large dict with a repeated key fills in
 * proportional time.
 */
#include "pickle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pickle_writer.h"

namespace model_compiler {
namespace {

// A small module tree with the constructs torch.save uses for a YOLOv5 checkpoint.
std::string module_pickle() {
  Pickle p;
  // EMPTY_DICT is memoized as entry 0, and a MARK opens its items, which close with the SETITEMS
  // at the end.
  p.op('}').op('q').op(0).mark();
  p.str("epoch").op('J').u32(0xffffffffu);   // BININT -1
  // Five little-endian bytes 00 00 00 00 01 give 2^32, and the clear high bit of the last byte
  // keeps it positive.
  p.str("big").op(0x8a).op(5).u32(0).op(1);  // LONG1 2^32
  p.str("eps").op('G');                      // BINFLOAT 0.001, big-endian
  for (unsigned char c : {0x3f, 0x50, 0x62, 0x4d, 0xd2, 0xf1, 0xa9, 0xfc}) p.op(c);
  // GLOBAL, EMPTY_TUPLE and NEWOBJ make the Conv object. A new dict and MARK begin its state,
  // which the BUILD below applies.
  p.str("model").global("models.common", "Conv").op(')').op(0x81).op('}').mark();
  // The OrderedDict is memoized as entry 1, so "again" can refer to it later.
  p.str("_parameters").ordered_dict().op('q').op(1).mark();
  p.str("weight").global("torch._utils", "_rebuild_parameter").mark();
  // `_rebuild_parameter(tensor, True, OrderedDict())` over a 12-element storage; the farthest
  // element is 6 + 1 x 1 + 2 x 2 = 11, inside the storage.
  p.tensor("0", 12, {2, 3}, {1, 2}, 6).op(0x88).ordered_dict().op('t').op('R');
  // SETITEMS closes the _parameters mark, storing "weight" and "bias".
  p.str("bias").op('N').op('u');
  p.str("add").op(0x88);
  // TUPLE2 makes the stride a two-item tuple.
  p.str("stride").int1(2).int1(2).op(0x86);
  p.op('u').op('b');             // SETITEMS, BUILD
  p.str("again").op('h').op(1);  // BINGET the parameters dict
  // EMPTY_LIST then MARK and APPENDS add both names in one step.
  p.str("names").op(']').mark().str("person").str("cow").op('e');
  // Closes the root dict's mark from the start of the stream.
  p.op('u');
  return p.done();
}

TEST(Unpickle, ReadsModuleTree) {
  ValuePtr root = unpickle(module_pickle());
  ASSERT_EQ(root->kind, Value::Kind::kDict);
  EXPECT_EQ(root->find("epoch")->integer, -1);
  EXPECT_EQ(root->find("big")->integer, int64_t(1) << 32);
  EXPECT_DOUBLE_EQ(root->find("eps")->real, 0.001);
  const Value& model = *root->find("model");
  ASSERT_EQ(model.kind, Value::Kind::kObject);
  EXPECT_EQ(model.text, "models.common Conv");
  ASSERT_TRUE(model.state);
  EXPECT_TRUE(model.state->find("add")->boolean);
  EXPECT_EQ(model.state->find("stride")->items.size(), 2u);

  const Value& params = *model.state->find("_parameters");
  const Value& weight = *params.find("weight");
  ASSERT_EQ(weight.kind, Value::Kind::kTensor);
  EXPECT_EQ(weight.tensor.storage.key, "0");
  EXPECT_EQ(weight.tensor.storage.dtype, DType::kFloat);
  EXPECT_EQ(weight.tensor.storage.numel, 12);
  EXPECT_EQ(weight.tensor.offset, 6);
  EXPECT_EQ(weight.tensor.shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(weight.tensor.stride, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(params.find("bias")->kind, Value::Kind::kNone);
  // The memo shares objects: the second reference is the same dict.
  EXPECT_EQ(root->find("again"), &params);
  const Value& names = *root->find("names");
  ASSERT_EQ(names.items.size(), 2u);
  EXPECT_EQ(names.items[1]->text, "cow");
}

TEST(Unpickle, RejectsEveryTruncation) {
  const std::string whole = module_pickle();
  // Every proper prefix, the empty one included, must fail rather than yield a partial value.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_THROW(unpickle(whole.substr(0, n)), PickleError) << "prefix of " << n << " bytes";
  }
}

TEST(Unpickle, RejectsMalformedStreams) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // For the tensor case, offset 1 plus strides 3 and 1 over sizes 2 and 3 reaches 1 + 3 + 2 = 6,
  // one past a storage of 6 elements.
  const Case cases[] = {
      {"unknown opcode (INST)", Pickle().op('i').done(), "unsupported opcode 0x69"},
      {"old protocol", std::string("\x80\x01N.", 4), "protocol 1"},
      {"trailing bytes", Pickle().op('N').done() + "N", "trailing bytes"},
      {"unset memo entry", Pickle().op('h').op(7).done(), "memo entry 7"},
      {"two values left", Pickle().op('N').op('N').done(), "unbalanced"},
      {"open mark at stop", Pickle().mark().op('N').done(), "unbalanced"},
      {"pop below a mark", Pickle().op('N').mark().op('0').done(), "empty stack"},
      {"BUILD on a dict", Pickle().op('}').op('}').op('b').done(), "BUILD on a dict"},
      {"REDUCE of a non-name", Pickle().op('N').op(')').op('R').done(), "REDUCE callable"},
      {"tensor beyond its storage", Pickle().tensor("0", 6, {2, 3}, {3, 1}, 1).done(),
       "reaches element 6 of storage 0"},
      {"unknown storage type",
       Pickle()
           .global("x", "_rebuild")
           .mark()
           .str("storage")
           .global("torch", "ComplexStorage")
           .str("0")
           .str("cpu")
           .int1(1)
           .op('t')
           .op('Q')
           .done(),
       "unsupported storage type torch ComplexStorage"},
      {"storage key with a path",
       Pickle()
           .mark()
           .str("storage")
           .global("torch", "HalfStorage")
           .str("../x")
           .str("cpu")
           .int1(1)
           .op('t')
           .op('Q')
           .done(),
       "bad storage key"},
      {"persistent id that is not a storage", Pickle().str("x").op('Q').done(),
       "not a storage reference"},
  };
  // Each stream must throw a PickleError whose message holds the case's fragment; any other
  // exception escapes and fails the test.
  for (const Case& c : cases) {
    try {
      unpickle(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PickleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(Unpickle, ReadsSelfReferenceWithoutLeaking) {
  // [x] with x the list itself (EMPTY_LIST, BINPUT 0, BINGET 0, APPEND): the leak checker of
  // the sanitizer build sees whether the cycle is freed.
  ValuePtr v = unpickle(Pickle().op(']').op('q').op(0).op('h').op(0).op('a').done());
  ASSERT_EQ(v->items.size(), 1u);
  // The list's only item is the list itself, so the value holds a reference to itself.
  EXPECT_EQ(v->items[0].get(), v.get());
}

TEST(Unpickle, KeepsUnknownCallsAsInertRecords) {
  // A call of anything but the known reconstructors is recorded, never run.
  ValuePtr v =
      unpickle(Pickle().global("os", "system").mark().str("rm -rf /").op('t').op('R').done());
  ASSERT_EQ(v->kind, Value::Kind::kObject);
  // The record's text joins module and name with a space, and its items hold the arguments.
  EXPECT_EQ(v->text, "os system");
  ASSERT_EQ(v->items.size(), 1u);
  EXPECT_EQ(v->items[0]->text, "rm -rf /");
}

// A dict of 200,000 keys (2 MB) and a repeated key: each key is looked up once, not compared
// with every earlier one, and the repeat replaces the value in its place.
TEST(Unpickle, FillsLargeDictsInTimeProportionalToTheirSize) {
  // 200,000 keys of about 10 bytes each make the 2 MB stream.
  constexpr int kKeys = 200000;
  Pickle p;
  p.op('}').mark();
  for (int i = 0; i < kKeys; ++i) p.str("k" + std::to_string(i)).op('N');
  // k7 repeats after all 200,000 keys with the value 7, in the same SETITEMS.
  p.str("k7").int1(7).op('u');
  const ValuePtr dict = unpickle(p.done());
  // The repeat must not add an entry.
  ASSERT_EQ(dict->entries.size(), size_t(kKeys));
  // Keys are stored in insertion order, so k7's entry stays at position 7 and now holds the
  // repeat's value.
  EXPECT_EQ(dict->entries[7].second->integer, 7);
  EXPECT_EQ(dict->find("k199999")->kind, Value::Kind::kNone);
}

}  // namespace
}  // namespace model_compiler
