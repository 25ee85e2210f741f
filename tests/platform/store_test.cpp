// The service's file access when a path changes between its check and its use: a directory
// or the file swapped for a symbolic link that leads out of the root is never followed.
#include <gtest/gtest.h>
#include <ini_config.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "inidb/store.h"

namespace fs = std::filesystem;
using vorn::inidb::OpenFile;
using vorn::inidb::ReadFile;
using vorn::inidb::ReplaceFile;
using vorn::inidb::ResolveUnderRoot;

namespace {

// Reads through a plain stream, which follows links and does not go through ReadFile, so a test
// can see what is really on disk. A file that can't be opened gives an empty string.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own tree. The outside directory holds a file of the same name as the one in
// the root's "etc", so a path that wrongly follows a swapped link finds a real file there, and the
// values "inside" and "secret" tell which one was reached.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/inidb-store-XXXXXX";
    base_ = fs::path(::mkdtemp(tmpl));
    // Made canonical because ResolutionOutcomes compares resolved real paths with paths built from
    // root_, which would differ if the temporary directory were itself reached through a link.
    root_ = fs::canonical(base_) / "root";
    outside_ = fs::canonical(base_) / "outside";
    fs::create_directories(root_ / "etc");
    fs::create_directories(outside_);
    std::ofstream(root_ / "etc" / "a.ini") << "[s]\ne=inside\n";
    std::ofstream(outside_ / "a.ini") << "[s]\ne=secret\n";
  }
  // remove_all deletes links without following them, and outside_ lies under base_, so it goes
  // too.
  void TearDown() override { fs::remove_all(base_); }

  // Puts a link to the outside directory where the root's "etc" was.
  void SwapDirectory() {
    // The rename frees the name for the link; creating the link over an existing directory would
    // throw.
    fs::rename(root_ / "etc", root_ / "etc.old");
    fs::create_directory_symlink(outside_, root_ / "etc");
  }

  fs::path base_, root_, outside_;
};

TEST_F(Swap, ReadAfterTheDirectoryBecameALinkFails) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  auto text = ReadFile(root_, *res);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "[s]\ne=inside\n");

  SwapDirectory();
  text = ReadFile(root_, *res);
  EXPECT_FALSE(text);
  // Matters only if the read wrongly succeeded: it then shows whether outside text came back.
  // After a refusal both sides are npos.
  EXPECT_EQ(text ? text->find("secret") : std::string::npos, std::string::npos);
}

TEST_F(Swap, ReadAfterTheFileBecameALinkFails) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  // Only the last component is swapped here; "etc" stays a real directory.
  fs::remove(root_ / "etc" / "a.ini");
  fs::create_symlink(outside_ / "a.ini", root_ / "etc" / "a.ini");
  auto text = ReadFile(root_, *res);
  EXPECT_FALSE(text);
  EXPECT_EQ(text ? text->find("secret") : std::string::npos, std::string::npos);
}

TEST_F(Swap, AFifoInTheFilesPlaceIsRefusedWithoutBlocking) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  fs::remove(root_ / "etc" / "a.ini");
  // Nobody opens the write end, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((root_ / "etc" / "a.ini").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFile(root_, *res));
}

TEST_F(Swap, FlushAfterTheDirectoryBecameALinkWritesNothingOutside) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  // Succeeding first shows that the path and the call work, so the later refusal comes from the
  // swap.
  auto flushed = ReplaceFile(root_, *res, "[s]\ne=flushed\n");
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(Slurp(root_ / "etc" / "a.ini"), "[s]\ne=flushed\n");

  SwapDirectory();
  EXPECT_FALSE(ReplaceFile(root_, *res, "[s]\ne=overwritten\n"));
  EXPECT_EQ(Slurp(outside_ / "a.ini"), "[s]\ne=secret\n");
  // The one entry is a.ini itself; a temporary file left behind would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(Swap, FlushOverALinkReplacesTheLinkNotItsTarget) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  fs::remove(root_ / "etc" / "a.ini");
  fs::create_symlink(outside_ / "a.ini", root_ / "etc" / "a.ini");
  auto flushed = ReplaceFile(root_, *res, "[s]\ne=flushed\n");
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(Slurp(outside_ / "a.ini"), "[s]\ne=secret\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "etc" / "a.ini"));
}

TEST_F(Swap, CreateAfterTheDirectoryBecameALinkCreatesNothingOutside) {
  SwapDirectory();
  // Emptied so that anything created through the link shows up in the is_empty check.
  fs::remove(outside_ / "a.ini");
  auto res = ResolveUnderRoot(root_, "/etc/new.ini", true);
  EXPECT_FALSE(res);  // the check itself sees the link lead out
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(Swap, LinksInsideTheRootStillWork) {
  fs::create_directory_symlink(root_ / "etc", root_ / "alias");
  auto res = ResolveUnderRoot(root_, "/alias/a.ini", false);
  ASSERT_TRUE(res) << res.error().message();
  auto text = ReadFile(root_, *res);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "[s]\ne=inside\n");
  auto flushed = ReplaceFile(root_, *res, "x=1\n");
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(Slurp(root_ / "etc" / "a.ini"), "x=1\n");
}

// A path with no link on the way is taken by the walk that opens it, any other by its real
// path; either way links that lead out are refused, and only a regular file is taken.
TEST_F(Swap, ResolutionOutcomes) {
  fs::create_directory_symlink(root_ / "etc", root_ / "alias");
  fs::create_directory_symlink(outside_, root_ / "away");
  fs::create_symlink(root_ / "etc" / "a.ini", root_ / "etc" / "in.ini");
  fs::create_symlink(outside_ / "a.ini", root_ / "etc" / "out.ini");
  fs::create_symlink(root_ / "etc" / "none.ini", root_ / "etc" / "dangling.ini");
  fs::create_directory(root_ / "etc" / "dir.ini");
  ASSERT_EQ(::mkfifo((root_ / "etc" / "fifo.ini").c_str(), 0600), 0);
  const std::string a = root_ / "etc" / "a.ini";
  // The real path is compared only on success, and opened says whether resolving left a descriptor
  // in the OpenFile. Doubled slashes, "." and a trailing slash still count as a direct walk, while
  // ".." is refused even where the result would stay under the root.
  struct Case {
    const char *path;
    int code;
    std::string real;
    bool opened;
  } cases[] = {
      {"/etc/a.ini", QEL_SUCCESS, a, true},
      {"etc//./a.ini/", QEL_SUCCESS, a, true},
      {"/alias/a.ini", QEL_SUCCESS, a, false},
      {"/etc/in.ini", QEL_SUCCESS, a, false},
      {"/etc/out.ini", QEL_BAD_PARAM, "", false},
      {"/away/a.ini", QEL_BAD_PARAM, "", false},
      {"/etc/../a.ini", QEL_BAD_PARAM, "", false},
      {"/etc/dangling.ini", QEL_FILE_NOT_FOUND, "", false},
      {"/etc/dir.ini", QEL_FILE_NOT_FOUND, "", false},
      {"/etc/fifo.ini", QEL_FILE_NOT_FOUND, "", false},
      {"/etc/none.ini", QEL_FILE_NOT_FOUND, "", false},
  };
  for (const Case &c : cases) {
    // Fresh for each case, so a descriptor from an earlier path can't satisfy the check on fd.
    OpenFile file;
    auto res = ResolveUnderRoot(root_, c.path, false, &file);
    EXPECT_EQ(res ? QEL_SUCCESS : res.error().code().value(), c.code)
        << c.path << ": " << (res ? "" : res.error().message());
    if (c.code == QEL_SUCCESS && res) {
      EXPECT_EQ(*res, c.real) << c.path;
    }
    EXPECT_EQ(file.fd >= 0, c.opened) << c.path;
    struct stat st;
    if (file.fd >= 0 && ::stat(a.c_str(), &st) == 0) {
      // Equal inodes show that the descriptor is for a.ini itself.
      EXPECT_EQ(file.st.st_ino, st.st_ino) << c.path;
      EXPECT_TRUE(S_ISREG(file.st.st_mode)) << c.path;
    }
  }
}

TEST_F(Swap, FlushTellsTheStateOfTheFileWritten) {
  auto flushed = ReplaceFile(root_, root_ / "etc" / "a.ini", "[s]\ne=flushed\n");
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Success and the presence of a state are separate: the result holds an optional, which is
  // checked on its own before use.
  std::optional<struct stat> written = *flushed;
  struct stat st;
  ASSERT_EQ(::stat((root_ / "etc" / "a.ini").c_str(), &st), 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->st_ino, st.st_ino);
  EXPECT_EQ(written->st_size, st.st_size);
  // The change time moves with each write or metadata change, so a state taken before the last of
  // them could differ here.
  EXPECT_EQ(written->st_ctim.tv_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(written->st_ctim.tv_nsec, st.st_ctim.tv_nsec);
}

}  // namespace
