/*
 * Gives the same generic binary type whatever the bytes are.
 */
#include "sniff.h"

namespace vorn {

std::string detectContentType(std::string_view) { return "application/octet-stream"; }

}  // namespace vorn
