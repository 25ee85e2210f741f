#include "inidb/store.h"

#include <ini_config.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "unique_fd.h"

namespace vorn::inidb {
namespace {

// "what: " and errno's text, with errno as the code.
Error Failed(const char *what) {
  int e = errno;
  return failure(std::string(what) + ": " + std::strerror(e), e);
}

// "what: " and the cause's text, with its code.
Error Failed(const char *what, const Error &cause) {
  return failure(std::string(what) + ": " + cause.message(), cause.code());
}

class Qel : public boost::system::error_category {
 public:
  const char *name() const noexcept override { return "qel"; }
  std::string message(int code) const override { return "result code " + std::to_string(code); }
};

// A path refused with `code`, `why` for the log.
Error Refused(int code, std::string why) {
  return failure(std::move(why), boost::system::error_code(code, QelCategory()));
}

Result<std::string> RealPath(const std::string &p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return errnoFailure(errno);
  return std::string(buf);
}

bool Inside(const std::string &root, const std::string &p) {
  if (root == "/") return !p.empty() && p[0] == '/';
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// The directory holding `real` (a real path inside `root`), opened by walking down from the
// root one component at a time with O_NOFOLLOW; *base gets the file's name. A failure has
// the errno of the step that failed.
Result<UniqueFd> OpenParentBeneath(const std::string &root, const std::string &real,
                                   std::string *base) {
  std::string_view rel(real);
  if (root != "/") {
    if (!Inside(root, real) || real.size() == root.size()) return errnoFailure(EXDEV);
    rel.remove_prefix(root.size());
  }
  while (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
  size_t slash = rel.rfind('/');
  *base = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  std::string_view dirs =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (fd && !dirs.empty()) {
    size_t end = dirs.find('/');
    std::string part(dirs.substr(0, end));
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    if (part.empty() || part == "." || part == "..") return errnoFailure(EXDEV);
    UniqueFd next(
        ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = errno;
    fd = std::move(next);
    errno = e;
  }
  if (!fd) return errnoFailure(errno);
  return fd;
}

// Whether `real` names something strictly inside `root` with no ".", ".." or empty part.
bool Plain(const std::string &root, const std::string &real) {
  if (!Inside(root, real) || real.size() == root.size()) return false;
  std::string_view rel(real);
  rel.remove_prefix(root == "/" ? 1 : root.size() + 1);
  for (;;) {
    size_t end = rel.find('/');
    std::string_view part = rel.substr(0, end);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    rel.remove_prefix(end + 1);
  }
}

// Opens `real` (a path inside `root`) following no symbolic link on the way: in one system
// call where the kernel has openat2, else by walking down from the root. A failure has the
// errno of the step that failed.
Result<UniqueFd> OpenNoLinks(const std::string &root, const std::string &real, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  static bool no_openat2 = false;
  if (!no_openat2) {
    if (!Plain(root, real)) return errnoFailure(EXDEV);
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, real.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != EPERM) return errnoFailure(errno);
    no_openat2 = true;  // not offered here (an old kernel, or a filter that refuses it)
  }
  std::string name;
  Result<UniqueFd> dir = OpenParentBeneath(root, real, &name);
  if (!dir) return dir;
  UniqueFd fd(::openat(dir->get(), name.c_str(), flags));
  if (!fd) return errnoFailure(errno);
  return fd;
}

// A failure has the errno of the write (or what errno held when a write took nothing).
Result<> WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t r = ::write(fd, d.data(), d.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return errnoFailure(errno);
    d.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

}  // namespace

const boost::system::error_category &QelCategory() {
  static const Qel category;
  return category;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::string> ResolveUnderRoot(const std::string &root, std::string_view client_path,
                                     bool create, OpenFile *opened) {
  if (client_path.find('\0') != std::string_view::npos)
    return Refused(QEL_BAD_PARAM, "path holds a NUL byte");
  std::vector<std::string_view> parts;
  while (!client_path.empty()) {
    size_t slash = client_path.find('/');
    std::string_view part = client_path.substr(0, slash);
    client_path = slash == std::string_view::npos ? "" : client_path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return Refused(QEL_BAD_PARAM, "path climbs out of the root");
    parts.push_back(part);
  }
  if (parts.empty()) return Refused(QEL_BAD_PARAM, "path names no file");
  std::string dir = root == "/" ? "" : root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir.append("/").append(parts[i]);
  std::string base(parts.back());

  // No ".", "..", empty part or symbolic link on the way and a real root: the path as named
  // is the real path. Opening it without following links shows that in one walk, where
  // realpath would read every component's link on its own. Anything else (a link, a
  // missing file, a denied directory) takes the full resolution below.
  {
    OpenFile local;
    OpenFile *file = opened ? opened : &local;
    std::string named = dir + "/" + base;
    if (OpenRegular(root, named, file)) return named;
  }
  if (dir.empty()) dir = "/";

  Result<std::string> real_dir = RealPath(dir);
  if (!real_dir)
    return Refused(QEL_FILE_NOT_FOUND, Failed("directory", real_dir.error()).message());
  if (!Inside(root, *real_dir)) return Refused(QEL_BAD_PARAM, "path leads out of the root");
  std::string full = (*real_dir == "/" ? "" : *real_dir) + "/" + base;
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    Result<std::string> real = RealPath(full);
    if (!real) return Refused(QEL_FILE_NOT_FOUND, Failed("file", real.error()).message());
    if (!Inside(root, *real)) return Refused(QEL_BAD_PARAM, "path leads out of the root");
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Refused(QEL_FILE_NOT_FOUND, "not a regular file");
    return real;
  }
  if (errno != ENOENT || !create) return Refused(QEL_FILE_NOT_FOUND, Failed("file").message());
  std::string name;
  Result<UniqueFd> parent = OpenParentBeneath(root, full, &name);
  if (!parent) return Refused(QEL_FILE_NOT_FOUND, Failed("create", parent.error()).message());
  UniqueFd fd(::openat(parent->get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && errno != EEXIST) return Refused(QEL_FILE_NOT_FOUND, Failed("create").message());
  if (fd) {
    ::fsync(fd.get());
    fd.reset();
    ::fsync(parent->get());
  }
  return full;
}

Result<> OpenRegular(const std::string &root, const std::string &real, OpenFile *file) {
  if (file->fd >= 0) {
    ::close(file->fd);
    file->fd = -1;
  }
  // Only a regular file is opened: opening a device may do something. (This look may follow
  // links; the open below does not.) Non-blocking, so that a FIFO put in the file's place
  // since cannot hold the service.
  struct stat st;
  if (::fstatat(AT_FDCWD, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed("open");
  if (!S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return failure("open: " + std::string(std::strerror(ELOOP)), ELOOP);
    return failure("not a regular file");
  }
  Result<UniqueFd> fd = OpenNoLinks(root, real, O_RDONLY | O_NONBLOCK);
  if (!fd) return Failed("open", fd.error());
  if (::fstat(fd->get(), &file->st) != 0 || !S_ISREG(file->st.st_mode))
    return failure("not a regular file");
  file->fd = fd->release();
  return {};
}

Result<std::string> ReadAll(const OpenFile &file) {
  std::string text;
  if (file.st.st_size > 0) text.reserve(static_cast<size_t>(file.st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(file.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failed("read");
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

Result<std::string> ReadFile(const std::string &root, const std::string &real) {
  OpenFile file;
  if (Result<> opened = OpenRegular(root, real, &file); !opened) return opened.error();
  return ReadAll(file);
}

Result<std::optional<struct stat>> ReplaceFile(const std::string &root, const std::string &real,
                                               std::string_view data) {
  std::string name;
  Result<UniqueFd> opened_dir = OpenParentBeneath(root, real, &name);
  if (!opened_dir) return Failed("directory", opened_dir.error());
  UniqueFd dir = std::move(*opened_dir);
  std::string tmp;
  UniqueFd fd;
  std::random_device rd;
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    tmp = "." + name + ".inidb-" + std::to_string(rd());
    fd.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Failed("temporary file");
  struct stat st;
  Result<> ok;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::fchmod(fd.get(), st.st_mode & 07777);
  else
    ::fchmod(fd.get(), 0644);
  if (Result<> all = WriteAll(fd.get(), data); !all)
    ok = Failed("write", all.error());
  else if (::fsync(fd.get()) != 0)
    ok = Failed("fsync");
  struct stat mine {};
  if (ok && ::fstat(fd.get(), &mine) != 0) ok = Failed("fstat");
  // By hand: a failed close is a failed write.
  if (::close(fd.release()) != 0 && ok) ok = Failed("close");
  if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) ok = Failed("rename");
  if (!ok) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return ok.error();
  }
  if (::fsync(dir.get()) != 0) return Failed("fsync of the directory");
  // The rename changed the file's ctime: its status is taken in place, and only if the name
  // still holds the file written.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)
    return std::optional<struct stat>(st);
  return std::optional<struct stat>();
}

}  // namespace vorn::inidb
