// Static files: serves the file system below a root directory.
#pragma once

#include <string>

#include "http/handler.h"

namespace vorn {

// Answers one request from the directory `root` (redirects, index.html, listings, ranges,
// conditional requests, content types, error pages), from the file system as it is now.
void serveFiles(ResponseWriter &w, Request &r, const std::string &root);

// The static-file handler of "/": a file server over documentRoot, made per request; it keeps
// nothing between requests.
void staticFiles(ResponseWriter &w, Request &r);

}  // namespace vorn
