// Abnormal termination: "panic: " and the message, an empty line, the stack trace of the
// failing thread, on standard error in one write; then exit status 2.
#pragma once

#include <string_view>

namespace vorn::dbtest {

[[noreturn]] void panic(std::string_view message);

}  // namespace vorn::dbtest
