#include "files/file_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "files/conditional.h"
#include "files/content_types.h"
#include "http/httpdate.h"
#include "files/listing.h"
#include "http/pathutil.h"
#include "http/ranges.h"
#include "process/log.h"
#include "process/settings.h"
#include "result.h"
#include "http/response.h"
#include "http/sniff.h"
#include "unique_fd.h"

namespace vorn {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr std::size_t kSniffLen = 512;

// Failure to open or inspect a path: missing (also a file used as a directory), forbidden,
// or anything else.
void serveErrno(ResponseWriter &w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      httpError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      httpError(w, "403 Forbidden", 403);
      return;
    default:
      httpError(w, "500 Internal Server Error", 500);
  }
}

// A 301 to a location relative to the request path, the query kept.
void localRedirect(ResponseWriter &w, const Request &r, std::string location) {
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

ModTime modTimeOf(const struct stat &st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

void setLastModified(ResponseWriter &w, ModTime t) {
  if (!t.known()) return;
  // Most requests in a row are for the same few files: keep the last text per thread.
  thread_local std::int64_t cachedSecond = 0;
  thread_local std::string cached;
  if (cached.empty() || cachedSecond != t.seconds) {
    cached = formatHttpDate(t.seconds);
    cachedSecond = t.seconds;
  }
  w.Header().Set("Last-Modified", cached);
}

std::string randomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  if (got < sizeof bytes) {
    // Without the kernel's generator, something that still differs per response.
    thread_local std::uint64_t x =
        static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^
        reinterpret_cast<std::uintptr_t>(&got);
    for (std::size_t i = got; i < sizeof bytes; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      bytes[i] = static_cast<unsigned char>(x);
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// A file's content, with its type, modification time, conditional requests and ranges.
void serveContent(ResponseWriter &w, const Request &r, std::string_view name, UniqueFd fd,
                  const struct stat &st) {
  auto file = std::make_shared<File>(std::move(fd));
  HeaderMap &h = w.Header();
  const ModTime modified = modTimeOf(st);
  setLastModified(w, modified);
  PreconditionResult pre = checkPreconditions(r, h, modified);
  if (pre.outcome == Precondition::notModified) {
    w.WriteHeader(304);
    return;
  }
  if (pre.outcome == Precondition::preconditionFailed) {
    w.WriteHeader(412);
    return;
  }

  const std::int64_t size = st.st_size;
  // The type: as the handler set it, by extension (a static text), or sniffed from the first
  // bytes. `owned` holds it when it is not static; a set one is copied, since the header's
  // fields move as more are set below.
  std::string owned;
  std::string_view ctype;
  if (const std::string *set = h.Get("Content-Type")) {
    ctype = owned = *set;
  } else {
    ctype = typeByExtension(extensionOf(name));
    if (ctype.empty()) {
      char buf[kSniffLen];
      Result<std::size_t> n = file->readAt(0, buf, size > 0 ? sizeof buf : 0);
      ctype = owned = detectContentType(std::string_view(buf, n ? *n : 0));
    }
    h.Set("Content-Type", ctype);
  }

  RangeResult rr = parseRange(pre.range, size);
  if (rr.status == RangeStatus::noOverlap && size == 0) {
    // Some clients send a Range with every request; an empty file is simply sent whole.
    rr = {};
  } else if (rr.status == RangeStatus::noOverlap) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    httpError(w, "invalid range: failed to overlap", 416);
    return;
  } else if (rr.status == RangeStatus::invalid) {
    httpError(w, "invalid range", 416);
    return;
  }
  // Ranges that add up to more than the whole are not worth honouring (and may be an attack).
  if (sumRanges(rr.ranges) > size) rr.ranges.clear();

  const bool head = r.method == "HEAD";
  int code = 200;
  std::int64_t sendSize = size;
  std::shared_ptr<MultipartBody> multipart;
  if (rr.ranges.size() == 1) {
    const ByteRange &ra = rr.ranges.front();
    code = 206;
    sendSize = ra.length;
    h.Set("Content-Range", ra.contentRange(size));
  } else if (rr.ranges.size() > 1) {
    code = 206;
    multipart = std::make_shared<MultipartBody>(
        MultipartBody{file, std::move(rr.ranges), randomBoundary(), std::string(ctype), size});
    sendSize = static_cast<std::int64_t>(multipart->length());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + multipart->boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (head) return;

  if (multipart) {
    w.WriteMultipart(std::move(multipart));
  } else if (rr.ranges.empty()) {
    if (size > 0) w.WriteFile(file, 0, static_cast<std::uint64_t>(size));
  } else {
    const ByteRange &ra = rr.ranges.front();
    w.WriteFile(file, static_cast<std::uint64_t>(ra.start), static_cast<std::uint64_t>(ra.length));
  }
}

// The path on disk for a cleaned request path (always starting with "/").
std::string diskPath(const std::string &root, std::string_view name) {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (root.empty()) {
    out = ".";
  } else if (base.empty()) {
    out = "";  // the root is "/"
  } else {
    out.assign(base);
  }
  if (name != "/" || out.empty()) out.append(name);
  return out;
}

// A file open for reading, with its status.
struct Opened {
  UniqueFd fd;
  struct stat st;
};

// Fails with the errno of the open or of the fstat.
Result<Opened> openAt(const std::string &path) {
  // Non-blocking, so that a FIFO below the root cannot hold up the thread.
  Opened o{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), {}};
  if (!o.fd || ::fstat(o.fd.get(), &o.st) != 0) return errnoFailure(errno);
  return o;
}

}  // namespace

void serveFiles(ResponseWriter &w, Request &r, const std::string &root) {
  std::string upath = r.path;
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");

  if (upath.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }

  const std::string name = lexicalClean(upath);
  if (name.find('\0') != std::string::npos) {
    // Not a name the file system can hold; never cut short at the NUL.
    serveErrno(w, EINVAL);
    return;
  }
  const std::string path = diskPath(root, name);
  // Directories are asked for with a trailing slash, files without.
  const bool trailingSlash = upath.back() == '/';

  Result<Opened> opened = openAt(path);
  if (!opened) {
    serveErrno(w, opened.error().code().value());
    return;
  }
  UniqueFd fd = std::move(opened->fd);
  struct stat st = opened->st;

  if (S_ISDIR(st.st_mode) && !trailingSlash) {
    localRedirect(w, r, escapeRelativePath(std::string(baseName(upath)) + "/"));
    return;
  }
  if (!S_ISDIR(st.st_mode) && trailingSlash) {
    localRedirect(w, r, "../" + escapePath(baseName(upath)));
    return;
  }

  std::string_view servedName = baseName(name);
  if (S_ISDIR(st.st_mode)) {
    std::string index = path;
    if (!index.ends_with('/')) index.push_back('/');
    index.append(kIndexPage.substr(1));
    if (Result<Opened> indexFile = openAt(index)) {
      fd = std::move(indexFile->fd);
      st = indexFile->st;
      servedName = kIndexPage.substr(1);
    }
  }

  if (S_ISDIR(st.st_mode)) {
    const ModTime modified = modTimeOf(st);
    if (notModifiedSince(r, modified)) {
      w.WriteHeader(304);
      return;
    }
    setLastModified(w, modified);
    // Made as it is sent; for HEAD only its length is counted.
    Result<std::shared_ptr<Listing>> listing = Listing::open(std::move(fd));
    if (!listing) {
      httpError(w, "Error reading directory", 500);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteSource(std::move(*listing));
    return;
  }

  serveContent(w, r, servedName, std::move(fd), st);
}

void staticFiles(ResponseWriter &w, Request &r) {
  logger().debugf("in FileServer wrapper, calling ServeHTTP for FileServer handler");
  serveFiles(w, r, settings().documentRoot);
}

}  // namespace vorn
