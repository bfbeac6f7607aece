// The Servers tab's rows: the listing's records turned into rows, and
// "/api/servers" running the built `kestrova list --json` (or the recording
// stand-in, testdata/fake_kestrova, where the child's behaviour is the point).
#include "internal/gui/server_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "internal/cache/runtime.h"
#include "internal/gui/cli_runner.h"
#include "internal/gui/server.h"
#include "internal/localapproval/store.h"
#include "lib/base/env.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using serverstatus::LocalState;
using serverstatus::Reason;
using ::testing::HasSubstr;

const fs::path kFake = fs::path(KESTROVA_TESTDATA_DIR) / "fake_kestrova";
const fs::path kKestrova = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";

// Runs a stored listing through both steps, DecodeServerList and then BuildServersView, and
// compares the whole JSON the page would get.
TEST(ServerRowsTest, ListingOrderAttentionAndRows) {
  ASSERT_OK_AND_ASSIGN(auto servers, DecodeServerList(ReadFile(fs::path(KESTROVA_TESTDATA_DIR) /
                                                               "list_servers.json")));
  ServersView view = BuildServersView(servers);
  // The blocked row and the locally approved one count; the two "ok" rows do not. Those counted
  // also come first in the order below, ahead of the remote and embedded servers.
  EXPECT_EQ(view.Attention, 2);
  nlohmann::ordered_json got = view.ToJSON();
  // An ordered_json object compares its keys in sequence, so this fixes the order of the fields as
  // well as their values. The cached age reads 1h2m5s, which is 3600 + 120 + 5 = 3725 seconds.
  nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({"Servers":[
    {"Slug":"a","Name":"a","Kind":"managed_local_mcp","KindLabel":"Managed local MCP","Tools":0,
     "ToolsKnown":true,"Level":"error","Status":"Blocked",
     "Detail":"failed: manifest: unexpected end of JSON input","Hint":"Ask IT to republish this server."},
    {"Slug":"q","Name":"Q","Kind":"managed_local_mcp","KindLabel":"Managed local MCP","Tools":2,
     "ToolsKnown":true,"Level":"warn","Status":"Local approval only",
     "Detail":"v1.0.0 trusted by local approval on this machine, abcdef012345; ignored in governed sessions such as Tellan and kestrova run",
     "Hint":"Tellan sessions ignore local approvals. Ask IT to publish this server with your organization's key."},
    {"Slug":"a2","Name":"A","Kind":"remote","KindLabel":"Remote","Tools":3,"ToolsKnown":true,
     "Level":"ok","Status":"Connected","Detail":"tools cached 1h2m5s ago","Hint":""},
    {"Slug":"b","Name":"b","Kind":"embedded","KindLabel":"Embedded","Tools":4,"ToolsKnown":true,
     "Level":"ok","Status":"Available","Detail":"","Hint":""}],"Attention":2})");
  EXPECT_EQ(got, want) << got.dump(1);
}

TEST(ServerRowsTest, EqualNamesKeepListingOrderAndSlugsStandInForNames) {
  // Sort keys are Alpha, beta, Same and same, the slug standing in where the name is empty.
  // Comparing with case would put "Same" ahead of "beta", so the expected order also shows that
  // case is ignored.
  std::vector<serverstatus::Server> servers = {
      {.Slug = "z2", .Name = "Same", .Kind = "embedded"},
      {.Slug = "beta", .Name = "", .Kind = "embedded"},
      {.Slug = "z1", .Name = "same", .Kind = "embedded"},
      {.Slug = "Alpha", .Name = "", .Kind = "embedded"},
  };
  ServersView view = BuildServersView(servers);
  std::vector<std::string> slugs;
  for (const ServerRow& r : view.Servers) slugs.push_back(r.Slug);
  // z2 stays ahead of z1 although its slug sorts later: equal names fall back on listing order,
  // not on the slug.
  EXPECT_THAT(slugs, ::testing::ElementsAre("Alpha", "beta", "z2", "z1"));
  EXPECT_EQ(view.Attention, 0);
}

// Covers DescribeServerRow by itself, one server at a time. The first table varies kind, tools and
// local state; the second holds the state at failed and varies the reason.
TEST(ServerRowsTest, RowTable) {
  struct Case {
    std::string name;
    serverstatus::Server server;
    std::string label, level, status, detail, hint;
    // False in one case only, a remote server listed with no tools. The other kinds report zero
    // tools as a known count.
    bool tools_known;
  };
  using serverstatus::Local;
  // The detail is fixed at "x", so the rows built from it can differ only in what the reason
  // selects.
  auto failed = [](Reason r) {
    return Local{.State = LocalState::kFailed, .Reason = r, .Detail = "x"};
  };
  // Ages print like durations with inner zeros kept: 7205 s is 2 h and 5 s, so "2h0m5s". INT64_MAX
  // seconds becomes 2562047h47m16s, or 9223372036 s, the most whole seconds that fit in 64-bit
  // nanoseconds. The age appears only with ToolsFromCache set; three tools without it leave the
  // detail empty. An unknown kind is its own label and still reads as available, as does a managed
  // server without a local record.
  const Case cases[] = {
      {"remote without tools", {.Kind = "remote"}, "Remote", "ok", "Connected", "", "", false},
      {"remote with tools",
       {.Kind = "remote", .Tools = 3},
       "Remote",
       "ok",
       "Connected",
       "",
       "",
       true},
      {"remote cached 45 s",
       {.Kind = "remote", .Tools = 1, .ToolsFromCache = true, .ToolsCachedAgeSeconds = 45},
       "Remote",
       "ok",
       "Connected",
       "tools cached 45s ago",
       "",
       true},
      {"remote cached 7205 s",
       {.Kind = "remote", .Tools = 1, .ToolsFromCache = true, .ToolsCachedAgeSeconds = 7205},
       "Remote",
       "ok",
       "Connected",
       "tools cached 2h0m5s ago",
       "",
       true},
      {"an absurd age is clamped, not overflowed",
       {.Kind = "remote", .Tools = 1, .ToolsFromCache = true, .ToolsCachedAgeSeconds = INT64_MAX},
       "Remote",
       "ok",
       "Connected",
       "tools cached 2562047h47m16s ago",
       "",
       true},
      {"embedded without tools", {.Kind = "embedded"}, "Embedded", "ok", "Available", "", "", true},
      {"local cli", {.Kind = "local_cli"}, "Local CLI", "ok", "Available", "", "", true},
      {"unknown kind", {.Kind = "quantum"}, "quantum", "ok", "Available", "", "", true},
      {"managed without a record",
       {.Kind = "managed_local_mcp"},
       "Managed local MCP",
       "ok",
       "Available",
       "",
       "",
       true},
      {"downloaded",
       {.Kind = "managed_local_mcp",
        .Local = Local{.State = LocalState::kDownloaded, .Version = "2.1"}},
       "Managed local MCP",
       "ok",
       "Ready",
       "v2.1 verified, downloaded",
       "",
       true},
      {"not downloaded",
       {.Kind = "managed_local_mcp",
        .Local = Local{.State = LocalState::kNotDownloaded, .Version = "2.1"}},
       "Managed local MCP",
       "ok",
       "Ready",
       "v2.1 verified, not downloaded",
       "Downloads the first time it is used.",
       true},
      {"stale approval",
       {.Kind = "managed_local_mcp", .Local = Local{.State = LocalState::kLocalApprovalStale}},
       "Managed local MCP",
       "warn",
       "Local approval out of date",
       "local approval on this machine no longer matches; re-run 'kestrova local-mcp trust'",
       "Run kestrova local-mcp trust again, or ask IT to publish this server with your "
       "organization's key.",
       true},
      {"binary changed",
       {.Kind = "managed_local_mcp",
        .Local = Local{.State = LocalState::kLocalApprovalBinaryChanged, .ApprovalPath = "/p/x"}},
       "Managed local MCP",
       "warn",
       "Local approval out of date",
       "approved binary at /p/x is missing or was rebuilt; re-run 'kestrova local-mcp trust'",
       "Run kestrova local-mcp trust again, or ask IT to publish this server with your "
       "organization's key.",
       true},
  };
  for (const Case& c : cases) {
    // Rows are compared field by field, with the case name in each message, so a failure names
    // both the case and the field that moved.
    ServerRow row = DescribeServerRow(c.server);
    EXPECT_EQ(row.KindLabel, c.label) << c.name;
    EXPECT_EQ(row.Level, c.level) << c.name;
    EXPECT_EQ(row.Status, c.status) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_EQ(row.Hint, c.hint) << c.name;
    EXPECT_EQ(row.ToolsKnown, c.tools_known) << c.name;
  }

  // The reason picks only the hint; level, status and detail are the same for all of these. kNone
  // shares the hint of kInvalid, which makes that text the fallback when a failure gives no
  // reason.
  const std::pair<Reason, std::string> hints[] = {
      {Reason::kCLITooOld, "Needs a newer Kestrova. Update Kestrova to use this server."},
      {Reason::kKeyNotPinned,
       "Ask IT to add your organization's publisher key to the Kestrova MDM profile."},
      {Reason::kHostNotAllowed,
       "Ask IT to allow this server's download host for your publisher key in the Kestrova MDM "
       "profile."},
      {Reason::kUnrecognizedKey,
       "Signed with a key this version of Kestrova does not recognize. Update Kestrova, or ask "
       "IT to check how it was published."},
      {Reason::kSignatureInvalid,
       "Its signature does not match what was published. Ask IT to republish this server."},
      {Reason::kNoBuildForPlatform, "There is no build for this computer. Ask IT to publish one."},
      {Reason::kInvalid, "Ask IT to republish this server."},
      {Reason::kNone, "Ask IT to republish this server."},
  };
  for (const auto& [reason, hint] : hints) {
    ServerRow row = DescribeServerRow({.Kind = "managed_local_mcp", .Local = failed(reason)});
    EXPECT_EQ(row.Level, "error");
    EXPECT_EQ(row.Status, "Blocked");
    EXPECT_EQ(row.Detail, "failed: x");
    EXPECT_EQ(row.Hint, hint) << serverstatus::ReasonName(reason);
  }
}

TEST(ServerRowsTest, ListingWordsThisBuildDoesNotKnowReadAsBlocked) {
  // Decoding accepts a state and a reason it has no value for, instead of refusing the listing.
  // The row then reads like a failure without a reason, so an unfamiliar state is not shown as
  // ready.
  ASSERT_OK_AND_ASSIGN(auto servers, DecodeServerList(R"({"servers":[{"slug":"s",
      "kind":"managed_local_mcp","local":{"state":"quarantined","reason":"moon_phase",
      "detail":"why"}}]})"));
  ServerRow row = DescribeServerRow(servers.at(0));
  EXPECT_EQ(row.Level, "error");
  EXPECT_EQ(row.Status, "Blocked");
  EXPECT_EQ(row.Detail, "failed: why");
  EXPECT_EQ(row.Hint, "Ask IT to republish this server.");
}

TEST(ServerRowsTest, MalformedListings) {
  // A value of the wrong type fails the whole listing: "3" is not read as the number 3, and one
  // bad entry is not skipped. The last text is a complete listing followed by a second value, so
  // trailing content counts as an error too.
  for (const char* text : {"", "not json", "[]", R"({"servers":{}})", R"({"servers":[1]})",
                           R"({"servers":[{"tools":"3"}]})", R"({"servers":[{"slug":5}]})",
                           R"({"servers":[{"local":[]}]})", R"({"servers":[]} {})"}) {
    EXPECT_FALSE(DecodeServerList(text).has_value()) << text;
  }
  // A missing "servers" key is an empty listing, while the same key holding an object was refused
  // above.
  ASSERT_OK_AND_ASSIGN(auto none, DecodeServerList(R"({"other":1})"));
  EXPECT_TRUE(none.empty());
}

// Adds quotes for the shell but escapes none, so the text passed in must not contain a single
// quote. It is used for the bearer header and the loopback URL.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The local server of a state whose home holds, or not, a sync cache.
class ServersRouteTest : public ::testing::Test {
 protected:
  // The environment comes first, then the replaced functions, then the state and the server, so
  // that both are built over the temporary home. The originals are saved before the first
  // assertion that can end SetUp early, and TearDown therefore has real values to put back.
  void SetUp() override {
    env_.Set("HOME", tmp_.Path().string());
    env_.Set("KESTROVA_TEST_ROOT", std::nullopt);
    for (const char* v : {"KESTROVA_PRODUCT", "KESTROVA_ENVIRONMENT", "KESTROVA_API_URL",
                          "KESTROVA_POLICY_URL", "XDG_CONFIG_HOME"}) {
      env_.Set(v, std::nullopt);
    }
    // These are process-wide function variables. Left replaced, they would leak into the tests
    // that run after this one.
    saved_self_ = OwnExecutablePath;
    saved_look_ = FindOnPath;
    saved_list_ = RunListJSON;
    // With the companion's own path failing, the program started is the one FindOnPath returns,
    // which leaves the choice to UseProgram.
    OwnExecutablePath = []() -> lib::base::Result<std::string> {
      return lib::base::Fail("no executable path here");
    };
    UseProgram(kKestrova);
    state_ = State::New("v1.0.0");
    // The resolver reads scope_ at each call instead of copying it, so a test can change the field
    // and have the state resolve again with RefreshScope.
    state_->SetScopeResolverForTesting([this](const Context&) {
      return ResolvedScope{scope_, "test", std::nullopt};
    });
    state_->SetReconcilerForTesting([](const std::string&) {});
    ASSERT_OK_AND_ASSIGN(server_, LocalServer::New(state_));
    // WriteCache builds its path from this pair, which puts the cache where this state looks for
    // it.
    std::tie(product_, environment_) = state_->ProductAndEnvironment();
  }
  void TearDown() override {
    // The server stops before the functions are restored, so no handler calls one while it is
    // being assigned. The pointer is null if SetUp could not create the server.
    if (server_) server_->Shutdown();
    OwnExecutablePath = saved_self_;
    FindOnPath = saved_look_;
    RunListJSON = saved_list_;
  }
  // Whatever name is looked up, this program is the answer. The path is captured by value because
  // the function outlives the call.
  void UseProgram(const fs::path& program) {
    FindOnPath = [program](std::string_view) -> lib::base::Result<std::string> {
      return program.string();
    };
  }
  // Needs the product and environment that SetUp reads from the state, so it can be used only in a
  // test body.
  void WriteCache(const cache::ConfigBundle& bundle) {
    ASSERT_OK(cache::WriteConfig(cache::CachePath(product_, environment_), bundle));
  }
  struct Reply {
    std::string status;
    nlohmann::json body;
  };
  // curl writes the body, then a newline and the status code. Splitting at the last newline keeps
  // newlines inside the body: an error line followed by "500" gives the status "500" and the error
  // as JSON. A body that is not JSON becomes a discarded value instead of throwing, and output
  // with no newline leaves the status empty, which matches no expectation.
  Reply Get(const std::string& method = "GET") {
    auto run = RunCommand("curl -sS --max-time 30 -X " + method + " -w '\\n%{http_code}' -H " +
                          Q("Authorization: Bearer " + server_->TokenForTesting()) + " " +
                          Q(server_->URL() + "/api/servers"));
    size_t nl = run.out.rfind('\n');
    Reply r;
    if (nl == std::string::npos) return r;
    r.status = run.out.substr(nl + 1);
    r.body = nlohmann::json::parse(run.out.substr(0, nl), nullptr, false);
    return r;
  }

  // Members are destroyed in reverse order, so the server and the state go before the environment
  // and the home directory they were built over.
  TempDir tmp_;
  ScopedEnv env_{{}};
  std::string scope_ = "both";
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalServer> server_;
  std::string product_, environment_;
  decltype(OwnExecutablePath) saved_self_;
  decltype(FindOnPath) saved_look_;
  decltype(RunListJSON) saved_list_;
};

// A managed local MCP server (its manifest "{}", base64) signed with a key
// no build knows: blocked, or a warning once the user approved it here.
cache::ServerDef UnknownKeyServer(std::string id, std::string slug, std::string name) {
  // The digest is the last character of the id repeated 64 times, so "s2" gives 64 twos and
  // servers with different final digits get different digests. The id must not be empty.
  return {.Runtime = {.Kind = "managed_local_mcp",
                      .Ref = "com.kestrova.mcp." + slug,
                      .MinimumCLIVersion = "0.1.0",
                      .Artifact =
                          cache::SignedArtifact{
                              .KeyID = "k-nobody-knows", .Manifest = "e30=", .Signature = "AAAA"}},
          .Configuration = nlohmann::json::object(),
          .ConfigurationSchema =
              nlohmann::json::parse(R"({"type":"object","additionalProperties":false})"),
          .BindingDigest = std::string(64, id.back()),
          .ID = id,
          .Slug = slug,
          .Name = name};
}

// The bundle is written in the order b, a, Q, A, and the built program has to read it back from
// the cache. The reply can only be right if the child looked under the product and environment the
// state shows.
TEST_F(ServersRouteTest, TheBuiltListingWithTheShownProductWhateverWeWereStartedWith) {
  cache::ConfigBundle b{.PrincipalScope = "user:u", .Version = 3};
  b.Servers.push_back({.Runtime = {.Kind = "remote"},
                       .BindingDigest = std::string(64, '1'),
                       .ID = "s1",
                       .Slug = "bee",
                       .Name = "b",
                       .Tools = {{.Name = "search"}}});
  b.Servers.push_back(UnknownKeyServer("s2", "ay", "a"));
  b.Servers.push_back(UnknownKeyServer("s3", "queue", "Q"));
  b.Servers.push_back({.Runtime = {.Kind = "remote"},
                       .BindingDigest = std::string(64, '4'),
                       .ID = "s4",
                       .Slug = "alpha",
                       .Name = "A"});
  WriteCache(b);
  // Only s3 is approved. s2 is made the same way and stays blocked, so the difference between the
  // two rows comes from this call.
  ASSERT_OK(localapproval::Trust(localapproval::Path(), "s3", "/bin/true", "e30="));
  // What the companion was started with must not reach the listing.
  std::vector<std::string> ours = lib::base::Environ();
  // Added through the seam, so the test process keeps its own environment. If either value reached
  // the child, it would look for the cache of another product or environment and the four rows
  // would be missing.
  ours.push_back("KESTROVA_PRODUCT=elsewhere");
  ours.push_back("KESTROVA_ENVIRONMENT=nowhere");
  lib::base::ScopedOverride environ(lib::base::EnvironSeam(), [ours] { return ours; });

  Reply r = Get();
  // Fatal, because indexing a discarded body by key below would throw.
  ASSERT_EQ(r.status, "200") << r.body.dump();
  EXPECT_EQ(r.body["Attention"], 2);
  std::vector<std::string> names;
  for (const auto& row : r.body["Servers"]) names.push_back(row["Name"].get<std::string>());
  EXPECT_THAT(names, ::testing::ElementsAre("a", "Q", "A", "b")) << r.body.dump(1);
  // The check above does not stop the test, so this return keeps the fixed row numbers below
  // within the array.
  if (names.size() != 4) return;
  const auto& blocked = r.body["Servers"][0];
  EXPECT_EQ(blocked["Level"], "error");
  EXPECT_EQ(blocked["Status"], "Blocked");
  EXPECT_EQ(blocked["KindLabel"], "Managed local MCP");
  EXPECT_THAT(blocked["Detail"].get<std::string>(), ::testing::StartsWith("failed: "));
  EXPECT_EQ(blocked["Hint"],
            "Signed with a key this version of Kestrova does not recognize. Update Kestrova, or "
            "ask IT to check how it was published.");
  const auto& approved = r.body["Servers"][1];
  EXPECT_EQ(approved["Level"], "warn");
  EXPECT_EQ(approved["Status"], "Local approval out of date");
  const auto& alpha = r.body["Servers"][2];
  EXPECT_EQ(alpha["KindLabel"], "Remote");
  EXPECT_EQ(alpha["ToolsKnown"], false) << "a remote server listed with no tools";
  EXPECT_EQ(alpha["Status"], "Connected");
  EXPECT_EQ(r.body["Servers"][3]["ToolsKnown"], true);
  EXPECT_EQ(r.body["Servers"][3]["Tools"], 1);

  EXPECT_EQ(Get("POST").status, "405");
}

TEST_F(ServersRouteTest, WithoutACacheNoChildStarts) {
  UseProgram(kFake);
  const fs::path record = tmp_.Path() / "record";
  std::vector<std::string> ours = lib::base::Environ();
  ours.push_back("FAKE_KESTROVA_RECORD=" + record.string());
  lib::base::ScopedOverride environ(lib::base::EnvironSeam(), [ours] { return ours; });

  Reply r = Get();
  ASSERT_EQ(r.status, "200");
  EXPECT_EQ(r.body, nlohmann::json::parse(R"({"Servers":[],"Attention":0})"));
  EXPECT_FALSE(fs::exists(record)) << "no child ran";

  // With a cache the same companion runs the listing.
  WriteCache({.PrincipalScope = "user:u", .Version = 3});
  EXPECT_EQ(Get().status, "500") << "the stand-in prints no listing";
  EXPECT_TRUE(fs::exists(record / "argv"));
}

TEST_F(ServersRouteTest, LLMScopeIsRefusedWithoutAListing) {
  // The cache is present and the replaced runner would return a good listing, so neither can
  // explain the refusal. A route that skipped the scope check would answer 200 and leave runs at
  // 1.
  WriteCache({.PrincipalScope = "user:u", .Version = 3});
  int runs = 0;
  RunListJSON = [&runs](const std::vector<std::string>&) -> lib::base::Result<std::string> {
    ++runs;
    return std::string(R"({"servers":[]})");
  };
  // Changing the field is not enough: the state was built with "both" and takes the new scope when
  // it is refreshed.
  scope_ = "llm";
  state_->RefreshScope(Context::Background());
  Reply r = Get();
  EXPECT_EQ(r.status, "404");
  EXPECT_EQ(r.body,
            nlohmann::json::parse(R"({"error":"no servers are managed for this organization"})"));
  EXPECT_EQ(runs, 0);
}

TEST_F(ServersRouteTest, FailuresAre500WithTheirText) {
  WriteCache({.PrincipalScope = "user:u", .Version = 3});
  UseProgram(kFake);
  const fs::path scenario = tmp_.Path() / "scenario";
  fs::create_directories(scenario);
  std::vector<std::string> ours = lib::base::Environ();
  ours.push_back("FAKE_KESTROVA_SCENARIO=" + scenario.string());
  lib::base::ScopedOverride environ(lib::base::EnvironSeam(), [ours] { return ours; });
  // Keeps the real runner but gives it half a second, so the script that sleeps for 600 seconds is
  // cut off well within curl's 30.
  RunListJSON = [](const std::vector<std::string>& env) {
    return RunListJSONWithin(env, std::chrono::milliseconds(500));
  };
  struct Case {
    std::string script;
    std::string error;
  };
  // A failing exit wins over a valid listing on stdout, and stderr is the message. With stderr
  // empty, the exit status is reported instead. A child that runs out of time is reported by what
  // it had written to stderr so far. The last one exits cleanly, but "not" starts like null and
  // then has 'o' where 'u' belongs.
  const Case cases[] = {
      {"echo '{\"servers\":[]}'\necho 'Error: listing broke' >&2\nexit 1\n",
       "Error: listing broke"},
      {"exit 4\n", "run kestrova list: exit status 4"},
      {"echo 'still hashing' >&2\nsleep 600\n", "still hashing"},
      {"echo 'not json'\n",
       "read kestrova list output: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    WriteFile(scenario / "list.sh", c.script);
    Reply r = Get();
    EXPECT_EQ(r.status, "500") << c.script;
    EXPECT_EQ(r.body["error"], c.error) << c.script;
  }
}

}  // namespace
}  // namespace kestrova::gui
