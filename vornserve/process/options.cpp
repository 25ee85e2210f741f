/*
 * Ties each command-line flag to one field of the caller's Settings through the field's address,
 * so that object must stay in place for as long as the parser may write to it.
 */
#include "process/options.h"

namespace vorn {

void registerOptions(OptionParser &p, Settings &s) {
  // A fresh object, not `s`, so values already changed in `s` never become defaults.
  const Settings defaults;  // the defaults are the settings' own initial values
  p.addBool("h", &s.help, defaults.help, "Print help");
  p.addBool("C", &s.colour, defaults.colour, "Log in colour (true)");
  p.addBool("d", &s.debug, defaults.debug, "Debug logging");
  p.addText("s", &s.sockpath, defaults.sockpath, "Path to the Unix domain socket for the server");
  p.addText("l", &s.listen, defaults.listen, "Listen address for http (blank for none)");
  p.addText("t", &s.listentls, defaults.listentls, "Listen address for https (blank for none)");
  p.addText("c", &s.cert, defaults.cert, "Path to cert.pem file");
  p.addText("k", &s.key, defaults.key, "Path to key.pem file");
  p.addText("r", &s.documentRoot, defaults.documentRoot, "Document root to serve from");
}

}  // namespace vorn
