/*
 * Builds the head of an HTTP/1 response as text and holds two ready-made error answers.
 * writeResponseHeader looks for a "Connection" field first: with one, writeMerged has Beast
 * produce the head; without one, the text is appended directly. Both paths take the reason from
 * appendReason and must agree in layout, so a change to one belongs in the other.
 */
#include "http1/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/exchange.h"
#include "http/reason.h"

namespace vorn::http1 {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {
// No Content-Length is given, so the body ends only where the connection closes.
const std::string kBadRequestText =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: " + std::string(kBadRequestType) +
    "\r\nConnection: close\r\n\r\n" + std::string(kBadRequestBody);
}  // namespace
// A view into the string above, so it must stay defined after it in this file.
const std::string_view kBadRequest = kBadRequestText;
const std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

namespace {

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
  // insert keeps repeated names as separate fields, as several Set-Cookie fields need; set would
  // leave just one.
  for (const HeaderMap::Field &f : resp.header().fields()) res.insert(f.first, f.second);
  // Comes after the version and the fields, since both decide what happens to "Connection".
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
      // next() offers the same buffers again until they are consumed; without this the loop would
      // not end.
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
  // Only a departure from the version's default is announced: 1.0 closes and 1.1 stays open, so
  // version 11 with keepAlive true adds no field.
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
}

}  // namespace vorn::http1
