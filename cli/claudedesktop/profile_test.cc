// The governed profile against golden files (KESTROVA_UPDATE_GOLDEN=1
// rewrites them; review their diff by hand), read back by Python's json
// module and by the Claude.app stand-in as Claude Desktop reads it.
#include "cli/claudedesktop/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "lib/base/seam.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/desktop/fake_claude_app.h"

namespace kestrova::cli::claudedesktop {
namespace {

namespace fs = std::filesystem;
namespace rc = ::kestrova::runtimecaps;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;

// Held as a std::string so that the tests can build the entry's file name as kID + ".json".
const std::string kID(kDesktopProfileEntryID);

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the nine
// permission bits and drops the file type, so results compare directly with values such as 0600.
mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Compares byte for byte. With KESTROVA_UPDATE_GOLDEN set, the golden file is written first and
// then read back, so an update run passes whatever the content is.
void ExpectGolden(const std::string& name, const std::string& got) {
  const fs::path golden = fs::path(KESTROVA_TESTDATA_DIR) / "desktop_profile" / name;
  if (std::getenv("KESTROVA_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(golden.parent_path());
    // The stream is a temporary that is flushed and closed at the semicolon, so the ReadFile below
    // sees the whole text.
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(golden)) << name;
}

// A second parser: Python's own json module must read the file as one
// object (repeated keys would pass silently, so they are refused too).
void ExpectPythonReads(const fs::path& file) {
  // With -c, sys.argv[1] is the first argument after the script, here the file. The hook runs for
  // each object at every depth: {"a":1,"a":2} gives two keys but a set of one, so the assert fails
  // and Python exits with a non-zero status.
  auto r = lib::proc::Run(
      lib::base::Context::Background(),
      lib::proc::Command{.path = "/usr/bin/python3",
                         .args = {"/usr/bin/python3", "-c",
                                  "import json,sys\n"
                                  "def pairs(p):\n"
                                  "  ks=[k for k,_ in p]\n"
                                  "  assert len(ks)==len(set(ks)),ks\n"
                                  "  return dict(p)\n"
                                  "v=json.load(open(sys.argv[1]),object_pairs_hook=pairs)\n"
                                  "assert isinstance(v,dict)\n",
                                  file.string()},
                         .env = {"PATH=/usr/bin:/bin"}});
  // Has to be an ASSERT, because the next line dereferences r. Python's traceback arrives in
  // r->err and is printed on failure.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->state.Success()) << file << ": " << r->err.data;
}

class ClaudeDesktopProfileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Code that asks HomeSeam for the home folder gets /home/tester while the fixture lives, so
  // output that depends on it does not vary with the machine or user running the test.
  lib::base::ScopedOverride<lib::platform::HomeFunc> home_{
      lib::platform::HomeSeam(), [] { return lib::base::Result<std::string>("/home/tester"); }};
};

// Everything but the capabilities is fixed, so two session profiles differ just by caps and by the
// URLs and key passed next to it.
ClaudeDesktopSessionInputs Session(rc::RuntimeCapabilities caps) {
  return {.Executable = "/opt/kestrova/bin/kestrova",
          .Workspace = "/work/repo",
          .Settings = std::move(caps),
          .Harness = "tellan",
          .EgressHosts = {"api.example.com"},
          .Product = "kestrova",
          .Environment = "prod",
          .ModelNames = {"claude-sonnet", "claude-haiku"}};
}

TEST_F(ClaudeDesktopProfileTest, GoldenEntries) {
  // The guarded preset with the Kestrova MCP server taken out. Its session case below also passes
  // an empty MCP URL, as the two belong together.
  rc::RuntimeCapabilities llm = rc::GuardedDevelopment();
  llm.WithoutKestrovaMCP = true;
  // Three edge cases for the server list: a URL with spaces and a newline around it, a URL of
  // spaces alone, and a stdio server that carries a URL as well. The golden file
  // network_native.json fixes what becomes of each.
  const std::vector<ClaudeDesktopMCPServer> remote = {
      {.Name = "docs", .Transport = "http", .URL = "  https://mcp.example/docs \n"},
      {.Name = "blank", .Transport = "sse", .URL = "  "},
      {.Name = "local", .Transport = "stdio", .Command = "x", .URL = "https://not.listed"}};
  // The golden name doubles as the label in ExpectGolden's failure message, which tells the cases
  // apart.
  struct Case {
    std::string golden;
    ClaudeDesktopProfile profile;
  } cases[] = {
      {"session_guarded.json",
       ClaudeDesktopSessionProfile("http://127.0.0.1:4100", "kvds_key", "http://127.0.0.1:4101",
                                   Session(rc::GuardedDevelopment()))},
      {"session_llm.json",
       ClaudeDesktopSessionProfile("http://127.0.0.1:4100", "kvds_key", "", Session(llm))},
      {"no_models.json", BuildClaudeDesktopProfile({.BaseURL = "http://127.0.0.1:4100",
                                                    .Key = "kvds_key",
                                                    .Workspace = "/work/repo",
                                                    .Settings = rc::GuardedDevelopment()})},
      {"network_native.json", BuildClaudeDesktopProfile({.BaseURL = "http://127.0.0.1:4100",
                                                         .Key = "kvds_key",
                                                         .ModelNames = {"m"},
                                                         .MCPServers = remote,
                                                         .Workspace = "/work/repo",
                                                         .Settings = rc::ClientDefault(),
                                                         .EgressHosts = {"a.example"}})},
      {"native_tools_off.json", BuildClaudeDesktopProfile({.BaseURL = "http://127.0.0.1:4100",
                                                           .Key = "kvds_key",
                                                           .ModelNames = {"m"},
                                                           .Workspace = "/work/repo",
                                                           .Settings = rc::LockedDown(),
                                                           .EgressHosts = {"a.example"}})},
      {"credential_helper.json",
       BuildClaudeDesktopProfile(
           {.BaseURL = "https://gateway.example",
            .Key = "ignored",
            .ModelNames = {"m"},
            .Workspace = "/work/repo",
            .Settings = rc::GuardedDevelopment(),
            .CredentialHelper =
                ClaudeDesktopCredentialHelper{.Command = "/opt/kestrova/bin/kestrova",
                                              .Args = {"desktop-credential", "--json"}}})},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no entry can be mistaken for one that an earlier case wrote.
    TempDir out;
    ASSERT_OK(WriteClaudeDesktopConfigLibrary(out.Path().string(), "Kestrova x", c.profile));
    const fs::path entry = ClaudeDesktopProfilePath(out.Path().string());
    // The check reads the file from disk and not ToJSON(), so the writer's layout and the path
    // from ClaudeDesktopProfilePath are covered too.
    ExpectGolden(c.golden, ReadFile(entry));
    ExpectPythonReads(entry);
  }
}

// States the decisive keys in code. Regenerating the golden files cannot change these
// expectations, so a shift in one of them still fails here.
TEST_F(ClaudeDesktopProfileTest, WhatTheCasesHingeOn) {
  rc::RuntimeCapabilities llm = rc::GuardedDevelopment();
  llm.WithoutKestrovaMCP = true;
  // On a non-const json value, operator[] inserts null for a missing key. A missing key therefore
  // fails the comparisons below, while absence has to be tested with contains().
  nlohmann::ordered_json v =
      ClaudeDesktopSessionProfile("http://b", "k", "", Session(llm)).ToJSON();
  // Without the Kestrova server both lists are present and empty. An absent key would be a
  // different statement from an empty list.
  EXPECT_EQ(v["managedMcpServers"], nlohmann::ordered_json::array());
  EXPECT_EQ(v["allowedPluginMcpServers"], nlohmann::ordered_json::array());
  EXPECT_EQ(v["inferenceGatewayBaseUrl"], "http://b");

  // With no model names given, discovery is switched on and the list key is left out instead of
  // being written empty.
  v = BuildClaudeDesktopProfile({.Settings = rc::GuardedDevelopment()}).ToJSON();
  EXPECT_EQ(v["modelDiscoveryEnabled"], true);
  EXPECT_FALSE(v.contains("inferenceModels"));

  v = BuildClaudeDesktopProfile(
          {.Settings = rc::ClientDefault(), .EgressHosts = {"a.example", "b.example"}})
          .ToJSON();
  // Under ClientDefault the two named hosts do not appear: the list collapses to the single
  // wildcard.
  EXPECT_EQ(v["coworkEgressAllowedHosts"], nlohmann::ordered_json::array({"*"}));

  v = BuildClaudeDesktopProfile({.Settings = rc::LockedDown()}).ToJSON();
  EXPECT_EQ(v["autoModeEnabled"], false);
  EXPECT_EQ(v["disableBypassPermissionsMode"], "disable");
  // The import key is absent under LockedDown, whereas the artifact keys below are written out as
  // false.
  EXPECT_FALSE(v.contains("claudeAiImport"));
  for (const char* k : {"artifactsEnabled", "artifactsDesignEnabled", "artifactsSlidesEnabled"})
    EXPECT_EQ(v[k], false) << k;

  // A helper takes the place of the static key: Key "k" and model "m" are both given, yet neither
  // is written, and discovery is on in spite of the named model. No Args were set, so the args key
  // is missing as well.
  v = BuildClaudeDesktopProfile({.Key = "k",
                                 .ModelNames = {"m"},
                                 .Settings = rc::ClientDefault(),
                                 .CredentialHelper = ClaudeDesktopCredentialHelper{.Command = "h"}})
          .ToJSON();
  for (const char* k : {"inferenceGatewayApiKey", "inferenceSessionLifetimeSec", "inferenceModels",
                        "inferenceCredentialHelperArgs", "blockReadsOutsideWorkingDirectories"})
    EXPECT_FALSE(v.contains(k)) << k;
  // Only Command was set on the helper, so these are the default values: 300 and 10 seconds, with
  // silent refresh on.
  EXPECT_EQ(v["inferenceCredentialHelperTtlSec"], 300);
  EXPECT_EQ(v["inferenceCredentialHelperTimeoutSec"], 10);
  EXPECT_EQ(v["inferenceCredentialHelperSilentRefreshEnabled"], true);
  EXPECT_EQ(v["modelDiscoveryEnabled"], true);
}

// Two writes to the same data folder must leave one entry, the later one, because the entry's file
// name is the fixed kID.
TEST_F(ClaudeDesktopProfileTest, TheLibraryNamesOneEntryUnderThePresetsName) {
  const std::string data = (dir_.Path() / "Claude-3p").string();
  rc::RuntimeCapabilities custom = rc::GuardedDevelopment();
  custom.Preset = rc::kCustom;
  ASSERT_OK(WriteClaudeDesktopProfile(data, "http://127.0.0.1:1", "kvds_a", "", Session(custom)));
  ASSERT_OK(WriteClaudeDesktopProfile(data, "http://127.0.0.1:2", "kvds_b", "", Session(custom)));
  const fs::path lib = fs::path(data) / "configLibrary";
  ExpectGolden("meta_custom.json", ReadFile(lib / "_meta.json"));
  ExpectPythonReads(lib / "_meta.json");
  // Port 2 comes from the second write, so the first entry was replaced and not kept.
  EXPECT_THAT(ReadFile(lib / (kID + ".json")), HasSubstr("\"http://127.0.0.1:2\""));
  EXPECT_EQ(Mode(lib), 0700u);
  EXPECT_EQ(Mode(lib / "_meta.json"), 0600u);
  EXPECT_EQ(Mode(lib / (kID + ".json")), 0600u);
  // Two files means _meta.json and the one entry: no second entry and no leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib), fs::directory_iterator()), 2);
}

// The mode given to open() counts only when the file is created, so a file that already exists as
// 0644 stays readable to others unless the writer deals with it. The entry holds the gateway key,
// which is why this matters.
TEST_F(ClaudeDesktopProfileTest, AReadableEarlierEntryIsMadePrivateAndLinksAreNotFollowed) {
  const fs::path lib = dir_.Path() / "configLibrary";
  fs::create_directories(lib);
  WriteFile(lib / (kID + ".json"), "old");
  WriteFile(lib / "_meta.json", "old");
  ::chmod((lib / (kID + ".json")).c_str(), 0644);
  ::chmod((lib / "_meta.json").c_str(), 0644);
  const auto profile = BuildClaudeDesktopProfile({.Key = "kvds_secret"});
  ASSERT_OK(WriteClaudeDesktopConfigLibrary(dir_.Path().string(), "Kestrova x", profile));
  EXPECT_EQ(Mode(lib / (kID + ".json")), 0600u);
  EXPECT_EQ(Mode(lib / "_meta.json"), 0600u);
  EXPECT_THAT(ReadFile(lib / (kID + ".json")), HasSubstr("kvds_secret"));

  // Each of the two files is replaced by a symlink in turn, in a folder of its own, so a refusal
  // can be tied to that one file.
  for (std::string name : {kID + ".json", std::string("_meta.json")}) {
    TempDir d;
    const fs::path l = d.Path() / "configLibrary";
    fs::create_directories(l);
    const fs::path target = d.Path() / "elsewhere";
    WriteFile(target, "keep");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, l / name);
    auto st = WriteClaudeDesktopConfigLibrary(d.Path().string(), "Kestrova x", profile);
    ASSERT_FALSE(st.has_value()) << name;
    // The message shows that the refusal comes at open, before a byte is written.
    EXPECT_THAT(st.error().Message(), HasSubstr("write governed configuration: open ")) << name;
    // The target keeps both its text and its 0644 mode, so the link was neither written through
    // nor used to change permissions.
    EXPECT_EQ(ReadFile(target), "keep") << name;
    EXPECT_EQ(Mode(target), 0644u) << name;
  }
}

TEST_F(ClaudeDesktopProfileTest, FailuresNameTheStep) {
  // A plain file where the folder should go makes creating the folder fail. An empty profile is
  // enough, since the error comes from that step.
  WriteFile(dir_.Path() / "configLibrary", "a file");
  auto st = WriteClaudeDesktopConfigLibrary(dir_.Path().string(), "n", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("create Claude Desktop config library: "));
}

TEST_F(ClaudeDesktopProfileTest, TheStandInAppliesTheWrittenEntry) {
  TempDir root;
  lib::testing::ScopedEnv env{{{"KESTROVA_TEST_ROOT", root.Path().string()}}};
  ASSERT_OK_AND_ASSIGN(fs::path contents, test::desktop::MakeFakeClaudeApp(root.Path()));
  const fs::path records = root.Path() / "records";
  fs::create_directories(records);
  // The orders must be in place before the process starts: it records what it read and then exits,
  // which lets Wait() return.
  test::desktop::WriteStandInOrders(contents, "record " + records.string() + "\nexit 0\n");
  const std::string data = (root.Path() / "Claude-3p").string();
  rc::RuntimeCapabilities custom = rc::GuardedDevelopment();
  custom.Preset = rc::kCustom;
  const ClaudeDesktopSessionInputs in = Session(custom);
  ASSERT_OK(WriteClaudeDesktopProfile(data, "http://127.0.0.1:9", "kvds_k", "", in));

  // CLAUDE_USER_DATA_DIR names the same folder that was just written; this is how the child finds
  // the entry.
  auto p =
      lib::proc::Process::Start({.path = lib::platform::ClaudeAppExecutable(),
                                 .args = {lib::platform::ClaudeAppExecutable()},
                                 .env = {"PATH=/usr/bin:/bin", "CLAUDE_USER_DATA_DIR=" + data}});
  ASSERT_TRUE(p.has_value());
  ASSERT_OK_AND_ASSIGN(auto lines, test::desktop::WaitForStandInRecord(records, (*p)->Pid()));
  (*p)->Wait();
  // ToJSON() keeps insertion order, while plain nlohmann::json sorts its keys. Parsing the dump
  // again gives the sorted form that the record is compared with: {"b":1,"a":2} becomes
  // {"a":2,"b":1}.
  const std::string applied =
      ClaudeDesktopSessionProfile("http://127.0.0.1:9", "kvds_k", "", in).ToJSON().dump();
  EXPECT_THAT(lines, Contains("applied-name Kestrova custom"));
  EXPECT_THAT(lines, Contains("applied " + nlohmann::json::parse(applied).dump()));
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
