// The content sniffer: always an answer, judged from the first 512 bytes alone.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::string type = vorn::detectContentType(in);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(type.find_first_of("\r\n") == std::string::npos);
  if (size > 512) FUZZ_CHECK(vorn::detectContentType(in.substr(0, 512)) == type);
  return 0;
}
