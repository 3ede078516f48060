// A model library with faults that the runtime must refuse with its error instead of
// crashing: a "default" that is data, not code, and a function whose return value is not what
// its type code says.
#include <tvm/runtime/c_backend_api.h>

extern "C" {

// "default" names eight bytes of data; calling it would jump into a non-executable page.
extern const unsigned char detector_hostile_default[8] __asm__("default");
const unsigned char detector_hostile_default[8] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};

// Another exported data symbol under an ordinary name (writable data this time).
int detector_hostile_table[4] = {1, 2, 3, 4};

// Returns a null handle (or null string) under the type code given as args[0].
int detector_hostile_return_null(TVMValue* args, int* type_codes, int num_args, TVMValue* ret,
                                 int* ret_code, void*) {
  if (num_args != 1 || type_codes[0] != kTVMArgInt) {
    TVMAPISetLastError("detector_hostile_return_null: expects one integer");
    return -1;
  }
  ret->v_handle = nullptr;
  *ret_code = static_cast<int>(args[0].v_int64);
  return 0;
}

}  // extern "C"
