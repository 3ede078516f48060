/*!
 * \file tvm/runtime/logging.h
 * \brief Log lines, fatal checks and the runtime's error types.
 *
 * Log line (LOG(INFO), LOG(WARNING), LOG(ERROR)), written to standard error in one
 * piece and flushed:
 *
 *     [HH:MM:SS] <file>:<line>: <text>\n            (INFO)
 *     [HH:MM:SS] <file>:<line>: Warning: <text>\n   (WARNING)
 *     [HH:MM:SS] <file>:<line>: Error: <text>\n     (ERROR)
 *
 * with the local wall-clock time and <file> as the compiler gives __FILE__.
 *
 * LOG(FATAL) << text throws InternalError(file, line, text). A failed check throws
 * InternalError whose message is
 *
 *     "  Check failed: " <expression> [" (" a " vs. " b ") "] ": " <streamed text>
 *
 * e.g. ICHECK_EQ(e, miopenStatusSuccess) << "miopen error: " << s gives
 * "  Check failed: e == miopenStatusSuccess (3 vs. 0) : miopen error: <s>". The compared
 * values of an enumeration print as decimal numbers.
 *
 * InternalError::what() is the banner line, a newline, then the message:
 *
 *     "InternalError: " <file> ":" <line> "\n" <message>
 */
#ifndef TVM_RUNTIME_LOGGING_H_
#define TVM_RUNTIME_LOGGING_H_

#include <tvm/runtime/c_runtime_api.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tvm {
namespace runtime {

/*! \brief Base of the runtime's errors. */
class TVM_DLL Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

/*! \brief A failed check or LOG(FATAL): carries the source file, line and message. */
class TVM_DLL InternalError : public Error {
 public:
  /*! \brief what() becomes "InternalError: <file>:<line>\n<message>". */
  InternalError(std::string file, int line, std::string message);

  /*! \brief Source file of the failed check, as __FILE__ gave it. */
  const std::string& file() const { return file_; }
  /*! \brief Source line of the failed check. */
  int line() const { return line_; }
  /*! \brief Same as line(). */
  int lineno() const { return line_; }
  /*! \brief The message alone, without the banner line. */
  const std::string& message() const { return message_; }

 private:
  std::string file_;
  int line_;
  std::string message_;
};

/*! \brief Severity of a log line. */
enum LogLevel { kLogInfo = 0, kLogWarning = 1, kLogError = 2 };

/*! \brief Collects one log line; the destructor writes it to standard error and flushes. */
class TVM_DLL LogMessage {
 public:
  LogMessage(const char* file, int line, LogLevel level = kLogInfo);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  /*! \brief Stream that receives the line's text. */
  std::ostringstream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

/*! \brief Collects a fatal message; the destructor throws InternalError with it. */
class TVM_DLL LogFatal {
 public:
  LogFatal(const char* file, int line) : file_(file), line_(line) {}
  [[noreturn]] ~LogFatal() noexcept(false);
  LogFatal(const LogFatal&) = delete;
  LogFatal& operator=(const LogFatal&) = delete;
  /*! \brief Stream that receives the message. */
  std::ostringstream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

namespace detail {

using ::tvm::runtime::LogFatal;
using ::tvm::runtime::LogMessage;

/*! \brief Prints enumerations as their decimal value, everything else as itself. */
template <typename T>
decltype(auto) LogValue(const T& v) {
  if constexpr (std::is_enum<T>::value) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_same<T, char>::value || std::is_same<T, signed char>::value ||
                       std::is_same<T, unsigned char>::value) {
    return static_cast<int>(v);
  } else if constexpr (std::is_same<T, std::nullptr_t>::value) {
    return "nullptr";
  } else {
    return static_cast<const T&>(v);
  }
}

/*! \brief " (a vs. b) " for a failed comparison. */
template <typename X, typename Y>
std::unique_ptr<std::string> LogCheckFormat(const X& x, const Y& y) {
  std::ostringstream os;
  os << " (" << LogValue(x) << " vs. " << LogValue(y) << ") ";
  return std::make_unique<std::string>(os.str());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define TVM_DEFINE_CHECK_FUNC(name, op)                                        \
  template <typename X, typename Y>                                            \
  inline std::unique_ptr<std::string> LogCheck##name(const X& x, const Y& y) { \
    if (x op y) return nullptr;                                                \
    return LogCheckFormat(x, y);                                               \
  }
TVM_DEFINE_CHECK_FUNC(_LT, <)
TVM_DEFINE_CHECK_FUNC(_GT, >)
TVM_DEFINE_CHECK_FUNC(_LE, <=)
TVM_DEFINE_CHECK_FUNC(_GE, >=)
TVM_DEFINE_CHECK_FUNC(_EQ, ==)
TVM_DEFINE_CHECK_FUNC(_NE, !=)
#undef TVM_DEFINE_CHECK_FUNC
#pragma GCC diagnostic pop

/*! \brief Returns ptr; throws InternalError "  Check not null: <expr>" when it is null. */
template <typename T>
T CheckNotNull(const char* file, int line, const char* expr, T&& ptr) {
  if (ptr == nullptr) LogFatal(file, line).stream() << "  Check not null: " << expr;
  return std::forward<T>(ptr);
}

}  // namespace detail
}  // namespace runtime
}  // namespace tvm

#define LOG_INFO ::tvm::runtime::LogMessage(__FILE__, __LINE__, ::tvm::runtime::kLogInfo).stream()
#define LOG_WARNING \
  ::tvm::runtime::LogMessage(__FILE__, __LINE__, ::tvm::runtime::kLogWarning).stream()
#define LOG_ERROR ::tvm::runtime::LogMessage(__FILE__, __LINE__, ::tvm::runtime::kLogError).stream()
#define LOG_FATAL ::tvm::runtime::LogFatal(__FILE__, __LINE__).stream()
/*! \brief LOG(INFO|WARNING|ERROR|FATAL) << text; FATAL throws InternalError. */
#define LOG(level) LOG_##level

// The if/else form keeps a following `else` of the caller bound to the caller's `if`.
#define TVM_CHECK_BINARY_OP(name, op, x, y)                                   \
  if (auto _tvm_check_msg = ::tvm::runtime::detail::LogCheck##name((x), (y)); \
      _tvm_check_msg == nullptr) {                                            \
  } else                                                                      \
    ::tvm::runtime::LogFatal(__FILE__, __LINE__).stream()                     \
        << "  Check failed: " #x " " #op " " #y << *_tvm_check_msg << ": "

/*! \brief Throws InternalError "  Check failed: <cond>: <text>" when cond is false. */
#define ICHECK(cond) \
  if (cond) {        \
  } else             \
    ::tvm::runtime::LogFatal(__FILE__, __LINE__).stream() << "  Check failed: " #cond ": "
#define ICHECK_LT(x, y) TVM_CHECK_BINARY_OP(_LT, <, x, y)
#define ICHECK_GT(x, y) TVM_CHECK_BINARY_OP(_GT, >, x, y)
#define ICHECK_LE(x, y) TVM_CHECK_BINARY_OP(_LE, <=, x, y)
#define ICHECK_GE(x, y) TVM_CHECK_BINARY_OP(_GE, >=, x, y)
#define ICHECK_EQ(x, y) TVM_CHECK_BINARY_OP(_EQ, ==, x, y)
#define ICHECK_NE(x, y) TVM_CHECK_BINARY_OP(_NE, !=, x, y)
/*! \brief Evaluates to x; throws InternalError "  Check not null: <x>" when x is null. */
#define ICHECK_NOTNULL(x) ::tvm::runtime::detail::CheckNotNull(__FILE__, __LINE__, #x, (x))

#define CHECK(cond) ICHECK(cond)
#define CHECK_LT(x, y) ICHECK_LT(x, y)
#define CHECK_GT(x, y) ICHECK_GT(x, y)
#define CHECK_LE(x, y) ICHECK_LE(x, y)
#define CHECK_GE(x, y) ICHECK_GE(x, y)
#define CHECK_EQ(x, y) ICHECK_EQ(x, y)
#define CHECK_NE(x, y) ICHECK_NE(x, y)
#define CHECK_NOTNULL(x) ICHECK_NOTNULL(x)

#endif  // TVM_RUNTIME_LOGGING_H_
