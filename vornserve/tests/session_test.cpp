// The transports with handlers the real routes never have: one that throws and one that
// blocks. A real server on loopback, spoken to with raw sockets and curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "http/fault.h"
#include "listener.h"
#include "transport/tls_context.h"

namespace vorn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connects, sends `request`, and reads until the server closes.
std::string exchange(unsigned short port, const std::string &request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs a command and returns its standard output; the exit status in `status`.
std::string run(const std::string &command, int &status) {
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("/boom", [](ResponseWriter &w, Request &) {
      w.Write("half a body");
      throw std::runtime_error("handler went wrong");
    });
    mux_.Handle(
        "/slow/",
        [this](ResponseWriter &w, Request &) {
          entered_.set_value();
          release_.wait();
          w.Write("slow done");
        },
        &pool_);
    mux_.Handle("/", [](ResponseWriter &w, Request &) { w.Write("ok"); });

    tcp::acceptor plain(io_);
    Result<> bound = bindListener(plain, "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    httpPort_ = plain.local_endpoint().port();
    spawnHttpAcceptor(std::move(plain), mux_);

    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-session-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    int st = -1;
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
            " -out " + cert + " 2>/dev/null",
        st);
    ASSERT_EQ(st, 0);
    auto made = makeTlsContext(cert, key);
    ASSERT_TRUE(made) << made.error().message();
    std::shared_ptr<asio::ssl::context> tls = std::move(*made);
    tcp::acceptor secure(io_);
    bound = bindListener(secure, "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    httpsPort_ = secure.local_endpoint().port();
    spawnHttpsAcceptor(std::move(secure), tls, mux_);

    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto &t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }
  std::string curl(const std::string &args, int &status) {
    return run("curl -s -k --max-time 20 " + args + " 2>/dev/null", status);
  }

  Mux mux_;
  asio::io_context io_{2};
  BlockingPool pool_{4};  // joined before the loop goes: a finishing job posts to it
  std::vector<std::thread> threads_;
  unsigned short httpPort_ = 0, httpsPort_ = 0;
  std::filesystem::path dir_;
  std::promise<void> entered_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
};

TEST_F(Sessions, AThrowingHandlerDropsTheExchangeAndTheServerGoesOn) {
  ::testing::internal::CaptureStderr();
  // HTTP/1.1: the connection is closed without an answer, even mid-pipeline.
  std::string got = exchange(httpPort_,
                             "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "");
  // HTTP/2: the stream is reset; the connection serves its other streams.
  int st = -1;
  std::string out = curl("--http2 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                             std::to_string(httpsPort_) + "/boom",
                         st);
  EXPECT_NE(st, 0);
  EXPECT_EQ(out, "000");
  std::string both = curl("--http2 --parallel https://127.0.0.1:" + std::to_string(httpsPort_) +
                              "/boom https://127.0.0.1:" + std::to_string(httpsPort_) + "/",
                          st);
  EXPECT_EQ(both, "ok");
  std::string err = ::testing::internal::GetCapturedStderr();

  // Each panic: "YYYY/MM/DD HH:MM:SS http: panic serving 127.0.0.1:<port>: <error>", then the
  // stack trace on the lines after it.
  int panics = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t nl = err.find('\n', start);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(start, nl - start);
    start = nl + 1;
    std::size_t at = line.find(" http: panic serving 127.0.0.1:");
    if (at == std::string::npos) continue;
    ++panics;
    EXPECT_EQ(at, 19u) << line;
    std::string date = line.substr(0, 19);
    for (std::size_t i = 0; i < date.size(); ++i) {
      char want = "9999/99/99 99:99:99"[i];
      EXPECT_TRUE(want == '9' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0
                              : date[i] == want)
          << line;
    }
    EXPECT_TRUE(line.ends_with(": handler went wrong")) << line;
    EXPECT_LT(start, err.size()) << "no stack trace after: " << line;
  }
  EXPECT_EQ(panics, 3) << err;

  std::string after = exchange(httpPort_, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << after;
  EXPECT_TRUE(after.ends_with("\r\n\r\nok")) << after;
}

// Counts the lines of `err` that hold `what`.
int countLines(const std::string &err, const std::string &what) {
  int n = 0;
  for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
  return n;
}

// A task that fails outside any handler (here made to throw where the transport has the
// request and is about to dispatch it) ends only its own exchange: logged, the HTTP/1
// connection closed, the HTTP/2 stream reset and its place among the connection's running
// streams given back.
TEST_F(Sessions, AFailedTaskIsLoggedAndEndsOnlyItsExchange) {
  struct Hooked {
    Hooked() {
      fault::hook = [](fault::Point, const Request &r) {
        if (r.target.starts_with("/fault")) throw std::runtime_error("injected fault");
      };
    }
    ~Hooked() { fault::hook = nullptr; }
  } hooked;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(exchange(httpPort_,
                     "GET /fault HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            "");
  // More failed streams than may run at once on one connection, then one more request on it.
  std::string urls;
  const std::string base = "https://127.0.0.1:" + std::to_string(httpsPort_);
  for (int i = 0; i < 20; ++i) urls += " " + base + "/fault" + std::to_string(i);
  int st = -1;
  std::string out =
      curl("--http2 -w '%{http_code}:%{num_connects} '" + urls + " " + base + "/", st);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string want;
  for (int i = 0; i < 20; ++i) want += i == 0 ? "000:1 " : "000:0 ";
  EXPECT_EQ(out, want + "ok200:0 ") << "every stream reset, then the last answered, on one "
                                       "connection";
  EXPECT_EQ(countLines(err, " http: panic serving 127.0.0.1:"), 21) << err;
  EXPECT_EQ(countLines(err, ": injected fault\n"), 21) << err;

  std::string after = exchange(httpPort_, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.ends_with("\r\n\r\nok")) << after;
}

TEST_F(Sessions, ABlockingHandlerStallsNoOtherConnection) {
  auto slow = std::async(std::launch::async, [this] {
    return exchange(httpPort_, "GET /slow/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  ASSERT_EQ(entered_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Both event-loop threads are free while the slow handler waits: more connections than
  // threads, on both protocols, are all answered.
  for (int i = 0; i < 4; ++i) {
    std::string got =
        exchange(httpPort_, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  }
  int st = -1;
  EXPECT_EQ(curl("--http2 https://127.0.0.1:" + std::to_string(httpsPort_) + "/x", st), "ok");
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  releaser_.set_value();
  std::string got = slow.get();
  EXPECT_TRUE(got.ends_with("\r\n\r\nslow done")) << got;
}

}  // namespace
}  // namespace vorn
