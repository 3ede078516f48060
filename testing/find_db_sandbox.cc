// Every test process that links this (target detector_find_db_sandbox) gets a find database of its
// own (MIOPEN_USER_DB_PATH, inherited by the processes it starts), empty at the start and removed
// as the process exits: no test reads or writes the user's, and each test process starts cold.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <test_support/temp_dir.h>

namespace test_support {
namespace {

class FindDbSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    // Removed by a static destructor, not in TearDown: the library's start-up thread stores its
    // list of problems asked while the process exits (thread-local destructors run before static
    // ones), and TearDown comes before that.
    static const TempDir dir("miopen-test-db");
    setenv("MIOPEN_USER_DB_PATH", dir.path().c_str(), 1);
  }
};

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new FindDbSandbox);

}  // namespace
}  // namespace test_support
