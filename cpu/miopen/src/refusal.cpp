// The refusal report: one line on standard error when the log level shows errors.
#include "refusal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace miopen_cpu {
namespace {

// MIOpen's levels.
constexpr int kLevelDefault =
    kLogLevelWarnings;  // what 0 and an unset variable mean in a release build

// What kind of refusal a status is, in words.
const char* kind(miopenStatus_t status) {
  switch (status) {
    case miopenStatusBadParm:
      return "bad parameter";
    case miopenStatusNotImplemented:
      return "not implemented";
    case miopenStatusAllocFailed:
      return "allocation failed";
    case miopenStatusInternalError:
      return "internal error";
    default:
      return miopenGetErrorString(status);
  }
}

}  // namespace

int log_level() {
  const char* text = std::getenv("MIOPEN_LOG_LEVEL");
  if (!text || !*text) return kLevelDefault;
  char* end = nullptr;
  const long level = std::strtol(text, &end, 10);
  if (*end != '\0' || level <= 0) return kLevelDefault;
  return level > 7 ? 7 : static_cast<int>(level);
}

miopenStatus_t refuse(miopenStatus_t status, const char* function, const char* format, ...) {
  if (log_level() < kLogLevelErrors) return status;
  // Formatted into a fixed buffer and written at once: no allocation (this may report an
  // allocation failure) and one line even when several threads refuse at the same time.
  char line[512];
  int used = std::snprintf(line, sizeof line, "MIOpen Error: %s: %s: ", function, kind(status));
  if (used < 0) return status;
  if (size_t(used) < sizeof line) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);
  }
  std::fprintf(stderr, "%s\n", line);
  return status;
}

}  // namespace miopen_cpu
