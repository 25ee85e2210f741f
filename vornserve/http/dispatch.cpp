#include "http/dispatch.h"

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "process/stdlog.h"

namespace vorn {

namespace asio = boost::asio;

void logPanic(const std::string &remoteAddr, std::string_view what) {
  std::string m = "http: panic serving ";
  m.append(remoteAddr);
  m.append(": ");
  m.append(what);
  m.push_back('\n');
  m.append(stackTrace());
  stdLog(m);
}

void logPanic(const std::string &remoteAddr, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    logPanic(remoteAddr, x.what());
  } catch (...) {
    logPanic(remoteAddr, "unknown exception");
  }
}

namespace {

// Calls the handler; an escaping exception is logged as a panic, and is the failure.
Result<> callHandler(const Handler &h, Response &w, Request &r) {
  try {
    h(w, r);
    return {};
  } catch (const std::exception &e) {
    logPanic(r.remoteAddr, e.what());
    return failure(e.what());
  } catch (...) {
    logPanic(r.remoteAddr, "unknown exception");
    return failure("unknown exception");
  }
}

}  // namespace

namespace {

// Requests waiting for or running on the blocking pool, in all: each holds its request and
// response, so their number is bounded, like any queue that clients fill.
constexpr int kMaxBlocking = 4096;
std::atomic<int> blockingQueued{0};

}  // namespace

asio::awaitable<Result<>> dispatch(const Mux &mux, Request &r, Response &w,
                                   const std::atomic<bool> *cancelled) {
  // "OPTIONS *" asks about the server itself, not a resource: an empty 200.
  if (r.method == "OPTIONS" && r.target == "*") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    co_return Result<>{};
  }
  Mux::Match m = mux.match(r);
  if (!m.route) {
    Mux::answer(m, w, r);
    co_return Result<>{};
  }
  const Route &route = *m.route;
  if (!route.pool) co_return callHandler(route.handler, w, r);
  if (blockingQueued.fetch_add(1, std::memory_order_relaxed) >= kMaxBlocking) {
    blockingQueued.fetch_sub(1, std::memory_order_relaxed);
    httpError(w, "503 Service Unavailable", 503);
    co_return Result<>{};
  }
  // On a thread of the pool; this frame, which owns everything referred to, waits for it.
  Result<> ok;
  co_await route.pool->run(
      [&] {
        if (!cancelled || !cancelled->load(std::memory_order_acquire))
          ok = callHandler(route.handler, w, r);
      },
      asio::use_awaitable);
  blockingQueued.fetch_sub(1, std::memory_order_relaxed);
  co_return ok;
}

}  // namespace vorn
