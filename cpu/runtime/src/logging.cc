// Log lines and the runtime's error types.
#include <tvm/runtime/logging.h>

#include <ctime>
#include <iostream>

namespace tvm {
namespace runtime {

InternalError::InternalError(std::string file, int line, std::string message)
    : Error("InternalError: " + file + ":" + std::to_string(line) + "\n" + message),
      file_(std::move(file)),
      line_(line),
      message_(std::move(message)) {}

namespace {

const char* LevelText(LogLevel level) {
  switch (level) {
    case kLogWarning:
      return ": Warning: ";
    case kLogError:
      return ": Error: ";
    default:
      return ": ";
  }
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LogLevel level) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  stream_ << "[" << clock << "] " << file << ":" << line << LevelText(level);
}

LogMessage::~LogMessage() {
  // One write per line, so that lines of different threads do not interleave.
  stream_ << '\n';
  std::cerr << stream_.str() << std::flush;
}

LogFatal::~LogFatal() noexcept(false) { throw InternalError(file_, line_, stream_.str()); }

}  // namespace runtime
}  // namespace tvm
