#include "internal/sync/syncer.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cache/runtime.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::sync {
namespace {

namespace fs = std::filesystem;

class SyncTest : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
  }
  void SetUp() override {
    PlatformSuite::SetUp();
    auto t = Platform().ClientCredentialsToken();
    ASSERT_TRUE(t) << t.error().Message();
    token_ = *t;
  }
  void SetMode(const std::string& mode) {
    ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"registry":{"mode":")" + mode + "\"}}}}"));
  }
  Syncer NewSyncer(bool with_tools = true) {
    std::optional<cache::ToolCache> tools;
    if (with_tools) tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24));
    Syncer s(
        Platform().MCPDomain(), [t = token_]() -> Result<std::string> { return t; },
        cache_path_.string(), tools);
    s.SetOutput(&log_);
    return s;
  }

  lib::testing::TempDir work_;
  fs::path cache_path_ = work_.Path() / "cache" / "kestrova-prod" / "config.json";
  fs::path tools_dir_ = work_.Path() / "cache" / "kestrova-prod" / "tools";
  std::ostringstream log_;
  std::string token_;
  Context ctx_ = Context::Background();
};

TEST_F(SyncTest, WritesSealedInventoryAndPrefetchesRemoteCatalogues) {
  Syncer s = NewSyncer();
  auto r = s.Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log_.str();
  EXPECT_EQ(r->ServerCount, 3);
  EXPECT_EQ(r->RemoteCount, 2);
  EXPECT_EQ(r->EmbeddedCount, 1);
  EXPECT_EQ(r->RemoteToolsCached, 2);
  EXPECT_EQ(r->RemoteToolsFailed, 0);
  EXPECT_NE(log_.str().find("[sync] fetching authoritative server inventory from https://acme." +
                            Platform().MCPDomain() +
                            "/api/registry/cli/sync-bundle?include_tools=false&contract=3\n"),
            std::string::npos)
      << log_.str();

  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->PrincipalScope, cache::ScopeFromToken(token_).value());
  const cache::ServerDef* github = nullptr;
  for (const auto& sv : bundle->Servers) {
    if (sv.Slug == "github") github = &sv;
  }
  ASSERT_NE(github, nullptr);
  ASSERT_TRUE(github->Credentials.has_value());
  EXPECT_EQ(github->Credentials->AdditionalFields.at("GITHUB_HOST"), "github.com");

  auto tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24)).ForBundle(*bundle);
  auto entry = tools.Get("github");
  ASSERT_TRUE(entry) << entry.error().Message();
  ASSERT_EQ(entry->tools.size(), 3u);
  EXPECT_EQ(entry->tools[0].Name, "list_issues");
  EXPECT_EQ(entry->tools[0].Description, "List the issues of a repository");
}

TEST_F(SyncTest, VersionTwoReplyTakesTheFallback) {
  SetMode("v2");
  Syncer s = NewSyncer(false);
  auto r = s.Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerCount, r->RemoteCount);
  EXPECT_NE(log_.str().find("[sync] the platform has not deployed sync contract version 3 yet; "
                            "syncing remote servers only\n"),
            std::string::npos)
      << log_.str();
  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  for (const auto& sv : bundle->Servers) EXPECT_EQ(sv.Runtime.Kind, "remote");
}

TEST_F(SyncTest, RefusedRepliesLeaveTheCacheAlone) {
  ASSERT_TRUE(NewSyncer(false).Sync(ctx_));
  std::string before = lib::testing::ReadFile(cache_path_);
  struct Case {
    std::string mode;
    std::string want_prefix;
  } cases[] = {
      {"unknown-member", "parse sync-bundle: json: unknown field "},
      {"oversize", "sync bundle exceeds size limit"},
      {"version4", "registry served sync contract version 4; this CLI needs version 3"},
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    auto r = NewSyncer(false).Sync(ctx_);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix))
        << c.mode << ": " << r.error().Message();
    EXPECT_EQ(lib::testing::ReadFile(cache_path_), before) << c.mode;
  }
}

nlohmann::json Manifest(bool with_unknown_field) {
  nlohmann::json m = {{"schema", 1},
                      {"ref", "com.kestrova.mcp.notes"},
                      {"version", "1.2.0"},
                      {"transport", {{"type", "stdio"}}},
                      {"platforms",
                       {{"linux/amd64",
                         {{"download_url", "https://dl.example.com/notes"},
                          {"sha256", std::string(64, 'a')},
                          {"size_bytes", 1024},
                          {"executable", "bin/notes"}}}}},
                      {"args_template", nlohmann::json::array()},
                      {"env_allowlist", nlohmann::json::array()},
                      {"minimum_cli_version", "0.0.0"},
                      {"setup_commands", nlohmann::json::array()}};
  if (with_unknown_field) m["sandbox"] = true;
  return m;
}

nlohmann::json Managed(const std::string& slug, const std::string& manifest) {
  return {{"id", "acme-srv-" + slug},
          {"slug", slug},
          {"name", slug},
          {"runtime",
           {{"kind", "managed_local_mcp"},
            {"ref", "com.kestrova.mcp." + slug},
            {"artifact", {{"key_id", "k"}, {"manifest", manifest}, {"signature", "s"}}}}},
          {"configuration", nlohmann::json::object()},
          {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
          {"binding_digest", std::string(64, 'b')},
          {"credentials", {{"additional_fields", {{"INLINE", "from-the-server-record"}}}}}};
}

// Managed installations: an unreadable manifest drops the installation from
// what is written and names it; credentials never reach a managed one, in
// the file or in the bundle the catalogues are filed under.
TEST_F(SyncTest, ManagedInstallationsAreFilteredAndCarryNoCredentials) {
  nlohmann::json state = State();
  ASSERT_TRUE(state.contains("orgs")) << state.dump();
  nlohmann::json github = state["orgs"]["acme"]["servers"][0];
  ASSERT_EQ(github.value("slug", ""), "github");
  nlohmann::json reply = {
      {"version", 3},
      {"servers",
       {github, Managed("notes", lib::base::Base64Encode(Manifest(false).dump())),
        Managed("future", lib::base::Base64Encode(Manifest(true).dump())),
        Managed("broken", "%%not base64%%")}},
      {"credentials_by_slug",
       {{"github", {{"additional_fields", {{"GITHUB_HOST", "github.com"}}}}},
        {"notes", {{"additional_fields", {{"NOTES_TOKEN", "must-not-attach"}}}}}}}};
  nlohmann::json patch = {
      {"orgs", {{"acme", {{"registry", {{"mode", "custom"}, {"custom", reply.dump()}}}}}}}};
  ASSERT_TRUE(PatchState(patch.dump()));

  auto r = NewSyncer().Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << log_.str();
  EXPECT_EQ(r->RemoteToolsCached, 1);
  EXPECT_EQ(r->ServerCount, 2);
  EXPECT_EQ(r->RemoteCount, 1);
  EXPECT_EQ(r->ManagedLocalMcpCount, 1);
  EXPECT_EQ(r->SkippedManaged, (std::vector<std::string>{"future", "broken"}));
  const std::string log = log_.str();
  EXPECT_NE(log.find("[sync] skipping managed installation future: artifact manifest uses a field "
                     "this CLI does "
                     "not understand: \"sandbox\"; upgrade the Kestrova CLI\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[sync] skipping managed installation broken: artifact manifest rejected: "),
            std::string::npos)
      << log;

  auto bundle = cache::LoadConfig(cache_path_.string());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_EQ(bundle->Servers.size(), 2u);
  EXPECT_EQ(bundle->Servers[0].Slug, "github");
  ASSERT_TRUE(bundle->Servers[0].Credentials.has_value());
  EXPECT_EQ(bundle->Servers[0].Credentials->AdditionalFields.at("GITHUB_HOST"), "github.com");
  EXPECT_EQ(bundle->Servers[1].Slug, "notes");
  EXPECT_EQ(bundle->Servers[1].Runtime.Kind, "managed_local_mcp");
  EXPECT_FALSE(bundle->Servers[1].Credentials.has_value());
  auto tools = cache::NewToolCache(tools_dir_.string(), std::chrono::hours(24))
                   .ForBundle(*bundle)
                   .Get("github");
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->tools.size(), 3u) << "catalogue filed under another bundle";
}

// The reply cap is 32 MiB exactly: that size is decoded, one byte more is
// refused (RefusedRepliesLeaveTheCacheAlone).
TEST_F(SyncTest, ReplyOfExactlyTheCapIsDecoded) {
  SetMode("max-size");
  auto r = NewSyncer(false).Sync(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerCount, 3);
}

// The registry accepts the request and never answers: the fetch's own
// deadline ends the sync, not the stall and not the caller.
TEST_F(SyncTest, StalledRegistryEndsAtTheFetchDeadline) {
  ASSERT_TRUE(NewSyncer(false).Sync(ctx_));
  std::string before = lib::testing::ReadFile(cache_path_);
  auto stall = Fault(R"({"path":"/api/registry/cli/sync-bundle","delay_ms":600000})");
  ASSERT_TRUE(stall) << stall.error().Message();
  Syncer s = NewSyncer(false);
  s.SetFetchTimeout(std::chrono::milliseconds(300));
  // The test's own bound, should the fetch have none.
  auto [bound, cancel] = lib::base::WithTimeout(ctx_, std::chrono::seconds(20));
  auto r = s.Sync(bound);
  bool bound_ended = bound.Done();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_FALSE(bound_ended) << "ended by the test's bound, not the fetch deadline";
  EXPECT_TRUE(r.error().Is(lib::base::kDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("fetch sync-bundle: ")) << r.error().Message();
  // The request reached the stall before the deadline ended it.
  EXPECT_EQ(FaultHits(*stall), 1);
  EXPECT_EQ(lib::testing::ReadFile(cache_path_), before);
}

TEST_F(SyncTest, UnauthorizedAndMissingToken) {
  ASSERT_TRUE(Platform().Admin("POST", "/reject-token", "{\"token\":\"" + token_ + "\"}"));
  auto r = NewSyncer(false).Sync(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnauthorized));
  EXPECT_EQ(r.error().Message(),
            "authentication failed (HTTP 401); run 'kestrova auth login': unauthorized");
  Syncer none(Platform().MCPDomain(), nullptr, cache_path_.string(), std::nullopt);
  EXPECT_EQ(none.Sync(ctx_).error().Message(),
            "not authenticated — run 'kestrova auth login' first");
  std::string bad =
      "e30." +
      lib::base::Base64Encode(R"({"organization_name":"evil.com/x"})", lib::base::kBase64RawURL) +
      ".s";
  Syncer evil(
      Platform().MCPDomain(), [bad]() -> Result<std::string> { return bad; }, cache_path_.string(),
      std::nullopt);
  auto e = evil.Sync(ctx_);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with(
      "build sync-bundle URL: extract org slug from token: organization_name claim"))
      << e.error().Message();
}

}  // namespace
}  // namespace kestrova::sync
