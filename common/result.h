// How our functions report failure: a Result<T> holds the value or the Error that kept it
// from being made. Result<> (that is, Result<void>) is success or an Error.
//
//   Result<std::string> readText(const std::string &path);
//   if (auto text = readText(p)) use(*text); else log(text.error().message());
//
// A function succeeds with `return value;` (or `return {};` for Result<>) and fails with
// `return failure("what went wrong")`; `failure(text, errno)` and `failure(text, errorCode)`
// keep the system's error beside the text, `failure(errorCode)` and `errnoFailure(errno)`
// have only the code.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

// Why something failed: the text to show, and the system's error behind it where there is
// one. An error known only by its code has the code's own message as its text.
class Error {
 public:
  Error() = default;  // what Result::error() gives when there is none
  Error(std::string message, boost::system::error_code code)
      : message_(std::move(message)), code_(code) {}
  // Out of line: inlined into a coroutine that hands back a Result without an error, GCC 12
  // with the sanitizers warns that the string it never moves may be uninitialised.
  [[gnu::noinline]] Error(Error &&o) noexcept : message_(std::move(o.message_)), code_(o.code_) {}
  Error(const Error &) = default;
  Error &operator=(const Error &) = default;
  Error &operator=(Error &&) noexcept = default;

  std::string message() const { return message_.empty() && code_ ? code_.message() : message_; }
  const boost::system::error_code &code() const { return code_; }

 private:
  std::string message_;
  boost::system::error_code code_;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

inline Error failure(std::string message) { return Error(std::move(message), {}); }
// `err` is an errno value.
inline Error failure(std::string message, int err) {
  return Error(std::move(message),
               boost::system::error_code(err, boost::system::system_category()));
}
inline Error failure(std::string message, boost::system::error_code code) {
  return Error(std::move(message), code);
}
inline Error failure(boost::system::error_code code) { return Error({}, code); }
// An error known by its errno value alone.
inline Error errnoFailure(int err) {
  return failure(boost::system::error_code(err, boost::system::system_category()));
}

// What Result::value() throws when there is no value (found by argument-dependent lookup).
[[noreturn]] inline void throw_exception_from_error(const Error &e,
                                                    const boost::source_location &) {
  throw std::runtime_error(e.message());
}

}  // namespace vorn
