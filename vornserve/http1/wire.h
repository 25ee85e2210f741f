// HTTP/1 on the wire, the server's side: the response header, and the fixed answers sent on a
// request that cannot be served.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace vorn::http1 {

// Answers sent on a request that cannot be served, just before the connection closes.
extern const std::string_view kBadRequest;
extern const std::string_view kHeaderTooLarge;

// The response header for `resp`: status line, fields, the connection's keep-alive decision
// in a "Connection" field where the version needs one, the blank line. Appended to `out`.
void writeResponseHeader(std::string &out, const Response &resp, unsigned version, bool keepAlive);

}  // namespace vorn::http1
