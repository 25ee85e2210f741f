// The HTTP front: route table, handler chain, and the two listener tasks.
#pragma once

#include <string>

#include "http/handler.h"
#include "server.h"
#include "process/settings.h"

namespace vorn {

// Registers "/vorn/latest/system/" (the system endpoint, run off the event loop since it
// blocks on the configuration service) and "/" (static files from documentRoot), each behind
// logHttp and setNoCacheHeaders.
void registerRoutes(Server &server);

// The handler chain of "/vorn/latest/system/" as registered, for running it without the front.
Handler systemRoute();

// Each starts a listener task and returns at once. A listener that fails logs one CRITICAL
// line with the error's text and ends the process with status 1.
void startHttpListener(Server &server, const std::string &address);
void startHttpsListener(Server &server, const std::string &address, const std::string &certFile,
                        const std::string &keyFile);

}  // namespace vorn
