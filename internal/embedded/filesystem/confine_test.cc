#include "internal/embedded/filesystem/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/embedded/filesystem/filesystem.h"
#include "internal/embedded/filesystem/test_util.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::filesystem {
namespace {

using lib::testing::ScopedEnv;

TEST(DefaultRootsTest, Table) {
  struct Case {
    std::optional<std::string> tmpdir, session;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, {"/tmp", "/Users/ann"}},
      {"", "", {"/tmp", "/Users/ann"}},
      {"/tmp", std::nullopt, {"/tmp", "/Users/ann"}},
      {"/var/folders/x/T/", std::nullopt, {"/tmp", "/var/folders/x/T/", "/Users/ann"}},
      {"/tmp/", "/s/1", {"/tmp", "/tmp/", "/s/1", "/Users/ann"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env(
        {{"HOME", "/Users/ann"}, {"TMPDIR", c.tmpdir}, {"KESTROVA_SESSION_DIR", c.session}});
    EXPECT_EQ(DefaultRoots(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

TEST(DefaultRootsTest, AllowedPathsReplaceTheDefaultsOnlyWhenNonEmpty) {
  ScopedEnv env(
      {{"HOME", "/Users/ann"}, {"TMPDIR", std::nullopt}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  using Creds = std::map<std::string, std::string>;
  Creds set = {{"allowed_paths", "  ~/work \t\n\n/opt/data\n"}};
  EXPECT_EQ(ParseAllowedPaths(&set), (std::vector<std::string>{"/Users/ann/work", "/opt/data"}));
  Creds blank = {{"allowed_paths", " \n \n"}}, other = {{"token", "x"}};
  EXPECT_TRUE(ParseAllowedPaths(&blank).empty());
  EXPECT_TRUE(ParseAllowedPaths(&other).empty());
  EXPECT_TRUE(ParseAllowedPaths(nullptr).empty());

  auto list = [](const std::map<std::string, std::string>* creds) {
    auto r = New(nullptr, creds)
                 ->CallTool(lib::base::Context::Background(), {.name = "list_allowed_directories"});
    return r ? r->content.at(0).text : r.error().Message();
  };
  EXPECT_EQ(list(&set), "/Users/ann/work\n/opt/data");
  EXPECT_EQ(list(&blank), "/tmp\n/Users/ann");
  EXPECT_EQ(list(nullptr), "/tmp\n/Users/ann");
}

TEST(CheckTest, RefusalNamesThePathAndTheRootsAsStored) {
  Roots roots({"/tmp", "/Users/ann"}, {});
  auto r = roots.Check("/etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "path \"/etc/passwd\" is not under allowed directories: [/tmp /Users/ann]");
  Provider fs(nullptr, Roots({"/tmp", "/Users/ann"}, {}));
  auto res = fs.CallTool(lib::base::Context::Background(),
                         {.name = "read_file", .arguments = {{"path", "/etc/passwd"}}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is_error);
  EXPECT_EQ(res->content.at(0).text,
            "security: path \"/etc/passwd\" is not under allowed directories: [/tmp /Users/ann]");
}

class ConfineTest : public FsTest {};

TEST_F(ConfineTest, WhatTheCheckAdmits) {
  std::string base = tmp_.Path().string();
  stdfs::create_directories(base + "/ann/sub");
  stdfs::create_directories(base + "/anna");
  stdfs::create_directories(base + "/real");
  stdfs::create_symlink(base + "/real", base + "/alias");
  stdfs::create_directories(In("d"));
  stdfs::create_symlink(outside_, In("out"));              // leads outside
  stdfs::create_symlink(Out_("missing"), In("dangling"));  // dangling, outside
  stdfs::create_symlink(In("d"), In("indir"));             // stays inside
  stdfs::create_symlink("../" + outside_.filename().string(), In("relout"));
  Roots roots({root_.string(), base + "/ann", base + "/alias"}, {});

  struct Case {
    std::string path;
    bool admitted;
    std::string rel;  // below the admitting root
  } cases[] = {
      {In(""), true, ""},
      {In("d/x.txt"), true, "d/x.txt"},
      {In("new/deeper/file.txt"), true, "new/deeper/file.txt"},
      {In("out"), false, ""},
      {In("out/passwd"), false, ""},
      {In("relout/x"), false, ""},
      {In("dangling"), false, ""},
      {In("dangling/child"), false, ""},
      {In("indir/f"), true, "d/f"},
      // ".." goes first: out/../d is d below the root, wherever out leads.
      {In("out/../d/f"), true, "d/f"},
      {base + "/anna", false, ""},
      {base + "/annex/x", false, ""},
      {base + "/ann/sub", true, "sub"},
      {base + "/ANN/sub", false, ""},
      {base + "/real/x", true, "x"},
      {base + "/alias/x", true, "x"},
  };
  for (const Case& c : cases) {
    auto t = roots.Check(c.path);
    ASSERT_EQ(t.has_value(), c.admitted) << c.path << (t ? "" : ": " + t.error().Message());
    if (t) {
      EXPECT_EQ(t->rel, c.rel) << c.path;
    }
  }
  Roots everything({"/"}, {});
  ASSERT_OK_AND_ASSIGN(Target any, everything.Check("/etc/passwd"));
  EXPECT_EQ(any.rel, "etc/passwd");
}

TEST_F(ConfineTest, RelativePathsAreJudgedAgainstTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Write(In("notes.txt"), "hello");
  Out inside = Call("read_file", {{"path", "notes.txt"}});
  Out escape = Call("read_file", {{"path", "../outside/x"}});
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(inside.text, "hello");
  EXPECT_FALSE(inside.error);
  EXPECT_TRUE(escape.error);
  EXPECT_TRUE(escape.text.starts_with("security: path \"../outside/x\" is not under"))
      << escape.text;
}

TEST_F(ConfineTest, ProtectedFoldersStayClosedUnderEveryRoot) {
  std::string home = tmp_.Path().string() + "/home";
  std::string config = home + "/.kestrova";
  stdfs::create_directories(config + "/sessions/s1");
  Write(config + "/config.toml", "endpoint = 'x'");
  stdfs::create_symlink(config, home + "/cfg");
  Roots roots({home, config + "/sessions/s1"}, {config});

  for (std::string p :
       {config, config + "/config.toml", config + "/new/skill.yaml", home + "/cfg/config.toml"}) {
    auto t = roots.Check(p);
    ASSERT_FALSE(t) << p;
    EXPECT_EQ(t.error().Message(), "path \"" + p + "\" is inside the protected folder " + config);
  }
  // A root inside the folder, allowed on purpose, opens only itself.
  ASSERT_OK_AND_ASSIGN(Target s, roots.Check(config + "/sessions/s1/notes"));
  EXPECT_EQ(s.root, config + "/sessions/s1");
  ASSERT_OK(roots.CheckEntry(config + "/sessions/s1/notes"));
  EXPECT_FALSE(roots.IsProtected(config + "/sessions/s1/sub", config + "/sessions/s1"));
  EXPECT_TRUE(roots.IsProtected(config + "/sessions/s1/sub", home));

  // A configuration folder that is itself a link is closed in both forms.
  std::string real = home + "/real-config";
  stdfs::create_directories(real);
  std::string linked = home + "/.linked";
  stdfs::create_symlink(real, linked);
  Roots via_link({home}, {linked});
  EXPECT_FALSE(via_link.Check(real + "/config.toml"));
  EXPECT_FALSE(via_link.Check(linked + "/config.toml"));
  EXPECT_FALSE(via_link.CheckEntry(linked)) << "the link itself cannot be moved or removed";
  EXPECT_TRUE(via_link.Check(home + "/other.txt"));
  // The entry that holds the folder cannot be moved away either.
  EXPECT_FALSE(roots.CheckEntry(home + "/cfg"))
      << "a link to the folder is judged by where it leads";
  Roots wide({"/"}, {config});
  auto holder = wide.CheckEntry(home);
  ASSERT_FALSE(holder);
  EXPECT_EQ(holder.error().Message(),
            "path \"" + home + "\" is or holds the protected folder " + config);
}

TEST_F(ConfineTest, EntriesOutsideTheRootsAreRefusedEvenWhenTheyLeadIn) {
  Write(In("target"), "x");
  stdfs::create_symlink(In("target"), Out_("lnk"));
  Roots roots({root_.string()}, {});
  EXPECT_TRUE(roots.Check(Out_("lnk"))) << "the target lies inside";
  auto e = roots.CheckEntry(Out_("lnk"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().substr(0, 6 + Out_("lnk").size()), "path \"" + Out_("lnk"));
  auto self = roots.CheckEntry(root_.string());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(),
            "path \"" + root_.string() + "\" is an allowed directory itself");
}

// The check and the open are one step: a folder swapped for a link after
// the check leads nowhere outside the root.
class SwapTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    ForceComponentWalkForTesting(GetParam());
  }
  void TearDown() override { ForceComponentWalkForTesting(false); }
};

TEST_P(SwapTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowedOut) {
  Write(In("d/f"), "inside");
  Write(Out_("f"), "secret");
  Roots roots({root_.string()}, {});
  ASSERT_OK_AND_ASSIGN(Target t, roots.Check(In("d/f")));
  ASSERT_OK_AND_ASSIGN(Target created, roots.Check(In("d/new")));
  stdfs::remove_all(In("d"));
  stdfs::create_symlink(outside_, In("d"));

  auto read = OpenBeneath(t, O_RDONLY);
  EXPECT_FALSE(read) << "read through the swapped link";
  auto made = OpenBeneath(created, O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(made);
  EXPECT_FALSE(Exists(Out_("new"))) << "created outside the root";
  EXPECT_FALSE(MkdirAllBeneath(
      Target{.shown = "x", .resolved = "", .root = root_.string(), .rel = "d/sub"}));
  EXPECT_FALSE(Exists(Out_("sub")));

  // A link that stays inside still works where the kernel can check it.
  stdfs::remove(In("d"));
  stdfs::create_directories(In("e"));
  Write(In("e/f"), "moved");
  stdfs::create_symlink("e", In("d"));
  auto inner = OpenBeneath(t, O_RDONLY);
  EXPECT_EQ(inner.has_value(), !GetParam()) << "the walk refuses every link";
}

INSTANTIATE_TEST_SUITE_P(Modes, SwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Walk" : "Openat2";
                         });

}  // namespace
}  // namespace kestrova::embedded::filesystem
