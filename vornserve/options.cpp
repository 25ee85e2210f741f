/*
 * Ties each flag to a Settings field, with its default and help text; main reads those fields once
 * parse has succeeded.
 */
#include "options.h"

namespace vorn {

void registerOptions(OptionParser &p, Settings &s) {
  p.addBool("h", &s.help, false, "Print help");
  p.addBool("C", &s.colour, true, "Log in colour (true)");
  p.addBool("d", &s.debug, false, "Debug logging");
  p.addText("s", &s.sockpath, "/var/run/inidb.sock",
            "Path to the Unix domain socket for the server");
  // Blank here, or for t below, makes main skip that listener; with both blank it starts neither.
  p.addText("l", &s.listen, "0.0.0.0:80", "Listen address for http (blank for none)");
  p.addText("t", &s.listentls, "0.0.0.0:443", "Listen address for https (blank for none)");
  p.addText("c", &s.cert, "cert.pem", "Path to cert.pem file");
  p.addText("k", &s.key, "key.pem", "Path to key.pem file");
  p.addText("r", &s.documentRoot, "/var/www/html", "Document root to serve from");
}

}  // namespace vorn
