#include "internal/fsutil/fsutil.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::fsutil {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;

int ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

bool HasTempLeftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(WriteFileAtomicTest, ReplacesContentAndSetsExactMode) {
  TempDir dir;
  fs::path p = dir.Path() / "config.toml";
  lib::testing::WriteFile(p, "old");
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new content", 0600));
  EXPECT_EQ(ReadFile(p), "new content");
  EXPECT_EQ(ModeOf(p), 0600);
  EXPECT_FALSE(HasTempLeftovers(dir.Path()));
}

TEST(WriteFileAtomicTest, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  fs::path p = dir.Path() / "absent" / "x.json";
  auto s = WriteFileAtomic(p, "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create temp file: "));
  EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
}

TEST(WriteFileAtomicTest, FailedRenameLeavesOldFileAndNoTemp) {
  TempDir dir;
  // The destination is a non-empty folder, so the rename must fail.
  fs::path p = dir.Path() / "dest";
  fs::create_directories(p / "inner");
  auto s = WriteFileAtomic(p, "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rename temp file: ")) << s.error().Message();
  EXPECT_TRUE(fs::is_directory(p / "inner"));
  EXPECT_FALSE(HasTempLeftovers(dir.Path()));
}

TEST(ReadFileTest, MissingFileIsNotExist) {
  TempDir dir;
  auto r = fsutil::ReadFile(dir.Path() / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::fsutil
