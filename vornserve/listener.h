// The listeners: binding, accepting, and handing each connection to a task of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "http/mux.h"
#include "process/memory_trim.h"
#include "result.h"

namespace vorn {

// Binds and listens on "host:port" (an empty host: every interface); fails with the error's
// text.
Result<> bindListener(boost::asio::ip::tcp::acceptor &acceptor, const std::string &address);

// Where accepted connections live: an executor for each new connection (the server's loops in
// turn; empty: they stay on the acceptor's own executor), and the memory policy told as each
// opens and ends (none: nobody is told).
struct ConnectionHome {
  std::function<boost::asio::any_io_executor()> loops;
  MemoryTrim *trim = nullptr;
};

// Accept loops; each ends the process through the fatal log call when accepting fails for
// good. Every connection of the HTTPS loop shares the TLS context; the last one keeps it.
void spawnHttpAcceptor(boost::asio::ip::tcp::acceptor acceptor, const Mux &mux,
                       ConnectionHome home = {});
void spawnHttpsAcceptor(boost::asio::ip::tcp::acceptor acceptor,
                        std::shared_ptr<boost::asio::ssl::context> tls, const Mux &mux,
                        ConnectionHome home = {});

}  // namespace vorn
