#include "internal/wrapscripts/wrapscripts.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::wrapscripts {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// Runs a command with sh and returns its exit status.
int Sh(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(LatestSymlinkTest, PicksTheGreatestVersionFolder) {
  TempDir dir;
  const fs::path root = dir.Path() / "versions";
  for (const char* v : {"v1.2.0", "v1.10.0", "1.11.0", "v0.9.0-rc.1"})
    fs::create_directories(root / "kestrova" / v);
  WriteFile(root / "kestrova" / "v9.0.0", "a file");
  fs::create_directory_symlink(root / "kestrova" / "v1.2.0", root / "kestrova" / "v8.0.0");

  auto exe = EnsureLatestSymlink(root.string(), "kestrova");
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*exe, (root / "kestrova" / "latest" / "kestrova").string());
  EXPECT_EQ(fs::read_symlink(root / "kestrova" / "latest"), "v1.10.0");

  // Again, with the latest link now present: same answer, link replaced.
  fs::create_directories(root / "kestrova" / "v1.10.1");
  ASSERT_TRUE(EnsureLatestSymlink(root.string(), "kestrova"));
  EXPECT_EQ(fs::read_symlink(root / "kestrova" / "latest"), "v1.10.1");
  EXPECT_FALSE(fs::exists(root / "kestrova" / "latest.tmp"));
}

TEST(LatestSymlinkTest, Errors) {
  TempDir dir;
  auto missing = EnsureLatestSymlink(dir.Path().string(), "kestrova");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read versions dir: "))
      << missing.error().Message();
  fs::create_directories(dir.Path() / "kestrova" / "1.0.0");
  auto none = EnsureLatestSymlink(dir.Path().string(), "kestrova");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no installed versions found under " + (dir.Path() / "kestrova").string());
}

TEST(WrapScriptsTest, ScriptsParseAndPassArgumentsForAnAwkwardPath) {
  TempDir dir;
  // A folder whose name holds a dollar sign, both quotes, a backtick and a space.
  const fs::path odd = dir.Path() / "it's $HOME `x` \"q\" dir";
  fs::create_directories(odd);
  const fs::path exe = odd / "kestrova";
  const fs::path out = dir.Path() / "args.txt";
  WriteFile(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$ARGS_OUT\"\n");
  fs::permissions(exe, fs::perms::owner_all);

  const fs::path scripts = dir.Path() / "scripts";
  ASSERT_TRUE(EnsureWrapScripts(scripts.string(), exe.string()));
  for (const auto& [name, env] : Scripts()) {
    const fs::path script = scripts / name;
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    std::string text = ReadFile(script);
    EXPECT_TRUE(text.starts_with(
        "#!/bin/sh\n# Managed by the kestrova CLI — regenerated on update and startup. "
        "Do not edit.\nexec '"))
        << text;
    EXPECT_EQ(Sh("sh -n '" + script.string() + "'"), 0) << text;
    ASSERT_EQ(Sh("ARGS_OUT='" + out.string() + "' '" + script.string() + "' 'a b' '$PATH' ''"), 0)
        << text;
    EXPECT_EQ(ReadFile(out), "[--env]\n[" + env + "]\n[run]\n[claude]\n[--]\n[a b]\n[$PATH]\n[]\n");
  }
}

TEST(WrapScriptsTest, RewrittenOnlyWhenTheTextChanges) {
  TempDir dir;
  const fs::path scripts = dir.Path() / "scripts";
  ASSERT_TRUE(EnsureWrapScripts(scripts.string(), "/opt/k/latest/kestrova"));
  const fs::path prod = scripts / "wrap-claude";
  const fs::path dev = scripts / "wrap-claude-dev";
  struct stat before;
  ASSERT_EQ(stat(prod.c_str(), &before), 0);
  ASSERT_EQ(chmod(dev.c_str(), 0644), 0);
  usleep(20000);
  ASSERT_TRUE(EnsureWrapScripts(scripts.string(), "/opt/k/latest/kestrova"));
  struct stat after;
  ASSERT_EQ(stat(prod.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(stat(dev.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);  // text current: left alone

  WriteFile(dev, "#!/bin/sh\necho edited\n");
  ASSERT_TRUE(EnsureWrapScripts(scripts.string(), "/opt/k/latest/kestrova"));
  ASSERT_EQ(stat(dev.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadFile(dev), ScriptBody("/opt/k/latest/kestrova", "dev"));
}

TEST(WrapScriptsTest, ShellQuote) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
}

}  // namespace
}  // namespace kestrova::wrapscripts
