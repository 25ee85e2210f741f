// HTTP/2 on one TLS connection, framed by nghttp2: each stream is answered by a task of its
// own; frames waiting to go out are gathered into one write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/mux.h"
#include "transport/streams.h"

namespace vorn {

// Serves the connection until the client leaves or a protocol error ends it. The session's
// tasks share the stream; it is closed when the last of them ends.
boost::asio::awaitable<void> serveHttp2(std::shared_ptr<TlsStream> stream, const Mux &mux,
                                        std::string remote);

}  // namespace vorn
