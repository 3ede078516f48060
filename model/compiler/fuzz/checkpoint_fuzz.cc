// libFuzzer target: the compiler's front end (read, check, build the network) over hostile
// input. A clean refusal is a CheckpointError or a NetworkError; anything else escaping, a
// crash, a sanitizer report or a leak is a finding.
//
// The first byte chooses what the rest is. Even: a whole checkpoint file. Odd: its data.pkl
// alone, packed into a zip with the synthetic checkpoint's storages, so that mutations of the
// pickle reach the unpickler and the network builder instead of the zip's checksums.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "network.h"
#include "synthetic_checkpoint.h"
#include "test_util.h"

// libzip converts every entry's DOS time through mktime, which looks up the local time zone
// file on each call unless TZ is set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace model_compiler;
  using namespace model_compiler_test;
  if (size < 1) return 0;
  static const std::vector<ZipEntry> synthetic = synthetic_checkpoint();
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::vector<ZipEntry> entries = synthetic;
    entries[0].data = std::move(bytes);  // synthetic/data.pkl
    bytes = zip_in_memory(entries);
  }
  try {
    read_network_in_memory("fuzz.pt", std::move(bytes), BuildOptions());
  } catch (const CheckpointError&) {
  } catch (const NetworkError&) {
  }
  return 0;
}
