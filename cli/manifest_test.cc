// `manifest` and `list`: the YAML layout read back by PyYAML, the slug
// lookup, and the rows of the sealed sync cache.
#include <cstdlib>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/internal.h"
#include "cli/testkit/test_tree.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/embedded/modules/registry.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;

namespace json = ::kestrova::lib::json;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The YAML text read by PyYAML, as JSON.
json::Value ReadBack(const std::string& yaml) {
  lib::testing::TempDir dir;
  lib::testing::WriteFile(dir.Path() / "m.yaml", yaml);
  // The two paths travel as arguments, so the Python source stays constant. Both files are opened
  // as UTF-8 explicitly, which keeps non-ASCII descriptions independent of the machine's locale.
  std::string cmd =
      "python3 -c 'import json,sys,yaml; json.dump(yaml.safe_load(open(sys.argv[1],"
      "encoding=\"utf-8\")),open(sys.argv[2],\"w\",encoding=\"utf-8\"),"
      "ensure_ascii=False)' " +
      (dir.Path() / "m.yaml").string() + " " + (dir.Path() / "m.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 with yaml must be on PATH";
  // Parsing with exceptions off turns bad or empty output into a value that is not an object,
  // which the caller's ASSERT reports instead of the test ending in a throw.
  return json::Value::parse(lib::testing::ReadFile(dir.Path() / "m.json"), nullptr, false);
}

TEST(ManifestCmdTest, AllManifestsReadBackAsTheProvidersDescribeThemselves) {
  // The extra slug shows that --all takes precedence over an argument.
  Ran all = RunTree({"manifest", "--all", "docker"});
  ASSERT_TRUE(all.ok) << all.err;
  json::Value got = ReadBack(all.out);
  ASSERT_TRUE(got.is_object()) << all.out.substr(0, 2000);
  std::vector<std::string> want_slugs;
  json::Value want = json::Value::array();
  for (const auto& p : embedded::modules::Providers({})) {
    embedded::Manifest m = p->Manifest();
    want_slugs.push_back(m.Slug);
    // Dumping and parsing again brings the provider's ordered form to the same type that ReadBack
    // returns, so the two can be compared directly.
    want.push_back(json::Value::parse(embedded::ToJson(m).dump()));
  }
  // Without this check an empty provider list would equal an empty document and the test would
  // pass on nothing.
  ASSERT_FALSE(want_slugs.empty());
  // The command prints providers in the order it receives them and does not sort, so this order
  // has to come from the provider list itself.
  EXPECT_TRUE(std::is_sorted(want_slugs.begin(), want_slugs.end()));
  // These names must not be among the embedded providers, which is also why looking up "memory" or
  // "utilities" fails in the lookup test.
  for (const char* internal_only : {"memory", "sessions", "utilities"}) {
    EXPECT_EQ(std::count(want_slugs.begin(), want_slugs.end(), internal_only), 0);
  }
  // Every value (descriptions, schemas, annotations) survives the trip.
  EXPECT_EQ(got, json::Value({{"server_directories", want}}));
}

// The read-back test cannot see indentation, list style or the trailing newline, so this one
// compares literal pieces of the text.
TEST(ManifestCmdTest, OneManifestLayout) {
  Ran git = RunTree({"manifest", "git"});
  ASSERT_TRUE(git.ok) << git.err;
  // Pins the shift to the left: the item's dash stands at column 0 and its fields at column 2.
  EXPECT_THAT(git.out, StartsWith("server_directories:\n- slug: git\n  name: "));
  EXPECT_THAT(git.out, HasSubstr("\n  meta:\n    cli_config:\n      type: local_mcp\n"
                                 "      tools:\n        - name: "));
  // Deployment lists are on one line, while the tools list above is in block style.
  EXPECT_THAT(git.out, HasSubstr("\n  deployment:\n    core: [local, ci, dev]\n"
                                 "    trial: [local, ci, dev]\n"));
  // Guards the size() - 2 below, which would wrap around for text shorter than two bytes.
  ASSERT_GE(git.out.size(), 2u);
  EXPECT_EQ(git.out.back(), '\n');
  EXPECT_NE(git.out[git.out.size() - 2], '\n');
  // Free maps are sorted: a read-only tool's annotations put
  // destructiveHint before readOnlyHint; schemas list "properties" before
  // "type".
  EXPECT_THAT(git.out, HasSubstr("annotations:\n            destructiveHint: false\n"
                                 "            readOnlyHint: true\n"));
  EXPECT_THAT(git.out, HasSubstr("          input_schema:\n            properties:\n"));
}

TEST(ManifestCmdTest, LookupAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string want;
  } cases[] = {
      {{"manifest"}, true, "Print the manifest for a specific embedded provider by slug"},
      {{"manifest", "memory"}, false, "embedded provider \"memory\" not found"},
      {{"manifest", "utilities"}, false, "embedded provider \"utilities\" not found"},
      {{"manifest", "Git"}, false, "embedded provider \"Git\" not found"},
      {{"manifest", "a", "b"}, false, "accepts at most 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Ran r = RunTree(c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args.back();
    // Successful cases look for their text on standard output and failing ones on standard error,
    // so a message sent to the wrong stream fails too.
    EXPECT_THAT(c.ok ? r.out : r.err, HasSubstr(c.want)) << c.args.back();
  }
}

// Takes product and environment from the same loadConfig the command calls, so path_ is the very
// file `list` opens. It is removed before and after each test, because the tests share that one
// location.
class ListCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(cfg_, loadConfig());
    path_ = cache::CachePath(cfg_.Product, cfg_.Environment);
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  config::Config cfg_;
  std::string path_;
};

TEST_F(ListCmdTest, NoCacheIsTheSyncAdvice) {
  for (const char* content : {"", "not sealed"}) {
    // The first round writes nothing and tests a missing file. The second writes plain text where
    // a sealed cache is expected.
    if (*content) lib::testing::WriteFile(path_, content);
    Ran r = RunTree({"list", "--json"});
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.err, HasSubstr("no cached config — run 'kestrova sync' first"));
  }
}

TEST_F(ListCmdTest, RowsAsLinesAndCompactJSON) {
  // A valid bundle without servers is different from no cache at all: both forms of the command
  // succeed and say there is nothing.
  ASSERT_OK(
      cache::WriteConfig(path_, cache::ConfigBundle{.PrincipalScope = "user:u", .Version = 3}));
  EXPECT_EQ(RunTree({"list", "--json"}).out, "{\"servers\":[]}\n");
  EXPECT_EQ(RunTree({"list"}).out, "No servers configured.\n");

  cache::ConfigBundle b{.PrincipalScope = "user:u", .Version = 3};
  // This server carries its tools in the bundle, so its count of 2 needs no tool cache. The second
  // server has none, so its count has to come from the cache filled below.
  b.Servers.push_back({.Runtime = {.Kind = "remote"},
                       .BindingDigest = std::string(64, 'a'),
                       .ID = "s1",
                       .Slug = "docs",
                       .Name = "Docs",
                       .Tools = {{.Name = "search"}, {.Name = "fetch"}}});
  b.Servers.push_back({.Runtime = {.Kind = "remote"},
                       .BindingDigest = std::string(64, 'b'),
                       .ID = "s2",
                       .Slug = "tickets",
                       .Name = "T"});
  ASSERT_OK(cache::WriteConfig(path_, b));
  // Opened with the same directory, lifetime and bundle as in runList, so that what Put stores is
  // what the command then finds.
  cache::ToolCache tools = cache::NewToolCache(cache::ToolCacheDir(cfg_.Product, cfg_.Environment),
                                               std::chrono::minutes(15))
                               .ForBundle(b);
  ASSERT_OK(tools.Put("tickets", {{.Name = "open"}, {.Name = "close"}, {.Name = "list"}}));

  Ran j = RunTree({"list", "--json"});
  ASSERT_TRUE(j.ok) << j.err;
  ASSERT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << "one line";
  // Works as a test for compact output only because none of the names above contains a space.
  EXPECT_EQ(j.out.find(' '), std::string::npos) << j.out;
  auto doc = json::Value::parse(j.out);
  ASSERT_EQ(doc["servers"].size(), 2u);
  // Comparing the whole object also proves what is absent: a count taken from the bundle carries
  // no "tools_from_cache".
  EXPECT_EQ(doc["servers"][0],
            json::Value({{"slug", "docs"}, {"name", "Docs"}, {"kind", "remote"}, {"tools", 2}}));
  EXPECT_EQ(doc["servers"][1]["tools"], 3);
  EXPECT_EQ(doc["servers"][1]["tools_from_cache"], true);
  // Written this second: an age of 0 is left out.
  EXPECT_FALSE(doc["servers"][1].contains("tools_cached_age_seconds")) << j.out;

  Ran text = RunTree({"list"});
  EXPECT_THAT(text.out, StartsWith("  docs                 remote       2 tools\n"));
}

}  // namespace
}  // namespace kestrova::cli
