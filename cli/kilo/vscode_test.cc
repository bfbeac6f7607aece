/*
 * Checks the steps that prepare VS Code for a governed Kilo: finding the application and the
 * extension, shortening the profile path, merging the settings file and building the environment.
 * Each fixture lays out its files under a temporary folder, and the functions work on those real
 * files, so the tests look at what is on disk as well as at what is returned. The alias tests also
 * replace the home folder through its seam. Several refusal tests check that the files were left
 * alone or that nothing was created.
 */
#include "cli/kilo/vscode.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/seam.h"
#include "lib/base/utf8.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"

namespace kestrova::cli::kilo {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using test::desktop::WriteInfoPlist;

// ASSERT_EQ can only be used in a function returning void, and a failure leaves just this helper,
// so the calling test carries on.
void writeProgram(const fs::path& path, mode_t mode) {
  WriteFile(path, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// "x" repeated so that dir/<that> is exactly `len` bytes long.
fs::path pathOfLength(const fs::path& dir, size_t len) {
  // The added 1 is the separator: with a 20-byte dir and a len of 88, have is 21 and 67 letters
  // follow, 20 + 1 + 67 = 88. The dir must be short enough to leave room for at least one letter.
  const size_t have = dir.string().size() + 1;
  EXPECT_LT(have, len);
  return dir / std::string(len - have, 'x');
}

// The digest comes from the system's sha256sum, so the expected alias does not rest on the code
// being tested. `printf %s` adds no newline, which would change the digest. The text stands in
// single quotes and must not contain one.
std::string sha256Hex(const std::string& text) {
  lib::testing::CommandRun run =
      lib::testing::RunCommand("printf %s '" + text + "' | sha256sum | cut -c1-64");
  return std::string(lib::base::TrimSpace(run.out));
}

// Starts from a complete application and an empty extensions folder, so a test has to add the
// extension it wants.
class KiloVSCodeInstall : public ::testing::Test {
 protected:
  KiloVSCodeInstall()
      : app_(tmp_.Path() / "Visual Studio Code.app"), extensions_(tmp_.Path() / "extensions") {
    WriteInfoPlist(app_ / "Contents", "com.microsoft.VSCode");
    writeProgram(app_ / "Contents" / "MacOS" / "Code", 0755);
    fs::create_directories(extensions_);
  }
  // Makes the one thing that counts as an installed extension, a folder holding an executable
  // bin/kilo, and returns that folder.
  fs::path extension(const std::string& name) {
    writeProgram(extensions_ / name / "bin" / "kilo", 0755);
    return extensions_ / name;
  }
  // This member comes first because the two paths are built from it, and members are initialised
  // in the order they are declared.
  TempDir tmp_;
  fs::path app_;
  fs::path extensions_;
};

TEST_F(KiloVSCodeInstall, GivesTheExecutableOnceTheExtensionIsThere) {
  extension("kilocode.kilo-code-4.9.12-darwin-x64");
  ASSERT_OK_AND_ASSIGN(std::string code,
                       resolveKiloVSCodeInstall(app_.string(), extensions_.string()));
  EXPECT_EQ(code, (app_ / "Contents" / "MacOS" / "Code").string());
}

// Each case breaks one part of an otherwise working install, so the message can be tied to that
// part.
TEST_F(KiloVSCodeInstall, Refusals) {
  const fs::path code = app_ / "Contents" / "MacOS" / "Code";
  const std::string mismatch =
      "VS Code bundle mismatch for CFBundleIdentifier (expected com.microsoft.VSCode)";
  const std::string not_exec =
      "VS Code's executable is missing or not executable at " + code.string();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  };
  // A missing property list means VS Code is not installed, while one that is there but cannot be
  // parsed counts as the wrong application.
  const std::vector<Case> cases = {
      {"no property list", [&] { fs::remove(app_ / "Contents" / "Info.plist"); },
       "VS Code is not installed at " + app_.string()},
      {"another application",
       [&] { WriteInfoPlist(app_ / "Contents", "com.microsoft.VSCodeInsiders"); }, mismatch},
      {"unreadable property list", [&] { WriteFile(app_ / "Contents" / "Info.plist", "{"); },
       mismatch},
      {"executable without execute bits", [&] { ::chmod(code.c_str(), 0644); }, not_exec},
      {"executable a folder",
       [&] {
         // The program file has to go first, since a folder cannot be created under the name of an
         // existing file.
         fs::remove(code);
         fs::create_directories(code);
       },
       not_exec},
      {"executable a dangling link",
       [&] {
         // Nothing creates `gone`, so the link exists but leads nowhere. The check must follow the
         // link to notice.
         fs::remove(code);
         fs::create_symlink(tmp_.Path() / "gone", code);
       },
       not_exec},
      {"no extension",
       [&] { fs::remove_all(extensions_ / "kilocode.kilo-code-4.9.12-darwin-x64"); },
       "the Kilo Code extension is not installed in VS Code (no kilocode.kilo-code-*/bin/kilo "
       "under " +
           extensions_.string() +
           "); install it with `code --install-extension kilocode.kilo-code` or from the VS Code "
           "Extensions view, then launch again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's damage is still on disk and the fixture's constructor runs only once per
    // test, so the whole tree is rebuilt before each change.
    fs::remove_all(tmp_.Path());
    fs::create_directories(extensions_);
    WriteInfoPlist(app_ / "Contents", "com.microsoft.VSCode");
    writeProgram(code, 0755);
    extension("kilocode.kilo-code-4.9.12-darwin-x64");
    c.change();
    Result<std::string> got = resolveKiloVSCodeInstall(app_.string(), extensions_.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(KiloVSCodeInstall, NewestExtensionHoldingItsKiloWins) {
  // The versions must be compared as numbers: as text "4.9.12" would sort after "4.10.2".
  extension("kilocode.kilo-code-4.9.12-darwin-x64");
  const fs::path newest = extension("kilocode.kilo-code-4.10.2-darwin-x64");
  // Higher versions that do not count: no bin/kilo, bin/kilo a folder, a
  // link to a folder, a name without the prefix.
  fs::create_directories(extensions_ / "kilocode.kilo-code-9.0.0-darwin-x64" / "bin");
  fs::create_directories(extensions_ / "kilocode.kilo-code-8.0.0-darwin-x64" / "bin" / "kilo");
  // The link leads to a folder with a proper bin/kilo, so being a link is the only thing that
  // rules it out.
  fs::create_directory_symlink(newest, extensions_ / "kilocode.kilo-code-7.0.0-darwin-x64");
  // This one does hold bin/kilo and has a higher version than 4.10.2, so only its prefix excludes
  // it.
  extension("other.kilo-code-6.0.0");
  ASSERT_OK_AND_ASSIGN(std::string got, findKiloVSCodeExtension(extensions_.string()));
  EXPECT_EQ(got, newest.string());
}

TEST(KiloVSCodeExtensionVersion, FromFolderNames) {
  using V = std::vector<long long>;
  // Parsing stops at the first part that is not a number and keeps what came before, so
  // "1.2.beta3" gives {1, 2}. A part too large for long long stops it too: the twenty nines give
  // nothing, and the ".1" behind them is not read. The prefix is optional, as "5.0.1" shows.
  const std::vector<std::pair<std::string, V>> cases = {
      {"kilocode.kilo-code-4.10.2-darwin-x64", {4, 10, 2}},
      {"kilocode.kilo-code-4.9.12", {4, 9, 12}},
      {"kilocode.kilo-code-1.2.beta3-arm64", {1, 2}},
      {"kilocode.kilo-code-", {}},
      {"5.0.1", {5, 0, 1}},
      {"kilocode.kilo-code-99999999999999999999.1", {}},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(kiloVSCodeExtensionVersion(name), want) << name;
  }
  // Vectors compare element by element: the 4s are equal, then 9 < 10 decides.
  EXPECT_LT(kiloVSCodeExtensionVersion("kilocode.kilo-code-4.9.12-darwin-x64"),
            kiloVSCodeExtensionVersion("kilocode.kilo-code-4.10.2-darwin-x64"));
  // When one version is the beginning of another, the shorter is the lower, so 1.2 comes before
  // 1.2.0.
  EXPECT_LT(V({1, 2}), V({1, 2, 0}));
}

// Points the home folder at a temporary one, so aliases are made there and not in the home of
// whoever runs the tests.
class KiloVSCodeAlias : public ::testing::Test {
 protected:
  // The lambda captures `this` and reads home_ on every call, so a test can assign home_ later and
  // the code under test sees the new value.
  KiloVSCodeAlias()
      : home_(tmp_.Path() / "h"), home_seam_(KiloVSCodeHomeSeam(), [this]() -> Result<std::string> {
          return home_.string();
        }) {
    fs::create_directories(home_);
  }
  fs::path kv() const { return home_ / ".kestrova" / "kv"; }
  TempDir tmp_;
  fs::path home_;
  // Declared last and therefore destroyed first, while the home_ that its lambda reads still
  // exists.
  ScopedOverride<std::function<Result<std::string>()>> home_seam_;
};

TEST_F(KiloVSCodeAlias, EightyEightBytesFitAndEightyNineGetTheAlias) {
  const std::string fits = pathOfLength(tmp_.Path(), 88).string();
  // VS Code's socket name adds 15 bytes to the profile path, so 88 + 15 = 103 just meets the limit
  // and 89 gives 104, one too many.
  ASSERT_EQ(kiloVSCodeSocketPathLen(fits), 103u);
  ASSERT_OK_AND_ASSIGN(std::string got, ensureKiloVSCodeUserDataAlias(fits));
  EXPECT_EQ(got, fits);
  EXPECT_EQ(kiloVSCodeUserDataAlias(fits), fits);
  // A path that fits is used as it is, without even creating the alias folder.
  EXPECT_FALSE(fs::exists(kv()));

  const std::string long_one = pathOfLength(tmp_.Path(), 89).string();
  // The alias is named after the first 12 hex digits of the SHA-256 of the full profile path, so
  // the same profile gets the same alias on each launch.
  const std::string want = (kv() / sha256Hex(long_one).substr(0, 12)).string();
  EXPECT_EQ(kiloVSCodeUserDataAlias(long_one), want);
  EXPECT_FALSE(fs::exists(kv())) << "recognising an alias creates nothing";
  ASSERT_OK_AND_ASSIGN(got, ensureKiloVSCodeUserDataAlias(long_one));
  EXPECT_EQ(got, want);
  EXPECT_EQ(fs::read_symlink(got).string(), long_one);
  // Only the owner may enter the alias folder, mode 0700.
  EXPECT_EQ(fs::status(kv()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(KiloVSCodeAlias, AliasTooLongNamesTheLimit) {
  // The 15 bytes of the socket name bring those 106 to the 121 in the message. Assigning home_ is
  // enough, as the seam reads it on each call.
  home_ = pathOfLength(tmp_.Path(), 80);  // + "/.kestrova/kv/" and 12 digits: 106 bytes
  fs::create_directories(home_);
  const std::string folder = pathOfLength(tmp_.Path(), 120).string();
  Result<std::string> got = ensureKiloVSCodeUserDataAlias(folder);
  ASSERT_FALSE(got.has_value());
  const std::string alias = kiloVSCodeUserDataAlias(folder);
  EXPECT_EQ(got.error().Message(),
            "the VS Code profile path " + alias +
                " is too long for VS Code's IPC socket (121 bytes with the socket name, the macOS "
                "limit is 103); use a shorter home directory");
  // The alias's length has to be checked before anything is created, so a refusal leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(kv()));
}

TEST_F(KiloVSCodeAlias, StaleRightAndBlockedAliases) {
  const std::string folder = pathOfLength(tmp_.Path(), 100).string();
  // Working out the alias creates nothing, so the test can put its own entries at that path first.
  const std::string alias = kiloVSCodeUserDataAlias(folder);
  fs::create_directories(kv());

  // The target does not exist, so the old link is noticed only if the link itself is read; a plain
  // existence check would follow it and find nothing.
  fs::create_symlink(tmp_.Path() / "elsewhere", alias);
  ASSERT_OK(ensureKiloVSCodeUserDataAlias(folder));
  EXPECT_EQ(fs::read_symlink(alias).string(), folder) << "a stale link is replaced";

  struct stat before, after;
  // lstat gives the inode of the link, where stat would follow it to the profile.
  ASSERT_EQ(::lstat(alias.c_str(), &before), 0);
  ASSERT_OK(ensureKiloVSCodeUserDataAlias(folder));
  ASSERT_EQ(::lstat(alias.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a right link stays as it is";

  fs::remove(alias);
  // This makes the alias path a real folder with something inside. It may belong to the user, so
  // it must be refused and its content kept.
  fs::create_directories(fs::path(alias) / "mine");
  Result<std::string> got = ensureKiloVSCodeUserDataAlias(folder);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "VS Code profile alias " + alias +
                                       " exists and is not a symlink; remove it and launch again");
  EXPECT_TRUE(fs::exists(fs::path(alias) / "mine"));
}

TEST_F(KiloVSCodeAlias, LinkedAliasFolderIsRefused) {
  const std::string folder = pathOfLength(tmp_.Path(), 100).string();
  const fs::path other = tmp_.Path() / "other";
  fs::create_directories(other);
  fs::create_directories(home_ / ".kestrova");
  // If kv itself could be a link, the alias would be written into whatever folder it leads to;
  // `other` must therefore still be empty at the end.
  fs::create_directory_symlink(other, kv());
  Result<std::string> got = ensureKiloVSCodeUserDataAlias(folder);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "VS Code profile alias folder " + kv().string() +
                                       " is not a plain folder; remove it and launch again");
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(KiloVSCodeAlias, HomeFailureIsNamed) {
  // This second override sits on top of the fixture's and ends before it.
  ScopedOverride no_home(KiloVSCodeHomeSeam(), []() -> Result<std::string> {
    return lib::base::Fail("$HOME is not defined");
  });
  const std::string folder = pathOfLength(tmp_.Path(), 100).string();
  Result<std::string> got = ensureKiloVSCodeUserDataAlias(folder);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "resolve home directory for the VS Code profile alias: $HOME is not defined");
  // Working out the alias has no way to report an error, so without a home it falls back to the
  // folder itself; ensureKiloVSCodeUserDataAlias is the one that names the failure.
  EXPECT_EQ(kiloVSCodeUserDataAlias(folder), folder);
}

class KiloVSCodeSettings : public ::testing::Test {
 protected:
  fs::path settings() const { return tmp_.Path() / "User" / "settings.json"; }
  // Returns the error text, or an empty string on success, so a failed ASSERT_EQ against "" prints
  // the reason.
  std::string merge(const std::string& model) {
    auto st = mergeKiloVSCodeSettings(tmp_.Path().string(), model);
    return st ? "" : st.error().Message();
  }
  TempDir tmp_;
};

// Compared byte for byte, so the sorted keys, the two-space indent and the final newline are all
// part of what is expected.
constexpr char kGoverned[] = R"({
  "kilo-code.new.autocomplete.enableAutoTrigger": false,
  "kilo-code.new.autocomplete.enableChatAutocomplete": false,
  "kilo-code.new.autocomplete.enableSmartInlineTaskKeybinding": false,
  "kilo-code.new.browserAutomation.enabled": false,
  "kilo-code.new.claudeCodeCompat": false,
  "kilo-code.new.model.modelID": "fast",
  "kilo-code.new.model.providerID": "kestrova",
  "telemetry.telemetryLevel": "off",
  "update.mode": "none"
}
)";

// With an empty model both model keys are left out, the provider as well as the model id.
constexpr char kGovernedNoModel[] = R"({
  "kilo-code.new.autocomplete.enableAutoTrigger": false,
  "kilo-code.new.autocomplete.enableChatAutocomplete": false,
  "kilo-code.new.autocomplete.enableSmartInlineTaskKeybinding": false,
  "kilo-code.new.browserAutomation.enabled": false,
  "kilo-code.new.claudeCodeCompat": false,
  "telemetry.telemetryLevel": "off",
  "update.mode": "none"
}
)";

TEST_F(KiloVSCodeSettings, EmptyOrAbsentGetsExactlyTheGoverningKeys) {
  ASSERT_EQ(merge("fast"), "");
  EXPECT_EQ(lib::testing::ReadFile(settings()), kGoverned);
  // A new file gets mode 0600 and its new folder 0700.
  EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(settings().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // A file of nothing but white space is treated like an absent one and not refused as bad JSON.
  WriteFile(settings(), " \n\t");
  ASSERT_EQ(merge(""), "");
  EXPECT_EQ(lib::testing::ReadFile(settings()), kGovernedNoModel);
  // The temporary file beside the settings must be gone once the merge succeeds.
  EXPECT_FALSE(fs::exists(settings().string() + ".kestrova-tmp"));
}

TEST_F(KiloVSCodeSettings, CompleteFileIsNotRewritten) {
  // Adding 1 skips the opening brace of kGoverned, so its members follow the user's own. The first
  // member stays on the brace's line, unlike in written output, so a rewrite would change the text
  // too.
  WriteFile(settings(), std::string("{\"editor.fontSize\": 13,") + (kGoverned + 1));
  // A modification time far in the past shows up any write, even one that puts back the same
  // bytes.
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(settings().c_str(), old), 0);
  const std::string before = lib::testing::ReadFile(settings());
  ASSERT_EQ(merge("fast"), "");
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(lib::testing::ReadFile(settings()), before);
}

TEST_F(KiloVSCodeSettings, UserMembersStayAsWritten) {
  // The telemetry value is spelled with an escape but decodes to "off", so it already has the
  // governed value and keeps its spelling, while "manual" and "slow" are replaced. Numbers must
  // also keep their spelling: 1.50 must not become 1.5.
  WriteFile(settings(), R"({"update.mode": "manual", "zoom": 1.50, "editor.fontSize": 13,
    "nested": {"b": 1.0e2, "a": [true, null]}, "telemetry.telemetryLevel": "o\u0066f",
    "kilo-code.new.model.modelID": "slow", "html": "<a&b>"})");
  // This differs from the 0600 a new file gets, so the check at the end can tell a kept mode from
  // a default one.
  ASSERT_EQ(::chmod(settings().c_str(), 0644), 0);
  ASSERT_EQ(merge("fast"), "");
  EXPECT_EQ(lib::testing::ReadFile(settings()), R"({
  "editor.fontSize": 13,
  "html": "<a&b>",
  "kilo-code.new.autocomplete.enableAutoTrigger": false,
  "kilo-code.new.autocomplete.enableChatAutocomplete": false,
  "kilo-code.new.autocomplete.enableSmartInlineTaskKeybinding": false,
  "kilo-code.new.browserAutomation.enabled": false,
  "kilo-code.new.claudeCodeCompat": false,
  "kilo-code.new.model.modelID": "fast",
  "kilo-code.new.model.providerID": "kestrova",
  "nested": {
    "a": [
      true,
      null
    ],
    "b": 1.0e2
  },
  "telemetry.telemetryLevel": "o\u0066f",
  "update.mode": "none",
  "zoom": 1.50
}
)");
  EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(KiloVSCodeSettings, FilesItCannotReadFaithfullyAreRefused) {
  const std::string not_plain = "cannot update VS Code settings at " + settings().string() +
                                ": the file is not plain JSON (comments are not supported); "
                                "remove it or the comments and launch again";
  const std::string two = "cannot update VS Code settings at " + settings().string() +
                          ": the file has more than one JSON value; fix it and launch again";
  // "null" and "[1]" are valid JSON but not objects, so they get the same message as a syntax
  // error. Once the first value is complete, anything but white space after it counts as a second
  // value, which is why a trailing comment is reported that way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\n  // my font\n  \"editor.fontSize\": 13\n}\n", not_plain},
      {"{\"a\": 1,}", not_plain},
      {"null", not_plain},
      {"[1]", not_plain},
      {"{\"a\": \"unterminated}", not_plain},
      {"{\"a\": 1} {\"b\": 2}", two},
      {"{\"a\": 1}\n// trailing note\n", two},
      // Deeper than any settings file; sorting it would recurse that far.
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", not_plain},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    WriteFile(settings(), text);
    EXPECT_EQ(merge("fast"), want);
    // A refused file must keep every byte, as it holds the user's own settings.
    EXPECT_EQ(lib::testing::ReadFile(settings()), text);
  }
}

TEST_F(KiloVSCodeSettings, UnreadableFileIsNamed) {
  // A folder stands where the file should be, so reading fails even for root, whom missing
  // permissions would not stop.
  fs::create_directories(settings());
  EXPECT_TRUE(merge("fast").starts_with("read VS Code settings at " + settings().string() + ": "))
      << merge("fast");
}

class KiloVSCodeEnv : public ::testing::Test {
 protected:
  KiloVSCodeEnv() {
    input_.BrokerBase = "http://127.0.0.1:4567";
    input_.TokenFile = (run_ / "broker-token").string();
    input_.Models = {"fast", "slow"};
    input_.Model = "fast";
    input_.MCPCommand = "/usr/bin/kestrova";
    input_.MCPArgs = {"serve"};
    input_.Instructions = "Be careful.";
    input_.Harness = "kilo-vscode";
    input_.RuntimeDir = run_.string();
    // The configuration folder lies inside RuntimeDir, which kiloVSCodeEnvironment insists on,
    // while the data folder belongs to the history and lies outside it.
    input_.XDGConfig = (run_ / "xdg-config").string();
    input_.XDGData = (tmp_.Path() / "history" / "xdg-data").string();
    fs::create_directories(run_);
  }
  TempDir tmp_;
  fs::path run_ = tmp_.Path() / "run";
  KiloVSCodeLaunchInput input_;
};

// Adding "=" to the name keeps VSCODE from matching VSCODEX. The "<unset>" result tells a missing
// variable from an empty one.
std::string valueOf(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return "<unset>";
}

TEST_F(KiloVSCodeEnv, WritesTheConfigurationAndDropsVSCodeState) {
  // Only the exact prefix "VSCODE_" is dropped, so the lower-case name and VSCODEX test its edges.
  // The last entry carries the opposite of the governed value.
  const std::vector<std::string> base = {
      "PATH=/usr/bin",
      "VSCODE_PID=42",
      "VSCODE_IPC_HOOK_CLI=/tmp/vscode.sock",
      "vscode_lower=kept",
      "VSCODEX=kept",
      "ELECTRON_RUN_AS_NODE=1",
      "KESTROVA_RUN_GATEWAY_API_KEY=secret",
      "KILO_EXPERIMENTAL_CLAUDE_MIGRATION=true",
  };
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> env, kiloVSCodeEnvironment(base, input_));
  for (std::string gone : {"VSCODE_PID", "VSCODE_IPC_HOOK_CLI", "ELECTRON_RUN_AS_NODE",
                           "KESTROVA_RUN_GATEWAY_API_KEY"}) {
    EXPECT_EQ(valueOf(env, gone), "<unset>") << gone;
  }
  EXPECT_EQ(valueOf(env, "PATH"), "/usr/bin");
  EXPECT_EQ(valueOf(env, "vscode_lower"), "kept");
  EXPECT_EQ(valueOf(env, "VSCODEX"), "kept");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "KILO_EXPERIMENTAL_CLAUDE_MIGRATION=false");
  // The inherited "true" has to be removed and not merely followed by "false": with two entries of
  // one name, the reader decides which counts.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) {
                            return e.starts_with("KILO_EXPERIMENTAL_CLAUDE_MIGRATION=");
                          }),
            1);
  EXPECT_EQ(valueOf(env, "XDG_CONFIG_HOME"), input_.XDGConfig);
  EXPECT_EQ(valueOf(env, "XDG_DATA_HOME"), input_.XDGData);

  const fs::path instructions = run_ / "xdg-config" / "kestrova" / "kestrova-instructions.md";
  // The file ends with a newline that the input did not have.
  EXPECT_EQ(lib::testing::ReadFile(instructions), "Be careful.\n");
  const std::string config = lib::testing::ReadFile(run_ / "xdg-config" / "kilo" / "kilo.json");
  // The variable and kilo.json must hold the same text, so Kilo gets one configuration whichever
  // it reads. The instructions appear in it as the path of their file, not as their words.
  EXPECT_EQ(valueOf(env, "KILO_CONFIG_CONTENT"), config);
  EXPECT_NE(config.find("\"instructions\":[\"" + instructions.string() + "\"]"), std::string::npos)
      << config;
  EXPECT_NE(config.find("http://127.0.0.1:4567"), std::string::npos) << config;
}

TEST_F(KiloVSCodeEnv, NoInstructionsNoFile) {
  input_.Instructions.clear();
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> env, kiloVSCodeEnvironment({}, input_));
  // Without instructions not even their folder is made, and the configuration has no member that
  // would point to a missing file.
  EXPECT_FALSE(fs::exists(run_ / "xdg-config" / "kestrova"));
  EXPECT_EQ(valueOf(env, "KILO_CONFIG_CONTENT").find("\"instructions\":"), std::string::npos);
}

TEST_F(KiloVSCodeEnv, ForeignConfigFolderIsRefusedBeforeAnyWrite) {
  // This folder lies outside RuntimeDir, like a user's own configuration. Its parent `home` does
  // not exist yet, so even one early write would leave a trace for the last check.
  input_.XDGConfig = (tmp_.Path() / "home" / ".config").string();
  Result<std::vector<std::string>> got = kiloVSCodeEnvironment({}, input_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("refusing to write Kilo configuration: "))
      << got.error().Message();
  EXPECT_FALSE(fs::exists(tmp_.Path() / "home"));
}

}  // namespace
}  // namespace kestrova::cli::kilo
