// Files on disk: client paths resolved under the root, reading, and durable replacement.
#pragma once

#include <string>
#include <string_view>

namespace vorn::inidb {

struct Resolved {
  int code = 0;          // QEL_SUCCESS, QEL_BAD_PARAM or QEL_FILE_NOT_FOUND
  std::string real;      // the file's real path (symbolic links resolved), inside the root
  std::string why;       // for the log when code is not QEL_SUCCESS
};

// Resolves a client's file path under `root` (a real path). "..", the root itself and
// symbolic links that lead out of the root give QEL_BAD_PARAM; a missing file gives
// QEL_FILE_NOT_FOUND unless `create`, when it is created empty (its directory must exist).
Resolved ResolveUnderRoot(const std::string& root, std::string_view client_path, bool create);

// The two below take the file's real path as ResolveUnderRoot gave it and reach it from the
// root without following any symbolic link on the way, so that a directory or the file
// swapped for a link since the check fails (ELOOP or ENOTDIR) instead of leading out of the
// root.

// Reads the whole regular file. False with *why on failure.
bool ReadFile(const std::string& root, const std::string& real, std::string* text,
              std::string* why);

// Replaces the file with `data` so that a crash at any moment leaves the old or the new
// content: a temporary file in the same directory, fsync, rename, fsync of the directory.
bool ReplaceFile(const std::string& root, const std::string& real, std::string_view data,
                 std::string* why);

}  // namespace vorn::inidb
