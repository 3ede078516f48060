// The class names a checkpoint's model carries ("names": a list, or a dict by index), read
// without running anything, and their text as the library returns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "network.h"
#include "synthetic_checkpoint.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::synthetic_checkpoint;
using model_compiler_test::SyntheticOptions;
using model_compiler_test::yolov5n_path;
using model_compiler_test::zip_in_memory;
namespace s = model_compiler_test::synthetic_detail;

// A dict whose keys are integers (Python's {0: 'cow', ...}).
s::Emit by_index(const std::vector<std::pair<int64_t, std::string>>& entries) {
  // Builds the dict with pickle opcodes: an empty dict, a mark, each key and value in the order
  // given, then SETITEMS for every pair pushed since the mark; repeated keys are written as they
  // come, so the reader gets unsorted or duplicate indices unchanged.
  return [entries](Pickle& p) {
    p.op('}').mark();
    for (const auto& [k, v] : entries) {
      s::integer(k)(p);
      p.str(v);
    }
    p.op('u');
  };
}

TEST(ClassNames, OfTheReleaseCheckpoint) {
  NetworkInfo info;
  // Reads the release checkpoint file from disk; the 80 names are checked at both ends, not one by
  // one.
  read_network(yolov5n_path(), BuildOptions(), &info);
  ASSERT_EQ(info.class_names.size(), 80u);
  EXPECT_EQ(info.class_names[0], "person");
  EXPECT_EQ(info.class_names[79], "toothbrush");
  const std::string text = class_names_text(info.class_names);
  // rfind with position 0 is a starts-with check on the joined text.
  EXPECT_EQ(text.rfind("person\nbicycle\ncar\n", 0), 0u);
  // 80 names joined by '\n' give 79 line breaks, so the text has no trailing newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 79);
}

// The synthetic network has two classes.
TEST(ClassNames, ListOrDictByIndexElseNone) {
  // Each rejected shape of "names" leaves class_names empty while the read itself still succeeds;
  // the synthetic network has two classes, so one or three names are refused as well.
  const struct Case {
    const char* name;
    std::function<void(Pickle&)> names;  // null: no "names" attribute
    std::vector<std::string> expected;
  } cases[] = {
      {"list", s::list({s::text("cow"), s::text("black sheep")}), {"cow", "black sheep"}},
      {"tuple", s::tuple({s::text("cow"), s::text("sheep")}), {"cow", "sheep"}},
      {"dict by index, any order", by_index({{1, "sheep"}, {0, "cow"}}), {"cow", "sheep"}},
      {"none", nullptr, {}},
      {"None", s::none(), {}},
      {"too few", s::list({s::text("cow")}), {}},
      {"too many", s::list({s::text("a"), s::text("b"), s::text("c")}), {}},
      {"not a string", s::list({s::text("cow"), s::integer(7)}), {}},
      {"empty name", s::list({s::text("cow"), s::text("")}), {}},
      {"line break", s::list({s::text("cow"), s::text("two\nlines")}), {}},
      {"NUL", s::list({s::text("cow"), s::text(std::string("a\0b", 3))}), {}},
      {"dict index repeated", by_index({{0, "cow"}, {0, "sheep"}}), {}},
      {"dict index out of range", by_index({{0, "cow"}, {2, "sheep"}}), {}},
      {"dict with string keys", s::dict({{"0", s::text("cow")}, {"1", s::text("sheep")}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticOptions options;
    // A null `names` leaves the attribute out entirely, unlike the "None" case, which stores
    // Python None.
    if (c.names) options.model_attributes.push_back({"names", c.names});
    NetworkInfo info;
    // The checkpoint is zipped and read in memory; "synthetic.pt" is only the name the reader
    // reports.
    read_network_in_memory("synthetic.pt", zip_in_memory(synthetic_checkpoint(options)),
                           BuildOptions(), &info);
    EXPECT_EQ(info.class_names, c.expected);
  }
  // class_names_text joins with '\n' and adds nothing after the last name; an empty list gives "".
  EXPECT_EQ(class_names_text({"cow", "black sheep"}), "cow\nblack sheep");
  EXPECT_EQ(class_names_text({}), "");
}

}  // namespace
}  // namespace model_compiler
