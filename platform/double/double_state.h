// double_state.h - what the test double has been scripted to answer, and what it has seen.
#pragma once

#include <ini_config.h>

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_double {

// The library functions, in the order of the contract header.
enum class Fn : std::size_t {
  Create,
  Flush,
  Destroy,
  PutString,
  PutInt,
  PutBool,
  GetString,
  GetStringRaw,
  GetInt,
  FreeStrings,
  SectionExists,
  EntryExists,
  GetSectionNames,
  GetEntryNames,
  Count
};
constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::Count);

std::string_view FnName(Fn fn);
// Looks a library function up by name; prints a line naming the caller and returns nothing for
// an unknown name, so that a mistyped script shows instead of being ignored silently.
std::optional<Fn> FnByName(const char *name, const char *caller);

using Text = std::optional<std::string>;  // nullopt stands for a null pointer

inline Text TextOf(const char *s) { return s ? Text(s) : std::nullopt; }
inline const char *CStr(const Text &t) { return t ? t->c_str() : nullptr; }

struct NamesAnswer {
  std::vector<Text> names;
  int code = 0;
  bool on_library_thread = false;
};

struct Notifiers {
  IniPutStringCallback_t put_string = nullptr;
  IniSetVariableCallback_t set_variable = nullptr;
  IniTransactionCallback_t transaction = nullptr;
  IniErrorCallback_t error = nullptr;
};

struct Notification {
  int kind = 0;
  int handle = 0;
  int i = 0;
  Text a, b, c;
};

struct State {
  std::mutex mu;
  std::array<std::deque<int>, kFnCount> results;
  std::array<std::deque<Text>, kFnCount> strings;
  std::array<std::deque<NamesAnswer>, kFnCount> names;
  std::array<std::vector<Notification>, kFnCount> during;
  std::array<int, kFnCount> delay_us{};
  std::deque<int> handles;
  int next_handle = 1;
  std::map<int, Notifiers> notifiers;  // by the handle that create returned
  std::optional<Notifiers> latest;     // those of the most recent create
  std::vector<std::string> calls;
  std::map<int, std::vector<char *>> live;  // strings handed out, by handle
  int live_count = 0;
};

// The one state of this library, never destroyed: library threads of a test may still be
// running while the process exits.
State &TheState();

// Overwrites each string with 'X' and frees it.
void ScrubAndFree(const std::vector<char *> &strings);

// The notifiers a notification for `handle` goes to (the caller holds the state's lock).
std::optional<Notifiers> NotifiersFor(State &s, int handle);

// Calls the notifier of the notification's kind; false when there is none to call. Never
// called with the state's lock held: the notifier may call back into the library.
bool Deliver(const Notifiers &n, const Notification &x);

}  // namespace ostrel_double
