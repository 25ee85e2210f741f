#include "transport/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace vorn {
namespace {

constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> readFile(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return failure("open " + path + ": " + errnoText(err), err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return failure("read " + path + ": " + errnoText(err), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

int selectAlpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *) {
  unsigned char *chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string &certFile,
                                                                  const std::string &keyFile) {
  namespace ssl = boost::asio::ssl;
  Result<std::string> certPem = readFile(certFile);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = readFile(keyFile);
  if (!keyPem) return keyPem.error();

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX *native = ctx->native_handle();
  // TLS 1.2 and 1.3 only. For 1.2, ECDHE key exchange with AEAD ciphers alone, so that every
  // session has forward secrecy; 1.3's suites are the library's three, in the order 1.2's
  // are: AES-128-GCM first (as fast again as AES-256 on the bulk of an answer, and as sound).
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set_ciphersuites(native,
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") != 1) {
    ERR_clear_error();
    return failure("tls: the library offers none of the protocol versions and ciphers asked for");
  }
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its record buffers back. Writes are whole: the output never
  // blocks (see TlsStream), so one call encrypts a whole batch in one record buffer, where
  // partial writes took and gave back a buffer for every record.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  BioPtr certBio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  X509Ptr leaf(PEM_read_bio_X509_AUX(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return failure("tls: failed to find any PEM data in certificate input");
  }
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
    ERR_clear_error();
    return failure("tls: failed to parse certificate");
  }
  // The rest of the file is the chain, sent after the leaf.
  while (X509Ptr ca{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(native, ca.get()) == 1) ca.release();  // the context has it
  }
  ERR_clear_error();

  BioPtr keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  PkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return failure("tls: failed to find any PEM data in key input");
  }
  if (SSL_CTX_use_PrivateKey(native, pkey.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return failure("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  return ctx;
}

bool negotiatedH2(SSL *ssl) {
  const unsigned char *proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

}  // namespace vorn
