// The service's file access when a path changes between its check and its use: a directory
// or the file swapped for a symbolic link that leads out of the root is never followed.
#include <gtest/gtest.h>
#include <ini_config.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "inidb/store.h"

namespace fs = std::filesystem;
using vorn::inidb::ReadFile;
using vorn::inidb::ReplaceFile;
using vorn::inidb::ResolveUnderRoot;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inidb-store-XXXXXX";
    base_ = fs::path(::mkdtemp(tmpl));
    root_ = fs::canonical(base_) / "root";
    outside_ = fs::canonical(base_) / "outside";
    fs::create_directories(root_ / "etc");
    fs::create_directories(outside_);
    std::ofstream(root_ / "etc" / "a.ini") << "[s]\ne=inside\n";
    std::ofstream(outside_ / "a.ini") << "[s]\ne=secret\n";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Puts a link to the outside directory where the root's "etc" was.
  void SwapDirectory() {
    fs::rename(root_ / "etc", root_ / "etc.old");
    fs::create_directory_symlink(outside_, root_ / "etc");
  }

  fs::path base_, root_, outside_;
};

TEST_F(Swap, ReadAfterTheDirectoryBecameALinkFails) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  std::string text, why;
  ASSERT_TRUE(ReadFile(root_, res.real, &text, &why)) << why;
  EXPECT_EQ(text, "[s]\ne=inside\n");

  SwapDirectory();
  text.clear();
  EXPECT_FALSE(ReadFile(root_, res.real, &text, &why));
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(Swap, ReadAfterTheFileBecameALinkFails) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  fs::remove(root_ / "etc" / "a.ini");
  fs::create_symlink(outside_ / "a.ini", root_ / "etc" / "a.ini");
  std::string text, why;
  EXPECT_FALSE(ReadFile(root_, res.real, &text, &why));
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(Swap, AFifoInTheFilesPlaceIsRefusedWithoutBlocking) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  fs::remove(root_ / "etc" / "a.ini");
  ASSERT_EQ(::mkfifo((root_ / "etc" / "a.ini").c_str(), 0600), 0);
  std::string text, why;
  EXPECT_FALSE(ReadFile(root_, res.real, &text, &why));
}

TEST_F(Swap, FlushAfterTheDirectoryBecameALinkWritesNothingOutside) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  std::string why;
  ASSERT_TRUE(ReplaceFile(root_, res.real, "[s]\ne=flushed\n", &why)) << why;
  EXPECT_EQ(Slurp(root_ / "etc" / "a.ini"), "[s]\ne=flushed\n");

  SwapDirectory();
  EXPECT_FALSE(ReplaceFile(root_, res.real, "[s]\ne=overwritten\n", &why));
  EXPECT_EQ(Slurp(outside_ / "a.ini"), "[s]\ne=secret\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(Swap, FlushOverALinkReplacesTheLinkNotItsTarget) {
  auto res = ResolveUnderRoot(root_, "/etc/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  fs::remove(root_ / "etc" / "a.ini");
  fs::create_symlink(outside_ / "a.ini", root_ / "etc" / "a.ini");
  std::string why;
  ASSERT_TRUE(ReplaceFile(root_, res.real, "[s]\ne=flushed\n", &why)) << why;
  EXPECT_EQ(Slurp(outside_ / "a.ini"), "[s]\ne=secret\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "etc" / "a.ini"));
}

TEST_F(Swap, CreateAfterTheDirectoryBecameALinkCreatesNothingOutside) {
  SwapDirectory();
  fs::remove(outside_ / "a.ini");
  auto res = ResolveUnderRoot(root_, "/etc/new.ini", true);
  EXPECT_NE(res.code, QEL_SUCCESS);  // the check itself sees the link lead out
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(Swap, LinksInsideTheRootStillWork) {
  fs::create_directory_symlink(root_ / "etc", root_ / "alias");
  auto res = ResolveUnderRoot(root_, "/alias/a.ini", false);
  ASSERT_EQ(res.code, QEL_SUCCESS) << res.why;
  std::string text, why;
  ASSERT_TRUE(ReadFile(root_, res.real, &text, &why)) << why;
  EXPECT_EQ(text, "[s]\ne=inside\n");
  ASSERT_TRUE(ReplaceFile(root_, res.real, "x=1\n", &why)) << why;
  EXPECT_EQ(Slurp(root_ / "etc" / "a.ini"), "x=1\n");
}

}  // namespace
