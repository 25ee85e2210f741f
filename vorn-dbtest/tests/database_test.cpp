#include "database.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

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

// As libpq reads connect_timeout: white space around a decimal int, at least 2 seconds, zero
// or less for no limit, anything else refused.
TEST(ConnectTimeoutSeconds, ReadAsTheClientReadsIt) {
  const std::vector<std::pair<const char *, std::optional<int>>> cases = {
      {"10", 10},
      {" 3 ", 3},
      {"\t7\n", 7},
      {"1", 2},
      {"2", 2},
      {"0", 0},
      {"-5", 0},
      {"", 0},
      {"+4", 4},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"abc", std::nullopt},
      {"5s", std::nullopt},
      {"5 5", std::nullopt},
      {" ", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999", std::nullopt}};
  for (const auto &[text, want] : cases) EXPECT_EQ(connectTimeoutSeconds(text), want) << text;
  EXPECT_EQ(connectTimeoutSeconds(nullptr), 0);
}

}  // namespace
}  // namespace vorn::dbtest
