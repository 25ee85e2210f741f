// The event loop and the two listeners: binding, accepting, and handing each connection to
// a task of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "mux.h"

namespace vorn {

// The server's event loops, one per core; `startLoopThreads` runs each on a thread of its
// own (once; later calls do nothing). `ioContext` is the first, which the listeners use;
// `nextLoop` hands out the loops in turn to new connections.
boost::asio::io_context &ioContext();
boost::asio::io_context &nextLoop();
void startLoopThreads();

// Binds and listens on "host:port" (an empty host: every interface). On failure returns
// false with the error's text in `error`.
bool bindListener(boost::asio::ip::tcp::acceptor &acceptor, const std::string &address,
                  std::string &error);

// Accept loops; each ends the process through the fatal log call when accepting fails for
// good. `tls` must outlive the loop.
void spawnHttpAcceptor(boost::asio::ip::tcp::acceptor acceptor, const Mux &mux);
void spawnHttpsAcceptor(boost::asio::ip::tcp::acceptor acceptor,
                        std::shared_ptr<boost::asio::ssl::context> tls, const Mux &mux);

}  // namespace vorn
