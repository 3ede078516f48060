// The per-thread MIOpen context: one per thread, bound to the runtime's stream, a grow-only
// workspace borrowed from the runtime and given back at thread end, and the status check.
#include <gtest/gtest.h>
#include <miopen/miopen.h>
#include <rocm/rocm_common.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/registry.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "conv_test_util.h"
#include "miopen_utils.h"

namespace {

using tvm::contrib::miopen::ConvEntry;
using tvm::contrib::miopen::MIOpenThreadEntry;
using tvm::runtime::DeviceAPI;

// A device interface that serves workspaces from malloc and records every workspace call as
// "alloc <bytes>" or "free <bytes>". fail_next_alloc makes the next AllocWorkspace throw.
class RecordingDeviceAPI : public DeviceAPI {
 public:
  // Every workspace call, in order; tests clear it before each step they check.
  std::vector<std::string> calls;
  // Addresses given back, so a test can match the freed block with the one it saw handed out.
  std::vector<void*> freed;
  bool fail_next_alloc = false;

  // The members below do nothing: only the workspace calls are exercised by these tests.
  void SetDevice(tvm::Device) override {}
  void* AllocDataSpace(tvm::Device, size_t, size_t, DLDataType) override { return nullptr; }
  void FreeDataSpace(tvm::Device, void*) override {}
  void CopyDataFromTo(const DLTensor*, DLTensor*, TVMStreamHandle) override {}
  void StreamSync(tvm::Device, TVMStreamHandle) override {}

  // Each request must come for a ROCm device with a type hint whose code, bits and lanes are 0.
  void* AllocWorkspace(tvm::Device dev, size_t nbytes, DLDataType type_hint) override {
    EXPECT_EQ(dev.device_type, kDLROCM);
    EXPECT_EQ(type_hint.code, 0);
    EXPECT_EQ(type_hint.bits, 0);
    EXPECT_EQ(type_hint.lanes, 0);
    calls.push_back("alloc " + std::to_string(nbytes));
    // The call is logged before the throw, so a failed reservation still appears as "alloc N".
    if (fail_next_alloc) {
      fail_next_alloc = false;
      throw std::bad_alloc();
    }
    void* p = std::malloc(nbytes);
    // The size is kept per address so FreeWorkspace can log it; at() throws for an address not
    // handed out here or already freed.
    sizes_[p] = nbytes;
    return p;
  }
  void FreeWorkspace(tvm::Device, void* ptr) override {
    calls.push_back("free " + std::to_string(sizes_.at(ptr)));
    sizes_.erase(ptr);
    freed.push_back(ptr);
    std::free(ptr);
  }

 private:
  std::map<void*, size_t> sizes_;
};

// ThreadLocal returns the same context on repeated calls, with every handle and descriptor created
// and a perf cache of capacity 10000; a second thread gets its own handle, descriptors, empty
// cache and no workspace.
TEST(MIOpenThreadEntry, OneContextPerThread) {
  MIOpenThreadEntry* main_entry = MIOpenThreadEntry::ThreadLocal();
  ASSERT_NE(main_entry, nullptr);
  EXPECT_EQ(MIOpenThreadEntry::ThreadLocal(), main_entry);
  EXPECT_NE(main_entry->handle, nullptr);
  EXPECT_NE(main_entry->conv_entry.conv_desc, nullptr);
  EXPECT_NE(main_entry->conv_entry.filter_desc, nullptr);
  EXPECT_NE(main_entry->conv_entry.input_desc, nullptr);
  EXPECT_NE(main_entry->conv_entry.output_desc, nullptr);
  EXPECT_NE(main_entry->softmax_entry.shape_desc, nullptr);
  EXPECT_NE(main_entry->rocm_api, nullptr);
  EXPECT_EQ(main_entry->conv_entry.rocm_api, main_entry->rocm_api);
  EXPECT_EQ(main_entry->conv_entry.perf_cache.capacity(), 10000u);
  // An entry put here, still present after the other thread ran and absent from that thread's
  // cache, shows the two caches are separate.
  main_entry->conv_entry.perf_cache.put({1, 2, 3}, {miopenConvolutionFwdAlgoGEMM, 0});

  conv_test::OnNewThread([main_entry] {
    MIOpenThreadEntry* other = MIOpenThreadEntry::ThreadLocal();
    EXPECT_NE(other, main_entry);
    EXPECT_EQ(MIOpenThreadEntry::ThreadLocal(), other);
    EXPECT_NE(other->handle, main_entry->handle);
    EXPECT_NE(other->conv_entry.conv_desc, main_entry->conv_entry.conv_desc);
    EXPECT_EQ(other->conv_entry.perf_cache.size(), 0u);
    EXPECT_EQ(other->conv_entry.workspace, nullptr);
  });
  EXPECT_TRUE(main_entry->conv_entry.perf_cache.contains({1, 2, 3}));
}

TEST(MIOpenThreadEntry, HandleIsBoundToTheThreadsStream) {
  // Run on the main thread and on a new one: each handle must use the ROCm stream of its own
  // thread.
  auto check = [] {
    MIOpenThreadEntry* entry = MIOpenThreadEntry::ThreadLocal();
    miopenAcceleratorQueue_t bound = nullptr;
    ASSERT_EQ(miopenGetStream(entry->handle, &bound), miopenStatusSuccess);
    EXPECT_EQ(bound, tvm::runtime::ROCMThreadEntry::ThreadLocal()->stream);
  };
  check();
  conv_test::OnNewThread(check);
}

// Each step asks for a size and lists the workspace calls it must make.
TEST(ConvEntry, WorkspaceOnlyGrows) {
  struct Step {
    size_t ask;
    std::vector<std::string> calls;
    size_t size_after;
  };
  // Trace: asking 1000 with nothing held allocates 1000; 800, 1000 and 0 fit and make no call;
  // 1001 does not fit, so the 1000-byte block is freed before 1001 bytes are allocated, never
  // holding both.
  const Step steps[] = {
      {0, {}, 0},      {1000, {"alloc 1000"}, 1000},
      {800, {}, 1000}, {1000, {}, 1000},
      {0, {}, 1000},   {1001, {"free 1000", "alloc 1001"}, 1001},
  };
  RecordingDeviceAPI api;  // outlives the entry, whose destructor gives the workspace back
  {
    ConvEntry entry;
    entry.rocm_api = &api;
    for (const Step& step : steps) {
      SCOPED_TRACE("UpdateWorkspace(" + std::to_string(step.ask) + ")");
      api.calls.clear();
      entry.UpdateWorkspace(step.ask);
      EXPECT_EQ(api.calls, step.calls);
      EXPECT_EQ(entry.workspace_size, step.size_after);
      // workspace is null exactly when the recorded size is 0.
      EXPECT_EQ(entry.workspace == nullptr, step.size_after == 0);
    }
    api.calls.clear();
    entry.CleanWorkspace();
    EXPECT_EQ(api.calls, std::vector<std::string>{"free 1001"});
    EXPECT_EQ(entry.workspace, nullptr);
    EXPECT_EQ(entry.workspace_size, 0u);

    api.calls.clear();
    entry.CleanWorkspace();  // nothing held: no runtime call
    EXPECT_TRUE(api.calls.empty());
    EXPECT_EQ(entry.workspace_size, 0u);

    // Leaves 64 bytes held so the destructor has something to give back.
    entry.UpdateWorkspace(64);
    api.calls.clear();
  }
  // Destruction gives the held workspace back.
  EXPECT_EQ(api.calls, std::vector<std::string>{"free 64"});
}

// Growing from 100 to 200 frees the old block first, then the allocation throws; the entry must
// then hold neither the freed address nor its size, and a later request reserves again.
TEST(ConvEntry, FailedReservationLeavesNoWorkspace) {
  RecordingDeviceAPI api;
  ConvEntry entry;
  entry.rocm_api = &api;
  entry.UpdateWorkspace(100);
  api.fail_next_alloc = true;
  EXPECT_THROW(entry.UpdateWorkspace(200), std::bad_alloc);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"alloc 100", "free 100", "alloc 200"}));
  EXPECT_EQ(entry.workspace, nullptr);
  EXPECT_EQ(entry.workspace_size, 0u);
  entry.UpdateWorkspace(50);  // reserves afresh
  EXPECT_NE(entry.workspace, nullptr);
  EXPECT_EQ(entry.workspace_size, 50u);
}

// At thread end the context gives its workspace back to the runtime it borrowed it from.
TEST(MIOpenThreadEntry, ThreadEndGivesWorkspaceBack) {
  using tvm::runtime::PackedFunc;
  using tvm::runtime::Registry;
  // The registered factory is saved and restored afterwards; meanwhile "device_api.rocm" hands out
  // the recording API.
  const PackedFunc original = *Registry::Get("device_api.rocm");
  RecordingDeviceAPI api;
  Registry::Register("device_api.rocm", true)
      .set_body([&api](tvm::runtime::TVMArgs, tvm::runtime::TVMRetValue* rv) {
        *rv = static_cast<void*>(&api);
      });
  void* workspace = nullptr;
  conv_test::OnNewThread([&workspace, &api] {
    MIOpenThreadEntry* entry = MIOpenThreadEntry::ThreadLocal();
    // The context created on the new thread takes its device API from the factory registered at
    // that moment.
    EXPECT_EQ(entry->rocm_api, &api);
    entry->conv_entry.UpdateWorkspace(4096);
    workspace = entry->conv_entry.workspace;
  });
  Registry::Register("device_api.rocm", true).set_body(original);
  // Both calls come from the thread's context: the free is its release at thread end, and its
  // address is the one seen inside the thread.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"alloc 4096", "free 4096"}));
  ASSERT_EQ(api.freed.size(), 1u);
  EXPECT_EQ(api.freed[0], workspace);
}

// A creation that fails leaves no context (and, under the leak checker, nothing allocated); the
// next ThreadLocal() on the thread creates it from the beginning.
TEST(MIOpenThreadEntry, FailedCreationIsRetried) {
  using tvm::runtime::PackedFunc;
  using tvm::runtime::Registry;
  const PackedFunc original = *Registry::Get("device_api.rocm");
  conv_test::OnNewThread([&original] {
    // With the factory removed, creation raises an InternalError naming it; once it is registered
    // again, the next ThreadLocal on the same thread builds a complete context and keeps returning
    // it.
    ASSERT_TRUE(Registry::Remove("device_api.rocm"));
    std::string error;
    try {
      MIOpenThreadEntry::ThreadLocal();
    } catch (const tvm::runtime::InternalError& e) {
      error = e.what();
    }
    Registry::Register("device_api.rocm").set_body(original);
    EXPECT_NE(error.find("\"device_api.rocm\""), std::string::npos) << error;
    MIOpenThreadEntry* entry = MIOpenThreadEntry::ThreadLocal();
    EXPECT_NE(entry->handle, nullptr);
    EXPECT_NE(entry->rocm_api, nullptr);
    EXPECT_EQ(MIOpenThreadEntry::ThreadLocal(), entry);
  });
  EXPECT_NE(Registry::Get("device_api.rocm"), nullptr);
}

TEST(MiopenCall, FailingStatusRaisesTheCheckWithMiopensText) {
  MIOpenThreadEntry* entry = MIOpenThreadEntry::ThreadLocal();
  try {
    // A size of 0 is a bad parameter (status 3).
    MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->conv_entry.input_desc, miopenFloat, 0, 1, 1, 1));
    FAIL() << "the check let a failing status through";
  } catch (const tvm::runtime::InternalError& err) {
    const std::string expected = std::string(
                                     "  Check failed: e == miopenStatusSuccess (3 vs. 0) : "
                                     "miopen error: ") +
                                 miopenGetErrorString(miopenStatusBadParm);
    // The message starts with two spaces, then the failed condition with both status values and
    // MIOpen's text for the status.
    EXPECT_EQ(err.message(), expected);
    EXPECT_NE(std::string(err.what()).find(expected), std::string::npos);
    // The error records this file, where MIOPEN_CALL was written.
    EXPECT_EQ(err.file(), __FILE__);
  }
  // With a size of 1 the same call succeeds and the check passes without throwing.
  EXPECT_NO_THROW(MIOPEN_CALL(
      miopenSet4dTensorDescriptor(entry->conv_entry.input_desc, miopenFloat, 1, 1, 1, 1)));
}

}  // namespace
