// The byte streams a connection is served over: plain TCP, and TLS on top of it, with the
// same few operations on both. A connection waits for its client holding no read buffer:
// it waits until the socket is readable, then reads into whatever buffer it needs just then.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace vorn {

using TcpSocket = boost::asio::ip::tcp::socket;
using ErrorCode = boost::system::error_code;

// TLS over a TCP socket. OpenSSL reads straight from the socket's descriptor, and holds its
// record buffers only while it works (the context's SSL_MODE_RELEASE_BUFFERS). What it writes
// is collected, every record of a batch together, in a buffer of the thread's and leaves in one
// system call; only what the socket does not take at once is kept by the connection until it
// can go. One strand at a time uses it; a read waiting for the client and a write may be
// outstanding together.
class TlsStream {
 public:
  TlsStream(TcpSocket socket, SSL_CTX *ctx);
  TlsStream(const TlsStream &) = delete;
  TlsStream &operator=(const TlsStream &) = delete;

  // The server side of the handshake; the error is OpenSSL's (its text as the library words it).
  boost::asio::awaitable<ErrorCode> handshake();
  SSL *native_handle() const { return ssl_.get(); }
  TcpSocket &next_layer() { return socket_; }

  boost::asio::awaitable<ErrorCode> waitReadable();
  std::size_t readNow(boost::asio::mutable_buffer b, ErrorCode &ec);
  boost::asio::awaitable<ErrorCode> writeAll(boost::asio::const_buffer b);

  // For the output BIO: encrypted bytes OpenSSL has written.
  void collect(const char *data, std::size_t n);

 private:
  // Whether a call that could not finish waits for more to read; false: failed (ec set).
  bool wouldBlock(int ret, ErrorCode &ec);
  // Sends what OpenSSL has written, as much as the socket takes now; keeps the rest.
  void push();
  // Until everything written has gone (or the connection failed).
  boost::asio::awaitable<ErrorCode> drain();

  struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
  };
  TcpSocket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string pending_;  // written, not taken by the socket yet
  ErrorCode writeError_;
};

inline TcpSocket &lowest(TcpSocket &s) { return s; }
inline TcpSocket &lowest(TlsStream &s) { return s.next_layer(); }

// Where the stream's operations complete.
inline boost::asio::any_io_executor executorOf(TcpSocket &s) { return s.get_executor(); }
inline boost::asio::any_io_executor executorOf(TlsStream &s) {
  return s.next_layer().get_executor();
}

// Ends the connection at once, both ways.
void closeBoth(TcpSocket &s);
inline void closeBoth(TlsStream &s) { closeBoth(s.next_layer()); }

// Stops sending (the client reads the end of the stream); reading goes on.
void shutdownSend(TcpSocket &s);

// Until there is something to read (or the connection has ended: the read then says so).
boost::asio::awaitable<ErrorCode> waitReadable(TcpSocket &s);
inline boost::asio::awaitable<ErrorCode> waitReadable(TlsStream &s) { return s.waitReadable(); }

// One read that does not wait: the bytes read; 0 with would_block when there are none yet,
// with eof at the end of the stream, or with the error.
std::size_t readNow(TcpSocket &s, boost::asio::mutable_buffer b, ErrorCode &ec);
inline std::size_t readNow(TlsStream &s, boost::asio::mutable_buffer b, ErrorCode &ec) {
  return s.readNow(b, ec);
}

// Waits as needed, then reads once.
template <class Stream>
boost::asio::awaitable<std::size_t> readSome(Stream &s, boost::asio::mutable_buffer b,
                                             ErrorCode &ec) {
  for (;;) {
    ec = co_await waitReadable(s);
    if (ec) co_return 0;
    std::size_t n = readNow(s, b, ec);
    if (ec != boost::asio::error::would_block) co_return n;
  }
}

// Writes all of b.
boost::asio::awaitable<ErrorCode> writeAll(TcpSocket &s, boost::asio::const_buffer b);
inline boost::asio::awaitable<ErrorCode> writeAll(TlsStream &s, boost::asio::const_buffer b) {
  return s.writeAll(b);
}

// The client's address as "ip:port" ("[::1]:port" for IPv6).
std::string remoteAddress(const TcpSocket &s);

}  // namespace vorn
