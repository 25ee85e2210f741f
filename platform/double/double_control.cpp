// The control interface of the test double (ostrel_double.h).
#include "ostrel_double.h"

#include "double_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

using namespace ostrel_double;

namespace {

// The enumerators count up from 0, so they index the per-function arrays directly. Fn::Count is
// one past the end and must not be passed.
std::size_t Index(Fn fn) { return static_cast<std::size_t>(fn); }

bool KindOk(int kind, const char *caller) {
  if (kind >= 1 && kind <= 4) return true;
  std::fprintf(stderr, "%s: no notification of kind %d, ignored\n", caller, kind);
  return false;
}

// Copies the texts into strings of its own, so the caller may release its buffers as soon as the
// control call returns. A null text stays distinct from an empty one.
Notification MakeNotification(int kind, int handle, int i, const char *a, const char *b,
                              const char *c) {
  return Notification{kind, handle, i, TextOf(a), TextOf(b), TextOf(c)};
}

// Mirrors the switch in Deliver, so a new kind has to be added to both, and to the range in
// KindOk. It lets a missing notifier be reported before a thread is started.
bool Has(const Notifiers &n, int kind) {
  switch (kind) {
    case 1:
      return n.put_string != nullptr;
    case 2:
      return n.set_variable != nullptr;
    case 3:
      return n.transaction != nullptr;
    case 4:
      return n.error != nullptr;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

void ostrel_double_reset(void) {
  State &s = TheState();
  std::vector<char *> strings;
  {
    std::lock_guard lock(s.mu);
    for (auto &q : s.results) q.clear();
    for (auto &q : s.strings) q.clear();
    for (auto &q : s.names) q.clear();
    for (auto &q : s.during) q.clear();
    s.delay_us.fill(0);
    s.handles.clear();
    s.next_handle = 1;
    s.notifiers.clear();
    s.latest.reset();
    s.calls.clear();
    // The pointers are gathered under the lock and freed after it is released. From here on, any
    // text a getter returned earlier is invalid, whatever its handle.
    for (auto &[handle, list] : s.live) strings.insert(strings.end(), list.begin(), list.end());
    s.live.clear();
    s.live_count = 0;
  }
  ScrubAndFree(strings);
}

void ostrel_double_queue_result(const char *fn, int value) {
  auto f = FnByName(fn, "ostrel_double_queue_result");
  if (!f) return;
  // The string getters never read the results queue, so a value put there would just stay until
  // the next reset.
  if (*f == Fn::GetString || *f == Fn::GetStringRaw) {
    std::fprintf(stderr, "ostrel_double_queue_result: %s answers strings, ignored\n", fn);
    return;
  }
  State &s = TheState();
  std::lock_guard lock(s.mu);
  s.results[Index(*f)].push_back(value);
}

void ostrel_double_queue_handle(int handle) {
  State &s = TheState();
  std::lock_guard lock(s.mu);
  s.handles.push_back(handle);
}

void ostrel_double_queue_string(const char *fn, const char *value) {
  auto f = FnByName(fn, "ostrel_double_queue_string");
  if (!f) return;
  if (*f != Fn::GetString && *f != Fn::GetStringRaw) {
    std::fprintf(stderr, "ostrel_double_queue_string: %s answers no string, ignored\n", fn);
    return;
  }
  Text t = TextOf(value);
  State &s = TheState();
  std::lock_guard lock(s.mu);
  s.strings[Index(*f)].push_back(std::move(t));
}

void ostrel_double_queue_names(const char *fn, const char *const *names, int count, int code,
                               int on_library_thread) {
  auto f = FnByName(fn, "ostrel_double_queue_names");
  if (!f) return;
  if (*f != Fn::GetSectionNames && *f != Fn::GetEntryNames) {
    std::fprintf(stderr, "ostrel_double_queue_names: %s delivers no names, ignored\n", fn);
    return;
  }
  NamesAnswer answer;
  answer.code = code;
  answer.on_library_thread = on_library_thread != 0;
  // A null array, or a count of zero or less, gives an answer without names that still carries its
  // code. With null names, count 3 and code 6, the call invokes no callback and returns 6.
  for (int k = 0; names && k < count; ++k) answer.names.push_back(TextOf(names[k]));
  State &s = TheState();
  std::lock_guard lock(s.mu);
  s.names[Index(*f)].push_back(std::move(answer));
}

// Also -1 when the notifier of that kind was given as null, or for a kind outside 1 to 4:
// nothing was fired then, and a test should hear of it.
int ostrel_double_fire_thread(int kind, int handle, int i, const char *a, const char *b,
                              const char *c) {
  if (!KindOk(kind, "ostrel_double_fire_thread")) return -1;
  Notification n = MakeNotification(kind, handle, i, a, b, c);
  std::optional<Notifiers> to;
  {
    State &s = TheState();
    std::lock_guard lock(s.mu);
    // The notifiers are copied out so that the lock is free before the thread starts. A notifier
    // that calls back into the library needs the same mutex, and joining while holding it would
    // deadlock.
    to = NotifiersFor(s, handle);
  }
  if (!to || !Has(*to, kind)) return -1;
  std::thread t([&] { Deliver(*to, n); });
  // The lambda refers to locals of this function, so the thread has to end before they go out of
  // scope.
  t.join();
  return 0;
}

// The notifiers are looked up when the notification fires, so a notification queued for
// CreateIniConfigInstance reaches the notifiers that very call registers.
int ostrel_double_fire_during(const char *fn, int kind, int handle, int i, const char *a,
                              const char *b, const char *c) {
  auto f = FnByName(fn, "ostrel_double_fire_during");
  if (!f || !KindOk(kind, "ostrel_double_fire_during")) return -1;
  Notification n = MakeNotification(kind, handle, i, a, b, c);
  State &s = TheState();
  std::lock_guard lock(s.mu);
  // Without an earlier create there would be nobody to notify. Create itself is exempt because it
  // registers its notifiers before it fires what was queued. A null notifier of this kind is not
  // detected here, since the lookup happens only at firing time.
  if (*f != Fn::Create && !s.latest) return -1;
  s.during[Index(*f)].push_back(std::move(n));
  return 0;
}

void ostrel_double_set_delay_us(const char *fn, int microseconds) {
  auto f = FnByName(fn, "ostrel_double_set_delay_us");
  if (!f) return;
  State &s = TheState();
  std::lock_guard lock(s.mu);
  // Negative values are stored as 0, which means no sleep.
  s.delay_us[Index(*f)] = microseconds > 0 ? microseconds : 0;
}

char *ostrel_double_calls(void) {
  std::string text;
  {
    State &s = TheState();
    std::lock_guard lock(s.mu);
    for (const std::string &line : s.calls) {
      text += line;
      text += '\n';
    }
  }
  // Allocated with malloc so that it matches the free in ostrel_double_free. The extra byte holds
  // the terminator, so an empty record gives an empty string; null is returned only when the
  // allocation fails.
  char *out = static_cast<char *>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

int ostrel_double_call_count(void) {
  State &s = TheState();
  std::lock_guard lock(s.mu);
  return static_cast<int>(s.calls.size());
}

int ostrel_double_live_strings(void) {
  State &s = TheState();
  std::lock_guard lock(s.mu);
  // Kept in step with the lists in live: each string handed out adds one, and freeing a handle's
  // strings subtracts the length of its list.
  return s.live_count;
}

void ostrel_double_free(void *p) { std::free(p); }

}  // extern "C"
