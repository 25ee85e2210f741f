/*
 * Picks the route for a request path, or builds the Location that leads the client to the path's
 * canonical form. Except for CONNECT, match cleans the path and looks for a route only when no
 * redirect is due. When a Match has no route, answer turns it into a 301 or 404 through the
 * response writer. Paths are compared decoded and escaped only on their way into a Location.
 */
#include "http/mux.h"

#include "http/pathutil.h"
#include "percent.h"
#include "http/reason.h"

namespace vorn {
namespace {

// Non-ASCII bytes of a Location are sent escaped.
std::string hexEscapeNonASCII(std::string s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80)
      return percentEncode(s, [](unsigned char b) { return b < 0x80; });
  return s;
}

std::string withQuery(std::string escapedPath, const Request &r) {
  if (!r.rawQuery.empty()) {
    escapedPath.push_back('?');
    escapedPath.append(r.rawQuery);
  }
  return escapedPath;
}

}  // namespace

// The pattern must not be empty, because lookup reads its last character. A Match points into
// routes_, so adding a route could leave an earlier Match dangling.
void Mux::Handle(std::string pattern, Handler handler, BlockingPool *pool) {
  routes_.push_back(Route{std::move(pattern), std::move(handler), pool});
}

bool Mux::exact(std::string_view path) const {
  for (const Route &r : routes_)
    if (r.pattern == path) return true;
  return false;
}

bool Mux::subtreeRoot(std::string_view path) const {
  for (const Route &r : routes_) {
    std::string_view p = r.pattern;
    // For "/docs" this accepts the pattern "/docs/": one byte longer, ending in a slash, with the
    // same text before it.
    if (p.size() == path.size() + 1 && p.back() == '/' && p.starts_with(path)) return true;
  }
  return false;
}

const Route *Mux::lookup(std::string_view path) const {
  const Route *best = nullptr;
  for (const Route &r : routes_) {
    const std::string &p = r.pattern;
    bool matches = p.back() == '/' ? path.starts_with(p) : path == p;
    // The strict comparison keeps the earliest registration when the same pattern was added twice.
    if (matches && (!best || p.size() > best->pattern.size())) best = &r;
  }
  return best;
}

Mux::Match Mux::match(const Request &r) const {
  Match m;
  if (r.method == "CONNECT") {
    // CONNECT targets are taken as they are, but a subtree's root still gets its slash.
    if (!r.path.empty() && !exact(r.path) && subtreeRoot(r.path)) {
      m.redirect = withQuery(escapePath(r.path + "/"), r);
      return m;
    }
    m.route = lookup(r.path);
    return m;
  }
  std::string clean = cleanPath(r.path);
  // An exact "/docs" wins over the subtree "/docs/". Testing for the subtree before the plain
  // clean redirect takes "//docs" to "/docs/" in one step.
  if (!exact(clean) && subtreeRoot(clean)) {
    m.redirect = withQuery(escapePath(clean + "/"), r);
    return m;
  }
  if (clean != r.path) {
    m.redirect = withQuery(escapePath(clean), r);
    return m;
  }
  m.route = lookup(r.path);
  return m;
}

void Mux::answer(const Match &m, ResponseWriter &w, const Request &r) {
  if (m.redirect.empty())
    httpError(w, "404 page not found", 404);
  else
    redirect(w, r, m.redirect, 301);
}

void redirect(ResponseWriter &w, const Request &r, std::string location, int code) {
  HeaderMap &h = w.Header();
  // Read before the default type is set below, which would otherwise pass for the handler's own
  // choice and suppress the body.
  bool hadType = h.Has("Content-Type");
  location = hexEscapeNonASCII(std::move(location));
  h.Set("Location", location);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"";
    body.append(htmlEscape(location));
    body.append("\">");
    body.append(reasonPhrase(code));
    body.append("</a>.\n\n");
    w.Write(body);
  }
}

}  // namespace vorn
