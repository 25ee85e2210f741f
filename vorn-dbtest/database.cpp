#include "database.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "quote.h"

namespace vorn::dbtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

// The client's message for the connection with `more` put after it, as the client itself
// appends its next words.
std::string clientError(PGconn *conn, std::string_view more = {}) {
  const char *m = PQerrorMessage(conn);
  return trimmed(std::string(m ? m : "").append(more));
}

// One result, cleared however the caller leaves.
struct ResultDeleter {
  void operator()(PGresult *r) const { PQclear(r); }
};
using QueryResult = std::unique_ptr<PGresult, ResultDeleter>;

// The probe reports only its own steps: the server's NOTICE and WARNING messages (from a
// view or function it runs, or from settings it applies at start-up) are dropped rather than
// written to standard error.
void dropNotice(void *, const char *) {}

// When a step gives up; none when the time-out is off.
std::optional<Clock::time_point> deadlineAfter(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(seconds);
}

enum class Wait { Ready, TimedOut };

// Waits until the socket shows one of `events` (or an error or hang-up, which the client
// then reads for itself), or until the deadline.
Result<Wait> waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  if (fd < 0) return failure("no connection to the server");
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return Wait::Ready;
    if (n < 0 && errno != EINTR)
      return failure(std::string("poll() failed: ") + std::strerror(errno));
  }
}

// Sends `query` and waits for the whole of its answer, within `seconds` (0: no limit):
// the last result, as PQexec gives it (null when the client had none to give).
Result<QueryResult> runQuery(PGconn *conn, const char *query, int seconds) {
  if (!PQsendQuery(conn, query)) return failure(clientError(conn));
  const auto deadline = deadlineAfter(seconds);
  QueryResult last;
  for (;;) {
    const int unsent = PQflush(conn);
    if (unsent < 0) return failure(clientError(conn));
    // A lost connection is reported by the next result; the client does not wait for it.
    if (unsent == 0 && (!PQisBusy(conn) || PQstatus(conn) == CONNECTION_BAD)) {
      PGresult *r = PQgetResult(conn);
      if (!r) break;
      last.reset(r);
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH ||
          PQstatus(conn) == CONNECTION_BAD)
        break;
      continue;
    }
    Result<Wait> w = waitFor(PQsocket(conn), unsent ? POLLIN | POLLOUT : POLLIN, deadline);
    if (!w) return w.error();
    if (*w == Wait::TimedOut)
      return failure("timeout expired: the server did not answer within " +
                     std::to_string(seconds) + " seconds (connect_timeout)");
    (void)PQconsumeInput(conn);  // a failure leaves the connection bad: see above
  }
  return last;
}

// The client's connect_timeout as the connection holds it: ours, or PGCONNECT_TIMEOUT's.
std::string connectTimeoutText(PGconn *conn) {
  std::string text;
  PQconninfoOption *options = PQconninfo(conn);
  for (PQconninfoOption *o = options; o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) text = o->val;
  }
  PQconninfoFree(options);
  return text;
}

}  // namespace

std::vector<std::pair<const char *, std::string>> connectionParameters(const std::string &url,
                                                                       const char *envTimeout) {
  std::vector<std::pair<const char *, std::string>> params{{"dbname", url}};
  if (!envTimeout || !*envTimeout) params.emplace_back("connect_timeout", kDefaultConnectTimeout);
  return params;
}

std::optional<int> connectTimeoutSeconds(const char *text) {
  if (!text || !*text) return 0;
  char *end;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || n != static_cast<int>(n)) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  if (n <= 0) return 0;
  return n < 2 ? 2 : static_cast<int>(n);
}

Result<> Database::connect() {
  auto params = connectionParameters(url_, std::getenv("PGCONNECT_TIMEOUT"));
  std::vector<const char *> keywords, values;
  for (const auto &[keyword, value] : params) {
    keywords.push_back(keyword);
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // Started without waiting, so that the notice processor is in place before the server's
  // first message: settings of the database or role that the server warns about at start-up
  // arrive while the connection is being made.
  conn_ = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (!conn_) return failure("out of memory");
  PQsetNoticeProcessor(conn_, dropNotice, nullptr);
  if (PQstatus(conn_) == CONNECTION_BAD) return failure(clientError(conn_));

  // The client itself reads connect_timeout only when it waits; we wait, so we read it, with
  // the client's words for a value it would refuse.
  const std::string timeoutText = connectTimeoutText(conn_);
  std::optional<int> seconds = connectTimeoutSeconds(timeoutText.c_str());
  if (!seconds)
    return failure(clientError(conn_, "invalid integer value \"" + timeoutText +
                                          "\" for connection option \"connect_timeout\""));
  timeout_ = *seconds;

  const auto deadline = deadlineAfter(timeout_);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;  // as the client's manual says
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return failure(clientError(conn_));
    Result<Wait> w =
        waitFor(PQsocket(conn_), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (!w) return w.error();
    // The client's own wording, after its words for the server it was trying.
    if (*w == Wait::TimedOut) return failure(clientError(conn_, "timeout expired"));
    state = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) return failure(clientError(conn_));
  return {};
}

Result<> Database::ping() {
  if (!conn_) {
    if (Result<> up = connect(); !up) return up;
  } else if (PQstatus(conn_) != CONNECTION_OK) {
    return failure(clientError(conn_));
  }
  // A fresh connection has just completed its start-up exchange with the server; one empty
  // round trip confirms that it still answers.
  Result<QueryResult> r = runQuery(conn_, "", timeout_);
  if (!r) return r.error();
  ExecStatusType st = PQresultStatus(r->get());
  if (st != PGRES_EMPTY_QUERY && st != PGRES_COMMAND_OK) return failure(clientError(conn_));
  return {};
}

Result<std::string> Database::queryFirstText(const char *query) {
  if (!conn_) {
    if (Result<> up = ping(); !up) return up.error();
  }
  Result<QueryResult> ran = runQuery(conn_, query, timeout_);
  if (!ran) return ran.error();
  const QueryResult &r = *ran;
  if (!r) return failure(clientError(conn_));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    // One line: severity, message and position, without the echoed query and caret.
    char *m = PQresultVerboseErrorMessage(r.get(), PQERRORS_TERSE, PQSHOW_CONTEXT_NEVER);
    Error e = failure(trimmed(m ? m : ""));
    PQfreemem(m);
    return e;
  }
  if (PQntuples(r.get()) == 0) return failure("sql: no rows in result set");
  if (PQnfields(r.get()) != 1)
    return failure("sql: expected " + std::to_string(PQnfields(r.get())) +
                   " destination arguments in Scan, not 1");
  if (PQgetisnull(r.get(), 0, 0))
    return failure("sql: Scan error on column index 0, name " + quoteText(PQfname(r.get(), 0)) +
                   ": converting NULL to string is unsupported");
  return std::string(PQgetvalue(r.get(), 0, 0),
                     static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
}

void Database::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

}  // namespace vorn::dbtest
