// The option parser with vornserve's options and vorn-dbtest's, over arguments taken from the
// input (NUL-separated): never a throw, an error always says why and shows the usage, and an
// accepted command line leaves its tail untouched.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "option_parser.h"
#include "process/options.h"
#include "process/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  bool dbtest = data[0] & 1;
  std::vector<std::string> args =
      fuzz::split(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), '\0');

  vorn::OptionParser parser(dbtest ? "vorn-dbtest" : "vornserve");
  vorn::Settings settings;
  std::string user, host, pass;
  if (dbtest) {
    parser.addText("dbuser", &user, "sarndbuser", "Database user");
    parser.addText("dbhost", &host, "localhost", "Host IP or FQDN for database");
    parser.addText("dbpass", &pass, "", "Password for database");
  } else {
    vorn::registerOptions(parser, settings);
  }
  const std::string usage = parser.usage();
  auto out = parser.parse(args);
  switch (out.status) {
    case vorn::OptionParser::Status::Ok:
      FUZZ_CHECK(out.output.empty());
      FUZZ_CHECK(out.remaining.size() <= args.size());
      FUZZ_CHECK(std::equal(out.remaining.begin(), out.remaining.end(),
                            args.end() - static_cast<std::ptrdiff_t>(out.remaining.size())));
      break;
    case vorn::OptionParser::Status::Help:
      FUZZ_CHECK(out.output == usage);
      break;
    case vorn::OptionParser::Status::Error:
      FUZZ_CHECK(out.output.size() > usage.size() + 1);
      FUZZ_CHECK(out.output.ends_with("\n" + usage));
      // The message is one line: whatever the argument held is quoted or stands alone.
      break;
  }
  FUZZ_CHECK(parser.usage() == usage);  // parsing never changes the option list
  return 0;
}
