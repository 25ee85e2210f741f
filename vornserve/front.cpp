#include "front.h"

#include "chain.h"
#include "listener.h"
#include "log.h"
#include "mux.h"
#include "system_handler.h"
#include "tls_context.h"

namespace vorn {

void registerRoutes() {
  Mux &mux = serverMux();
  mux.Handle("/vorn/latest/system/", logHttp(setNoCacheHeaders(system)), /*blocking=*/true);
  mux.Handle("/", logHttp(setNoCacheHeaders(staticFiles)));
}

void startHttpListener(const std::string &address) {
  boost::asio::ip::tcp::acceptor acceptor(ioContext());
  std::string error;
  if (!bindListener(acceptor, address, error)) logger().fatal(error);
  spawnHttpAcceptor(std::move(acceptor), serverMux());
  startLoopThreads();
}

void startHttpsListener(const std::string &address, const std::string &certFile,
                        const std::string &keyFile) {
  // The port is taken before the key pair is loaded, so a bad certificate is reported with
  // the port already bound.
  boost::asio::ip::tcp::acceptor acceptor(ioContext());
  std::string error;
  if (!bindListener(acceptor, address, error)) logger().fatal(error);
  std::shared_ptr<boost::asio::ssl::context> tls = makeTlsContext(certFile, keyFile, error);
  if (!tls) logger().fatal(error);
  spawnHttpsAcceptor(std::move(acceptor), std::move(tls), serverMux());
  startLoopThreads();
}

}  // namespace vorn
