#include "internal/gateway/start/binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/gateway/call_scope.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/start/installed.h"
#include "internal/provider/provider.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using lib::testing::TempDir;

// Only the subject varies, so two tokens for the same name are equal and those for alice and bob
// give different scopes.
std::string tokenFor(const std::string& sub) {
  std::string claims = R"({"iss":"https://id.kestrova.localhost","sub":")" + sub +
                       R"(","azp":"kestrova-cli","internal_organization_id":"org-1"})";
  return "e30." + lib::base::Base64Encode(claims, lib::base::kBase64RawURL) + ".sig";
}

// Equal arguments build equal definitions, so a test can rebuild the one it wrote instead of
// holding on to it. Passing a description is how a test makes a re-synced server differ from the
// old one under the same slug.
cache::ServerDef remote(const std::string& slug, const std::string& description = "") {
  return {.Runtime = {.Kind = "remote"},
          .BindingDigest = std::string(64, 'a'),
          .ID = "id-" + slug,
          .Slug = slug,
          .Name = slug,
          .Description = description,
          .Credentials = cache::CredentialBundle{{{"api_host", slug + ".example"}}}};
}

struct BindingFixture {
  TempDir dir;
  std::string path = (dir.Path() / "config.json").string();
  cache::ConfigSource source{path};
  std::string token = tokenFor("alice");
  std::string scope_alice = cache::ScopeFromToken(tokenFor("alice")).value();
  std::string scope_bob = cache::ScopeFromToken(tokenFor("bob")).value();

  // A failed assertion here returns from this helper only; the test that called it carries on.
  void Write(const std::string& scope, std::vector<cache::ServerDef> servers) {
    cache::ConfigBundle b{.PrincipalScope = scope, .Version = 3, .Servers = std::move(servers)};
    ASSERT_OK(cache::WriteConfig(path, b));
  }
  SyncedBindingOptions Options() {
    // The lambda reads the token through this at fetch time, so a later assignment to it takes
    // effect at the next lookup. The binding also points at the fixture's source, so the fixture
    // must outlive it.
    return {.Source = &source,
            .Token = [this](const lib::base::Context&) -> lib::base::Result<std::string> {
              return token;
            },
            .BootstrapScope = scope_alice,
            .ToolCacheDir = (dir.Path() / "tools").string()};
  }
};

TEST(SyncedBindingTest, ResyncHidesOnlyTheChangedServer) {
  BindingFixture f;
  f.Write(f.scope_alice, {remote("github"), remote("jira")});
  SyncedBinding b(f.Options());
  EXPECT_OK(b.Guard());
  EXPECT_OK(b.ServerGuard(remote("github")));
  EXPECT_OK(b.CurrentToolCache(remote("jira")));

  // Same slug, other description: github's fingerprint no longer matches the old definition, while
  // jira's is unchanged and keeps passing.
  f.Write(f.scope_alice, {remote("github", "changed"), remote("jira")});
  auto st = b.ServerGuard(remote("github"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(provider::ErrSyncedBindingChanged));
  EXPECT_FALSE(b.CurrentToolCache(remote("github")));
  EXPECT_OK(b.ServerGuard(remote("jira")));
  EXPECT_OK(b.Guard());

  // A server that is gone is refused like a changed one, because no entry has its slug.
  f.Write(f.scope_alice, {remote("jira")});
  EXPECT_FALSE(b.ServerGuard(remote("github")));
}

// Within one call every check judges the state the first one loaded; the
// very next call loads the cache again and sees it rewritten.
TEST(SyncedBindingTest, OneLoadPerCallAndTheNextCallSeesARewrite) {
  BindingFixture f;
  f.Write(f.scope_alice, {remote("github"), remote("jira")});
  int tokens = 0;
  SyncedBindingOptions o = f.Options();
  o.Token = [&](const lib::base::Context&) -> lib::base::Result<std::string> {
    ++tokens;
    return f.token;
  };
  SyncedBinding b(std::move(o));
  {
    CallScope call;
    EXPECT_OK(b.Guard());
    f.Write(f.scope_alice, {remote("github", "changed"), remote("jira")});
    // The old definition still passes although the file has changed, because Guard's bundle is
    // kept for this call.
    EXPECT_OK(b.ServerGuard(remote("github")));
    EXPECT_OK(b.CurrentToolCache(remote("jira")));
    {
      // A default scope opened inside another shares what the outer one kept, so the count below
      // stays at 1.
      CallScope joined;
      EXPECT_OK(b.ServerGuard(remote("github")));
    }
    EXPECT_EQ(tokens, 1);
    {
      // A skill's call inside this one looks for itself.
      CallScope own(CallScope::kFresh);
      // The fresh scope finds nothing kept, loads the rewritten file and refuses the old
      // definition.
      EXPECT_FALSE(b.ServerGuard(remote("github")));
    }
    // With the inner scope ended, the outer one is current again and still holds its first bundle.
    EXPECT_OK(b.ServerGuard(remote("github")));
  }
  EXPECT_EQ(CallScope::Current(), nullptr);
  {
    CallScope next;
    auto st = b.ServerGuard(remote("github"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(provider::ErrSyncedBindingChanged));
    EXPECT_OK(b.ServerGuard(remote("jira")));
  }
  // One fetch for the outer call, one for the fresh scope inside it and one for the next call; the
  // checks between them reused a bundle.
  EXPECT_EQ(tokens, 3);
}

// Through the road: a governed call of an installed provider loads the
// binding once, and the call after a rewrite of the cache is refused.
TEST(SyncedBindingTest, AGovernedCallLoadsOnceAndTheNextSeesARewrite) {
  BindingFixture f;
  // The installation's kind does not matter to the binding.
  cache::ServerDef def = remote("notes");
  def.Tools = {{.Name = "search"}};
  f.Write(f.scope_alice, {def});
  std::atomic<int> tokens = 0;
  SyncedBindingOptions o = f.Options();
  o.Token = [&](const lib::base::Context&) -> lib::base::Result<std::string> {
    ++tokens;
    return f.token;
  };
  SyncedBinding b(std::move(o));
  auto inner = std::make_shared<testing::FakeProvider>("git", std::vector<std::string>{"search"});
  auto installed = std::make_shared<InstalledProvider>(
      inner, def, [&b] { return b.CurrentBundle(); }, f.scope_alice, false);
  auto mgr = std::make_shared<provider::Manager>();
  ASSERT_OK(mgr->Add(installed));
  auto checker = std::make_shared<testing::FakeChecker>();
  checker->ids = {{"notes", def.ID}};
  auto g = Gateway::New(mgr, checker, embedded::NewConfirmationStore(std::chrono::hours(6)));
  auto call = [&] {
    return g->HandleToolCall(
        lib::base::Context::Background(),
        {.name = "execute_tool", .arguments = {{"slug", "notes"}, {"tool", "search"}}});
  };

  // Drops whatever fetches the setup made, so the count covers the governed call alone.
  tokens = 0;
  ASSERT_OK_AND_ASSIGN(auto first, call());
  EXPECT_FALSE(first.is_error) << testing::OnlyText(first);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(inner->Calls().size(), 1u);

  cache::ServerDef changed = def;
  changed.Description = "re-synced";
  f.Write(f.scope_alice, {changed});
  auto next = call();
  // A refusal may arrive as a failed result or as a result marked as an error; either will do
  // here.
  EXPECT_TRUE(!next || next->is_error);
  // Still 1 from the first call: the refused one never reached the inner provider.
  EXPECT_EQ(inner->Calls().size(), 1u);
}

TEST(SyncedBindingTest, AnotherAccount) {
  BindingFixture f;
  // Signed in and synced as another account while running: the cache is
  // consistent but no longer the bootstrap's.
  f.Write(f.scope_bob, {remote("github")});
  f.token = tokenFor("bob");
  SyncedBinding b(f.Options());
  // Token and cache are both bob's, so this check passes; the guards below fail because the
  // bootstrap scope is alice's.
  EXPECT_OK(b.CurrentBundle());
  for (const lib::base::Status& st : {b.Guard(), b.ServerGuard(remote("github"))}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(provider::ErrPrincipalChanged));
  }
  // Signed in as another account without syncing.
  f.Write(f.scope_alice, {remote("github")});
  // Now the cache is alice's and the token bob's, so the lookup itself refuses, before the
  // bootstrap scope is considered.
  auto got = b.CurrentBundle();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "cached principal changed; sync again: principal changed: synced binding changed");
  // The principal error also counts as a changed binding, so a caller testing for the broader
  // error catches both.
  EXPECT_TRUE(got.error().Is(provider::ErrSyncedBindingChanged));
  EXPECT_FALSE(b.Guard());
}

// The token's scope is remembered between lookups; a token of another
// account arriving later must still be measured against the cache.
TEST(SyncedBindingTest, ALaterTokenOfAnotherAccountIsRefused) {
  BindingFixture f;
  f.Write(f.scope_alice, {remote("github")});
  SyncedBinding b(f.Options());
  ASSERT_OK(b.CurrentBundle());
  // The second lookup sees the same token and takes the remembered scope instead of decoding it
  // again.
  ASSERT_OK(b.CurrentBundle());
  f.token = tokenFor("bob");
  auto got = b.CurrentBundle();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(provider::ErrPrincipalChanged));
  // Decoding fails before anything is stored, so the remembered pair remains bob's, which was
  // saved although his lookup was refused.
  f.token = "not-a-token";
  got = b.CurrentBundle();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid token scope");
  f.token = tokenFor("alice");
  // Alice's token differs from the remembered one, so it is decoded anew and matches the cache
  // again.
  EXPECT_OK(b.CurrentBundle());
}

TEST(SyncedBindingTest, TokenFetchIsBounded) {
  BindingFixture f;
  f.Write(f.scope_alice, {remote("github")});
  std::optional<lib::base::SteadyTime> deadline;
  SyncedBindingOptions o = f.Options();
  o.Token = [&](const lib::base::Context& ctx) -> lib::base::Result<std::string> {
    deadline = ctx.Deadline();
    return f.token;
  };
  SyncedBinding b(o);
  auto before = std::chrono::steady_clock::now();
  ASSERT_OK(b.Guard());
  ASSERT_TRUE(deadline.has_value());
  // The deadline is set shortly after before was read, so it may lie slightly past 30 seconds from
  // it; the extra second allows for that. Only the upper limit is checked.
  EXPECT_LE(*deadline, before + kBindingTokenTimeout + std::chrono::seconds(1));
}

TEST(SyncedBindingTest, RefreshCredentials) {
  BindingFixture f;
  f.Write(f.scope_alice, {remote("github")});
  SyncedBinding b(f.Options());
  std::map<std::string, std::string> boot = {{"kubeconfig", "start"}};
  std::map<std::string, std::string> embedded = {{"cluster", "given"}};
  EXPECT_EQ(b.RefreshCredentials("github", boot, nullptr),
            (std::map<std::string, std::string>{{"api_host", "github.example"}}));
  EXPECT_EQ(b.RefreshCredentials("github", boot, &embedded), embedded);
  EXPECT_EQ(b.RefreshCredentials("gone", boot, nullptr), (std::map<std::string, std::string>{}));
  f.token = "not-a-token";
  // With an unreadable token the lookup fails, and the values from the start are returned rather
  // than an empty map.
  EXPECT_EQ(b.RefreshCredentials("github", boot, nullptr), boot);
}

TEST(SyncedBindingTest, CacheMissRefreshIsSingleFlight) {
  BindingFixture f;
  std::atomic<int> syncs{0};
  lib::testing::Notification started, release;
  std::mutex mu;
  std::string lines;
  SyncedBindingOptions o = f.Options();
  o.Diagnostics = [&](std::string_view s) {
    std::lock_guard<std::mutex> l(mu);
    lines += s;
  };
  o.Sync = [&](const lib::base::Context&) -> lib::base::Status {
    // Only the first sync blocks. The later one runs on the test's own thread and must return at
    // once. The wait has a limit, so a failing test still ends.
    if (++syncs == 1) {
      started.Notify();
      release.WaitFor(std::chrono::seconds(10));
    }
    return lib::base::Fail("sync failed: offline");
  };
  SyncedBinding b(o);
  std::thread first([&] { b.OnCacheMiss("github"); });
  // Once the sync has started the in-flight flag is surely set, so the next miss meets a running
  // refresh.
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(10)));
  b.OnCacheMiss("jira");  // dropped: one runs
  EXPECT_EQ(syncs.load(), 1);
  release.Notify();
  first.join();
  b.OnCacheMiss("jira");  // the flag was cleared after the failure
  EXPECT_EQ(syncs.load(), 2);
  // Two lines for each of the two syncs that ran; the dropped miss returned before reporting
  // anything. The thread has been joined, so reading without the lock is fine.
  EXPECT_EQ(lines,
            "[bootstrap] remote tool cache miss (slug=github) — refreshing in background\n"
            "[bootstrap] background sync failed: sync failed: offline\n"
            "[bootstrap] remote tool cache miss (slug=jira) — refreshing in background\n"
            "[bootstrap] background sync failed: sync failed: offline\n");

  SyncedBinding none(f.Options());
  none.OnCacheMiss("github");  // no sync routine: nothing to do
}

}  // namespace
}  // namespace kestrova::gateway
