#include "http1/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <limits>

#include "http/exchange.h"
#include "http/reason.h"

namespace vorn::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {
const std::string kBadRequestText =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: " + std::string(kBadRequestType) +
    "\r\nConnection: close\r\n\r\n" + std::string(kBadRequestBody);
}  // namespace
const std::string_view kBadRequest = kBadRequestText;
const std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One read's worth: a few pipelined requests, or a good piece of a body being drained.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kDiscard = 16 * 1024;

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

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
void writeMerged(std::string &out, const Response &resp, unsigned version, bool keepAlive) {
  http::response<http::empty_body> res;
  res.version(version);
  int code = resp.status();
  res.result(static_cast<unsigned>(code));
  std::string reason;
  appendReason(reason, code);
  res.reason(reason);
  for (const HeaderMap::Field &f : resp.header().fields()) res.insert(f.first, f.second);
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code &, const auto &buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char *>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

}  // namespace

void writeResponseHeader(std::string &out, const Response &resp, unsigned version, bool keepAlive) {
  const auto &fields = resp.header().fields();
  for (const HeaderMap::Field &f : fields)
    if (equalFold(f.first, "Connection")) return writeMerged(out, resp, version, keepAlive);
  // The usual case, written directly: the same bytes as Beast's serializer, without building
  // its field list for every response.
  const char ver[] = {'H', 'T',
                      'T', 'P',
                      '/', static_cast<char>('0' + version / 10 % 10),
                      '.', static_cast<char>('0' + version % 10),
                      ' '};
  out.append(ver, sizeof ver);
  out.append(std::to_string(resp.status()));
  out.push_back(' ');
  appendReason(out, resp.status());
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

// Reads once into the input buffer; fails at the end of the stream (eof) or on an error.
template <class Stream>
awaitable<Result<>> RequestReader::fill(Stream &s) {
  if constexpr (std::is_same_v<Stream, TcpSocket>) {
    // A receive into a small buffer of the connection's own rather than a wait: asio re-arms
    // the descriptor in epoll for every wait, while a receive that finds nothing yet is only
    // queued. A request that fills it is read on at once into the input buffer.
    if (!first_) first_ = std::make_unique<std::array<char, 512>>();
    auto [ec, n] = co_await s.async_receive(asio::buffer(*first_), tuple);
    if (ec) co_return failure(ec);
    auto room = in_.prepare(n < first_->size() ? n : kReadSize);
    std::memcpy(room.data(), first_->data(), n);
    in_.commit(n);
    if (n < first_->size()) co_return Result<>{};
    std::size_t more = readNow(s, in_.prepare(kReadSize), ec);
    in_.commit(more);
    if (ec && ec != asio::error::would_block) co_return failure(ec);
    co_return Result<>{};
  }
  // Read first: the connection waits for its next request before it asks for one (see the
  // session), so something is usually there already.
  for (;;) {
    ErrorCode ec;
    std::size_t n = readNow(s, in_.prepare(kReadSize), ec);
    in_.commit(n);
    if (ec != asio::error::would_block) {
      if (ec) co_return failure(ec);
      co_return Result<>{};
    }
    ec = co_await waitReadable(s);
    if (ec) co_return failure(ec);
  }
}

template <class Stream>
awaitable<ReadResult> RequestReader::readHeader(Stream &s) {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  teInOld_ = false;
  // Beast takes complete lines from the buffer as it goes, so the cap is kept here over
  // everything taken and still buffered, not per read.
  std::size_t taken = 0;
  for (;;) {
    if (in_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      taken += used;
      if (!ec && parser_->is_header_done()) co_return checkFraming();
      if (ec == http::error::header_limit) co_return ReadResult::tooLarge;
      if (ec && ec != http::error::need_more) co_return ReadResult::bad;
      if (taken + in_.size() >= kMaxHeaderBytes) co_return ReadResult::tooLarge;
      if (!ec && used > 0) continue;
    }
    if (!co_await fill(s)) {
      // A connection closed before a request began is the normal end; a header left
      // unfinished gets the plain 400, for a client that only stopped sending.
      co_return taken + in_.size() > 0 ? ReadResult::bad : ReadResult::closed;
    }
  }
}

ReadResult RequestReader::checkFraming() {
  const RequestHeader &h = parser_->get();
  std::size_t hosts = 0, encodings = 0;
  bool chunkedLast = false, chunkedEarlier = false;
  for (const auto &f : h) {
    if (f.name() == http::field::host) {
      ++hosts;
    } else if (f.name() == http::field::transfer_encoding) {
      ++encodings;
      // A list of codings, possibly over several fields: the last one must be chunked, and
      // chunked only once.
      std::string_view v = f.value();
      std::size_t at = 0;
      while (at <= v.size()) {
        std::size_t comma = v.find(',', at);
        if (comma == std::string_view::npos) comma = v.size();
        std::string_view coding = trimBlanks(v.substr(at, comma - at));
        at = comma + 1;
        if (coding.empty()) continue;
        if (chunkedLast) chunkedEarlier = true;
        chunkedLast = equalFold(coding, "chunked");
      }
    }
  }
  if (encodings > 0) {
    if (h.version() < 11) {
      // HTTP/1.0 has no transfer codings: the framing cannot be trusted past this request.
      teInOld_ = true;
    }
    if (!chunkedLast || chunkedEarlier || h.count(http::field::content_length) > 0)
      return ReadResult::bad;
  }
  if (h.version() >= 11 && hosts != 1) return ReadResult::bad;
  return ReadResult::ok;
}

bool RequestReader::keepAlive() const {
  const Parser &p = *parser_;
  if (!p.keep_alive() || teInOld_) return false;
  if (p.is_done()) return true;
  if (auto expect = p.get().find(http::field::expect);
      expect != p.get().end() && equalFold(trimBlanks(expect->value()), "100-continue"))
    return false;
  // (The field as sent: it was checked when the header was parsed, and no body is read yet.)
  if (auto length = p.get().find(http::field::content_length); length != p.get().end()) {
    std::uint64_t n = 0;
    std::string_view v = length->value();
    std::from_chars(v.data(), v.data() + v.size(), n);
    if (n > kMaxDrain) return false;
  }
  return true;
}

template <class Stream>
awaitable<Result<>> RequestReader::drainBody(Stream &s) {
  std::uint64_t drained = 0;
  while (!parser_->is_done()) {
    if (in_.size() > 0) {
      if (!discard_) discard_ = std::make_unique<char[]>(kDiscard);
      auto &body = parser_->get().body();
      body.data = discard_.get();
      body.size = kDiscard;
      beast::error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      drained += kDiscard - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return failure(ec);
      if (drained > kMaxDrain) co_return failure(http::error::body_limit);
      // A chunk line or trailer section that does not end within its cap.
      if (ec == http::error::need_more && in_.size() >= kMaxHeaderBytes)
        co_return failure(http::error::header_limit);
      if (!ec || used > 0) continue;
    }
    if (Result<> got = co_await fill(s); !got) co_return got;
  }
  co_return Result<>{};
}

awaitable<void> RequestReader::lingerClose(TcpSocket &s) {
  boost::system::error_code ignored;
  s.shutdown(TcpSocket::shutdown_send, ignored);
  if (!discard_) discard_ = std::make_unique<char[]>(kDiscard);
  std::uint64_t dropped = 0;
  while (dropped <= kMaxDrain) {
    ErrorCode ec;
    std::size_t n = co_await readSome(s, asio::buffer(discard_.get(), kDiscard), ec);
    if (ec) break;
    dropped += n;
  }
}

void RequestReader::shrink() {
  parser_.reset();  // with the last request's fields
  if (in_.size() == 0) in_ = beast::flat_buffer();
  discard_.reset();
}

template awaitable<ReadResult> RequestReader::readHeader(TcpSocket &);
template awaitable<ReadResult> RequestReader::readHeader(TlsStream &);
template awaitable<Result<>> RequestReader::drainBody(TcpSocket &);
template awaitable<Result<>> RequestReader::drainBody(TlsStream &);

}  // namespace vorn::http1
