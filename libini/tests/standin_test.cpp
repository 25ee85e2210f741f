// The binding against our stand-in library and the real stand-in service: a real snapshot of
// a real file, open failures, the value operations, and notifications on library threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "inidb_service.h"
#include "libini.h"
#include "registry.h"
#include "stdout_capture.h"

using namespace libini;
using namespace std::chrono_literals;

namespace {

// The path as clients name it. writeFile() puts it under the service's own root, so the machine's
// /etc is never touched.
constexpr const char *kSystemIni = "/etc/sarn/system.ini";

// Mixes spacing around "=", both comment signs, a section without entries, and quotes in two
// roles: those around a whole value are dropped on reading ("a b" gives a b), those inside one are
// kept. A change here must be repeated in the tree and the callback lines RealSnapshotOfARealFile
// expects.
const char kFile[] =
    "; appliance network settings\n"
    "[interface::eth0]\n"
    "v4address = 192.168.1.10/24\n"
    "v6address=fe80::1/64\n"
    "mtu = 1500\n"
    "\n"
    "[general]\n"
    "hostname = vorn \"box\" 100%\n"
    "[empty]\n"
    "# nothing here\n"
    "[interface::wlan0]\n"
    "v4address = 10.0.0.1\n"
    "quoted = \"a b\"\n";

// Each test gets a service process and root directory of its own, so files and handles never carry
// over from one test to the next.
class StandinTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the count is taken while the service is
  // still up. It covers failed opens too: OpenFailures calls no Destroy and must still leave
  // nothing pending.
  void TearDown() override { EXPECT_EQ(detail::pendingHandles(), 0u) << "names left behind"; }
  InidbService service;
};

TEST_F(StandinTest, LoadsTheStandinLibrary) {
  std::string lib = InidbService::libraryFile();
  // The slash at the end keeps a sibling directory from matching: "/x/lib" is also the beginning
  // of "/x/lib2/a.so", "/x/lib/" is not. Both sides are canonical, so symbolic links make no
  // difference.
  std::string dir = std::filesystem::canonical(OSTREL_STANDIN_LIBDIR).string() + "/";
  EXPECT_EQ(lib.rfind(dir, 0), 0u) << lib;
}

TEST_F(StandinTest, RealSnapshotOfARealFile) {
  service.writeFile(kSystemIni, kFile);
  StdoutCapture out;
  auto [db, err] = NewIniDb(kSystemIni, service.socket(), 0);
  ASSERT_FALSE(err) << err->message;
  auto [tree, terr] = db.GetAll();
  EXPECT_FALSE(db.Destroy());
  // Taken after Destroy, so the comparison below also shows that Destroy prints nothing.
  const std::string text = out.stop();

  EXPECT_FALSE(terr);
  IniTree want{{
      {"interface::eth0",
       {{"v4address", "192.168.1.10/24"}, {"v6address", "fe80::1/64"}, {"mtu", "1500"}}},
      {"general", {{"hostname", "vorn \"box\" 100%"}}},
      {"empty", {}},
      {"interface::wlan0", {{"v4address", "10.0.0.1"}, {"quoted", "a b"}}},
  }};
  EXPECT_EQ(tree, want);

  const std::string h = std::to_string(db.Handle);
  // Expected five times: once after the section listing, then once after the entry listing of each
  // of the four sections.
  const std::string ret = "returning &{" + h + " /etc/sarn/system.ini}\n";
  // The handle is known only at run time, so the text is built around it. All sections are listed
  // before the first entry. Where `ret` comes twice in a row, the first ends "general" and the
  // second ends "empty", which has no entries to call back for.
  EXPECT_EQ(text, "asked to open connection to /etc/sarn/system.ini at " + service.socket() +
                      "\n"
                      "db.Handle is " +
                      h +
                      "\n"
                      "returning &{" +
                      h +
                      " /etc/sarn/system.ini}, <nil>\n"
                      "SectionCallback: " +
                      h +
                      " interface::eth0\n"
                      "SectionCallback: " +
                      h +
                      " general\n"
                      "SectionCallback: " +
                      h +
                      " empty\n"
                      "SectionCallback: " +
                      h + " interface::wlan0\n" + ret + "EntryCallback: " + h +
                      " v4address\n"
                      "EntryCallback: " +
                      h +
                      " v6address\n"
                      "EntryCallback: " +
                      h + " mtu\n" + ret + "EntryCallback: " + h + " hostname\n" + ret + ret +
                      "EntryCallback: " + h +
                      " v4address\n"
                      "EntryCallback: " +
                      h + " quoted\n" + ret);
}

TEST_F(StandinTest, EmptyFileGivesAnEmptyTree) {
  service.writeFile("/empty.ini", "; only a comment\n");
  StdoutCapture out;
  auto [db, err] = NewIniDb("/empty.ini", service.socket(), 0);
  ASSERT_FALSE(err);
  auto [tree, terr] = db.GetAll();
  const std::string h = std::to_string(db.Handle);
  // After the three lines of the open comes a single one, ending a section listing that found
  // nothing. Without sections no entry listing follows.
  EXPECT_EQ(out.stop(), "asked to open connection to /empty.ini at " + service.socket() +
                            "\ndb.Handle is " + h + "\nreturning &{" + h +
                            " /empty.ini}, <nil>\nreturning &{" + h + " /empty.ini}\n");
  EXPECT_FALSE(terr);
  EXPECT_TRUE(tree.Sections.empty());
  EXPECT_FALSE(db.Destroy());
}

TEST_F(StandinTest, OpenFailures) {
  struct Case {
    std::string path, socket, message;
  };
  // Lies in the service's own directory, which exists, but nothing listens under this name, so the
  // connection itself is what fails.
  const std::string nowhere = std::filesystem::path(service.socket()).parent_path() / "none.sock";
  for (const Case &c : {Case{"/etc/missing.ini", service.socket(), "File not found"},
                        Case{kSystemIni, nowhere, "Connect failed"}}) {
    SCOPED_TRACE(c.message);
    StdoutCapture out;
    auto [db, err] = NewIniDb(c.path, c.socket, 0);
    // Standard output is given back before the checks, so that their failure reports do not end up
    // in the captured text.
    const std::string text = out.stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.message);
    // A failed open still returns an IniDb that carries the path asked for, and the trace prints
    // its handle as on success; just the end of the last line differs, with the message in place
    // of "<nil>".
    EXPECT_EQ(db.Path, c.path);
    EXPECT_EQ(text, "asked to open connection to " + c.path + " at " + c.socket +
                        "\ndb.Handle is " + std::to_string(db.Handle) + "\nreturning &{" +
                        std::to_string(db.Handle) + " " + c.path + "}, " + c.message + "\n");
  }
}

TEST_F(StandinTest, ValueOperationsWriteAndReadBack) {
  StdoutCapture quiet;
  // The file does not exist yet. Without this flag the open would fail with "File not found", as
  // in OpenFailures.
  auto [db, err] = NewIniDb("/new.ini", service.socket(), INI_FLAG_CREATE);
  quiet.stop();
  ASSERT_FALSE(err) << err->message;
  EXPECT_FALSE(db.SectionExists("net"));
  // The quotes are part of the value: GetStringRaw and the file show them, GetString drops them.
  EXPECT_FALSE(db.PutString("net", "name", "\"quoted\""));
  EXPECT_FALSE(db.PutInt("net", "mtu", -1500));
  db.PutBool("net", "up", true);
  db.PutBool("net", "down", false);
  EXPECT_TRUE(db.SectionExists("net"));
  EXPECT_TRUE(db.EntryExists("net", "mtu"));
  EXPECT_FALSE(db.EntryExists("net", "nope"));
  EXPECT_EQ(db.GetInt("net", "mtu", 0), -1500);
  EXPECT_EQ(db.GetInt("net", "nope", 42), 42);
  EXPECT_TRUE(db.GetBool("net", "up", false));
  // The default is the opposite of the stored value, so a read that wrongly fell back to it would
  // be noticed.
  EXPECT_FALSE(db.GetBool("net", "down", true));
  EXPECT_TRUE(db.GetBool("net", "nope", true));
  EXPECT_EQ(db.GetString("net", "name", ""), "quoted");
  EXPECT_EQ(db.GetStringRaw("net", "name", ""), "\"quoted\"");
  EXPECT_EQ(db.GetString("net", "nope", "fallback"), "fallback");
  // A text the file cannot hold is refused, not stored mangled.
  ASSERT_TRUE(db.PutString("net", "bad", "two\nlines"));
  EXPECT_EQ(db.PutString("net", "bad", "two\nlines")->message, "Bad param");
  EXPECT_FALSE(db.Flush());
  // Entries stand in the order they were put, booleans as 1 and 0, and the refused "bad" has left
  // no trace.
  EXPECT_EQ(service.readFile("/new.ini"), "[net]\nname=\"quoted\"\nmtu=-1500\nup=1\ndown=0\n");
  EXPECT_FALSE(db.Destroy());
  // The first Destroy ended the handle, so a further Destroy and a Flush must both report an
  // error.
  ASSERT_TRUE(db.Destroy());
  EXPECT_EQ(db.Destroy()->message, "Bad handle");
  ASSERT_TRUE(db.Flush());
  EXPECT_EQ(db.Flush()->message, "Bad handle");
}

TEST_F(StandinTest, NotificationsArriveOnLibraryThreads) {
  service.writeFile(kSystemIni, kFile);
  StdoutCapture out;
  auto [reader, rerr] = NewIniDb(kSystemIni, service.socket(), 0);
  auto [writer, werr] = NewIniDb(kSystemIni, service.socket(), 0);
  ASSERT_FALSE(rerr);
  ASSERT_FALSE(werr);
  // The checks below tell reader from writer by the handle in each line, which works only if the
  // two differ.
  ASSERT_NE(reader.Handle, writer.Handle);
  EXPECT_FALSE(writer.PutString("interface::eth0", "mtu", "9000"));
  const std::string put =
      "PutStringMonitor: " + std::to_string(reader.Handle) + " interface::eth0 mtu 9000\n";
  // The line is printed from another thread at a time of its own, so the test waits for it instead
  // of reading at once.
  EXPECT_TRUE(out.waitFor(put, 10s));
  // The reader's view follows the writer.
  for (int i = 0; i < 500 && reader.GetString("interface::eth0", "mtu", "") != "9000"; ++i)
    std::this_thread::sleep_for(10ms);
  // The loop gives up after 500 pauses of 10 ms, about five seconds, without failing; this check
  // decides.
  EXPECT_EQ(reader.GetString("interface::eth0", "mtu", ""), "9000");
  EXPECT_FALSE(writer.Flush());
  const std::string txn = "TransactionMonitor: " + std::to_string(reader.Handle) + " 0\n";
  EXPECT_TRUE(out.waitFor(txn, 10s));
  EXPECT_FALSE(reader.Destroy());
  EXPECT_FALSE(writer.Destroy());
  const std::string text = out.stop();
  // The line ending in 1 is looked for only now, so its place relative to the one ending in 0 is
  // not tested.
  EXPECT_NE(text.find("TransactionMonitor: " + std::to_string(reader.Handle) + " 1\n"),
            std::string::npos);
  // The writer is not told of its own put.
  EXPECT_EQ(text.find("PutStringMonitor: " + std::to_string(writer.Handle) + " "),
            std::string::npos);
}

}  // namespace
