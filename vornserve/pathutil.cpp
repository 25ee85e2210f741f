/*
 * Hands paths back as they come, except that cleanPath turns an empty one into "/".
 */
#include "pathutil.h"

namespace vorn {

std::string cleanPath(std::string_view p) { return p.empty() ? "/" : std::string(p); }
std::string escapePath(std::string_view p) { return std::string(p); }
bool unescapePath(std::string_view in, std::string &out) {
  out.assign(in);
  return true;
}

}  // namespace vorn
