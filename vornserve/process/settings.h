// The server's settings, filled from the command line during start-up and read-only after.
#pragma once

#include <chrono>
#include <string>

namespace vorn {

struct Settings {
  bool help = false;
  bool colour = true;
  bool debug = false;
  std::string sockpath = "/var/run/inidb.sock";
  std::string listen = "0.0.0.0:80";
  std::string listentls = "0.0.0.0:443";
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  std::string documentRoot = "/var/www/html";
};

// Written only by start-up, before any other task exists.
Settings &mutableSettings();
inline const Settings &settings() { return mutableSettings(); }

inline constexpr std::chrono::seconds sleepTime{10};
inline constexpr const char *systemIni = "/etc/sarn/system.ini";

}  // namespace vorn
