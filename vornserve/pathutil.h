// URL path helpers shared by the route matcher and the file server.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Lexical clean of a URL path: a leading "/" added when missing, repeated slashes folded,
// "." and ".." segments resolved (never above "/"); a trailing "/" is kept (except that the
// result is never "//"). "" gives "/".
std::string cleanPath(std::string_view p);

// Percent-encodes a decoded path for use as a URL path (as in an href or a Location).
std::string escapePath(std::string_view p);

// Decodes %XX escapes; false on a malformed escape.
bool unescapePath(std::string_view in, std::string &out);

}  // namespace vorn
