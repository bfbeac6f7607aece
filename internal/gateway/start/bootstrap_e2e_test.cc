// The bootstrap against the fake platform: the machine sign-in, the start-up
// sync through the installed hook, the registered providers, a re-sync that
// changes an installation, and the refusals that end a bootstrap.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/auth/credentials.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/embedded/modules/registry.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/gateway/start/bootstrap_suite.h"
#include "internal/sync/syncer.h"
#include "lib/base/context.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using lib::base::Context;
using lib::base::Result;
using lib::base::Status;

// Every definition the tests write carries this same digest, so a test that changes an
// installation does it through another field.
constexpr char kDigest[] = "0000000000000000000000000000000000000000000000000000000000000000";

// The compiled tools of a built-in module, as the registry would sync them.
nlohmann::json SyncedTools(const std::string& ref) {
  // Starts as an array, so a ref that the registry does not know yields an empty list and not JSON
  // null.
  nlohmann::json out = nlohmann::json::array();
  auto row = embedded::modules::Resolve(ref);
  if (!row) return out;
  for (const embedded::ToolDef& t : row->Factory({}).get()->Manifest().Meta.CLIConfig.Tools) {
    out.push_back(
        {{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
  }
  return out;
}

// Slug and module are separate so that a test can install a module under a foreign name.
// Embedded("memory", "shell") gives the ref "com.kestrova.cli.shell" with slug "memory" and id
// "acme-srv-memory".
nlohmann::json Embedded(const std::string& slug, const std::string& module,
                        std::string description = "") {
  return {{"runtime", {{"kind", "embedded"}, {"ref", "com.kestrova.cli." + module}}},
          {"configuration", nullptr},
          {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
          {"binding_digest", kDigest},
          {"id", "acme-srv-" + slug},
          {"slug", slug},
          {"name", slug},
          {"description", description},
          {"tools", SyncedTools("com.kestrova.cli." + module)}};
}

// Has neither a ref nor tools: remote servers share one proxy, so the bootstrap resolves no module
// for them.
nlohmann::json Remote(const std::string& slug) {
  return {{"runtime", {{"kind", "remote"}}},
          {"configuration", nullptr},
          {"configuration_schema", nlohmann::json::object()},
          {"binding_digest", kDigest},
          {"id", "acme-srv-" + slug},
          {"slug", slug},
          {"name", slug}};
}

class BootstrapE2ETest : public BootstrapPlatformSuite {
 protected:
  void TearDown() override {
    // Hook and observer are process-wide and would leak into the next test. The observer of one
    // test also captures a local of its body by reference, so it must not outlive that test.
    SetM2MSyncHook(nullptr);
    SetBootstrapManagerObserverForTest(nullptr);
    if (result_.Manager) (void)result_.Manager->StopAll(Context::Background());
  }

  static Status Servers(std::vector<nlohmann::json> list) {
    nlohmann::json servers = nlohmann::json::array();
    for (auto& s : list) servers.push_back(std::move(s));
    return PatchState(nlohmann::json{{"orgs", {{"acme", {{"servers", servers}}}}}}.dump());
  }

  // Product and environment select the credential file and the cache. SignIn and the user test
  // build their paths from the same pair, "kestrova" and "local", so a change here must be made
  // there too.
  config::Config Cfg() const {
    config::Config cfg;
    cfg.Product = "kestrova";
    cfg.Environment = "local";
    cfg.Platform.MCPDomain = Platform().MCPDomain();
    cfg.Auth.KeycloakRealmURL = Platform().RealmURL();
    cfg.Auth.ClientID = "kestrova-cli";
    return cfg;
  }

  // The defaults take the machine path; pass std::nullopt for the signed-in user. The lines are
  // cleared first, so Said does not match output of an earlier boot.
  Result<BootstrapResult> Boot(std::optional<M2MOptions> m2m = M2MOptions{"acme-m2m",
                                                                          "acme-m2m-secret"},
                               std::vector<BootstrapOption> options = {}) {
    lines_.clear();
    return Bootstrap(
        Context::Background(), Cfg(), [this](std::string_view line) { lines_.emplace_back(line); },
        m2m, options);
  }

  // Keeps the order of the manager, which the tests compare exactly. Call it only after a
  // successful boot, since an empty result_ has no manager.
  std::vector<std::string> Slugs() const {
    std::vector<std::string> out;
    for (const auto& p : result_.Manager->List()) out.push_back(p->Slug());
    return out;
  }

  bool Said(std::string_view prefix) const {
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  // A signed-in user: the token the identity service would have stored.
  Status SignIn(const std::string& user) {
    const config::Config cfg = Cfg();
    ASSIGN_OR_RETURN(std::string text,
                     Platform().Admin("POST", "/tokens", nlohmann::json{{"sub", user}}.dump()));
    // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
    // object, so it ends in the error that quotes the raw reply.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("access_token")) return lib::base::Fail("no token: " + text);
    // Writes to the path that the bootstrap's user sign-in reads, so a second call for another
    // user replaces the first one's session.
    return auth::CredentialStore(config::CredentialPath(cfg.Product, cfg.Environment))
        .Save({.AccessToken = j["access_token"].get<std::string>(),
               .ExpiresAt = static_cast<int64_t>(time(nullptr)) + 240,
               .TokenType = "Bearer"});
  }

  // Declared before env_, whose initialiser reads its path. Destruction runs in reverse, so
  // result_ goes before the environment setting and the directory do.
  lib::testing::TempDir home_;
  lib::testing::ScopedEnv env_{{{"HOME", home_.Path().string()}}};
  BootstrapResult result_;
  std::vector<std::string> lines_;
};

TEST_F(BootstrapE2ETest, ListsSyncedInstallationsAndHidesOneAResyncChanged) {
  // A "kubernetes" row with a key the module does not take is skipped.
  nlohmann::json bad = Embedded("k8s", "kubernetes");
  bad["configuration"] = {{"namespace", "default"}};
  // The schema allows the property, so the value fits its own definition and the refusal comes
  // from the module.
  bad["configuration_schema"] = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"properties", {{"namespace", {{"type", "string"}}}}}};
  ASSERT_OK(Servers({Remote("github"), Embedded("shell", "shell"), Embedded("git", "git"), bad}));
  ASSERT_OK_AND_ASSIGN(result_, Boot());

  // The order follows the installers: the proxy, the internal modules, the synced servers in
  // bundle order, then skills. "github" is missing because the proxy stands for it, and "k8s"
  // because it was skipped.
  EXPECT_EQ(Slugs(), (std::vector<std::string>{"kestrova-remote", "memory", "sessions", "utilities",
                                               "shell", "git", "skills"}));
  EXPECT_TRUE(
      Said("[bootstrap] skipping k8s: module does not support configuration property "
           "namespace"));
  EXPECT_TRUE(Said("[bootstrap] org: acme"));

  // A real call down the gateway's road.
  lib::testing::TempDir repo;
  ASSERT_EQ(std::system(("git init -q -b main " + repo.Path().string()).c_str()), 0);
  provider::Json args = {{"repo_path", repo.Path().string()}};
  ASSERT_OK_AND_ASSIGN(auto listed, result_.Gateway->ExecuteTool(Context::Background(), "git",
                                                                 "git_list_branches", &args));
  EXPECT_FALSE(listed.is_error);

  // Taken before the change, because Get no longer returns the provider afterwards and the test
  // still has to call it directly.
  std::shared_ptr<provider::ToolProvider> git = result_.Manager->Get("git");
  ASSERT_NE(git, nullptr);
  ASSERT_OK(Servers({Remote("github"), Embedded("shell", "shell"),
                     Embedded("git", "git", "now with a description"), bad}));
  // Syncs behind the running gateway's back. Only the description of "git" differs, which must be
  // enough to retire it while "shell" stays.
  ASSERT_OK(RunSyncForTest(Context::Background(), Cfg(), *result_.Auth, nullptr));

  EXPECT_EQ(result_.Manager->Get("git"), nullptr);
  EXPECT_NE(result_.Manager->Get("shell"), nullptr);
  auto refused =
      git->CallTool(Context::Background(), {.name = "git_list_branches", .arguments = args});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "installation git changed or was disabled; sync and restart the gateway");
  EXPECT_EQ(git->Status().Error, "installation binding changed");
  auto via_gateway =
      result_.Gateway->ExecuteTool(Context::Background(), "git", "git_list_branches", &args);
  // Either form of refusal will do, an error or a tool result marked as one.
  EXPECT_TRUE(!via_gateway.has_value() || via_gateway->is_error);

  // Restoring the old definition does not bring it back.
  ASSERT_OK(Servers({Remote("github"), Embedded("shell", "shell"), Embedded("git", "git"), bad}));
  ASSERT_OK(RunSyncForTest(Context::Background(), Cfg(), *result_.Auth, nullptr));
  EXPECT_EQ(result_.Manager->Get("git"), nullptr);
}

TEST_F(BootstrapE2ETest, CacheOfAnotherAccountIsRefused) {
  ASSERT_OK(Servers({Embedded("shell", "shell")}));
  {
    // Fills the cache for acme, then stops the providers before the second account boots.
    ASSERT_OK_AND_ASSIGN(BootstrapResult acme, Boot());
    ASSERT_OK(acme.Manager->StopAll(Context::Background()));
  }
  // Another account signs in without syncing: the cache is still acme's.
  SetM2MSyncHook([](const Context&, const config::Config&, auth::AuthManager&,
                    const BootstrapSink&) -> Status { return {}; });
  // The hook now succeeds without writing, so sign-in passes and the boot gets as far as the
  // principal check.
  auto other = Boot(M2MOptions{"globex-m2m", "globex-m2m-secret"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "cached principal does not match; run 'kestrova sync'");
}

// Each block gets one step further than the last: no hook, a wrong secret, a failing sync, no
// cache. No block completes a sync, and the last one needs that to find the cache absent.
TEST_F(BootstrapE2ETest, Refusals) {
  {
    SetM2MSyncHook(nullptr);
    auto r = Boot();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "m2m sync hook not wired (internal error)");
  }
  SetM2MSyncHook(RunSyncForTest);
  {
    auto r = Boot(M2MOptions{"acme-m2m", "wrong"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("m2m authentication failed: "))
        << r.error().Message();
  }
  {
    ASSERT_OK(Fault(R"({"path":"/api/registry/cli/sync-bundle","status":503})"));
    auto r = Boot();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("m2m startup sync failed: "))
        << r.error().Message();
  }
  {
    // The user path does not run the hook, so the fault set above plays no part. The cache is
    // loaded before a token is requested, so its absence is what gets reported.
    auto r = Boot(std::nullopt);  // a user who never synced
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("no cached config — run 'kestrova sync' first: "))
        << r.error().Message();
  }
}

TEST_F(BootstrapE2ETest, FailedBootstrapStopsWhatItStarted) {
  // A synced installation named like an internal module takes its slug.
  ASSERT_OK(Servers({Remote("github"), Embedded("memory", "shell")}));
  std::shared_ptr<provider::Manager> seen;
  // Keeps its own reference, so the manager can still be examined after the failed boot has
  // dropped its own.
  SetBootstrapManagerObserverForTest(
      [&](const std::shared_ptr<provider::Manager>& m) { seen = m; });
  auto r = Boot();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "duplicate provider slug: memory");
  ASSERT_NE(seen, nullptr);
  // Guards the loop below, which would pass without checking anything on an empty manager.
  ASSERT_FALSE(seen->All().empty());
  // Shows that an installer had already done its work when the duplicate slug was met two steps
  // later.
  EXPECT_EQ(seen->All().front()->Slug(), "kestrova-remote");
  for (const auto& p : seen->All()) {
    EXPECT_NE(p->Status().State, provider::kStateRunning) << p->Slug();
  }
}

TEST_F(BootstrapE2ETest, FirstClassSettingReachesTheGateway) {
  ASSERT_OK(Servers({Embedded("git", "git")}));
  ASSERT_OK_AND_ASSIGN(result_, Boot(M2MOptions{"acme-m2m", "acme-m2m-secret"},
                                     {WithBootstrapFirstClassTools(true, 128000)}));
  EXPECT_TRUE(result_.Gateway->FirstClass());
  // No remote server synced: no remote proxy.
  EXPECT_EQ(Slugs(),
            (std::vector<std::string>{"memory", "sessions", "utilities", "git", "skills"}));
  // Stops the first gateway's providers before result_ is overwritten, as TearDown reaches only
  // the manager held last. The second boot passes no options and so shows the default.
  ASSERT_OK(result_.Manager->StopAll(Context::Background()));
  ASSERT_OK_AND_ASSIGN(result_, Boot());
  EXPECT_FALSE(result_.Gateway->FirstClass());
}

TEST_F(BootstrapE2ETest, SignedInUserAndAnotherAccountsCache) {
  ASSERT_OK(Servers({Embedded("git", "git")}));
  ASSERT_OK(SignIn("user-alice"));
  auto alice = auth::NewAuthManager({.RealmURL = Cfg().Auth.KeycloakRealmURL,
                                     .ClientID = "kestrova-cli",
                                     .CredPath = config::CredentialPath("kestrova", "local")});
  // A user boot does not sync by itself, so the cache is filled here under Alice's own sign-in.
  ASSERT_OK(RunSyncForTest(Context::Background(), Cfg(), *alice, nullptr));
  ASSERT_OK_AND_ASSIGN(result_, Boot(std::nullopt));
  EXPECT_NE(result_.Manager->Get("git"), nullptr);
  ASSERT_OK(result_.Manager->StopAll(Context::Background()));
  // Lets go of Alice's gateway and sign-in manager before the credential file is replaced.
  result_ = {};

  // Bob signs in on the same machine; the cache is still Alice's.
  ASSERT_OK(SignIn("user-bob"));
  // Bob's token is valid, so sign-in and the cache load both succeed and only the scope comparison
  // refuses him.
  auto bob = Boot(std::nullopt);
  ASSERT_FALSE(bob.has_value());
  EXPECT_EQ(bob.error().Message(), "cached principal does not match; run 'kestrova sync'");
}

}  // namespace
}  // namespace kestrova::gateway
