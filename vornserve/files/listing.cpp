#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "http/handler.h"
#include "http/pathutil.h"

namespace vorn {

namespace {
struct CloseDir {
  void operator()(DIR *d) const { ::closedir(d); }
};
}  // namespace

Result<> appendListing(UniqueFd dirFd, std::string &body) {
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(dirFd.get()));
  if (!dir) return errnoFailure(errno);
  dirFd.release();  // the DIR has it now
  // Each name with "/" already appended for a directory. The entry's own type decides, as
  // readdir reports it (a link to a directory is a link); only file systems that report no
  // type cost a stat.
  std::vector<std::string> names;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent *e = ::readdir(dir.get());
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    std::string &n = names.emplace_back(name);
    if (isDir) n.push_back('/');
  }
  dir.reset();
  if (err != 0) return errnoFailure(err);

  // Sorted by the entry's name: a directory's "/" must not change its place.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    std::string_view x = a, y = b;
    if (x.ends_with('/')) x.remove_suffix(1);
    if (y.ends_with('/')) y.remove_suffix(1);
    return x < y;
  });
  body.append("<pre>\n");
  for (const std::string &n : names) {
    body.append("<a href=\"");
    body.append(escapeRelativePath(n));
    body.append("\">");
    body.append(htmlEscape(n));
    body.append("</a>\n");
  }
  body.append("</pre>\n");
  return {};
}

}  // namespace vorn
