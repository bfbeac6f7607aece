// `update` and `update-gui` against the fake release service.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maintenance.h"
#include "cli/testkit/test_tree.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;
namespace {

namespace fs = std::filesystem;
using lib::base::ScopedOverride;
using ::testing::HasSubstr;
using ::testing::Not;

class UpdateCmdTest : public test::platform::PlatformSuite {
 protected:
  void SetUp() override {
    PlatformSuite::SetUp();
    if (HasFatalFailure()) return;
    std::map<std::string, std::optional<std::string>> vars;
    for (auto& [k, v] : Platform().Environment()) vars[k] = v;
    vars["HOME"] = home_.Path().string();
    env_.emplace(vars);
  }
  fs::path Home() const { return home_.Path(); }
  fs::path Versions() const { return Home() / ".kestrova/cli/versions"; }
  // What the installed program prints (the fake's packages are scripts).
  static std::string RunProgram(const fs::path& p) {
    std::string out;
    if (FILE* f = ::popen(p.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }

  lib::testing::TempDir home_;
  std::optional<lib::testing::ScopedEnv> env_;
  ScopedOverride<PrefsFunc> prefs_{managedPrefsSeam(), [] { return managedprefs::Prefs{}; }};
  ScopedOverride<ExecutablePathFunc> exe_{executablePathSeam(),
                                          [] { return std::string("/usr/bin/true"); }};
  ScopedOverride<InvocationNameFunc> argv0_{invocationNameSeam(),
                                            [] { return std::string("/opt/x/kestrova"); }};
};

TEST_F(UpdateCmdTest, CheckThenInstallAndLink) {
  Ran check = RunTree({"update", "--check"});
  ASSERT_TRUE(check.ok) << check.err;
  EXPECT_EQ(check.err,
            "Current version: dev\nChecking for updates...\nNew version available: 1.0.0\n");
  EXPECT_FALSE(fs::exists(Versions())) << "--check installs nothing";
  EXPECT_TRUE(Requests("/kestrova-cli/1.0.0/").empty()) << "nor downloads";

  Ran update = RunTree({"update"});
  ASSERT_TRUE(update.ok) << update.err;
  EXPECT_THAT(update.err, HasSubstr("Downloading 1.0.0...\nUpdated kestrova to 1.0.0\n"));
  const fs::path link = Home() / ".local/bin/kestrova";
  EXPECT_EQ(fs::read_symlink(link), Versions() / "kestrova/v1.0.0/kestrova");
  EXPECT_THAT(RunProgram(link), HasSubstr("kestrova 1.0.0 darwin-"));
  EXPECT_EQ(fs::read_symlink(Versions() / "kestrova/latest"), "v1.0.0");
  EXPECT_TRUE(fs::exists(Home() / ".kestrova/scripts")) << "wrapper scripts refreshed";

  // A development build is always offered the newest release; a build of
  // that release is up to date.
  Ran again = RunTree({"update"});
  ASSERT_TRUE(again.ok) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Updated kestrova to 1.0.0\n"));
  SetBuildVersion("1.0.0");
  Ran current = RunTree({"update"});
  SetBuildVersion("dev");
  EXPECT_THAT(current.err, HasSubstr("Current version: 1.0.0\nChecking for updates...\nAlready "
                                     "up to date.\n"));
}

TEST_F(UpdateCmdTest, ABadChecksumLeavesTheOldLink) {
  ASSERT_TRUE(RunTree({"update"}).ok);
  ASSERT_OK(PatchState(R"({"releases":{"kestrova-cli":{"latest":"1.1.0",
      "versions":["0.9.0","1.0.0","1.1.0"]},
      "bad_checksums":{"kestrova-1.1.0-darwin-amd64":"00","kestrova-1.1.0-darwin-arm64":"00"}}})"));
  Ran bad = RunTree({"update"});
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.err, HasSubstr("install update: checksum mismatch for kestrova"));
  EXPECT_EQ(fs::read_symlink(Home() / ".local/bin/kestrova"),
            Versions() / "kestrova/v1.0.0/kestrova");
  EXPECT_FALSE(fs::exists(Versions() / "kestrova/v1.1.0"));
}

TEST_F(UpdateCmdTest, RefusalsComeBeforeAnyRequest) {
  {
    ScopedOverride<PrefsFunc> managed(managedPrefsSeam(), [] {
      return managedprefs::Prefs{.Present = true, .UpdatesManaged = true};
    });
    for (const char* c : {"update", "update-gui"}) {
      Ran r = RunTree({c, "--check"});
      EXPECT_FALSE(r.ok) << c;
      EXPECT_THAT(r.err, HasSubstr("updates are managed by your organization's MDM; run "
                                   "`kestrova doctor` to see the managed configuration"));
    }
  }
  // The companion's own copy, reached through a link.
  const fs::path helpers = home_.Path() / "Kestrova.app/Contents/Helpers";
  fs::create_directories(helpers);
  lib::testing::WriteFile(helpers / "kestrova", "");
  fs::create_symlink(helpers / "kestrova", home_.Path() / "kestrova");
  ScopedOverride<ExecutablePathFunc> bundled(
      executablePathSeam(), [this] { return (home_.Path() / "kestrova").string(); });
  Ran r = RunTree({"update", "--check"});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.err, HasSubstr("this kestrova is the CLI bundled with Kestrova Tellan and updates "
                               "with it: install the newer Kestrova package (" +
                               Platform().ReleasesURL() + "/kestrova-gui/latest/Kestrova.pkg)"));
  EXPECT_TRUE(RunTree({"update-gui", "--check"}).ok) << "the companion has no such refusal";
  EXPECT_TRUE(Requests("/kestrova-cli/index.json").empty());
}

TEST_F(UpdateCmdTest, DevmodeNameAndCompanion) {
  ScopedOverride<InvocationNameFunc> devmode(invocationNameSeam(),
                                             [] { return std::string("./kestrova-devmode.EXE"); });
  Ran dev = RunTree({"update", "--check"});
  EXPECT_FALSE(dev.ok);
  EXPECT_THAT(dev.err, HasSubstr("no asset \"kestrova-devmode-1.0.0-darwin-"))
      << "its own release assets";

  // A plain file where the link would be counts as no install.
  lib::testing::WriteFile(Home() / ".local/bin/kestrova-gui", "not a link");
  Ran first = RunTree({"update-gui"});
  ASSERT_TRUE(first.ok) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Installed GUI version: dev\n"));
  EXPECT_THAT(first.err, HasSubstr("Installed kestrova-gui 1.0.0\nRun `kestrova-gui` to start the "
                                   "menu-bar app.\n"));
  EXPECT_FALSE(fs::exists(Versions() / "kestrova-gui/latest")) << "no latest link for the GUI";
  Ran second = RunTree({"update-gui"});
  EXPECT_THAT(second.err, HasSubstr("Installed GUI version: v1.0.0\n"));
  EXPECT_THAT(second.err, HasSubstr("kestrova-gui is already up to date.\n"));
}

}  // namespace
}  // namespace kestrova::cli
