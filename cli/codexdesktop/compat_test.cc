// Compatibility mode against a stand-in ChatGPT.app under the test root whose
// bundled CLI is a one-line fake printing a version text, and the managed
// preferences written where the device's profile would put them.
#include "cli/codexdesktop/compat.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/codexdesktop/builds.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using test::desktop::WriteInfoPlist;
using ::testing::HasSubstr;
using ::testing::Pair;

class CodexDesktopCompatTest : public ::testing::Test {
 protected:
  fs::path Contents() const { return root_.Path() / "Applications/ChatGPT.app/Contents"; }
  fs::path Plist() const { return Contents() / "Info.plist"; }

  void Executable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    WriteFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }
  // A bundle whose CLI prints `version`.
  void Bundle(const std::string& version) {
    Executable(Contents() / "MacOS/ChatGPT", "#!/bin/sh\n");
    WriteInfoPlist(Contents(), "com.openai.codex");
    Executable(Contents() / "Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
               "#!/bin/sh\necho '" + version + "'\n");
  }
  // The managed preferences with "codex_desktop_unreviewed_builds" set to
  // `value`, or a file without that key.
  void ManagedPrefs(const std::optional<std::string>& value) {
    const fs::path path = root_.Path() / "Library/Managed Preferences/ai.kestrova.cli.plist";
    fs::create_directories(path.parent_path());
    std::string dict = "<key>org_hint</key><string>acme</string>";
    if (value) dict += "<key>codex_desktop_unreviewed_builds</key><string>" + *value + "</string>";
    WriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                        dict + "</dict></plist>\n");
  }

  TempDir root_;
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
};

TEST_F(CodexDesktopCompatTest, InstallForSessionSetsOnlyNewerBuildsApart) {
  Bundle("codex-cli 0.169.1");
  ASSERT_OK_AND_ASSIGN(CodexDesktopSessionInstall reviewed,
                       CodexDesktopInstallForSession(Plist().string()));
  EXPECT_EQ(reviewed.cli.version, "codex-cli 0.169.1");
  EXPECT_FALSE(reviewed.unreviewed.has_value());

  Bundle("codex-cli 0.177.3");
  ASSERT_OK_AND_ASSIGN(CodexDesktopSessionInstall newer,
                       CodexDesktopInstallForSession(Plist().string()));
  ASSERT_TRUE(newer.unreviewed.has_value());
  const auto* marker = newer.unreviewed->As<CodexDesktopUnreviewedBuild>();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->version, "codex-cli 0.177.3");
  EXPECT_EQ(newer.cli.entry.version, SupportedCodexDesktopCLIs().front().version);
  EXPECT_THAT(newer.unreviewed->Message(), HasSubstr("newer than this Kestrova supports"));

  // Older, in-between and unreadable builds end the launch; none of them is
  // a compatibility case.
  struct Case {
    std::string version;
    std::string message;
  } cases[] = {
      {"codex-cli 0.150.0", "older than Kestrova supports (oldest supported: codex-cli 0.153.4)"},
      {"codex-cli 0.168.0", "which Kestrova has not reviewed (supported: codex-cli "},
      {"codex-cli next", "which Kestrova has not reviewed (supported: codex-cli "},
  };
  for (const Case& c : cases) {
    Bundle(c.version);
    auto r = CodexDesktopInstallForSession(Plist().string());
    ASSERT_FALSE(r.has_value()) << c.version;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message)) << c.version;
    EXPECT_EQ(r.error().As<CodexDesktopUnreviewedBuild>(), nullptr) << c.version;
  }
}

TEST_F(CodexDesktopCompatTest, Decision) {
  const lib::base::Error unreviewed = CodexDesktopUnreviewedBuildError(
      "codex-cli 0.177.3", lib::base::Error("Codex Desktop bundles codex-cli 0.177.3, which is "
                                            "newer than this Kestrova supports"));
  const std::string device = unreviewed.Message() +
                             "; your IT team does not allow Codex Desktop versions Kestrova has "
                             "not reviewed on this device";
  const std::string org = unreviewed.Message() +
                          ". Alternatively, a Kestrova admin can allow Codex Desktop versions "
                          "Kestrova has not reviewed in the Codex client settings";
  struct Case {
    const char* name;
    bool write_prefs;
    std::optional<std::string> pref;
    bool org_allows;
    std::string want;  // "" means allowed
  } cases[] = {
      {"no managed preferences, organisation allows", false, std::nullopt, true, ""},
      {"no managed preferences, organisation silent", false, std::nullopt, false, org},
      {"key absent", true, std::nullopt, true, ""},
      {"blank value is unset", true, " \t ", true, ""},
      {"blank value, organisation silent", true, "", false, org},
      {"any text forbids, even allow", true, "allow", true, device},
      {"block", true, "block", true, device},
      {"device refusal first", true, "no", false, device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Path() / "Library");
    if (c.write_prefs) ManagedPrefs(c.pref);
    runtimecaps::RuntimeCapabilities caps;
    caps.UnreviewedDesktopBuilds = c.org_allows;
    lib::base::Status st = AllowUnreviewedCodexDesktop(unreviewed, caps);
    if (c.want.empty()) {
      EXPECT_OK(st);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(st.error().Is(unreviewed));
    const auto* marker = st.error().As<CodexDesktopUnreviewedBuild>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->version, "codex-cli 0.177.3");
  }

  // An unreadable preferences file counts as not set.
  fs::create_directories(root_.Path() / "Library/Managed Preferences");
  WriteFile(root_.Path() / "Library/Managed Preferences/ai.kestrova.cli.plist", "<plist");
  runtimecaps::RuntimeCapabilities allow;
  allow.UnreviewedDesktopBuilds = true;
  EXPECT_OK(AllowUnreviewedCodexDesktop(unreviewed, allow));
}

TEST(CodexDesktopCompatNotice, Text) {
  EXPECT_EQ(CodexDesktopCompatibilityNotice("codex-cli 0.177.3", "codex-cli 0.171.0-alpha.13.2"),
            "Codex Desktop bundles codex-cli 0.177.3, which Kestrova hasn't reviewed. Your "
            "organization allows it, so it runs under the rules for codex-cli 0.171.0-alpha.13.2, "
            "the newest reviewed version. Some new features may not work until Kestrova is "
            "updated.");
}

TEST(DesktopCLIRequestFields, Members) {
  EXPECT_EQ(DesktopCLIRequestFields(std::nullopt), std::nullopt);
  EXPECT_EQ(DesktopCLIRequestFields(DesktopCLIReport{.version = "", .reviewed = true}),
            std::nullopt);
  auto reviewed =
      DesktopCLIRequestFields(DesktopCLIReport{.version = "codex-cli 0.169.1", .reviewed = true});
  ASSERT_TRUE(reviewed.has_value());
  EXPECT_THAT(*reviewed,
              ::testing::ElementsAre(Pair("desktop_cli_version", "\"codex-cli 0.169.1\""),
                                     Pair("desktop_cli_reviewed", "true")));
  auto unreviewed = DesktopCLIRequestFields(
      DesktopCLIReport{.version = "codex-cli \"0.177\" <3>", .reviewed = false});
  ASSERT_TRUE(unreviewed.has_value());
  EXPECT_THAT(*unreviewed,
              ::testing::ElementsAre(
                  Pair("desktop_cli_version", "\"codex-cli \\\"0.177\\\" \\u003c3\\u003e\""),
                  Pair("desktop_cli_reviewed", "false")));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
