#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "http/pathutil.h"

namespace vorn {

namespace {

constexpr std::string_view kHead = "<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

// Calls fn(name, type) for each entry of the directory open at `fd` but "." and "..", from
// its start, with the type readdir gives (DT_UNKNOWN for every entry unless `types`). Fails
// with the errno of a failed read. The entries are read into a buffer of the thread's own: a
// listing keeps none between its passes.
template <class Fn>
Result<> eachEntry(int fd, bool types, Fn &&fn) {
  alignas(dirent64) thread_local char buf[32 * 1024];
  if (::lseek(fd, 0, SEEK_SET) < 0) return errnoFailure(errno);
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFailure(errno);
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fn(name, types ? e->d_type : static_cast<unsigned char>(DT_UNKNOWN));
    }
  }
}

// Whether the entry is a directory: its own type, as readdir gives it (a link to a directory
// is a link); only an entry of unknown type costs a stat.
bool isDirectory(int dirFd, const char *name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view kLinkStart = "<a href=\"", kLinkEnd = "\">", kLineEnd = "</a>\n";

// Whether the name holds only bytes that neither the link nor the text escapes, and no ":"
// (which the link would have to keep from reading as a scheme): the usual name, whose line
// holds it as it is.
bool plain(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~'))
      return false;
  return true;
}

// Appends the entry's line: its link (URL-escaped) and its text (HTML-escaped), both with "/"
// after a directory's name.
void appendLine(std::string &out, std::string_view name, bool dir) {
  thread_local std::string n;
  n.assign(name);
  if (dir) n.push_back('/');
  out.append(kLinkStart);
  if (plain(name)) {
    out.append(n);
    out.append(kLinkEnd);
    out.append(n);
  } else {
    out.append(escapeRelativePath(n));
    out.append(kLinkEnd);
    out.append(htmlEscape(n));
  }
  out.append(kLineEnd);
}

std::size_t lineLength(std::string_view name, bool dir) {
  if (plain(name))
    return kLinkStart.size() + kLinkEnd.size() + kLineEnd.size() + 2 * (name.size() + dir);
  thread_local std::string line;
  line.clear();
  appendLine(line, name, dir);
  return line.size();
}

std::size_t sharedPrefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min({a.size(), b.size(), std::size_t{255}});
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Picks the smallest names after a given one, within a piece's limits, in one pass over a
// directory. Names are gathered as they come, up to half as many again as a piece holds, then
// cut back to the smallest that fit: after a cut, a name not smaller than the first left out
// cannot be in the piece and is passed over at once. One per thread, its memory kept for the
// next pass.
class Picker {
 public:
  void start(const Listing::Limits &limits, std::string_view after, bool all) {
    names_ = std::max<std::size_t>(limits.names, 1);
    bytes_ = limits.bytes;
    all_ = all;
    after_.assign(after);
    bounded_ = false;
    arena_.clear();
    picked_.clear();
    sorted_ = 0;
    gatherAfter(0);
  }

  void offer(std::string_view name, unsigned char type) {
    if (!all_ && name <= std::string_view(after_)) return;
    if (bounded_ && name >= std::string_view(bound_)) return;
    picked_.push_back(
        {static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint8_t>(name.size()), type});
    arena_.insert(arena_.end(), name.begin(), name.end());
    if (picked_.size() > 2 * names_ || arena_.size() > cutAt_) cut();
  }

  // Writes the piece as Listing keeps it into `piece` (in the room it has, if enough);
  // whether names were left out of it.
  bool finish(std::string &piece) {
    bool left = cut();
    piece.clear();
    piece.reserve(pieceBytes_);
    std::string_view last;
    for (const Name &p : picked_) {
      std::string_view name = view(p);
      std::size_t shared = sharedPrefix(last, name);
      piece.push_back(static_cast<char>(p.type));
      piece.push_back(static_cast<char>(shared));
      piece.append(name.substr(shared));
      piece.push_back('\0');
      last = name;
    }
    // What a directory of long names sharing long starts made them grow to is not kept.
    if (arena_.capacity() > 8 * bytes_) {
      std::vector<char>().swap(arena_);
      std::vector<char>().swap(spare_);
    }
    return left;
  }

 private:
  struct Name {
    std::uint32_t at;     // in the arena, which holds a few pieces' names at most
    std::uint8_t length;  // (a name has 255 bytes at most)
    unsigned char type;
  };
  std::string_view view(const Name &n) const { return {arena_.data() + n.at, n.length}; }

  // Keeps the smallest names whose piece fits the limits (one name at least), in order;
  // whether any was left out.
  bool cut() {
    // Those kept at the last cut are in order already: only the names gathered since are
    // sorted, then merged with them (into a vector kept for it, as every buffer here is kept,
    // so that a pass allocates nothing once the thread has made a piece or two).
    auto less = [this](const Name &a, const Name &b) { return view(a) < view(b); };
    const auto gathered = picked_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::sort(gathered, picked_.end(), less);
    merged_.clear();
    std::merge(picked_.begin(), gathered, gathered, picked_.end(), std::back_inserter(merged_),
               less);
    picked_.swap(merged_);
    std::size_t keep = 0;
    pieceBytes_ = 0;
    for (std::string_view last; keep < picked_.size() && keep < names_; ++keep) {
      std::string_view name = view(picked_[keep]);
      std::size_t more = 3 + name.size() - sharedPrefix(last, name);
      if (keep > 0 && pieceBytes_ + more > bytes_) break;
      pieceBytes_ += more;
      last = name;
    }
    if (keep < picked_.size()) {
      bound_.assign(view(picked_[keep]));
      bounded_ = true;
      picked_.resize(keep);
      spare_.clear();
      spare_.reserve(arena_.capacity());
      for (Name &p : picked_) {
        auto at = static_cast<std::uint32_t>(spare_.size());
        std::string_view name = view(p);
        spare_.insert(spare_.end(), name.begin(), name.end());
        p.at = at;
      }
      arena_.swap(spare_);
    }
    sorted_ = picked_.size();
    gatherAfter(arena_.size());
    return bounded_;
  }

  // Sets the arena's size at which the next cut comes, `kept` bytes being in it: half as many
  // again as a piece's names take (who share their starts in the piece, so that their own
  // bytes may be more than the piece's), and makes room for that.
  void gatherAfter(std::size_t kept) {
    std::size_t base = std::max(kept, bytes_);
    cutAt_ = base + base / 2;
    arena_.reserve(cutAt_ + 256);
  }

  std::size_t names_ = 1, bytes_ = 0;
  bool all_ = true;
  std::string after_;
  bool bounded_ = false;
  std::string bound_;  // every name not smaller than this is left out
  std::vector<char> arena_, spare_;
  std::vector<Name> picked_, merged_;
  std::size_t sorted_ = 0;      // the first so many of picked_ are in order
  std::size_t pieceBytes_ = 0;  // of the names kept at the last cut
  std::size_t cutAt_ = 0;       // the arena's size that calls for a cut
};

Picker &picker() {
  thread_local Picker p;
  return p;
}

}  // namespace

Result<std::shared_ptr<Listing>> Listing::open(UniqueFd dirFd, const Limits &limits) {
  auto listing = std::make_shared<Listing>(std::move(dirFd), limits);
  const int fd = listing->dir_.get();
  std::uint64_t length = kHead.size() + kTail.size();
  Result<> read = eachEntry(fd, limits.direntTypes, [&](std::string_view name, unsigned char type) {
    length += lineLength(name, isDirectory(fd, name.data(), type));
  });
  if (!read) return read.error();
  listing->length_ = length;
  return listing;
}

Result<> Listing::nextPiece() {
  Picker &p = picker();
  p.start(limits_, name_, !anyPiece_);
  Result<> read =
      eachEntry(dir_.get(), limits_.direntTypes,
                [&](std::string_view name, unsigned char type) { p.offer(name, type); });
  if (!read) return read;
  morePieces_ = p.finish(piece_);
  pieceAt_ = 0;
  anyPiece_ = true;
  // Each name's type settled (an entry of unknown type costs its stat here, once) and the
  // bytes of its line counted, so that what the piece will make is known before it is made.
  pieceLeft_ = 0;
  thread_local std::string name;
  for (std::size_t at = 0; at < piece_.size();) {
    char &kind = piece_[at];
    const char *rest = piece_.data() + at + 2;
    std::size_t size = std::strlen(rest);
    name.resize(static_cast<unsigned char>(piece_[at + 1]));
    name.append(rest, size);
    const bool dir = isDirectory(dir_.get(), name.c_str(), static_cast<unsigned char>(kind));
    kind = dir ? 1 : 0;
    pieceLeft_ += lineLength(name, dir);
    at += size + 3;
  }
  return {};
}

std::uint64_t Listing::ready() const {
  std::uint64_t inLine = line_.size() - lineAt_;
  switch (stage_) {
    case Stage::head:
      return kHead.size();
    case Stage::names:
      return inLine + pieceLeft_ + (morePieces_ ? 0 : kTail.size());
    default:
      return inLine;
  }
}

void Listing::shed() {
  if (pieceAt_ < piece_.size()) return;
  std::string().swap(piece_);
  pieceAt_ = 0;
}

Result<bool> Listing::nextLine() {
  line_.clear();
  lineAt_ = 0;
  switch (stage_) {
    case Stage::head:
      line_.append(kHead);
      made_ += kHead.size();
      stage_ = Stage::names;
      return true;
    case Stage::names:
      if (pieceAt_ == piece_.size() && morePieces_) {
        if (Result<> got = nextPiece(); !got) {
          stage_ = Stage::failed;
          return got.error();
        }
      }
      if (pieceAt_ < piece_.size()) {
        const bool dir = piece_[pieceAt_] != 0;
        const auto shared = static_cast<unsigned char>(piece_[pieceAt_ + 1]);
        const char *rest = piece_.data() + pieceAt_ + 2;
        std::size_t size = std::strlen(rest);
        pieceAt_ += size + 3;
        name_.resize(shared);
        name_.append(rest, size);
        appendLine(line_, name_, dir);
        pieceLeft_ -= line_.size();
        made_ += line_.size();
        if (made_ + kTail.size() > length_) break;
        return true;
      }
      made_ += kTail.size();
      if (made_ != length_) break;
      line_.append(kTail);
      stage_ = Stage::tail;
      // Nothing more is read: let go of what the passes needed.
      std::string().swap(piece_);
      std::string().swap(name_);
      dir_.reset();
      return true;
    case Stage::tail:
      stage_ = Stage::end;
      std::string().swap(line_);
      return false;
    case Stage::end:
      return false;
    case Stage::failed:
      return failure("the directory changed while it was listed");
  }
  line_.clear();
  stage_ = Stage::failed;
  return failure("the directory changed while it was listed");
}

Result<std::size_t> Listing::read(char *dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (lineAt_ == line_.size()) {
      Result<bool> more = nextLine();
      if (!more) return more.error();
      if (!*more) break;
    }
    std::size_t take = std::min(line_.size() - lineAt_, n - done);
    std::memcpy(dst + done, line_.data() + lineAt_, take);
    lineAt_ += take;
    done += take;
  }
  return done;
}

}  // namespace vorn
