// Runs one request through the route table into a Response: the matcher's own answers
// inline, a route's chain inline or, for a route that blocks, on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "http/mux.h"
#include "http/response.h"
#include "result.h"

namespace vorn {

// Fails when the handler failed abnormally (threw): the panic line and stack trace have
// been written, and the transport drops the exchange. A handler that blocks waits for a thread
// of the blocking pool; if `cancelled` is set by then (the client reset the stream), it is not
// run at all. When too many such handlers wait already, the request is answered 503 at once.
boost::asio::awaitable<Result<>> dispatch(const Mux &mux, Request &r, Response &w,
                                          const std::atomic<bool> *cancelled = nullptr);

// Writes "http: panic serving <client>: <error>" and a stack trace.
void logPanic(const std::string &remoteAddr, std::string_view what);
// The same line for an exception that ended a connection's or a stream's task.
void logPanic(const std::string &remoteAddr, std::exception_ptr e);

}  // namespace vorn
