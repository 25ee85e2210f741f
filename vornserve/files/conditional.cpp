#include "files/conditional.h"

#include <string_view>

#include "http/httpdate.h"

namespace vorn {

namespace {

enum class Cond { none, yes, no };

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view headerOf(const Request &r, std::string_view name) {
  const std::string *v = r.header.Get(name);
  return v ? std::string_view(*v) : std::string_view();
}

bool isGetOrHead(const Request &r) { return r.method == "GET" || r.method == "HEAD"; }

// The first entity tag of a list ("W/\"x\"" or "\"x\"") and what follows it; an empty tag
// when the text does not start with one.
std::string_view scanETag(std::string_view s, std::string_view &remain) {
  s = trim(s);
  remain = {};
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an entity-tag list: "*" or a tag that matches the response's own gives `onMatch`,
// a list that runs out (or breaks off) gives the opposite.
Cond tagList(std::string_view list, std::string_view etag, bool weak, Cond onMatch) {
  Cond onMiss = onMatch == Cond::yes ? Cond::no : Cond::yes;
  std::string_view buf = list;
  while (true) {
    buf = trim(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return onMatch;
    std::string_view remain;
    std::string_view tag = scanETag(buf, remain);
    if (tag.empty()) break;
    if (!etag.empty() && (weak ? weakMatch(tag, etag) : strongMatch(tag, etag))) return onMatch;
    buf = remain;
  }
  return onMiss;
}

std::string_view responseETag(const HeaderMap &h) {
  const std::string *v = h.Get("Etag");
  return v ? std::string_view(*v) : std::string_view();
}

Cond ifMatch(const Request &r, const HeaderMap &h) {
  std::string_view v = headerOf(r, "If-Match");
  if (v.empty()) return Cond::none;
  return tagList(v, responseETag(h), false, Cond::yes);
}

// "Modified no later than the date": compared in whole seconds, as HTTP dates have them.
Cond dateCond(std::string_view value, ModTime modified, Cond whenNotLater) {
  if (value.empty() || !modified.known()) return Cond::none;
  std::int64_t t;
  if (!parseHttpDate(value, t)) return Cond::none;
  const bool notLater = modified.seconds <= t;
  if (notLater) return whenNotLater;
  return whenNotLater == Cond::yes ? Cond::no : Cond::yes;
}

Cond ifUnmodifiedSince(const Request &r, ModTime modified) {
  return dateCond(headerOf(r, "If-Unmodified-Since"), modified, Cond::yes);
}

Cond ifNoneMatch(const Request &r, const HeaderMap &h) {
  std::string_view v = headerOf(r, "If-None-Match");
  if (v.empty()) return Cond::none;
  return tagList(v, responseETag(h), true, Cond::no);
}

Cond ifModifiedSince(const Request &r, ModTime modified) {
  if (!isGetOrHead(r)) return Cond::none;
  return dateCond(headerOf(r, "If-Modified-Since"), modified, Cond::no);
}

Cond ifRange(const Request &r, const HeaderMap &h, ModTime modified) {
  if (!isGetOrHead(r)) return Cond::none;
  std::string_view v = headerOf(r, "If-Range");
  if (v.empty()) return Cond::none;
  std::string_view remain;
  std::string_view tag = scanETag(v, remain);
  if (!tag.empty()) return strongMatch(tag, responseETag(h)) ? Cond::yes : Cond::no;
  // Otherwise a date, which must be the modification time exactly.
  if (!modified.known()) return Cond::no;
  std::int64_t t;
  if (!parseHttpDate(v, t)) return Cond::no;
  return t == modified.seconds ? Cond::yes : Cond::no;
}

}  // namespace

PreconditionResult checkPreconditions(const Request &r, const HeaderMap &responseHeader,
                                      ModTime modified) {
  PreconditionResult res;
  Cond c = ifMatch(r, responseHeader);
  if (c == Cond::none) c = ifUnmodifiedSince(r, modified);
  if (c == Cond::no) {
    res.outcome = Precondition::preconditionFailed;
    return res;
  }
  switch (ifNoneMatch(r, responseHeader)) {
    case Cond::no:
      res.outcome = isGetOrHead(r) ? Precondition::notModified : Precondition::preconditionFailed;
      return res;
    case Cond::none:
      if (ifModifiedSince(r, modified) == Cond::no) {
        res.outcome = Precondition::notModified;
        return res;
      }
      break;
    case Cond::yes:
      break;
  }
  if (const std::string *range = r.header.Get("Range"); range && !range->empty()) {
    if (ifRange(r, responseHeader, modified) != Cond::no) res.range = *range;
  }
  return res;
}

bool notModifiedSince(const Request &r, ModTime modified) {
  return ifModifiedSince(r, modified) == Cond::no;
}

}  // namespace vorn
