// The binding against the scriptable test double: exact diagnostic lines, result codes, null
// texts, names then failure, and notifications from threads the caller never saw.
#include <gtest/gtest.h>

#include <ostrel_double.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "libini.h"
#include "registry.h"
#include "stdout_capture.h"

using namespace libini;

namespace {

// Returns the double's call record split into one string per line: function name first, then the
// arguments, separated by tabs. A null record gives an empty list. The lines are copies, so the
// record's text can be freed before returning. An argument containing a newline would be split
// over two elements, which is why the odd text used further down has a tab and a control character
// but no newline.
std::vector<std::string> recordedCalls() {
  char *text = ostrel_double_calls();
  std::vector<std::string> lines;
  std::istringstream in(text ? text : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ostrel_double_free(text);
  return lines;
}

// Scripts one enumeration by the library function fn: the names to deliver, the code it then
// returns, and whether delivery comes from a library thread. Scripts for the same function are
// used up in the order they were queued. A null name is allowed. The pointer array ends with this
// call, so the double has to take what it needs from it before returning.
void queueNames(const char *fn, std::vector<const char *> names, int code, bool libraryThread) {
  ostrel_double_queue_names(fn, names.data(), static_cast<int>(names.size()), code,
                            libraryThread ? 1 : 0);
}

class DoubleTest : public ::testing::Test {
 protected:
  // The double's script and record are shared by the whole process, so each test begins by
  // emptying them. Tests that loop over cases call the reset again themselves, because this runs
  // once per test and not once per case.
  void SetUp() override { ostrel_double_reset(); }
  // Checks after each test that both registries are empty. A list is made before the library call
  // and has to be taken away on each way out, a thrown UnknownErrorType included, so an
  // enumeration that forgot its list on one path fails here even if its results looked right.
  void TearDown() override { EXPECT_EQ(detail::pendingHandles(), 0u) << "names left behind"; }

  // A connection made without touching the library.
  static IniDb db(INI_HANDLE h, std::string path = "/etc/sarn/system.ini") {
    // Fills the two fields directly, so nothing is recorded and no handle is used up. That lets
    // the tests count calls from index 0 and pick handles such as -9 that no open returned.
    return IniDb{h, std::move(path)};
  }
};

constexpr const char *kPath = "/etc/sarn/system.ini";
constexpr const char *kSock = "/var/run/inidb.sock";

// The flags value 6 has to turn up unchanged in the record. The four "cb" fields and the final
// "res" show that four callbacks and a place for the result code were handed over with the path
// and the socket.
TEST_F(DoubleTest, OpenPrintsThreeLinesAndPassesEverythingThrough) {
  ostrel_double_queue_handle(7);
  StdoutCapture out;
  auto [conn, err] = NewIniDb(kPath, kSock, 6);
  EXPECT_EQ(out.stop(),
            "asked to open connection to /etc/sarn/system.ini at /var/run/inidb.sock\n"
            "db.Handle is 7\n"
            "returning &{7 /etc/sarn/system.ini}, <nil>\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(conn.Handle, 7);
  EXPECT_EQ(conn.Path, kPath);
  EXPECT_EQ(recordedCalls(),
            std::vector<std::string>{"CreateIniConfigInstance\t/etc/sarn/system.ini\t"
                                     "/var/run/inidb.sock\t6\tcb\tcb\tcb\tcb\tres"});
}

// The handle is kept although the open failed: the scripted -3 shows up in the printed lines and
// in the returned IniDb. Being negative, it also shows that the sign survives.
TEST_F(DoubleTest, FailedOpenKeepsHandleAndEndsLineWithTheError) {
  struct Case {
    int code;
    const char *message;
  };
  for (Case c : {Case{1, "Flush error"}, Case{2, "Connect failed"}, Case{3, "File not found"},
                 Case{4, "Bad handle"}, Case{5, "Bad param"}}) {
    SCOPED_TRACE(c.code);
    // Needed in each round, since the check on the record reads element 0 and would otherwise see
    // the first round's open again.
    ostrel_double_reset();
    ostrel_double_queue_result("CreateIniConfigInstance", c.code);
    ostrel_double_queue_handle(-3);
    StdoutCapture out;
    auto [conn, err] = NewIniDb("", kSock, 0);
    EXPECT_EQ(out.stop(),
              "asked to open connection to  at /var/run/inidb.sock\n"
              "db.Handle is -3\n"
              "returning &{-3 }, " +
                  std::string(c.message) + "\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(conn.Handle, -3);
    EXPECT_EQ(conn.Path, "");
    // The empty path reaches the library as an empty C string, not a null pointer.
    EXPECT_EQ(recordedCalls().at(0),
              "CreateIniConfigInstance\t\t/var/run/inidb.sock\t0\t"
              "cb\tcb\tcb\tcb\tres");
  }
}

// With a code outside 1..5 the exception leaves NewIniDb after the handle has been printed and
// before the "returning" line, so the output ends at "db.Handle is 12". The caller gets no IniDb
// in this case, unlike after a known error.
TEST_F(DoubleTest, UnknownOpenCodeThrowsAfterTheHandleLine) {
  for (int code : {6, -1, 0x7fffffff}) {
    SCOPED_TRACE(code);
    ostrel_double_reset();
    ostrel_double_queue_result("CreateIniConfigInstance", code);
    ostrel_double_queue_handle(12);
    StdoutCapture out;
    try {
      NewIniDb(kPath, kSock, 0);
      // Reached only when nothing was thrown. The capture is ended first because GoogleTest
      // reports failures on standard output, and the message would otherwise disappear into the
      // captured text.
      out.stop();
      ADD_FAILURE() << "no exception";
    } catch (const UnknownErrorType &e) {
      EXPECT_STREQ(e.what(), "I don't know this error type");
    }
    EXPECT_EQ(out.stop(),
              "asked to open connection to /etc/sarn/system.ini at /var/run/inidb.sock\n"
              "db.Handle is 12\n");
  }
}

// Every operation that reports a library code: 0 none, 1..5 their messages, others throw.
TEST_F(DoubleTest, ResultCodesOfEveryReportingOperation) {
  struct Op {
    const char *fn;
    std::function<ErrorOpt(IniDb &)> call;
    std::string record;  // the library call it must make
  };
  // Each row ties an operation to the exact call it must record for handle -9. An operation added
  // to IniDb that reports a library code belongs in this table, so that it is run against the
  // whole list of codes.
  const std::vector<Op> ops = {
      {"FlushIniConfig", [](IniDb &d) { return d.Flush(); }, "FlushIniConfig\t-9"},
      {"DestroyIniConfigInstance", [](IniDb &d) { return d.Destroy(); },
       "DestroyIniConfigInstance\t-9"},
      {"IniConfigPutString", [](IniDb &d) { return d.PutString("s", "e", "v w"); },
       "IniConfigPutString\t-9\ts\te\tv w"},
      {"IniConfigPutInt", [](IniDb &d) { return d.PutInt("s", "e", -42); },
       "IniConfigPutInt\t-9\ts\te\t-42"},
      {"IniConfigGetSectionNames", [](IniDb &d) { return d.GetSectionNames().second; },
       "IniConfigGetSectionNames\t-9\tcb"},
      {"IniConfigGetEntryNames", [](IniDb &d) { return d.GetEntryNames("sec").second; },
       "IniConfigGetEntryNames\t-9\tcb\tsec"},
  };
  struct Code {
    int code;
    const char *message;  // null: no error
    bool throws;
  };
  // The throwing codes stand last on purpose of order: after code 1000 nothing else enumerates
  // into the same map for handle -9, so a list left behind by the throw would still be there when
  // TearDown looks. A later enumeration of the same kind would replace the list and hide it.
  const std::vector<Code> codes = {
      {0, nullptr, false},          {1, "Flush error", false}, {2, "Connect failed", false},
      {3, "File not found", false}, {4, "Bad handle", false},  {5, "Bad param", false},
      {6, nullptr, true},           {-1, nullptr, true},       {1000, nullptr, true}};
  for (const Op &op : ops) {
    for (const Code &c : codes) {
      SCOPED_TRACE(std::string(op.fn) + " code " + std::to_string(c.code));
      ostrel_double_reset();
      ostrel_double_queue_result(op.fn, c.code);
      IniDb d = db(-9);
      ErrorOpt err;
      bool threw = false;
      {
        // The inner block ends the capture before the checks below, so that their failure messages
        // reach the real output.
        StdoutCapture out;  // the enumerations print; what they print is checked elsewhere
        try {
          err = op.call(d);
        } catch (const UnknownErrorType &) {
          threw = true;
        }
      }
      EXPECT_EQ(threw, c.throws);
      // When the call threw, the assignment to err never happened and it is still empty, which is
      // why the throwing rows can carry a null message just like code 0.
      EXPECT_EQ(err, c.message ? ErrorOpt(Error{c.message}) : std::nullopt);
      auto calls = recordedCalls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), op.record);
      EXPECT_EQ(d.Handle, -9);  // nothing but the error changes
      EXPECT_EQ(d.Path, kPath);
    }
  }
}

// setError is only for failures: zero throws as well, so a caller has to test for success before
// calling it. A negative code arrives as a large unsigned number, -5 as 4294967291, and so falls
// outside 1..5 without a test of its own.
TEST_F(DoubleTest, SetErrorTable) {
  EXPECT_EQ(setError(QEL_FLUSH_ERROR), Error{"Flush error"});
  EXPECT_EQ(setError(QEL_BAD_PARAM), Error{"Bad param"});
  EXPECT_THROW(setError(QEL_SUCCESS), UnknownErrorType);
  EXPECT_THROW(setError(static_cast<unsigned>(-5)), UnknownErrorType);
  EXPECT_THROW(setError(6), UnknownErrorType);
}

// The first argument of each firing selects the monitor: 1 put-string, 2 set-variable, 3
// transaction, 4 error. The number after the handle is printed only by the last two. A null text
// prints as nothing but its separating space stays, so handle 5 with three null texts gives "5"
// followed by three spaces. Handles 5, 0, 4 and 2147483647 were not opened here: the monitors
// print whatever handle they are given.
TEST_F(DoubleTest, MonitorLinesFromALibraryThread) {
  ostrel_double_queue_handle(-2);
  ErrorOpt opened;
  {
    StdoutCapture quiet;
    opened = NewIniDb(kPath, kSock, 0).second;
  }
  ASSERT_FALSE(opened);
  // The results are collected and compared after the capture has stopped, because a failure
  // message printed in between would end up in the text under test.
  std::vector<int> fired;
  StdoutCapture out;
  fired.push_back(ostrel_double_fire_thread(1, -2, 0, "sec tion", "entry", "v=1"));
  fired.push_back(ostrel_double_fire_thread(1, 5, 0, nullptr, nullptr, nullptr));
  fired.push_back(ostrel_double_fire_thread(2, -2, 0, "var", "val", nullptr));
  fired.push_back(ostrel_double_fire_thread(2, 0, 0, nullptr, "val", nullptr));
  fired.push_back(ostrel_double_fire_thread(3, -2, 1, nullptr, nullptr, nullptr));
  fired.push_back(ostrel_double_fire_thread(3, 4, -7, nullptr, nullptr, nullptr));
  fired.push_back(ostrel_double_fire_thread(4, -2, -3, "went wrong", nullptr, nullptr));
  fired.push_back(ostrel_double_fire_thread(4, 2147483647, 6, nullptr, nullptr, nullptr));
  const std::string text = out.stop();
  EXPECT_EQ(fired, std::vector<int>(8, 0));
  EXPECT_EQ(text,
            "PutStringMonitor: -2 sec tion entry v=1\n"
            "PutStringMonitor: 5   \n"
            "SetVariableMonitor: -2 var val\n"
            "SetVariableMonitor: 0  val\n"
            "TransactionMonitor: -2 1\n"
            "TransactionMonitor: 4 -7\n"
            "ErrorMonitor: -2 -3 went wrong\n"
            "ErrorMonitor: 2147483647 6 \n");
}

// The notification arrives inside the library's flush call, on the thread that called Flush. If
// Flush held a non-recursive lock across that call and the monitor needed the same lock, this test
// would hang instead of finishing.
TEST_F(DoubleTest, MonitorDuringALibraryCallOnTheCallersThread) {
  ostrel_double_queue_handle(3);
  StdoutCapture quiet;
  auto [conn, err] = NewIniDb(kPath, kSock, 0);
  // This capture object lives until the end of the test, so it is stopped explicitly before the
  // second one takes over standard output.
  quiet.stop();
  ASSERT_EQ(ostrel_double_fire_during("FlushIniConfig", 1, 3, 0, "a", "b", "c"), 0);
  StdoutCapture out;
  ErrorOpt flushed = conn.Flush();
  EXPECT_EQ(out.stop(), "PutStringMonitor: 3 a b c\n");
  EXPECT_FALSE(flushed);
}

// Both ways of delivery must give the same result: names in the order delivered, repeats kept, and
// the null name as an empty string that still has its own callback line. The "returning" line
// comes after the last name of its enumeration, also when the names came from another thread.
TEST_F(DoubleTest, EnumerationsKeepOrderAndRepeatsAndPrintBeforeReturning) {
  for (bool libraryThread : {false, true}) {
    SCOPED_TRACE(libraryThread ? "library thread" : "caller's thread");
    ostrel_double_reset();
    queueNames("IniConfigGetSectionNames", {"b", "a", "b", nullptr, "x y"}, 0, libraryThread);
    queueNames("IniConfigGetEntryNames", {"z", "z", "a"}, 0, libraryThread);
    IniDb d = db(-4, "/p");
    StdoutCapture out;
    auto [sections, serr] = d.GetSectionNames();
    auto [entries, eerr] = d.GetEntryNames("x y");
    EXPECT_EQ(out.stop(),
              "SectionCallback: -4 b\n"
              "SectionCallback: -4 a\n"
              "SectionCallback: -4 b\n"
              "SectionCallback: -4 \n"
              "SectionCallback: -4 x y\n"
              "returning &{-4 /p}\n"
              "EntryCallback: -4 z\n"
              "EntryCallback: -4 z\n"
              "EntryCallback: -4 a\n"
              "returning &{-4 /p}\n");
    EXPECT_FALSE(serr);
    EXPECT_FALSE(eerr);
    EXPECT_EQ(sections, (std::vector<std::string>{"b", "a", "b", "", "x y"}));
    EXPECT_EQ(entries, (std::vector<std::string>{"z", "z", "a"}));
    EXPECT_EQ(recordedCalls().back(), "IniConfigGetEntryNames\t-4\tcb\tx y");
  }
}

// Codes 3 and 5 come back as errors, while 6 and -1 throw. In both cases "old1" and "old2" were
// already delivered and printed, but neither the failed result nor the next enumeration on handle
// 11 may contain them.
TEST_F(DoubleTest, NamesThenFailureAreDroppedAndTheNextEnumerationIsClean) {
  struct Case {
    const char *fn;
    int code;
  };
  for (Case c : {Case{"IniConfigGetSectionNames", 3}, Case{"IniConfigGetEntryNames", 5},
                 Case{"IniConfigGetSectionNames", 6}, Case{"IniConfigGetEntryNames", -1}}) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.code));
    ostrel_double_reset();
    bool sections = std::string(c.fn) == "IniConfigGetSectionNames";
    auto enumerate = [&](IniDb &d) {
      return sections ? d.GetSectionNames() : d.GetEntryNames("s");
    };
    queueNames(c.fn, {"old1", "old2"}, c.code, true);
    queueNames(c.fn, {"new"}, 0, false);
    IniDb d = db(11, "/f");
    StdoutCapture out;
    bool threw = false;
    // Stays an empty pair when the enumeration throws, so the checks on it hold for both outcomes:
    // no names either way, and an error exactly when nothing was thrown.
    std::pair<std::vector<std::string>, ErrorOpt> failed;
    try {
      failed = enumerate(d);
    } catch (const UnknownErrorType &) {
      threw = true;
    }
    auto [names, err] = enumerate(d);
    const std::string cb = sections ? "SectionCallback: 11 " : "EntryCallback: 11 ";
    // A failure still prints its "returning" line (without the error); an unknown code ends
    // the operation before it.
    EXPECT_EQ(out.stop(), cb + "old1\n" + cb + "old2\n" + (threw ? "" : "returning &{11 /f}\n") +
                              cb + "new\nreturning &{11 /f}\n");
    EXPECT_EQ(threw, c.code == 6 || c.code == -1);
    EXPECT_TRUE(failed.first.empty());
    EXPECT_EQ(failed.second.has_value(), !threw);
    EXPECT_FALSE(err);
    EXPECT_EQ(names, std::vector<std::string>{"new"});
  }
}

// Names that arrive while no enumeration of their handle runs (late, after the enumeration
// returned, or for a connection destroyed meanwhile) are dropped: nothing is kept for them,
// however many handles they name, and the handle's next enumeration returns only its own.
TEST_F(DoubleTest, NamesArrivingOutsideAnEnumerationAreDropped) {
  for (bool sections : {true, false}) {
    SCOPED_TRACE(sections ? "sections" : "entries");
    ostrel_double_reset();
    // The library's callback itself, called directly below to play a name that comes at the wrong
    // time. No list exists for the handle then, so appendName finds nothing to append to.
    auto late = sections ? SectionCallback : EntryCallback;
    const char *fn = sections ? "IniConfigGetSectionNames" : "IniConfigGetEntryNames";
    queueNames(fn, {"first"}, 3, false);
    queueNames(fn, {"own"}, 0, true);
    IniDb d = db(11, "/f");
    StdoutCapture out;
    auto enumerate = [&] { return sections ? d.GetSectionNames() : d.GetEntryNames("s"); };
    auto [failedNames, failed] = enumerate();  // a failed one, then stragglers
    // The range includes 11, the handle whose enumeration has just failed, along with 999 handles
    // that never enumerated. If a late name created a list, the count checked next would be as
    // high as 1000.
    for (int h = 1; h <= 1000; ++h) late(h, "late");
    EXPECT_EQ(detail::pendingHandles(), 0u) << "names kept for handles not enumerating";
    (void)d.Destroy();  // the handle is given to a new connection, late names still coming
    late(11, "late");
    IniDb next = db(11, "/g");
    auto [names, err] = sections ? next.GetSectionNames() : next.GetEntryNames("s");
    // Comes after the list was taken, so it can't change the names already returned. TearDown then
    // confirms that it left no entry in the map.
    late(11, "late");
    out.stop();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(failedNames.empty());
    EXPECT_FALSE(err);
    EXPECT_EQ(names, std::vector<std::string>{"own"});
  }
}

// Entries belong to a section by position and not by name: "interface::eth0" is listed twice, is
// asked for its entries twice, and gets three entries the first time and only "x" the second. The
// empty section prints no callback line, which is why two "returning" lines follow each other in
// the expected output.
TEST_F(DoubleTest, GetAllBuildsTheTreeInTheLibrarysOrder) {
  queueNames("IniConfigGetSectionNames", {"interface::eth0", "empty", "interface::eth0"}, 0, false);
  queueNames("IniConfigGetEntryNames", {"v4address", "v6address", "v4address"}, 0, true);
  queueNames("IniConfigGetEntryNames", {}, 0, false);
  queueNames("IniConfigGetEntryNames", {"x"}, 0, false);
  for (const char *v : {"10.0.0.1", "fe80::1", "10.0.0.2"})
    ostrel_double_queue_string("IniConfigGetString", v);
  ostrel_double_queue_string("IniConfigGetString", nullptr);
  IniDb d = db(2, "/s.ini");
  StdoutCapture out;
  auto [tree, err] = d.GetAll();
  EXPECT_EQ(out.stop(),
            "SectionCallback: 2 interface::eth0\n"
            "SectionCallback: 2 empty\n"
            "SectionCallback: 2 interface::eth0\n"
            "returning &{2 /s.ini}\n"
            "EntryCallback: 2 v4address\n"
            "EntryCallback: 2 v6address\n"
            "EntryCallback: 2 v4address\n"
            "returning &{2 /s.ini}\n"
            "returning &{2 /s.ini}\n"
            "EntryCallback: 2 x\n"
            "returning &{2 /s.ini}\n");
  EXPECT_FALSE(err);
  IniTree want{{
      {"interface::eth0",
       {{"v4address", "10.0.0.1"}, {"v6address", "fe80::1"}, {"v4address", "10.0.0.2"}}},
      {"empty", {}},
      {"interface::eth0", {{"x", ""}}},  // a null value is the empty text
  }};
  EXPECT_EQ(tree, want);
  std::string rendered;
  appendText(rendered, tree);
  EXPECT_EQ(rendered,
            "&{[{interface::eth0 [{v4address 10.0.0.1} {v6address fe80::1} {v4address 10.0.0.2}]} "
            "{empty []} {interface::eth0 [{x }]}]}");
  // The reads ask for the empty default, one after the other, and nothing frees the
  // library's strings: the binding copied them at once.
  auto calls = recordedCalls();
  // Call 0 lists the sections and call 1 the first section's entries, so its three value reads are
  // calls 2 to 4 and the next section starts at 5. Each section's values are therefore read before
  // the next section is enumerated.
  EXPECT_EQ(calls.at(2), "IniConfigGetString\t2\tinterface::eth0\tv4address\t");
  EXPECT_EQ(calls.at(5), "IniConfigGetEntryNames\t2\tcb\tempty");
  for (const std::string &c : calls)
    EXPECT_EQ(c.rfind("IniConfigFreeStrings", 0), std::string::npos);
  // One section enumeration, three entry enumerations and four value reads; an additional lookup
  // per section or entry would show up here.
  EXPECT_EQ(calls.size(), 1u + 3u + 4u);
}

// The third section's enumeration delivers "lost" and then fails with code 4. The section is left
// out altogether instead of appearing empty or half filled, so a caller who gets an error can
// still rely on each section in the tree being finished.
TEST_F(DoubleTest, GetAllFailingOnTheThirdSectionKeepsTheFirstTwo) {
  queueNames("IniConfigGetSectionNames", {"one", "two", "three", "four"}, 0, false);
  queueNames("IniConfigGetEntryNames", {"a", "b"}, 0, false);
  queueNames("IniConfigGetEntryNames", {"c"}, 0, true);
  queueNames("IniConfigGetEntryNames", {"lost"}, 4, true);
  for (const char *v : {"1", "2", "3"}) ostrel_double_queue_string("IniConfigGetString", v);
  IniDb d = db(8, "/x");
  StdoutCapture out;
  auto [tree, err] = d.GetAll();
  out.stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Bad handle");
  EXPECT_EQ(tree, (IniTree{{{"one", {{"a", "1"}, {"b", "2"}}}, {"two", {{"c", "3"}}}}}));
  // The fourth section is never asked for.
  EXPECT_EQ(recordedCalls().back(), "IniConfigGetEntryNames\t8\tcb\tthree");
}

// Three outcomes with no finished section: a file without sections succeeds with an empty tree, a
// failed section enumeration returns its error and drops the delivered "s", and an unknown code
// from the entry enumeration passes through GetAll as an exception, so no tree comes back at all.
// Each block uses up its own script, so no reset is needed between them.
TEST_F(DoubleTest, GetAllErrorsBeforeAnySection) {
  {
    queueNames("IniConfigGetSectionNames", {}, 0, false);
    IniDb d = db(1, "/e");
    StdoutCapture out;
    auto [tree, err] = d.GetAll();
    EXPECT_EQ(out.stop(), "returning &{1 /e}\n");
    EXPECT_FALSE(err);
    EXPECT_TRUE(tree.Sections.empty());
    std::string rendered;
    appendText(rendered, tree);
    EXPECT_EQ(rendered, "&{[]}");
  }
  {
    queueNames("IniConfigGetSectionNames", {"s"}, 2, false);
    IniDb d = db(1, "/e");
    StdoutCapture out;
    auto [tree, err] = d.GetAll();
    out.stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "Connect failed");
    EXPECT_TRUE(tree.Sections.empty());
  }
  {
    queueNames("IniConfigGetSectionNames", {"s"}, 0, false);
    queueNames("IniConfigGetEntryNames", {"e"}, 9, false);
    IniDb d = db(1, "/e");
    bool threw = false;
    {
      StdoutCapture out;
      try {
        d.GetAll();
      } catch (const UnknownErrorType &) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
  }
}

// A null answer and a default answer are different things: null becomes the empty string even
// though "d" was passed as the default. Once the scripted answers are used up, the double returns
// the default it was given, which shows that the default reached the library.
TEST_F(DoubleTest, ValueReadsCopyAtOnceAndNullIsEmpty) {
  IniDb d = db(5);
  ostrel_double_queue_string("IniConfigGetString", "value");
  ostrel_double_queue_string("IniConfigGetString", nullptr);
  ostrel_double_queue_string("IniConfigGetStringRaw", nullptr);
  EXPECT_EQ(d.GetString("s", "e", "d"), "value");
  EXPECT_EQ(d.GetString("s", "e", "d"), "");
  EXPECT_EQ(d.GetString("s", "e", "dflt"), "dflt");  // the library's default answer
  EXPECT_EQ(d.GetStringRaw("s", "e", "d"), "");
  EXPECT_EQ(d.GetStringRaw("s", "", "raw default"), "raw default");
  // Another thread freeing the handle's strings cannot reach what the binding returned.
  std::string kept = d.GetString("s", "e", "kept");
  IniConfigFreeStrings(5);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(recordedCalls().at(4), "IniConfigGetStringRaw\t5\ts\t\traw default");
}

TEST_F(DoubleTest, OperationsNothingInTheServerCalls) {
  IniDb d = db(6);
  ostrel_double_queue_result("IniConfigSectionExists", 0);
  // A negative answer counts as existing too, since only zero means that the section is absent.
  ostrel_double_queue_result("IniConfigSectionExists", -1);
  EXPECT_FALSE(d.SectionExists("s"));
  EXPECT_TRUE(d.SectionExists("s"));
  ostrel_double_queue_result("IniConfigEntryExists", 0);
  EXPECT_FALSE(d.EntryExists("s", "e"));
  EXPECT_TRUE(d.EntryExists("s", "e"));
  ostrel_double_queue_result("IniConfigGetInt", -17);
  EXPECT_EQ(d.GetInt("s", "e", 3), -17);
  EXPECT_EQ(d.GetInt("s", "e", 3), 3);
  // The default passed is the opposite of the wanted answer, so a GetBool that ignored the stored
  // number and returned its default would fail on each row.
  for (auto [stored, want] : std::vector<std::pair<int, bool>>{{2, true}, {-1, true}, {0, false}}) {
    ostrel_double_queue_result("IniConfigGetInt", stored);
    EXPECT_EQ(d.GetBool("s", "e", !want), want) << stored;
  }
  EXPECT_TRUE(d.GetBool("s", "e", true));
  d.PutBool("s", "e", true);
  d.PutBool("s", "e", false);
  d.Close();
  auto calls = recordedCalls();
  // The last seven calls are four integer reads, two boolean stores and the destroy. The reads'
  // defaults of 0, 0, 1 and 1 show how GetBool turns its bool default into a number: the three
  // rows pass false, false and true, and the read after them passes true.
  const std::vector<std::string> tail(calls.end() - 7, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "IniConfigGetInt\t6\ts\te\t0", "IniConfigGetInt\t6\ts\te\t0",
                      "IniConfigGetInt\t6\ts\te\t1", "IniConfigGetInt\t6\ts\te\t1",
                      "IniConfigPutBool\t6\ts\te\t1", "IniConfigPutBool\t6\ts\te\t0",
                      "DestroyIniConfigInstance\t6"}));
  // Close has no result to report a failure in, nor an unknown code to throw for.
  ostrel_double_queue_result("DestroyIniConfigInstance", 77);
  // The same code 77 would make Destroy throw, so Close must not turn the library's result into an
  // error.
  EXPECT_NO_THROW(d.Close());
}

TEST_F(DoubleTest, TextsReachTheLibraryByteForByte) {
  IniDb d = db(1);
  // Holds bytes above 127, a tab, a control character, quotes and printf conversions, so any
  // escaping, trimming or use of the text as a format string would change the record. Because of
  // the tab, the whole line is compared and not its fields.
  const std::string odd = "s\xc3\xa9\tc\x01tion;' \"%s%n";
  EXPECT_FALSE(d.PutString(odd, "", odd));
  EXPECT_EQ(recordedCalls().back(), "IniConfigPutString\t1\t" + odd + "\t\t" + odd);
  // Around the length up to which a copy is kept inline, and well past it.
  for (std::size_t n : {62u, 63u, 64u, 65u, 4096u}) {
    // The three lengths differ within one call: n = 63 sends 63, 31 and 64 characters. The
    // different letters make it visible if one text were copied into another's place.
    const std::string section(n, 's'), entry(n / 2, 'e'), value(n + 1, 'v');
    EXPECT_FALSE(d.PutString(section, entry, value));
    EXPECT_EQ(recordedCalls().back(),
              "IniConfigPutString\t1\t" + section + "\t" + entry + "\t" + value)
        << n;
  }
}

// Connections enumerating at the same time, names arriving on library threads and on the
// callers' threads: each enumeration returns exactly the names delivered during its own call.
TEST_F(DoubleTest, ConnectionsEnumeratingAtOnceKeepTheirNamesApart) {
  // Makes 160 enumerations of 100 names each. Half are for sections and half for entries, matching
  // the threads, which alternate between the two and so make ten of each.
  constexpr int threads = 8, rounds = 20, names = 100;
  std::vector<std::vector<std::string>> answers;
  for (int k = 0; k < threads * rounds; ++k) {
    std::vector<std::string> answer;
    for (int i = 0; i < names; ++i)
      answer.push_back("a" + std::to_string(k) + "." + std::to_string(i));
    std::vector<const char *> ptrs;
    for (const auto &n : answer) ptrs.push_back(n.c_str());
    // The two conditions are independent, so each function gets 40 answers from library threads
    // and 40 on the caller's thread. The names carry the answer's number, as in "a7.3", which
    // makes a name that strayed into another list recognisable.
    queueNames(k % 2 ? "IniConfigGetSectionNames" : "IniConfigGetEntryNames", ptrs, 0, k % 4 < 2);
    answers.push_back(std::move(answer));
  }
  // Sized before the threads start. Each thread then appends only to its own element, so no lock
  // is needed as long as the outer vector isn't resized while they run.
  std::vector<std::vector<std::vector<std::string>>> got(threads);
  StdoutCapture out;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&got, t] {
      IniDb d = db(100 + t, "/t");
      auto &mine = got[static_cast<std::size_t>(t)];
      for (int r = 0; r < rounds; ++r) {
        auto [list, err] = r % 2 ? d.GetEntryNames("s") : d.GetSectionNames();
        // An error is stored as a list that matches no answer, so it fails the final comparison.
        // Reporting it from here would print into the captured output.
        mine.push_back(err ? std::vector<std::string>{"error " + err->message} : list);
      }
    });
  }
  for (auto &th : pool) th.join();
  const std::string text = out.stop();
  // Each enumeration prints one line per name and one "returning" line, so 160 times 101 gives
  // 16160 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), threads * rounds * (names + 1));
  std::vector<std::vector<std::string>> all;
  for (auto &lists : got) all.insert(all.end(), lists.begin(), lists.end());
  // Which thread gets which answer depends on scheduling, so both collections are sorted before
  // comparing. Only the order of the lists changes: the names inside each list stay as delivered,
  // so their order is still checked.
  std::sort(all.begin(), all.end());
  std::sort(answers.begin(), answers.end());
  EXPECT_TRUE(all == answers) << "an enumeration returned names that were not its own";
}

}  // namespace
