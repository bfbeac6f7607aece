// The install check against a stand-in ChatGPT.app under the test root whose
// bundled CLI runs a real Codex CLI from test/peers.
#include "cli/codexdesktop/install.h"

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// Builds a small application tree in a temporary folder and runs the install check, the installed
// and version lookups and the build report on it. KESTROVA_TEST_ROOT points the code under test at
// that tree. A test lays down a property list with Bundle and a CLI script with Wrapper, then
// compares the path, the version and the table entry the check chose. Since the script starts an
// actual CLI through node, the version strings come from running it and not from the fixture.
class CodexDesktopInstallTest : public ::testing::Test {
 protected:
  fs::path Contents() const { return root_.Path() / "Applications/ChatGPT.app/Contents"; }
  fs::path Plist() const { return Contents() / "Info.plist"; }
  // The check looks for the bundled CLI in two places. This is the one most tests fill;
  // FolderAtFirstLocationUsesSecond covers moving on to SecondCLI.
  fs::path FirstCLI() const {
    return Contents() / "Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
  }
  fs::path SecondCLI() const { return Contents() / "Resources/codex"; }

  void Executable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    WriteFile(path, text);
    // Without the execute bit the check could not run the script to ask for its version.
    fs::permissions(path, fs::perms::owner_all);
  }
  void Bundle(const std::string& bundle_id) {
    // Goes before the property list because it also creates Contents, the folder the list is
    // written into.
    Executable(Contents() / "MacOS/ChatGPT", "#!/bin/sh\n");
    // The short version 26.1 and the bundle version 42 come back from the lookup as "26.1 (build
    // 42)".
    WriteFile(Plist(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>" +
                  bundle_id +
                  "</string><key>CFBundleShortVersionString</key><string>26.1</string>"
                  "<key>CFBundleVersion</key><string>42</string></dict></plist>\n");
  }
  // A wrapper at `at` running the peer CLI `peer` (codex-0153, codex-0169,
  // codex-0177).
  void Wrapper(const fs::path& at, const std::string& peer) {
    const fs::path js =
        lib::testing::SourceDir() / "test/peers/node_modules" / peer / "bin/codex.js";
    // A missing peer package is reported with its path. The assertion leaves only this helper, so
    // the test body still runs on.
    ASSERT_TRUE(fs::exists(js)) << js;
    // exec puts node in the shell's place, and the quoted "$@" passes the arguments on unchanged.
    Executable(at, "#!/bin/sh\nexec node '" + js.string() + "' \"$@\"\n");
  }

  // Must stay above env_: members are built in order of declaration, and env_ reads this folder's
  // path.
  TempDir root_;
  lib::testing::ScopedEnv env_{{{"KESTROVA_TEST_ROOT", root_.Path().string()}}};
};

TEST_F(CodexDesktopInstallTest, ReviewedBuild) {
  Bundle("com.openai.codex");
  Wrapper(FirstCLI(), "codex-0169");
  EXPECT_TRUE(CodexDesktopIsInstalled());
  ASSERT_OK_AND_ASSIGN(auto cli, ValidateCodexDesktopInstall(Plist().string()));
  EXPECT_EQ(cli.path, FirstCLI().string());
  EXPECT_EQ(cli.version, "codex-cli 0.169.1");
  // The table is newest first, so index 2 is the third newest entry. An entry added ahead of it
  // moves this index.
  EXPECT_EQ(cli.entry.version, SupportedCodexDesktopCLIs()[2].version);
  EXPECT_FALSE(cli.unreviewed);
  EXPECT_FALSE(cli.error.has_value());
  EXPECT_EQ(InstalledCodexDesktopAppVersion(), "26.1 (build 42)");

  std::ostringstream out;
  EXPECT_OK(ReportCodexDesktopBuild(out));
  EXPECT_EQ(out.str(),
            "Codex Desktop: 26.1 (build 42), bundled codex-cli 0.169.1\nStatus: supported\n"
            "Supported bundled CLIs, newest first: " +
                SupportedCodexDesktopCLIList() + "\n");
}

// The oldest reviewed build is the last entry, whose rules do not pin the
// model provider.
TEST_F(CodexDesktopInstallTest, OldestReviewedBuild) {
  Bundle("com.openai.codex");
  Wrapper(FirstCLI(), "codex-0153");
  ASSERT_OK_AND_ASSIGN(auto cli, ValidateCodexDesktopInstall(Plist().string()));
  EXPECT_EQ(cli.version, "codex-cli 0.153.4");
  // Guards the index below: 18 entries make 17 the last one. It also fails when the table grows,
  // which is the cue to move the index.
  ASSERT_EQ(SupportedCodexDesktopCLIs().size(), 18u);
  EXPECT_EQ(cli.entry.version, SupportedCodexDesktopCLIs()[17].version);
  EXPECT_FALSE(cli.entry.pins_model_provider);
  EXPECT_FALSE(cli.unreviewed);
  EXPECT_FALSE(cli.error.has_value());
  std::ostringstream out;
  EXPECT_OK(ReportCodexDesktopBuild(out));
  EXPECT_THAT(out.str(), HasSubstr("bundled codex-cli 0.153.4\nStatus: supported\n"));
}

TEST_F(CodexDesktopInstallTest, NewerBuildIsUnreviewed) {
  Bundle("com.openai.codex");
  Wrapper(FirstCLI(), "codex-0177");
  // A newer CLI is still a successful result. The objection travels in cli.error, and entry falls
  // back to the newest supported one, index 0.
  ASSERT_OK_AND_ASSIGN(auto cli, ValidateCodexDesktopInstall(Plist().string()));
  EXPECT_TRUE(cli.unreviewed);
  EXPECT_EQ(cli.version, "codex-cli 0.177.3");
  EXPECT_EQ(cli.entry.version, SupportedCodexDesktopCLIs()[0].version);
  ASSERT_TRUE(cli.error.has_value());
  const auto* marker = cli.error->As<CodexDesktopUnreviewedBuild>();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->version, "codex-cli 0.177.3");

  std::ostringstream out;
  // The report does two things for such a build: it writes the whole text, ending with the message
  // of cli.error, and it also returns a failure.
  auto status = ReportCodexDesktopBuild(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(),
            "the installed Codex Desktop is not a build this Kestrova supports");
  EXPECT_EQ(out.str(),
            "Codex Desktop: 26.1 (build 42), bundled codex-cli 0.177.3\n"
            "Status: newer than this Kestrova supports (launches only if the organization allows "
            "unreviewed builds)\n"
            "Supported bundled CLIs, newest first: " +
                SupportedCodexDesktopCLIList() + "\n" + cli.error->Message() + "\n");
}

TEST_F(CodexDesktopInstallTest, FolderAtFirstLocationUsesSecond) {
  Bundle("com.openai.codex");
  // Makes a folder where the CLI file belongs, so a check that only asked whether the path exists
  // would stop here.
  fs::create_directories(FirstCLI());
  Wrapper(SecondCLI(), "codex-0169");
  ASSERT_OK_AND_ASSIGN(auto cli, ValidateCodexDesktopInstall(Plist().string()));
  EXPECT_EQ(cli.path, SecondCLI().string());
  EXPECT_EQ(cli.version, "codex-cli 0.169.1");
}

// The steps share one tree and build on each other, so their order matters: no application, wrong
// identifier, unreadable list, then no CLI.
TEST_F(CodexDesktopInstallTest, Refusals) {
  const std::string mismatch =
      "Codex Desktop private adapter contract mismatch for CFBundleIdentifier (expected "
      "com.openai.codex)";
  auto missing = ValidateCodexDesktopInstall(Plist().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "Codex Desktop is not installed at /Applications/ChatGPT.app");
  EXPECT_FALSE(CodexDesktopIsInstalled());
  EXPECT_EQ(InstalledCodexDesktopAppVersion(), "");

  Bundle("com.openai.chat");
  // With a working CLI in place, the identifier is the only thing left to refuse.
  Wrapper(FirstCLI(), "codex-0169");
  auto other = ValidateCodexDesktopInstall(Plist().string());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), mismatch);

  // A list that cannot be parsed gives the same message as a wrong identifier.
  WriteFile(Plist(), "not a property list");
  auto unreadable = ValidateCodexDesktopInstall(Plist().string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), mismatch);

  // Puts a good list back, so that the missing CLI is the only cause. SecondCLI is not created in
  // this test.
  Bundle("com.openai.codex");
  fs::remove(FirstCLI());
  auto no_cli = ValidateCodexDesktopInstall(Plist().string());
  ASSERT_FALSE(no_cli.has_value());
  EXPECT_THAT(no_cli.error().Message(),
              HasSubstr("has no bundled Codex CLI where Kestrova expects one"));
  EXPECT_THAT(no_cli.error().Message(), HasSubstr(root_.Path().string()));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
