// Directory listings as the file server sends them.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "unique_fd.h"

namespace vorn {

// Reads the directory open at `dirFd` (taking it over: it is closed in every case) and
// appends the listing page to `body`: "<pre>\n", one link per entry sorted by name, with "/"
// after a directory's name, then "</pre>\n". Fails with the errno of a failed read.
Result<> appendListing(UniqueFd dirFd, std::string &body);

}  // namespace vorn
