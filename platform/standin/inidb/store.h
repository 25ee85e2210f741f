// Files on disk: client paths resolved under the root, reading, and durable replacement.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace vorn::inidb {

// The category of the result codes that a refused path is answered with.
const boost::system::error_category &QelCategory();

// A regular file open for reading, with its status as fstat gave it once open. Closed when
// it goes.
struct OpenFile {
  int fd = -1;
  struct stat st {};

  OpenFile() = default;
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile();
};

// Resolves a client's file path under `root` (a real path) to the file's real path (symbolic
// links resolved), inside the root. A refusal's code (QelCategory) is the answer and its
// message is for the log: "..", the root itself and symbolic links that lead out of the root
// give QEL_BAD_PARAM; a missing file gives QEL_FILE_NOT_FOUND unless `create`, when it is
// created empty (its directory must exist).
//
// A path with no symbolic link on the way is its own real path: that is checked by opening
// it from the root one component at a time without following links, and then `*opened`
// (when given) gets the open file. Otherwise `*opened` stays closed and the path is resolved
// by its real path; the caller opens the file with OpenRegular.
Result<std::string> ResolveUnderRoot(const std::string &root, std::string_view client_path,
                                     bool create, OpenFile *opened = nullptr);

// The ones below take the file's real path as ResolveUnderRoot gave it and reach it from the
// root without following any symbolic link on the way, so that a directory or the file
// swapped for a link since the check fails (ELOOP or ENOTDIR) instead of leading out of the
// root.

// Opens the regular file for reading into *file.
Result<> OpenRegular(const std::string &root, const std::string &real, OpenFile *file);

// Reads an open file to its end.
Result<std::string> ReadAll(const OpenFile &file);

// Reads the whole regular file (OpenRegular and ReadAll).
Result<std::string> ReadFile(const std::string &root, const std::string &real);

// Replaces the file with `data` so that a crash at any moment leaves the old or the new
// content: a temporary file in the same directory, fsync, rename, fsync of the directory.
// Gives the status of the file in place once renamed, or nothing when what stands there by
// then is not the file written.
Result<std::optional<struct stat>> ReplaceFile(const std::string &root, const std::string &real,
                                               std::string_view data);

}  // namespace vorn::inidb
