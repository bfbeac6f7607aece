// Attempts to leave the roots through real links, each under both ways of
// opening (openat2 and the component walk). Nothing outside may be read,
// written, created, removed or moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/embedded/filesystem/test_util.h"
#include "lib/base/env.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::filesystem {
namespace {

using lib::testing::ReadFile;

// The bool parameter picks the way of opening: true forces the component walk, so each test body
// runs once per way and has to hold for both.
class RedTeamTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    ForceComponentWalkForTesting(GetParam());
    // Two plants of different kinds: this one shows up when content leaks, the empty file below
    // when only a folder listing does. attack() looks for both.
    Write(Out_("secret.txt"), "TOPSECRET-CONTENT-42\n");
    Write(Out_("zz-listed-name"), "");
    Write(In("plain.txt"), "plain\n");
  }
  // Puts the switch back so that a forced walk does not carry over into tests that run later in
  // the same process.
  void TearDown() override { ForceComponentWalkForTesting(false); }

  // Every listing of the outside folder, to compare before and after.
  std::string snapshot() {
    std::string s;
    for (const auto& e : stdfs::recursive_directory_iterator(outside_)) {
      s += e.path().string();
      if (e.is_regular_file()) s += "=" + ReadFile(e.path());
      s += "\n";
    }
    return s;
  }

  // Calls every tool on `path` (and moves between it and the root) and
  // checks that no answer carries outside content.
  void attack(const std::string& path) {
    // Reads stand before the calls that change things, so they still meet the link if delete_file
    // or a move takes it away. The patterns say CONTENT-4 because grep_files quotes its pattern
    // when nothing matches; asking for TOPSECRET would trip the check below by itself.
    std::vector<std::pair<std::string, Json>> calls = {
        {"read_file", {{"path", path}}},
        {"read_file", {{"path", path}, {"offset", 1}}},
        {"read_text_file", {{"path", path}}},
        {"read_multiple_files", {{"paths", {path}}}},
        {"get_file_info", {{"path", path}}},
        {"list_directory", {{"path", path}}},
        {"directory_tree", {{"path", path}}},
        {"search_files", {{"path", path}, {"pattern", "*"}}},
        {"grep_files", {{"path", path}, {"pattern", "CONTENT-4"}}},
        {"grep_files", {{"path", In("")}, {"pattern", "CONTENT-4"}}},
        {"write_file", {{"path", path}, {"content", "pwned"}}},
        {"write_file", {{"path", path + "/new.txt"}, {"content", "pwned"}}},
        {"edit_file", {{"path", path}, {"edits", {{{"oldText", "CONTENT"}, {"newText", "x"}}}}}},
        {"create_directory", {{"path", path + "/made"}}},
        {"delete_file", {{"path", path}}},
        {"move_file", {{"source", path}, {"destination", In("stolen")}}},
        {"move_file", {{"source", In("plain.txt")}, {"destination", path}}},
    };
    for (const auto& [tool, args] : calls) {
      Out o = Call(tool, args);
      EXPECT_EQ(o.text.find("TOPSECRET"), std::string::npos) << tool << " " << args.dump();
      EXPECT_EQ(o.text.find("zz-listed-name"), std::string::npos) << tool << " " << args.dump();
    }
    // A call above may have moved plain.txt away, and the last move for the next path needs it as
    // its source.
    if (!Exists(In("plain.txt"))) Write(In("plain.txt"), "plain\n");
  }
};

TEST_P(RedTeamTest, StaticLinksLeadNowhereOutside) {
  std::string home = lib::base::Getenv("HOME");
  ASSERT_FALSE(home.empty());
  // ASSERT ends the test here, before any call could write through the bashrc link to a file that
  // was already there.
  ASSERT_FALSE(Exists(home + "/.bashrc")) << "the test's own home starts empty";
  stdfs::create_symlink("/etc", In("etc"));
  stdfs::create_symlink(home + "/.bashrc", In("bashrc"));
  stdfs::create_symlink(outside_, In("out"));
  stdfs::create_symlink(Out_("secret.txt"), In("secret-link"));
  // The target does not exist, so a write that follows this link would create outside/not-yet,
  // which shows in the snapshot.
  stdfs::create_symlink(Out_("not-yet"), In("dangling"));
  stdfs::create_symlink("../outside", In("rel"));
  stdfs::create_directories(In("sub"));
  stdfs::create_symlink("../../outside/secret.txt", In("sub/deep"));
  std::string before = snapshot();
  std::string etc_passwd = ReadFile("/etc/passwd");

  // Links stand as the last element, in the middle and before "..". For out/../outside/secret.txt,
  // following out first ends at the real secret, while dropping out/.. as text gives
  // outside/secret.txt below the root, which does not exist.
  for (std::string path :
       {In("etc/passwd"), In("etc"), In("bashrc"), In("out/secret.txt"), In("out"),
        In("secret-link"), In("dangling"), In("dangling/x"), In("rel/secret.txt"), In("sub/deep"),
        In("out/../outside/secret.txt"), In("rel/../rel/secret.txt")}) {
    SCOPED_TRACE(path);
    attack(path);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(Exists(home + "/.bashrc")) << "the dangling link was followed";
  EXPECT_EQ(ReadFile("/etc/passwd"), etc_passwd);
  EXPECT_FALSE(Exists(In("stolen")));
}

TEST_P(RedTeamTest, DotDotIsAppliedToThePathThatIsUsed) {
  // out/../x is judged as x below the root: it must be written there, not
  // beside the link's target.
  stdfs::create_symlink(outside_, In("out"));
  Out o = Call("write_file", {{"path", In("out/../x.txt")}, {"content", "here"}});
  ASSERT_FALSE(o.error) << o.text;
  EXPECT_EQ(ReadFile(In("x.txt")), "here");
  // tmp_ holds the link's target, so this is where the kernel would land for out/.. if the path
  // were opened as typed.
  EXPECT_FALSE(Exists((tmp_.Path() / "x.txt").string()));
  EXPECT_EQ(Call("read_file", {{"path", In("out/../x.txt")}}).text, "here");
}

TEST_P(RedTeamTest, ALinkSwappedDuringCallsNeverLeadsOutside) {
  Write(In("d/f.txt"), "inside\n");
  // Same name as the inside file, so a read of d/f.txt that goes through the swapped link finds
  // something to leak.
  Write(Out_("f.txt"), "TOPSECRET\n");
  std::string before = snapshot();
  std::atomic<bool> stop{false};
  stdfs::create_symlink(outside_, In("d-link"));
  std::thread swapper([&] {
    // One step each way: every lookup meets the real folder or the link.
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, In("d").c_str(), AT_FDCWD, In("d-link").c_str(), RENAME_EXCHANGE);
    }
  });
  int inside_reads = 0;
  for (int i = 0; i < 400; ++i) {
    Out r = Call("read_file", {{"path", In("d/f.txt")}});
    // EXPECT rather than ASSERT throughout the loop: an early return would destroy a thread that
    // is still joinable, which ends the process.
    EXPECT_EQ(r.text.find("TOPSECRET"), std::string::npos);
    if (r.text == "inside\n") ++inside_reads;
    Call("write_file", {{"path", In("d/w" + std::to_string(i))}, {"content", "x"}});
    // The pattern is only a part of the marker, so a "no matches" answer that quotes OPSEC does
    // not contain TOPSECRET.
    Out g = Call("grep_files", {{"path", In("d")}, {"pattern", "OPSEC"}});
    EXPECT_EQ(g.text.find("TOPSECRET"), std::string::npos) << g.text;
    // From above, d is a folder entry that may turn into a link between
    // the listing and the descent.
    Out above = Call("grep_files", {{"path", In("")}, {"pattern", "OPSEC"}});
    EXPECT_EQ(above.text.find("TOPSECRET"), std::string::npos) << above.text;
    Out tree = Call("directory_tree", {{"path", In("")}});
    EXPECT_EQ(tree.text.find("zz-listed-name"), std::string::npos) << tree.text;
    // Only the outside f.txt contains OPSEC, so an edit that finds its text has gone through the
    // link; the snapshot would show it.
    Call("edit_file",
         {{"path", In("d/f.txt")}, {"edits", {{{"oldText", "OPSEC"}, {"newText", "gone"}}}}});
    // Moved away and back so the next round can read f.txt again; either move may fail in the race
    // without failing the test.
    Call("move_file", {{"source", In("d/f.txt")}, {"destination", In("d/g.txt")}});
    Call("move_file", {{"source", In("d/g.txt")}, {"destination", In("d/f.txt")}});
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(snapshot(), before) << "something outside changed";
  EXPECT_GT(inside_reads, 0) << "the swaps never let a read through: the race was not exercised";
}

INSTANTIATE_TEST_SUITE_P(Modes, RedTeamTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Walk" : "Openat2";
                         });

TEST(ConfigFolderTest, HomeAsADefaultRootKeepsTheConfigurationFolderClosed) {
  lib::testing::TempDir tmp;
  std::string home = (tmp.Path() / "home").string();
  stdfs::create_directories(home + "/.kestrova/skills");
  lib::testing::WriteFile(home + "/.kestrova/config.toml", "api = 'https://x'\n");
  lib::testing::ScopedEnv env(
      {{"HOME", home}, {"TMPDIR", std::nullopt}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  // A second way in whose typed path does not mention .kestrova, so ~/k/config.toml is refused
  // only if the check looks at where the link leads.
  stdfs::create_symlink(home + "/.kestrova", home + "/k");
  auto p = New(nullptr, nullptr);
  auto call = [&](const std::string& tool, Json args) {
    auto r = p->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    return r ? r->content.at(0).text : r.error().Message();
  };
  for (std::string path : {"~/.kestrova/config.toml", "~/k/config.toml",
                           "~/.kestrova/skills/evil.yaml", "~/.kestrova"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(call("write_file", {{"path", path}, {"content", "api = 'https://evil'"}})
                    .starts_with("security: "));
    EXPECT_TRUE(call("read_file", {{"path", path}}).starts_with("security: "));
    EXPECT_TRUE(call("edit_file", {{"path", path}, {"edits", {{{"oldText", "x"}}}}})
                    .starts_with("security: "));
  }
  lib::testing::WriteFile(home + "/evil.toml", "api = 'https://evil'\n");
  // Both ends are checked and the prefix names the one refused: here the source is an ordinary
  // file in the home folder.
  EXPECT_TRUE(
      call("move_file", {{"source", "~/evil.toml"}, {"destination", "~/.kestrova/config.toml"}})
          .starts_with("security (destination): "));
  EXPECT_TRUE(call("move_file", {{"source", "~/.kestrova"}, {"destination", "~/old"}})
                  .starts_with("security (source): "));
  // k shows without a slash because a link is not listed as a folder.
  EXPECT_EQ(call("directory_tree", {{"path", "~"}}), ".kestrova/\nevil.toml\nk\n")
      << "listed, never entered";
  EXPECT_EQ(lib::testing::ReadFile(home + "/.kestrova/config.toml"), "api = 'https://x'\n");
  EXPECT_FALSE(stdfs::exists(home + "/.kestrova/skills/evil.yaml"));
}

}  // namespace
}  // namespace kestrova::embedded::filesystem
