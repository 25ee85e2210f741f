#include "transport/streams.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

awaitable<ErrorCode> waitReadable(TcpSocket &s) {
  auto [ec] = co_await s.async_wait(TcpSocket::wait_read, tuple);
  co_return ec;
}

std::size_t readNow(TcpSocket &s, asio::mutable_buffer b, ErrorCode &ec) {
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = ErrorCode(errno, boost::system::system_category());
    }
    return 0;
  }
}

awaitable<ErrorCode> writeAll(TcpSocket &s, asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(s, b, tuple);
  co_return ec;
}

namespace {

// A batch of encrypted output, collected on the thread that made it and sent before it does
// anything else.
std::string &outputScratch() {
  thread_local std::string scratch;
  return scratch;
}

int outputWrite(BIO *b, const char *data, std::size_t n, std::size_t *written) {
  static_cast<TlsStream *>(BIO_get_data(b))->collect(data, n);
  *written = n;
  return 1;
}

long outputCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int outputCreate(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

// OpenSSL's output BIO for a connection: it never blocks; what is written is collected.
BIO_METHOD *outputMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn output");
    if (!m || !BIO_meth_set_write_ex(m, outputWrite) || !BIO_meth_set_ctrl(m, outputCtrl) ||
        !BIO_meth_set_create(m, outputCreate))
      throw std::bad_alloc();
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(TcpSocket socket, SSL_CTX *ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  if (!ssl_) throw std::bad_alloc();
  socket_.native_non_blocking(true);
  BIO *in = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
  BIO *out = BIO_new(outputMethod());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    throw std::bad_alloc();
  }
  BIO_set_data(out, this);
  SSL_set_bio(ssl_.get(), in, out);
}

void TlsStream::collect(const char *data, std::size_t n) {
  // Behind what is already waiting, or in the thread's batch.
  (pending_.empty() ? outputScratch() : pending_).append(data, n);
}

void TlsStream::push() {
  std::string &batch = outputScratch();
  std::string &out = pending_.empty() ? batch : pending_;
  std::size_t sent = 0;
  while (sent < out.size() && !writeError_) {
    ssize_t n = ::send(socket_.native_handle(), out.data() + sent, out.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      writeError_ = ErrorCode(errno, boost::system::system_category());
    }
  }
  if (writeError_) {
    out.clear();
  } else if (&out == &batch) {
    if (sent < batch.size()) pending_.assign(batch, sent);
  } else {
    pending_.erase(0, sent);
  }
  batch.clear();
  if (pending_.empty() && pending_.capacity() > 0) std::string().swap(pending_);
}

awaitable<ErrorCode> TlsStream::drain() {
  while (!pending_.empty() && !writeError_) {
    auto [ec] = co_await socket_.async_wait(TcpSocket::wait_write, tuple);
    if (ec) co_return ec;
    push();
  }
  co_return writeError_;
}

bool TlsStream::wouldBlock(int ret, ErrorCode &ec) {
  int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return true;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = errno != 0 ? ErrorCode(errno, boost::system::system_category())
                      : ErrorCode(asio::error::eof);
      break;
    default: {
      unsigned long e = ERR_peek_last_error();
      // A client that drops the connection without closing TLS: the end of its stream.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::error::eof;
      else
        ec = ErrorCode(static_cast<int>(e), asio::error::get_ssl_category());
    }
  }
  ERR_clear_error();
  return false;
}

awaitable<ErrorCode> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_accept(ssl_.get());
    push();  // the handshake's own messages (an alert on failure too) go out first
    ErrorCode ec;
    bool more = r != 1 && wouldBlock(r, ec);
    if (ErrorCode wec = co_await drain(); wec && !ec) ec = wec;
    if (r == 1) co_return ec;
    if (!more) {
      if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
      co_return ec;
    }
    auto [wec] = co_await socket_.async_wait(TcpSocket::wait_read, tuple);
    if (wec) co_return wec;
  }
}

awaitable<ErrorCode> TlsStream::waitReadable() {
  // Decrypted bytes already held, or a record already read from the socket: no wait.
  if (SSL_has_pending(ssl_.get())) co_return ErrorCode();
  // What reading made OpenSSL write (a session ticket, an answer to a key update) goes first.
  if (ErrorCode ec = co_await drain()) co_return ec;
  auto [ec] = co_await socket_.async_wait(TcpSocket::wait_read, tuple);
  co_return ec;
}

std::size_t TlsStream::readNow(asio::mutable_buffer b, ErrorCode &ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
  push();
  if (r == 1) {
    ec = {};
    return n;
  }
  if (wouldBlock(r, ec)) ec = asio::error::would_block;
  return 0;
}

awaitable<ErrorCode> TlsStream::writeAll(asio::const_buffer b) {
  if (writeError_) co_return writeError_;
  // The output BIO takes everything and writes are whole (see the context's modes): the whole
  // buffer is encrypted here in one call, in records of their usual size, and leaves together.
  if (b.size() > 0) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (int r = SSL_write_ex(ssl_.get(), b.data(), b.size(), &n); r != 1) {
      ErrorCode ec;
      wouldBlock(r, ec);
      push();
      co_return ec ? ec : ErrorCode(asio::error::broken_pipe);
    }
  }
  push();
  co_return co_await drain();
}

void closeBoth(TcpSocket &s) {
  boost::system::error_code ignored;
  s.shutdown(TcpSocket::shutdown_both, ignored);
  s.close(ignored);
}

void shutdownSend(TcpSocket &s) {
  boost::system::error_code ignored;
  s.shutdown(TcpSocket::shutdown_send, ignored);
}

std::string remoteAddress(const TcpSocket &s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6()) {
    if (a.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" +
             std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace vorn
