// The probe's view of the PostgreSQL client: a handle opened on a connection URL, a ping
// that connects, one query for the first row's single column, and close.
//
// Every wait for the server is bounded by the connect time-out (connect_timeout, from
// PGCONNECT_TIMEOUT or our default): connecting, the ping's round trip and the query each
// have that long in all, so a server that goes silent at any step cannot hold the probe.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace vorn::dbtest {

// Connect time-out when the environment sets none (PGCONNECT_TIMEOUT): a server that accepts
// and never answers must not hold the probe for ever.
inline constexpr const char *kDefaultConnectTimeout = "10";

// The client's connection parameters, in order: the URL (read as a connection string), then
// connect_timeout unless `envTimeout` (PGCONNECT_TIMEOUT's value, or null) is set, since an
// explicit parameter would hide the environment's.
std::vector<std::pair<const char *, std::string>> connectionParameters(const std::string &url,
                                                                       const char *envTimeout);

// connect_timeout read as libpq reads it: a decimal int with optional surrounding white
// space; zero or less means no limit (0 here), and a positive value under 2 counts as 2.
// Null or empty: not set, no limit. Nothing when the text is not such a number.
std::optional<int> connectTimeoutSeconds(const char *text);

class Database {
 public:
  // Prepares the handle only; the URL is not read until ping.
  explicit Database(std::string url) : url_(std::move(url)) {}
  ~Database() = default;  // deliberately does not close: see close()
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Connects from the URL and confirms that the server answers. An error's message is as the
  // client or server gave it (no trailing line feed), here and below; a server that lets
  // the time-out pass gives "timeout expired" (while connecting, after the client's own
  // words for the server it was trying).
  Result<> ping();
  // Runs `query` with no parameters and returns the first row's single column in text form.
  Result<std::string> queryFirstText(const char *query);
  // Closes the connection the handle holds, if any.
  void close();

 private:
  Result<> connect();

  std::string url_;
  PGconn *conn_ = nullptr;
  int timeout_ = 0;  // seconds each step may take; 0: no limit
};

}  // namespace vorn::dbtest
