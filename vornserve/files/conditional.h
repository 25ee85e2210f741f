// Conditional requests against a modification time. The file server sends no entity tags,
// so a tag in If-Match, If-None-Match or If-Range never matches; only "*" does.
#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"

namespace vorn {

// A modification time; zero (or the epoch) counts as unknown.
struct ModTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  bool known() const { return seconds != 0 || nanos != 0; }
};

enum class Precondition {
  proceed,             // serve the request (honouring `range`)
  notModified,         // answer 304
  preconditionFailed,  // answer 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::proceed;
  std::string range;  // the Range header to honour; empty when there is none or If-Range failed
};

// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range, in the order
// the HTTP rules give them precedence.
PreconditionResult checkPreconditions(const Request &r, const HeaderMap &responseHeader,
                                      ModTime modified);

// Only If-Modified-Since (directory listings): true when it says the client's copy is current.
bool notModifiedSince(const Request &r, ModTime modified);

}  // namespace vorn
