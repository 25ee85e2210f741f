/*
 * Answers every request with a plain-text 404, using neither request nor root.
 */
#include "fileserver.h"

namespace vorn {

void serveFiles(ResponseWriter &w, Request &, const std::string &) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace vorn
