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

TlsStream::TlsStream(TcpSocket socket, SSL_CTX *ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  if (!ssl_) throw std::bad_alloc();
  socket_.native_non_blocking(true);
  SSL_set_fd(ssl_.get(), socket_.native_handle());
}

bool TlsStream::wouldBlock(int ret, bool &wantWrite, ErrorCode &ec) {
  int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      wantWrite = false;
      return true;
    case SSL_ERROR_WANT_WRITE:
      wantWrite = true;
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
    if (r == 1) co_return ErrorCode();
    bool wantWrite = false;
    ErrorCode ec;
    if (!wouldBlock(r, wantWrite, ec)) {
      if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
      co_return ec;
    }
    auto [wec] = co_await socket_.async_wait(
        wantWrite ? TcpSocket::wait_write : TcpSocket::wait_read, tuple);
    if (wec) co_return wec;
  }
}

awaitable<ErrorCode> TlsStream::waitReadable() {
  // Decrypted bytes already held, or a record already read from the socket: no wait.
  if (SSL_has_pending(ssl_.get())) co_return ErrorCode();
  auto [ec] = co_await socket_.async_wait(
      readWantsWrite_ ? TcpSocket::wait_write : TcpSocket::wait_read, tuple);
  co_return ec;
}

std::size_t TlsStream::readNow(asio::mutable_buffer b, ErrorCode &ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
  readWantsWrite_ = false;
  if (r == 1) {
    ec = {};
    return n;
  }
  if (wouldBlock(r, readWantsWrite_, ec)) ec = asio::error::would_block;
  return 0;
}

awaitable<ErrorCode> TlsStream::writeAll(asio::const_buffer b) {
  const char *p = static_cast<const char *>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int r = SSL_write_ex(ssl_.get(), p, left, &n);
    if (r == 1) {
      p += n;
      left -= n;
      continue;
    }
    bool wantWrite = true;
    ErrorCode ec;
    if (!wouldBlock(r, wantWrite, ec)) co_return ec;
    auto [wec] = co_await socket_.async_wait(
        wantWrite ? TcpSocket::wait_write : TcpSocket::wait_read, tuple);
    if (wec) co_return wec;
  }
  co_return ErrorCode();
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
