// The tool and policy commands of the built program against the fake
// platform: the cached policy bundle trusted,
// tampered and used as the fallback during an outage, and the list
// commands on a synced cache.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "internal/embedded/modules/registry.h"
#include "lib/json/json.h"

namespace kestrova::cli {

using testkit::KestrovaE2E;
using testkit::ProgramRun;

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ToolsE2E : public KestrovaE2E {
 protected:
  void SignInAndSync() {
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
};

TEST_F(ToolsE2E, PolicyBundleTrustedTamperedAndFallback) {
  SignInAndSync();
  ProgramRun fetched = Run({"tools", "refresh-cache", "kubernetes"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_THAT(fetched.err, StartsWith("Fetching signed bundle for \"kubernetes\" ("));
  EXPECT_THAT(fetched.out,
              StartsWith("Cached signed bundle for \"kubernetes\" at " +
                         (cacheDir() / "policy-bundle-kubernetes.bin").string() + "\n"));

  ProgramRun cached = Run({"tools", "test-cached-policy", "kubernetes", "get_resource"});
  ASSERT_EQ(cached.code, 0) << cached.err;
  EXPECT_THAT(cached.out, HasSubstr("  key_id:    \"local-dev\"\n  server:    kubernetes\n"));
  EXPECT_THAT(cached.out, HasSubstr("  trusted:   true\n"));
  EXPECT_THAT(cached.out, HasSubstr("RESULT: ALLOWED\n"));

  // The live check answers; with the service down the cache decides, except
  // for a call with attributes, which the bundle cannot judge.
  ProgramRun live = Run({"tools", "test-policy", "kubernetes", "get_resource"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_THAT(live.out, StartsWith("LIVE check: kubernetes/get_resource (kestrova/local) ...\n"
                                   "LIVE: ALLOWED\n"));
  ASSERT_TRUE(Fault(R"({"path":"/api/policy/v1/authorize/tool-calls","status":503})").has_value());
  ProgramRun outage = Run({"tools", "test-policy", "kubernetes", "get_resource"});
  ASSERT_EQ(outage.code, 0) << outage.err;
  EXPECT_THAT(outage.out, HasSubstr("LIVE: FAILED — "));
  EXPECT_THAT(outage.out, HasSubstr("Falling back to cache: "));
  EXPECT_THAT(outage.out, HasSubstr("CACHE: ALLOWED\n"));
  ProgramRun attrs =
      Run({"tools", "test-policy", "kubernetes", "get_resource", R"({"namespace":"prod"})"});
  EXPECT_THAT(attrs.out, HasSubstr("CACHE: call carries resource attrs"));
  EXPECT_THAT(attrs.out, HasSubstr("CACHE: DENIED\n"));

  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"policy":{"tamper_signature":true}}}})").has_value());
  ASSERT_EQ(Run({"tools", "refresh-cache", "kubernetes"}).code, 0);
  ProgramRun tampered = Run({"tools", "test-cached-policy", "kubernetes", "get_resource"});
  ASSERT_EQ(tampered.code, 0) << tampered.err;
  EXPECT_THAT(tampered.out, HasSubstr("  trusted:   false\n  reason:    "));
  EXPECT_THAT(tampered.out, HasSubstr("RESULT: DENIED (bundle not usable)\n"));
  ProgramRun tampered_fallback = Run({"tools", "test-policy", "kubernetes", "get_resource"});
  EXPECT_THAT(tampered_fallback.out, HasSubstr("CACHE: unusable — DENIED\n"));
}

TEST_F(ToolsE2E, PolicyCommandErrors) {
  ProgramRun no_cache = Run({"tools", "refresh-cache", "kubernetes"});
  EXPECT_EQ(no_cache.code, 1);
  EXPECT_THAT(
      no_cache.err,
      StartsWith("Error: no cached config for kestrova/local — run 'kestrova sync' first: "));
  SignInAndSync();
  ProgramRun unknown = Run({"tools", "refresh-cache", "nothing-here"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: unknown server slug \"nothing-here\" (not an embedded "
                                     "provider or a synced server)\n"));
  // A built-in provider the organisation has not synced: tool names from its
  // manifest, then the policy service has no server for it.
  ProgramRun unsynced = Run({"tools", "refresh-cache", "git"});
  EXPECT_EQ(unsynced.code, 1);
  EXPECT_THAT(unsynced.err, HasSubstr("Error: fetch bundle: "));
}

// A normal sync keeps a remote server's tools in the tool cache only; the
// bundle command takes them from there. With that entry gone, and the
// inventory still without tools, it asks for a sync.
TEST_F(ToolsE2E, RemoteServerToolsComeFromTheToolCache) {
  SignInAndSync();
  ProgramRun sync = Run({"sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  ASSERT_THAT(sync.out, HasSubstr("Cached tool catalogs for 2/2 remote servers"));
  ProgramRun fetched = Run({"tools", "refresh-cache", "github"});
  EXPECT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_THAT(fetched.err, StartsWith("Fetching signed bundle for \"github\" ("));
  EXPECT_THAT(fetched.out, StartsWith("Cached signed bundle for \"github\" at " +
                                      (cacheDir() / "policy-bundle-github.bin").string() + "\n"));

  for (const auto& partition : fs::directory_iterator(cacheDir() / "tools")) {
    fs::remove(partition.path() / "github.json");
  }
  ProgramRun unsynced = Run({"tools", "refresh-cache", "github"});
  EXPECT_EQ(unsynced.code, 1);
  EXPECT_THAT(unsynced.err,
              HasSubstr("Error: server \"github\" has no synced tools — run 'kestrova sync' "
                        "first\n"));
}

TEST_F(ToolsE2E, ListsOfASyncedCache) {
  SignInAndSync();
  ProgramRun json = Run({"list", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = json::Value::parse(json.out);
  std::vector<std::string> slugs;
  for (const auto& s : doc["servers"]) slugs.push_back(s["slug"]);
  EXPECT_EQ(slugs, (std::vector<std::string>{"github", "linear", "kubernetes"}));
  ProgramRun text = Run({"list"});
  EXPECT_THAT(text.out, HasSubstr("  kubernetes           embedded     1 tools\n"));
}

TEST_F(ToolsE2E, DirectGatewayCall) {
  // The organisation syncs the built-in shell provider.
  json::Value shell = {
      {"runtime", {{"kind", "embedded"}, {"ref", "com.kestrova.cli.shell"}}},
      {"configuration", nullptr},
      {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
      {"binding_digest", std::string(64, 'c')},
      {"id", "acme-srv-shell"},
      {"slug", "shell"},
      {"name", "Shell"},
      {"tools", json::Value::array()}};
  auto row = embedded::modules::Resolve("com.kestrova.cli.shell");
  ASSERT_TRUE(row.has_value());
  for (const embedded::ToolDef& t : row->Factory({})->Manifest().Meta.CLIConfig.Tools) {
    shell["tools"].push_back(
        {{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
  }
  ASSERT_TRUE(
      PatchState(json::Value{{"orgs", {{"acme", {{"servers", {shell}}}}}}}.dump()).has_value());
  SignInAndSync();
  ProgramRun call = Run({"tools", "call", "shell", "shell_exec", R"({"command":"echo hi"})"});
  EXPECT_EQ(call.code, 0) << call.out << call.err;
  EXPECT_THAT(call.out, HasSubstr("hi"));
}

// The tool router's linear server has a read tool without arguments (OK),
// github's only read tool needs one (SKIP); a failing router FAILs.
TEST_F(ToolsE2E, SmokeReportsOkSkipAndFail) {
  SignInAndSync();
  ProgramRun ok = Run({"mcp", "smoke", "--json"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  json::Value report = json::Value::parse(ok.out, nullptr, false);
  ASSERT_TRUE(report.is_array()) << ok.out;
  ASSERT_EQ(report.size(), 2u) << ok.out;
  EXPECT_EQ(report[0]["slug"], "github");
  EXPECT_EQ(report[0]["status"], "SKIP");
  EXPECT_EQ(report[0]["reason"],
            "no safe read-only probe tool (need crud_operation:read with no required args)");
  EXPECT_EQ(report[1],
            json::Value({{"slug", "linear"}, {"status", "OK"}, {"tool", "list_tickets"}}));
  EXPECT_THAT(ok.err, HasSubstr("[smoke] 2 server(s): 1 OK, 0 FAIL, 1 SKIP\n"));

  ProgramRun ghost = Run({"mcp", "smoke", "ghost"});
  EXPECT_EQ(ghost.code, 0) << ghost.err;
  EXPECT_THAT(ghost.out, HasSubstr("not a connected remote server"));

  // The router's MCP endpoint answers 502 from now on: the probe call fails.
  ASSERT_TRUE(Fault(R"({"path":"/mcp","status":502,"body":"upstream unavailable"})").has_value());
  ProgramRun down = Run({"mcp", "smoke", "--json", "linear"});
  EXPECT_EQ(down.code, 1);
  json::Value failed = json::Value::parse(down.out, nullptr, false);
  ASSERT_TRUE(failed.is_array()) << down.out << down.err;
  EXPECT_EQ(failed[0]["status"], "FAIL");
  EXPECT_THAT(failed[0].value("reason", ""), ::testing::StartsWith("connection: "));
  EXPECT_THAT(down.err, HasSubstr("Error: 1 server(s) FAILED reachability probe\n"));
}

}  // namespace
}  // namespace kestrova::cli
