// HTTP/1.x on one connection: requests parsed by Beast, answered one after another in the
// order they came (pipelining keeps its order), keep-alive as the client asks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/mux.h"
#include "transport/streams.h"

namespace vorn {

// Plain HTTP: file bodies go out with sendfile. `remote` is the client's address.
boost::asio::awaitable<void> serveHttp1(TcpSocket socket, const Mux &mux, std::string remote);
// HTTP/1.1 over another stream, such as an established TLS stream: file bodies are read in
// bounded pieces. (Made for TlsStream and MemoryStream.)
template <class S>
boost::asio::awaitable<void> serveHttp1(S &stream, const Mux &mux, std::string remote);

}  // namespace vorn
