// The byte streams a connection is served over: plain TCP, and TLS on top of it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

namespace vorn {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

inline TcpSocket &lowest(TcpSocket &s) { return s; }
inline TcpSocket &lowest(TlsStream &s) { return s.next_layer(); }

// The client's address as "ip:port" ("[::1]:port" for IPv6).
std::string remoteAddress(const TcpSocket &s);

}  // namespace vorn
