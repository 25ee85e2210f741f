/*
 * Tests the wrappers placed around a request handler: a writer that remembers status codes, a
 * wrapper that sets no-cache headers, and one that logs a request and its completion. A fake
 * writer sits at the bottom and keeps what reaches it, so a test can compare what the handler did
 * with what arrived. The logging tests capture stderr around the handler call and take the text
 * apart by position, because the clock time and the duration differ from run to run.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "http/chain.h"
#include "process/log.h"
#include "http/request.h"

namespace vorn {
namespace {

// Records what reaches the writer underneath the chain.
class FakeWriter : public ResponseWriter {
 public:
  HeaderMap &Header() override { return header; }
  std::size_t Write(std::string_view data) override {
    // A body with no code before it implies a 200, recorded here so that `codes` is never empty
    // once a body has been written.
    if (codes.empty()) codes.push_back(200);
    body.append(data);
    return data.size();
  }
  // Repeated codes are kept in order, so a test can see that a second call was forwarded and not
  // swallowed.
  void WriteHeader(int code) override { codes.push_back(code); }
  void WriteFile(std::shared_ptr<File>, std::uint64_t, std::uint64_t length) override {
    // The length is summed and the file pointer is left alone, which is why a test may pass
    // nullptr for the file.
    fileBytes += length;
  }
  void WriteSource(std::shared_ptr<BodySource> source) override { sources.push_back(source); }
  HeaderMap header;
  std::vector<int> codes;
  std::string body;
  std::uint64_t fileBytes = 0;
  std::vector<std::shared_ptr<BodySource>> sources;
};

// A source of zero bytes. The test compares its pointer, not its content, to see that the same
// object was passed down.
class NoSource : public BodySource {
 public:
  std::uint64_t length() const override { return 0; }
  Result<std::size_t> read(char *, std::size_t) override { return std::size_t{0}; }
  std::size_t held() const override { return 0; }
  std::uint64_t ready() const override { return 0; }
  void shed() override {}
};

// Whether `s` has the shape of `pattern`, where '9' stands for one digit and '+' after it for
// one or more digits.
bool shaped(std::string_view s, std::string_view pattern) {
  // `i` walks the text and `p` the pattern. With "30.125" against "9+.999", the "9+" takes "30",
  // the dot matches itself, three single digits take "125", and `i` ends at 6, the length of the
  // text.
  std::size_t i = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '9') {
      bool more = p + 1 < pattern.size() && pattern[p + 1] == '+';
      // The cast matters: isdigit is undefined for a negative char other than EOF.
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      ++i;
      if (more) {
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // Steps over the '+', which would otherwise be compared as a literal character on the next
        // turn.
        ++p;
      }
    } else if (i >= s.size() || s[i++] != pattern[p]) {
      return false;
    }
  }
  // Text left over is a mismatch, so "1.2345" does not fit "9+.999".
  return i == s.size();
}

Request get(const char *target, const char *method = "GET", const char *proto = "HTTP/1.1") {
  Request r;
  r.method = method;
  r.proto = proto;
  // A fatal assertion needs a function returning void, so a bad target marks the test as failed
  // and the request is still returned.
  EXPECT_TRUE(parseRequestTarget(r, target));
  return r;
}

TEST(StatusResponseWriter, StartsAt200AndRemembersEveryCodeItForwards) {
  FakeWriter fake;
  statusResponseWriter w = NewStatusResponseWriter(fake);
  EXPECT_EQ(w.statusCode, 200);
  w.Header().Set("X", "1");
  EXPECT_EQ(*fake.header.Get("X"), "1");
  w.WriteHeader(404);
  w.WriteHeader(500);  // stored and forwarded; the writer underneath decides what counts
  EXPECT_EQ(w.statusCode, 500);
  // There is no leading 200: the initial value of `statusCode` is a default held by the wrapper
  // and is not sent by itself.
  EXPECT_EQ(fake.codes, (std::vector<int>{404, 500}));
  EXPECT_EQ(w.Write("abc"), 3u);
  w.WriteFile(nullptr, 0, 7);
  auto source = std::make_shared<NoSource>();
  w.WriteSource(source);
  EXPECT_EQ(fake.body, "abc");
  EXPECT_EQ(fake.fileBytes, 7u);
  EXPECT_EQ(fake.sources, (std::vector<std::shared_ptr<BodySource>>{source}));  // handed on
}

TEST(SetNoCacheHeaders, ReplacesEarlierValuesBeforeTheHandlerRuns) {
  FakeWriter fake;
  // One field starts with a single value, one with two and one is absent, so adding instead of
  // replacing would leave extra fields behind.
  fake.header.Add("Pragma", "old");
  fake.header.Add("Cache-Control", "max-age=60");
  fake.header.Add("Cache-Control", "public");
  bool ran = false;
  Handler h = setNoCacheHeaders([&](ResponseWriter &w, Request &) {
    ran = true;
    // Guards the dereference of Expires below. A fatal failure here leaves just the lambda, and
    // the test body goes on.
    ASSERT_NE(w.Header().Get("Expires"), nullptr);
    EXPECT_EQ(*w.Header().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(*w.Header().Get("Pragma"), "no-cache");
    EXPECT_EQ(*w.Header().Get("Expires"), "0");
    w.Write("x");
  });
  Request r = get("/");
  h(fake, r);
  EXPECT_TRUE(ran);
  std::vector<HeaderMap::Field> want = {{"Pragma", "no-cache"},
                                        {"Cache-Control", "no-cache, no-store, must-revalidate"},
                                        {"Expires", "0"}};
  auto got = fake.header.fields();
  EXPECT_EQ(std::vector<HeaderMap::Field>(got.begin(), got.end()), want);
}

class LogHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour sequences would shift the fixed offsets at which the tests cut the log lines.
    logger().setColour(false);
    logger().setThreshold(Level::INFO);
  }
  // Runs the chain around `inner` and returns what it logged.
  std::string run(Handler inner, Request r) {
    FakeWriter fake;
    Handler h = logHttp(std::move(inner));
    ::testing::internal::CaptureStderr();
    h(fake, r);
    return ::testing::internal::GetCapturedStderr();
  }
};

struct LogCase {
  int code;  // 0: the handler only writes
  const char *method;
  const char *target;
  const char *proto;
  const char *request;
  const char *completion;  // without the time
};

TEST_F(LogHttp, WritesTheRequestLineThenTheCompletionLine) {
  const LogCase cases[] = {
      {
          0,
          "GET",
          "/a.txt?x=1",
          "HTTP/1.1",
          "GET /a.txt?x=1 HTTP/1.1",
          "--> 200 OK - ",
      },
      {404, "HEAD", "/a%20b", "HTTP/2.0", "HEAD /a%20b HTTP/2.0", "--> 404 Not Found - "},
      {301, "GET", "/index.html", "HTTP/1.0", "GET /index.html HTTP/1.0",
       "--> 301 Moved Permanently - "},
      // A code without a standard reason leaves the reason empty: two spaces around it.
      {599, "POST", "/x?", "HTTP/1.1", "POST /x? HTTP/1.1", "--> 599  - "},
  };
  for (const LogCase &c : cases) {
    SCOPED_TRACE(c.target);
    std::string out = run(
        [&](ResponseWriter &w, Request &) {
          // With code 0 the handler sets no status, so the completion line must show the wrapper's
          // starting value, 200.
          if (c.code) w.WriteHeader(c.code);
          w.Write("body");
        },
        get(c.target, c.method, c.proto));
    // The first request was handed over to `run`, so a second one is parsed from the same target
    // to get the URL expected in the completion line.
    std::string url = get(c.target, c.method).URLString();
    // Two records: "HH:MM:SS.mmm INFO <request>" and the completion line.
    std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    std::string first = out.substr(0, nl), second = out.substr(nl + 1);
    // The time "HH:MM:SS.mmm" takes 12 characters, and substr throws when its start lies past the
    // end, so the lengths are checked before cutting.
    ASSERT_GT(first.size(), 12u);
    ASSERT_GT(second.size(), 12u);
    EXPECT_TRUE(shaped(first.substr(0, 12), "99:99:99.999")) << first;
    EXPECT_EQ(first.substr(12), std::string(" INFO ") + c.request);
    EXPECT_TRUE(shaped(second.substr(0, 12), "99:99:99.999")) << second;
    std::string head = std::string(" INFO ") + c.completion;
    ASSERT_EQ(second.substr(12, head.size()), head) << second;
    // Cutting the known head and this tail leaves the duration. From " INFO --> 404 Not Found -
    // 0.123ms - HEAD /a%20b" and its newline, the head leaves "0.123ms - HEAD /a%20b", and the
    // tail then leaves "0.123".
    std::string tail = "ms - " + std::string(c.method) + " " + url + "\n";
    std::string ms = second.substr(12 + head.size());
    ASSERT_GT(ms.size(), tail.size());
    EXPECT_EQ(ms.substr(ms.size() - tail.size()), tail) << second;
    EXPECT_TRUE(shaped(ms.substr(0, ms.size() - tail.size()), "9+.999")) << second;
  }
}

TEST_F(LogHttp, HandsTheHandlerAStatusWriterAndTimesItsWholeRun) {
  std::string out = run(
      [](ResponseWriter &w, Request &) {
        EXPECT_NE(dynamic_cast<statusResponseWriter *>(&w), nullptr);
        // The sleep comes before the status is set, so a timer covering less than the handler's
        // run would fall short. sleep_for blocks for at least the given time, which makes 30.0 a
        // sound lower bound; a loaded machine may take longer, so no upper bound is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        w.WriteHeader(204);
      },
      get("/slow"));
  std::string_view head = "--> 204 No Content - ";
  std::size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  std::size_t end = out.find("ms - ", at);
  ASSERT_NE(end, std::string::npos) << out;
  std::string ms = out.substr(at + head.size(), end - at - head.size());
  EXPECT_TRUE(shaped(ms, "9+.999")) << ms;
  EXPECT_GE(std::stod(ms), 30.0);
}

// Captures stderr itself instead of calling `run`, because an exception would leave `run` before
// it fetched the captured text. The request line is still expected, since it is logged before the
// handler starts.
TEST_F(LogHttp, AHandlerThatThrowsGetsNoCompletionLine) {
  ::testing::internal::CaptureStderr();
  FakeWriter fake;
  Request r = get("/boom");
  Handler h = logHttp([](ResponseWriter &, Request &) { throw std::runtime_error("boom"); });
  EXPECT_THROW(h(fake, r), std::runtime_error);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("INFO GET /boom HTTP"), std::string::npos);
  EXPECT_EQ(out.find("-->"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn
