#include "userinfo.h"

#include <gtest/gtest.h>

namespace vorn::dbtest {
namespace {

TEST(DatabaseUrl, UserAndPasswordEncodedHostAsGiven) {
  struct Case {
    std::string user, pass, host, url;
  };
  const Case cases[] = {
      {"sarndbuser", "", "localhost", "postgres://sarndbuser:@localhost/sarndb?sslmode=disable"},
      {"u", "p", "127.0.0.1:6543", "postgres://u:p@127.0.0.1:6543/sarndb?sslmode=disable"},
      {"a@b", "p@ss/w?rd#1%:x", "db",
       "postgres://a%40b:p%40ss%2Fw%3Frd%231%25%3Ax@db/sarndb?sslmode=disable"},
      {"u", "sp ace+~._-", "[::1]:5",
       "postgres://u:sp%20ace%2B~._-@[::1]:5/sarndb?sslmode=disable"},
      {"u", "\xc3\xa9", "h", "postgres://u:%C3%A9@h/sarndb?sslmode=disable"},
  };
  for (const Case &c : cases) EXPECT_EQ(databaseUrl(c.user, c.pass, c.host), c.url) << c.pass;
}

TEST(RedactPassword, MasksEchoedUrlAndUserInfo) {
  const std::string user = "u", pass = "s3cr:t@", host = "[::1";
  const std::string url = databaseUrl(user, pass, host);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"bad URI: \"" + url + "\"", "bad URI: \"postgres://u:xxxxx@[::1/sarndb?sslmode=disable\""},
      {"at u:s3cr%3At%40@ and again u:s3cr%3At%40@", "at u:xxxxx@ and again u:xxxxx@"},
      {"password authentication failed for user \"u\"",
       "password authentication failed for user \"u\""},
  };
  for (const Case &c : cases) EXPECT_EQ(redactPassword(c.in, user, pass, host), c.out);
  EXPECT_EQ(redactPassword("x " + databaseUrl(user, "", host), user, "", host),
            "x " + databaseUrl(user, "", host));
}

}  // namespace
}  // namespace vorn::dbtest
