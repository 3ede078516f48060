/*
 * Exercises Checkpoint on zip archives written by the tests: a strided tensor read through a
 * hand-built pickle, broken archives and non-zip files refused with messages naming the cause and
 * the path, single flipped bytes in a real yolov5n checkpoint reported against the right entry,
 * and the structure and storage counts of that checkpoint. half_to_float is checked on one value
 * of each binary16 class.
 */
#include "checkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "network.h"
#include "pickle_writer.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::read_file;
using model_compiler_test::TempDir;
using model_compiler_test::write_file;
using model_compiler_test::write_zip;
using model_compiler_test::yolov5n_path;
using model_compiler_test::ZipEntry;

// Raw bytes of the floats in host byte order, used as storage entry contents.
std::string floats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The message of the CheckpointError that `f` throws, or "" with a test failure.
template <typename F>
std::string error_of(F f) {
  // f is expected to throw; any other exception type propagates and fails the test on its own.
  try {
    f();
  } catch (const CheckpointError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no CheckpointError";
  return "";
}

// One tensor [2, 3] viewing a 12-float storage at offset 6 with strides (1, 2).
const std::string kTinyPickle = Pickle().tensor("0", 12, {2, 3}, {1, 2}, 6).done();

TEST(Checkpoint, ReadsStridedTensorFromAnyFolderName) {
  TempDir dir;
  const std::string path = dir.file("tiny.pt");
  // The folder is "tiny", not a fixed name, so the prefix is not assumed by the reader.
  write_zip(path, {{"tiny/data.pkl", kTinyPickle},
                   {"tiny/data/0", floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
                   {"tiny/version", "3\n"}});
  Checkpoint ck(path);
  ASSERT_EQ(ck.root().kind, Value::Kind::kTensor);
  // Element (i, j) sits at 6 + i + 2 j.
  EXPECT_EQ(ck.read(ck.root().tensor), (std::vector<double>{6, 8, 10, 7, 9, 11}));
}

TEST(Checkpoint, RefusesBrokenArchives) {
  TempDir dir;
  const std::string good = floats(std::vector<float>(12, 1.0f));
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* message;
  };
  // "short storage" drops 8 bytes to leave 40 bytes. The view itself needs only up to index 11,
  // but the storage is checked against its declared 12 float32, i.e. 48 bytes. "bad pickle" uses
  // 'i', an opcode the reader refuses.
  const Case cases[] = {
      {"no pickle", {{"ck/data/0", good}}, "missing entry ck/data.pkl"},
      {"missing storage", {{"ck/data.pkl", kTinyPickle}}, "missing storage ck/data/0"},
      {"short storage",
       {{"ck/data.pkl", kTinyPickle}, {"ck/data/0", good.substr(8)}},
       "storage ck/data/0 holds 40 bytes, expected 48 (12 float32)"},
      {"not a folder", {{"data.pkl", kTinyPickle}}, "is not inside a folder"},
      {"bad pickle",
       {{"ck/data.pkl", Pickle().op('i').done()}, {"ck/data/0", good}},
       "ck/data.pkl: pickle: unsupported opcode"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("case.pt");
    write_zip(path, c.entries);
    const std::string message = error_of([&] { Checkpoint ck(path); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    // Every message must also carry the archive's path.
    EXPECT_NE(message.find(path), std::string::npos) << c.what << ": " << message;
  }
}

TEST(Checkpoint, RefusesFilesThatAreNoZip) {
  TempDir dir;
  const std::string whole = read_file(yolov5n_path());
  ASSERT_GT(whole.size(), 1000000u) << "cannot read " << yolov5n_path();
  // A zip archive ends with its end-of-central-directory record, so every prefix here, even one a
  // byte short, lacks it.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "not a checkpoint\n"},
      {"first 100 bytes", whole.substr(0, 100)},
      {"first half", whole.substr(0, whole.size() / 2)},
      {"all but the last byte", whole.substr(0, whole.size() - 1)},
  };
  for (const auto& [what, bytes] : cases) {
    const std::string path = dir.file("cut.pt");
    write_file(path, bytes);
    const std::string message = error_of([&] { Checkpoint ck(path); });
    EXPECT_NE(message.find("cannot open as a zip archive"), std::string::npos)
        << what << ": " << message;
  }
  const std::string missing = dir.file("absent.pt");
  // A file that does not exist is reported with its path.
  EXPECT_NE(error_of([&] { Checkpoint ck(missing); }).find(missing), std::string::npos);
}

// Offset of the data of zip entry `name` in the raw archive (from its local header).
size_t entry_data_offset(const std::string& zip, const std::string& name) {
  // Walks local file headers by their "PK\x03\x04" signature. The name and extra-field lengths sit
  // at offsets 26 and 28, the name at 30, and the data follows name and extra field. Returns npos
  // if no header carries the name.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    auto u16 = [&](size_t o) {
      return size_t(uint8_t(zip[at + o])) | size_t(uint8_t(zip[at + o + 1])) << 8;
    };
    const size_t name_len = u16(26), extra_len = u16(28);
    if (zip.compare(at + 30, name_len, name) == 0) return at + 30 + name_len + extra_len;
  }
  return std::string::npos;
}

TEST(Checkpoint, DetectsCorruptedBytes) {
  TempDir dir;
  const std::string whole = read_file(yolov5n_path());
  for (const char* entry : {"archive/data/0", "archive/data.pkl"}) {
    std::string bytes = whole;
    const size_t at = entry_data_offset(bytes, entry);
    ASSERT_NE(at, std::string::npos) << entry;
    // Flips one bit at byte 17 of the entry's data, once for a storage and once for the pickle.
    bytes[at + 17] ^= 0x40;
    const std::string path = dir.file("corrupt.pt");
    write_file(path, bytes);
    // The pickle is read on opening, a storage when the network takes its weights.
    const std::string message = error_of([&] {
      Checkpoint ck(path);
      build_yolov5(ck, BuildOptions());
    });
    EXPECT_NE(message.find(std::string("cannot read entry ") + entry), std::string::npos)
        << message;
  }
}

TEST(Checkpoint, ReadsYolov5n) {
  Checkpoint ck(yolov5n_path());
  std::map<DType, int> counts;
  for (const auto& [key, storage] : ck.storages()) counts[storage.dtype]++;
  // 299 + 57 + 1 + 1 = 358 storages, which the size check below confirms leaves no other dtype.
  EXPECT_EQ(counts[DType::kHalf], 299);
  EXPECT_EQ(counts[DType::kLong], 57);  // batch-norm counters
  EXPECT_EQ(counts[DType::kFloat], 1);
  EXPECT_EQ(counts[DType::kDouble], 1);
  EXPECT_EQ(ck.storages().size(), 358u);

  const Value& root = ck.root();
  ASSERT_EQ(root.kind, Value::Kind::kDict);
  // find returns nullptr for an absent key, so each lookup here also asserts that the key exists.
  EXPECT_EQ(root.find("ema")->kind, Value::Kind::kNone);
  const Value& model = *root.find("model");
  EXPECT_EQ(model.text, "models.yolo Model");
  const Value& yaml = *model.state->find("yaml");
  EXPECT_EQ(yaml.find("nc")->integer, 80);
  EXPECT_DOUBLE_EQ(yaml.find("depth_multiple")->real, 0.33);
  EXPECT_DOUBLE_EQ(yaml.find("width_multiple")->real, 0.25);
  EXPECT_EQ(yaml.find("backbone")->items.size() + yaml.find("head")->items.size(), 25u);

  // The first convolution's weight: fp16 [16, 3, 6, 6], finite and not all zero.
  const Value& layers = *model.state->find("_modules")->find("model")->state->find("_modules");
  const Value& conv = *layers.find("0")->state->find("_modules")->find("conv");
  const TensorRef& w = conv.state->find("_parameters")->find("weight")->tensor;
  EXPECT_EQ(w.storage.dtype, DType::kHalf);
  EXPECT_EQ(w.shape, (std::vector<int64_t>{16, 3, 6, 6}));
  double norm = 0;
  for (double v : ck.read(w)) {
    ASSERT_TRUE(std::isfinite(v));
    norm += v * v;
  }
  // A sum of squares above 1 shows the weights are not all zero.
  EXPECT_GT(norm, 1.0);
}

TEST(HalfToFloat, CoversEveryClass) {
  // Zero and negative zero, normal values, the largest finite value, the smallest and largest
  // subnormals, the smallest normal, and infinity.
  const std::pair<uint16_t, float> cases[] = {
      {0x0000, 0.0f},
      {0x8000, -0.0f},
      {0x3c00, 1.0f},
      {0xc000, -2.0f},
      {0x3555, 0.333251953125f},
      {0x7bff, 65504.0f},
      {0x0001, 5.9604644775390625e-8f},
      {0x03ff, 6.097555160522461e-5f},
      {0x0400, 6.103515625e-5f},
      {0x7c00, INFINITY},
  };
  for (const auto& [bits, value] : cases) {
    EXPECT_EQ(half_to_float(bits), value) << std::hex << bits;
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked separately.
    EXPECT_EQ(std::signbit(half_to_float(bits)), std::signbit(value)) << std::hex << bits;
  }
  // NaN never compares equal, so it is tested with isnan instead.
  EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
}

}  // namespace
}  // namespace model_compiler
