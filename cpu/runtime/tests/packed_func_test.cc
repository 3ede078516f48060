// Argument and return value conversions, their errors, and how calls pack their arguments.
#include <gtest/gtest.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace tvm {
namespace runtime {
namespace {

// Builds a raw TVMValue with only the int64 member set; the type code travels separately, so a
// case can pair any value with any code and the conversion alone decides whether they agree.
TVMValue IntValue(int64_t v) {
  TVMValue x;
  x.v_int64 = v;
  return x;
}
TVMValue FloatValue(double v) {
  TVMValue x;
  x.v_float64 = v;
  return x;
}
TVMValue HandleValue(void* v) {
  TVMValue x;
  x.v_handle = v;
  return x;
}
// Stores only the pointer, so the characters must outlive the value; the string literals used here
// do.
TVMValue StrValue(const char* v) {
  TVMValue x;
  x.v_str = v;
  return x;
}

// Runs a conversion and returns its result as text, or the error's message.
using Convert = std::function<std::string(const TVMArgValue&)>;

template <typename T>
std::string Show(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Each converter applies one implicit conversion of TVMArgValue and renders the result as text, so
// one table can check every target type; a throwing conversion is left to the test loop to catch.
const Convert kToInt = [](const TVMArgValue& a) { return Show(int(a)); };
const Convert kToInt64 = [](const TVMArgValue& a) { return Show(int64_t(a)); };
const Convert kToUInt64 = [](const TVMArgValue& a) { return Show(uint64_t(a)); };
const Convert kToBool = [](const TVMArgValue& a) { return Show(bool(a)); };
const Convert kToDouble = [](const TVMArgValue& a) { return Show(double(a)); };
const Convert kToString = [](const TVMArgValue& a) { return std::string(a); };
// A null handle is reported as "null" so the expected text does not rest on how the stream prints
// a null pointer.
const Convert kToHandle = [](const TVMArgValue& a) {
  void* p = a;
  return p == nullptr ? std::string("null") : Show(p);
};
// Dereferences only a non-null result and reports ndim, which shows the pointer reached the
// intended struct.
const Convert kToTensor = [](const TVMArgValue& a) {
  DLTensor* t = a;
  return t == nullptr ? std::string("null") : "ndim " + Show(t->ndim);
};
// The device type is cast to int so it prints as a number, giving "type:id" text such as the
// "10:1" the table expects.
const Convert kToDevice = [](const TVMArgValue& a) {
  DLDevice d = a;
  return Show(static_cast<int>(d.device_type)) + ":" + Show(d.device_id);
};
const Convert kToDataType = [](const TVMArgValue& a) {
  DLDataType t = a;
  return DLDataType2String(t);
};
// Module, function and array converters report only whether the result is defined, since a nullptr
// argument yields an empty object rather than an error.
const Convert kToModule = [](const TVMArgValue& a) {
  Module m = a;
  return std::string(m.defined() ? "module" : "empty");
};
const Convert kToFunc = [](const TVMArgValue& a) {
  PackedFunc f = a;
  return std::string(f == nullptr ? "empty" : "func");
};
const Convert kToNDArray = [](const TVMArgValue& a) {
  NDArray n = a;
  return std::string(n.defined() ? "array" : "empty");
};

TEST(ArgValue, ConversionsAndTheirErrors) {
  // Static, so its address stays valid for every case; it serves only as a distinct non-null
  // address.
  static char opaque;
  // Backs tensor.shape; the converters read only ndim.
  int64_t shape[2] = {2, 3};
  DLTensor tensor{};
  tensor.ndim = 2;
  tensor.shape = shape;
  // Length 4 includes an embedded NUL, so "string from bytes" passes only if the conversion uses
  // the size rather than stopping at '\0'.
  TVMByteArray bytes{"ab\0c", 4};
  TVMValue device;
  device.v_device = {kDLROCM, 1};
  TVMValue dtype;
  dtype.v_type = {kDLFloat, 32, 1};
  // Held as int64_t so kIntMax + 1 and kIntMin - 1 below are computed in 64 bits, giving
  // 2147483648 and -2147483649, just outside int, without signed overflow.
  const int64_t kIntMax = std::numeric_limits<int>::max();
  const int64_t kIntMin = std::numeric_limits<int>::min();

  // One conversion check: a value, the type code it is labelled with, the converter to apply and
  // the outcome.
  struct Case {
    const char* name;
    TVMValue value;
    int code;
    Convert convert;
    // Built with an explicit length of 4 so the expected string keeps the embedded NUL that a
    // plain literal would cut off.
    std::string expected;  // result text, or the error message when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"int from int", IntValue(-7), kTVMArgInt, kToInt, "-7", false},
      {"int at INT_MAX", IntValue(kIntMax), kTVMArgInt, kToInt, "2147483647", false},
      {"int at INT_MIN", IntValue(kIntMin), kTVMArgInt, kToInt, "-2147483648", false},
      {"int above INT_MAX", IntValue(kIntMax + 1), kTVMArgInt, kToInt,
       "value 2147483648 does not fit a 32-bit int", true},
      {"int below INT_MIN", IntValue(kIntMin - 1), kTVMArgInt, kToInt,
       "value -2147483649 does not fit a 32-bit int", true},
      {"int from float", FloatValue(1.0), kTVMArgFloat, kToInt, "expected int but got float", true},
      {"int from handle", HandleValue(&opaque), kTVMOpaqueHandle, kToInt,
       "expected int but got handle", true},
      {"int64 keeps 64 bits", IntValue(int64_t{1} << 40), kTVMArgInt, kToInt64, "1099511627776",
       false},
      {"int64 from str", StrValue("1"), kTVMStr, kToInt64, "expected int but got str", true},
      {"uint64 from int", IntValue(5), kTVMArgInt, kToUInt64, "5", false},
      {"bool from int", IntValue(2), kTVMArgInt, kToBool, "1", false},
      {"bool from nullptr", HandleValue(nullptr), kTVMNullptr, kToBool,
       "expected int but got nullptr", true},
      {"double from float", FloatValue(2.5), kTVMArgFloat, kToDouble, "2.5", false},
      {"double from int", IntValue(3), kTVMArgInt, kToDouble, "3", false},
      {"double from str", StrValue("3"), kTVMStr, kToDouble, "expected float but got str", true},
      {"string from str", StrValue("images"), kTVMStr, kToString, "images", false},
      {"string from bytes", HandleValue(&bytes), kTVMBytes, kToString, std::string("ab\0c", 4),
       false},
      {"string from data type", dtype, kTVMDataType, kToString, "float32", false},
      {"string from int", IntValue(1), kTVMArgInt, kToString, "expected str but got int", true},
      {"handle from nullptr", HandleValue(nullptr), kTVMNullptr, kToHandle, "null", false},
      {"handle from opaque", HandleValue(&opaque), kTVMOpaqueHandle, kToHandle,
       Show(static_cast<void*>(&opaque)), false},
      {"handle from tensor", HandleValue(&tensor), kTVMDLTensorHandle, kToHandle,
       Show(static_cast<void*>(&tensor)), false},
      {"handle from int", IntValue(0), kTVMArgInt, kToHandle, "expected handle but got int", true},
      {"handle from str", StrValue("x"), kTVMStr, kToHandle, "expected handle but got str", true},
      {"tensor from tensor", HandleValue(&tensor), kTVMDLTensorHandle, kToTensor, "ndim 2", false},
      {"tensor from nullptr", HandleValue(nullptr), kTVMNullptr, kToTensor, "null", false},
      {"tensor from opaque", HandleValue(&opaque), kTVMOpaqueHandle, kToTensor,
       "expected ArrayHandle but got handle", true},
      {"tensor from int", IntValue(1), kTVMArgInt, kToTensor, "expected ArrayHandle but got int",
       true},
      {"device from device", device, kDLDevice, kToDevice, "10:1", false},
      {"device from int", IntValue(10), kTVMArgInt, kToDevice, "expected DLDevice but got int",
       true},
      {"data type from data type", dtype, kTVMDataType, kToDataType, "float32", false},
      {"data type from str", StrValue("int8"), kTVMStr, kToDataType, "int8", false},
      {"data type from device", device, kDLDevice, kToDataType,
       "expected DLDataType but got DLDevice", true},
      {"module from nullptr", HandleValue(nullptr), kTVMNullptr, kToModule, "empty", false},
      {"module from int", IntValue(0), kTVMArgInt, kToModule, "expected ModuleHandle but got int",
       true},
      {"module from function", HandleValue(&opaque), kTVMPackedFuncHandle, kToModule,
       "expected ModuleHandle but got FunctionHandle", true},
      {"function from nullptr", HandleValue(nullptr), kTVMNullptr, kToFunc, "empty", false},
      {"function from str", StrValue("f"), kTVMStr, kToFunc, "expected FunctionHandle but got str",
       true},
      {"ndarray from nullptr", HandleValue(nullptr), kTVMNullptr, kToNDArray, "empty", false},
      {"ndarray from tensor", HandleValue(&tensor), kTVMDLTensorHandle, kToNDArray,
       "expected NDArrayContainer but got ArrayHandle", true},
      {"ndarray from bytes", HandleValue(&bytes), kTVMBytes, kToNDArray,
       "expected NDArrayContainer but got bytes", true},
  };
  // Each case gets a fresh TVMArgValue; success cases compare text, failure cases must throw.
  for (const Case& c : cases) {
    // Attaches the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    // The wrapper takes the code as given without checking it against the value; any mismatch
    // surfaces only when converting.
    TVMArgValue arg(c.value, c.code);
    if (!c.fails) {
      EXPECT_EQ(c.convert(arg), c.expected);
      continue;
    }
    // A failing case must throw InternalError: a normal return is recorded with the produced text,
    // and any other exception type escapes and fails the whole test.
    try {
      std::string got = c.convert(arg);
      ADD_FAILURE() << "converted to " << got << " instead of failing";
    } catch (const InternalError& e) {
      // Compares the whole message, so any change in its wording breaks these cases.
      EXPECT_EQ(e.message(), c.expected);
    }
  }
}

// Both an index at or past the count and a negative index must be refused, with the message
// echoing the index as given.
TEST(Args, IndexPastTheEndNamesTheCounts) {
  TVMValue values[2] = {IntValue(1), IntValue(2)};
  int codes[2] = {kTVMArgInt, kTVMArgInt};
  // TVMArgs views the two arrays, which must outlive it.
  TVMArgs args(values, codes, 2);
  EXPECT_EQ(int(args[1]), 2);
  for (int i : {2, 12, -1}) {
    SCOPED_TRACE(i);
    try {
      (void)args[i];
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(),
                "not enough argument passed, 2 passed but request arg[" + std::to_string(i) + "].");
    }
  }
}

// A function that reports each argument's type code, as "c0,c1,...".
PackedFunc CodeRecorder() {
  // The lambda joins the raw type codes in argument order, so the caller sees exactly how each C++
  // argument was packed.
  return PackedFunc([](TVMArgs args, TVMRetValue* rv) {
    std::string codes;
    for (int i = 0; i < args.size(); ++i) {
      // Every entry except the first is preceded by a comma; two int arguments would give "0,0".
      codes += (i ? "," : "") + std::to_string(args.type_codes[i]);
    }
    *rv = codes;
  });
}

TEST(PackedFunc, CallPacksEachKindWithItsTypeCode) {
  // A plain enum argument; the expected codes show it packs like an integer.
  enum Status { kOk = 0, kBad = 3 };
  DLTensor tensor{};
  DLDevice dev{kDLROCM, 0};
  DLDataType dtype{kDLFloat, 32, 1};
  int local = 0;
  TVMByteArray bytes{"x", 1};
  PackedFunc record = CodeRecorder();
  Module empty_module;
  std::string s = "str";
  // Mixes literals, objects, nulls and handles in one call so every argument kind is packed side
  // by side.
  std::string codes =
      record("images", &tensor, 0, int64_t{5}, dev, 1.5, 2.5f, nullptr, static_cast<void*>(&local),
             kBad, true, s, dtype, bytes, record, empty_module, static_cast<DLTensor*>(nullptr));
  // Read by position: the literal and std::string share a code, as do int, int64_t, the enum and
  // bool; the double and float share one; nullptr, the empty Module and the null DLTensor* all
  // share another.
  EXPECT_EQ(codes, "11,7,0,0,6,2,2,4,3,0,0,11,5,12,10,4,4");
}

TEST(PackedFunc, ArgumentsArriveWithTheirValues) {
  PackedFunc f([](TVMArgs args, TVMRetValue* rv) {
    // Each assignment converts by the argument's type code and would throw on a mismatch.
    std::string name = args[0];
    DLTensor* t = args[1];
    int index = args[2];
    DLDevice dev = args[3];
    *rv = name + ":" + std::to_string(t->ndim) + ":" + std::to_string(index) + ":" +
          std::to_string(dev.device_type) + "/" + std::to_string(dev.device_id);
  });
  DLTensor tensor{};
  tensor.ndim = 4;
  // The string literal, tensor pointer, int and device are packed by the call and unpacked in the
  // lambda above.
  std::string result = f("images", &tensor, 7, DLDevice{kDLROCM, 0});
  EXPECT_EQ(result, "images:4:7:10/0");
}

TEST(PackedFunc, EmptyFunctionIsNullAndRefusesCalls) {
  PackedFunc f;
  EXPECT_TRUE(f == nullptr);
  EXPECT_FALSE(static_cast<bool>(f));
  // Calling an empty function throws InternalError instead of jumping through a null body.
  EXPECT_THROW(f(1), InternalError);
  // Even a body that does nothing makes the function non-null.
  PackedFunc g([](TVMArgs, TVMRetValue*) {});
  EXPECT_TRUE(g != nullptr);
}

// A module of the test's own, to count references.
class CountedModule final : public ModuleNode {
 public:
  // The only override the runtime requires here; references are counted through Module::use_count,
  // not by this class.
  const char* type_key() const override { return "counted"; }
};

TEST(RetValue, ModuleConversionAcceptsModuleOrNullOnly) {
  Module m(make_object<CountedModule>());
  TVMRetValue rv;
  // Storing a Module shares the object and labels the value with the module handle code.
  rv = m;
  EXPECT_EQ(rv.type_code(), kTVMModuleHandle);
  Module back = rv;
  EXPECT_TRUE(back.same_as(m));

  // nullptr converts to an undefined Module instead of an error.
  rv = nullptr;
  Module none = rv;
  EXPECT_FALSE(none.defined());

  // A stored int must be refused with the type names in the message.
  rv = 3;
  try {
    Module bad = rv;
    ADD_FAILURE() << "an int converted to a module";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "expected ModuleHandle but got int");
  }
}

TEST(RetValue, HoldsOneReferenceAndMovesItToC) {
  Module m(make_object<CountedModule>());
  // Baseline: only m refers to the object.
  ASSERT_EQ(m.use_count(), 1);
  {
    TVMRetValue rv;
    rv = m;
    // The return value holds its own reference.
    EXPECT_EQ(m.use_count(), 2);
    TVMRetValue copy = rv;
    EXPECT_EQ(m.use_count(), 3);
    TVMRetValue moved = std::move(copy);
    // Moving transfers the reference, so the count is unchanged and the source is left holding
    // null.
    EXPECT_EQ(m.use_count(), 3);
    EXPECT_EQ(copy.type_code(), kTVMNullptr);
  }
  // Leaving the scope released all the references the return values held.
  EXPECT_EQ(m.use_count(), 1);

  TVMRetValue rv;
  rv = m;
  TVMValue value;
  int code = -1;
  // Hands rv's reference to the C value and empties rv, so the count stays at 2 until the C side
  // frees it.
  rv.MoveToCHost(&value, &code);
  EXPECT_EQ(code, kTVMModuleHandle);
  EXPECT_EQ(rv.type_code(), kTVMNullptr);
  EXPECT_EQ(m.use_count(), 2);  // the C side's reference
  // TVMModFree drops the handed-over reference and returns 0 on success.
  EXPECT_EQ(TVMModFree(value.v_handle), 0);
  EXPECT_EQ(m.use_count(), 1);
}

TEST(RetValue, StringsAreCopiesAndPassOnAsArguments) {
  std::string source = "yolo";
  TVMRetValue rv;
  // The string is copied in, so changing source afterwards leaves the stored "yolo" intact.
  rv = source;
  source[0] = 'Y';
  TVMRetValue copy = rv;
  // Reassigning rv does not affect copy, which holds its own string.
  rv = "other";
  EXPECT_EQ(std::string(copy), "yolo");
  EXPECT_EQ(copy.type_code(), kTVMStr);

  // Returns its first argument unchanged, so the result shows how a return value was passed on as
  // an argument.
  PackedFunc echo([](TVMArgs args, TVMRetValue* out) { *out = args[0]; });
  TVMRetValue again = echo(copy);
  EXPECT_EQ(again.type_code(), kTVMStr);
  EXPECT_EQ(std::string(again), "yolo");

  TVMByteArray bytes{"a\0b", 3};
  TVMRetValue b;
  b = bytes;
  // Bytes keep their type code and all three bytes, embedded NUL included, through a call.
  TVMRetValue echoed = echo(b);
  EXPECT_EQ(echoed.type_code(), kTVMBytes);
  EXPECT_EQ(std::string(echoed), std::string("a\0b", 3));
}

TEST(RetValue, FromCTakesObjectsAndCopiesStrings) {
  Module m(make_object<CountedModule>());
  TVMValue v;
  // The temporary copy releases its reference into a raw handle, so with the temporary gone the
  // count is still 2.
  v.v_handle = Module(m).MoveToHandle();  // one reference handed over
  EXPECT_EQ(m.use_count(), 2);
  {
    // MoveFromCHost adopts the handed-over reference without adding one; it is dropped when rv
    // leaves the scope.
    TVMRetValue rv = TVMRetValue::MoveFromCHost(v, kTVMModuleHandle);
    EXPECT_EQ(m.use_count(), 2);
  }
  EXPECT_EQ(m.use_count(), 1);

  // A writable array, so changing it afterwards shows whether rv copied the characters or kept the
  // pointer.
  char text[] = "abc";
  TVMValue s;
  s.v_str = text;
  TVMRetValue rv = TVMRetValue::MoveFromCHost(s, kTVMStr);
  text[0] = 'x';
  EXPECT_EQ(std::string(rv), "abc");
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
