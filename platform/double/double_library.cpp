// The library functions of the test double: record the call, wait the scripted delay, answer
// from the queues (or the defaults), deliver names, fire the notifications queued for the call.
#include "double_internal.h"
#include "double_state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace ostrel_double {
namespace {

// One line of the call record: the function name and its arguments, tab-separated.
class Line {
 public:
  // Each adder returns the line itself, so a record is built as one chain: Line(Fn::Flush).Int(3)
  // gives "FlushIniConfig", a tab and "3". Take moves the text out, so it belongs at the end.
  explicit Line(Fn fn) : text_(FnName(fn)) {}
  Line &Str(const char *t) { return Field(t ? t : "(null)"); }
  Line &Int(int v) { return Field(std::to_string(v)); }
  template <class F>
  Line &Callback(F f) {
    // Only the presence of a callback is recorded. Its address could differ between runs and would
    // make records hard to compare.
    return Field(f ? "cb" : "(null)");
  }
  Line &Field(std::string_view f) {
    text_ += '\t';
    text_ += f;
    return *this;
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::size_t Index(Fn fn) { return static_cast<std::size_t>(fn); }

// Records a call on entry, takes the notifications queued for it, then waits out its delay.
class Call {
 public:
  // Recording the call and taking its notifications happen under one lock, so records stand in
  // order of entry even when delays overlap, and two concurrent calls cannot take the same
  // notifications. The swap leaves the function's list empty, so the next call gets only what is
  // queued later.
  Call(Fn fn, Line line) : fn_(fn) {
    State &s = TheState();
    int delay = 0;
    {
      std::lock_guard lock(s.mu);
      s.calls.push_back(line.Take());
      pending_.swap(s.during[Index(fn)]);
      delay = s.delay_us[Index(fn)];
    }
    // The sleep comes after the lock is released, so other library calls and the control functions
    // can run meanwhile.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  }

  // The queued value of this function, or `fallback` when none is queued.
  int Result(int fallback) {
    // For callers that do not hold the lock. Code already holding it must use PopResult, because
    // the mutex is not recursive.
    State &s = TheState();
    std::lock_guard lock(s.mu);
    return PopResult(s, fallback);
  }
  int PopResult(State &s, int fallback) {
    auto &q = s.results[Index(fn_)];
    if (q.empty()) return fallback;
    int v = q.front();
    q.pop_front();
    return v;
  }

  // Fires this call's queued notifications on the calling thread, just before it returns.
  void FireDuring() {
    State &s = TheState();
    for (const Notification &n : pending_) {
      std::optional<Notifiers> to;
      {
        // The lock is taken anew for each notification and dropped before delivery, so a notifier
        // may call the library. If that notifier creates an instance, the lookup for the next
        // notification already sees it.
        std::lock_guard lock(s.mu);
        to = NotifiersFor(s, n.handle);
      }
      if (to) Deliver(*to, n);
    }
  }

  Fn fn() const { return fn_; }

 private:
  Fn fn_;
  std::vector<Notification> pending_;
};

int CodeCall(Fn fn, Line line, int fallback) {
  Call call(fn, std::move(line));
  // The answer is popped before any notification fires. A notifier that calls the same function
  // again therefore gets the next queued value, not the one meant for this call.
  int v = call.Result(fallback);
  call.FireDuring();
  return v;
}

int Names(Call &call, INI_HANDLE handle, IniNameCallback_t callback) {
  State &s = TheState();
  std::optional<NamesAnswer> answer;
  int code = 0;
  {
    std::lock_guard lock(s.mu);
    auto &q = s.names[Index(call.fn())];
    // A queued names answer brings its own code and leaves the results queue untouched. That queue
    // is read only when no names are queued, and with both empty the call returns 0.
    if (!q.empty()) {
      answer = std::move(q.front());
      q.pop_front();
      code = answer->code;
    } else {
      code = call.PopResult(s, 0);
    }
  }
  // With a null callback the queued answer is still used up and its code returned; only the
  // deliveries are skipped. The answer was moved out of the state, so callbacks run without the
  // lock.
  if (answer && callback) {
    auto deliver = [&] {
      for (const auto &name : answer->names) callback(handle, CStr(name));
    };
    if (answer->on_library_thread) {
      std::thread t(deliver);
      // Joining here means that every name has been delivered before the queued notifications
      // fire.
      t.join();
    } else {
      deliver();
    }
  }
  call.FireDuring();
  return code;
}

}  // namespace
}  // namespace ostrel_double

using namespace ostrel_double;

extern "C" {

int dbl_create(const char *file_path, const char *socket_path, int flags,
               IniPutStringCallback_t put_string_notifier,
               IniSetVariableCallback_t set_variable_notifier,
               IniTransactionCallback_t transaction_notifier, IniErrorCallback_t error_notifier,
               int result_given, int *code) {
  Call call(Fn::Create, Line(Fn::Create)
                            .Str(file_path)
                            .Str(socket_path)
                            .Int(flags)
                            .Callback(put_string_notifier)
                            .Callback(set_variable_notifier)
                            .Callback(transaction_notifier)
                            .Callback(error_notifier)
                            .Field(result_given ? "res" : "(null)"));
  State &s = TheState();
  INI_HANDLE handle = 0;
  {
    std::lock_guard lock(s.mu);
    *code = call.PopResult(s, QEL_SUCCESS);
    // A queued handle does not advance the counter: with 7 queued, a first create returns 7 and
    // the next returns 1. If a handle comes up twice, the later create replaces the notifiers
    // registered for it.
    if (!s.handles.empty()) {
      handle = s.handles.front();
      s.handles.pop_front();
    } else {
      handle = s.next_handle++;
    }
    Notifiers n{put_string_notifier, set_variable_notifier, transaction_notifier, error_notifier};
    // Registration has to come before FireDuring, which looks the notifiers up in the state.
    s.notifiers[handle] = n;
    s.latest = n;
  }
  call.FireDuring();
  return handle;
}

int dbl_flush(INI_HANDLE handle) {
  return CodeCall(Fn::Flush, Line(Fn::Flush).Int(handle), QEL_SUCCESS);
}

// Only records and answers. The handle's notifiers and strings stay in the state, so notifications
// for it can still be delivered afterwards.
int dbl_destroy(INI_HANDLE handle) {
  return CodeCall(Fn::Destroy, Line(Fn::Destroy).Int(handle), QEL_SUCCESS);
}

int dbl_put_string(INI_HANDLE handle, const char *section, const char *entry, const char *value) {
  return CodeCall(Fn::PutString, Line(Fn::PutString).Int(handle).Str(section).Str(entry).Str(value),
                  QEL_SUCCESS);
}

int dbl_put_int(INI_HANDLE handle, const char *section, const char *entry, int value) {
  return CodeCall(Fn::PutInt, Line(Fn::PutInt).Int(handle).Str(section).Str(entry).Int(value),
                  QEL_SUCCESS);
}

int dbl_put_bool(INI_HANDLE handle, const char *section, const char *entry, int value) {
  return CodeCall(Fn::PutBool, Line(Fn::PutBool).Int(handle).Str(section).Str(entry).Int(value),
                  QEL_SUCCESS);
}

const char *dbl_get_string(int raw, INI_HANDLE handle, const char *section, const char *entry,
                           const char *default_value) {
  Fn fn = raw ? Fn::GetStringRaw : Fn::GetString;
  Call call(fn, Line(fn).Int(handle).Str(section).Str(entry).Str(default_value));
  State &s = TheState();
  char *out = nullptr;
  {
    std::lock_guard lock(s.mu);
    Text answer;
    auto &q = s.strings[Index(fn)];
    if (!q.empty()) {
      answer = std::move(q.front());
      q.pop_front();
    } else {
      answer = TextOf(default_value);
    }
    // A null answer allocates nothing and is not counted. Otherwise the caller gets the same
    // pointer that is put on the handle's list, allocated by strdup so that ScrubAndFree can
    // release it with free.
    if (answer) {
      out = strdup(answer->c_str());
      if (!out) {
        std::fputs("ostrel double: out of memory\n", stderr);
        std::abort();
      }
      s.live[handle].push_back(out);
      ++s.live_count;
    }
  }
  call.FireDuring();
  return out;
}

// The default doubles as the fallback, so it comes back unchanged when no result is queued.
int dbl_get_int(INI_HANDLE handle, const char *section, const char *entry, int default_value) {
  return CodeCall(Fn::GetInt,
                  Line(Fn::GetInt).Int(handle).Str(section).Str(entry).Int(default_value),
                  default_value);
}

int dbl_free_strings(INI_HANDLE handle) {
  Call call(Fn::FreeStrings, Line(Fn::FreeStrings).Int(handle));
  State &s = TheState();
  std::vector<char *> mine;
  int code = 0;
  {
    std::lock_guard lock(s.mu);
    code = call.PopResult(s, QEL_SUCCESS);
    // The whole list is detached under the lock and freed outside it. A handle without strings
    // frees nothing. The strings go even when the queued code reports a failure, and they are gone
    // before the notifications fire.
    if (auto it = s.live.find(handle); it != s.live.end()) {
      mine.swap(it->second);
      s.live.erase(it);
      s.live_count -= static_cast<int>(mine.size());
    }
  }
  ScrubAndFree(mine);
  call.FireDuring();
  return code;
}

// The fallback is 1, so an unscripted section counts as existing.
int dbl_section_exists(INI_HANDLE handle, const char *section) {
  return CodeCall(Fn::SectionExists, Line(Fn::SectionExists).Int(handle).Str(section), 1);
}

int dbl_entry_exists(INI_HANDLE handle, const char *section, const char *entry) {
  return CodeCall(Fn::EntryExists, Line(Fn::EntryExists).Int(handle).Str(section).Str(entry), 1);
}

int dbl_section_names(INI_HANDLE handle, IniNameCallback_t callback) {
  Call call(Fn::GetSectionNames, Line(Fn::GetSectionNames).Int(handle).Callback(callback));
  return Names(call, handle, callback);
}

int dbl_entry_names(INI_HANDLE handle, IniNameCallback_t callback, const char *section) {
  Call call(Fn::GetEntryNames, Line(Fn::GetEntryNames).Int(handle).Callback(callback).Str(section));
  return Names(call, handle, callback);
}

}  // extern "C"
