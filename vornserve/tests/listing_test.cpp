// Directory listings made as they are sent, against the listing read whole and sorted: the
// same bytes whatever the piece size and the read size, holding one piece at most, and a
// directory that changes while it is sent failing the read rather than giving a page of
// another length.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/listing.h"
#include "http/pathutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The page as the server made it before listings were made as sent: the directory read
// whole, sorted by name (a directory's "/" not counting), rendered in memory.
std::string wholeListing(const fs::path &dir) {
  std::vector<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr);
  while (const dirent *e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string &n = names.emplace_back(name);
    if (e->d_type == DT_DIR) n.push_back('/');
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    std::string_view x = a, y = b;
    if (x.ends_with('/')) x.remove_suffix(1);
    if (y.ends_with('/')) y.remove_suffix(1);
    return x < y;
  });
  std::string body = "<pre>\n";
  for (const std::string &n : names)
    body += "<a href=\"" + escapeRelativePath(n) + "\">" + htmlEscape(n) + "</a>\n";
  return body + "</pre>\n";
}

std::shared_ptr<Listing> openListing(const fs::path &dir, const Listing::Limits &limits) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  EXPECT_TRUE(fd);
  Result<std::shared_ptr<Listing>> l = Listing::open(std::move(fd), limits);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return l ? *l : nullptr;
}

// What a listing hands out, read `step` bytes at a time to its end; the most it held between
// reads in *maxHeld.
std::string readAll(Listing &l, std::size_t step, std::size_t *maxHeld = nullptr) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    Result<std::size_t> n = l.read(buf.data(), step);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    if (!n || *n == 0) break;
    EXPECT_LE(*n, step);
    out.append(buf.data(), *n);
    if (maxHeld) *maxHeld = std::max(*maxHeld, l.held());
  }
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void file(const std::string &name) { std::ofstream(dir_ / name, std::ios::binary).put('x'); }
  void directory(const std::string &name) { fs::create_directory(dir_ / name); }

  // A few thousand names with awkward bytes: every byte a name may hold (escaped in the link,
  // the text, both or neither, and beyond ASCII), a directory beside files whose names sort
  // between it and its "/", names that share long prefixes and names as long as names go.
  void awkwardNames() {
    for (int b = 1; b < 256; ++b) {
      if (b == '/') continue;
      std::string c(1, static_cast<char>(b));
      if (c != ".") file(c);
      file("x" + c + "y");
      if (b % 5 == 0) directory("d" + c);
    }
    for (const char *n : {"<x>&'\"", "q?#%", "c:d", "sp ace", "a:b:c", "%41", "&amp;"}) file(n);
    // "ab/" sorts after "ab!", "ab-b" and "ab.b" if its "/" counts, before them if it does not.
    directory("ab");
    for (const char *n : {"ab!", "ab-b", "ab.b", "ab0", "ab\x7f", "ab\xff"}) file(n);
    file("b");
    directory("b-");
    directory("b.");
    for (int i = 0; i < 300; ++i) {
      std::string prefix(200, 'p');
      file(prefix + std::to_string(i));
      if (i % 7 == 0) directory(prefix + std::to_string(i) + "d");
      file(std::string(255 - std::to_string(i).size(), 'L') + std::to_string(i));
    }
    for (int i = 0; i < 1000; ++i) file("n" + std::to_string(i * 7919 % 100000));
  }

  fs::path dir_;
};

TEST_F(ListingTest, SameBytesAsTheWholeListingInEveryPieceAndReadSize) {
  awkwardNames();
  const std::string want = wholeListing(dir_);
  ASSERT_GT(want.size(), 200'000u);
  struct Case {
    Listing::Limits limits;
    std::size_t step;
  } cases[] = {
      {{}, 1 << 20},
      {{}, 16 * 1024},
      {{}, 1},
      {{3, 64, true}, 13},         // a long name alone is over the bytes: a piece all the same
      {{7, 300, true}, 1},         // around the longest names
      {{4096, 2 * 258, true}, 8},  // two of the longest names sharing nothing
      {{50, 4096, false}, 4096},   // no types from readdir: stat tells
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.limits.names << " names, " << c.limits.bytes << " bytes, read " << c.step);
    auto l = openListing(dir_, c.limits);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->length(), want.size());
    EXPECT_LT(l->held(), 256u);  // nothing until the first read
    std::size_t held = 0;
    const std::string got = readAll(*l, c.step, &held);
    EXPECT_TRUE(got == want)
        << "differs at "
        << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    // One piece at most, the last name and the line being handed out.
    const std::size_t piece =
        std::min(c.limits.names * 258, std::max<std::size_t>(c.limits.bytes, 258));
    EXPECT_LE(held, piece + 256 + 4096);
    char more;
    EXPECT_EQ(l->read(&more, 1).value(), 0u);
    EXPECT_LT(l->held(), 256u);  // all let go at the end
  }
}

TEST_F(ListingTest, WhatIsReadyComesWithoutANewPieceAndShedLetsGoOfTheLast) {
  for (int i = 0; i < 300; ++i) file("name-" + std::to_string(i));
  directory("name-7d");  // (its line has a "/" more, which the piece must know)
  const std::string want = wholeListing(dir_);
  auto l = openListing(dir_, {40, 1 << 20, true});
  ASSERT_TRUE(l);
  std::string got;
  std::vector<char> buf(1 << 16);
  int waits = 0;
  for (;;) {
    const std::uint64_t ready = l->ready();
    if (ready == 0) {
      // All of the piece handed out: let go of it, then read on (which makes the next).
      ++waits;
      l->shed();
      EXPECT_LT(l->held(), 512u) << got.size();
      Result<std::size_t> n = l->read(buf.data(), 1);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf.data(), *n);
      continue;
    }
    // What is ready comes whole, with no new piece: the piece's room stays as it is.
    const std::size_t held = l->held();
    Result<std::size_t> n = l->read(buf.data(), static_cast<std::size_t>(ready));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, ready);
    got.append(buf.data(), *n);
    EXPECT_LE(l->held(), held + 1024);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(waits, 301 / 40 + 2);  // before each piece, and at the end
}

TEST_F(ListingTest, EmptyDirectory) {
  auto l = openListing(dir_, {});
  ASSERT_TRUE(l);
  EXPECT_EQ(readAll(*l, 5), "<pre>\n</pre>\n");
  EXPECT_EQ(l->length(), 13u);
}

TEST_F(ListingTest, ARemovedDirectoryCannotBeListed) {
  directory("gone");
  UniqueFd fd(::open((dir_ / "gone").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd);
  fs::remove(dir_ / "gone");
  EXPECT_FALSE(Listing::open(std::move(fd)));
}

TEST_F(ListingTest, ADirectoryChangedWhileSentFailsTheRead) {
  // Each change is made once the first piece is out. A name added among those sent already is
  // passed over by the passes that follow: the page is still the directory as it was.
  struct Case {
    const char *what;
    std::function<void()> change;
    bool fails;
  } cases[] = {
      {"a name added after", [this] { file("zzz"); }, true},
      {"a name removed", [this] { fs::remove(dir_ / "n0450"); }, true},
      {"a file made a directory",
       [this] {
         fs::remove(dir_ / "n0450");
         directory("n0450");
       },
       true},
      {"the directory removed", [this] { fs::remove_all(dir_); }, true},
      {"a name added before", [this] { file("a"); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir_);
    for (int i = 0; i < 500; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "n%04d", i);
      file(name);
    }
    const std::string before = wholeListing(dir_);
    auto l = openListing(dir_, {20, 1 << 20, true});
    ASSERT_TRUE(l);
    std::vector<char> buf(4096);
    Result<std::size_t> n = l->read(buf.data(), 300);  // into the first piece
    ASSERT_TRUE(n);
    std::string out(buf.data(), *n);
    c.change();
    while ((n = l->read(buf.data(), buf.size())) && *n > 0) out.append(buf.data(), *n);
    if (c.fails) {
      EXPECT_FALSE(n);
      EXPECT_LT(out.size(), l->length());
      EXPECT_FALSE(l->read(buf.data(), buf.size()));  // and stays failed
    } else {
      EXPECT_TRUE(n);
      EXPECT_EQ(out, before);
    }
    fs::remove_all(dir_);
  }
}

}  // namespace
}  // namespace vorn
