// The test double answers exactly as scripted through ostrel_double.h.
#include <ini_config.h>
#include <ostrel_double.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the callbacks saw, in order, each with the thread it ran on.
struct Event {
  std::string text;
  std::thread::id thread;
  pid_t tid;  // the kernel's thread id: unlike std::thread::id, not reused at once
};
// Guards seen, which library threads and caller threads both append to. The two atomics below are
// read and written without relying on it.
std::mutex seen_mu;
std::vector<Event> seen;
// Tests set this by hand around a library call. While it is false, Note counts an arriving
// notification as one that came before the call returned.
std::atomic<bool> call_returned{false};
std::atomic<int> saw_unreturned{0};

// Building a std::string from a null pointer is undefined, so null becomes a visible marker that
// the expected texts can name.
std::string Show(const char *s) { return s ? s : "<null>"; }

// All the callbacks end here. The text is already a std::string of its own, so an event stays
// valid after the library's pointers are gone.
void Note(std::string text) {
  // Checked before waiting for the lock, so contention on seen_mu cannot delay the look at the
  // flag.
  if (!call_returned) ++saw_unreturned;
  std::lock_guard lock(seen_mu);
  seen.push_back({std::move(text), std::this_thread::get_id(), gettid()});
}

void OnPut(INI_HANDLE h, const char *s, const char *e, const char *v) {
  Note("put " + std::to_string(h) + " " + Show(s) + " " + Show(e) + " " + Show(v));
}
void OnVar(INI_HANDLE h, const char *n, const char *v) {
  Note("var " + std::to_string(h) + " " + Show(n) + " " + Show(v));
}
void OnTransaction(INI_HANDLE h, int start) {
  Note("transaction " + std::to_string(h) + " " + std::to_string(start));
}
void OnError(INI_HANDLE h, int code, const char *msg) {
  Note("error " + std::to_string(h) + " " + std::to_string(code) + " " + Show(msg));
}
void OnName(INI_HANDLE h, const char *name) {
  Note("name " + std::to_string(h) + " " + Show(name));
}
// A second put-string notifier, to tell connections apart.
void OnPutOther(INI_HANDLE h, const char *, const char *, const char *) {
  Note("other put " + std::to_string(h));
}
// Calls back into the library from inside a notification.
void OnPutReentrant(INI_HANDLE h, const char *s, const char *e, const char *) {
  // With no string queued, the double answers with a copy of the default, so the note reads
  // "reentrant inner". Note copies the value before the strings of h are freed on the last line;
  // the other order would read freed memory.
  const char *v = IniConfigGetString(h, s, e, "inner");
  Note("reentrant " + Show(v));
  IniConfigFreeStrings(h);
}

// Returns a copy, so that a test can compare it without holding the lock. Don't call it with
// seen_mu held: the mutex is not recursive.
std::vector<std::string> Texts() {
  std::lock_guard lock(seen_mu);
  std::vector<std::string> out;
  for (const auto &e : seen) out.push_back(e.text);
  return out;
}

// Splits the call record into lines. The stream works on its own copy of the text, and the buffer
// goes back through ostrel_double_free. std::getline drops the line feed and accepts a last line
// without one, so that detail has to be checked on the raw text.
std::vector<std::string> CallLines() {
  char *text = ostrel_double_calls();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ostrel_double_free(text);
  return lines;
}

// Codes like 6 or -1 are no value of the enum: C++ may only look at them as an int (reading
// an enum variable that holds one is what UBSan's enum check reports).
int AsInt(IniConfigResult_t r) {
  int v;
  std::memcpy(&v, &r, sizeof v);
  return v;
}
// Takes the address so that a result written through an out-parameter is never read as an enum on
// the way.
int AsInt(const IniConfigResult_t *r) {
  int v;
  std::memcpy(&v, r, sizeof v);
  return v;
}

// Opens with flags 0 and recording notifiers; the handle is the return value, and the result code
// is handed on only if code is not null. The file and socket paths are merely arguments to the
// double.
INI_HANDLE Open(IniPutStringCallback_t put = OnPut, int *code = nullptr) {
  IniConfigResult_t result;
  INI_HANDLE h = CreateIniConfigInstance("/etc/sarn/system.ini", "/var/run/inidb.sock", 0, put,
                                         OnVar, OnTransaction, OnError, &result);
  if (code) *code = AsInt(&result);
  return h;
}

class DoubleTest : public ::testing::Test {
 protected:
  // The double's queues, counters and registrations outlive a single test, so each test starts
  // from a reset. That is why tests can expect the first handle to be 1.
  void SetUp() override {
    ostrel_double_reset();
    std::lock_guard lock(seen_mu);
    seen.clear();
    call_returned = false;
    saw_unreturned = 0;
  }
  void TearDown() override { ostrel_double_reset(); }
};

TEST_F(DoubleTest, CodesComeFromPerFunctionQueuesThenDefaults) {
  struct Case {
    const char *fn;
    std::function<int()> call;
    // What the call returns once its queue is empty. For IniConfigGetInt that is the caller's own
    // default, 77 here; for the two exists calls it is 1.
    int fallback;
  };
  const std::vector<Case> cases = {
      {"FlushIniConfig", [] { return AsInt(FlushIniConfig(3)); }, 0},
      {"DestroyIniConfigInstance", [] { return AsInt(DestroyIniConfigInstance(3)); }, 0},
      {"IniConfigPutString", [] { return AsInt(IniConfigPutString(3, "s", "e", "v")); }, 0},
      {"IniConfigPutInt", [] { return AsInt(IniConfigPutInt(3, "s", "e", 1)); }, 0},
      {"IniConfigPutBool", [] { return IniConfigPutBool(3, "s", "e", 1); }, 0},
      {"IniConfigGetInt", [] { return IniConfigGetInt(3, "s", "e", 77); }, 77},
      {"IniConfigFreeStrings", [] { return AsInt(IniConfigFreeStrings(3)); }, 0},
      {"IniConfigSectionExists", [] { return IniConfigSectionExists(3, "s"); }, 1},
      {"IniConfigEntryExists", [] { return IniConfigEntryExists(3, "s", "e"); }, 1},
      {"IniConfigGetSectionNames", [] { return AsInt(IniConfigGetSectionNames(3, OnName)); }, 0},
      {"IniConfigGetEntryNames", [] { return AsInt(IniConfigGetEntryNames(3, OnName, "s")); }, 0},
  };
  // Everything queued first, so a queue that leaks into another function shows.
  for (const auto &c : cases) {
    // 6 and -1 are outside the enum and must come through unchanged; 4 is an ordinary code. The
    // order of the three also shows that the queue is first in, first out.
    ostrel_double_queue_result(c.fn, 6);
    ostrel_double_queue_result(c.fn, -1);
    ostrel_double_queue_result(c.fn, 4);
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_EQ(c.call(), 6);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(c.call(), 4);
    // The fourth call finds the queue drained and falls back to the default.
    EXPECT_EQ(c.call(), c.fallback);
  }
  EXPECT_TRUE(Texts().empty()) << "no names were queued";
}

TEST_F(DoubleTest, CreateWritesQueuedCodesAndCountsHandlesUnlessQueued) {
  ostrel_double_queue_result("CreateIniConfigInstance", 3);
  ostrel_double_queue_result("CreateIniConfigInstance", 1000);
  ostrel_double_queue_handle(-7);
  ostrel_double_queue_handle(0);
  std::vector<std::pair<INI_HANDLE, int>> got;
  for (int k = 0; k < 4; ++k) {
    // A value that neither the queue nor the default produces, so a create that failed to write
    // its result would show.
    int code = -99;
    INI_HANDLE h = Open(OnPut, &code);
    got.emplace_back(h, code);
  }
  // Codes and handles come from separate queues, both used up after two creates. The third create
  // gets code 0 and handle 1: queued handles do not advance the count.
  const std::vector<std::pair<INI_HANDLE, int>> want = {{-7, 3}, {0, 1000}, {1, 0}, {2, 0}};
  EXPECT_EQ(got, want);

  ostrel_double_reset();
  EXPECT_EQ(Open(), 1) << "reset starts the count again";
}

TEST_F(DoubleTest, StringsAreQueuedNullOrDefaultCopiesKeptPerHandle) {
  ostrel_double_queue_string("IniConfigGetString", "first");
  ostrel_double_queue_string("IniConfigGetString", nullptr);
  ostrel_double_queue_string("IniConfigGetStringRaw", "raw one");

  const char *def = "fallback";
  // The first call takes "first", the second the queued null, and the third finds the queue empty
  // and gets the default. The raw variant has its own queue, so "raw one" waits for it.
  const char *a = IniConfigGetString(1, "s", "e", def);
  const char *b = IniConfigGetString(1, "s", "e", def);
  const char *c = IniConfigGetString(2, "s", "e", def);
  const char *r = IniConfigGetStringRaw(2, "s", "e", def);
  const char *r2 = IniConfigGetStringRaw(2, "s", "e", "");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "fallback");
  EXPECT_NE(c, def) << "the default comes back as a copy the library owns";
  EXPECT_STREQ(r, "raw one");
  EXPECT_STREQ(r2, "");
  // Five reads were made and one returned null, which leaves four strings: one for handle 1 and
  // three for handle 2.
  EXPECT_EQ(ostrel_double_live_strings(), 4) << "a null result allocates nothing";

  // Freeing one handle's strings leaves the other's alone.
  EXPECT_EQ(AsInt(IniConfigFreeStrings(1)), 0);
  EXPECT_EQ(ostrel_double_live_strings(), 3);
  EXPECT_STREQ(c, "fallback");
  EXPECT_STREQ(r, "raw one");
  IniConfigFreeStrings(2);
  EXPECT_EQ(ostrel_double_live_strings(), 0);
  // Freeing again with nothing left is allowed and keeps the count at 0.
  IniConfigFreeStrings(2);
  EXPECT_EQ(ostrel_double_live_strings(), 0);

  // The result is dropped on purpose: the string stays live so that the reset has something to
  // free.
  IniConfigGetString(5, "s", "e", "kept");
  ostrel_double_reset();
  EXPECT_EQ(ostrel_double_live_strings(), 0) << "reset frees what is left";
}

#if defined(__SANITIZE_ADDRESS__)
// The point of freeing for real: a reader that copies a string after its handle's strings were
// freed is caught.
TEST_F(DoubleTest, ReadingAFreedStringIsCaught) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, where AddressSanitizer names the
  // kind of error. The copy must come after the free, since reading the old pointer is what
  // triggers the report.
  EXPECT_DEATH(
      {
        const char *s = IniConfigGetString(1, "s", "e", "value");
        IniConfigFreeStrings(1);
        std::string copy(s);
        std::fprintf(stderr, "copied %s\n", copy.c_str());
      },
      "heap-use-after-free");
}
#endif

TEST_F(DoubleTest, NamesAreDeliveredInOrderThenTheCode) {
  // A null and a repeated name are included to show that the double neither skips nor merges
  // entries.
  const char *sections[] = {"interface::eth0", nullptr, "interface::eth0", "global"};
  // The arguments after the array are the number of names, the code to return and the thread
  // choice: 0 delivers on the calling thread, 1 on a library thread, as the thread checks below
  // confirm.
  ostrel_double_queue_names("IniConfigGetSectionNames", sections, 4, 4, 0);
  const char *entries[] = {"v4address"};
  ostrel_double_queue_names("IniConfigGetEntryNames", entries, 1, 0, 1);
  ostrel_double_queue_names("IniConfigGetEntryNames", nullptr, 0, 3, 0);
  // Queued names win over queued codes: the first call returns 4 from the names entry, and this 5
  // is used only by the next call for section names.
  ostrel_double_queue_result("IniConfigGetSectionNames", 5);

  EXPECT_EQ(AsInt(IniConfigGetSectionNames(-2, OnName)), 4);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"name -2 interface::eth0", "name -2 <null>",
                                               "name -2 interface::eth0", "name -2 global"}));
  {
    // The lock must be released before the next library call, because OnName takes it too. Held
    // across a call that joins its delivering thread, it would deadlock.
    std::lock_guard lock(seen_mu);
    for (const auto &e : seen) EXPECT_EQ(e.thread, std::this_thread::get_id());
    seen.clear();
  }

  EXPECT_EQ(AsInt(IniConfigGetEntryNames(9, OnName, "s")), 0);
  {
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u) << "the library thread is joined before the call returns";
    EXPECT_EQ(seen[0].text, "name 9 v4address");
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    seen.clear();
  }

  // The second entry for this function has no names, only the code 3, so nothing is added to seen.
  EXPECT_EQ(AsInt(IniConfigGetEntryNames(9, OnName, "s")), 3);
  // With the names queue empty, a queued code answers without names.
  EXPECT_EQ(AsInt(IniConfigGetSectionNames(9, OnName)), 5);
  EXPECT_EQ(AsInt(IniConfigGetSectionNames(9, OnName)), 0);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(DoubleTest, FireThreadRunsEachKindOnAThreadNoCallerSaw) {
  // The first argument selects the notifier: 1 put-string, 2 set-variable, 3 transaction, 4 error.
  // Any notifier needs a create before it can be fired.
  EXPECT_EQ(ostrel_double_fire_thread(1, 1, 0, "s", "e", "v"), -1) << "nothing registered yet";
  INI_HANDLE mine = Open();
  INI_HANDLE other = Open(OnPutOther);

  // Starts with the caller's own id, so a notification delivered on the calling thread fails the
  // check at the end as well.
  std::set<pid_t> known = {gettid()};
  EXPECT_EQ(ostrel_double_fire_thread(1, mine, 0, "sec", "ent", "val"), 0);
  EXPECT_EQ(ostrel_double_fire_thread(2, mine, 0, "var", nullptr, nullptr), 0);
  // The handle passed is handed to the notifier as it is, even a negative one that no create
  // returned.
  EXPECT_EQ(ostrel_double_fire_thread(3, -4, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ostrel_double_fire_thread(4, mine, 6, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ostrel_double_fire_thread(1, other, 0, "a", "b", "c"), 0);
  // A handle the double never gave out goes to the most recent create's notifiers.
  EXPECT_EQ(ostrel_double_fire_thread(1, 40, 0, "a", "b", "c"), 0);
  // There is no fifth kind; the call is refused and adds no event.
  EXPECT_EQ(ostrel_double_fire_thread(5, mine, 0, nullptr, nullptr, nullptr), -1);

  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"put 1 sec ent val", "var 1 var <null>", "transaction -4 1",
                                      "error 1 6 <null>", "other put 2", "other put 40"}));
  std::lock_guard lock(seen_mu);
  for (const auto &e : seen) {
    // insert reports false for an id already in the set, so two notifications sharing a thread
    // fail here.
    EXPECT_TRUE(known.insert(e.tid).second) << e.text << " ran on a thread seen before";
  }
}

TEST_F(DoubleTest, FireDuringRunsOnTheCallingThreadInsideTheNextCall) {
  EXPECT_EQ(ostrel_double_fire_during("FlushIniConfig", 1, 1, 0, "s", "e", "v"), -1)
      << "no create has registered notifiers yet";
  EXPECT_EQ(ostrel_double_fire_during("IniConfigFlush", 1, 1, 0, "s", "e", "v"), -1)
      << "no such library function";
  // Queued for the create itself: it reaches the notifiers that create registers.
  ASSERT_EQ(
      ostrel_double_fire_during("CreateIniConfigInstance", 3, 1, 1, nullptr, nullptr, nullptr), 0);
  INI_HANDLE h = Open();
  // The notification during the create came while the flag was still false from SetUp, so
  // saw_unreturned is 1 by now.
  call_returned = true;
  EXPECT_EQ(Texts(), std::vector<std::string>{"transaction 1 1"});

  ASSERT_EQ(ostrel_double_fire_during("FlushIniConfig", 1, h, 0, "s", "e", "v"), 0);
  // For an error the number is the code and the first text is the message. Both entries wait for
  // the same flush and fire in the order queued.
  ASSERT_EQ(ostrel_double_fire_during("FlushIniConfig", 4, h, 2, "disk full", nullptr, nullptr), 0);
  IniConfigPutString(h, "s", "e", "v");
  EXPECT_EQ(Texts().size(), 1u) << "another function's call fires nothing";

  // Lowered for the first flush only. The second flush must find nothing left to fire; a repeat
  // would lengthen the list compared below.
  call_returned = false;
  FlushIniConfig(h);
  call_returned = true;
  FlushIniConfig(h);
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"transaction 1 1", "put 1 s e v", "error 1 2 disk full"}));
  // One transaction during the create plus the put and the error during the first flush make 3.
  EXPECT_EQ(saw_unreturned, 3) << "every notification came before its call returned";
  std::lock_guard lock(seen_mu);
  for (const auto &e : seen) EXPECT_EQ(e.thread, std::this_thread::get_id());
}

TEST_F(DoubleTest, NotifiersMayCallBackIntoTheLibrary) {
  INI_HANDLE h = Open(OnPutReentrant);
  // Inside a call on the caller's thread, and from a library thread: neither may deadlock.
  ASSERT_EQ(ostrel_double_fire_during("IniConfigSectionExists", 1, h, 0, "s", "e", "v"), 0);
  EXPECT_EQ(IniConfigSectionExists(h, "s"), 1);
  // The notifier runs on a library thread here, while this thread is inside the firing call; a
  // lock held by the double across the callback would block both.
  ASSERT_EQ(ostrel_double_fire_thread(1, h, 0, "s", "e", "v"), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"reentrant inner", "reentrant inner"}));
  // Each of the two callbacks read one string and freed it itself.
  EXPECT_EQ(ostrel_double_live_strings(), 0);
}

TEST_F(DoubleTest, RecordsEveryCallInTheDocumentedFormat) {
  IniConfigResult_t result;
  // Callbacks are recorded as "cb" and the result pointer as "res", with "(null)" for null ones,
  // so the expected lines do not depend on addresses.
  CreateIniConfigInstance("/etc/sarn/system.ini", "/var/run/inidb.sock", 5, OnPut, nullptr,
                          OnTransaction, OnError, &result);
  CreateIniConfigInstance("", "sock", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  FlushIniConfig(-3);
  DestroyIniConfigInstance(2);
  // Texts are recorded without escaping. The tab inside the entry looks just like a field
  // separator, so this line has one field more than its arguments suggest.
  IniConfigPutString(1, "sec tion", "en\ttry", nullptr);
  IniConfigPutInt(1, "s", "e", -42);
  IniConfigPutBool(1, "s", "e", 1);
  IniConfigGetString(1, "s", "e", "d");
  IniConfigGetStringRaw(1, "s", "e", "");
  IniConfigGetInt(1, "s", "e", 12);
  IniConfigFreeStrings(1);
  IniConfigSectionExists(1, "s");
  IniConfigEntryExists(1, "s", "e");
  IniConfigGetSectionNames(3, OnName);
  IniConfigGetEntryNames(3, OnName, "section");
  IniConfigGetEntryNames(3, nullptr, nullptr);

  const std::vector<std::string> want = {
      "CreateIniConfigInstance\t/etc/sarn/system.ini\t/var/run/"
      "inidb.sock\t5\tcb\t(null)\tcb\tcb\tres",
      "CreateIniConfigInstance\t\tsock\t0\t(null)\t(null)\t(null)\t(null)\t(null)",
      "FlushIniConfig\t-3",
      "DestroyIniConfigInstance\t2",
      "IniConfigPutString\t1\tsec tion\ten\ttry\t(null)",
      "IniConfigPutInt\t1\ts\te\t-42",
      "IniConfigPutBool\t1\ts\te\t1",
      "IniConfigGetString\t1\ts\te\td",
      "IniConfigGetStringRaw\t1\ts\te\t",
      "IniConfigGetInt\t1\ts\te\t12",
      "IniConfigFreeStrings\t1",
      "IniConfigSectionExists\t1\ts",
      "IniConfigEntryExists\t1\ts\te",
      "IniConfigGetSectionNames\t3\tcb",
      "IniConfigGetEntryNames\t3\tcb\tsection",
      "IniConfigGetEntryNames\t3\t(null)\t(null)",
  };
  EXPECT_EQ(CallLines(), want);
  EXPECT_EQ(ostrel_double_call_count(), static_cast<int>(want.size()));

  // CallLines cannot show whether the last line is terminated, so the raw text is examined.
  char *text = ostrel_double_calls();
  std::string whole(text);
  ostrel_double_free(text);
  EXPECT_EQ(whole.back(), '\n') << "every line ends with a line feed";

  ostrel_double_reset();
  EXPECT_EQ(ostrel_double_call_count(), 0);
  // With no calls recorded the text is an empty string rather than null, and it still has to be
  // freed.
  text = ostrel_double_calls();
  EXPECT_STREQ(text, "");
  ostrel_double_free(text);
}

TEST_F(DoubleTest, DelayHoldsTheCallerOnlyForThatFunction) {
  using clock = std::chrono::steady_clock;
  ostrel_double_set_delay_us("IniConfigGetInt", 100000);
  auto t0 = clock::now();
  EXPECT_EQ(IniConfigGetInt(1, "s", "e", 3), 3);
  // Only a lower bound is checked: 100000 microseconds are 100 ms, and a busy machine may take
  // longer.
  EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(100));
  ostrel_double_set_delay_us("IniConfigGetInt", 0);
  // The call is on record while it is still waiting.
  ostrel_double_set_delay_us("FlushIniConfig", 300000);
  // The IniConfigGetInt call above is already on record, so a count of 2 means this flush has been
  // recorded. Its 300 ms delay leaves time to look while it waits.
  std::thread slow([] { FlushIniConfig(8); });
  while (ostrel_double_call_count() < 2) std::this_thread::yield();
  EXPECT_EQ(CallLines().back(), "FlushIniConfig\t8");
  // A std::thread destroyed while still joinable ends the process.
  slow.join();
}

TEST_F(DoubleTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Queues 8 * 200 = 1600 distinct values, 0 to 1599, exactly one for each read the threads will
  // make.
  for (int k = 0; k < kThreads * kRounds; ++k) ostrel_double_queue_result("IniConfigGetInt", k);
  ostrel_double_set_delay_us("IniConfigGetString", 10);

  // Each thread appends only to its own inner vector, and the outer ones never change size, so no
  // lock is needed.
  std::vector<std::vector<int>> handles(kThreads), ints(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &handles, &ints] {
      for (int r = 0; r < kRounds; ++r) {
        INI_HANDLE h = Open();
        handles[t].push_back(h);
        // The default -1 is not among the queued values, so a read that found the queue empty
        // would add a value to the set and use up another's place.
        ints[t].push_back(IniConfigGetInt(h, "s", "e", -1));
        const char *s = IniConfigGetString(h, "s", "e", "value");
        EXPECT_STREQ(s, "value");
        // Handles are unique, so this frees only the string this round read, even with other
        // threads reading at the same time.
        IniConfigFreeStrings(h);
        EXPECT_EQ(ostrel_double_fire_thread(2, h, 0, "var", "val", nullptr), 0);
      }
    });
  }
  for (auto &t : threads) t.join();

  std::set<int> all_handles, all_ints;
  for (std::size_t t = 0; t < kThreads; ++t) {
    all_handles.insert(handles[t].begin(), handles[t].end());
    all_ints.insert(ints[t].begin(), ints[t].end());
  }
  EXPECT_EQ(all_handles.size(), static_cast<std::size_t>(kThreads * kRounds));
  // 1600 distinct handles with 1 as the lowest and 1600 as the highest leave no room for a gap or
  // a duplicate.
  EXPECT_EQ(*all_handles.begin(), 1);
  EXPECT_EQ(*all_handles.rbegin(), kThreads * kRounds);
  EXPECT_EQ(all_ints.size(), static_cast<std::size_t>(kThreads * kRounds))
      << "each queued value was used exactly once";
  // Each round records four calls: create, get int, get string and free strings, 6400 in all.
  // Firing a notification is not a library call and is not counted.
  EXPECT_EQ(ostrel_double_call_count(), kThreads * kRounds * 4);
  EXPECT_EQ(ostrel_double_live_strings(), 0);
  EXPECT_EQ(Texts().size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
