// In-process behaviour of the stand-in client library against a real inidb.
#include <ini_config.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tells whether something listens at the path. The connection is closed at once and no message is
// sent on it.
bool accepts(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One inidb on a temporary socket and root for the whole suite.
class Service {
 public:
  // Makes the directories before the fork, as the child is given the root on its command line. The
  // wait at the end lasts at most about 500 * 10 ms = 5 s of sleep, and then the constructor
  // returns whether or not the service answers.
  Service() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/standin-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ / "root";
    fs::create_directories(root_);
    socket_ = (dir_ / "inidb.sock").string();
    pid_ = ::fork();
    // If the exec fails, the child has to end right here, or it would go on as a second copy of
    // the test program.
    if (pid_ == 0) {
      ::execl(INIDB_PATH, "inidb", "--socket", socket_.c_str(), "--root", root_.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // The socket file appears at bind(), before the service listens: wait for a connection.
    for (int i = 0; i < 500 && !accepts(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Removed only after the service has been waited for, so that it no longer uses the directory.
    fs::remove_all(dir_);
  }
  const std::string &socket() const { return socket_; }
  // Writes the file straight to disk and returns its path as the service names it, relative to the
  // root: "a.ini" becomes "/a.ini". The name must not begin with a slash, since joining an
  // absolute path would discard root_.
  fs::path File(const std::string &name, const std::string &text) const {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is used.
    std::ofstream(root_ / name, std::ios::binary) << text;
    return "/" + name;
  }
  // Reads the disk without asking the service, so it shows what a flush wrote and not what is
  // merely put. A missing file reads as "".
  std::string Read(const std::string &name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_, root_;
  std::string socket_;
  pid_t pid_ = -1;
};

Service *service;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { service = new Service; }
  void TearDown() override { delete service; }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the Env and calls
// its SetUp before the first test and its TearDown after the last.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// Notifications seen, keyed by handle.
std::mutex notes_mu;
std::condition_variable notes_cv;
// Nothing empties this list between tests. The handle inside a note is what tells the notes of one
// connection from those of another.
std::vector<std::string> notes;
// The threads that callbacks ran on, so that a test can check that its own is not among them.
std::set<std::thread::id> note_threads;

void Note(const std::string &s) {
  std::lock_guard lk(notes_mu);
  notes.push_back(s);
  note_threads.insert(std::this_thread::get_id());
  notes_cv.notify_all();
}
void OnPut(INI_HANDLE h, const char *s, const char *e, const char *v) {
  Note("put " + std::to_string(h) + " " + s + " " + e + " " + v);
}
void OnSet(INI_HANDLE h, const char *n, const char *v) {
  Note("set " + std::to_string(h) + " " + n + " " + v);
}
void OnTransaction(INI_HANDLE h, int start) {
  Note("transaction " + std::to_string(h) + " " + std::to_string(start));
}
void OnError(INI_HANDLE h, int code, const char *text) {
  Note("error " + std::to_string(h) + " " + std::to_string(code) + " " + text);
}

// Waits up to 10 seconds for exactly this note. The whole list is searched each time, so a note
// that came before the call counts as well. It locks notes_mu, so the caller must not hold it.
bool WaitNote(const std::string &want) {
  std::unique_lock lk(notes_mu);
  return notes_cv.wait_for(lk, std::chrono::seconds(10), [&] {
    for (const auto &n : notes)
      if (n == want) return true;
    return false;
  });
}

INI_HANDLE Open(const std::string &path, int flags = 0, IniConfigResult_t *code = nullptr) {
  // Starts as a failure, so that a call which left the code unset would not pass for a success.
  IniConfigResult_t c = QEL_BAD_PARAM;
  INI_HANDLE h = CreateIniConfigInstance(path.c_str(), service->socket().c_str(), flags, OnPut,
                                         OnSet, OnTransaction, OnError, &c);
  if (code) *code = c;
  // Any code but success gives -1, which is why tests can check an open with h >= 0.
  return c == QEL_SUCCESS ? h : -1;
}

// The name callback has no argument for the caller's own data, so the destination is passed
// through this pointer. It is per thread because several threads list names at the same time, and
// it has to be set before each listing.
thread_local std::vector<std::string> *collected;
void Collect(INI_HANDLE, const char *name) { collected->push_back(name); }

std::vector<std::string> Sections(INI_HANDLE h, IniConfigResult_t *code = nullptr) {
  std::vector<std::string> v;
  collected = &v;
  IniConfigResult_t c = IniConfigGetSectionNames(h, Collect);
  if (code) *code = c;
  return v;
}

std::vector<std::string> Entries(INI_HANDLE h, const char *section) {
  std::vector<std::string> v;
  collected = &v;
  EXPECT_EQ(IniConfigGetEntryNames(h, Collect, section), QEL_SUCCESS);
  return v;
}

// Copies the string before freeing it. The free releases every string this thread has got from the
// handle, so a pointer kept from an earlier read must not be used after a call to Get.
std::string Get(INI_HANDLE h, const char *s, const char *e, const char *d = "<default>") {
  const char *v = IniConfigGetString(h, s, e, d);
  std::string out = v ? v : "(null)";
  IniConfigFreeStrings(h);
  return out;
}

}  // namespace

TEST(ResultCodes, OpenFailuresAndBadHandles) {
  IniConfigResult_t code = QEL_SUCCESS;
  INI_HANDLE h = CreateIniConfigInstance("/x.ini", "/nonexistent/inidb.sock", 0, OnPut, OnSet,
                                         OnTransaction, OnError, &code);
  EXPECT_EQ(code, QEL_CONNECT_FAILED);
  EXPECT_EQ(h, -1);

  Open("/missing.ini", 0, &code);
  EXPECT_EQ(code, QEL_FILE_NOT_FOUND);
  // The create flag makes a file but not the directory it should be in.
  Open("/nodir/new.ini", INI_FLAG_CREATE, &code);
  EXPECT_EQ(code, QEL_FILE_NOT_FOUND);
  // The first two paths climb above the root: "/a/../../x.ini" goes down one level and up two. The
  // last two name no file. The create flag must not get any of them through.
  for (const char *escape : {"/../outside.ini", "/a/../../x.ini", "/", ""}) {
    Open(escape, INI_FLAG_CREATE, &code);
    EXPECT_EQ(code, QEL_BAD_PARAM) << escape;
  }
  // The flags are 1, 2 and 4, so 8 is the lowest bit without a meaning.
  Open("/x.ini", 8, &code);
  EXPECT_EQ(code, QEL_BAD_PARAM);

  h = Open("/created.ini", INI_FLAG_CREATE, &code);
  ASSERT_EQ(code, QEL_SUCCESS);
  // The open itself has created the file; no flush was needed.
  EXPECT_EQ(service->Read("created.ini"), "");
  EXPECT_EQ(Sections(h), std::vector<std::string>{});
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);

  // h is closed now; 987654 was never opened.
  for (INI_HANDLE bad : {h, 987654, -1}) {
    EXPECT_EQ(DestroyIniConfigInstance(bad), QEL_BAD_HANDLE);
    EXPECT_EQ(FlushIniConfig(bad), QEL_BAD_HANDLE);
    EXPECT_EQ(IniConfigPutString(bad, "s", "e", "v"), QEL_BAD_HANDLE);
    EXPECT_EQ(IniConfigPutInt(bad, "s", "e", 1), QEL_BAD_HANDLE);
    EXPECT_EQ(IniConfigPutBool(bad, "s", "e", 1), QEL_BAD_HANDLE);
    EXPECT_EQ(IniConfigFreeStrings(bad), QEL_BAD_HANDLE);
    IniConfigResult_t c;
    Sections(bad, &c);
    EXPECT_EQ(c, QEL_BAD_HANDLE);
    EXPECT_EQ(IniConfigGetEntryNames(bad, Collect, "s"), QEL_BAD_HANDLE);
    // The string reads answer null here and not the default "d", whereas the integer read below
    // has no such value to spare and gives back its default, 17.
    EXPECT_EQ(IniConfigGetString(bad, "s", "e", "d"), nullptr);
    EXPECT_EQ(IniConfigGetStringRaw(bad, "s", "e", "d"), nullptr);
    EXPECT_EQ(IniConfigGetInt(bad, "s", "e", 17), 17);
    EXPECT_EQ(IniConfigSectionExists(bad, "s"), 0);
    EXPECT_EQ(IniConfigEntryExists(bad, "s", "e"), 0);
  }
}

// Reads answer the same from the library's copy and from the service (cache disabled).
class Reads : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(CacheOnOff, Reads, ::testing::Values(0, INI_FLAG_DISABLE_CACHE));

TEST_P(Reads, NamesInFileOrderRepeatsKeptLastOccurrenceWins) {
  // The parameter is part of the name, so the two runs use order0.ini and order1.ini.
  std::string path = service->File("order" + std::to_string(GetParam()) + ".ini",
                                   "top = 1\n"
                                   "; comment\n"
                                   "[zeta]\n"
                                   "b=1\n"
                                   "# another comment\n"
                                   "a = 2\n"
                                   "b=3\n"
                                   "not an entry\n"
                                   "\n"
                                   "[alpha]\r\n"
                                   "x=\"quoted value\"\r\n"
                                   "[zeta]\n"
                                   "c=4\n"
                                   "a = last a\n"
                                   "[interface::eth0]\n"
                                   "v4address=10.0.0.1\n"
                                   "v4address=10.0.0.2 ; kept = as text\n"
                                   "n1=42\nn2= -7 \nn3=\"12\"\nn4=12abc\nn5=99999999999\nn6=\n");
  INI_HANDLE h = Open(path, GetParam());
  ASSERT_GE(h, 0);
  // Sections of the same name are listed separately, and "" comes first because "top" stands
  // before any header.
  EXPECT_EQ(Sections(h),
            (std::vector<std::string>{"", "zeta", "alpha", "zeta", "interface::eth0"}));
  // The entries of both [zeta] sections in one list: b, a, b from the first and c, a from the
  // second. The comment and the line without '=' are not in it.
  EXPECT_EQ(Entries(h, "zeta"), (std::vector<std::string>{"b", "a", "b", "c", "a"}));
  EXPECT_EQ(Entries(h, ""), std::vector<std::string>{"top"});
  EXPECT_EQ(Entries(h, "nosuch"), std::vector<std::string>{});

  // Within the first [zeta], b=3 comes after b=1 and wins; for a, the later section wins.
  EXPECT_EQ(Get(h, "zeta", "b"), "3");
  EXPECT_EQ(Get(h, "zeta", "a"), "last a");
  // Only the first '=' divides name and value, and a ';' inside a value starts no comment.
  EXPECT_EQ(Get(h, "interface::eth0", "v4address"), "10.0.0.2 ; kept = as text");
  EXPECT_EQ(Get(h, "", "top"), "1");
  EXPECT_EQ(Get(h, "alpha", "x"), "quoted value");
  // Compared before the next Get, whose free would take this string with it.
  const char *raw = IniConfigGetStringRaw(h, "alpha", "x", "");
  EXPECT_STREQ(raw, "\"quoted value\"");
  EXPECT_EQ(Get(h, "zeta", "missing"), "<default>");
  EXPECT_EQ(Get(h, "ZETA", "b"), "<default>");  // names are case-sensitive
  EXPECT_EQ(IniConfigGetString(h, "zeta", "missing", nullptr), nullptr);

  // Blanks around a number and quotes about it do no harm, so n2 is -7 and n3 is 12. Trailing
  // letters, a number beyond the range of int, an empty value and a missing entry all give the
  // default, 5.
  const std::map<std::string, int> ints = {{"n1", 42}, {"n2", -7}, {"n3", 12}, {"n4", 5},
                                           {"n5", 5},  {"n6", 5},  {"nx", 5}};
  for (const auto &[entry, want] : ints)
    EXPECT_EQ(IniConfigGetInt(h, "interface::eth0", entry.c_str(), 5), want) << entry;

  EXPECT_TRUE(IniConfigSectionExists(h, "alpha"));
  // The part before the first header counts as a section here because it holds an entry.
  EXPECT_TRUE(IniConfigSectionExists(h, ""));
  EXPECT_FALSE(IniConfigSectionExists(h, "Alpha"));
  EXPECT_TRUE(IniConfigEntryExists(h, "zeta", "c"));
  EXPECT_FALSE(IniConfigEntryExists(h, "alpha", "c"));
  EXPECT_EQ(IniConfigFreeStrings(h), QEL_SUCCESS);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}

// Value sizes on and around every power of two a string store might group strings by.
const size_t kSeamSizes[] = {0,   1,    63,   64,   255,  256,  257,  511,
                             512, 1023, 1024, 4095, 4096, 4097, 65536};

// A value of n letters and digits whose pattern differs from every other size's.
std::string SeamValue(size_t n) {
  static const char alnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string v(n, '\0');
  // The terminator is left out of the modulus, which makes it 62. As 7 shares no factor with 62, a
  // long value goes through all the characters before it repeats. For n = 64 the first index is 64
  // % 62 = 2 and the next is 71 % 62 = 9.
  for (size_t i = 0; i < n; ++i) v[i] = alnum[(i * 7 + n) % (sizeof alnum - 1)];
  return v;
}

// Strings a read hands out stay as they were until their thread frees the handle's strings,
// however many, however long and in whatever order; another thread's free leaves them alone.
TEST_P(Reads, HandedOutStringsLastUntilTheirThreadFreesThem) {
  std::string text = "[s]\n";
  std::vector<std::string> values;
  for (size_t n : kSeamSizes) {
    // values[i] belongs to kSeamSizes[i]; the checks below depend on the two having the same
    // order.
    values.push_back(SeamValue(n));
    text += "e" + std::to_string(n) + "=" + values.back() + "\n";
  }
  INI_HANDLE h = Open(service->File("kept.ini", text), GetParam());
  ASSERT_GE(h, 0);
  // Ascending, descending, and each size after every other, without a free in between.
  std::vector<size_t> order;
  for (size_t i = 0; i < values.size(); ++i) order.push_back(i);
  for (size_t i = values.size(); i-- > 0;) order.push_back(i);
  // The 15 sizes give 15 + 15 + 2 * 15 * 15 = 480 steps. Three rounds with two reads a step leave
  // 2880 strings handed out at the same time.
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t j = 0; j < values.size(); ++j) order.insert(order.end(), {i, j});
  std::vector<std::pair<size_t, const char *>> got;
  for (int round = 0; round < 3; ++round)
    for (size_t i : order) {
      const std::string entry = "e" + std::to_string(kSeamSizes[i]);
      got.emplace_back(i, IniConfigGetString(h, "s", entry.c_str(), ""));
      got.emplace_back(i, IniConfigGetStringRaw(h, "s", entry.c_str(), ""));
    }
  // A default is handed out like a value and has to last just as long.
  const char *dflt = IniConfigGetString(h, "s", "missing", "the default");
  std::thread([&] {
    // Index 6 is the size 257.
    EXPECT_EQ(IniConfigGetString(h, "s", "e257", ""), values[6]);
    EXPECT_EQ(IniConfigFreeStrings(h), QEL_SUCCESS);
  }).join();
  // The other thread has been joined, so its free is over by now, and the strings of this thread
  // must still be whole.
  for (const auto &[i, s] : got) {
    ASSERT_NE(s, nullptr) << kSeamSizes[i];
    EXPECT_EQ(std::string(s), values[i]) << kSeamSizes[i];
  }
  EXPECT_STREQ(dflt, "the default");
  EXPECT_EQ(IniConfigFreeStrings(h), QEL_SUCCESS);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}

TEST(Writes, PutsReachOtherHandlesFlushKeepsTheRestOfTheFile) {
  std::string path = service->File(
      "writes.ini", "; site settings\n[net]\nhost = a\n# trailing comment\n\n[dns]\nx=1\n");
  // Two handles that read from a cached copy and, between them, one that asks the service each
  // time.
  INI_HANDLE a = Open(path), b = Open(path, INI_FLAG_DISABLE_CACHE), c = Open(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  EXPECT_NE(a, b);

  ASSERT_EQ(IniConfigPutString(a, "net", "host", "b"), QEL_SUCCESS);
  // Visible through every handle of the process at once, cached or not.
  EXPECT_EQ(Get(c, "net", "host"), "b");
  EXPECT_EQ(Get(b, "net", "host"), "b");
  EXPECT_TRUE(WaitNote("put " + std::to_string(b) + " net host b"));
  EXPECT_TRUE(WaitNote("put " + std::to_string(c) + " net host b"));

  ASSERT_EQ(IniConfigPutInt(c, "net", "port", 8080), QEL_SUCCESS);
  // Any non-zero number is stored as "1", which the integer read below sees.
  ASSERT_EQ(IniConfigPutBool(c, "new", "on", 5), QEL_SUCCESS);
  EXPECT_EQ(IniConfigGetInt(a, "net", "port", 0), 8080);
  EXPECT_EQ(IniConfigGetInt(a, "new", "on", 0), 1);
  EXPECT_TRUE(WaitNote("put " + std::to_string(a) + " net port 8080"));
  {
    std::lock_guard lk(notes_mu);
    for (const auto &n : notes) {
      EXPECT_NE(n, "put " + std::to_string(a) + " net host b") << "the writer is not told";
      EXPECT_NE(n, "put " + std::to_string(c) + " net port 8080") << "the writer is not told";
    }
    // The callbacks must run on a thread of the library, never on the one that made the calls.
    EXPECT_EQ(note_threads.count(std::this_thread::get_id()), 0u);
  }
  // Nothing reaches the disk before a flush.
  EXPECT_EQ(service->Read("writes.ini"),
            "; site settings\n[net]\nhost = a\n# trailing comment\n\n[dns]\nx=1\n");
  // The flush goes through b, which has put nothing: the changes belong to the service's document
  // and not to the handle they came through.
  ASSERT_EQ(FlushIniConfig(b), QEL_SUCCESS);
  // "host = a" becomes "host=b", without its blanks, because a changed entry is written anew. The
  // port follows the last entry of [net] and stays ahead of the comment, [new] goes to the end,
  // and the other lines are as they were.
  EXPECT_EQ(
      service->Read("writes.ini"),
      "; site settings\n[net]\nhost=b\nport=8080\n# trailing comment\n\n[dns]\nx=1\n[new]\non=1\n");
  for (INI_HANDLE h : {a, b, c}) {
    EXPECT_TRUE(WaitNote("transaction " + std::to_string(h) + " 1"));
    EXPECT_TRUE(WaitNote("transaction " + std::to_string(h) + " 0"));
    // Taken only after both waits, since WaitNote locks the same mutex.
    std::lock_guard lk(notes_mu);
    auto start = std::find(notes.begin(), notes.end(), "transaction " + std::to_string(h) + " 1");
    auto end = std::find(notes.begin(), notes.end(), "transaction " + std::to_string(h) + " 0");
    EXPECT_LT(start, end);
  }

  // Unflushed changes go with the last connection of the file.
  ASSERT_EQ(IniConfigPutString(a, "dns", "x", "unflushed"), QEL_SUCCESS);
  for (INI_HANDLE h : {a, b, c}) EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
  a = Open(path);
  EXPECT_EQ(Get(a, "dns", "x"), "1");
  EXPECT_EQ(DestroyIniConfigInstance(a), QEL_SUCCESS);
}

TEST(Writes, TextsThatWouldNotReadBackAreRefused) {
  INI_HANDLE h = Open(service->File("refuse.ini", "[s]\ne=1\n"));
  ASSERT_GE(h, 0);
  struct Case {
    const char *section, *entry, *value;
  };
  // Each case would come back from the file as something else. For example, "a=b" with the value 1
  // would be read as the entry a with the value "b=1", and " 1" would lose its blank.
  for (const Case &k : std::vector<Case>{{"s", "e", "two\nlines"},
                                         {"s", "e", "cr\r"},
                                         {"s", "e\n[evil]", "1"},
                                         {"s]", "e", "1"},
                                         {"s\nx", "e", "1"},
                                         {" s", "e", "1"},
                                         {"s", "", "1"},
                                         {"s", "a=b", "1"},
                                         {"s", ";c", "1"},
                                         {"s", "[c", "1"},
                                         {"s", "e ", "1"},
                                         {"s", "e", " 1"},
                                         {"s", "e", "1\t"}})
    EXPECT_EQ(IniConfigPutString(h, k.section, k.entry, k.value), QEL_BAD_PARAM)
        << k.section << "/" << k.entry << "/" << k.value;
  // 2 << 20 is 2 MiB, twice the largest request body the service accepts.
  EXPECT_EQ(IniConfigPutString(h, "s", "e", std::string(2 << 20, 'v').c_str()), QEL_BAD_PARAM);
  // None of the refused puts may have left a trace.
  EXPECT_EQ(Get(h, "s", "e"), "1");
  // Any other bytes are plain text.
  const char *odd = "<a & b> % \"q\" \x01 \xc3\xa9 \xff";
  ASSERT_EQ(IniConfigPutString(h, "s", "odd", odd), QEL_SUCCESS);
  ASSERT_EQ(FlushIniConfig(h), QEL_SUCCESS);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
  // The handle was closed and the file is opened again, so the value has been written out as a
  // line and parsed back.
  h = Open("/refuse.ini");
  EXPECT_EQ(std::string(IniConfigGetStringRaw(h, "s", "odd", "")), odd);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}

TEST(Writes, FailedFlushAnswersFlushErrorAndNotifies) {
  IniConfigResult_t code;
  INI_HANDLE h = Open("/sub/f.ini", INI_FLAG_CREATE, &code);
  EXPECT_EQ(code, QEL_FILE_NOT_FOUND);  // the directory must exist
  // Take the file's directory away under an open connection: the flush cannot write.
  fs::path root = fs::path(service->socket()).parent_path() / "root";
  fs::create_directories(root / "d");
  std::ofstream(root / "d" / "f.ini") << "[s]\ne=1\n";
  h = Open("/d/f.ini");
  ASSERT_GE(h, 0);
  // The open connection keeps its document; only the place to write it to is gone.
  fs::remove_all(root / "d");
  EXPECT_EQ(FlushIniConfig(h), QEL_FLUSH_ERROR);
  std::string hs = std::to_string(h);
  // The end of the transaction is the last note expected, so once it is there the other two can be
  // looked up without waiting.
  EXPECT_TRUE(WaitNote("transaction " + hs + " 0"));
  std::lock_guard lk(notes_mu);
  auto error = std::find_if(notes.begin(), notes.end(), [&](const std::string &n) {
    // Only the start of the text is compared, and what follows it is left open. The 1 after the
    // handle is QEL_FLUSH_ERROR.
    return n.rfind("error " + hs + " 1 flush of /d/f.ini failed", 0) == 0;
  });
  EXPECT_NE(error, notes.end());
  // Positions in the list show the order of delivery: start of the transaction, then the error,
  // then its end.
  EXPECT_LT(std::find(notes.begin(), notes.end(), "transaction " + hs + " 1"), error);
  EXPECT_LT(error, std::find(notes.begin(), notes.end(), "transaction " + hs + " 0"));
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}

TEST(Concurrency, OpenHandlesAreDistinctAcrossThreads) {
  std::string path = service->File("distinct.ini", "[s]\ne=1\n");
  std::mutex mu;
  std::set<INI_HANDLE> open;
  // The threads only count what went wrong; the total is checked once, after all of them have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      std::vector<INI_HANDLE> mine;
      for (int i = 0; i < 60; ++i) {
        INI_HANDLE h = Open(path);
        if (h < 0) {
          ++failures;
          continue;
        }
        {
          std::lock_guard lk(mu);
          if (!open.insert(h).second) ++failures;  // another open connection has it
        }
        mine.push_back(h);
        // Closes the oldest handle when a fourth is open, and on every seventh turn even with
        // fewer. Opens and closes of 8 threads overlap this way, with at most 8 * 4 = 32 handles
        // open at once.
        if (mine.size() > 3 || i % 7 == 0) {
          INI_HANDLE old = mine.front();
          mine.erase(mine.begin());
          {
            std::lock_guard lk(mu);
            // Forgotten before it is destroyed: from then on the number might be given to another
            // thread's open, which would find it still in the set and count a false failure.
            open.erase(old);
          }
          if (DestroyIniConfigInstance(old) != QEL_SUCCESS) ++failures;
        }
      }
      for (INI_HANDLE h : mine) {
        {
          std::lock_guard lk(mu);
          open.erase(h);
        }
        if (DestroyIniConfigInstance(h) != QEL_SUCCESS) ++failures;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Concurrency, ManyThreadsOnOneHandle) {
  INI_HANDLE h = Open(service->File("shared.ini", "[base]\nv=0\n"));
  ASSERT_GE(h, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes an entry of its own, so the value it reads back must be the one it has
      // just put, whatever the others do.
      std::string entry = "t" + std::to_string(t);
      std::vector<std::string> names;
      for (int i = 0; i < 200; ++i) {
        std::string value = std::to_string(i);
        if (IniConfigPutString(h, "threads", entry.c_str(), value.c_str()) != QEL_SUCCESS)
          ++failures;
        const char *got = IniConfigGetString(h, "threads", entry.c_str(), "");
        const char *base = IniConfigGetStringRaw(h, "base", "v", "");
        // Another thread's FreeStrings on the same handle leaves our strings alone.
        std::this_thread::yield();
        // The null check comes first because comparing a std::string with a null pointer is
        // undefined.
        if (!got || value != got || std::string(base) != "0") ++failures;
        IniConfigFreeStrings(h);
        names.clear();
        // The pointer is thread-local, so the listings of the 8 threads do not mix.
        collected = &names;
        if (IniConfigGetEntryNames(h, Collect, "threads") != QEL_SUCCESS ||
            std::find(names.begin(), names.end(), entry) == names.end())
          ++failures;
        // Flushes at turns 0, 50, 100 and 150, which makes 32 flushes among the puts and reads of
        // the other threads.
        if (i % 50 == 0 && FlushIniConfig(h) != QEL_SUCCESS) ++failures;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 200 puts to the same entry change it in place, so there is one entry per thread and no
  // repeats.
  EXPECT_EQ(Entries(h, "threads").size(), 8u);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}

// A notification callback may call the library, on its own handle too.
INI_HANDLE reentrant_handle = -1;
std::string reentrant_seen;
// Reads the entry it was told about and puts the value under "echo", all from within the callback.
// It does not set itself off again, because the handle that makes a put gets no note of it. The
// read value is copied before the free, as the put still needs it.
void ReadBackOnPut(INI_HANDLE h, const char *s, const char *e, const char *) {
  const char *v = IniConfigGetString(h, s, e, "");
  std::string got = v ? v : "(null)";
  IniConfigFreeStrings(h);
  IniConfigPutString(h, "echo", e, got.c_str());
  Note("reentrant " + got);
}

TEST(Concurrency, CallbacksMayCallTheLibrary) {
  std::string path = service->File("reentrant.ini", "");
  IniConfigResult_t code;
  INI_HANDLE listener =
      CreateIniConfigInstance(path.c_str(), service->socket().c_str(), 0, ReadBackOnPut, OnSet,
                              OnTransaction, OnError, &code);
  ASSERT_EQ(code, QEL_SUCCESS);
  INI_HANDLE writer = Open(path);
  ASSERT_EQ(IniConfigPutString(writer, "s", "e", "hello"), QEL_SUCCESS);
  // Recorded at the end of the callback, so by then both of its calls into the library have
  // returned.
  EXPECT_TRUE(WaitNote("reentrant hello"));
  // The echo came from the listener's handle, so it is the writer that hears of it.
  EXPECT_TRUE(WaitNote("put " + std::to_string(writer) + " echo e hello"));
  EXPECT_EQ(DestroyIniConfigInstance(listener), QEL_SUCCESS);
  EXPECT_EQ(DestroyIniConfigInstance(writer), QEL_SUCCESS);
}

// A forked child (as Python's multiprocessing makes them) has none of the library's
// threads: it starts afresh, and the parent's connections carry on untouched.
TEST(Concurrency, ForkedChildStartsAfresh) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
#ifdef __SANITIZE_ADDRESS__
  // GCC 12's AddressSanitizer takes no lock of its allocator around fork: a child forked while
  // one of the library's threads was inside malloc waits for ever on the lock it inherited
  // (glibc's own malloc is safe across fork, and the release build runs this test).
  GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a multi-threaded fork";
#endif
  std::string path = service->File("fork.ini", "[s]\ne=parent\n");
  INI_HANDLE h = Open(path);
  ASSERT_GE(h, 0);
  ASSERT_EQ(Get(h, "s", "e"), "parent");
  pid_t pid = ::fork();
  // The child reports through its exit status, one bit for each check: a status of 5 = 1 + 4 would
  // mean that the old handle was still readable and that the new open failed. It must leave by
  // _exit, because the normal end of the test program would stop the service that the parent still
  // uses.
  if (pid == 0) {
    int status = 0;
    if (IniConfigGetString(h, "s", "e", "d") != nullptr) status |= 1;
    if (DestroyIniConfigInstance(h) != QEL_BAD_HANDLE) status |= 2;
    IniConfigResult_t code;
    // The child opens without callbacks, so null is a valid choice for all four of them.
    INI_HANDLE mine = CreateIniConfigInstance(path.c_str(), service->socket().c_str(), 0, nullptr,
                                              nullptr, nullptr, nullptr, &code);
    if (code != QEL_SUCCESS) status |= 4;
    if (IniConfigPutString(mine, "s", "e", "child") != QEL_SUCCESS) status |= 8;
    const char *v = IniConfigGetString(mine, "s", "e", "");
    if (!v || std::string(v) != "child") status |= 16;
    if (DestroyIniConfigInstance(mine) != QEL_SUCCESS) status |= 32;
    ::_exit(status);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Waited for before the read below. The put was made in another process, and a cached read waits
  // only for changes that its own process has seen in a reply.
  EXPECT_TRUE(WaitNote("put " + std::to_string(h) + " s e child"));
  EXPECT_EQ(Get(h, "s", "e"), "child");
  // The parent's connection must still carry requests after the child has closed its own.
  EXPECT_EQ(IniConfigPutString(h, "s", "e", "parent again"), QEL_SUCCESS);
  EXPECT_EQ(DestroyIniConfigInstance(h), QEL_SUCCESS);
}
