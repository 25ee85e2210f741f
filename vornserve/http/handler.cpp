/*
 * Holds the working parts behind requests and responses: a field map that reuses its strings,
 * ASCII text helpers, positional file reads, and body writing built on the writer's own Write and
 * WriteFile. Slots of the map past size_ are spare room for later fields. Request::clear() empties
 * a request for reuse and gives back unusually large room.
 */
#include "http/handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/response.h"

namespace vorn {

Result<std::size_t> File::readAt(std::uint64_t offset, void *dst, std::size_t n) const {
  char *to = static_cast<char *>(dst);
  std::size_t got = 0;
  while (got < n) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + got. The
    // descriptor's own position stays untouched, so reads of one File don't disturb each other. An
    // error after some bytes returns the error and drops the count.
    ssize_t r = ::pread(fd(), to + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoFailure(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

template <class Drop>
void HeaderMap::removeFrom(std::size_t from, Drop drop) {
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (drop(slots_[i])) continue;
    // Swapping keeps both slots' buffers: dropping b from [a, b, c] leaves [a, c, b] with size_ 2,
    // and b's slot serves a later Add.
    if (i != kept) std::swap(slots_[kept], slots_[i]);  // the room moves along with it
    ++kept;
  }
  size_ = kept;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (!equalFold(slots_[i].first, name)) continue;
    slots_[i].second.assign(value);
    removeFrom(i + 1, [&](const Field &f) { return equalFold(f.first, name); });
    return;
  }
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  // Neither argument may point into this map, since emplace_back can move its strings.
  if (size_ == slots_.size()) slots_.emplace_back();
  Field &f = slots_[size_++];
  f.first.assign(name);
  f.second.assign(value);
}

void HeaderMap::Del(std::string_view name) {
  removeFrom(0, [&](const Field &f) { return equalFold(f.first, name); });
}

namespace {
// What a kept exchange may hold on to: a thread keeps up to 256 of them, so a client that sent
// many or long fields once must not leave that room behind in each.
constexpr std::size_t kKeptText = 256;
constexpr std::size_t kKeptFields = 32;

void clearKeepingLittle(std::string &s) {
  s.clear();
  if (s.capacity() > kKeptText) std::string().swap(s);
}
}  // namespace

void Request::clear() {
  for (std::string *s : {&method, &target, &path, &rawPath, &rawQuery, &proto, &host, &remoteAddr})
    clearKeepingLittle(*s);
  forceQuery = false;
  // Must come before trim(), which never cuts below size_: with size_ at 0 the slots can shrink to
  // kKeptFields.
  header.clear();
  header.trim();
}

void HeaderMap::trim() {
  if (slots_.size() > kKeptFields) {
    slots_.resize(std::max(size_, kKeptFields));
    slots_.shrink_to_fit();
  }
  // The swaps empty a long string even in a field still in use, so the map must be cleared first.
  for (Field &f : slots_) {
    if (f.first.capacity() > kKeptText) std::string().swap(f.first);
    if (f.second.capacity() > kKeptText) std::string().swap(f.second);
  }
}

const std::string *HeaderMap::Get(std::string_view name) const {
  for (const Field &f : fields())
    if (equalFold(f.first, name)) return &f.second;
  return nullptr;
}

void ResponseWriter::WriteMultipart(std::shared_ptr<const MultipartBody> body) {
  for (std::size_t i = 0; i < body->ranges.size(); ++i) {
    Write(body->partHeader(i));
    WriteFile(body->file, static_cast<std::uint64_t>(body->ranges[i].start),
              static_cast<std::uint64_t>(body->ranges[i].length));
  }
  // With two ranges the calls are partHeader(0), partHeader(1) and, after the last bytes,
  // partHeader(2).
  Write(body->partHeader(body->ranges.size()));
}

void ResponseWriter::WriteSource(std::shared_ptr<BodySource> source) {
  char buf[16 * 1024];
  for (;;) {
    Result<std::size_t> n = source->read(buf, sizeof buf);
    // A failed read stops the body just as its end does; the caller is not told that it came out
    // short.
    if (!n || *n == 0) return;
    Write(std::string_view(buf, *n));
  }
}

void httpError(ResponseWriter &w, std::string_view text, int code) {
  HeaderMap &h = w.Header();
  // A length set for another body would not match this text plus its newline.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace vorn
