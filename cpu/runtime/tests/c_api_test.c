/* The C interface from plain C: statuses instead of exceptions, messages through
 * TVMGetLastError(). Prints what failed and exits non-zero on a failure. */
#include <stdio.h>
#include <string.h>
#include <tvm/runtime/c_backend_api.h>

static int failures = 0;

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                        \
    }                                                                    \
  } while (0)

int main(void) {
  tvm_index_t shape[2] = {2, 3};
  float src[6] = {1, 2, 3, 4, 5, 6};
  float dst[6] = {0};
  TVMArrayHandle a = NULL;
  TVMFunctionHandle f = (TVMFunctionHandle)&a;
  TVMModuleHandle m = NULL;

  EXPECT(TVMArrayAlloc(shape, 2, kDLFloat, 32, 1, kDLROCM, 0, &a) == 0);
  EXPECT(a != NULL);
  EXPECT(TVMArrayCopyFromBytes(a, src, sizeof(src)) == 0);
  EXPECT(TVMArrayCopyToBytes(a, dst, sizeof(dst)) == 0);
  EXPECT(memcmp(src, dst, sizeof(src)) == 0);

  EXPECT(TVMArrayCopyFromBytes(a, src, sizeof(src) - 4) == -1);
  EXPECT(strstr(TVMGetLastError(), "20 bytes given for an array of 24 bytes") != NULL);
  EXPECT(TVMArrayCopyToBytes(a, dst, sizeof(dst) + 4) == -1);
  EXPECT(strstr(TVMGetLastError(), "28 bytes given for an array of 24 bytes") != NULL);
  EXPECT(TVMArrayFree(a) == 0);

  EXPECT(TVMFuncGetGlobal("c_api_test.unknown", &f) == 0);
  EXPECT(f == NULL);
  EXPECT(TVMFuncGetGlobal("device_api.rocm", &f) == 0);
  EXPECT(f != NULL);
  EXPECT(TVMFuncFree(f) == 0);

  EXPECT(TVMModLoadFromFile("lib/absent.so", "", &m) == -1);
  EXPECT(strstr(TVMGetLastError(), "cannot load module library lib/absent.so: ") != NULL);

  return failures == 0 ? 0 : 1;
}
