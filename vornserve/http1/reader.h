// HTTP/1 requests read from bytes, with no I/O of its own: the connection hands the reader
// what the client sent, and it answers with a request header, the drain of a body no handler
// read, or why the connection cannot go on. Beast's parser under caps on everything a client
// sends; the framing checked by RFC 9112.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn::http1 {

// The whole header section (request line, fields, the blank line, and any empty lines before
// it), as Beast's parser takes by default and as one of nginx's large header buffers holds;
// the trailer section of a chunked body and one chunk line with its extensions have the same
// cap.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// A request body that no handler read, as it comes on the wire (chunk lines and trailers
// included), drained after its answer so the connection can be kept; a longer body closes the
// connection instead.
constexpr std::uint64_t kMaxDrain = 1024 * 1024;
// What a connection reads at a time: a few pipelined requests, or a good piece of a body.
constexpr std::size_t kReadSize = 16 * 1024;

enum class Head {
  needMore,  // feed more bytes and ask again; at the end of the stream, ask ended()
  ok,        // a request header is in (header()); the bytes behind it stay buffered
  bad,       // malformed, or framed in a way we do not take: 400 and close
  tooLarge,  // header section over its cap: 431 and close
  closed,    // (from ended() only) the client left between requests
};

enum class Drain {
  needMore,  // feed more bytes and ask again; the end of the stream is a failure
  done,      // the body is read and dropped: the next request may follow
  failed,    // the body is longer, malformed or over a cap: the connection cannot go on
};

using RequestHeader = boost::beast::http::request_header<>;

// The reading side of one connection, reused from request to request: begin(), parseHeader()
// until the header is in, and after the answer drainBody() until the body is gone.
class RequestReader {
 public:
  // Room for `n` bytes of input, and how many of them the connection filled. Input is asked
  // for only when a call answers needMore, and the reader then holds less than
  // kMaxHeaderBytes, so what it buffers stays under kMaxHeaderBytes + the largest read.
  boost::asio::mutable_buffer prepare(std::size_t n) { return in_.prepare(n); }
  void commit(std::size_t n) { in_.commit(n); }

  // Starts on the next request.
  void begin();
  // Parses the header from what is buffered. Empty lines before the request line are
  // skipped (RFC 9112, 2.2). When the header is in, its framing is checked: a
  // Transfer-Encoding whose final coding is not chunked, or one beside a Content-Length, an
  // HTTP/1.1 request without exactly one Host, or a Host that is not a valid host and port
  // (RFC 9112, 3.2) is `bad`.
  Head parseHeader();
  // What the end of the stream means while a header is wanted: the normal end when no request
  // had begun, otherwise a header left unfinished (400, for a client that only stopped).
  Head ended() const;

  const RequestHeader &header() const { return parser_->get(); }
  // Whether the connection may serve another request after this one's answer, as far as the
  // request is concerned: the client's keep-alive, no Transfer-Encoding in HTTP/1.0, no body
  // that the client waits to be asked for ("Expect: 100-continue") or that is too long to drain.
  bool keepAlive() const;

  // Reads and drops the body from what is buffered, at most kMaxDrain bytes of it.
  Drain drainBody();

  // Gives back the memory of the last request and, when nothing is buffered, of the input
  // buffer, while the connection waits for its next request (or closes).
  void shrink();
  // Whether input is held already (a pipelined request): then there is no need to wait.
  bool buffered() const { return in_.size() > 0; }
  std::size_t bufferedBytes() const { return in_.size(); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // Takes the empty lines at the front of the input; false while a lone CR there may yet
  // be one.
  bool skipEmptyLines();
  Head checkFraming();

  boost::beast::flat_buffer in_;
  std::unique_ptr<Parser> parser_;  // made for each request, gone while the connection is idle
  std::unique_ptr<char[]> discard_;
  std::size_t taken_ = 0;      // of the header section, by the parser or as empty lines
  std::uint64_t drained_ = 0;  // bytes of the body taken by drainBody()
  bool teInOld_ = false;
};

// Whether `v` is a valid Host field value: empty, or a host (a reg-name, an IPv4 address, or
// an IP literal in brackets) with an optional ":" and port digits (RFC 9112, 3.2; RFC 3986).
bool validHost(std::string_view v);

}  // namespace vorn::http1
