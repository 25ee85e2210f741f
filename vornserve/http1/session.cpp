#include "http1/session.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "http/exchange.h"
#include "http1/wire.h"
#include "http/request.h"
#include "http/response.h"
#include "result.h"

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bodies up to this size are copied behind the header and leave in one write.
constexpr std::size_t kInlineFile = 16 * 1024;
// Largest piece of a file read into memory at a time (TLS), and the write buffer's bound.
constexpr std::size_t kPiece = 64 * 1024;

// The per-connection state. While the connection waits for its next request it holds the
// reader and nothing of the last exchange.
struct Connection {
  http1::RequestReader reader;
  std::string out;
  std::unique_ptr<Exchange> x;
};

// Sends all of `out` on the socket itself, waiting on the event loop only while the socket
// is full; `flags` go with every send. A response usually fits the socket's free buffer and
// leaves at once, without a trip through the event loop.
awaitable<Result<>> sendDirect(TcpSocket &s, std::string &out, int flags) {
  if (!s.native_non_blocking()) s.native_non_blocking(true);
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n =
        ::send(s.native_handle(), out.data() + sent, out.size() - sent, flags | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return errnoFailure(errno);
    auto [ec] = co_await s.async_wait(TcpSocket::wait_write, tuple);
    if (ec) co_return failure(ec);
  }
  out.clear();
  co_return Result<>{};
}

template <class Stream>
awaitable<Result<>> flush(Stream &s, std::string &out) {
  if (out.empty()) co_return Result<>{};
  if constexpr (std::is_same_v<Stream, TcpSocket>) {
    co_return co_await sendDirect(s, out, 0);
  } else {
    ErrorCode ec = co_await writeAll(s, asio::buffer(out));
    out.clear();
    if (ec) co_return failure(ec);
    co_return Result<>{};
  }
}

// Streams a file range with sendfile, waiting for the socket whenever it is full.
awaitable<Result<>> sendFileRange(TcpSocket &s, int fd, std::uint64_t offset,
                                  std::uint64_t length) {
  if (!s.native_non_blocking()) s.native_non_blocking(true);
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
    ssize_t n = ::sendfile(s.native_handle(), fd, &off, piece);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return failure("the file shrank while it was sent");
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      // The client left. Take back the SIGPIPE this raised (blocked on this thread).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      ::sigtimedwait(&pipe, nullptr, &zero);
      co_return errnoFailure(EPIPE);
    }
    if (errno != EAGAIN) co_return errnoFailure(errno);
    auto [ec] = co_await s.async_wait(TcpSocket::wait_write, tuple);
    if (ec) co_return failure(ec);
  }
  co_return Result<>{};
}

// Sends the header (already in out) and the body.
template <class Stream>
awaitable<Result<>> sendBody(Stream &s, Connection &c) {
  BodyCursor cursor(c.x->resp);
  Result<> done;  // the last step's outcome: the first that fails is handed back
  while (!cursor.done()) {
    if constexpr (std::is_same_v<Stream, TcpSocket>) {
      const BodyCursor::Piece *p = cursor.fileAhead();
      if (p && p->length > kInlineFile) {
        // The header goes marked as having more to follow, so that it and the file's first
        // bytes leave in full segments rather than the header alone.
        if (!c.out.empty() && !(done = co_await sendDirect(s, c.out, MSG_MORE))) co_return done;
        std::uint64_t length = p->length;
        if (!(done = co_await sendFileRange(s, p->file->fd(), p->offset, length))) co_return done;
        cursor.advance(length);
        continue;
      }
    }
    if (c.out.size() >= kPiece && !(done = co_await flush(s, c.out))) co_return done;
    if (Result<std::size_t> got = cursor.readInto(c.out, kPiece - c.out.size()); !got)
      co_return got.error();
  }
  co_return co_await flush(s, c.out);
}

void fillRequest(Connection &c, const std::string &remote) {
  const http1::RequestHeader &h = c.reader.header();
  Request &r = c.x->req;
  r.method.assign(h.method_string());
  unsigned v = h.version();
  r.proto = v == 11 ? "HTTP/1.1" : "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10);
  r.header.clear();
  for (const auto &f : h) r.header.Add(f.name_string(), std::string(f.value()));
  const std::string *host = r.header.Get("Host");
  r.host = host ? *host : std::string();
  r.remoteAddr = remote;
}

// What becomes of the connection after an exchange.
enum class Next {
  more,    // wait for the next request
  close,   // the client left: stop sending
  linger,  // stop sending, and read what the client still sends before closing
  drop,    // close at once
};

// Reads one request and answers it. Its frame lives only while a request is being served.
template <class Stream>
awaitable<Next> exchange(Stream &s, const Mux &mux, Connection &c, const std::string &remote) {
  http1::ReadResult got = co_await c.reader.readHeader(s);
  if (got == http1::ReadResult::closed) co_return Next::close;
  if (got != http1::ReadResult::ok) {
    std::string_view answer =
        got == http1::ReadResult::tooLarge ? http1::kHeaderTooLarge : http1::kBadRequest;
    co_await writeAll(s, asio::buffer(answer.data(), answer.size()));
    co_return Next::linger;
  }
  c.x = std::make_unique<Exchange>();
  fillRequest(c, remote);
  Response &resp = c.x->resp;
  // No handler here reads a request body: it runs at once, and the body is drained (or the
  // connection closed) after the answer.
  switch (co_await process(mux, *c.x, c.reader.header().target())) {
    case Processed::answer:
      break;
    case Processed::malformed:
      co_await writeAll(s, asio::buffer(http1::kBadRequest.data(), http1::kBadRequest.size()));
      co_return Next::linger;
    case Processed::dropped:
      co_return Next::drop;  // a panic drops the connection
  }
  unsigned version = c.reader.header().version();
  bool keepAlive = c.reader.keepAlive();
  if (resp.shortBody()) keepAlive = false;
  if (const std::string *conn = resp.Header().Get("Connection"))
    if (equalFold(*conn, "close")) keepAlive = false;

  http1::writeResponseHeader(c.out, resp, version, keepAlive);
  Result<> sent = co_await sendBody(s, c);
  resp.sent();
  if (!sent) co_return Next::drop;
  if (!keepAlive || !co_await c.reader.drainBody(s)) co_return Next::linger;
  // Keep an idle connection small.
  c.x.reset();
  std::string().swap(c.out);
  c.reader.shrink();
  co_return Next::more;
}

template <class Stream>
awaitable<void> session(Stream &s, const Mux &mux, std::string remote) {
  auto c = std::make_unique<Connection>();
  Next next = Next::more;
  while (next == Next::more) {
    if constexpr (!std::is_same_v<Stream, TcpSocket>) {
      // An idle TLS connection waits here, in this small frame alone.
      if (!c->reader.buffered() && co_await waitReadable(s)) {
        next = Next::close;
        break;
      }
    }
    next = co_await exchange(s, mux, *c, remote);
  }
  if (next == Next::drop) co_return;
  if (next == Next::linger) {
    co_await c->reader.lingerClose(lowest(s));
  } else {
    boost::system::error_code ignored;
    lowest(s).shutdown(TcpSocket::shutdown_send, ignored);
  }
}

}  // namespace

awaitable<void> serveHttp1(TcpSocket socket, const Mux &mux, std::string remote) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await session(socket, mux, std::move(remote));
}

awaitable<void> serveHttp1(TlsStream &stream, const Mux &mux, std::string remote) {
  return session(stream, mux, std::move(remote));  // no frame of its own for the connection's life
}

}  // namespace vorn
