#include "system/handler.h"

#include <string_view>

#include "libini.h"
#include "process/log.h"
#include "process/settings.h"
#include "system/system_ini.h"

namespace vorn {
namespace {

constexpr std::size_t INTERFACE_PREFIX_LENGTH = 11;
constexpr std::string_view kInterfacePrefix = "interface::";
// Names are examined only beyond this length: the prefix and at least two more bytes.
constexpr std::size_t kMinNameLength = 12;

// The connection is closed on every way out, an abnormal end of the request included.
class DestroyOnUnwind {
 public:
  explicit DestroyOnUnwind(libini::IniDb &db) : db_(db) {}
  ~DestroyOnUnwind() {
    if (armed_) {
      try {
        db_.Destroy();
      } catch (...) {
      }
    }
  }
  // The usual way out: closed here, where a failure to close is the request's own.
  void destroy() {
    armed_ = false;
    db_.Destroy();
  }

 private:
  libini::IniDb &db_;
  bool armed_ = true;
};

}  // namespace

void system(ResponseWriter &w, Request &) {
  Logger &log = logger();
  SystemIni doc;

  log.debugf("connecting to inidb\n");
  auto [db, err] = libini::NewIniDb(systemIni, settings().sockpath, 0);
  if (err) {
    log.error("failed to connect to inidb:", *err);
    w.WriteHeader(500);
    return;
  }
  DestroyOnUnwind guard(db);

  auto [tree, fetchErr] = db.GetAll();
  if (fetchErr) {
    log.error("failed to fetch system.ini:", *fetchErr);
    guard.destroy();
    w.WriteHeader(500);
    return;
  }

  log.info("tree is:", tree);
  for (const libini::IniSection &section : tree.Sections) {
    log.info("section is", section);
    std::string_view name = section.Name;
    if (name.size() <= kMinNameLength) continue;
    std::string_view prefix = name.substr(0, INTERFACE_PREFIX_LENGTH);
    std::string_view rest = name.substr(INTERFACE_PREFIX_LENGTH);
    log.info("prefix is", prefix);
    log.info("name is", rest);
    if (prefix != kInterfacePrefix) continue;

    SystemInterface iface{std::string(rest), {}, {}};
    for (const libini::IniEntry &entry : section.Entries) {
      if (entry.Name == "v4address")
        iface.V4address = entry.Value;
      else if (entry.Name == "v6address")
        iface.V6address = entry.Value;
    }
    doc.Interfaces.push_back(std::move(iface));
  }
  guard.destroy();

  std::string body = encodeIndent(doc);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  log.debugf("returning: %s", body);
  w.Write(body);
}

}  // namespace vorn
