/*
 * Runs the approval store against real files in a temporary folder and checks both the returned
 * values and the bytes, order and modes on disk. Each test gets its own folder, a small script as
 * the executable and a store path whose file does not exist yet. Most tests fill the store through
 * Trust, then read it back through Load or as raw text.
 */
#include "internal/localapproval/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/fifo.h"
#include "lib/testing/testing.h"

namespace kestrova::localapproval {
namespace {

namespace fs = std::filesystem;

using lib::testing::ReadWithFIFOAt;

class LocalApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trust has to create the cfg folder itself, which lets a test check the mode of that folder.
    path_ = (dir_.Path() / "cfg" / "local-mcp-approvals.json").string();
    exe_ = (dir_.Path() / "srv").string();
    lib::testing::WriteFile(exe_, "#!/bin/sh\necho hi\n");
  }
  // Trust takes the manifest in base64, while its digest covers the decoded JSON.
  std::string Manifest(const std::string& json) { return lib::base::Base64Encode(json); }
  lib::testing::TempDir dir_;
  std::string path_, exe_;
};

TEST_F(LocalApprovalTest, MissingAndEmptyFilesAreEmptyStores) {
  EXPECT_TRUE(Load(path_).value().empty());
  EXPECT_FALSE(Lookup(path_, "inst-1").value().has_value());
  lib::testing::WriteFile(path_, "");
  EXPECT_TRUE(Load(path_).value().empty());
  // Unlike an empty file, broken JSON must be an error and not an empty store.
  lib::testing::WriteFile(path_, "{not json");
  auto bad = Load(path_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse local approvals: "));
}

// A FIFO in place of the store is an error, not a wait for a writer.
TEST_F(LocalApprovalTest, FIFOInPlaceOfTheStoreDoesNotBlock) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  auto loaded = ReadWithFIFOAt(path_, [&] { return Load(path_); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Message().find("read local approvals: "), std::string::npos)
      << loaded.error().Message();
}

TEST_F(LocalApprovalTest, TrustPinsDigestsAndReplacesAtTheEnd) {
  ASSERT_TRUE(Trust(path_, "inst-1", exe_, Manifest("{\"a\":1}")));
  ASSERT_TRUE(Trust(path_, "inst-2", exe_, Manifest("{\"b\":2}")));
  // Trusting inst-1 again turns [inst-1, inst-2] into [inst-2, inst-1], with the digest of the new
  // manifest.
  auto again = Trust(path_, "inst-1", exe_, Manifest("{\"a\":3}"));
  ASSERT_TRUE(again) << again.error().Message();
  auto all = Load(path_).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].InstallationID, "inst-2");
  EXPECT_EQ(all[1].InstallationID, "inst-1");
  EXPECT_EQ(all[1].SHA256, lib::base::HexEncode(lib::crypto::Sha256("#!/bin/sh\necho hi\n")));
  EXPECT_EQ(all[1].ManifestSHA256, lib::base::HexEncode(lib::crypto::Sha256("{\"a\":3}")));

  std::string text = lib::testing::ReadFile(path_);
  // Fixes the two-space indent and the member order as well as the order of entries.
  EXPECT_TRUE(
      text.starts_with("{\n  \"approvals\": [\n    {\n      \"installation_id\": \"inst-2\",\n"))
      << text;
  EXPECT_EQ(text.back(), '}');  // no trailing line feed
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(LocalApprovalTest, RelativeExecutableIsStoredAbsolute) {
  std::string cwd = fs::current_path();
  fs::current_path(dir_.Path());
  auto a = Trust(path_, "inst-1", "srv", Manifest("{}"));
  // The working folder is restored before the assertion, because a failed ASSERT returns at once
  // and would leave later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Path, exe_);
}

TEST_F(LocalApprovalTest, FailuresLeaveTheStoreUntouched) {
  ASSERT_TRUE(Trust(path_, "inst-1", exe_, Manifest("{}")));
  std::string before = lib::testing::ReadFile(path_);
  // Everything but the ID is valid here, so only the ID check can fail.
  EXPECT_EQ(Trust(path_, "", exe_, Manifest("{}")).error().Message(),
            "installation ID is required");
  // "!!" is not base64. The executable is valid, so the error comes from the manifest.
  auto bad_manifest = Trust(path_, "inst-2", exe_, "!!");
  ASSERT_FALSE(bad_manifest);
  EXPECT_TRUE(bad_manifest.error().Message().starts_with(
      "installation manifest: invalid artifact manifest encoding: "));
  auto missing = Trust(path_, "inst-2", exe_ + ".gone", Manifest("{}"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("hash " + exe_ + ".gone: open "));
  // Comparing the full text also shows that inst-2 was not added by either failed call.
  EXPECT_EQ(lib::testing::ReadFile(path_), before);
}

TEST_F(LocalApprovalTest, UntrustRemovesOrLeavesFileAlone) {
  ASSERT_TRUE(Trust(path_, "inst-1", exe_, Manifest("{}")));
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // A file replaced by rename has another inode, so an equal inode shows that an unknown ID caused
  // no write.
  EXPECT_FALSE(Untrust(path_, "other").value());
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_TRUE(Untrust(path_, "inst-1").value());
  // Removing the last approval leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(lib::testing::ReadFile(path_), "{\n  \"approvals\": []\n}");
}

}  // namespace
}  // namespace kestrova::localapproval
