/*
 * Splits a request target into path and query, and puts the text of the URL together again from
 * those parts. parseRequestTarget skips any scheme and authority, cuts at the first question mark
 * and only then decodes the path. URLString finds the skipped prefix again in the stored target,
 * so target, rawPath and path have to stay in step.
 */
#include "http/request.h"

#include "http/pathutil.h"

namespace vorn {
namespace {

// Whether the path as sent can stand in the URL's text form unchanged: only characters that
// a path may hold unescaped, and escapes.
bool validEncoded(std::string_view s) {
  // A percent sign passes without a look at its digits; unescapePath checks those during parsing.
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '/':
      case '%':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Where the path starts in an absolute-form or authority-form target; 0 for origin form.
std::size_t pathStart(std::string_view t) {
  if (t.empty() || t[0] == '/' || t == "*") return 0;
  std::size_t from = 0;
  if (auto s = t.find("://"); s != std::string_view::npos) from = s + 3;
  std::size_t end = t.find_first_of("/?", from);
  return end == std::string_view::npos ? t.size() : end;
}

}  // namespace

bool parseRequestTarget(Request &r, std::string_view target) {
  r.target.assign(target);
  r.rawQuery.clear();
  r.forceQuery = false;
  std::string_view rest = target;
  if (target.empty()) return false;
  if (target[0] != '/' && target != "*") {
    std::size_t start = pathStart(target);
    // The "://" must come before any other slash or question mark, so one inside a query does not
    // make the target absolute.
    bool absolute = target.find("://") != std::string_view::npos &&
                    target.find("://") < target.find_first_of("/?");
    // r.method must be set before this call, as it decides whether an authority alone is accepted.
    if (!absolute && r.method != "CONNECT") return false;
    rest = target.substr(start);
  }
  std::string_view rawPath = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery.assign(rest.substr(q + 1));
    r.forceQuery = r.rawQuery.empty();
  }
  r.rawPath.assign(rawPath);
  // Decoding after the split keeps an escaped question mark in the path: "/a%3Fb?q" gives path
  // "/a?b" and query "q".
  return unescapePath(rawPath, r.path);
}

std::string Request::URLString() const {
  std::string out;
  std::size_t start = pathStart(target);
  if (start > 0) {
    std::string_view prefix = std::string_view(target).substr(0, start);
    if (prefix.find("://") == std::string_view::npos) out.append("//");  // CONNECT host:port
    out.append(prefix);
  }
  // The raw spelling is preferred because decoding loses which characters were escaped, such as
  // "%2F" against "/".
  if (path == "*" || validEncoded(rawPath))
    out.append(rawPath);
  else
    out.append(escapePath(path));
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

}  // namespace vorn
