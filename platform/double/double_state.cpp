/*
 * Provides the shared state and the helpers that both the control interface and the library
 * functions build on. Control calls fill the queues in the state, and library calls empty them
 * under its mutex. To notify, a caller copies the notifiers out with NotifiersFor while holding
 * the lock, releases it, and then calls Deliver.
 */
#include "double_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel_double {

namespace {

// The order must match Fn, since the enumerator is the index in both directions. A name left out
// at the end would still compile and leave an empty entry.
constexpr std::array<std::string_view, kFnCount> kNames = {
    "CreateIniConfigInstance",  "FlushIniConfig",         "DestroyIniConfigInstance",
    "IniConfigPutString",       "IniConfigPutInt",        "IniConfigPutBool",
    "IniConfigGetString",       "IniConfigGetStringRaw",  "IniConfigGetInt",
    "IniConfigFreeStrings",     "IniConfigSectionExists", "IniConfigEntryExists",
    "IniConfigGetSectionNames", "IniConfigGetEntryNames",
};

}  // namespace

std::string_view FnName(Fn fn) { return kNames[static_cast<std::size_t>(fn)]; }

std::optional<Fn> FnByName(const char *name, const char *caller) {
  if (name) {
    for (std::size_t i = 0; i < kFnCount; ++i) {
      if (kNames[i] == name) return static_cast<Fn>(i);
    }
  }
  std::fprintf(stderr, "%s: no library function named \"%s\", ignored\n", caller,
               name ? name : "(null)");
  return std::nullopt;
}

State &TheState() {
  static State *state = new State;
  return *state;
}

void ScrubAndFree(const std::vector<char *> &strings) {
  for (char *p : strings) {
    std::memset(p, 'X', std::strlen(p));
    std::free(p);
  }
}

std::optional<Notifiers> NotifiersFor(State &s, int handle) {
  if (auto it = s.notifiers.find(handle); it != s.notifiers.end()) return it->second;
  // Handles that no create returned fall back to the latest notifiers, which are empty before the
  // first create.
  return s.latest;
}

bool Deliver(const Notifiers &n, const Notification &x) {
  switch (x.kind) {
    case 1:
      if (!n.put_string) return false;
      n.put_string(x.handle, CStr(x.a), CStr(x.b), CStr(x.c));
      return true;
    case 2:
      if (!n.set_variable) return false;
      n.set_variable(x.handle, CStr(x.a), CStr(x.b));
      return true;
    case 3:
      if (!n.transaction) return false;
      n.transaction(x.handle, x.i);
      return true;
    case 4:
      if (!n.error) return false;
      n.error(x.handle, x.i, CStr(x.a));
      return true;
    default:
      return false;
  }
}

}  // namespace ostrel_double
