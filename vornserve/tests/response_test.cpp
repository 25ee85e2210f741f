// The response as the transports send it: what finish() settles, the body walked in pieces
// (multipart part headers made on the way), the hook that runs once the answer is out, and the
// HTTP/1 response header written directly, byte for byte as Beast's serializer writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http1/wire.h"
#include "http/reason.h"
#include "http/response.h"

namespace vorn {
namespace {

namespace http = boost::beast::http;

// A file of the given bytes, open for reading (removed from disk at once).
std::shared_ptr<File> tempFile(const std::string &bytes) {
  char name[] = "/tmp/vorn-response-test-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::unlink(name);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return std::make_shared<File>(fd);
}

// The body as the transports send it, through the cursor: read in pieces of at most `step`
// bytes; and, where the next bytes are a file's, taken as that file range (as sendfile does).
// Both must give the same bytes.
std::string walk(const Response &r, std::size_t step = 1 << 20) {
  std::string read, sent;
  BodyCursor byReads(r), byRanges(r);
  while (!byReads.done()) {
    Result<std::size_t> got = byReads.readInto(read, step);
    EXPECT_TRUE(got && *got > 0 && *got <= step);
    if (!got || *got == 0) break;
  }
  while (!byRanges.done()) {
    if (const BodyCursor::Piece *p = byRanges.fileAhead()) {
      std::string piece(p->length, '\0');
      EXPECT_EQ(::pread(p->file->fd(), piece.data(), piece.size(), static_cast<off_t>(p->offset)),
                static_cast<ssize_t>(piece.size()));
      sent += piece;
      byRanges.advance(p->length);
    } else {
      EXPECT_TRUE(byRanges.readInto(sent, step));
    }
  }
  EXPECT_EQ(read, sent);
  return read;
}

std::string header(const Response &r, std::string_view name) {
  const std::string *v = r.header().Get(name);
  return v ? *v : "<unset>";
}

TEST(Response, FinishSettlesStatusLengthTypeAndDate) {
  Response r;
  r.reset(false);
  r.Write("<html><body>hi</body></html>");
  r.finish();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(header(r, "Content-Length"), "28");
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(header(r, "Date"), "<unset>");

  // Bodiless statuses drop the body and the headers it would need; 304 its type too.
  for (int code : {204, 304}) {
    r.reset(false);
    r.Header().Set("Content-Type", "text/plain");
    r.Header().Set("Content-Length", "5");
    r.WriteHeader(code);
    r.Write("hello");
    r.finish();
    EXPECT_TRUE(r.segments().empty()) << code;
    EXPECT_EQ(header(r, "Content-Length"), "<unset>") << code;
    EXPECT_EQ(header(r, "Content-Type"), code == 304 ? "<unset>" : "text/plain") << code;
  }

  // A declared length shorter than the body cuts it; a longer one marks the body short; a
  // malformed one is replaced by the real length.
  struct Case {
    std::string declared;
    std::string body;
    bool shortBody;
    std::string length;
  } cases[] = {{"3", "hel", false, "3"}, {"9", "hello", true, "9"}, {"x5", "hello", false, "5"}};
  for (const Case &c : cases) {
    r.reset(false);
    r.Header().Set("Content-Length", c.declared);
    r.Write("hel");
    r.WriteFile(tempFile("lo"), 0, 2);
    r.finish();
    EXPECT_EQ(walk(r), c.body) << c.declared;
    EXPECT_EQ(r.shortBody(), c.shortBody) << c.declared;
    EXPECT_EQ(header(r, "Content-Length"), c.length) << c.declared;
  }

  // HEAD: the length of the body that GET would send, nothing to send.
  r.reset(true);
  r.Write("hello");
  r.finish();
  EXPECT_EQ(header(r, "Content-Length"), "5");
  EXPECT_TRUE(r.segments().empty());
}

TEST(Response, FinishCutsAtAnyPointAndKeepsWhatTheHandlerSettled) {
  // A declared length cuts the body anywhere: before it, inside either segment, at their seam.
  struct Cut {
    std::string declared;
    std::string body;
  } cuts[] = {{"0", ""}, {"2", "he"}, {"3", "hel"}, {"4", "hell"}, {"5", "hello"}};
  for (const Cut &c : cuts) {
    Response r;
    r.reset(false);
    r.Header().Set("Content-Length", c.declared);
    r.Write("hel");
    r.WriteFile(tempFile("lo"), 0, 2);
    r.finish();
    EXPECT_EQ(walk(r, 1), c.body) << c.declared;
    EXPECT_FALSE(r.shortBody()) << c.declared;
    EXPECT_EQ(header(r, "Content-Length"), c.declared);
  }

  // Lengths that are no plain decimal number are replaced by the real one.
  for (const char *bad : {"", "-1", "+5", " 5", "5 ", "0x5", "99999999999999999999999"}) {
    Response r;
    r.reset(false);
    r.Header().Set("Content-Length", bad);
    r.Write("hello");
    r.finish();
    EXPECT_EQ(header(r, "Content-Length"), "5") << '"' << bad << '"';
    EXPECT_EQ(walk(r), "hello") << '"' << bad << '"';
    EXPECT_FALSE(r.shortBody()) << '"' << bad << '"';
  }

  // The body always goes out with its length: a chunked coding asked for is dropped. An empty
  // body says so, with no type guessed; a Date the handler set stays.
  Response r;
  r.reset(false);
  r.Header().Set("Transfer-Encoding", "chunked");
  r.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  r.finish();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(header(r, "Transfer-Encoding"), "<unset>");
  EXPECT_EQ(header(r, "Content-Length"), "0");
  EXPECT_EQ(header(r, "Content-Type"), "<unset>");
  EXPECT_EQ(header(r, "Date"), "Thu, 01 Jan 1970 00:00:00 GMT");

  // An informational status carries no body and no length.
  r.reset(false);
  r.WriteHeader(101);
  r.Write("hello");
  r.finish();
  EXPECT_TRUE(r.segments().empty());
  EXPECT_EQ(header(r, "Content-Length"), "<unset>");

  // HEAD: a length the handler declared stands as it is (nothing is sent, so nothing is
  // short); with neither a body nor a declared length, none is made up.
  r.reset(true);
  r.Header().Set("Content-Length", "9");
  r.Write("hello");
  r.finish();
  EXPECT_EQ(header(r, "Content-Length"), "9");
  EXPECT_FALSE(r.shortBody());
  EXPECT_TRUE(r.segments().empty());
  r.reset(true);
  r.finish();
  EXPECT_EQ(header(r, "Content-Length"), "<unset>");
  EXPECT_TRUE(r.segments().empty());
}

TEST(Response, CursorWalksBytesFilesAndMultipartInAnyPieceSize) {
  auto file = tempFile("0123456789");
  auto mp = std::make_shared<MultipartBody>(
      MultipartBody{file, {{0, 2}, {5, 1}, {9, 1}}, "b0b", "text/plain", 10});
  const std::string expected =
      "head:" +
      std::string("--b0b\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n01") +
      "\r\n--b0b\r\nContent-Range: bytes 5-5/10\r\nContent-Type: text/plain\r\n\r\n5" +
      "\r\n--b0b\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain\r\n\r\n9" +
      "\r\n--b0b--\r\n" + "3456" + ":tail";
  EXPECT_EQ(mp->length(), expected.size() - 5 - 4 - 5);
  for (std::uint64_t step : {1u, 3u, 7u, 1u << 20}) {
    Response r;
    r.reset(false);
    r.Write("head:");
    r.WriteMultipart(mp);
    r.WriteFile(file, 3, 4);
    r.Write(":tail");
    r.finish();
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(expected.size())) << step;
    EXPECT_EQ(walk(r, step), expected) << step;
  }
  // Cut short by a declared length, the multipart body ends where the length does.
  Response r;
  r.reset(false);
  r.Header().Set("Content-Length", "20");
  r.WriteMultipart(mp);
  r.finish();
  EXPECT_EQ(walk(r, 7), expected.substr(5, 20));
}

// A body made as it is read: `text`, at most `most` bytes a read; with `endsAt`, it ends (or
// fails, with `fails`) there instead. It says `readyBytes` are at hand.
class TextSource : public BodySource {
 public:
  TextSource(std::string text, std::size_t most, std::size_t endsAt = std::string::npos,
             bool fails = false)
      : text_(std::move(text)),
        most_(most),
        endsAt_(std::min(endsAt, text_.size())),
        fails_(fails) {}
  std::uint64_t length() const override { return text_.size(); }
  Result<std::size_t> read(char *dst, std::size_t n) override {
    ++reads;
    if (at_ == endsAt_ && fails_) return failure("changed");
    std::size_t take = std::min({n, most_, endsAt_ - at_});
    std::memcpy(dst, text_.data() + at_, take);
    at_ += take;
    return take;
  }
  std::size_t held() const override { return at_ < endsAt_ ? 1000 : 0; }
  std::uint64_t ready() const override { return readyBytes; }
  void shed() override { ++sheds; }
  int reads = 0, sheds = 0;
  std::uint64_t readyBytes = 0;

 private:
  std::string text_;
  std::size_t most_, endsAt_, at_ = 0;
  bool fails_;
};

// Everything a cursor reads, `step` bytes at a time, up to its end or its first failure.
Result<std::string> readBody(const Response &r, std::size_t step) {
  std::string out;
  BodyCursor c(r);
  while (!c.done()) {
    Result<std::size_t> got = c.readInto(out, step);
    if (!got) return got.error();
    EXPECT_GT(*got, 0u);
  }
  return out;
}

TEST(Response, SourceIsReadInItsPlaceAndHeadCountsItAlone) {
  for (std::size_t step : {1u, 4u, 1u << 20}) {
    Response r;
    r.reset(false);
    r.Write("head:");
    auto source = std::make_shared<TextSource>("0123456789", 3);
    r.WriteSource(source);
    r.WriteFile(tempFile("ab"), 0, 2);
    r.Write(":tail");
    r.finish();
    EXPECT_EQ(header(r, "Content-Length"), "22");
    EXPECT_EQ(r.held(), 10u + 1000u);  // the bytes, and what the source holds
    // What can be read without the source taking on memory: up to what it has at hand, or
    // on past it when it has all of its rest.
    BodyCursor c(r);
    source->readyBytes = 3;
    EXPECT_EQ(c.ready(), 5u + 3u);
    source->readyBytes = 10;
    EXPECT_EQ(c.ready(), 22u);
    c.shed();
    EXPECT_EQ(source->sheds, 0);  // the cursor is not at the source yet
    c.advance(5);
    c.shed();
    EXPECT_EQ(source->sheds, 1);
    EXPECT_EQ(c.fileAhead(), nullptr);  // the source's bytes are no file range to send as one
    EXPECT_EQ(readBody(r, step).value(), "head:0123456789ab:tail") << step;
    EXPECT_EQ(r.held(), 10u);
  }

  // Cut by a declared length, the source is read no further.
  Response r;
  r.reset(false);
  r.Header().Set("Content-Length", "4");
  r.WriteSource(std::make_shared<TextSource>("0123456789", 100));
  r.finish();
  EXPECT_EQ(header(r, "Content-Type"), "<unset>");  // a source is never read to sniff a type
  EXPECT_EQ(readBody(r, 100).value(), "0123");

  // HEAD: its length, and not one read.
  auto source = std::make_shared<TextSource>("0123456789", 3);
  r.reset(true);
  r.WriteSource(source);
  r.finish();
  EXPECT_EQ(header(r, "Content-Length"), "10");
  EXPECT_TRUE(r.segments().empty());
  EXPECT_EQ(source->reads, 0);
  EXPECT_EQ(source.use_count(), 1);  // not kept either
}

TEST(Response, SourceThatFailsOrEndsEarlyFailsTheRead) {
  for (bool fails : {false, true}) {
    Response r;
    r.reset(false);
    r.WriteSource(std::make_shared<TextSource>("0123456789", 4, 6, fails));
    r.finish();
    EXPECT_EQ(header(r, "Content-Length"), "10");
    std::string out;
    BodyCursor c(r);
    EXPECT_EQ(c.readInto(out, 6).value(), 6u);
    EXPECT_FALSE(c.readInto(out, 6)) << fails;
    EXPECT_EQ(out, "012345");
  }
}

TEST(Response, AfterSentRunsOnceWhenSentOrDropped) {
  int runs = 0;
  {
    Response r;
    r.reset(false);
    r.AfterSent([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    r.sent();
    r.sent();
    EXPECT_EQ(runs, 1);
    r.AfterSent([&] { ++runs; });
    r.reset(false);  // the next request on the connection
    EXPECT_EQ(runs, 2);
    r.AfterSent([&] { ++runs; });
  }  // a stream dropped before it was sent
  EXPECT_EQ(runs, 3);
}

// Beast's serializer, for comparison.
std::string beastHeader(const Response &resp, unsigned version, bool keepAlive) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status()));
  std::string_view reason = reasonPhrase(resp.status());
  res.reason(reason.empty() ? "status code " + std::to_string(resp.status()) : std::string(reason));
  for (const auto &f : resp.header().fields()) res.insert(f.first, f.second);
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code &, const auto &buffers) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char *>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

TEST(Http1Wire, ResponseHeaderIsWhatBeastWrites) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {200, {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}},
      {404, {{"X-Blank", "  padded\t"}, {"Content-Length", "0"}}},
      {299, {{"Content-Length", "0"}}},  // no standard phrase
      {301, {{"Location", "./"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
      {200, {{"Connection", "close"}}},
      {200, {{"connection", "Upgrade"}, {"Upgrade", "x"}}},
      {204, {}},
  };
  for (const Case &c : cases) {
    Response r;
    r.reset(false);
    for (const auto &[k, v] : c.fields) r.Header().Add(k, v);
    r.WriteHeader(c.status);
    for (unsigned version : {10u, 11u}) {
      for (bool keepAlive : {false, true}) {
        std::string ours;
        http1::writeResponseHeader(ours, r, version, keepAlive);
        EXPECT_EQ(ours, beastHeader(r, version, keepAlive))
            << c.status << " HTTP/" << version << " keep-alive " << keepAlive;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
