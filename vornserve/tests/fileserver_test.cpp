/*
 * Runs the static file server over a temporary tree and checks the status, headers and body it
 * produces for files, listings, redirects, conditions, ranges and errors. The fixture builds the
 * tree before each test, and its helpers pass a request to `serveFiles` with a fake writer that
 * copies the headers at the moment the status goes out. Permission checks run in a forked child,
 * because root is not held back by file modes, and one listing test uses the real response class
 * instead of the fake. A file beside the root contains "SECRET", so a path that escapes shows up
 * in the body.
 */
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "files/file_server.h"
#include "http/httpdate.h"
#include "http/pathutil.h"
#include "http/response.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char *kNoCache = "no-cache, no-store, must-revalidate";
constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Records what a handler produced: the header as it stood when the status went out, and the
// body, with file pieces read back from their descriptors.
class FakeWriter : public ResponseWriter {
 public:
  HeaderMap &Header() override { return header_; }
  void WriteHeader(int code) override {
    // The first status wins. A later one is ignored, so `sent` keeps the headers that went with
    // the first.
    if (status != 0) return;
    status = code;
    // This is a copy, so a header changed after the status has gone out does not appear in `sent`,
    // which is what `get` reads.
    sent = header_;
  }
  std::size_t Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    // The two counters tell bytes handed over from memory apart from bytes handed over by
    // descriptor; the file tests expect none of the former.
    ++stringWrites;
    body.append(data);
    return data.size();
  }
  void WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override {
    if (status == 0) WriteHeader(200);
    ++fileWrites;
    std::string piece(length, '\0');
    // pread takes the offset as an argument and leaves the descriptor's own position alone, so
    // several ranges can be read from one open file. A short read fails the expectation below.
    ssize_t n = ::pread(file->fd(), piece.data(), length, static_cast<off_t>(offset));
    EXPECT_EQ(n, static_cast<ssize_t>(length));
    body.append(piece);
  }
  // A header as sent, "<unset>" when absent.
  std::string get(std::string_view name) const {
    const std::string *v = sent.Get(name);
    return v ? *v : "<unset>";
  }

  int status = 0;
  HeaderMap sent;
  std::string body;
  int stringWrites = 0;
  int fileWrites = 0;

 private:
  HeaderMap header_;
};

Request makeRequest(const std::string &path, const std::string &query = "",
                    const std::string &method = "GET",
                    const std::map<std::string, std::string> &headers = {}) {
  Request r;
  r.method = method;
  r.path = path;
  // `path` is the decoded form; the escaped path and the target are derived from it, so a test
  // writes names as they are on disk.
  r.rawPath = escapePath(path);
  r.rawQuery = query;
  r.target = r.rawPath + (query.empty() ? "" : "?" + query);
  r.proto = "HTTP/1.1";
  for (const auto &[k, v] : headers) r.header.Add(k, v);
  return r;
}

class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root sits one level below the temporary directory, which leaves room for a file that is
    // outside the root but still removed with it.
    root_ = base_ / "root";
    fs::create_directory(root_);
    // Outside the root: must never be served except through a link placed inside it.
    put(base_ / "secret.txt", "SECRET\n");

    put(root_ / "hello.html", "<p>hello</p>\n");
    put(root_ / "data.css", "p { color: red }\n");
    put(root_ / "page", "  <!DOCTYPE html><title>t</title>\n");
    // The `s` suffix builds a string of the literal's full length; taken as a C string, the
    // content would end at the first NUL.
    put(root_ / "blob", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s);
    put(root_ / "digits", "0123456789");
    put(root_ / "empty", "");
    put(root_ / ".hidden", "dot file\n");
    put(root_ / "epoch", "old\n");
    fs::create_directory(root_ / "sub");
    put(root_ / "sub" / "index.html", "<h1>index</h1>\n");
    fs::create_directory(root_ / "colon:dir");
    fs::create_symlink(base_ / "secret.txt", root_ / "link-out");
    // The link points at itself, so resolving it fails with an error other than "not found".
    fs::create_symlink("loop", root_ / "loop");

    fs::path list = root_ / "list";
    fs::create_directory(list);
    // "a" and "a-b" pin down the sort key. '-' sorts before '/', so sorting on the displayed "a/"
    // would put "a-b" first, while sorting on the bare name puts "a" first.
    fs::create_directory(list / "a");
    put(list / "a-b", "");
    // Has the characters that need escaping in HTML; the names after it bring a colon, URL
    // delimiters, a leading dot and a space.
    put(list / "<x>&'\"", "");
    put(list / "c:d", "");
    put(list / "q?#%", "");
    put(list / ".dot", "");
    fs::create_directory(list / "sp ace");
    fs::create_symlink("a", list / "link");

    // Mode 0 shuts out users other than root. The temporary directory itself is opened to 0755 at
    // the end, because mkdtemp creates it with 0700 and the unprivileged child could not get
    // through it.
    put(root_ / "locked", "locked\n");
    ::chmod((root_ / "locked").c_str(), 0);
    fs::create_directory(root_ / "lockeddir");
    ::chmod((root_ / "lockeddir").c_str(), 0);
    ::chmod(base_.c_str(), 0755);

    // Times are set after the tree is complete, since creating an entry inside "list" would move
    // that directory's modification time again.
    for (const char *p : {"digits", "list", "hello.html", "empty"}) setMtime(root_ / p, kMtime);
    setMtime(root_ / "epoch", 0);
  }
  void TearDown() override {
    ::chmod((root_ / "lockeddir").c_str(), 0755);
    // The locked directory has its permissions back by now; without them a run as an ordinary user
    // could not read it in order to delete it.
    fs::remove_all(base_);
  }

  static void put(const fs::path &p, const std::string &content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static void setMtime(const fs::path &p, std::int64_t t) {
    // Access and modification time both get whole seconds, so the file time equals the HTTP date
    // exactly, which has no fractions.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // Serves one request the way the chain does: the no-cache headers are set first and must
  // survive whatever the file server answers.
  FakeWriter serve(Request r) {
    FakeWriter w;
    w.Header().Set("Cache-Control", kNoCache);
    serveFiles(w, r, root_.string());
    // A status of 0 would mean that the server returned without answering.
    EXPECT_NE(w.status, 0) << r.path;
    EXPECT_EQ(w.get("Cache-Control"), kNoCache) << r.path;
    return w;
  }
  FakeWriter get(const std::string &path, const std::map<std::string, std::string> &headers = {},
                 const std::string &method = "GET") {
    return serve(makeRequest(path, "", method, headers));
  }

  fs::path base_, root_;
};

TEST_F(FileServer, RedirectsKeepTheQuery) {
  // Locations are relative to the request path. In "/hello.html/" the trailing slash makes
  // "hello.html" act as a directory, so the way back is "../hello.html". A name with a colon gets
  // "./" in front, because "colon:dir/" alone would read as a URL with the scheme "colon".
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "a=1&b=%20", "./?a=1&b=%20"},
      {"/sub/index.html", "", "./"},
      {"/nowhere/index.html", "x", "./?x"},  // answered before the file system is asked
      {"/sub", "x=y", "sub/?x=y"},
      {"sub", "", "sub/"},
      {"/list/a", "", "a/"},
      {"/list/sp ace", "", "sp%20ace/"},
      {"/colon:dir", "", "./colon:dir/"},
      {"/hello.html/", "q", "../hello.html?q"},
      {"/list/c:d/", "", "../c:d"},
      {"/list/q?#%/", "", "../q%3F%23%25"},
  };
  for (const Case &c : cases) {
    FakeWriter w = serve(makeRequest(c.path, c.query));
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.get("Location"), c.location) << c.path;
    EXPECT_EQ(w.body, "") << c.path;
  }
}

TEST_F(FileServer, DirectoryWithIndexServesIt) {
  FakeWriter w = get("/sub/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<h1>index</h1>\n");
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  // The tags take 4 and 5 bytes, the word 5 and the newline 1, which makes 15.
  EXPECT_EQ(w.get("Content-Length"), "15");
}

// A name is escaped in two ways: percent escapes in the link and character entities in the visible
// text. So '<' appears as "%3C" in the first and "&lt;" in the second, while '&' stays as it is in
// the link.
TEST_F(FileServer, ListingBytesExactly) {
  FakeWriter w = get("/list/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w.body,
            "<pre>\n"
            "<a href=\".dot\">.dot</a>\n"
            "<a href=\"%3Cx%3E&%27%22\">&lt;x&gt;&amp;&#39;&#34;</a>\n"
            "<a href=\"a/\">a/</a>\n"  // sorted by name: "a" before "a-b"
            "<a href=\"a-b\">a-b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"link\">link</a>\n"  // a link to a directory is listed as a link
            "<a href=\"q%3F%23%25\">q?#%</a>\n"
            "<a href=\"sp%20ace/\">sp ace/</a>\n"
            "</pre>\n");
}

// The date compared is the directory's own modification time. An equal date means unchanged; one
// second earlier brings the full listing.
TEST_F(FileServer, ListingHonoursIfModifiedSince) {
  FakeWriter same = get("/list/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  FakeWriter older = get("/list/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(older.status, 200);
  EXPECT_NE(older.body.find("<pre>"), std::string::npos);
}

TEST_F(FileServer, FilesWithTheirTypes) {
  // Names without a known extension get their type from the content: "page" is HTML in spite of
  // its leading blanks, "blob" is recognised by the PNG signature, and an empty file counts as
  // plain text.
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/hello.html", "text/html; charset=utf-8", "<p>hello</p>\n"},
      {"/data.css", "text/css; charset=utf-8", "p { color: red }\n"},
      {"/page", "text/html; charset=utf-8", "  <!DOCTYPE html><title>t</title>\n"},
      {"/blob", "image/png", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s},
      {"/digits", "text/plain; charset=utf-8", "0123456789"},
      {"/empty", "text/plain; charset=utf-8", ""},
      {"/.hidden", "text/plain; charset=utf-8", "dot file\n"},
      {"/link-out", "text/plain; charset=utf-8", "SECRET\n"},  // links are followed
  };
  for (const Case &c : cases) {
    FakeWriter w = get(c.path);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;  // sniffing never skips the first bytes
    EXPECT_EQ(w.get("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(w.get("Accept-Ranges"), "bytes") << c.path;
    // The bytes go by file, never copied through memory.
    EXPECT_EQ(w.stringWrites, 0) << c.path;
    // An empty file must not cause a file write of length zero.
    EXPECT_EQ(w.fileWrites, c.body.empty() ? 0 : 1) << c.path;
  }
  EXPECT_EQ(get("/digits").get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(FileServer, EpochModificationTimeIsNotSent) {
  // The date sent is far later than the file's time of 0, so treating 0 as a real time would give
  // 304. The 200 shows that it counts as unknown.
  FakeWriter w = get("/epoch", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Last-Modified"), "<unset>");
  EXPECT_EQ(w.body, "old\n");
}

TEST_F(FileServer, ErrorPages) {
  // A missing name, or a path that goes on below a plain file, is 404, while other failures are
  // 500. The 300-character name fails because it exceeds the usual limit of 255 bytes for one path
  // component.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/missing/", 404, "404 page not found\n"},
      {"/hello.html/more", 404, "404 page not found\n"},  // a file used as a directory
      {"/loop", 500, "500 Internal Server Error\n"},
      {"/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},
      // The NUL must not cut the name short (which would serve "/hello.html").
      {"/hello.html\0.png"s, 500, "500 Internal Server Error\n"},
  };
  for (const Case &c : cases) {
    FakeWriter w = get(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

// Runs one request in a child without root's privileges and returns "status|body".
std::string serveUnprivileged(const fs::path &root, const std::string &path) {
  // After the fork the child's memory is separate, so its result comes back through this pipe.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit and does not return into the test, where the fixture's TearDown
  // would delete the tree the parent still needs.
  if (pid == 0) {
    ::close(p[0]);
    // The group is changed first: once the user is changed, the process no longer has the right to
    // change its group.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    FakeWriter w;
    Request r = makeRequest(path);
    serveFiles(w, r, root.string());
    std::string out = std::to_string(w.status) + "|" + w.body;
    ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(p[1]);
  // The parent has closed its own write end by now; with that still open, the read loop would
  // never see end of file. Reading comes before waitpid so that a child filling the pipe cannot
  // block while the parent waits for it.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// The last request shows that the child can reach the tree and read an ordinary file, so the two
// 403 answers come from the modes of the locked entries.
TEST_F(FileServer, PermissionDeniedIs403) {
  EXPECT_EQ(serveUnprivileged(root_, "/locked"), "403|403 Forbidden\n");
  EXPECT_EQ(serveUnprivileged(root_, "/lockeddir/"), "403|403 Forbidden\n");
  EXPECT_EQ(serveUnprivileged(root_, "/digits"), "200|0123456789");
}

TEST_F(FileServer, ConditionalRequests) {
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  // The pairs show which header wins. A matching If-Match makes the server ignore an
  // If-Unmodified-Since that would fail, and If-None-Match sets aside If-Modified-Since. An
  // If-Range that does not match drops the range, and the whole file is sent with 200.
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", lm}}, 304},
      {"GET", {{"If-Modified-Since", after}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"HEAD", {{"If-Modified-Since", lm}}, 304},
      {"POST", {{"If-Modified-Since", lm}}, 200},  // only GET and HEAD
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", lm}}, 200},
      {"GET", {{"If-Match", "\"v1\""}}, 412},  // no entity tag is ever sent
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"PUT", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", lm}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", lm}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200},
  };
  for (const Case &c : cases) {
    FakeWriter w = get("/digits", c.headers, c.method);
    std::string what = c.method + " " + c.headers.begin()->first;
    EXPECT_EQ(w.status, c.status) << what;
    // The modification time is expected with 304 and 412 too, not just with a body.
    EXPECT_EQ(w.get("Last-Modified"), lm) << what;
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "") << what;
    }
  }
}

TEST_F(FileServer, Ranges) {
  struct Case {
    std::string path, range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"/digits", "bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"/digits", "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"/digits", "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"/digits", "bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"/digits", "bytes=0-4,3-8", 200, "<unset>", "0123456789"},  // more than the whole
      {"/digits", "bytes=", 200, "<unset>", "0123456789"},
      {"/empty", "bytes=0-", 200, "<unset>", ""},
      {"/digits", "bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"/digits", "bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"/digits", "bytes=5-2", 416, "<unset>", "invalid range\n"},
      {"/digits", "lines=1-2", 416, "<unset>", "invalid range\n"},
  };
  for (const Case &c : cases) {
    FakeWriter w = get(c.path, {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff") << c.range;
    } else {
      EXPECT_EQ(w.get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

TEST_F(FileServer, SeveralRangesAsMultipart) {
  // The blank after the first comma is accepted, and "-1" means the last byte, at position 9.
  FakeWriter w = get("/digits", {{"Range", "bytes=0-1, 5-6,-1"}});
  ASSERT_EQ(w.status, 206);
  const std::string ct = w.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  const std::string b = ct.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // The first delimiter has no line break before it, the later ones do, and the last one ends in
  // "--".
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\n" + part + "01" + "\r\n--" + b +
                        "\r\nContent-Range: bytes 5-6/10\r\n" + part + "56" + "\r\n--" + b +
                        "\r\nContent-Range: bytes 9-9/10\r\n" + part + "9" + "\r\n--" + b +
                        "--\r\n");
  // The length covers the delimiters and part headers as well as the 2 + 2 + 1 bytes of data.
  EXPECT_EQ(w.get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.get("Content-Range"), "<unset>");
  // One file write per range: even here the file's bytes do not pass through string writes, which
  // carry the text between them.
  EXPECT_EQ(w.fileWrites, 3);
  // A fresh boundary for each response.
  EXPECT_NE(get("/digits", {{"Range", "bytes=0-1,5-6"}}).get("Content-Type"), ct);
}

TEST_F(FileServer, HeadSendsHeadersAlone) {
  // An empty string stands for a request without a Range header.
  for (const std::string range : {"", "bytes=1-2", "bytes=0-1,5-6"}) {
    std::map<std::string, std::string> h;
    if (!range.empty()) h["Range"] = range;
    FakeWriter full = get("/digits", h);
    FakeWriter head = get("/digits", h, "HEAD");
    EXPECT_EQ(head.status, full.status) << range;
    EXPECT_EQ(head.body, "") << range;
    EXPECT_EQ(head.fileWrites, 0) << range;
    // The two multipart responses have different boundaries, but a boundary's length is fixed, so
    // the lengths can still be compared.
    EXPECT_EQ(head.get("Content-Length"), std::to_string(full.body.size())) << range;
  }
}

TEST_F(FileServer, ListingHeadHasTheHeadersOfGetAndNoBody) {
  // Through the response the transports send: GET's body is read as it is sent, HEAD's length
  // counted alone, with the same headers.
  auto respond = [&](const std::string &method) {
    auto resp = std::make_unique<Response>();
    // The response is told beforehand whether it answers a HEAD, since that decides if it keeps a
    // body to send or just the length.
    resp->reset(method == "HEAD");
    Request r = makeRequest("/list/", "", method);
    serveFiles(*resp, r, root_.string());
    resp->finish();
    EXPECT_TRUE(resp->header().Has("Date"));
    resp->Header().Del("Date");  // (the second may turn between the two)
    return resp;
  };
  // Within this test `get` is a response and hides the fixture's helper of that name.
  auto get = respond("GET"), head = respond("HEAD");
  EXPECT_EQ(head->status(), 200);
  auto headFields = head->header().fields(), getFields = get->header().fields();
  EXPECT_TRUE(std::equal(headFields.begin(), headFields.end(), getFields.begin(), getFields.end()));
  EXPECT_TRUE(head->segments().empty());
  std::string body;
  BodyCursor c(*get);
  while (!c.done()) ASSERT_TRUE(c.readInto(body, 100));
  // The body is complete at this point, so its size can be checked against the length announced in
  // the header.
  EXPECT_EQ(*get->header().Get("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(body.starts_with("<pre>\n<a href=\".dot\">.dot</a>\n")) << body;
}

TEST_F(FileServer, NeverAboveTheRoot) {
  // Decoded request paths, as they arrive after "%2e%2e", "%2f", "%5c" and "%00" are decoded.
  const std::string paths[] = {
      "/../secret.txt",          "../secret.txt",      "/../../secret.txt", "/sub/../../secret.txt",
      "/./../secret.txt",        "/..//secret.txt",    "/..\\secret.txt",   "..\\secret.txt",
      "/sub/..\\..\\secret.txt", "/%2e%2e/secret.txt", "/../secret.txt/",   "/..\0/secret.txt"s,
  };
  for (const std::string &p : paths) {
    FakeWriter w = get(p);
    // The exact status depends on the form of the path. What must hold for each is that the text
    // of the outside file does not appear.
    EXPECT_TRUE(w.status == 404 || w.status == 500 || w.status == 301) << p << " " << w.status;
    EXPECT_EQ(w.body.find("SECRET"), std::string::npos) << p;
    if (w.status == 301) {
      EXPECT_EQ(w.get("Location"), "../secret.txt") << p;
    }
  }
}

}  // namespace
}  // namespace vorn
