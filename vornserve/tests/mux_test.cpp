/*
 * Checks routing in its two steps: match picks a route or a redirect for a request, and answer
 * writes the reply when no route was reached. The handlers are empty because the tests look only
 * at the pattern chosen and never run one. Where a reply is checked, the Response is reset,
 * answered and finished before its status, headers and body are read.
 */
#include <gtest/gtest.h>

#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"

namespace vorn {
namespace {

Mux twoRoutes() {
  Mux m;
  m.Handle("/vorn/latest/system/", [](ResponseWriter &, Request &) {});
  m.Handle("/", [](ResponseWriter &, Request &) {});
  return m;
}

// A target that does not parse fails here, with its text, before any matching is judged.
Request request(std::string method, std::string target, std::string host = "example") {
  Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  EXPECT_TRUE(parseRequestTarget(r, target)) << target;
  return r;
}

struct Case {
  const char *method;
  const char *target;
  const char *route;     // the pattern reached, or null for a redirect
  const char *location;  // the matcher's own 301
};

// Escapes are decoded before the path is cleaned: "/a/..%2f..%2fb" becomes "/a/../../b" and then
// "/b". The location is escaped again, so "c d" goes out as "c%20d". A pattern lacking only its
// final slash redirects, while "systemx" is another name and falls to "/". CONNECT skips the
// cleaning but not that added slash.
TEST(Mux, MatchesSubtreesLongestFirstAndRedirectsUncleanPaths) {
  const Case cases[] = {
      {"GET", "/", "/", nullptr},
      {"GET", "/a.txt", "/", nullptr},
      {"POST", "/vorn/latest/system/", "/vorn/latest/system/", nullptr},
      {"DELETE", "/vorn/latest/system/eth0/x?y", "/vorn/latest/system/", nullptr},
      {"GET", "/vorn/latest/systemx", "/", nullptr},
      {"GET", "/vorn/latest/", "/", nullptr},
      {"GET", "/vorn/latest/system", nullptr, "/vorn/latest/system/"},
      {"HEAD", "/vorn/latest/system?a=1&b", nullptr, "/vorn/latest/system/?a=1&b"},
      {"GET", "/vorn//latest/system", nullptr, "/vorn/latest/system/"},
      {"GET", "/a/../b", nullptr, "/b"},
      {"GET", "/a/./b/?q=1", nullptr, "/a/b/?q=1"},
      {"GET", "//x", nullptr, "/x"},
      {"GET", "/..", nullptr, "/"},
      {"GET", "/%2e%2e/etc/passwd", nullptr, "/etc/passwd"},
      {"GET", "/a/..%2f..%2fb", nullptr, "/b"},
      {"GET", "/a%20b/../c%20d", nullptr, "/c%20d"},
      // A "?" with nothing after it is not carried into the location.
      {"GET", "/a//b?", nullptr, "/a/b"},
      // CONNECT is matched as sent.
      {"CONNECT", "/a/../b", "/", nullptr},
      {"CONNECT", "/vorn/latest/system", nullptr, "/vorn/latest/system/"},
  };
  Mux m = twoRoutes();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Mux::Match got = m.match(request(c.method, c.target));
    // Each case sets either route or location, and the null one picks the branch.
    if (c.route) {
      ASSERT_NE(got.route, nullptr);
      EXPECT_EQ(got.route->pattern, c.route);
    } else {
      EXPECT_EQ(got.route, nullptr);
      EXPECT_EQ(got.redirect, c.location);
    }
  }
}

TEST(Mux, HostPlaysNoPart) {
  Mux m = twoRoutes();
  for (const char *host : {"", "a.example", "vorn", "[::1]:8080"}) {
    Mux::Match got = m.match(request("GET", "/vorn/latest/system/", host));
    ASSERT_NE(got.route, nullptr);
    EXPECT_EQ(got.route->pattern, "/vorn/latest/system/");
  }
}

TEST(Mux, AnswersItsRedirectWithBodyOnlyForGet) {
  Mux m = twoRoutes();
  for (const char *method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    Request r = request(method, "/x//y?k=v");
    Mux::Match got = m.match(r);
    Response w;
    // The flag says whether the request is HEAD, and must be set before the answer is written.
    w.reset(r.method == "HEAD");
    Mux::answer(got, w, r);
    w.finish();
    EXPECT_EQ(w.status(), 301);
    ASSERT_NE(w.Header().Get("Location"), nullptr);
    EXPECT_EQ(*w.Header().Get("Location"), "/x/y?k=v");
    EXPECT_FALSE(w.Header().Has("Cache-Control"));
    std::string body;
    // Segments are offsets and lengths into bytes(), so the body is pieced together from them.
    for (const BodySegment &s : w.segments()) body.append(w.bytes(), s.offset, s.length);
    if (r.method == "GET") {
      EXPECT_EQ(body, "<a href=\"/x/y?k=v\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(*w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(body, "");
      // HEAD announces the type GET would have sent, though without a body; POST gets neither.
      EXPECT_EQ(w.Header().Has("Content-Type"), r.method == "HEAD");
    }
  }
}

TEST(Mux, NoRouteIsNotFound) {
  // There is no "/" pattern here to catch the rest, so match finds neither a route nor a path to
  // redirect.
  Mux m;
  m.Handle("/only/", [](ResponseWriter &, Request &) {});
  Request r = request("GET", "/elsewhere");
  Mux::Match got = m.match(r);
  EXPECT_EQ(got.route, nullptr);
  Response w;
  w.reset(false);
  Mux::answer(got, w, r);
  w.finish();
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.bytes(), "404 page not found\n");
  EXPECT_EQ(*w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vorn
