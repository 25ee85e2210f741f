/*
 * Formats a socket's peer as address:port text, bracketing IPv6.
 */
#include "transport.h"

namespace vorn {

std::string remoteAddress(const TcpSocket &s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  // The peer may already have disconnected; that gives an empty string, not an exception.
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6()) {
    if (a.to_v6().is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string() +
             ":" + std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace vorn
