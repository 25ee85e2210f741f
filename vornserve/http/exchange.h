// One request's way through the server, the same whatever protocol carried it. The transport
// fills the exchange's request from what it read (method, protocol, fields, client) and calls
// process(), which takes the request through the route table into the response; the
// transport then sends the response as its protocol frames it, and calls resp.sent() once the
// answer has left or the client has gone (the completion line is written then).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "http/mux.h"
#include "http/response.h"

namespace vorn {

struct Exchange {
  Request req;
  Response resp;
};

enum class Processed {
  answer,     // the response is ready to send
  malformed,  // the request target is malformed: the response is the 400 to send, after
              // which an HTTP/1 connection closes (its framing can no longer be trusted)
  dropped,    // the handler failed abnormally (logged): nothing is sent for this request
};

// Parses `target` (the request line's target or ":path") into the request, then runs the
// request through the route table: the matcher's own answers inline, a route's chain inline
// or, for a route that blocks, on the blocking pool. A request for a route that blocks waits
// for a thread of the pool; if `cancelled` is set by then (the client reset the stream), it
// is not run at all; when too many such requests wait already, it is answered 503 at once.
// The response is finished (status, Date, Content-Length, sniffed type) before it returns.
boost::asio::awaitable<Processed> process(const Mux &mux, Exchange &x, std::string_view target,
                                          const std::atomic<bool> *cancelled = nullptr);

// process() in its two steps, for a transport that runs what does not wait without a task of
// its own: begin() does all of it but for a route that blocks, which it hands back in `pooled`
// (the outcome is then still to come: from finishOnPool()).
struct Begun {
  Processed outcome;
  const Route *pooled = nullptr;
};
Begun begin(const Mux &mux, Exchange &x, std::string_view target);
boost::asio::awaitable<Processed> finishOnPool(const Route &route, Exchange &x,
                                               const std::atomic<bool> *cancelled = nullptr);

// The answer to a request that cannot be served as sent: its type and body, the same over
// every protocol.
inline constexpr std::string_view kBadRequestType = "text/plain; charset=utf-8";
inline constexpr std::string_view kBadRequestBody = "400 Bad Request";

// Writes "http: panic serving <client>: <error>" and a stack trace.
void logPanic(const std::string &remoteAddr, std::string_view what);
// The same line for an exception that ended a connection's or a stream's task.
void logPanic(const std::string &remoteAddr, std::exception_ptr e);

}  // namespace vorn
