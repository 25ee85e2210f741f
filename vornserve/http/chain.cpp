#include "http/chain.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "process/log.h"
#include "http/reason.h"

namespace vorn {

statusResponseWriter NewStatusResponseWriter(ResponseWriter &w) { return statusResponseWriter(w); }

namespace {

// "--> 200 OK - 1.234ms - GET /a.txt\n", at INFO.
void logCompletion(long status, std::chrono::steady_clock::time_point start,
                   std::string_view method, std::string_view url) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  double ms = static_cast<double>(elapsed.count()) / 1e6;
  std::string_view reason = reasonPhrase(static_cast<int>(status));
  char head[96];
  int n = std::snprintf(head, sizeof head, "--> %ld ", status);
  char tail[48] = " - ";
  // printf's "%0.3f", without printf.
  char *end = std::to_chars(tail + 3, tail + sizeof tail - 8, ms, std::chars_format::fixed, 3).ptr;
  std::memcpy(end, "ms - ", 5);
  int m = static_cast<int>(end + 5 - tail);
  std::string &line = Logger::messageBuffer();
  line.reserve(static_cast<std::size_t>(n + m) + reason.size() + method.size() + url.size() + 2);
  line.append(head, static_cast<std::size_t>(n));
  line.append(reason);
  line.append(tail, static_cast<std::size_t>(m));
  line.append(method);
  line.push_back(' ');
  line.append(url);
  line.push_back('\n');
  // The whole message, as info() would make of it as one operand, without its copy.
  logger().write(Level::INFO, line);
  Logger::release(line);
}

}  // namespace

Handler logHttp(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter &w, Request &r) {
    auto start = std::chrono::steady_clock::now();
    statusResponseWriter sw = NewStatusResponseWriter(w);
    Logger &log = logger();
    // The URL's text is needed twice; build it once, and only if a line will be written.
    bool logging = log.enabled(Level::INFO);
    std::string url;
    if (logging) {
      url = r.URLString();
      log.info(r.method, url, r.proto);
    }
    handler(sw, r);
    if (!logging) return;
    // The time covers writing the response: the line is written once the connection has
    // taken the whole answer (or the client has left).
    sw.AfterSent([status = sw.statusCode, start, method = r.method, url = std::move(url)] {
      logCompletion(status, start, method, url);
    });
  };
}

Handler setNoCacheHeaders(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter &w, Request &r) {
    HeaderMap &h = w.Header();
    h.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    h.Set("Pragma", "no-cache");
    h.Set("Expires", "0");
    handler(w, r);
  };
}

}  // namespace vorn
