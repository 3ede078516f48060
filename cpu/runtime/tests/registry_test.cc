// The global function table: registration, the override rule, lookups and removal.
#include <gtest/gtest.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/registry.h>

#include <algorithm>
#include <string>

namespace tvm {
namespace runtime {
namespace {

// Registered during this executable's static initialisation, before main.
TVM_REGISTER_GLOBAL("runtime_test.static_add").set_body([](TVMArgs args, TVMRetValue* rv) {
  // Arguments are converted to int, so a non-integer argument throws before the sum is taken.
  int a = args[0];
  int b = args[1];
  *rv = a + b;
});

TEST(Registry, StaticRegistrationIsVisibleInMain) {
  // Returns a pointer into the registry, or null when no entry with a body has this name.
  const PackedFunc* f = Registry::Get("runtime_test.static_add");
  ASSERT_NE(f, nullptr);
  int sum = (*f)(2, 40);
  EXPECT_EQ(sum, 42);
}

TEST(Registry, UnknownNameGivesNull) {
  EXPECT_EQ(Registry::Get("runtime_test.no_such_function"), nullptr);
  // Removing an unknown name reports false rather than throwing.
  EXPECT_FALSE(Registry::Remove("runtime_test.no_such_function"));
}

TEST(Registry, SecondRegistrationNeedsOverride) {
  const std::string name = "runtime_test.override";
  Registry::Register(name).set_body([](TVMArgs, TVMRetValue* rv) { *rv = 1; });
  const PackedFunc* first = Registry::Get(name);
  ASSERT_NE(first, nullptr);

  try {
    // A second registration without override throws with the name in the message and leaves the
    // first body in place.
    Registry::Register(name);
    ADD_FAILURE() << "second registration without override accepted";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find(name), std::string::npos) << e.message();
  }
  int still = (*Registry::Get(name))();
  EXPECT_EQ(still, 1);

  // With override true the existing entry gets the new body, so the pointer taken earlier stays
  // valid and now calls it.
  Registry::Register(name, true).set_body([](TVMArgs, TVMRetValue* rv) { *rv = 2; });
  int replaced = (*Registry::Get(name))();
  EXPECT_EQ(replaced, 2);
  int through_old_pointer = (*first)();
  EXPECT_EQ(through_old_pointer, 2);

  EXPECT_TRUE(Registry::Remove(name));
  // After removal the name is unknown to Get again.
  EXPECT_EQ(Registry::Get(name), nullptr);
  // Once removed, the name may be registered again without override.
  Registry::Register(name).set_body([](TVMArgs, TVMRetValue* rv) { *rv = 3; });
  EXPECT_TRUE(Registry::Remove(name));
}

TEST(Registry, EntryWithoutBodyIsNotFound) {
  // An entry with no body is invisible to Get yet still exists for Remove.
  Registry::Register("runtime_test.no_body");
  EXPECT_EQ(Registry::Get("runtime_test.no_body"), nullptr);
  EXPECT_TRUE(Registry::Remove("runtime_test.no_body"));
}

TEST(Registry, ListNamesIsSortedAndComplete) {
  std::vector<std::string> names = Registry::ListNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* expected : {"runtime_test.static_add", "runtime.module.loadfile_so",
                               "device_api.rocm", "device_api.cpu"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST(Registry, TypedBodyConvertsAndChecksArguments) {
  // set_body_typed converts packed arguments to the lambda's parameter types; a wrong count or
  // type throws InternalError.
  Registry::Register("runtime_test.typed").set_body_typed([](int a, const std::string& s) {
    return s + std::to_string(a);
  });
  const PackedFunc* f = Registry::Get("runtime_test.typed");
  ASSERT_NE(f, nullptr);
  std::string r = (*f)(7, "n");
  EXPECT_EQ(r, "n7");
  EXPECT_THROW((*f)(7), InternalError);
  EXPECT_THROW((*f)("n", 7), InternalError);
  Registry::Remove("runtime_test.typed");
}

TEST(Registry, DeviceInterfacesAreHandles) {
  for (DLDeviceType type : {kDLCPU, kDLROCM}) {
    SCOPED_TRACE(type);
    // Each device's interface is looked up under "device_api." plus its name.
    const PackedFunc* f = Registry::Get(std::string("device_api.") + DeviceName(type));
    ASSERT_NE(f, nullptr);
    TVMRetValue rv = (*f)();
    EXPECT_EQ(rv.type_code(), kTVMOpaqueHandle);
    // The opaque handle must be the same pointer DeviceAPI::Get returns for that device.
    void* api = rv;
    EXPECT_EQ(api, DeviceAPI::Get(Device{type, 0}));
  }
  // For CUDA here, passing true yields null where the default call throws.
  EXPECT_EQ(DeviceAPI::Get(Device{kDLCUDA, 0}, true), nullptr);
  EXPECT_THROW(DeviceAPI::Get(Device{kDLCUDA, 0}), InternalError);
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
