// HTTP/1.x on one connection: requests parsed by Beast, answered one after another in the
// order they came (pipelining keeps its order), keep-alive as the client asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "mux.h"

namespace vorn {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// The client's address as "ip:port" ("[::1]:port" for IPv6).
std::string remoteAddress(const TcpSocket &s);

// Plain HTTP: file bodies go out with sendfile.
boost::asio::awaitable<void> serveHttp1(TcpSocket socket, const Mux &mux);
// HTTP/1.1 over an established TLS stream: file bodies are read in bounded pieces.
boost::asio::awaitable<void> serveHttp1(TlsStream &stream, const Mux &mux, std::string remote);

}  // namespace vorn
