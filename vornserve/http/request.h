// Filling a Request from the target of a request line (or an HTTP/2 ":path").
#pragma once

#include <string_view>

#include "http/handler.h"

namespace vorn {

// Sets target, rawPath, path, rawQuery and forceQuery from `target`: origin form ("/a%20b?q"),
// absolute form ("http://host/a?q"), "*", and for CONNECT the authority form ("host:443").
// False when the target is malformed (a bad escape, an unknown form): the request gets 400.
bool parseRequestTarget(Request &r, std::string_view target);

}  // namespace vorn
