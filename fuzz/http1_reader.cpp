// The HTTP/1 request reader, driven as a connection drives it: request after request, each
// header read, its body drained when the connection is kept, bytes fed only when the reader
// asks for them, in reads cut as the input's first bytes say (fuzz::shape). Checked, apart
// from the reader's own code:
//  - no header section (empty lines before it included) over kMaxHeaderBytes is accepted;
//  - a drain that succeeds took at most kMaxDrain bytes, one that fails at most a read more;
//  - the reader holds less than kMaxHeaderBytes whenever it asks for more;
//  - a request accepted is HTTP/1.0 or 1.1, has exactly one Host in HTTP/1.1 and no Host
//    with a character a host cannot hold, has no Transfer-Encoding beside a Content-Length
//    and none that ends in another coding than chunked, and its body ends where its
//    Content-Length says (none without one or a Transfer-Encoding);
//  - empty lines alone are never a request, nor an error;
//  - the requests read are the same however the stream is cut (up to a body that fails
//    the drain: a chunk line's cap is kept on what is buffered, which the cut decides).
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/handler.h"
#include "http1/reader.h"

namespace {

using namespace vorn::http1;
namespace http = boost::beast::http;

// Enough to pass the drain's cap from a short input.
constexpr std::size_t kMaxStream = 2 * 1024 * 1024 + 64 * 1024;

// What happened, and how far into the stream the reader had taken it.
struct Event {
  enum Kind { head, refused, closed, notKept, drained, drainFailed } kind;
  std::size_t at;
  bool operator==(const Event &) const = default;
};

bool hostCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

// The last coding named by the Transfer-Encoding fields, in order.
std::string lastCoding(const RequestHeader &h) {
  std::string last;
  for (const auto &f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    for (const std::string &c : fuzz::split(f.value(), ','))
      if (std::string_view t = vorn::trimBlanks(c); !t.empty()) last.assign(t);
  }
  return last;
}

void checkHeader(const RequestHeader &h, std::string_view section) {
  FUZZ_CHECK(h.version() == 10 || h.version() == 11);
  std::size_t hosts = 0;
  for (const auto &f : h) {
    if (f.name() != http::field::host) continue;
    ++hosts;
    for (char c : f.value()) FUZZ_CHECK(hostCharacter(c));
  }
  if (h.version() == 11) FUZZ_CHECK(hosts == 1);
  if (h.count(http::field::transfer_encoding) > 0) {
    FUZZ_CHECK(h.count(http::field::content_length) == 0);
    FUZZ_CHECK(vorn::equalFold(lastCoding(h), "chunked"));
  }
  // The section is the request: empty lines, then the request line, and it ends in one.
  std::size_t begins = section.find_first_not_of("\r\n");
  FUZZ_CHECK(begins != std::string_view::npos);
  FUZZ_CHECK(section.substr(begins).starts_with(h.method_string()));
  FUZZ_CHECK(section.ends_with("\n\r\n") || section.ends_with("\n\n"));
}

std::vector<Event> run(std::string_view stream, const std::vector<std::size_t> &cuts) {
  RequestReader r;
  std::vector<Event> trace;
  std::size_t fed = 0, cut = 0;
  auto taken = [&] { return fed - r.bufferedBytes(); };
  // One read, as the connection makes it; false at the end of the stream.
  auto feed = [&] {
    if (fed == stream.size()) return false;
    std::size_t n = std::min({cuts[cut++ % cuts.size()], kReadSize, stream.size() - fed});
    auto room = r.prepare(kReadSize);
    std::memcpy(room.data(), stream.data() + fed, n);
    r.commit(n);
    fed += n;
    return true;
  };
  for (;;) {
    r.begin();
    std::size_t start = taken();
    Head h;
    while ((h = r.parseHeader()) == Head::needMore) {
      FUZZ_CHECK(r.bufferedBytes() < kMaxHeaderBytes);
      if (!feed()) {
        h = r.ended();
        break;
      }
    }
    std::string_view section = stream.substr(start, taken() - start);
    if (h == Head::closed) {
      FUZZ_CHECK(r.bufferedBytes() == 0 && fed == stream.size());
      FUZZ_CHECK(section.find_first_not_of("\r\n") == std::string_view::npos);
      trace.push_back({Event::closed, taken()});
      return trace;
    }
    if (h != Head::ok) {
      // (400 or 431: where the parser stops on a long malformed header depends on the cut.)
      FUZZ_CHECK(h == Head::bad || h == Head::tooLarge);
      trace.push_back({Event::refused, start});
      return trace;
    }
    FUZZ_CHECK(section.size() <= kMaxHeaderBytes);
    checkHeader(r.header(), section);
    trace.push_back({Event::head, taken()});
    if (!r.keepAlive()) {
      trace.push_back({Event::notKept, taken()});
      return trace;
    }

    std::size_t bodyStart = taken();
    Drain d;
    while ((d = r.drainBody()) == Drain::needMore) {
      FUZZ_CHECK(r.bufferedBytes() < kMaxHeaderBytes);
      if (!feed()) {
        d = Drain::failed;  // the client left inside the body
        break;
      }
    }
    std::uint64_t body = taken() - bodyStart;
    if (d == Drain::failed) {
      FUZZ_CHECK(body <= kMaxDrain + kReadSize + kMaxHeaderBytes);
      trace.push_back({Event::drainFailed, taken()});
      return trace;
    }
    FUZZ_CHECK(d == Drain::done && body <= kMaxDrain);
    const RequestHeader &hd = r.header();
    if (auto length = hd.find(http::field::content_length); length != hd.end()) {
      std::uint64_t n = 0;
      std::string_view v = length->value();
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) FUZZ_CHECK(body == n);
    } else if (hd.count(http::field::transfer_encoding) > 0) {
      FUZZ_CHECK(body >= 3 && stream.substr(bodyStart, body).ends_with("\r\n"));
    } else {
      FUZZ_CHECK(body == 0);
    }
    trace.push_back({Event::drained, taken()});
    r.shrink();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Shape s;
  if (!fuzz::shape(data, size, kMaxStream, s)) return 0;
  std::vector<Event> cut = run(s.stream, s.cuts);
  std::vector<Event> whole = run(s.stream, {kReadSize});
  for (std::size_t i = 0; i < std::min(cut.size(), whole.size()); ++i) {
    if (cut[i].kind == Event::drainFailed || whole[i].kind == Event::drainFailed) break;
    FUZZ_CHECK(cut[i] == whole[i]);
  }
  return 0;
}
