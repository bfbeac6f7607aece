#include "cli/codexdesktop/builds.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/codexdesktop/install.h"
#include "lib/base/semver.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::base::Error;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kList =
    "codex-cli 0.171.0-alpha.13.2, 0.171.0-alpha.13, 0.169.1, 0.169.0-alpha.11.1, "
    "0.167.0-alpha.4.1, 0.167.0-alpha.3.2, 0.166.0-alpha.6, 0.166.0-alpha.5.1, "
    "0.165.0-alpha.1.2, 0.164.0-alpha.11.1, 0.163.0-alpha.11.2, 0.163.0-alpha.11.1, "
    "0.163.0-alpha.11, 0.163.0-alpha.10.2, 0.162.0-alpha.17.2, 0.162.0-alpha.2, 0.160.1, 0.153.4";

// A one-line program printing `out` (printf format) and exiting with `code`.
std::string WriteFake(const fs::path& path, const std::string& out, int code = 0) {
  fs::create_directories(path.parent_path());
  WriteFile(path, "#!/bin/sh\nprintf '" + out + "'\nexit " + std::to_string(code) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

TEST(CodexDesktopBuildsTest, ListIsNewestFirstAndComplete) {
  EXPECT_EQ(SupportedCodexDesktopCLIList(), kList);
  auto all = SupportedCodexDesktopCLIs();
  ASSERT_EQ(all.size(), 18u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].pins_model_provider, i != 17) << all[i].version;
    if (i > 0) {
      EXPECT_GT(lib::base::CompareSemver(CodexCLISemver(all[i - 1].version),
                                         CodexCLISemver(all[i].version)),
                0)
          << all[i].version;
    }
  }
}

TEST(CodexDesktopBuildsTest, Semver) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"codex-cli 0.169.1", "v0.169.1"},
      {"  codex-cli   0.171.0-alpha.13.2 \n", "v0.171.0-alpha.13.2"},
      {"codex-cli v0.169.1", ""},
      {"codex-cli 01.2.3", ""},
      {"codex 0.169.1", ""},
      {"codex-cli", ""},
      {"0.169.1", ""},
      {"codex-cli 0.169.1 (build)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexCLISemver(c.text), c.want) << c.text;
}

// Each row is a program's answer run through the real version query.
TEST(CodexDesktopBuildsTest, ResolvesReportedVersions) {
  const std::string update = "update ChatGPT (ChatGPT menu > Check for Updates)";
  const struct {
    std::string printed;
    int entry;  // index of the resolved entry; -1: refused
    bool unreviewed;
    std::string error;  // the refusal, or the unreviewed error's text
  } cases[] = {
      {"codex-cli 0.169.1\\n", 2, false, ""},
      {"codex-cli 0.153.4", 17, false, ""},
      {"codex-cli 0.171.0-alpha.13.2", 0, false, ""},
      {"codex-cli 0.171.0", 0, true,
       "Codex Desktop bundles codex-cli 0.171.0, which is newer than this Kestrova supports "
       "(newest supported: codex-cli 0.171.0-alpha.13.2); update Kestrova (on a managed Mac your "
       "IT team installs Kestrova updates), then launch again"},
      {"codex-cli 0.171.0-alpha.14", 0, true, "newest supported: codex-cli 0.171.0-alpha.13.2"},
      {"codex-cli 0.170.0", -1, false,
       "Codex Desktop bundles codex-cli 0.170.0, which Kestrova has not reviewed (supported: " +
           kList + ")"},
      {"codex-cli 0.171.0-alpha.13.1", -1, false, "has not reviewed"},
      {"codex-cli 0.150.0", -1, false,
       "Codex Desktop bundles codex-cli 0.150.0, which is older than Kestrova supports (oldest "
       "supported: codex-cli 0.153.4); " +
           update + ", then launch again"},
      {"codex 9.0.0", -1, false,
       "Codex Desktop bundles codex 9.0.0, which Kestrova has not reviewed"},
      {"codex-cli 0.169.1 ", 2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    TempDir dir;
    std::string cli = WriteFake(dir.Path() / "codex", c.printed);
    auto got = ResolveCodexDesktopCLIAt({cli}, "/Applications/ChatGPT.app");
    if (c.entry < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->path, cli);
    EXPECT_EQ(got->entry.version, SupportedCodexDesktopCLIs()[c.entry].version);
    EXPECT_EQ(got->unreviewed, c.unreviewed);
    EXPECT_EQ(got->error.has_value(), c.unreviewed);
    if (c.unreviewed) {
      EXPECT_THAT(got->error->Message(), HasSubstr(c.error));
      const auto* marker = got->error->As<CodexDesktopUnreviewedBuild>();
      ASSERT_NE(marker, nullptr);
      EXPECT_EQ(marker->version, got->version);
    }
  }
}

TEST(CodexDesktopBuildsTest, UnreviewedErrorCarriesItsCause) {
  Error cause = UnsupportedCodexDesktopCLIError("codex-cli 1.0.0");
  Error err = CodexDesktopUnreviewedBuildError("codex-cli 1.0.0", cause);
  EXPECT_EQ(err.Message(), cause.Message());
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(cause.As<CodexDesktopUnreviewedBuild>(), nullptr);
}

TEST(CodexDesktopBuildsTest, CandidatesInOrder) {
  TempDir dir;
  const fs::path first = dir.Path() / "a" / "codex";
  fs::create_directories(first);  // a folder where a program should be
  std::string second = WriteFake(dir.Path() / "b" / "codex", "codex-cli 0.169.1");
  std::string third = WriteFake(dir.Path() / "c" / "codex", "codex-cli 0.153.4");
  ASSERT_OK_AND_ASSIGN(
      auto got, ResolveCodexDesktopCLIAt(
                    {(dir.Path() / "missing").string(), first.string(), second, third}, "/app"));
  EXPECT_EQ(got.path, second);
  EXPECT_EQ(got.version, "codex-cli 0.169.1");

  auto none = ResolveCodexDesktopCLIAt({first.string()}, "/Applications/ChatGPT.app");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "Codex Desktop at /Applications/ChatGPT.app has no bundled Codex CLI where Kestrova "
            "expects one; update ChatGPT (ChatGPT menu > Check for Updates), or ask your IT team "
            "whether this Codex Desktop version is supported");
}

// A refused or failing first program ends the search: the application runs
// that one, so a good program behind it proves nothing.
TEST(CodexDesktopBuildsTest, FirstProgramDecides) {
  TempDir dir;
  std::string good = WriteFake(dir.Path() / "good", "codex-cli 0.169.1");
  std::string failing = WriteFake(dir.Path() / "failing", "oops", 3);
  auto got = ResolveCodexDesktopCLIAt({failing, good}, "/app");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "Codex Desktop bundled CLI " + failing + " did not report its version: exit status 3");

  std::string old = WriteFake(dir.Path() / "old", "codex-cli 0.150.0");
  auto refused = ResolveCodexDesktopCLIAt({old, good}, "/app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("older than Kestrova supports"));
}

TEST(CodexDesktopBuildsTest, VersionQueryPassesOnLocationFailure) {
  ScopedOverride locations(
      InstalledCodexDesktopCLILocationsSeam(),
      []() -> Result<CodexDesktopCLILocations> { return lib::base::Fail("no locations here"); });
  auto got = ResolveCodexDesktopCLI();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no locations here");
}

TEST(CodexDesktopProxyLinkTest, LinksOnceAndNamesTheFailure) {
  TempDir dir;
  const std::string exe = (dir.Path() / "kestrova").string();
  ASSERT_OK_AND_ASSIGN(std::string link, LinkCodexDesktopProxy(exe, dir.Path().string()));
  EXPECT_EQ(link, (dir.Path() / "codex").string());
  EXPECT_EQ(fs::read_symlink(link).string(), exe);
  auto again = LinkCodexDesktopProxy(exe, dir.Path().string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "create managed Codex Desktop CLI proxy: symlink " + exe +
                                         " " + link + ": File exists");
}

// The report against a stand-in bundle under the test root.
class CodexDesktopReportTest : public ::testing::Test {
 protected:
  void Install(const std::string& printed, const std::string& plist_extra = "") {
    const fs::path contents = root_.Path() / "Applications/ChatGPT.app/Contents";
    WriteFake(contents / "MacOS/ChatGPT", "");
    WriteFile(contents / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.openai.codex</string>" +
                  plist_extra + "</dict></plist>\n");
    WriteFake(contents / "Resources/codex", printed);
  }
  std::string Report(lib::base::Status* status) {
    std::ostringstream out;
    *status = ReportCodexDesktopBuild(out);
    return out.str();
  }
  TempDir root_;
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
  const std::string list_line_ = "Supported bundled CLIs, newest first: " + kList;
};

TEST_F(CodexDesktopReportTest, NotInstalled) {
  lib::base::Status status;
  EXPECT_EQ(Report(&status),
            "Codex Desktop: not installed at /Applications/ChatGPT.app\n" + list_line_ + "\n");
  EXPECT_OK(status);
}

TEST_F(CodexDesktopReportTest, Verdicts) {
  const std::string versions =
      "<key>CFBundleShortVersionString</key><string>26.1</string>"
      "<key>CFBundleVersion</key><string>42</string>";
  const struct {
    std::string printed, plist, want_head;
    bool ok;
    std::string last_line;
  } cases[] = {
      {"codex-cli 0.169.1", versions,
       "Codex Desktop: 26.1 (build 42), bundled codex-cli 0.169.1\nStatus: supported\n", true, ""},
      {"codex-cli 0.169.1", "<key>CFBundleShortVersionString</key><string>26.1</string>",
       "Codex Desktop: 26.1, bundled codex-cli 0.169.1\nStatus: supported\n", true, ""},
      {"codex-cli 0.169.1", "",
       "Codex Desktop: version unknown, bundled codex-cli 0.169.1\nStatus: supported\n", true, ""},
      {"codex-cli 0.172.0", versions,
       "Codex Desktop: 26.1 (build 42), bundled codex-cli 0.172.0\nStatus: newer than this "
       "Kestrova "
       "supports (launches only if the organization allows unreviewed builds)\n",
       false,
       "Codex Desktop bundles codex-cli 0.172.0, which is newer than this Kestrova supports"},
      {"codex-cli 0.150.0", versions, "Codex Desktop: 26.1 (build 42)\nStatus: not supported\n",
       false, "Codex Desktop bundles codex-cli 0.150.0, which is older than Kestrova supports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed + c.plist);
    Install(c.printed, c.plist);
    lib::base::Status status;
    std::string out = Report(&status);
    if (c.ok) {
      EXPECT_OK(status);
      EXPECT_EQ(out, c.want_head + list_line_ + "\n");
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(),
              "the installed Codex Desktop is not a build this Kestrova supports");
    EXPECT_THAT(out, StartsWith(c.want_head + list_line_ + "\n" + c.last_line));
    EXPECT_THAT(out, EndsWith("then launch again\n"));
  }
}

TEST_F(CodexDesktopReportTest, WriteFailureJoinsTheRefusal) {
  Install("codex-cli 0.150.0");
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto status = ReportCodexDesktopBuild(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), HasSubstr("write the Codex Desktop build report"));
  EXPECT_THAT(status.error().Message(),
              HasSubstr("the installed Codex Desktop is not a build this Kestrova supports"));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
