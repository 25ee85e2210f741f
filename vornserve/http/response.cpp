/*
 * Collects a response as headers plus an ordered list of body segments, then hands the body out in
 * pieces. The Write calls append segments and count their bytes; finish settles type, length and
 * date, and must come after the last write and before the body is sent. BodyCursor then walks the
 * segments, with current finding the next piece and advance recording what was consumed. In-memory
 * segments refer to bytes_ by offset, so that buffer must stay unchanged while a cursor reads it.
 */
#include "http/response.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "http/httpdate.h"
#include "http/sniff.h"

namespace vorn {

namespace {
// HTTP gives 1xx, 204 and 304 responses no body, so writes under these codes are dropped.
bool allowsBody(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }
constexpr std::size_t kSniffLen = 512;
}  // namespace

void Response::reset(bool head) {
  sent();
  header_.clear();
  status_ = 0;
  head_ = head;
  shortBody_ = false;
  bodyLength_ = 0;
  bytes_.clear();
  segments_.clear();
}

// Clearing a string or vector keeps its capacity, hence the swaps with empty ones. They discard
// the contents too, so no body may still be in use.
void Response::trim() {
  constexpr std::size_t kKeep = 4 * 1024;  // a usual in-memory answer (an error page, the JSON)
  if (bytes_.capacity() > kKeep) std::string().swap(bytes_);
  if (segments_.capacity() > 64) std::vector<BodySegment>().swap(segments_);
  header_.trim();
}

void Response::WriteHeader(int code) {
  // The first status wins; a write without one settles it at 200, after which a later code is
  // ignored.
  if (status_ != 0) return;
  status_ = code;
}

bool Response::bodyAllowed() const { return allowsBody(status_ == 0 ? 200 : status_); }

std::size_t Response::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!allowsBody(status_)) return 0;
  if (data.empty()) return 0;
  // Counted before the HEAD branch, so finish can announce the length a GET would have had.
  bodyLength_ += data.size();
  if (head_) {
    // Nothing is sent for HEAD; keep only what sniffing the type may need.
    if (bytes_.size() < kSniffLen)
      bytes_.append(data.substr(0, std::min(data.size(), kSniffLen - bytes_.size())));
    return data.size();
  }
  if (!segments_.empty() && segments_.back().inMemory()) {
    // The last in-memory segment ends where bytes_ ends, so adjoining writes extend it instead of
    // adding segments.
    segments_.back().length += data.size();
  } else {
    // Made before the append, while the size of bytes_ is still the offset where this data will
    // start.
    segments_.push_back(BodySegment{nullptr, nullptr, nullptr, bytes_.size(), data.size()});
  }
  bytes_.append(data);
  return data.size();
}

void Response::WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) status_ = 200;
  if (!allowsBody(status_) || length == 0) return;
  bodyLength_ += length;
  if (head_) return;
  // The segment shares ownership, which keeps the file object alive until the segment is dropped.
  segments_.push_back(BodySegment{std::move(file), nullptr, nullptr, offset, length});
}

void Response::WriteMultipart(std::shared_ptr<const MultipartBody> body) {
  if (status_ == 0) status_ = 200;
  // Read before body is moved into the segment below. The pointer must not be null.
  std::uint64_t length = body->length();
  if (!allowsBody(status_) || length == 0) return;
  bodyLength_ += length;
  if (head_) return;
  segments_.push_back(BodySegment{nullptr, std::move(body), nullptr, 0, length});
}

void Response::WriteSource(std::shared_ptr<BodySource> source) {
  if (status_ == 0) status_ = 200;
  std::uint64_t length = source->length();
  if (!allowsBody(status_) || length == 0) return;
  bodyLength_ += length;
  if (head_) return;  // the length alone: the source is never read
  segments_.push_back(BodySegment{nullptr, nullptr, std::move(source), 0, length});
}

// Counts memory the body occupies now, not its length: file contents add nothing, and a source
// adds what it reports holding.
std::size_t Response::held() const {
  std::size_t n = bytes_.size();
  for (const BodySegment &s : segments_)
    if (s.source) n += s.source->held();
  return n;
}

// An index equal to the number of ranges gives the closing delimiter. The first header has no
// leading line break, while later ones need it to end the range data before them.
std::string MultipartBody::partHeader(std::size_t i) const {
  std::string out;
  if (i == ranges.size()) {
    out.append("\r\n--");
    out.append(boundary);
    out.append("--\r\n");
    return out;
  }
  out.append(i == 0 ? "--" : "\r\n--");
  out.append(boundary);
  out.append("\r\nContent-Range: ");
  out.append(ranges[i].contentRange(size));
  out.append("\r\nContent-Type: ");
  out.append(type);
  out.append("\r\n\r\n");
  return out;
}

std::uint64_t MultipartBody::length() const {
  // Measured on the very text partHeader produces, so the announced length matches what the cursor
  // emits. A change to that text needs no change here.
  std::uint64_t n = partHeader(ranges.size()).size();
  for (std::size_t i = 0; i < ranges.size(); ++i)
    n += partHeader(i).size() + static_cast<std::uint64_t>(ranges[i].length);
  return n;
}

// Finds the next unread piece without consuming it, so repeated calls give the same bytes until
// advance is called. False means the body is finished. The piece borrows its memory and pointers
// from the response or from scratch_.
bool BodyCursor::current(Piece &p) {
  const auto &segments = resp_->segments();
  while (segment_ < segments.size()) {
    const BodySegment &seg = segments[segment_];
    // Moving on happens here rather than in advance, and also skips segments of length zero. The
    // part counters restart for the next multipart body.
    if (segmentDone_ >= seg.length) {
      ++segment_;
      segmentDone_ = 0;
      part_ = 0;
      partDone_ = 0;
      partBuilt_ = false;
      continue;
    }
    // Caps each piece at the segment's length, which finish may have cut below what the file or
    // multipart body holds.
    const std::uint64_t left = seg.length - segmentDone_;
    if (seg.file) {
      p = Piece{{}, seg.file.get(), nullptr, seg.offset + segmentDone_, left};
      return true;
    }
    if (seg.source) {
      p = Piece{{}, nullptr, seg.source.get(), 0, left};
      return true;
    }
    if (!seg.multipart) {
      p = Piece{std::string_view(resp_->bytes()).substr(seg.offset + segmentDone_, left)};
      return true;
    }
    const MultipartBody &mp = *seg.multipart;
    for (;;) {
      // Even parts are headers and odd ones file ranges. Two ranges give part 0 header, 1 data, 2
      // header, 3 data, and 4 the closing delimiter. The segment's length ends the walk before a
      // part beyond that is asked for.
      if (part_ % 2 == 0) {
        if (!partBuilt_) {
          // Kept in scratch_ because the piece is only a view; the flag avoids rebuilding a header
          // that is sent in several steps.
          scratch_ = mp.partHeader(part_ / 2);
          partBuilt_ = true;
        }
        if (partDone_ < scratch_.size()) {
          std::uint64_t n = std::min<std::uint64_t>(scratch_.size() - partDone_, left);
          p = Piece{std::string_view(scratch_).substr(partDone_, n)};
          return true;
        }
      } else {
        const ByteRange &r = mp.ranges[part_ / 2];
        if (partDone_ < static_cast<std::uint64_t>(r.length)) {
          std::uint64_t n =
              std::min<std::uint64_t>(static_cast<std::uint64_t>(r.length) - partDone_, left);
          p = Piece{{}, mp.file.get(), nullptr, static_cast<std::uint64_t>(r.start) + partDone_, n};
          return true;
        }
      }
      ++part_;
      partDone_ = 0;
      partBuilt_ = false;
    }
  }
  return false;
}

// n must not exceed the length of the current piece, as nothing here carries a surplus into the
// next part. Both counters move, though only multipart segments use the second.
void BodyCursor::advance(std::uint64_t n) {
  segmentDone_ += n;
  partDone_ += n;
}

bool BodyCursor::done() { return !current(piece_); }

// The result points at piece_, which the next call of done or fileAhead overwrites. Looking
// consumes nothing; bytes sent straight from the file have to be reported through advance.
const BodyCursor::Piece *BodyCursor::fileAhead() {
  return current(piece_) && piece_.file ? &piece_ : nullptr;
}

// Fills dst across piece borders until n bytes or the end of the body, so zero for a non-zero n
// means the end. On an error, earlier pieces of the same call have already been consumed, and
// their count is not returned.
Result<std::size_t> BodyCursor::read(char *dst, std::size_t n) {
  std::size_t done = 0;
  Piece p;
  while (done < n && current(p)) {
    std::size_t take;
    if (p.source) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(p.length, n - done));
      Result<std::size_t> got = p.source->read(dst + done, take);
      if (!got) return got.error();
      // current offers a source only while bytes are still owed, so an empty read here cannot be a
      // normal end.
      if (*got == 0) return failure("the body ended before its length");
      // A source may give less than asked; the loop simply asks again.
      take = *got;
    } else if (!p.file) {
      take = std::min(p.bytes.size(), n - done);
      std::memcpy(dst + done, p.bytes.data(), take);
    } else {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(p.length, n - done));
      Result<std::size_t> got = p.file->readAt(p.offset, dst + done, take);
      if (!got) return got.error();
      // Unlike a source, a file must deliver the full amount, since the length already promised
      // can no longer be met.
      if (*got < take) return failure("the file shrank while it was sent");
    }
    done += take;
    advance(take);
  }
  return done;
}

std::uint64_t BodyCursor::left() const {
  const auto &segments = resp_->segments();
  std::uint64_t n = 0;
  for (std::size_t i = segment_; i < segments.size(); ++i) n += segments[i].length;
  // With segments of 100 and 50 bytes and 30 consumed, 120 are left. The minimum keeps the
  // unsigned subtraction from wrapping.
  return n - std::min(n, segmentDone_);
}

std::uint64_t BodyCursor::ready() const {
  const auto &segments = resp_->segments();
  std::uint64_t n = 0;
  for (std::size_t i = segment_; i < segments.size(); ++i) {
    const BodySegment &seg = segments[i];
    const std::uint64_t rest = seg.length - (i == segment_ ? segmentDone_ : 0);
    if (!seg.source) {
      n += rest;
    } else if (std::uint64_t at = seg.source->ready(); at < rest) {
      // Bytes behind a source that is not fully ready cannot be sent yet. After 100 bytes in
      // memory, a source with 200 of 500 ready gives 300, whatever follows.
      return n + at;
    } else {
      n += rest;
    }
  }
  return n;
}

void BodyCursor::shed() {
  const auto &segments = resp_->segments();
  std::size_t i = segment_;
  if (i < segments.size() && segmentDone_ >= segments[i].length) ++i;  // (not yet moved past)
  if (i < segments.size() && segments[i].source) segments[i].source->shed();
}

Result<std::size_t> BodyCursor::readInto(std::string &out, std::size_t n) {
  // Grown by no more than the body has left: a small body costs no large buffer.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left()));
  std::size_t at = out.size();
  // Grown first so that read can write in place, then cut to what arrived. After an error out has
  // its old size again.
  out.resize(at + n);
  Result<std::size_t> got = read(out.data() + at, n);
  out.resize(at + (got ? *got : 0));
  return got;
}

void Response::sniffType() {
  std::string first;
  if (head_) {
    // For HEAD there are no in-memory segments; Write kept the opening bytes here instead.
    first = bytes_;
  } else {
    for (const BodySegment &s : segments_) {
      if (first.size() >= kSniffLen) break;
      // Gathers the opening bytes across segments, so a short in-memory start followed by a file
      // is judged as one text.
      std::size_t want = std::min<std::uint64_t>(s.length, kSniffLen - first.size());
      if (s.multipart || s.source) {
        break;  // its type is set by whoever made it
      } else if (!s.file) {
        first.append(bytes_, s.offset, want);
      } else {
        std::size_t at = first.size();
        first.resize(at + want);
        Result<std::size_t> n = s.file->readAt(s.offset, first.data() + at, want);
        first.resize(at + (n ? *n : 0));
        // After a short read the next segment's bytes would not follow on, so the type is judged
        // from what was read.
        if (!n || *n != want) break;
      }
    }
  }
  if (!first.empty()) header_.Set("Content-Type", detectContentType(first));
}

void Response::finish() {
  if (status_ == 0) status_ = 200;
  // The body always goes out with its length known.
  header_.Del("Transfer-Encoding");
  if (!allowsBody(status_)) {
    header_.Del("Content-Length");
    if (status_ == 304) header_.Del("Content-Type");
    segments_.clear();
  } else {
    // Must run before segments_ is cleared or cut below, as the type is read from them.
    if (!header_.Has("Content-Type") && bodyLength_ > 0) sniffType();
    if (const std::string *cl = header_.Get("Content-Length")) {
      std::uint64_t declared = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), declared);
      if (ec != std::errc() || p != cl->data() + cl->size()) {
        // A length that is not a plain number is replaced by the counted one.
        header_.Set("Content-Length", std::to_string(bodyLength_));
      } else if (!head_ && declared != bodyLength_) {
        if (declared < bodyLength_) {
          // Bytes beyond the declared length are not sent.
          std::uint64_t left = declared;
          for (auto it = segments_.begin(); it != segments_.end(); ++it) {
            if (it->length >= left) {
              // With segments of 100, 50 and 30 bytes and 120 declared, the second is cut to 20
              // and the third erased. A declared length of 0 erases them all.
              it->length = left;
              segments_.erase(it + (left > 0 ? 1 : 0), segments_.end());
              break;
            }
            left -= it->length;
          }
          bodyLength_ = declared;
        } else {
          // The declared header stays as it is, and the flag records that the body falls short of
          // it.
          shortBody_ = true;
        }
      }
    } else if (!head_ || bodyLength_ > 0) {
      // A HEAD answer with no counted body gets no length, because 0 could contradict what GET
      // would send.
      header_.Set("Content-Length", std::to_string(bodyLength_));
    }
  }
  if (head_) segments_.clear();
  if (!header_.Has("Date")) header_.Set("Date", httpDate());
}

// Formats the date at most once per second in each thread, and needs no lock because the cache is
// thread-local. The returned reference changes with a later call, so copy the text to keep it.
const std::string &httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace vorn
