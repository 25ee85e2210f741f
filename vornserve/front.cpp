/*
 * Binds handlers to paths on the server's mux and opens the HTTP and HTTPS listeners. Both
 * listeners pass their acceptor that same mux and a home built from the server, so the routes are
 * shared between the two protocols.
 */
#include "front.h"

#include "files/file_server.h"
#include "http/chain.h"
#include "listener.h"
#include "process/log.h"
#include "http/mux.h"
#include "server.h"
#include "system/handler.h"
#include "transport/tls_context.h"

namespace vorn {

Handler systemRoute() { return logHttp(setNoCacheHeaders(system)); }

void registerRoutes(Server &server) {
  Mux &mux = server.mux();
  mux.Handle("/vorn/latest/system/", systemRoute(), &server.blockingPool());
  mux.Handle("/", logHttp(setNoCacheHeaders(staticFiles)));
}

namespace {

// The callback holds the server by reference and picks a loop at each call, so the server must
// outlive whatever keeps the returned home.
ConnectionHome homeOf(Server &server) {
  return {[&server] { return server.nextLoop(); }, &server.memoryTrim()};
}

}  // namespace

void startHttpListener(Server &server, const std::string &address) {
  boost::asio::ip::tcp::acceptor acceptor(server.acceptLoop());
  if (Result<> bound = bindListener(acceptor, address); !bound)
    logger().fatal(bound.error().message());
  spawnHttpAcceptor(std::move(acceptor), server.mux(), homeOf(server));
}

void startHttpsListener(Server &server, const std::string &address, const std::string &certFile,
                        const std::string &keyFile) {
  // The port is taken before the key pair is loaded, so a bad certificate is reported with
  // the port already bound.
  boost::asio::ip::tcp::acceptor acceptor(server.acceptLoop());
  if (Result<> bound = bindListener(acceptor, address); !bound)
    logger().fatal(bound.error().message());
  auto tls = makeTlsContext(certFile, keyFile);
  // The next statement dereferences tls, so this relies on fatal not returning.
  if (!tls) logger().fatal(tls.error().message());
  spawnHttpsAcceptor(std::move(acceptor), std::move(*tls), server.mux(), homeOf(server));
}

}  // namespace vorn
