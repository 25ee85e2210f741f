// HTTP/1 on the wire: a request read with Beast's parser under caps on everything a client
// sends, its framing checked by RFC 9112, an unread body drained; the response header written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "result.h"
#include "transport/streams.h"

namespace vorn::http1 {

// The whole header section (request line, fields, the blank line), as Beast's parser takes by
// default and as one of nginx's large header buffers holds; the trailer section of a chunked
// body and one chunk line with its extensions have the same cap.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// Body bytes of a request that no handler read, drained after its answer so the connection can
// be kept; a longer body closes the connection instead.
constexpr std::uint64_t kMaxDrain = 1024 * 1024;

// Answers sent on a request that cannot be served, just before the connection closes.
extern const std::string_view kBadRequest;
extern const std::string_view kHeaderTooLarge;

enum class ReadResult {
  ok,        // a request header is in
  closed,    // the client left between requests, or the connection failed
  bad,       // malformed, or framed in a way we do not take: 400 and close
  tooLarge,  // header section over its cap: 431 and close
};

using RequestHeader = boost::beast::http::request_header<>;

// The reading side of one connection, reused from request to request.
class RequestReader {
 public:
  // Reads until a whole request header is in (any bytes behind it stay buffered), then checks
  // its framing: a Transfer-Encoding whose final coding is not chunked, or one beside a
  // Content-Length, or an HTTP/1.1 request without exactly one Host, is `bad`.
  template <class Stream>
  boost::asio::awaitable<ReadResult> readHeader(Stream &s);

  const RequestHeader &header() const { return parser_->get(); }
  // Whether the connection may serve another request after this one's answer, as far as the
  // request is concerned: the client's keep-alive, no Transfer-Encoding in HTTP/1.0, no body
  // that the client waits to be asked for ("Expect: 100-continue") or that is too long to drain.
  bool keepAlive() const;

  // Reads and drops the rest of the body (up to kMaxDrain bytes). Fails when the connection
  // cannot go on: the body is longer, malformed or over a cap, or the client left.
  template <class Stream>
  boost::asio::awaitable<Result<>> drainBody(Stream &s);

  // After the connection's last answer: stops sending and reads and drops what the client
  // still sends (at most kMaxDrain bytes), so that closing does not reset the connection
  // under an answer the client has not read yet.
  boost::asio::awaitable<void> lingerClose(TcpSocket &s);

  // Gives back the input buffer's memory while the connection waits for a next request.
  void shrink();
  // Whether input is held already (a pipelined request): then there is no need to wait.
  bool buffered() const { return in_.size() > 0; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  template <class Stream>
  boost::asio::awaitable<Result<>> fill(Stream &s);
  ReadResult checkFraming();

  boost::beast::flat_buffer in_;
  // Where a plain connection's first bytes after a wait land (see fill()); made on first use.
  std::unique_ptr<std::array<char, 512>> first_;
  std::unique_ptr<Parser> parser_;  // made for each request, gone while the connection is idle
  std::unique_ptr<char[]> discard_;
  bool teInOld_ = false;
};

// The response header for `resp`: status line, fields, the connection's keep-alive decision
// in a "Connection" field where the version needs one, the blank line. Appended to `out`.
void writeResponseHeader(std::string &out, const Response &resp, unsigned version, bool keepAlive);

}  // namespace vorn::http1
