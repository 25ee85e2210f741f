// JSON text: strings escaped so that the document is safe to embed in HTML, and the
// indented layout of our documents (four spaces a level, no trailing line feed).
#pragma once

#include <string>
#include <string_view>

namespace vorn::json {

// Appends `s` as a JSON string in double quotes. Quote, backslash, \n \r \t are escaped
// as such; other control bytes and < > & as \u00XX; U+2028 and U+2029 as \u2028 and \u2029;
// every byte that is not part of valid UTF-8 as \ufffd. All else, DEL included, is copied.
void appendString(std::string &out, std::string_view s);

// Appends a line feed and `level` times four spaces.
void newline(std::string &out, int level);

}  // namespace vorn::json
