#include "chain.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fileserver.h"
#include "log.h"
#include "reason.h"
#include "settings.h"

namespace vorn {

statusResponseWriter NewStatusResponseWriter(ResponseWriter &w) { return statusResponseWriter(w); }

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
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    double ms = static_cast<double>(elapsed.count()) / 1e6;
    std::string_view reason = reasonPhrase(static_cast<int>(sw.statusCode));
    char head[96];
    int n = std::snprintf(head, sizeof head, "--> %ld ", sw.statusCode);
    char tail[48] = " - ";
    // printf's "%0.3f", without printf.
    char *end = std::to_chars(tail + 3, tail + sizeof tail - 8, ms, std::chars_format::fixed, 3).ptr;
    std::memcpy(end, "ms - ", 5);
    int m = static_cast<int>(end + 5 - tail);
    std::string line;
    line.reserve(static_cast<std::size_t>(n + m) + reason.size() + r.method.size() + url.size() + 2);
    line.append(head, static_cast<std::size_t>(n));
    line.append(reason);
    line.append(tail, static_cast<std::size_t>(m));
    line.append(r.method);
    line.push_back(' ');
    line.append(url);
    line.push_back('\n');
    log.info(line);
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

void staticFiles(ResponseWriter &w, Request &r) {
  logger().debugf("in FileServer wrapper, calling ServeHTTP for FileServer handler");
  serveFiles(w, r, settings().documentRoot);
}

}  // namespace vorn
