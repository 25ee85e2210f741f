// One connection through the whole server, no sockets: a client's raw bytes go through the
// real HTTP/1 or HTTP/2 session over a MemoryStream, the one exchange path, the route table,
// the handler chain and the static file server (over a document root made once at start-up)
// or a plain handler, on an event loop run until it has nothing left to do. The input's first
// bytes say how the client's bytes arrive (fuzz::shape) and how it behaves (Flags). Checked:
//  - nothing escapes the session's task, and the connection ends once the client has gone:
//    no task is left waiting, nothing is held (the sanitizers' leak check);
//  - HTTP/1: what the server writes is one well-framed response for each request read, in
//    order (a request whose handler failed gets none, and ends the connection), then at most
//    the fixed 400 or 431, and nothing after a response that closes the connection;
//  - HTTP/2: what the server writes is whole frames, its SETTINGS first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/file_server.h"
#include "fuzz_support.h"
#include "http/chain.h"
#include "http/fault.h"
#include "http/mux.h"
#include "http1/session.h"
#include "http2/session.h"
#include "process/log.h"
#include "transport/memory_stream.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vorn::MemoryStream;

// The bits of the input's first byte that fuzz::shape leaves to the target.
enum Flags : unsigned {
  kHttp2 = 1,      // HTTP/2 (otherwise HTTP/1)
  kPreface = 2,    // HTTP/2: the driver sends the client preface before the input
  kHoldOpen = 4,   // the client waits until the server is quiet before it ends its side
  kReadLimit = 8,  // two bits: how much of the answers the client reads before it resets
};

constexpr std::size_t kMaxStream = 256 * 1024;
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kReadLimits[] = {kNoLimit, 100, 1000, 20000};

// The requests that reached the exchange path, in order (method and path).
std::vector<std::pair<std::string, std::string>> requests;

void plain(vorn::ResponseWriter &w, vorn::Request &r) {
  if (r.path == "/plain/boom") throw std::runtime_error("the plain handler failed");
  if (r.rawQuery == "close") w.Header().Set("Connection", "close");
  w.Write("plain " + r.method + "\n");
}

// The document root (a few files, an index page, a directory to list) and the routes.
struct Server {
  fs::path root;
  vorn::Mux mux;

  Server() {
    char dir[] = "/tmp/vorn-fuzz-connection-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    root = dir;
    auto write = [&](const fs::path &p, const std::string &content) {
      fs::create_directories((root / p).parent_path());
      std::ofstream(root / p, std::ios::binary) << content;
    };
    write("a.txt", "hello\n");
    write("empty.txt", "");
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + "\n";
    write("big.txt", big);
    write("site/index.html", "<p>index</p>\n");
    write("list/x.txt", "x\n");
    write("list/y y.txt", "y\n");
    write("list/<z>&.txt", "z\n");
    fs::create_directories(root / "list/sub");
    std::string rootText = root.string();
    mux.Handle("/plain/", vorn::logHttp(vorn::setNoCacheHeaders(plain)));
    mux.Handle("/", vorn::logHttp(vorn::setNoCacheHeaders(
                        [rootText](vorn::ResponseWriter &w, vorn::Request &r) {
                          vorn::serveFiles(w, r, rootText);
                        })));
    vorn::fault::hook = [](vorn::fault::Point, const vorn::Request &r) {
      requests.emplace_back(r.method, r.path);
    };
    // The request lines would drown libFuzzer's own; their layout is tested elsewhere.
    vorn::logger().setThreshold(vorn::Level::WARNING);
  }
  ~Server() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

bool hasToken(std::string_view value, std::string_view token) {
  for (const std::string &t : fuzz::split(value, ','))
    if (vorn::equalFold(vorn::trimBlanks(t), token)) return true;
  return false;
}

struct Answer {
  int status = 0;
  bool close = false;
  std::size_t end = 0;  // where it ends in the output
};

// The response at `at`; nullopt when the output ends inside it.
std::optional<Answer> parseResponse(std::string_view out, std::size_t at, bool head) {
  std::size_t headEnd = out.find("\r\n\r\n", at);
  if (headEnd == std::string_view::npos) return std::nullopt;
  std::vector<std::string> lines = fuzz::split(out.substr(at, headEnd + 2 - at), '\n');
  FUZZ_CHECK(!lines.empty());
  std::string_view status = lines[0];
  FUZZ_CHECK(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 "));
  FUZZ_CHECK(status.size() >= 13 && status[12] == ' ' && status.ends_with("\r"));
  Answer a;
  for (std::size_t i = 9; i < 12; ++i) {
    FUZZ_CHECK(status[i] >= '0' && status[i] <= '9');
    a.status = a.status * 10 + (status[i] - '0');
  }
  bool old = status.starts_with("HTTP/1.0"), keep = false;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    FUZZ_CHECK(line.ends_with("\r"));
    line.remove_suffix(1);
    std::size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    std::string_view name = line.substr(0, colon), value = vorn::trimBlanks(line.substr(colon + 1));
    if (vorn::equalFold(name, "Content-Length")) {
      FUZZ_CHECK(!length);
      std::uint64_t n = 0;
      for (char c : value) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      length = n;
    } else if (vorn::equalFold(name, "Connection")) {
      a.close = a.close || hasToken(value, "close");
      keep = keep || hasToken(value, "keep-alive");
    }
  }
  if (old && !keep) a.close = true;
  std::size_t body = 0;
  if (!head && a.status >= 200 && a.status != 204 && a.status != 304) {
    // Without a length the body runs to the end of the connection.
    FUZZ_CHECK(length || a.close);
    body = length ? static_cast<std::size_t>(*length) : out.size() - headEnd - 4;
  }
  a.end = headEnd + 4 + body;
  if (a.end > out.size()) return std::nullopt;
  return a;
}

void checkHttp1(std::string_view out, bool truncated) {
  std::size_t at = 0, answered = 0;
  bool refused = false;
  while (at < out.size()) {
    bool head = answered < requests.size() && requests[answered].first == "HEAD";
    std::optional<Answer> a = parseResponse(out, at, head);
    if (!a) {
      FUZZ_CHECK(truncated);
      return;
    }
    if (answered >= requests.size()) {
      // A request refused before it reached the exchange path (malformed, or its target).
      FUZZ_CHECK((a->status == 400 || a->status == 431) && a->close);
      refused = true;
    }
    ++answered;
    at = a->end;
    if (a->close) FUZZ_CHECK(at == out.size());
  }
  if (truncated) return;
  // Every request read was answered, but one whose handler failed: that ends the connection.
  std::size_t read = answered - (refused ? 1 : 0);
  FUZZ_CHECK(read == requests.size() ||
             (read + 1 == requests.size() && !refused && requests.back().second == "/plain/boom"));
}

void checkHttp2(std::string_view out, bool truncated) {
  std::size_t at = 0;
  while (out.size() - at >= 9) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<std::uint8_t>(out[at + i]));
    };
    std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (at == 0) FUZZ_CHECK(byte(3) == 0x4);  // SETTINGS
    FUZZ_CHECK(length <= 16384);
    if (out.size() - at - 9 < length) break;
    at += 9 + length;
  }
  if (!truncated) FUZZ_CHECK(at == out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Server server;
  fuzz::Shape s;
  if (!fuzz::shape(data, size, kMaxStream, s)) return 0;
  bool h2 = s.flags & kHttp2;
  MemoryStream::Client client;
  if (h2 && (s.flags & kPreface)) client.input = kClientPreface;
  client.input += s.stream;
  client.pieces = s.cuts;
  client.holdOpen = s.flags & kHoldOpen;
  client.readLimit = kReadLimits[(s.flags / kReadLimit) & 3];
  requests.clear();

  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(io.get_executor(), std::move(client));
  bool ended = false;
  auto done = [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    ended = true;
  };
  const std::string remote = "192.0.2.1:40000";
  if (h2)
    asio::co_spawn(io, vorn::serveHttp2(stream, server.mux, remote), done);
  else
    asio::co_spawn(io, vorn::serveHttp1(*stream, server.mux, remote), done);
  for (;;) {
    io.poll();
    if (io.stopped()) break;
    // Nothing is ready to run: the server can only be waiting for its client, which ends its
    // side now. Once it has, nothing may wait at all.
    FUZZ_CHECK(stream->waitingForClient());
    stream->leave();
  }
  FUZZ_CHECK(ended);
  bool truncated = stream->output().size() == stream->readLimit();
  if (h2)
    checkHttp2(stream->output(), truncated);
  else
    checkHttp1(stream->output(), truncated);
  return 0;
}
