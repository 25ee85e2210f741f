/*
 * Checks that registerOptions ties each Settings field to an option and writes its default at
 * once, and that a later parse changes the same object, which must therefore still exist.
 */
#include "process/options.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ServerOptions, DefaultsAndEverySettingFilled) {
  Settings s;
  // Values unlike the defaults, to show that registering overwrites them.
  s.colour = false;
  s.listen = "stale";
  OptionParser p("vornserve");
  registerOptions(p, s);
  EXPECT_FALSE(s.help);
  EXPECT_TRUE(s.colour);
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(s.sockpath, "/var/run/inidb.sock");
  EXPECT_EQ(s.listen, "0.0.0.0:80");
  EXPECT_EQ(s.listentls, "0.0.0.0:443");
  EXPECT_EQ(s.cert, "cert.pem");
  EXPECT_EQ(s.key, "key.pem");
  EXPECT_EQ(s.documentRoot, "/var/www/html");

  // An option that takes a value consumes the next argument even if it starts with a dash, so -t
  // gets "-x"; "-l=" gives an empty value.
  auto r = p.parse({"-h", "-C=false", "--d", "-s", "/tmp/s", "-l=", "-t", "-x", "-c", "c", "-k=k",
                    "-r", "/srv"});
  ASSERT_EQ(r.status, OptionParser::Status::Ok) << r.output;
  EXPECT_TRUE(s.help);
  EXPECT_FALSE(s.colour);
  EXPECT_TRUE(s.debug);
  EXPECT_EQ(s.sockpath, "/tmp/s");
  EXPECT_EQ(s.listen, "");
  EXPECT_EQ(s.listentls, "-x");
  EXPECT_EQ(s.cert, "c");
  EXPECT_EQ(s.key, "k");
  EXPECT_EQ(s.documentRoot, "/srv");
}

}  // namespace
}  // namespace vorn
