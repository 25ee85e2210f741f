// The route table: subtree patterns, longest match wins, host ignored, every method; and the
// matcher's own 301 answers for unclean paths and for a subtree's root without its slash.
#pragma once

#include <string>
#include <vector>

#include "process/blocking_pool.h"
#include "http/handler.h"

namespace vorn {

struct Route {
  std::string pattern;
  Handler handler;
  // Set when the handler may block (on a service): the pool that runs it, off the event loop.
  BlockingPool *pool = nullptr;
};

class Mux {
 public:
  // Registration happens before any listener starts; the table is read-only afterwards.
  void Handle(std::string pattern, Handler handler, BlockingPool *pool = nullptr);

  struct Match {
    const Route *route = nullptr;  // null: answer with `redirect` (or 404 when it is empty)
    std::string redirect;          // the Location of the matcher's own 301
  };
  Match match(const Request &r) const;

  // Writes the matcher's own answer for a Match without a route: the 301 or a 404.
  static void answer(const Match &m, ResponseWriter &w, const Request &r);

 private:
  const Route *lookup(std::string_view path) const;
  bool exact(std::string_view path) const;
  // Whether `path` with a "/" after it is a subtree's pattern.
  bool subtreeRoot(std::string_view path) const;
  std::vector<Route> routes_;
};

// Sends a redirect: "Location", and for GET a short HTML link to it (HEAD gets its type alone),
// unless the handler chose a content type of its own.
void redirect(ResponseWriter &w, const Request &r, std::string location, int code);

}  // namespace vorn
