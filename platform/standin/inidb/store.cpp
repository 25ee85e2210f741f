#include "inidb/store.h"

#include <ini_config.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorn::inidb {
namespace {

std::string Err(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool RealPath(const std::string& p, std::string* out) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return false;
  *out = buf;
  return true;
}

bool Inside(const std::string& root, const std::string& p) {
  if (root == "/") return !p.empty() && p[0] == '/';
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       p[root.size()] == '/');
}

bool SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t r = ::write(fd, d.data(), d.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    d.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

Resolved ResolveUnderRoot(const std::string& root, std::string_view client_path, bool create) {
  Resolved out;
  if (client_path.find('\0') != std::string_view::npos) {
    out.code = QEL_BAD_PARAM;
    out.why = "path holds a NUL byte";
    return out;
  }
  std::vector<std::string_view> parts;
  while (!client_path.empty()) {
    size_t slash = client_path.find('/');
    std::string_view part = client_path.substr(0, slash);
    client_path = slash == std::string_view::npos ? "" : client_path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.code = QEL_BAD_PARAM;
      out.why = "path climbs out of the root";
      return out;
    }
    parts.push_back(part);
  }
  if (parts.empty()) {
    out.code = QEL_BAD_PARAM;
    out.why = "path names no file";
    return out;
  }
  std::string dir = root == "/" ? "" : root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir.append("/").append(parts[i]);
  if (dir.empty()) dir = "/";
  std::string base(parts.back());

  std::string real_dir;
  if (!RealPath(dir, &real_dir)) {
    out.code = QEL_FILE_NOT_FOUND;
    out.why = Err("directory");
    return out;
  }
  if (!Inside(root, real_dir)) {
    out.code = QEL_BAD_PARAM;
    out.why = "path leads out of the root";
    return out;
  }
  std::string full = (real_dir == "/" ? "" : real_dir) + "/" + base;
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    if (!RealPath(full, &out.real)) {
      out.code = QEL_FILE_NOT_FOUND;
      out.why = Err("file");
      return out;
    }
    if (!Inside(root, out.real)) {
      out.code = QEL_BAD_PARAM;
      out.why = "path leads out of the root";
      return out;
    }
    if (::stat(out.real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.code = QEL_FILE_NOT_FOUND;
      out.why = "not a regular file";
    }
    return out;
  }
  if (errno != ENOENT || !create) {
    out.code = QEL_FILE_NOT_FOUND;
    out.why = Err("file");
    return out;
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno != EEXIST) {
    out.code = QEL_FILE_NOT_FOUND;
    out.why = Err("create");
    return out;
  }
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
    SyncDir(real_dir);
  }
  out.real = full;
  return out;
}

bool ReadFile(const std::string& path, std::string* text, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = Err("open");
    return false;
  }
  text->clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = Err("read");
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    text->append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view data, std::string* why) {
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".inidb-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = Err("temporary file");
    return false;
  }
  struct stat st;
  bool ok = true;
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  if (!WriteAll(fd, data)) {
    *why = Err("write");
    ok = false;
  } else if (::fsync(fd) != 0) {
    *why = Err("fsync");
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *why = Err("close");
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = Err("rename");
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!SyncDir(dir)) {
    *why = Err("fsync of the directory");
    return false;
  }
  return true;
}

}  // namespace vorn::inidb
