// vorn-dbtest: connect to the appliance's database "sarndb", read the system instance
// identifier and print it. Each step is reported before the next is taken, so the last
// line printed shows how far it got.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "database.h"
#include "option_parser.h"
#include "panic.h"
#include "userinfo.h"
#include "write_all.h"

namespace {

using namespace vorn;
using namespace vorn::dbtest;

void say(const char *line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::string dbuser, dbhost, dbpass;
  OptionParser parser(argc > 0 ? argv[0] : "");
  parser.addText("dbuser", &dbuser, "sarndbuser", "Database user");
  parser.addText("dbhost", &dbhost, "localhost", "Host IP or FQDN for database");
  parser.addText("dbpass", &dbpass, "", "Password for database");
  OptionParser::Outcome parsed = parser.parse(argc, argv);
  if (parsed.status != OptionParser::Status::Ok) {
    vorn::writeAll(STDERR_FILENO, parsed.output);
    return 2;
  }

  const std::string dburl = databaseUrl(dbuser, dbpass, dbhost);

  say("connecting to db");
  Database db(dburl);

  // From here on every failure closes the handle before anything is written.
  auto fail = [&](const Error &e) {
    std::string message = redactPassword(e.message(), dbuser, dbpass, dbhost);
    db.close();
    panic(message);
  };

  if (Result<> up = db.ping(); !up) fail(up.error());
  say("connection is up");

  Result<std::string> row = db.queryFirstText("SELECT sarnid FROM instances;");
  if (!row) fail(row.error());

  std::printf("system sarnid is %s\n", row->c_str());
  std::fflush(stdout);
  // Leave at once: the connection ends with the process, without an orderly close.
  ::_exit(0);
}
