// Every test process that links this (target detector_find_db_sandbox) gets a find database of its
// own (MIOPEN_USER_DB_PATH, inherited by the processes it starts), empty at the start and removed
// at the end: no test reads or writes the user's, and each test process starts cold.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <test_support/temp_dir.h>

#include <memory>

namespace test_support {
namespace {

class FindDbSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("miopen-test-db");
    setenv("MIOPEN_USER_DB_PATH", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new FindDbSandbox);

}  // namespace
}  // namespace test_support
