#include "database.h"

#include <cstdlib>

#include "quote.h"

namespace vorn::dbtest {
namespace {

std::string trimmed(const char *s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

// One result, cleared however the caller leaves.
struct QueryResult {
  PGresult *res;
  ~QueryResult() { PQclear(res); }
};

// The probe reports only its own steps: the server's NOTICE and WARNING messages (from a
// view or function it runs) are dropped rather than written to standard error.
void dropNotice(void *, const char *) {}

PGconn *connect(const std::string &url) {
  auto params = connectionParameters(url, std::getenv("PGCONNECT_TIMEOUT"));
  std::vector<const char *> keywords, values;
  for (const auto &[keyword, value] : params) {
    keywords.push_back(keyword);
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn *conn = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (conn) PQsetNoticeProcessor(conn, dropNotice, nullptr);
  return conn;
}

}  // namespace

std::vector<std::pair<const char *, std::string>> connectionParameters(const std::string &url,
                                                                       const char *envTimeout) {
  std::vector<std::pair<const char *, std::string>> params{{"dbname", url}};
  if (!envTimeout || !*envTimeout) params.emplace_back("connect_timeout", kDefaultConnectTimeout);
  return params;
}

Result<> Database::ping() {
  if (!conn_) conn_ = connect(url_);
  if (!conn_) return failure("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) return failure(trimmed(PQerrorMessage(conn_)));
  // A fresh connection has just completed its start-up exchange with the server; one empty
  // round trip confirms that it still answers.
  QueryResult r{PQexec(conn_, "")};
  ExecStatusType st = PQresultStatus(r.res);
  if (st != PGRES_EMPTY_QUERY && st != PGRES_COMMAND_OK)
    return failure(trimmed(PQerrorMessage(conn_)));
  return {};
}

Result<std::string> Database::queryFirstText(const char *query) {
  if (!conn_) {
    if (Result<> up = ping(); !up) return up.error();
  }
  QueryResult r{PQexec(conn_, query)};
  if (!r.res) return failure(trimmed(PQerrorMessage(conn_)));
  if (PQresultStatus(r.res) != PGRES_TUPLES_OK) {
    // One line: severity, message and position, without the echoed query and caret.
    char *m = PQresultVerboseErrorMessage(r.res, PQERRORS_TERSE, PQSHOW_CONTEXT_NEVER);
    Error e = failure(trimmed(m));
    PQfreemem(m);
    return e;
  }
  if (PQntuples(r.res) == 0) return failure("sql: no rows in result set");
  if (PQnfields(r.res) != 1)
    return failure("sql: expected " + std::to_string(PQnfields(r.res)) +
                   " destination arguments in Scan, not 1");
  if (PQgetisnull(r.res, 0, 0))
    return failure("sql: Scan error on column index 0, name " + quoteText(PQfname(r.res, 0)) +
                   ": converting NULL to string is unsupported");
  return std::string(PQgetvalue(r.res, 0, 0), static_cast<std::size_t>(PQgetlength(r.res, 0, 0)));
}

void Database::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

}  // namespace vorn::dbtest
