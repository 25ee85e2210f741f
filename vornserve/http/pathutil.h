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

// Lexical clean of a slash-separated path with no trailing-slash rule: "." and ".." segments
// resolved, repeated slashes folded, a trailing "/" dropped (except for "/"); "" gives ".".
// A rooted path never climbs above "/".
std::string lexicalClean(std::string_view p);

// The last element of a slash-separated path, trailing slashes ignored; "" gives ".",
// a path of slashes alone gives "/".
std::string_view baseName(std::string_view p);

// A decoded path escaped as a relative reference: escapePath, with "./" in front when the
// first segment holds a ":" (so "a:b" is not read as a URL scheme).
std::string escapeRelativePath(std::string_view p);

}  // namespace vorn
