// The server's own diagnostics (TLS handshake errors, handler panics): plain lines on standard
// error with a "YYYY/MM/DD HH:MM:SS " local-time prefix, outside the levelled log.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Writes the prefix, `message` and a line feed unless it already ends in one, in one write.
void stdLog(std::string_view message);

// The calling thread's stack as text, one frame a line.
std::string stackTrace();

}  // namespace vorn
