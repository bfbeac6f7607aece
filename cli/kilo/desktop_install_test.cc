/*
 * Checks that a Kilo Desktop install is accepted or refused correctly under macOS and Linux rules,
 * by laying out stand-alone installs in temporary folders and comparing exact paths and messages.
 * The platform, the package check and the process listing are reached through seams, which a
 * ScopedOverride replaces until it goes out of scope. Tests that leave the platform seam alone
 * expect darwin answers, so they depend on its default. Both fixtures start from an install that
 * resolves; the refusal tests then spoil one thing at a time and expect the message for just that.
 */
#include "cli/kilo/desktop_install.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::kilo {
namespace {

namespace fs = std::filesystem;
using lib::base::ScopedOverride;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using test::desktop::WriteInfoPlist;

// Callers make no folders first, so WriteFile has to create missing parents. The ASSERT returns
// from this helper only: a failed chmod is recorded, but the calling test goes on. Being a void
// function, it also lets the fixture constructors use a check that could not stand in a
// constructor itself.
void writeProgram(const fs::path& path, mode_t mode) {
  WriteFile(path, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class KiloDesktopMacBundle : public ::testing::Test {
 protected:
  KiloDesktopMacBundle() : app_(tmp_.Path() / "Kilo.app") {
    WriteInfoPlist(app_ / "Contents", "ai.kilo.desktop");
    kilo_ = app_ / "Contents" / "Resources" / "kilo" / "darwin-x64" / "bin" / "kilo";
    writeProgram(kilo_, 0755);
  }
  // Must stay ahead of app_, whose initialiser reads tmp_.Path(); members are built in declaration
  // order.
  TempDir tmp_;
  fs::path app_;
  fs::path kilo_;
};

TEST_F(KiloDesktopMacBundle, ProvenBundleGivesTheApplicationAndItsKilo) {
  ASSERT_OK_AND_ASSIGN(KiloDesktopInstall got, resolveKiloDesktopInstall(app_.string(), "amd64"));
  EXPECT_EQ(got.app, app_.string() + "/Contents/MacOS/Kilo");
  EXPECT_EQ(got.kilo, kilo_.string());
}

TEST_F(KiloDesktopMacBundle, Refusals) {
  // Shared by two cases: a property list that cannot be read is reported just like one with
  // another identifier, and "ai.kilo.desktop.beta" shows that a matching prefix is not enough.
  const std::string mismatch =
      "Kilo Desktop bundle mismatch for CFBundleIdentifier (expected ai.kilo.desktop)";
  struct Case {
    std::string name;
    // Runs after the loop has pointed app_ and kilo_ at a new bundle. The lambdas reach both
    // through the fixture, so they see the paths of that moment, not those from when the table was
    // built.
    std::function<void()> change;
    std::string arch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"identifier with a suffix",
       [&] { WriteInfoPlist(app_ / "Contents", "ai.kilo.desktop.beta"); }, "amd64", mismatch},
      {"unreadable property list",
       [&] { WriteFile(app_ / "Contents" / "Info.plist", "not a plist"); }, "amd64", mismatch},
      {"no property list", [&] { fs::remove(app_ / "Contents" / "Info.plist"); }, "amd64",
       "Kilo Desktop is not installed at {app}"},
      {"kilo not executable", [&] { ::chmod(kilo_.c_str(), 0644); }, "amd64",
       "Kilo Desktop's bundled kilo is missing or not executable at {kilo}"},
      {"kilo a folder",
       [&] {
         // The file has to go first, as create_directories cannot put a folder where a regular
         // file stands. Folders usually carry execute bits, so this case catches a check that
         // looks at permissions alone.
         fs::remove(kilo_);
         fs::create_directories(kilo_);
       },
       "amd64", "Kilo Desktop's bundled kilo is missing or not executable at {kilo}"},
      {"other processor", [] {}, "riscv64",
       "Kilo Desktop has no bundled sidecar for architecture \"riscv64\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bundle for each case, so damage done by one change cannot cause the refusal expected
    // from the next.
    TempDir fresh;
    app_ = fresh.Path() / "Kilo.app";
    WriteInfoPlist(app_ / "Contents", "ai.kilo.desktop");
    kilo_ = app_ / "Contents" / "Resources" / "kilo" / "darwin-x64" / "bin" / "kilo";
    writeProgram(kilo_, 0755);
    c.change();
    auto got = resolveKiloDesktopInstall(app_.string(), c.arch);
    ASSERT_FALSE(got.has_value());
    std::string want = c.want;
    // The paths are known only now, so the table holds placeholders. Only the first occurrence of
    // each is replaced, which is enough while a message names a path once.
    for (auto [key, value] : {std::pair{"{app}", app_.string()}, {"{kilo}", kilo_.string()}}) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, strlen(key), value);
    }
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(KiloDesktopTargets, ByPlatformAndProcessor) {
  EXPECT_EQ(*kiloDesktopBundledTarget("arm64"), "darwin-arm64");
  EXPECT_EQ(*kiloDesktopBundledTarget("amd64"), "darwin-x64");
  // From here to the end of the test the Linux names apply: amd64 turns from darwin-x64 into
  // linux-x64-baseline, while arm64 changes only its prefix.
  ScopedOverride on_linux(KiloDesktopPlatformSeam(), [] { return std::string("linux"); });
  EXPECT_EQ(*kiloDesktopBundledTarget("arm64"), "linux-arm64");
  EXPECT_EQ(*kiloDesktopBundledTarget("amd64"), "linux-x64-baseline");
  EXPECT_EQ(*kiloDesktopBinaryPath("/opt/kilo", "amd64"),
            "/opt/kilo/resources/kilo/linux-x64-baseline/bin/kilo");
  EXPECT_EQ(kiloDesktopQuitHint(), "Ctrl+Q");
}

// Runs the Linux rules on any host by replacing both the platform and the package check. The
// replaced check records its arguments in seen_ and answers from package_ok_, so no package
// manager is needed.
class KiloDesktopLinuxInstall : public ::testing::Test {
 protected:
  KiloDesktopLinuxInstall()
      : on_linux_(KiloDesktopPlatformSeam(), [] { return std::string("linux"); }),
        check_(KiloDesktopDistributionCheckSeam(),
               [this](const std::string& app, const std::string& asar, const std::string& kilo) {
                 seen_ = {app, asar, kilo};
                 return package_ok_ ? lib::base::Ok() : lib::base::Fail("not from the package");
               }),
        app_(tmp_.Path() / "opt" / "kilo-desktop") {
    writeProgram(app_ / "kilo-desktop", 0755);
    writeProgram(app_ / "resources" / "kilo" / "linux-x64-baseline" / "bin" / "kilo", 0755);
  }
  // Rebuilds app.asar around the given package.json. The source folder is emptied first so nothing
  // from an earlier call gets packed; a test may call this repeatedly to swap the archive.
  void pack(const std::string& package_json) {
    const fs::path src = tmp_.Path() / "src";
    fs::remove_all(src);
    WriteFile(src / "package.json", package_json);
    ASSERT_OK(test::desktop::PackAsar(src, app_ / "resources" / "app.asar"));
  }
  ScopedOverride<std::function<std::string()>> on_linux_;
  ScopedOverride<
      std::function<lib::base::Status(const std::string&, const std::string&, const std::string&)>>
      check_;
  // Read each time the check runs, so a test can flip it between two resolves.
  bool package_ok_ = true;
  std::vector<std::string> seen_;
  TempDir tmp_;
  fs::path app_;
};

TEST_F(KiloDesktopLinuxInstall, PackageAndArchiveProveIt) {
  pack(R"({"name":"@kilo-desktop/desktop","version":"1.0.0"})");
  ASSERT_OK_AND_ASSIGN(KiloDesktopInstall got, resolveKiloDesktopInstall(app_.string(), "amd64"));
  EXPECT_EQ(got.app, (app_ / "kilo-desktop").string());
  EXPECT_EQ(got.kilo, (app_ / "resources/kilo/linux-x64-baseline/bin/kilo").string());
  // The check must be given the application, the archive and the bundled kilo in this order, with
  // the same paths the resolver returns.
  EXPECT_EQ(seen_,
            (std::vector<std::string>{got.app, (app_ / "resources/app.asar").string(), got.kilo}));
}

TEST_F(KiloDesktopLinuxInstall, Refusals) {
  pack(R"({"name":"kilo-imposter"})");
  auto wrong = resolveKiloDesktopInstall(app_.string(), "amd64");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Kilo Desktop at " + app_.string() +
                                         " is \"kilo-imposter\", not @kilo-desktop/desktop");

  pack("{not json");
  auto bad = resolveKiloDesktopInstall(app_.string(), "amd64");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("inspect Kilo Desktop: parse package.json: "))
      << bad.error().Message();

  // The archive is good again, so the refusal can come only from the package check, whose message
  // must arrive without a prefix.
  pack(R"({"name":"@kilo-desktop/desktop"})");
  package_ok_ = false;
  auto pkg = resolveKiloDesktopInstall(app_.string(), "amd64");
  ASSERT_FALSE(pkg.has_value());
  EXPECT_EQ(pkg.error().Message(), "not from the package");

  // Accepting the package again leaves the removed program as the sole reason to refuse.
  package_ok_ = true;
  fs::remove(app_ / "kilo-desktop");
  auto gone = resolveKiloDesktopInstall(app_.string(), "amd64");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "Kilo Desktop is not installed at " + app_.string() +
                                        "; install the kilo-desktop package");
}

TEST(KiloDesktopPackageCheck, TheMacProgramRefusesTheLinuxRules) {
  auto st = KiloDesktopDistributionCheckSeam().Get()("a", "b", "c");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "the kilo-desktop package is a Linux install");
}

TEST(KiloDesktopUserData, LinuxFolderFromXDGOrHome) {
  // A relative XDG_CONFIG_HOME must be ignored in favour of HOME, giving /home/u/.config. The
  // macOS answer is taken first and is empty whatever these variables hold.
  ScopedEnv env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative/cfg"}});
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> mac, kiloDesktopPersistentUserDataArgs());
  EXPECT_TRUE(mac.empty());
  ScopedOverride on_linux(KiloDesktopPlatformSeam(), [] { return std::string("linux"); });
  EXPECT_EQ(*kiloDesktopPersistentUserDataArgs(),
            std::vector<std::string>{"--user-data-dir=/home/u/.config/Kilo Desktop"});
  env.Set("XDG_CONFIG_HOME", "/x/cfg");
  EXPECT_EQ(*kiloDesktopPersistentUserDataArgs(),
            std::vector<std::string>{"--user-data-dir=/x/cfg/Kilo Desktop"});
}

TEST(KiloDesktopRunning, ListingLines) {
  // The application path must begin a line once leading blanks are skipped: the `open` line fails
  // because the path is only an argument there. The match is by prefix, so KiloHelper counts,
  // while the bundled kilo under Resources does not.
  struct Case {
    std::string listing;
    bool running;
  } cases[] = {
      {"   /Applications/Kilo.app/Contents/MacOS/Kilo --flag\n", true},
      {"/bin/zsh\n\t/Applications/Kilo.app/Contents/MacOS/Kilo\n", true},
      {"/Applications/Kilo.app/Contents/MacOS/KiloHelper\n", true},
      {"/usr/bin/open /Applications/Kilo.app/Contents/MacOS/Kilo\n", false},
      {"/Applications/Kilo.app/Contents/Resources/kilo/darwin-x64/bin/kilo\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kiloDesktopRunningIn(c.listing), c.running) << c.listing;

  // A listing that fails must come back as an error, not as "not running"; the caller decides what
  // to make of it.
  ScopedOverride list(KiloDesktopCommandListSeam(), []() -> lib::base::Result<std::string> {
    return lib::base::Fail("ps: no access");
  });
  auto failed = kiloDesktopRunning();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "inspect Kilo Desktop processes: ps: no access");
}

TEST(KiloDesktopRunning, ProcListingSeesThisProcess) {
  ASSERT_OK_AND_ASSIGN(std::string listing, KiloDesktopCommandListSeam().Get()());
  EXPECT_NE(listing.find("kilo_desktop"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::cli::kilo
