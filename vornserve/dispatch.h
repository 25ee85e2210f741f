// Runs one request through the route table into a Response: the matcher's own answers
// inline, a route's chain inline or, for a route that blocks, on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mux.h"
#include "response.h"

namespace vorn {

// False when the handler failed abnormally (threw): the panic line and stack trace have
// been written, and the transport drops the exchange.
boost::asio::awaitable<bool> dispatch(const Mux &mux, Request &r, Response &w);

// Threads that run handlers which block, so no event-loop thread ever waits on a service.
boost::asio::thread_pool &blockingPool();

// Writes "http: panic serving <client>: <error>" and a stack trace.
void logPanic(const std::string &remoteAddr, std::string_view what);

}  // namespace vorn
