// Loading model libraries: the test library's functions and "default", and the loader's
// errors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/registry.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tvm {
namespace runtime {
namespace {

const char* kTestLib = DETECTOR_RUNTIME_TESTLIB;

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A scratch folder, removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/runtime_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    files_.push_back(file);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

std::string LoadError(const std::string& file, const std::string& format) {
  try {
    Module::LoadFromFile(file, format);
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(Module, LoadsLibraryAndCallsExportedFunctions) {
  Module lib = Module::LoadFromFile(kTestLib, "");
  EXPECT_STREQ(lib->type_key(), "library");
  PackedFunc add = lib.GetFunction("detector_test_add");
  ASSERT_NE(add, nullptr);
  int sum = add(2, 3);
  EXPECT_EQ(sum, 5);

  // A string that the callee returns is copied before its storage goes.
  std::string name = lib.GetFunction("detector_test_name")();
  EXPECT_EQ(name, "testlib");

  // The resource handle is the library module's own handle.
  void* resource = lib.GetFunction("detector_test_resource")();
  EXPECT_EQ(resource, lib.get());
}

TEST(Module, UnknownAndForeignNamesGiveEmptyFunctions) {
  Module lib = Module::LoadFromFile(kTestLib);
  EXPECT_EQ(lib.GetFunction("no_such_symbol"), nullptr);
  EXPECT_EQ(lib->GetFunction("no_such_symbol", true), nullptr);
  // The runtime's own exports are reachable through dlsym but are not the library's.
  EXPECT_EQ(lib.GetFunction("TVMArrayAlloc"), nullptr);
}

TEST(Module, DefaultReturnsModuleThatOutlivesTheLibraryModule) {
  PackedFunc greet;
  {
    Module lib = Module::LoadFromFile(kTestLib, "");
    PackedFunc factory = lib->GetFunction("default", false);
    ASSERT_NE(factory, nullptr);
    TVMRetValue rv = factory(DLDevice{kDLROCM, 0});
    EXPECT_EQ(rv.type_code(), kTVMModuleHandle);
    Module made = rv;
    EXPECT_STREQ(made->type_key(), "detector_test");
    // The made module offers its own function, and the library's only through imports.
    EXPECT_EQ(made.GetFunction("detector_test_add", false), nullptr);
    EXPECT_NE(made.GetFunction("detector_test_add", true), nullptr);
    greet = made.GetFunction("greet");
    ASSERT_NE(greet, nullptr);
  }
  // Only the function is left; it holds the made module, which holds the library module.
  std::string hello = greet("cow");
  EXPECT_EQ(hello, "hello cow");
  // The last reference goes from inside library code (the function's body); the library's
  // code must still be there when that destructor returns.
  greet = nullptr;
  EXPECT_TRUE(IsLoaded(kTestLib));
}

TEST(Module, CalleeErrorsBecomeInternalErrors) {
  Module lib = Module::LoadFromFile(kTestLib);
  try {
    lib.GetFunction("detector_test_add")("two", 3);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("detector_test_add: expects two integers"), std::string::npos)
        << e.message();
  }
  // A check that failed inside the library keeps its file, line and message.
  try {
    lib.GetFunction("detector_test_check")(5);
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "  Check failed: value == 0 (5 vs. 0) : testlib wants zero");
    EXPECT_NE(e.file().find("testlib.cc"), std::string::npos) << e.file();
    EXPECT_GT(e.line(), 0);
  }
}

TEST(Module, LoaderErrorsNameFileAndReason) {
  ScratchDir dir;
  std::string text_file = dir.Write("not_a_library.so", "this is not a shared object\n");
  std::string other = dir.Write("model.xyz", "");

  struct Case {
    std::string file, format, expected_start, expected_part;
  };
  const Case cases[] = {
      {"lib/yolov5s_missing.so", "",
       "cannot load module library lib/yolov5s_missing.so: ", "No such file"},
      {text_file, "", "cannot load module library " + text_file + ": ", "not_a_library.so"},
      {other, "", "  Check failed: ", "unknown format 'xyz'"},
      {kTestLib, "xyz", "  Check failed: ", "unknown format 'xyz'"},
      {"no_extension", "", "  Check failed: ", "unknown format ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.format);
    std::string message = LoadError(c.file, c.format);
    EXPECT_EQ(message.compare(0, c.expected_start.size(), c.expected_start), 0) << message;
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
  }
}

TEST(Module, CInterfaceLoadsAndCalls) {
  TVMModuleHandle mod = nullptr;
  ASSERT_EQ(TVMModLoadFromFile(kTestLib, "so", &mod), 0) << TVMGetLastError();
  TVMFunctionHandle add = nullptr;
  ASSERT_EQ(TVMModGetFunction(mod, "detector_test_add", 0, &add), 0);
  ASSERT_NE(add, nullptr);
  TVMValue args[2];
  args[0].v_int64 = 20;
  args[1].v_int64 = 22;
  int codes[2] = {kTVMArgInt, kTVMArgInt};
  TVMValue ret;
  int ret_code = -1;
  ASSERT_EQ(TVMFuncCall(add, args, codes, 2, &ret, &ret_code), 0);
  EXPECT_EQ(ret_code, kTVMArgInt);
  EXPECT_EQ(ret.v_int64, 42);

  TVMFunctionHandle missing = &ret;
  EXPECT_EQ(TVMModGetFunction(mod, "no_such_symbol", 1, &missing), 0);
  EXPECT_EQ(missing, nullptr);

  EXPECT_EQ(TVMFuncFree(add), 0);
  EXPECT_EQ(TVMModFree(mod), 0);

  EXPECT_EQ(TVMModLoadFromFile("lib/absent.so", "", &mod), -1);
  EXPECT_NE(std::string(TVMGetLastError()).find("cannot load module library lib/absent.so: "),
            std::string::npos)
      << TVMGetLastError();
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
