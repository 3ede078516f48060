// A minimal model library for the runtime's loader tests. It follows the model library
// contract: packed C functions, "default" exported through an assembler label, and a module
// returned with type code 9 handing the caller one reference.
#include <tvm/runtime/c_backend_api.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <cstdio>
#include <string>

using tvm::runtime::InternalError;
using tvm::runtime::Module;
using tvm::runtime::ModuleNode;
using tvm::runtime::Object;
using tvm::runtime::ObjectPtr;
using tvm::runtime::PackedFunc;
using tvm::runtime::String;
using tvm::runtime::TVMArgs;
using tvm::runtime::TVMRetValue;

namespace {

// The module that "default" returns. It imports the library module, which keeps this
// library (and so this class's code) loaded while the module lives.
class TestModuleNode final : public ModuleNode {
 public:
  const char* type_key() const override { return "detector_test"; }

  PackedFunc GetFunction(const String& name, const ObjectPtr<Object>& sptr_to_self) override {
    if (name == "greet") {
      return PackedFunc([sptr_to_self](TVMArgs args, TVMRetValue* rv) {
        std::string who = args[0];
        *rv = "hello " + who;
      });
    }
    return PackedFunc();
  }
};

}  // namespace

extern "C" {

// Returns args[0] + args[1] (two integers).
int detector_test_add(TVMValue* args, int* type_codes, int num_args, TVMValue* ret, int* ret_code,
                      void*) {
  if (num_args != 2 || type_codes[0] != kTVMArgInt || type_codes[1] != kTVMArgInt) {
    TVMAPISetLastError("detector_test_add: expects two integers");
    return -1;
  }
  ret->v_int64 = args[0].v_int64 + args[1].v_int64;
  *ret_code = kTVMArgInt;
  return 0;
}

// Returns the resource handle it was given (type code 3).
int detector_test_resource(TVMValue*, int*, int, TVMValue* ret, int* ret_code,
                           void* resource_handle) {
  ret->v_handle = resource_handle;
  *ret_code = kTVMOpaqueHandle;
  return 0;
}

// Returns a string in storage that the next call overwrites: the runtime must copy it.
int detector_test_name(TVMValue*, int*, int, TVMValue* ret, int* ret_code, void*) {
  static char name[16];
  std::snprintf(name, sizeof(name), "testlib");
  ret->v_str = name;
  *ret_code = kTVMStr;
  return 0;
}

// Fails a runtime check and passes the error on through the C convention.
int detector_test_check(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  try {
    TVMArgs targs(args, type_codes, num_args);
    int value = targs[0];
    ICHECK_EQ(value, 0) << "testlib wants zero";
    return 0;
  } catch (const std::exception& e) {
    TVMAPISetLastError(e.what());
    return -1;
  }
}

// "default" is a keyword in C: exported through an assembler label.
int detector_test_default(TVMValue* args, int* type_codes, int num_args, TVMValue* ret,
                          int* ret_code, void* resource_handle) __asm__("default");

int detector_test_default(TVMValue*, int*, int, TVMValue* ret, int* ret_code,
                          void* resource_handle) {
  try {
    Module module(tvm::runtime::make_object<TestModuleNode>());
    module.Import(Module::FromHandle(resource_handle));
    TVMRetValue rv;
    rv = module;
    rv.MoveToCHost(ret, ret_code);
    return 0;
  } catch (const std::exception& e) {
    TVMAPISetLastError(e.what());
    return -1;
  }
}

}  // extern "C"
