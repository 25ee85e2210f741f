#include "http1/session.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cerrno>
#include <cstring>

#include "http/exchange.h"
#include "http1/reader.h"
#include "http1/wire.h"
#include "http/request.h"
#include "http/response.h"
#include "result.h"
#include "transport/memory_stream.h"

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bodies up to this size are copied behind the header and leave in one write.
constexpr std::size_t kInlineFile = 16 * 1024;
// Largest piece of a file read into memory at a time (TLS), and the write buffer's bound.
constexpr std::size_t kPiece = 64 * 1024;

// What is read and dropped at a time while the connection closes.
constexpr std::size_t kDiscard = 16 * 1024;

// The output buffer a connection writes its answer into, lent by the thread for the length of
// an exchange: an idle connection holds none, and a busy thread does not make one a request.
constexpr std::size_t kKeptOut = kPiece + kInlineFile + 4096;

std::string &spareOut() {
  thread_local std::string spare;
  return spare;
}

void borrowOut(std::string &out) {
  if (std::string &spare = spareOut(); out.capacity() < spare.capacity()) out.swap(spare);
}

void returnOut(std::string &out) {
  std::string &spare = spareOut();
  out.clear();
  if (out.capacity() > spare.capacity() && out.capacity() <= kKeptOut) out.swap(spare);
  std::string().swap(out);
}

// The per-connection state. While the connection waits for its next request, or for the
// client to leave, it holds the reader and nothing of the last exchange.
struct Connection {
  http1::RequestReader reader;
  // Where a plain connection's first bytes after a wait land (see fill()); made on first use.
  std::unique_ptr<std::array<char, 512>> first;
  std::string out;
  ExchangePtr x;

  // Lets go of the last exchange (its files with it), the output buffer and what the reader
  // held of the request, before a wait that may be long.
  void letGo() {
    x.reset();
    returnOut(out);
    reader.shrink();
  }
};

// Reads once into the reader; fails at the end of the stream (eof) or on an error.
template <class Stream>
awaitable<Result<>> fill(Stream &s, Connection &c) {
  http1::RequestReader &r = c.reader;
  if constexpr (std::is_same_v<Stream, TcpSocket>) {
    // A receive into a small buffer of the connection's own rather than a wait: asio re-arms
    // the descriptor in epoll for every wait, while a receive that finds nothing yet is only
    // queued. A request that fills it is read on at once into the reader.
    if (!c.first) c.first = std::make_unique<std::array<char, 512>>();
    auto [ec, n] = co_await s.async_receive(asio::buffer(*c.first), tuple);
    if (ec) co_return failure(ec);
    auto room = r.prepare(n < c.first->size() ? n : http1::kReadSize);
    std::memcpy(room.data(), c.first->data(), n);
    r.commit(n);
    if (n < c.first->size()) co_return Result<>{};
    std::size_t more = readNow(s, r.prepare(http1::kReadSize), ec);
    r.commit(more);
    if (ec && ec != asio::error::would_block) co_return failure(ec);
    co_return Result<>{};
  }
  // Read first: the connection waits for its next request before it asks for one (see
  // session()), so something is usually there already.
  for (;;) {
    ErrorCode ec;
    std::size_t n = readNow(s, r.prepare(http1::kReadSize), ec);
    r.commit(n);
    if (ec != asio::error::would_block) {
      if (ec) co_return failure(ec);
      co_return Result<>{};
    }
    ec = co_await waitReadable(s);
    if (ec) co_return failure(ec);
  }
}

// Reads until a whole request header is in (any bytes behind it stay buffered).
template <class Stream>
awaitable<http1::Head> readHeader(Stream &s, Connection &c) {
  c.reader.begin();
  for (;;) {
    http1::Head got = c.reader.parseHeader();
    if (got != http1::Head::needMore) co_return got;
    if (!co_await fill(s, c)) co_return c.reader.ended();
  }
}

// Reads and drops the rest of the body. Fails when the connection cannot go on: the body is
// longer, malformed or over a cap, or the client left.
template <class Stream>
awaitable<Result<>> drainBody(Stream &s, Connection &c) {
  for (;;) {
    switch (c.reader.drainBody()) {
      case http1::Drain::done:
        co_return Result<>{};
      case http1::Drain::failed:
        co_return failure("the request body cannot be drained");
      case http1::Drain::needMore:
        break;
    }
    if (Result<> got = co_await fill(s, c); !got) co_return got;
  }
}

// After the connection's last answer: stops sending and reads and drops what the client
// still sends (at most kMaxDrain bytes), so that closing does not reset the connection under
// an answer the client has not read yet. On the stream's lowest layer (TCP under TLS).
template <class Raw>
awaitable<void> lingerClose(Raw &s) {
  shutdownSend(s);
  auto discard = std::make_unique_for_overwrite<char[]>(kDiscard);
  std::uint64_t dropped = 0;
  while (dropped <= http1::kMaxDrain) {
    ErrorCode ec;
    std::size_t n = co_await readSome(s, asio::buffer(discard.get(), kDiscard), ec);
    if (ec) break;
    dropped += n;
  }
}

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
  for (const auto &f : h) r.header.Add(f.name_string(), f.value());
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
  http1::Head got = co_await readHeader(s, c);
  if (got == http1::Head::closed) co_return Next::close;
  if (got != http1::Head::ok) {
    std::string_view answer =
        got == http1::Head::tooLarge ? http1::kHeaderTooLarge : http1::kBadRequest;
    co_await writeAll(s, asio::buffer(answer.data(), answer.size()));
    co_return Next::linger;
  }
  c.x = takeExchange();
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

  borrowOut(c.out);
  http1::writeResponseHeader(c.out, resp, version, keepAlive);
  Result<> sent = co_await sendBody(s, c);
  resp.sent();
  if (!sent) co_return Next::drop;
  if (!keepAlive || !co_await drainBody(s, c)) co_return Next::linger;
  c.letGo();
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
    c->letGo();  // nothing more is parsed or sent, however long the client takes to leave
    co_await lingerClose(lowest(s));
  } else {
    shutdownSend(lowest(s));
  }
}

}  // namespace

awaitable<void> serveHttp1(TcpSocket socket, const Mux &mux, std::string remote) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await session(socket, mux, std::move(remote));
}

template <class S>
awaitable<void> serveHttp1(S &stream, const Mux &mux, std::string remote) {
  return session(stream, mux, std::move(remote));  // no frame of its own for the connection's life
}

template awaitable<void> serveHttp1(TlsStream &, const Mux &, std::string);
template awaitable<void> serveHttp1(MemoryStream &, const Mux &, std::string);

}  // namespace vorn
