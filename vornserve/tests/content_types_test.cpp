/*
 * Checks how a file name is reduced to its extension and how an extension is mapped to a media
 * type, first with the built-in table and then with a type file loaded over it. The file-based
 * tests use a temporary file and a fresh table, so entries loaded by one test are not seen by
 * another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "files/content_types.h"

namespace vorn {
namespace {

// The last dot in the last path element decides, and the dot stays in the result: "a.tar.gz" gives
// ".gz", while "dir.d/file" gives nothing.
TEST(ExtensionOf, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {{"a.html", ".html"}, {"a.tar.gz", ".gz"}, {".bashrc", ".bashrc"}, {"README", ""},
               {"dir.d/file", ""},  {"file.", "."},      {"/x/y.CSS", ".CSS"}};
  for (const Case &c : cases) EXPECT_EQ(extensionOf(c.name), c.want) << c.name;
}

TEST(ContentTypes, BuiltinTable) {
  ContentTypes t;
  // An unknown extension gives an empty string. The dot is part of the key, so "html" finds
  // nothing where ".html" does.
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},  // lower-cased when there is no exact entry
      {".Png", "image/png"},
      {".txt", ""},
      {"", ""},
      {"html", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

class MimeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-mime-XXXXXX";
    // mkstemp writes the final name into the array, so the template must be writable and `path_`
    // is taken from it afterwards.
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test loads it.
  void write(const std::string &text) { std::ofstream(path_) << text; }
  std::string path_;
};

TEST_F(MimeFile, ExtendsAndOverridesTheBuiltinTable) {
  // Covers tabs and repeated spaces as separators, a '#' that ends a line early, a type with no
  // extensions and a first word without a slash.
  write(
      "# comment line\n"
      "application/javascript\t\tjs\n"
      "text/plain  txt  TEXT # trailing comment ext\n"
      "text/X-Vorn vornx\n"
      "application/x-Vorn-Bin  VBIN\n"
      "\n"
      "lonely/type\n"
      "not-a-type ignored\n"
      "#text/html html\n"
      "image/x-thing thing #more\n");
  ContentTypes t;
  t.loadFile(path_);
  // Letter case differs by kind: "text/X-Vorn" comes back in lower case with a charset, while
  // "application/x-Vorn-Bin" comes back as written.
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".js", "application/javascript"},           // replaces the built-in entry
      {".mjs", "text/javascript; charset=utf-8"},  // untouched
      {".txt", "text/plain; charset=utf-8"},       // text types get a charset
      {".TEXT", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".vornx", "text/x-vorn; charset=utf-8"},
      {".VBIN", "application/x-Vorn-Bin"},  // exact match
      {".vbin", "application/x-Vorn-Bin"},  // by the lower-cased extension
      {".#", ""},
      {".more", ""},
      {".ignored", ""},
      {".thing", "image/x-thing"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const Case &c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

TEST_F(MimeFile, MissingFileLeavesTheTable) {
  ContentTypes t;
  t.loadFile(path_ + ".missing");
  EXPECT_EQ(t.lookup(".png"), "image/png");
}

}  // namespace
}  // namespace vorn
