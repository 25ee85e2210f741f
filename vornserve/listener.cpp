#include "listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <cstring>

#include "http/exchange.h"
#include "http1/session.h"
#include "http2/session.h"
#include "process/log.h"
#include "result.h"
#include "process/stdlog.h"
#include "transport/tls_context.h"

namespace vorn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Where to listen, as "host:port" names it.
struct HostPort {
  std::string host, port;
};

// "host:port", "[v6]:port" or ":port"; fails with why when it is not of that shape.
Result<HostPort> splitHostPort(const std::string &address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return failure("missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  std::string &host = hp.host;
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return failure("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return failure("too many colons in address");
  }
  return hp;
}

bool isDigits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port is empty (any free port), a decimal number up to 65535, or a service name; a sign,
// a space or a number out of range is malformed rather than reduced to some other port.
bool checkPort(const std::string &port) {
  if (port.empty()) return true;
  if (isDigits(port)) {
    std::size_t i = port.find_first_not_of('0');
    return i == std::string::npos || (port.size() - i <= 5 && std::stoul(port.substr(i)) <= 65535);
  }
  return port.front() != '+' && port.front() != '-' &&
         std::none_of(port.begin(), port.end(),
                      [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Temporary accept failures (out of descriptors or memory, an aborted handshake) are waited
// out; anything else means the listener is gone.
bool temporary(const boost::system::error_code &ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string acceptError(const tcp::acceptor &a, const boost::system::error_code &ec) {
  boost::system::error_code ignored;
  auto ep = a.local_endpoint(ignored);
  std::string addr =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return "accept tcp " + addr + ":" + std::to_string(ep.port()) + ": " + lowerFirst(ec.message());
}

// A plain HTTP/1 connection is one coroutine with one operation at a time, so it needs no
// strand; a TLS connection may turn into HTTP/2, whose reader, writer and streams must not run
// at once. The server's own loops are one thread each, which serialises them already; without
// them (an embedding program, a test) connections stay on the acceptor's executor, which
// several threads may run, and such a connection gets a strand.
template <class OnSocket>
awaitable<void> acceptLoop(tcp::acceptor acceptor, bool strand,
                           std::function<asio::any_io_executor()> loops, OnSocket onSocket) {
  std::chrono::milliseconds delay{0};
  // Made before the first accept: a pause is needed just when descriptors have run out, which
  // is no time to set up the timer's machinery.
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    asio::any_io_executor target = loops ? loops() : acceptor.get_executor();
    if (strand && !loops) {
      auto [e, s] = co_await acceptor.async_accept(asio::make_strand(target), tuple);
      ec = e;
      socket = std::move(s);
    } else {
      auto [e, s] = co_await acceptor.async_accept(target, tuple);
      ec = e;
      socket = std::move(s);
    }
    if (ec) {
      if (!temporary(ec)) logger().fatal(acceptError(acceptor, ec));
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      pause.expires_after(delay);
      co_await pause.async_wait(tuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    onSocket(std::move(socket));
  }
}

awaitable<void> serveTls(tcp::socket socket, std::shared_ptr<ssl::context> tls, const Mux &mux,
                         std::string remote) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Nothing of TLS is made before the client has sent something: a connection that stays
  // silent costs its socket and this frame, not a TLS session and its buffers. (A client that
  // leaves without a word makes the handshake fail below, as it would have.)
  if (auto [e] = co_await socket.async_wait(tcp::socket::wait_read, tuple); e) co_return;
  auto stream = std::make_shared<TlsStream>(std::move(socket), tls->native_handle());
  ErrorCode ec = co_await stream->handshake();
  if (ec) {
    stdLog("http: TLS handshake error from " + remote + ": " + ec.message());
    co_return;
  }
  if (negotiatedH2(stream->native_handle()))
    co_await serveHttp2(stream, mux, std::move(remote));
  else
    co_await serveHttp1(*stream, mux, std::move(remote));
}

// Starts serving one connection on its own executor. A task that ends by an exception has
// closed its connection as its frame unwound; the exception is logged, and every other
// connection goes on.
template <class Serve>
void spawnConnection(tcp::socket socket, MemoryTrim *trim, Serve serve) {
  if (trim) trim->opened();
  auto ex = socket.get_executor();
  std::string remote = remoteAddress(socket);
  auto task = serve(std::move(socket), remote);
  asio::co_spawn(ex, std::move(task), [remote = std::move(remote), trim](std::exception_ptr e) {
    if (e) logPanic(remote, e);
    if (trim) trim->closed();
  });
}

// An accept loop that ends by an exception ends its listener, as a failed accept does.
void listenerEnded(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    logger().fatal(x.what());
  } catch (...) {
    logger().fatal("unknown exception");
  }
}

}  // namespace

Result<> bindListener(tcp::acceptor &acceptor, const std::string &address) {
  std::string prefix = "listen tcp " + address + ": ";
  Result<HostPort> split = splitHostPort(address);
  if (!split) return failure(prefix + "address " + address + ": " + split.error().message());
  auto &[host, port] = *split;
  if (!checkPort(port)) return failure(prefix + "address " + address + ": invalid port");
  if (port.empty()) {
    port = "0";
  } else if (!isDigits(port)) {
    // A service name, looked up in the system's services database; the resolver is then
    // given only the number, so nothing else can reinterpret the text.
    const servent *service = getservbyname(port.c_str(), "tcp");
    if (service == nullptr) return failure("listen tcp: lookup tcp/" + port + ": unknown port");
    port = std::to_string(ntohs(static_cast<uint16_t>(service->s_port)));
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface, IPv6 and IPv4 alike where the host has IPv6.
    tcp::resolver resolver(acceptor.get_executor());
    const auto numeric =
        tcp::resolver::passive | tcp::resolver::numeric_host | tcp::resolver::numeric_service;
    auto results = resolver.resolve("::", port, numeric, ec);
    if (ec || results.empty()) {
      ec = {};
      results = resolver.resolve("0.0.0.0", port, numeric, ec);
    }
    if (ec || results.empty()) return failure("listen tcp: lookup tcp/" + port + ": unknown port");
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results =
        resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      std::string why = ec ? lowerFirst(ec.message()) : "no such host";
      return failure("listen tcp: lookup " + host + ": " + why, ec);
    }
    endpoint = results.begin()->endpoint();
    for (const auto &e : results)
      if (e.endpoint().address().is_v4()) {
        endpoint = e.endpoint();
        break;
      }
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failure(prefix + "socket: " + lowerFirst(ec.message()), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failure(prefix + "bind: " + lowerFirst(ec.message()), ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure(prefix + "listen: " + lowerFirst(ec.message()), ec);
  return {};
}

void spawnHttpAcceptor(tcp::acceptor acceptor, const Mux &mux, ConnectionHome home) {
  auto ex = acceptor.get_executor();
  asio::co_spawn(ex,
                 acceptLoop(std::move(acceptor), false, std::move(home.loops),
                            [&mux, trim = home.trim](tcp::socket s) {
                              spawnConnection(std::move(s), trim,
                                              [&mux](tcp::socket c, std::string r) {
                                                return serveHttp1(std::move(c), mux, std::move(r));
                                              });
                            }),
                 listenerEnded);
}

void spawnHttpsAcceptor(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls, const Mux &mux,
                        ConnectionHome home) {
  auto ex = acceptor.get_executor();
  asio::co_spawn(ex,
                 acceptLoop(std::move(acceptor), true, std::move(home.loops),
                            [&mux, tls, trim = home.trim](tcp::socket s) {
                              spawnConnection(
                                  std::move(s), trim, [&mux, &tls](tcp::socket c, std::string r) {
                                    return serveTls(std::move(c), tls, mux, std::move(r));
                                  });
                            }),
                 listenerEnded);
}

}  // namespace vorn
