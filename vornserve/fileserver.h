// Static files: serves the file system below a root directory.
#pragma once

#include <string>

#include "http.h"

namespace vorn {

// Answers one request from the directory `root` (redirects, index.html, listings, ranges,
// conditional requests, content types, error pages), from the file system as it is now.
void serveFiles(ResponseWriter &w, Request &r, const std::string &root);

}  // namespace vorn
