#include "database.h"

#include <gtest/gtest.h>

namespace vorn::dbtest {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

Params plain(const std::vector<std::pair<const char *, std::string>> &in) {
  Params out;
  for (const auto &[k, v] : in) out.emplace_back(k, v);
  return out;
}

TEST(ConnectionParameters, DefaultTimeOutUnlessTheEnvironmentSetsOne) {
  const std::string url = "postgres://u:@h/sarndb?sslmode=disable";
  EXPECT_EQ(plain(connectionParameters(url, nullptr)),
            (Params{{"dbname", url}, {"connect_timeout", "10"}}));
  EXPECT_EQ(plain(connectionParameters(url, "")),
            (Params{{"dbname", url}, {"connect_timeout", "10"}}));
  // libpq reads PGCONNECT_TIMEOUT only for a parameter that is not given.
  EXPECT_EQ(plain(connectionParameters(url, "3")), (Params{{"dbname", url}}));
}

}  // namespace
}  // namespace vorn::dbtest
