// Static files: serves the file system below a root directory.
#pragma once

#include <string>

#include "http.h"

namespace vorn {

class SmallFileCache;

// Answers one request from the directory `root` (redirects, index.html, listings, ranges,
// conditional requests, content types, error pages). With a cache, small files are kept in
// it and served from it for as long as a stat of their path shows them unchanged.
void serveFiles(ResponseWriter &w, Request &r, const std::string &root,
                SmallFileCache *cache = nullptr);

}  // namespace vorn
