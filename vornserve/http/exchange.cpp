#include "http/exchange.h"

#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <vector>

#include "http/fault.h"
#include "http/request.h"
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

// At most this many kept by a thread, as many as a busy thread has streams in flight: with 64,
// a thread serving two full HTTP/2 connections made half its exchanges anew. Each holds
// little but the room of its strings (Request::clear, Response::trim): a few hundred bytes
// as they are usually used, some 40 KiB at the very most after a request and answer with 32
// long fields each, so never more than about 10 MiB a thread.
constexpr std::size_t kKeptExchanges = 256;

std::vector<std::unique_ptr<Exchange>> &keptExchanges() {
  thread_local std::vector<std::unique_ptr<Exchange>> kept;
  return kept;
}

}  // namespace

ExchangePtr takeExchange() {
  auto &kept = keptExchanges();
  if (kept.empty()) return ExchangePtr(new Exchange);
  ExchangePtr x(kept.back().release());
  kept.pop_back();
  return x;
}

void ExchangeGiveBack::operator()(Exchange *x) const {
  std::unique_ptr<Exchange> owned(x);
  owned->resp.reset(false);
  owned->resp.trim();
  owned->req.clear();
  auto &kept = keptExchanges();
  if (kept.size() < kKeptExchanges) kept.push_back(std::move(owned));
}

Begun begin(const Mux &mux, Exchange &x, std::string_view target) {
  Request &r = x.req;
  Response &w = x.resp;
  w.reset(r.method == "HEAD");
  if (!parseRequestTarget(r, target)) {
    w.Header().Set("Content-Type", kBadRequestType);
    w.WriteHeader(400);
    w.Write(kBadRequestBody);
    w.finish();
    return {Processed::malformed};
  }
  fault::at(fault::Point::exchange, r);
  // "OPTIONS *" asks about the server itself, not a resource: an empty 200.
  if (r.method == "OPTIONS" && r.target == "*") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else if (Mux::Match m = mux.match(r); !m.route) {
    Mux::answer(m, w, r);
  } else if (m.route->pool) {
    return {Processed::answer, m.route};
  } else if (!callHandler(m.route->handler, w, r)) {
    return {Processed::dropped};
  }
  w.finish();
  return {Processed::answer};
}

asio::awaitable<Processed> finishOnPool(const Route &route, Exchange &x,
                                        const std::atomic<bool> *cancelled) {
  Request &r = x.req;
  Response &w = x.resp;
  // On a thread of the pool; the caller's frame, which owns everything referred to, waits.
  bool failed = false;
  switch (co_await route.pool->run(
      [&] {
        if (!cancelled || !cancelled->load(std::memory_order_acquire))
          failed = !callHandler(route.handler, w, r);
      },
      asio::use_awaitable)) {
    case BlockingPool::Outcome::ran:
      break;
    case BlockingPool::Outcome::full:
      httpError(w, "503 Service Unavailable", 503);
      break;
    case BlockingPool::Outcome::stopped:
      failed = true;  // the pool stopped before the handler ran
      break;
  }
  if (failed) co_return Processed::dropped;
  w.finish();
  co_return Processed::answer;
}

asio::awaitable<Processed> process(const Mux &mux, Exchange &x, std::string_view target,
                                   const std::atomic<bool> *cancelled) {
  Begun b = begin(mux, x, target);
  if (!b.pooled) co_return b.outcome;
  co_return co_await finishOnPool(*b.pooled, x, cancelled);
}

}  // namespace vorn
