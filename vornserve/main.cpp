// vornserve: parse the options, set up the log, register the routes, start the listeners,
// then idle. Listener tasks end the process themselves when they fail; no signal is
// handled here.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "front.h"
#include "process/log.h"
#include "option_parser.h"
#include "process/options.h"
#include "process/settings.h"
#include "write_all.h"

int main(int argc, char **argv) {
  using namespace vorn;

  Settings &s = mutableSettings();
  OptionParser parser(argc > 0 ? argv[0] : "");
  registerOptions(parser, s);
  OptionParser::Outcome parsed = parser.parse(argc, argv);
  if (parsed.status != OptionParser::Status::Ok) {
    writeAll(STDERR_FILENO, parsed.output);
    return 2;
  }

  Logger &log = logger();
  log.setColour(s.colour);
  log.setThreshold(s.debug ? Level::DEBUG : Level::INFO);

  if (s.help) {
    writeAll(STDERR_FILENO, parser.optionList());
    return 1;
  }

  // Every connection and every file being sent holds a descriptor: take all the system allows
  // this process, not the soft limit it happened to start with.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::optional<PipeSignalBlocked> threadsMade(std::in_place);
  Server server(std::max(1u, std::thread::hardware_concurrency()));
  registerRoutes(server);

  log.info("documentRoot is ", s.documentRoot);
  if (!s.listen.empty()) {
    log.info("Starting http server on ", s.listen);
    startHttpListener(server, s.listen);
  }
  if (!s.listentls.empty()) {
    log.info("Starting https server on ", s.listentls);
    startHttpsListener(server, s.listentls, s.cert, s.key);
  }
  server.start();
  threadsMade.reset();
  log.debugf("Debug logging enabled - looping infintely in main loop");

  for (;;) std::this_thread::sleep_for(sleepTime);
}
