// GCC with the sanitizers' instrumentation inlines Beast's parser here deeply enough to take
// an optional<> it returns for one that may be uninitialised (it is not): a false positive,
// silenced for this file alone, before Beast's headers come in.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "http1/reader.h"

#include <boost/beast/http/error.hpp>
#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "http/handler.h"

namespace vorn::http1 {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Body bytes the parser hands over at a time while a body is drained.
constexpr std::size_t kDiscard = 16 * 1024;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved / sub-delims (RFC 3986, 2.2 and 2.3).
bool unreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is one as well.
bool regName(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      if (i + 2 >= v.size() || !isHex(v[i + 1]) || !isHex(v[i + 2])) return false;
      i += 2;
    } else if (!unreservedOrSubDelim(v[i])) {
      return false;
    }
  }
  return true;
}

// What an IP literal holds between its brackets: an IPv6 address, or
// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool ipLiteral(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) {
    std::size_t dot = v.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == v.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!isHex(v[i])) return false;
    for (std::size_t i = dot + 1; i < v.size(); ++i)
      if (v[i] != ':' && !unreservedOrSubDelim(v[i])) return false;
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (v.size() >= sizeof text) return false;
  for (char c : v)
    if (c != ':' && c != '.' && !isHex(c)) return false;
  std::memcpy(text, v.data(), v.size());
  text[v.size()] = '\0';
  in6_addr address;
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

bool validHost(std::string_view v) {
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || !ipLiteral(v.substr(1, close - 1))) return false;
    port = v.substr(close + 1);
  } else {
    std::size_t colon = v.find(':');
    if (!regName(v.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = v.substr(colon);
  }
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

void RequestReader::begin() {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  teInOld_ = false;
  taken_ = 0;
  drained_ = 0;
}

bool RequestReader::skipEmptyLines() {
  const char *p = static_cast<const char *>(in_.data().data());
  std::size_t n = in_.size(), at = 0;
  for (;;) {
    if (at < n && p[at] == '\n')
      at += 1;
    else if (at + 1 < n && p[at] == '\r' && p[at + 1] == '\n')
      at += 2;
    else
      break;
  }
  bool loneCr = at + 1 == n && p[at] == '\r';
  in_.consume(at);
  taken_ += at;
  return !loneCr;
}

Head RequestReader::parseHeader() {
  for (;;) {
    // Until the request line begins, empty lines are skipped (a client may send one after a
    // body, say); they count against the cap like the header's own bytes.
    bool ready = parser_->got_some() || skipEmptyLines();
    if (taken_ >= kMaxHeaderBytes) return Head::tooLarge;
    if (!ready || in_.size() == 0) return Head::needMore;
    beast::error_code ec;
    std::size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    // Beast takes complete lines from the buffer as it goes, and caps only what it sees in
    // one call: the cap is kept here over everything taken and still buffered.
    taken_ += used;
    if (!ec && parser_->is_header_done())
      return taken_ > kMaxHeaderBytes ? Head::tooLarge : checkFraming();
    if (ec == http::error::header_limit) return Head::tooLarge;
    if (ec && ec != http::error::need_more) return Head::bad;
    if (taken_ + in_.size() >= kMaxHeaderBytes) return Head::tooLarge;
    if (ec || used == 0) return Head::needMore;
  }
}

Head RequestReader::ended() const {
  return parser_->got_some() || in_.size() > 0 ? Head::bad : Head::closed;
}

Head RequestReader::checkFraming() {
  const RequestHeader &h = parser_->get();
  std::size_t hosts = 0, encodings = 0;
  bool chunkedLast = false, chunkedEarlier = false;
  for (const auto &f : h) {
    if (f.name() == http::field::host) {
      ++hosts;
      if (!validHost(f.value())) return Head::bad;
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
    // (Beast frames the body by its own reading of the field, which stops at anything that
    // is not a token: both readings must say chunked.)
    if (!chunkedLast || chunkedEarlier || !parser_->chunked() ||
        h.count(http::field::content_length) > 0)
      return Head::bad;
  }
  if (h.version() >= 11 && hosts != 1) return Head::bad;
  return Head::ok;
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

Drain RequestReader::drainBody() {
  while (!parser_->is_done()) {
    if (in_.size() == 0) return Drain::needMore;
    if (!discard_) discard_ = std::make_unique_for_overwrite<char[]>(kDiscard);
    auto &body = parser_->get().body();
    body.data = discard_.get();
    body.size = kDiscard;
    beast::error_code ec;
    std::size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    drained_ += used;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) return Drain::failed;
    if (drained_ > kMaxDrain) return Drain::failed;
    // A chunk line or trailer section that does not end within its cap.
    if (ec == http::error::need_more && in_.size() >= kMaxHeaderBytes) return Drain::failed;
    if (ec && used == 0) return Drain::needMore;
  }
  return Drain::done;
}

void RequestReader::shrink() {
  parser_.reset();  // with the last request's fields
  if (in_.size() == 0) in_ = beast::flat_buffer();
  discard_.reset();
}

}  // namespace vorn::http1
