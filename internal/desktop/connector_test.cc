#include "internal/desktop/connector.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/desktop/desktop.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;

// The marker in Env is what lets later calls recognise this entry as ours; without it a second
// merge would be refused and a removal would find nothing. Env is a sorted map, so "A" comes out
// before the marker in the written text.
StdioMCPServer Entry() {
  return {.Command = "/usr/local/bin/kestrova",
          .Args = {"serve"},
          .Env = {{"KESTROVA_TELLAN_MANAGED", "1"}, {"A", "b"}}};
}

// Python's json module as a second reader of what was written.
void ExpectPythonReads(const fs::path& file) {
  // The path goes in as sys.argv[1]. A parse error and a failed assertion both end Python with a
  // nonzero status, so the exit state alone tells whether the file is a JSON object, and stderr
  // goes into the failure message.
  auto r =
      lib::proc::Run(lib::base::Context::Background(),
                     lib::proc::Command{.path = "/usr/bin/python3",
                                        .args = {"/usr/bin/python3", "-c",
                                                 "import json,sys\n"
                                                 "assert isinstance(json.load(open(sys.argv[1])),"
                                                 "dict)\n",
                                                 file.string()},
                                        .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->state.Success()) << file << ": " << r->err.data;
}

// st_mode also carries the file type, so the mask leaves just the permission bits, to be compared
// with values such as 0640.
mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ConnectorTest, MergeKeepsTheUsersSettingsAndMode) {
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "claude_desktop_config.json";
  // Each odd value would show a different kind of damage: 1.50 would turn into 1.5 if it passed
  // through a double, "<&>" would change under HTML escaping, and "b" before "a" would swap if
  // nested members were sorted.
  WriteFile(
      path,
      R"({"zeta": {"b": 1, "a": [1,2]}, "mcpServers": {"mine": {"command": "x", "k": "<&>"}},)"
      R"( "alpha": 1.50})");
  ::chmod(path.c_str(), 0640);
  auto wrote = MergeTellanEntry(path, Entry());
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  // Sorting applies to the top-level names and to the server names ("kestrova" before "mine").
  // Inside a user's value only the layout changes, and our own entry has the order command, args,
  // env.
  EXPECT_EQ(ReadFile(path), R"({
  "alpha": 1.50,
  "mcpServers": {
    "kestrova": {
      "command": "/usr/local/bin/kestrova",
      "args": [
        "serve"
      ],
      "env": {
        "A": "b",
        "KESTROVA_TELLAN_MANAGED": "1"
      }
    },
    "mine": {
      "command": "x",
      "k": "<&>"
    }
  },
  "zeta": {
    "b": 1,
    "a": [
      1,
      2
    ]
  }
}
)");
  // 0640 differs from the 0600 default of FirstPartyConfig, so this fails if the mode is not
  // carried from the old file to the new one.
  EXPECT_EQ(Mode(path), 0640u);
  ExpectPythonReads(path);
  auto has = HasTellanEntry(path);
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
}

TEST(ConnectorTest, EmptyNullAndMissingFilesHoldNoServers) {
  // A file with no text, with blanks only, or with a bare null counts as an empty configuration,
  // not as broken JSON.
  for (const char* content : {"", " \n\t", "null", " null \n"}) {
    lib::testing::TempDir dir;
    const fs::path path = dir.Path() / "sub" / "claude_desktop_config.json";
    fs::create_directories(path.parent_path());
    WriteFile(path, content);
    auto wrote = MergeTellanEntry(path, Entry());
    ASSERT_TRUE(wrote.has_value()) << content << ": " << wrote.error().Message();
    auto cfg = ReadFirstPartyConfig(path);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->servers.size(), 1u) << content;
    // The one top-level member is "mcpServers" itself: top keeps it beside the servers parsed out
    // of it.
    EXPECT_EQ(cfg->top.size(), 1u) << content;
  }
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "new" / "claude_desktop_config.json";
  // value_or(false) turns an error into false, so this line fails both on an error and on "nothing
  // written". The folder "new" does not exist yet; the merge has to create it, open to the owner
  // alone.
  ASSERT_TRUE(MergeTellanEntry(path, Entry()).value_or(false));
  EXPECT_EQ(Mode(path.parent_path()), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
}

TEST(ConnectorTest, NullServersBecomeOnlyOurs) {
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "c.json";
  // A null "mcpServers" is taken as an empty one, unlike the array and the string that the next
  // test expects to be refused.
  WriteFile(path, R"({"mcpServers": null, "x": true})");
  ASSERT_TRUE(MergeTellanEntry(path, Entry()).value_or(false));
  auto cfg = ReadFirstPartyConfig(path);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->servers.size(), 1u);
  EXPECT_TRUE(cfg->servers.contains("kestrova"));
  EXPECT_EQ(cfg->top.at("x"), "true");
}

// A file that cannot be understood must survive both calls byte for byte, since writing it back
// would lose what the user has there. "[1]" is valid JSON but not an object, and gets the same
// message as the text that is cut short.
TEST(ConnectorTest, RefusedFilesAreLeftAsTheyAre) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"mcpServers": []})", "has an mcpServers value that is not an object"},
      {R"({"mcpServers": "x"})", "has an mcpServers value that is not an object"},
      {R"({"a": )", "is not valid JSON; fix or remove it and launch again"},
      {R"([1])", "is not valid JSON; fix or remove it and launch again"},
  };
  for (const Case& c : cases) {
    lib::testing::TempDir dir;
    const fs::path path = dir.Path() / "c.json";
    WriteFile(path, c.content);
    auto wrote = MergeTellanEntry(path, Entry());
    ASSERT_FALSE(wrote.has_value()) << c.content;
    // The message has to name the file before the reason, as the user is asked to repair that file
    // by hand.
    EXPECT_NE(wrote.error().Message().find(path.string() + " " + c.error), std::string::npos)
        << wrote.error().Message();
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_FALSE(RemoveTellanEntry(path).has_value()) << c.content;
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(ConnectorTest, AnEquivalentOwnedEntryIsNotRewritten) {
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "c.json";
  // The same entry as Entry(), but with its members in another order and with extra blanks. The
  // comparison goes by meaning, so the merge answers false and this layout stays; one added
  // argument is enough to make it write.
  const std::string content =
      R"({"mcpServers":{"kestrova":{"env":{"KESTROVA_TELLAN_MANAGED":"1","A":"b"},)"
      R"(   "args":["serve"],"command":"/usr/local/bin/kestrova"}}})";
  WriteFile(path, content);
  auto wrote = MergeTellanEntry(path, Entry());
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(ReadFile(path), content);
  StdioMCPServer changed = Entry();
  changed.Args.push_back("--x");
  EXPECT_TRUE(MergeTellanEntry(path, changed).value_or(false));
  EXPECT_NE(ReadFile(path), content);
}

TEST(ConnectorTest, EntriesNotMarkedExactlyOneAreTheUsers) {
  // Ownership needs the string "1" exactly: not "1x", not the number 1. It also needs an env
  // object made up of strings, so the numeric "B" makes the entry the user's although the marker
  // is right.
  for (const char* env :
       {R"({"KESTROVA_TELLAN_MANAGED":"1x"})", R"({"KESTROVA_TELLAN_MANAGED":"yes"})",
        R"({"KESTROVA_TELLAN_MANAGED":""})", R"({"KESTROVA_TELLAN_MANAGED":1})",
        R"({"KESTROVA_TELLAN_MANAGED":"1","B":2})", R"("1")", "null"}) {
    lib::testing::TempDir dir;
    const fs::path path = dir.Path() / "c.json";
    const std::string content =
        std::string(R"({"mcpServers":{"kestrova":{"command":"mine","env":)") + env + "}}}";
    WriteFile(path, content);
    auto wrote = MergeTellanEntry(path, Entry());
    ASSERT_FALSE(wrote.has_value()) << env;
    EXPECT_TRUE(wrote.error().Is(kErrUnownedTellanEntry)) << wrote.error().Message();
    // An entry that is not ours is an error for the merge, which would have to overwrite it, but
    // for removal it simply means that there is nothing to remove.
    auto removed = RemoveTellanEntry(path);
    ASSERT_TRUE(removed.has_value()) << env;
    EXPECT_FALSE(*removed) << env;
    EXPECT_FALSE(HasTellanEntry(path).value_or(true)) << env;
    EXPECT_EQ(ReadFile(path), content);
  }
  EXPECT_FALSE(TellanOwned(R"({"command":"x"})"));
  EXPECT_TRUE(TellanOwned(R"({"env":{"KESTROVA_TELLAN_MANAGED":"1"}})"));
}

TEST(ConnectorTest, RemovalTakesOnlyOurEntry) {
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "c.json";
  WriteFile(path, R"({"mcpServers":{"mine":{"command":"x"}},"u":[3]})");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(MergeTellanEntry(path, Entry()).value_or(false));
  auto removed = RemoveTellanEntry(path);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  // Adding and then removing our entry does not bring back the original one-line text. The members
  // are the same, but they stay in the indented layout.
  EXPECT_EQ(ReadFile(path), R"({
  "mcpServers": {
    "mine": {
      "command": "x"
    }
  },
  "u": [
    3
  ]
}
)");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_FALSE(RemoveTellanEntry(path).value_or(true));

  // Even the parent folder is missing here. Removal and lookup answer false without an error, and
  // the last check shows that none of the calls created the folder.
  const fs::path missing = dir.Path() / "none" / "c.json";
  EXPECT_FALSE(RemoveTellanEntry(missing).value_or(true));
  EXPECT_FALSE(HasTellanEntry(missing).value_or(true));
  auto outcome = RemoveTellanEntryWhenClosed(missing, [] { return false; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, RemoveOutcome::kNothingToRemove);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST(ConnectorTest, RemovalWaitsForClaudeDesktopToClose) {
  lib::testing::TempDir dir;
  const fs::path path = dir.Path() / "c.json";
  ASSERT_TRUE(MergeTellanEntry(path, Entry()).value_or(false));
  const std::string before = ReadFile(path);
  // The same file is tried twice and only the answer of the lambda changes, so the differing
  // outcomes come from that answer alone.
  auto kept = RemoveTellanEntryWhenClosed(path, [] { return true; });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, RemoveOutcome::kKeptDesktopOpen);
  EXPECT_EQ(ReadFile(path), before);
  auto removed = RemoveTellanEntryWhenClosed(path, [] { return false; });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, RemoveOutcome::kRemoved);
  EXPECT_FALSE(HasTellanEntry(path).value_or(true));
}

TEST(ConnectorTest, ARunningClaudeDesktopKeepsTheEntry) {
  lib::testing::TempDir root;
  lib::testing::ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()}});
  ASSERT_OK_AND_ASSIGN(fs::path contents, test::desktop::MakeFakeClaudeApp(root.Path()));
  const fs::path records = root.Path() / "records";
  fs::create_directories(records);
  test::desktop::WriteStandInOrders(contents, "record " + records.string() + "\n");
  const fs::path path = root.Path() / "claude_desktop_config.json";
  ASSERT_TRUE(MergeTellanEntry(path, Entry()).value_or(false));
  const std::string exe = lib::platform::ClaudeAppExecutable();
  // Each call lists the processes afresh, which is why the same lambda can say open before the
  // kill and closed after it.
  auto open = [&] {
    auto pids = MatchingPIDs("^" + exe + "( |$)");
    return pids && !pids->empty();
  };
  auto app = lib::proc::Process::Start({.path = exe, .args = {exe}, .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(test::desktop::WaitForStandInRecord(records, (*app)->Pid()).has_value());
  auto kept = RemoveTellanEntryWhenClosed(path, open);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, RemoveOutcome::kKeptDesktopOpen);
  EXPECT_TRUE(HasTellanEntry(path).value_or(false));
  // The process must be killed and also waited for before the second removal; a child that has not
  // been reaped still has an entry in the process table.
  ASSERT_OK((*app)->SignalGroup(SIGKILL));
  (*app)->Wait();
  auto removed = RemoveTellanEntryWhenClosed(path, open);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, RemoveOutcome::kRemoved);
}

TEST(ConnectorTest, Equivalence) {
  // Member order, blanks and 1 against 1.0 make no difference, while the order of array elements
  // does. Text that does not parse is not equivalent to a valid one.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {{R"({"a":1,"b":[1,2]})", R"({ "b" : [1, 2], "a" : 1.0 })", true},
               {R"({"a":1})", R"({"a":2})", false},
               {R"([1,2])", R"([2,1])", false},
               {R"({"a":1})", R"({"a":)", false}};
  for (const Case& c : cases) EXPECT_EQ(JSONEquivalent(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kestrova::desktop
