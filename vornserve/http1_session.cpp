#include "http1_session.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cerrno>
#include <limits>
#include <optional>

#include "dispatch.h"
#include "reason.h"
#include "request.h"
#include "response.h"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bodies up to this size are copied behind the header and leave in one write.
constexpr std::size_t kInlineFile = 16 * 1024;
// Largest piece of a file read into memory at a time (TLS), and the write buffer's bound.
constexpr std::size_t kPiece = 64 * 1024;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

TcpSocket &lowest(TcpSocket &s) { return s; }
TcpSocket &lowest(TlsStream &s) { return s.next_layer(); }

// The per-connection state, reused from one request to the next.
struct Connection {
  beast::flat_buffer in;
  std::string out;
  Request req;
  Response resp;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::unique_ptr<char[]> discard;  // made on the first request body
};
constexpr std::size_t kDiscard = 4096;

// The status line's reason: the standard phrase, or "status code N" for a code without one.
void appendReason(std::string &out, int code) {
  std::string_view reason = reasonPhrase(code);
  if (reason.empty()) {
    out.append("status code ");
    out.append(std::to_string(code));
  } else {
    out.append(reason);
  }
}

// Through Beast's serializer, which merges our keep-alive decision into a "Connection" field
// that the handler set.
void serializeHeaderMerged(Connection &c, unsigned version, bool keepAlive) {
  http::response<http::empty_body> res;
  res.version(version);
  int code = c.resp.status();
  res.result(static_cast<unsigned>(code));
  std::string reason;
  appendReason(reason, code);
  res.reason(reason);
  for (const HeaderMap::Field &f : c.resp.Header().fields()) res.insert(f.first, f.second);
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code &, const auto &buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        c.out.append(static_cast<const char *>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The response header into c.out. Without a "Connection" field from the handler (the usual
// case) it is written here directly, byte for byte as Beast's serializer would, without
// building Beast's field list for every response.
void serializeHeader(Connection &c, unsigned version, bool keepAlive) {
  const auto &fields = c.resp.Header().fields();
  for (const HeaderMap::Field &f : fields)
    if (equalFold(f.first, "Connection")) return serializeHeaderMerged(c, version, keepAlive);
  std::string &out = c.out;
  const char ver[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                      static_cast<char>('0' + version % 10), ' '};
  out.append(ver, sizeof ver);
  out.append(std::to_string(c.resp.status()));
  out.push_back(' ');
  appendReason(out, c.resp.status());
  out.append("\r\n");
  for (const HeaderMap::Field &f : fields) {
    out.append(f.first);
    out.append(": ");
    out.append(trimBlanks(f.second));
    out.append("\r\n");
  }
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
}

// Sends all of `out` on the socket itself, waiting on the event loop only while the socket
// is full; `flags` go with every send. A response usually fits the socket's free buffer and
// leaves at once, without a trip through the event loop.
awaitable<bool> sendDirect(TcpSocket &s, std::string &out, int flags) {
  if (!s.native_non_blocking()) s.native_non_blocking(true);
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(s.native_handle(), out.data() + sent, out.size() - sent,
                       flags | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return false;
    auto [ec] = co_await s.async_wait(TcpSocket::wait_write, tuple);
    if (ec) co_return false;
  }
  out.clear();
  co_return true;
}

template <class Stream>
awaitable<bool> flush(Stream &s, std::string &out) {
  if (out.empty()) co_return true;
  if constexpr (std::is_same_v<Stream, TcpSocket>) {
    co_return co_await sendDirect(s, out, 0);
  } else {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), tuple);
    out.clear();
    co_return !ec;
  }
}

// Streams a file range with sendfile, waiting for the socket whenever it is full.
awaitable<bool> sendFileRange(TcpSocket &s, int fd, std::uint64_t offset, std::uint64_t length) {
  if (!s.native_non_blocking()) s.native_non_blocking(true);
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
    ssize_t n = ::sendfile(s.native_handle(), fd, &off, piece);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file shrank underneath us
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      // The client left. Take back the SIGPIPE this raised (blocked on this thread).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      ::sigtimedwait(&pipe, nullptr, &zero);
      co_return false;
    }
    if (errno != EAGAIN) co_return false;
    auto [ec] = co_await s.async_wait(TcpSocket::wait_write, tuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Appends up to `length` bytes of the file to out; false when the file ends early.
bool readInto(std::string &out, int fd, std::uint64_t offset, std::size_t length) {
  std::size_t at = out.size();
  out.resize(at + length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + at + got, length - got,
                        static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(at + got);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the header (already in out) and the body.
template <class Stream>
awaitable<bool> sendBody(Stream &s, Connection &c) {
  constexpr bool plain = std::is_same_v<Stream, TcpSocket>;
  const std::string &bytes = c.resp.bytes();
  for (const BodySegment &seg : c.resp.segments()) {
    if (!seg.file) {
      if (c.out.size() + seg.length > kPiece && !co_await flush(s, c.out)) co_return false;
      c.out.append(bytes, seg.offset, seg.length);
      continue;
    }
    int fd = seg.file->fd();
    if constexpr (plain) {
      if (seg.length > kInlineFile) {
        // The header goes marked as having more to follow, so that it and the file's first
        // bytes leave in full segments rather than the header alone.
        if (!c.out.empty() && !co_await sendDirect(s, c.out, MSG_MORE)) co_return false;
        if (!co_await sendFileRange(lowest(s), fd, seg.offset, seg.length)) co_return false;
        continue;
      }
    }
    std::uint64_t off = seg.offset, left = seg.length;
    while (left > 0) {
      if (c.out.size() >= kPiece && !co_await flush(s, c.out)) co_return false;
      std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece - std::min(kPiece, c.out.size())));
      if (piece == 0) piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      if (!readInto(c.out, fd, off, piece)) co_return false;
      off += piece;
      left -= piece;
    }
  }
  co_return co_await flush(s, c.out);
}

// Reads until the parser holds the whole request header, with the outcome that Beast's
// async_read_header gives (end_of_stream for a connection closed before its first byte, the
// parser's own errors otherwise), but with one plain read per wait instead of its layers of
// composed operations.
template <class Stream>
awaitable<beast::error_code> readHeader(Stream &s, Connection &c) {
  auto &p = *c.parser;
  for (;;) {
    if (c.in.size() > 0) {
      beast::error_code ec;
      std::size_t used = p.put(c.in.data(), ec);
      c.in.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && p.is_header_done()) co_return ec;
      if (!ec && used > 0) continue;
    }
    std::size_t room = std::min(std::max<std::size_t>(512, c.in.capacity() - c.in.size()),
                                std::min<std::size_t>(65536, c.in.max_size() - c.in.size()));
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await s.async_read_some(c.in.prepare(room), tuple);
    c.in.commit(n);
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      beast::error_code eof;
      p.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
  }
}

void fillRequest(Connection &c, const std::string &remote) {
  const auto &h = c.parser->get();
  Request &r = c.req;
  r.method.assign(h.method_string());
  unsigned v = h.version();
  r.proto = v == 11 ? "HTTP/1.1" : "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10);
  r.header.clear();
  for (const auto &f : h) r.header.Add(f.name_string(), std::string(f.value()));
  const std::string *host = r.header.Get("Host");
  r.host = host ? *host : std::string();
  r.remoteAddr = remote;
}

template <class Stream>
awaitable<void> session(Stream &s, const Mux &mux, std::string remote) {
  auto c = std::make_unique<Connection>();
  for (;;) {
    c->parser.emplace();
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec = co_await readHeader(s, *c);
    if (ec) {
      // A connection closed between requests is the normal end; anything else half-read
      // gets the plain 400 (or 431) before the close.
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          c->in.size() > 0) {
        std::string_view answer = ec == http::error::header_limit ? kHeaderTooLarge : kBadRequest;
        co_await asio::async_write(s, asio::buffer(answer.data(), answer.size()), tuple);
      }
      break;
    }
    fillRequest(*c, remote);
    if (!parseRequestTarget(c->req, c->parser->get().target())) {
      co_await asio::async_write(s, asio::buffer(kBadRequest.data(), kBadRequest.size()), tuple);
      break;
    }
    // Request bodies are read and dropped: no handler here takes one.
    while (!c->parser->is_done()) {
      auto &body = c->parser->get().body();
      if (!c->discard) c->discard = std::make_unique<char[]>(kDiscard);
      body.data = c->discard.get();
      body.size = kDiscard;
      auto [bec, bn] = co_await http::async_read(s, c->in, *c->parser, tuple);
      if (bec == http::error::need_buffer) bec = {};
      if (bec) co_return;
    }
    unsigned version = c->parser->get().version();
    bool keepAlive = c->parser->get().keep_alive();
    c->parser.reset();

    c->resp.reset(c->req.method == "HEAD");
    if (!co_await dispatch(mux, c->req, c->resp)) co_return;  // a panic drops the connection
    c->resp.finish();
    if (c->resp.shortBody()) keepAlive = false;
    if (const std::string *conn = c->resp.Header().Get("Connection"))
      if (equalFold(*conn, "close")) keepAlive = false;

    serializeHeader(*c, version, keepAlive);
    if (!co_await sendBody(s, *c)) co_return;
    if (!keepAlive) break;
    // Keep an idle connection small.
    c->req.header.clear();
    c->resp.reset(false);
    if (c->out.capacity() > kPiece) std::string().swap(c->out);
    if (c->in.capacity() > 16 * 1024 && c->in.size() == 0) c->in = beast::flat_buffer();
  }
  beast::error_code ignored;
  lowest(s).shutdown(TcpSocket::shutdown_send, ignored);
}

}  // namespace

std::string remoteAddress(const TcpSocket &s) {
  beast::error_code ec;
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

awaitable<void> serveHttp1(TcpSocket socket, const Mux &mux) {
  beast::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::string remote = remoteAddress(socket);
  co_await session(socket, mux, std::move(remote));
}

awaitable<void> serveHttp1(TlsStream &stream, const Mux &mux, std::string remote) {
  co_await session(stream, mux, std::move(remote));
}

}  // namespace vorn
