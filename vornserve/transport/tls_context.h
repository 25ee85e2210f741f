// The TLS server context: the certificate chain and private key from PEM files, ALPN
// offering "h2" before "http/1.1".
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "result.h"

namespace vorn {

// Fails with the reason when a file is missing, unreadable, holds no PEM data, or the key
// does not belong to the certificate.
Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string &certFile,
                                                                  const std::string &keyFile);

// Whether ALPN settled on HTTP/2 for this connection.
bool negotiatedH2(SSL *ssl);

}  // namespace vorn
