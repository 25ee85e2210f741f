/*
 * Tables for the functions that clean, split, escape and unescape URL paths. Each case is a plain
 * input and its expected result, and the escaping cases are also sent back through unescapePath,
 * so the two functions are held to being inverses.
 */
#include <gtest/gtest.h>

#include "http/pathutil.h"

namespace vorn {
namespace {

// The result is rooted, and ".." cannot climb above the root. A final slash is kept, as in
// "/a/./", but a final "." does not leave one: "/./a/./b/." ends as "/a/b".
TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b//", "/a/b/"},
      {"/./a/./b/.", "/a/b"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/../../c/", "/c/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/...", "/..."},
      {"/..a/b..", "/..a/b.."},
      {"/a\\..\\b", "/a\\..\\b"},  // backslashes are name characters
      {std::string("/a\0b/../c", 9), "/c"},
  };
  for (const Case &c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

// Unlike cleanPath this drops a final slash and leaves relative paths relative. In "a/../../b" the
// first ".." cancels "a" and the second has nothing left to cancel, so it stays: "../b".
TEST(LexicalClean, RootedAndRelative) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/a/b/", "/a/b"},
      {"/a/../..", "/"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"./a//b/.", "a/b"},
      {"../../x/..", "../.."},
  };
  for (const Case &c : cases) EXPECT_EQ(lexicalClean(c.in), c.want) << "in: " << c.in;
}

TEST(BaseName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a", "a"}, {"/a/b/", "b"}, {"a", "a"}};
  for (const Case &c : cases) EXPECT_EQ(baseName(c.in), c.want) << "in: " << c.in;
}

TEST(EscapePath, KeepsPathCharactersEscapesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
      {"/$&+,:;=@", "/$&+,:;=@"},
      {"/a b", "/a%20b"},
      {"/q?x#y%z", "/q%3Fx%23y%25z"},
      {"/!*'()\"<>\\", "/%21%2A%27%28%29%22%3C%3E%5C"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {std::string("/nul\0\r\n", 7), "/nul%00%0D%0A"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(escapePath(c.in), c.want) << "in: " << c.in;
    std::string back;
    // Unescaping must give back the input bytes exactly, NUL included.
    ASSERT_TRUE(unescapePath(escapePath(c.in), back));
    EXPECT_EQ(back, c.in);
  }
}

// A browser would take "a:" at the start of a link for a scheme. After a slash, as in "x/a:b", a
// colon cannot be read that way.
TEST(EscapeRelativePath, ColonInFirstSegmentGetsDotSlash) {
  EXPECT_EQ(escapeRelativePath("a:b"), "./a:b");
  EXPECT_EQ(escapeRelativePath("a:b/"), "./a:b/");
  EXPECT_EQ(escapeRelativePath("x/a:b"), "x/a:b");
  EXPECT_EQ(escapeRelativePath("sp ace/"), "sp%20ace/");
}

// Only decodes, without cleaning: "/%2e%2E/%2fx" comes out as "/..//x".
TEST(UnescapePath, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"/plain", true, "/plain"},
      {"/%2e%2E/%2fx", true, "/..//x"},
      {"/a+b", true, "/a+b"},  // "+" is no space in a path
      {"/%00", true, std::string("/\0", 2)},
      {"/%5c", true, "/\\"},
      {"/%", false, ""},
      {"/%4", false, ""},
      {"/%zz", false, ""},
      {"/%4g", false, ""},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(unescapePath(c.in, out), c.ok) << "in: " << c.in;
    // After a failure the content of out is left unchecked, so callers should not rely on it.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << "in: " << c.in;
    }
  }
}

}  // namespace
}  // namespace vorn
