// Checkpoints made to break the reader: sizes, offsets and strides that overflow, nesting
// deeper than any stack, architecture values out of bounds. Each is refused with an error
// naming the file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "checkpoint.h"
#include "network.h"
#include "pickle_writer.h"
#include "synthetic_checkpoint.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::read_file;
using model_compiler_test::synthetic_checkpoint;
using model_compiler_test::SyntheticOptions;
using model_compiler_test::SyntheticTensor;
using model_compiler_test::TempDir;
using model_compiler_test::write_file;
using model_compiler_test::write_zip;
using model_compiler_test::ZipEntry;

// Writes the checkpoint `entries` and reads it; returns the error's message, or "" when the
// network builds.
std::string outcome(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  // Each call rewrites the same file in the directory, so cases overwrite one another, and the
  // error must carry this path.
  const std::string path = dir.file("hostile.pt");
  write_zip(path, entries);
  // Only the reader's two error types are caught; any other exception escapes and fails the test.
  try {
    read_network(path, BuildOptions());
  } catch (const CheckpointError& e) {
    return e.what();
  } catch (const NetworkError& e) {
    return e.what();
  }
  return "";
}

void expect_refused(const TempDir& dir, const std::string& what,
                    const std::vector<ZipEntry>& entries, const std::string& message) {
  const std::string error = outcome(dir, entries);
  // The expected text need only appear somewhere in the message.
  EXPECT_NE(error.find(message), std::string::npos) << what << ": " << error;
  EXPECT_NE(error.find(dir.file("hostile.pt")), std::string::npos) << what << ": " << error;
}

TEST(SyntheticCheckpoint, Builds) {
  TempDir dir;
  const std::string path = dir.file("synthetic.pt");
  // The unedited checkpoint must build, since each hostile case differs from it by one edit.
  write_zip(path, synthetic_checkpoint());
  NetworkInfo info;
  const Graph g = read_network(path, BuildOptions(), &info);
  // One anchor on a 320 x 320 and a 160 x 160 grid, 5 + 2 values per row.
  EXPECT_EQ(g.shape(g.output), (std::vector<int64_t>{1, 128000, 7}));
  EXPECT_EQ(info.strides, (std::vector<int64_t>{2, 4}));
  // The same bytes from memory.
  const Graph m = read_network_in_memory("synthetic.pt", read_file(path), BuildOptions());
  EXPECT_EQ(m.shape(m.output), g.shape(g.output));
}

TEST(HostileCheckpoint, RefusesTensorsThatOverflow) {
  // The edited weight holds 8 x 4 x 3 x 3 = 288 floats; (2^62 + 288) x 4 bytes = 2^64 + 1152,
  // which wraps to 1152, exactly the entry's real size, so only a check on the unwrapped product
  // refuses it.
  constexpr int64_t k2p62 = int64_t(1) << 62;
  struct Case {
    const char* what;
    std::function<void(SyntheticTensor&)> edit;  // applied to model.1.conv.weight [8, 4, 3, 3]
    const char* message;
  };
  const Case cases[] = {
      {"element count x size wraps to the entry's size",
       [](SyntheticTensor& t) { t.storage_numel = k2p62 + 288; }, "more bytes than 64 bits count"},
      {"offset 2^40 in a storage whose size wraps",
       [](SyntheticTensor& t) {
         // With the wrapped storage, the byte-count check must fire before any offset is
         // considered, whatever the offset.
         t.storage_numel = k2p62 + 288;
         t.offset = int64_t(1) << 40;
       },
       "more bytes than 64 bits count"},
      {"offset inside the wrapped size",
       [](SyntheticTensor& t) {
         t.storage_numel = k2p62 + 288;
         t.offset = 432;
       },
       "more bytes than 64 bits count"},
      {"stride whose product overflows", [](SyntheticTensor& t) { t.stride[0] = k2p62; },
       "indices beyond 64 bits"},
      {"offset plus extent overflows", [](SyntheticTensor& t) { t.offset = INT64_MAX - 10; },
       "indices beyond 64 bits"},
      {"2^40 rows of stride 0",
       [](SyntheticTensor& t) {
         // Stride 0 makes every row alias the same storage, so it fits, yet 2^40 x 4 x 3 x 3
         // elements exceed the limit.
         t.shape[0] = int64_t(1) << 40;
         t.stride[0] = 0;
       },
       "more than 2^31 - 1 elements"},
      {"2^31 elements of stride 0",
       [](SyntheticTensor& t) {
         // 2^29 x 4 = 2^31 elements, one more than 2^31 - 1.
         t.shape = {int64_t(1) << 29, 4, 1, 1};
         t.stride = {0, 0, 0, 0};
       },
       "more than 2^31 - 1 elements"},
      {"empty tensor with a huge dimension",
       [](SyntheticTensor& t) {
         // The element count is 0, yet the 2^62 dimension is refused with the same message.
         t.shape = {0, k2p62, 3, 3};
         t.stride = {0, 0, 0, 0};
       },
       "more than 2^31 - 1 elements"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SyntheticOptions o;
    // Only the named tensor is edited; `c` is captured by reference and used only within its own
    // loop pass.
    o.edit = [&](SyntheticTensor& t) {
      if (t.name == "model.1.conv.weight") c.edit(t);
    };
    expect_refused(dir, c.what, synthetic_checkpoint(o), c.message);
  }
}

TEST(HostileCheckpoint, RefusesAStorageDeclaredTwice) {
  SyntheticOptions o;
  o.edit = [](SyntheticTensor& t) {
    // The first batch norm's bias claims its weight's storage (4 floats) as 8 floats.
    if (t.name == "model.0.bn.bias") {
      t.key = "0";
      // The same storage key is declared once with 4 floats and again with 8, and the reader
      // refuses the second declaration.
      t.storage_numel = 8;
    }
  };
  TempDir dir;
  expect_refused(dir, "two declarations", synthetic_checkpoint(o), "storage 0 is declared as ");
}

TEST(HostileCheckpoint, WalksNestingOfAnyDepth) {
  constexpr int kDepth = 100000;
  Pickle lists, tuples, dicts;
  // All marks come first, so each LIST or TUPLE opcode wraps the previous one and the structures
  // nest kDepth levels deep.
  for (int i = 0; i < kDepth; ++i) lists.mark(), tuples.mark();
  for (int i = 0; i < kDepth; ++i) lists.op('l'), tuples.op('t');
  // Each level pushes an empty dict and the key "a"; after the innermost dict, each SETITEM stores
  // the top value under "a" in the dict below, folding from the inside out.
  for (int i = 0; i < kDepth; ++i) dicts.op('}').str("a");
  dicts.op('}');
  for (int i = 0; i < kDepth; ++i) dicts.op('s');
  // Each root fails on its type or keys, which the reader can only report after walking the whole
  // nesting.
  const std::tuple<const char*, std::string, const char*> roots[] = {
      {"lists", lists.done(), "holds a list, not a training checkpoint"},
      {"tuples", tuples.done(), "holds a tuple, not a training checkpoint"},
      {"dicts", dicts.done(), "has neither 'ema' nor 'model'"}};
  TempDir dir;
  for (const auto& [what, pickle, message] : roots) {
    // The archive holds just the pickle entry.
    expect_refused(dir, what, {{"deep/data.pkl", pickle}}, message);
  }
  SyntheticOptions o;
  o.nesting = kDepth;  // beside the network, inside 'model'
  // An empty outcome means the network built despite the deep value.
  EXPECT_EQ(outcome(dir, synthetic_checkpoint(o)), "");
}

TEST(HostileCheckpoint, RefusesArchitectureValuesOutOfBounds) {
  struct Case {
    const char* what;
    SyntheticOptions options;
    const char* message;
  };
  // Starts from default options and applies one change.
  auto with = [](auto set) {
    SyntheticOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      // 4 x (5 + 2^62 + 1) wraps to 24: the weights agree with the wrapped value.
      {"2^62 + 1 classes", with([](SyntheticOptions& o) {
         // The message prints the full 2^62 + 1, so the count is refused on its own range even
         // though the weights agree.
         o.classes = (int64_t(1) << 62) + 1;
         o.anchors = 4;
         o.head_channels = 24;
       }),
       "has 4611686018427387905 classes, not 1 to 100000"},
      {"100,001 classes", with([](SyntheticOptions& o) { o.classes = 100001; }),
       "has 100001 classes, not 1 to 100000"},
      {"no class", with([](SyntheticOptions& o) { o.classes = 0; }), "has 0 classes"},
      {"17 anchors", with([](SyntheticOptions& o) { o.anchors = 17; }),
       "has 17 anchors per level, not 1 to 16"},
      {"output of 2^31 values or more", with([](SyntheticOptions& o) { o.classes = 20000; }),
       "model.6 gives an output of shape [1, 128000, 20005], empty or of 2^31 elements or more"},
      {"upsampling by 1e300", with([](SyntheticOptions& o) { o.upsample_scale = 1e300; }),
       "scale factor is not an integer from 1 to 2^31 - 1"},
      {"upsampling by 2^40",
       with([](SyntheticOptions& o) { o.upsample_scale = double(int64_t(1) << 40); }),
       "scale factor is not an integer from 1 to 2^31 - 1"},
      {"layer -2^63", with([](SyntheticOptions& o) {
         // The most negative int64 cannot be negated without overflow; the error must print it
         // whole.
         o.detect_from = {INT64_MIN, 3};
       }),
       "'from' names layer -9223372036854775808"},
  };
  // One directory serves all cases, since outcome rewrites the same file each time.
  TempDir dir;
  for (const Case& c : cases)
    expect_refused(dir, c.what, synthetic_checkpoint(c.options), c.message);
}

}  // namespace
}  // namespace model_compiler
