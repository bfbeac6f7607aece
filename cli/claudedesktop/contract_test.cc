// The adapter-contract check over asset folders and archives packed by the
// real asar packer, and the asar reader over hand-made hostile archives.
#include "cli/claudedesktop/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/desktopcommon/asar.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::claudedesktop {

using desktopcommon::kErrStopWalkingAssets;
using desktopcommon::ReadAsarFile;
using desktopcommon::WalkClaudeDesktopAssetsArchive;
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// Every marker, each followed by a blank, with `except` left out.
std::string Markers(const std::vector<std::string_view>& except = {}, bool managed = true) {
  std::string out;
  auto add = [&](std::span<const ContractCapability> table) {
    for (const ContractCapability& c : table) {
      if (std::find(except.begin(), except.end(), c.name) != except.end()) continue;
      out += std::string(c.marker) + " ";
    }
  };
  add(BaseContract());
  if (managed) add(ManagedContract());
  return out;
}

std::string ErrorOf(const lib::base::Status& s) { return s ? "" : s.error().Message(); }

class ContractTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path resources_ = dir_.Path() / "Resources";
  fs::path assets_ = resources_ / "ion-dist/assets/v1";

  void Assets(const std::string& text) { WriteFile(assets_ / "main.js", text); }
  std::string Check(std::string_view version, bool managed = false, std::string_view build = "1") {
    return ErrorOf(ValidateClaudeDesktopContractFor(version, build, resources_.string(), managed));
  }
};

TEST_F(ContractTest, VersionsAgainstTheMinimum) {
  Assets(Markers());
  struct Case {
    std::string_view version;
    std::string want;  // "" passes
  } cases[] = {
      {"3.1623.0", ""},
      {"3.1623.0.1", ""},
      {"4.0.0", ""},
      {"3.1622.9", "Claude Desktop 3.1622.9 predates the governed adapter minimum 3.1623.0"},
      {"3.1623",
       "inspect Claude Desktop version \"3.1623\": expected at least three numeric components"},
      {"3.1a.0",
       "inspect Claude Desktop version \"3.1a.0\": component \"1a\" is not a "
       "non-negative integer"},
      {"3.-1.0",
       "inspect Claude Desktop version \"3.-1.0\": component \"-1\" is not a "
       "non-negative integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.version), c.want) << c.version;
  EXPECT_EQ(Check("3.1623.0", false, "  "), "Claude Desktop build identifier is empty");
}

TEST_F(ContractTest, MissingCapabilitiesAreNamedInByteOrder) {
  Assets(Markers({"gateway base URL", "Cowork egress hosts"}));
  EXPECT_EQ(Check("3.1623.0"),
            "Claude Desktop 3.1623.0 does not satisfy the governed adapter contract; missing "
            "capabilities: Cowork egress hosts, gateway base URL");
}

TEST_F(ContractTest, ManagedNeedsTheCredentialHelperArguments) {
  Assets(Markers({"credential helper arguments"}));
  EXPECT_EQ(Check("3.1623.0", /*managed=*/false), "");
  EXPECT_EQ(Check("3.1623.0", /*managed=*/true),
            "Claude Desktop 3.1623.0 does not satisfy the governed adapter contract; missing "
            "capabilities: credential helper arguments");
}

TEST_F(ContractTest, AMarkerSplitAcrossTwoFilesIsNotFound) {
  const std::string all = Markers({"gateway base URL"});
  WriteFile(assets_ / "a.js", all + "flatKey:\"inferenceGateway");
  WriteFile(assets_ / "b.js", "BaseUrl\"");
  // Only ".js" files count.
  WriteFile(assets_ / "c.json", "flatKey:\"inferenceGatewayBaseUrl\"");
  EXPECT_THAT(Check("3.1623.0"), HasSubstr("missing capabilities: gateway base URL"));
}

TEST_F(ContractTest, NeitherFolderNorArchive) {
  fs::create_directories(resources_);
  EXPECT_EQ(Check("3.1623.0"),
            "inspect Claude Desktop managed-profile schema: neither " + assets_.string() + " nor " +
                (resources_ / "ion-dist.asar").string() + " is readable: stat " +
                (resources_ / "ion-dist.asar").string() + ": no such file or directory");
}

TEST_F(ContractTest, FolderAndArchiveAgree) {
  // The markers spread over nested files, one of them left unpacked.
  const fs::path src = dir_.Path() / "src";
  const std::string markers = Markers({"Desktop home", "artifacts switch"});
  const size_t cut = markers.find(' ', markers.size() / 2);
  WriteFile(src / "assets/v1/a.js", markers.substr(0, cut));
  WriteFile(src / "assets/v1/sub/b.js", markers.substr(cut));
  WriteFile(src / "assets/v1/unpacked.js", "flatKey:\"desktopHome\"");
  WriteFile(src / "assets/v1/z.css", "flatKey:\"artifactsEnabled\"");
  const std::string want =
      "Claude Desktop 3.1623.0 does not satisfy the governed adapter contract; missing "
      "capabilities: artifacts switch";

  fs::create_directories(resources_ / "ion-dist");
  fs::copy(src, resources_ / "ion-dist", fs::copy_options::recursive);
  EXPECT_EQ(Check("3.1623.0", true), want);

  fs::remove_all(resources_ / "ion-dist");
  ASSERT_OK(test::desktop::PackAsar(src, resources_ / "ion-dist.asar", "unpacked.js"));
  ASSERT_TRUE(fs::exists(resources_ / "ion-dist.asar.unpacked/assets/v1/unpacked.js"));
  EXPECT_EQ(Check("3.1623.0", true), want);

  // Once everything is there the walk ends early and passes.
  WriteFile(src / "assets/v1/sub/c.js", "flatKey:\"artifactsEnabled\"");
  ASSERT_OK(test::desktop::PackAsar(src, resources_ / "ion-dist.asar", "unpacked.js"));
  EXPECT_EQ(Check("3.1623.0", true), "");
}

TEST(ClaudeDesktopInstall, ReadsTheBundleUnderTheRoot) {
  TempDir root;
  lib::testing::ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  const std::string plist = (root.Path() / "Applications/Claude.app/Contents/Info.plist").string();
  EXPECT_EQ(
      ErrorOf(ValidateClaudeDesktopInstallFor(plist, false)),
      "Claude Desktop is not installed at " + (root.Path() / "Applications/Claude.app").string());

  ASSERT_OK_AND_ASSIGN(fs::path contents,
                       test::desktop::MakeFakeClaudeApp(root.Path(), {.version = "3.1622.9"}));
  WriteFile(contents / "Resources/ion-dist/assets/v1/x.js", Markers());
  EXPECT_EQ(ErrorOf(ValidateClaudeDesktopInstallFor(plist, false)),
            "Claude Desktop 3.1622.9 predates the governed adapter minimum 3.1623.0");
  ASSERT_OK(test::desktop::MakeFakeClaudeApp(root.Path(), {.version = "3.1700.2", .build = "9"}));
  EXPECT_OK(ValidateClaudeDesktopInstallFor(plist, true));

  WriteFile(contents / "Info.plist", "<plist><dict></dict></plist>");
  EXPECT_THAT(ErrorOf(ValidateClaudeDesktopInstallFor(plist, false)),
              HasSubstr("inspect Claude Desktop version: "));
}

// --- the reader over archives ---

void PutLE32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// An archive as the packer lays it out: the index, padded to four bytes,
// then `data`. `declared_json` replaces the index's length field.
std::string HandArchive(const std::string& index, const std::string& data,
                        std::optional<uint32_t> declared_json = std::nullopt) {
  const uint32_t padded = static_cast<uint32_t>((index.size() + 3) / 4 * 4);
  std::string b;
  PutLE32(b, 4);
  PutLE32(b, padded + 8);
  PutLE32(b, padded + 4);
  PutLE32(b, declared_json.value_or(static_cast<uint32_t>(index.size())));
  b += index;
  b.resize(16 + padded, '\0');
  return b + data;
}

class AsarTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path archive_ = dir_.Path() / "Resources/ion-dist.asar";

  void Write(const std::string& bytes) { WriteFile(archive_, bytes); }
  std::string Read(std::string_view member, uint64_t largest = 1 << 20) {
    auto r = ReadAsarFile(archive_.string(), member, largest);
    return r ? "bytes:" + *r : r.error().Message();
  }
  std::string Walk(std::vector<std::string>* seen = nullptr) {
    return ErrorOf(WalkClaudeDesktopAssetsArchive(archive_.string(), [&](std::string_view b) {
      if (seen) seen->emplace_back(b);
      return lib::base::Ok();
    }));
  }
};

TEST_F(AsarTest, ImplausibleHeadersAreRefusedBeforeReading) {
  const std::string a = archive_.string();
  Write(HandArchive("{}", "", 0x4000001));
  EXPECT_EQ(Read("x"), "read " + a + " header: implausible header length 67108865");
  EXPECT_EQ(Walk(), "read " + a + " header: implausible header length 67108865");
  // Even a file long enough to hold it may not declare more than 64 MiB.
  fs::resize_file(archive_, 0x4000000 + 64);
  EXPECT_EQ(Read("x"), "read " + a + " header: implausible header length 67108865");
  Write(HandArchive("{}", "", 1000));
  EXPECT_EQ(Read("x"), "read " + a + " header: implausible header length 1000");
  Write("abc");
  EXPECT_EQ(Read("x"), "read " + a + " header: unexpected EOF");
  Write(HandArchive("{\"files\":", ""));
  EXPECT_THAT(Read("x"), HasSubstr("parse " + a + " header: "));
  Write(HandArchive(R"({"files":{"x":{"size":"1","offset":"0"}}})", "ab"));
  EXPECT_EQ(Read("x"), "parse " + a + " header: entry x: size is not an integer");
  Write(HandArchive(R"({"files":{}})", ""));
  EXPECT_EQ(Walk(), a + " has no assets/v1 directory");
}

TEST_F(AsarTest, PositionsAreCheckedAgainstTheArchiveLength) {
  const std::string a = archive_.string();
  const std::string outside = a + ": entry f lies outside the archive";
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {R"("size":4,"offset":"0")", "bytes:data"},
      {R"("size":0,"offset":"4")", "bytes:"},
      {R"("size":1,"offset":"4")", outside},
      {R"("size":5,"offset":"0")", outside},
      {R"("size":-1,"offset":"0")", outside},
      {R"("size":1,"offset":"-1")", outside},
      {R"("size":1,"offset":"")", outside},
      {R"("size":1)", outside},
      {R"("size":1,"offset":"99999999999999999999")", outside},
      // The sum of offset and size wraps around to 4.
      {R"("size":8446744073709551621,"offset":"9999999999999999999")", outside},
      {R"("size":9223372036854775807,"offset":"9223372036854775807")", outside},
  };
  for (const Case& c : cases) {
    Write(HandArchive(R"({"files":{"f":{)" + c.entry + "}}}", "data"));
    EXPECT_EQ(Read("f"), c.want) << c.entry;
  }
}

TEST_F(AsarTest, SizeLimitIsInclusive) {
  Write(HandArchive(R"({"files":{"d":{"files":{"f":{"size":4,"offset":"0"}}}}})", "data"));
  EXPECT_EQ(Read("d/f", 4), "bytes:data");
  EXPECT_EQ(Read("d/f", 3), archive_.string() + ": d/f is larger than 3 bytes");
  EXPECT_EQ(Read("d/g"), archive_.string() + " has no d/g");
  EXPECT_EQ(Read("d/f/x"), archive_.string() + " has no d/f/x");
}

TEST_F(AsarTest, UnpackedNamesThatLeaveTheUnpackedFolderAreRefused) {
  // Beside the archive's folder: what a name climbing out of
  // "<archive>.unpacked/assets/v1" would reach.
  WriteFile(dir_.Path() / "secret.js", "secret");
  WriteFile(dir_.Path() / "Resources/secret.js", "secret");
  const std::string outside_of = (dir_.Path() / "Resources").string() + ": entry ";
  struct Case {
    std::string files;  // the members of assets/v1
    std::string member;
  } cases[] = {
      {R"("../../../secret.js":{"unpacked":true,"size":6})", "assets/v1/../../../secret.js"},
      {R"("..":{"files":{"..":{"files":{"..":{"files":{"secret.js":{"unpacked":true}}}}}}})",
       "assets/v1/../../../secret.js"},
      {R"("":{"files":{"x.js":{"unpacked":true}}})", "assets/v1//x.js"},
      {R"(".":{"files":{"x.js":{"unpacked":true}}})", "assets/v1/./x.js"},
  };
  for (const Case& c : cases) {
    Write(HandArchive(R"({"files":{"assets":{"files":{"v1":{"files":{)" + c.files + "}}}}}}", ""));
    std::vector<std::string> seen;
    EXPECT_EQ(Walk(&seen), outside_of + c.member + " lies outside the archive") << c.files;
    EXPECT_THAT(seen, ::testing::IsEmpty());
  }
}

TEST_F(AsarTest, PackedArchiveMembers) {
  const fs::path src = dir_.Path() / "src";
  WriteFile(src / "package.json", R"({"name":"x"})");
  WriteFile(src / "assets/v1/b.js", "B");
  WriteFile(src / "assets/v1/a/a.js", "A");
  WriteFile(src / "assets/v1/unpacked.js", "U");
  WriteFile(src / "assets/v1/c.txt", "C");
  fs::create_symlink("b.js", src / "assets/v1/link.js");
  ASSERT_OK(test::desktop::PackAsar(src, archive_, "unpacked.js"));

  EXPECT_EQ(Read("package.json"), R"(bytes:{"name":"x"})");
  const std::string a = archive_.string();
  EXPECT_EQ(Read("assets/v1"), a + ": assets/v1 is not a packed file");
  EXPECT_EQ(Read("assets/v1/link.js"), a + ": assets/v1/link.js is not a packed file");
  EXPECT_EQ(Read("assets/v1/unpacked.js"), a + ": assets/v1/unpacked.js is not a packed file");

  // Name order, folders walked where they come, links and other files skipped.
  std::vector<std::string> seen;
  EXPECT_EQ(Walk(&seen), "");
  EXPECT_THAT(seen, ::testing::ElementsAre("A", "B", "U"));

  // A visit's error ends the walk; the stop value is the walker's to turn into success.
  int calls = 0;
  auto stopped = WalkClaudeDesktopAssetsArchive(a, [&](std::string_view) -> lib::base::Status {
    ++calls;
    return lib::base::Fail(kErrStopWalkingAssets);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrStopWalkingAssets));

  fs::remove(dir_.Path() / "Resources/ion-dist.asar.unpacked/assets/v1/unpacked.js");
  EXPECT_THAT(Walk(), HasSubstr("unpacked.js"));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
