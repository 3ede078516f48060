// Per-thread ROCm state: one entry and stream per thread, workspace pools, and the order of
// thread-local destruction.
#include <gtest/gtest.h>
#include <rocm/rocm_common.h>
#include <test_support/resident_pages.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tvm {
namespace runtime {
namespace {

const Device kRocm{kDLROCM, 0};

TEST(ROCMThreadEntry, OnePerThreadWithItsOwnStream) {
  ROCMThreadEntry* mine = ROCMThreadEntry::ThreadLocal();
  EXPECT_EQ(mine, ROCMThreadEntry::ThreadLocal());
  ASSERT_NE(mine->stream, nullptr);

  ROCMThreadEntry* theirs[2] = {nullptr, nullptr};
  hipStream_t streams[2] = {nullptr, nullptr};
  // Both threads live at once, so their entries must be distinct objects.
  std::atomic<int> ready{0};
  auto body = [&](int i) {
    theirs[i] = ROCMThreadEntry::ThreadLocal();
    streams[i] = theirs[i]->stream;
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread t0(body, 0), t1(body, 1);
  t0.join();
  t1.join();
  EXPECT_NE(theirs[0], theirs[1]);
  EXPECT_NE(theirs[0], mine);
  EXPECT_NE(streams[0], nullptr);
  EXPECT_NE(streams[0], streams[1]);
  EXPECT_NE(streams[0], mine->stream);
  EXPECT_NE(streams[1], mine->stream);
}

TEST(WorkspacePool, ReusesFreedBlocksAndAlignsThem) {
  DeviceAPI* api = DeviceAPI::Get(kRocm);
  void* a = api->AllocWorkspace(kRocm, 1000);
  void* b = api->AllocWorkspace(kRocm, 1000);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  api->FreeWorkspace(kRocm, a);
  void* c = api->AllocWorkspace(kRocm, 800);
  EXPECT_EQ(c, a) << "a freed block of the right size is reused";
  void* big = api->AllocWorkspace(kRocm, 1 << 20);
  static_cast<char*>(big)[(1 << 20) - 1] = 1;  // the whole size is usable
  api->FreeWorkspace(kRocm, big);
  api->FreeWorkspace(kRocm, c);
  api->FreeWorkspace(kRocm, b);
}

// A size the pool cannot round up to whole pages is refused by name; the pool still serves
// afterwards. (Rounding SIZE_MAX up to pages used to wrap to one page.)
TEST(WorkspacePool, RefusesSizesItCannotAllocate) {
  DeviceAPI* api = DeviceAPI::Get(kRocm);
  // (A size that rounds but cannot be allocated is refused the same way; AddressSanitizer's
  // allocator aborts on one instead of failing, so it is not in the table.)
  for (size_t bytes : {SIZE_MAX, SIZE_MAX - 4094}) {
    SCOPED_TRACE(bytes);
    try {
      void* w = api->AllocWorkspace(kRocm, bytes);
      api->FreeWorkspace(kRocm, w);
      ADD_FAILURE() << "handed out a block for " << bytes << " bytes";
    } catch (const InternalError& e) {
      EXPECT_NE(e.message().find("cannot allocate " + std::to_string(bytes) + " bytes"),
                std::string::npos)
          << e.message();
    }
  }
  void* w = api->AllocWorkspace(kRocm, 5000);
  static_cast<char*>(w)[4999] = 1;
  api->FreeWorkspace(kRocm, w);
}

// A workspace is sized for the largest need its callers may have: unlike an array, a large
// block starts on a huge-page boundary but is not committed; a page is backed when touched.
TEST(WorkspacePool, LargeBlocksAreHugePageAlignedAndBackedOnlyWhereTouched) {
  DeviceAPI* api = DeviceAPI::Get(kRocm);
  for (size_t bytes : {(size_t(5) << 20) + 12345, size_t(6) << 20}) {  // growing: no reuse
    SCOPED_TRACE(bytes);
    auto* w = static_cast<unsigned char*>(api->AllocWorkspace(kRocm, bytes));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % (size_t(2) << 20), 0u);
    const size_t untouched = test_support::missing_pages(w, bytes);
    EXPECT_GT(untouched, 0u) << "the block is committed";
    EXPECT_NE(untouched, SIZE_MAX);
    std::fill(w, w + bytes, 0x3C);  // the whole size is usable
    EXPECT_EQ(test_support::missing_pages(w, bytes), 0u);
    EXPECT_EQ(w[bytes - 1], 0x3C);
    api->FreeWorkspace(kRocm, w);
  }
}

TEST(WorkspacePool, RefusesPointersItDidNotHandOut) {
  DeviceAPI* api = DeviceAPI::Get(kRocm);
  int local = 0;
  void* mine = api->AllocWorkspace(kRocm, 64);
  struct Case {
    const char* name;
    Device dev;
    void* ptr;
  };
  const Case cases[] = {
      {"foreign pointer", kRocm, &local},
      {"other device id", Device{kDLROCM, 3}, mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      api->FreeWorkspace(c.dev, c.ptr);
      ADD_FAILURE() << "accepted";
    } catch (const InternalError& e) {
      EXPECT_NE(e.message().find("was not handed out by this thread's rocm"), std::string::npos)
          << e.message();
    }
  }
  // Another thread's pool does not know this thread's blocks.
  bool refused = false;
  std::thread other([&] {
    try {
      api->FreeWorkspace(kRocm, mine);
    } catch (const InternalError&) {
      refused = true;
    }
  });
  other.join();
  EXPECT_TRUE(refused);

  api->FreeWorkspace(kRocm, mine);
  EXPECT_THROW(api->FreeWorkspace(kRocm, mine), InternalError) << "double free";
}

// A per-thread object of a library built on the runtime: it asks for the thread's entry
// first and then takes a workspace that it gives back in its destructor.
struct BorrowingContext {
  BorrowingContext() {
    ROCMThreadEntry::ThreadLocal();
    workspace = DeviceAPI::Get(kRocm)->AllocWorkspace(kRocm, 4096);
  }
  ~BorrowingContext() {
    try {
      DeviceAPI::Get(kRocm)->FreeWorkspace(kRocm, workspace);
      returned++;
    } catch (...) {
      failed++;
    }
  }
  void* workspace = nullptr;
  static std::atomic<int> returned, failed;
};
std::atomic<int> BorrowingContext::returned{0};
std::atomic<int> BorrowingContext::failed{0};

TEST(ROCMThreadEntry, OutlivesThreadLocalsCreatedAfterIt) {
  for (int i = 0; i < 3; ++i) {
    std::thread t([] {
      thread_local BorrowingContext context;
      ASSERT_NE(context.workspace, nullptr);
    });
    t.join();
  }
  EXPECT_EQ(BorrowingContext::returned.load(), 3);
  EXPECT_EQ(BorrowingContext::failed.load(), 0);
}

TEST(DeviceAPI, CpuWorkspacesComeFromTheThreadsPool) {
  Device cpu{kDLCPU, 0};
  DeviceAPI* api = DeviceAPI::Get(cpu);
  void* a = api->AllocWorkspace(cpu, 100);
  api->FreeWorkspace(cpu, a);
  EXPECT_EQ(api->AllocWorkspace(cpu, 100), a);
  api->FreeWorkspace(cpu, a);
  EXPECT_THROW(api->FreeWorkspace(cpu, a), InternalError);
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
