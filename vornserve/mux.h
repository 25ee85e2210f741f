// The route table: subtree patterns, longest match wins, host ignored, every method; and the
// matcher's own 301 answers for unclean paths and for a subtree's root without its slash.
#pragma once

#include <string>
#include <vector>

#include "http.h"

namespace vorn {

struct Route {
  std::string pattern;
  Handler handler;
  // The handler may block (on a service): the transports run it off the event loop.
  bool blocking = false;
};

class Mux {
 public:
  // Registration happens before any listener starts; the table is read-only afterwards.
  void Handle(std::string pattern, Handler handler, bool blocking = false);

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
  std::vector<Route> routes_;
};

// Sends a redirect as the platform does: "Location", and for GET a short HTML body.
void redirect(ResponseWriter &w, const Request &r, std::string location, int code);

// The route table of the server, shared by both listeners.
Mux &serverMux();

}  // namespace vorn
