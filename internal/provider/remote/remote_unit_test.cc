// Answer reading, retry classification and the proxy's own bookkeeping,
// without a router.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/provider/remote/remote_proxy.h"
#include "internal/provider/remote/toolrouter_mcp.h"
#include "lib/mcp/client.h"
#include "lib/net/http_client.h"
#include "lib/testing/testing.h"

namespace kestrova::provider::remote {
namespace {

using base::Error;
using mcp::Json;

mcp::CallToolResult text(std::string t, bool is_error = false) {
  mcp::CallToolResult r = mcp::TextResult(std::move(t));
  r.is_error = is_error;
  return r;
}

// A row with an empty error expects a payload, compared character for character. Plain payloads
// come back untouched, so " [1,2]" keeps its leading space, while a result taken out of an
// envelope is dumped again in compact form. The row without a version shows that a non-null result
// alone makes an object an envelope.
TEST(RawPayloadTest, Envelopes) {
  struct Case {
    const char* name;
    std::string answer;
    bool is_error;
    std::string payload;  // expected payload, or
    std::string error;    // expected error text
    std::string code;     // expected ToolRouterError code when error
  };
  const std::vector<Case> cases = {
      {"success with object result", R"({"success":true,"version":"1","result":{"a":1}})", false,
       R"({"a":1})", "", ""},
      {"success without version keeps result", R"({"success":true,"result":[1]})", false, "[1]", "",
       ""},
      {"plain object is a payload", R"({"servers":[{"server_id":"x"}]})", false,
       R"({"servers":[{"server_id":"x"}]})", "", ""},
      {"list is a payload", R"( [1,2])", false, " [1,2]", "", ""},
      {"plain text", "hello", false, "hello", "", ""},
      {"undecodable object text", "{nope", false, "{nope", "", ""},
      {"error code and message",
       R"({"success":false,"version":"1","error":{"error":"not_found","message":"gone"}})", false,
       "", "tool-router error: not_found: gone", "not_found"},
      {"error beside success true", R"({"success":true,"version":"1","error":"bad","result":1})",
       false, "", "tool-router error: bad", ""},
      {"success false without error", R"({"success":false,"version":"1"})", false, "",
       "tool-router error: success=false with no error payload", ""},
      {"error object with only code", R"({"success":false,"version":"1","error":{"error":"x"}})",
       false, "", R"(tool-router error: {"error":"x"})", "x"},
      {"error object with only message",
       R"({"success":false,"version":"1","error":{"message":"m"}})", false, "",
       "tool-router error: m", ""},
      {"success envelope without result", R"({"success":true,"version":"1","result":null})", false,
       "", "tool-router returned a success envelope with no result payload", ""},
      {"error flag", "boom", true, "", "tool-router error: boom", ""},
      {"empty", "", false, "", "tool-router returned an empty result", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallToolResult r = text(c.answer, c.is_error);
    auto p = RawPayload(&r);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(*p, c.payload);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
      // An empty code means the row leaves the typed error unchecked: the "error flag" answer
      // fails with plain text and carries no ToolRouterError, while "tool-router error: bad"
      // carries one whose Code is empty.
      if (!c.code.empty()) {
        const ToolRouterError* e = p.error().As<ToolRouterError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Code, c.code);
      }
    }
  }
  // The table passes the address of a real result, so the null pointer needs its own check.
  auto none = RawPayload(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "tool-router returned no result");
}

// The first "__" must have text on both sides. In "____" it is found at position 0, so nothing
// stands before it; in "github__" nothing follows it. A second "__", as in "a__b__c", does no
// harm.
TEST(ToolRouterNamesTest, ProjectedToolNames) {
  for (const char* yes : {"github__list_issues", "a__b", "a__b__c"})
    EXPECT_TRUE(IsProjectedToolName(yes)) << yes;
  for (const char* no : {"__list", "github__", "list_issues", "", "____"})
    EXPECT_FALSE(IsProjectedToolName(no)) << no;
}

// The two answers are independent, and callMetaTool picks between them by tool name. A reset or a
// timeout is transient but may have reached the router, so it allows a retry of reading tools
// only. A refused connection is both. The "cancelled refused" row shows that cancelling rules out
// transient but does not change the fact that nothing was sent.
TEST(ToolRouterRetryTest, Classification) {
  struct Case {
    const char* name;
    Error err;
    bool transient;
    bool never_left;
  };
  const std::vector<Case> cases = {
      {"refused", Error::Wrap(lib::net::kErrConnectionRefused, "connect"), true, true},
      {"no such host", Error::Wrap(lib::net::kErrResolve, "dial"), true, true},
      {"reset", Error::Wrap(lib::net::kErrConnectionReset, "read"), true, false},
      {"timeout", Error::Wrap(lib::net::kErrTimeout, "read"), true, false},
      {"502", Error("calling tools/call: request failed with status 502: bad gateway"), true,
       false},
      {"404 text", Error("request failed with status 404: nope"), false, false},
      {"session terminated", mcp::kErrSessionTerminated, false, false},
      {"unauthorized", Error::Wrap(mcp::kErrUnauthorized, "x"), false, false},
      {"legacy sse", Error::Wrap(mcp::kErrLegacySseServer, "request failed with status 503: x"),
       false, false},
      {"cancelled refused", Error::Join({base::kCanceled, lib::net::kErrConnectionRefused}), false,
       true},
      {"deadline", base::kDeadlineExceeded, false, false},
      {"other", Error("something else"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientError(c.err), c.transient) << c.name;
    EXPECT_EQ(NeverLeftMachine(c.err), c.never_left) << c.name;
  }
}

// Builds a remote server definition. Without tools it stands for a server whose inventory lists
// none, which the cache tests need in order to make the provider look elsewhere.
cache::ServerDef server(std::string slug, std::string name, std::vector<std::string> tools = {}) {
  cache::ServerDef s;
  s.Slug = std::move(slug);
  s.Name = std::move(name);
  s.Runtime.Kind = "remote";
  for (auto& t : tools) s.Tools.push_back(cache::ToolDef{.Name = t, .Description = "d " + t});
  return s;
}

std::shared_ptr<RemoteProxyProvider> proxy(std::vector<cache::ServerDef> servers,
                                           std::vector<RemoteProxyOption> options = {}) {
  // Nothing listens there; these tests never reach the router.
  return NewRemoteProxyProvider(std::string(kRemoteProxySlug), "https://127.0.0.1:9/mcp/", nullptr,
                                std::move(servers), std::move(options));
}

// Each row has two servers listing the same tool. The one whose slug and name are both "search"
// wins in either position; where there is no such server, the first in the list wins. Changing the
// claim rule changes which server a bare tool name reaches.
TEST(RemoteProxyTest, ToolNameClaims) {
  struct Case {
    const char* name;
    std::vector<cache::ServerDef> servers;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"later server whose slug is its name takes over",
       {server("gh", "GitHub", {"search"}), server("search", "search", {"search"})},
       "search"},
      {"first lister keeps it otherwise",
       {server("gh", "GitHub", {"search"}), server("gl", "GitLab", {"search"})},
       "gh"},
      {"first with slug equal name keeps it",
       {server("search", "search", {"search"}), server("gl", "GitLab", {"search"})},
       "search"},
  };
  for (const Case& c : cases) {
    auto p = proxy(c.servers);
    auto [slug, ok] = p->UpstreamSlugForTool("search");
    EXPECT_EQ(slug, c.owner) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
  auto p = proxy({server("gh", "GitHub", {"a"})});
  EXPECT_FALSE(p->UpstreamSlugForTool("nope").second);
}

TEST(RemoteProxyTest, AvailabilityGuard) {
  int calls = 0;
  Error next("unavailable right now");
  bool fail = true;
  // The guard captures fail and next by reference, so the test changes its verdict between calls
  // without building a new provider.
  auto p = proxy({server("gh", "GitHub")}, {WithAvailabilityGuard([&]() -> base::Status {
                   ++calls;
                   if (fail) return base::Fail(next);
                   return base::Ok();
                 })});
  EXPECT_FALSE(p->Available());
  fail = false;
  EXPECT_TRUE(p->Available()) << "another error only hides the proxy for that call";
  fail = true;
  // The changed binding comes wrapped in another message, so the provider has to recognise it
  // through the error chain and not by comparing text.
  next = Error::Wrap(ErrSyncedBindingChanged, "inventory");
  EXPECT_FALSE(p->Available());
  // From here the guard would pass again. The refusals below can therefore come only from what the
  // provider remembered.
  fail = false;
  EXPECT_FALSE(p->Available()) << "a changed binding is final";
  auto r = p->ListTools(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRemoteInventoryChanged));
  EXPECT_EQ(r.error().Message(), "remote inventory changed; sync and restart the gateway");
}

// Walks through three kinds of verdict on one provider: a changed binding retires that server,
// another error refuses just the current request, and a changed principal ends the whole proxy.
// The order matters, because the last step cannot be undone.
TEST(RemoteProxyTest, ServerGuardRetiresAndInvalidates) {
  std::map<std::string, std::optional<Error>> verdict;
  auto p = proxy({server("gh", "GitHub", {"list"}), server("lin", "Linear", {"tickets"})},
                 {WithServerAvailabilityGuard([&](const cache::ServerDef& s) -> base::Status {
                   // Looking up a slug with no verdict yet inserts an empty optional, which counts
                   // as a pass. Servers are therefore accepted until the test sets an error for
                   // them.
                   if (auto v = verdict[s.Slug]) return base::Fail(*v);
                   return base::Ok();
                 })});
  EXPECT_TRUE(p->HasServerSlug("gh"));
  EXPECT_FALSE(p->HasServerSlug("nope"));

  verdict["lin"] = ErrSyncedBindingChanged;
  EXPECT_FALSE(p->HasServerSlug("lin"));
  // The verdict is cleared before the call, so the error for "tickets" proves that the retirement
  // was stored when HasServerSlug saw the changed binding.
  verdict["lin"].reset();
  auto r =
      p->CallTool(base::Context::Background(), {.name = "tickets", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "server \"lin\": remote inventory changed; sync and restart the gateway");
  EXPECT_TRUE(p->HasServerSlug("gh")) << "only the changed server is retired";
  ASSERT_EQ(p->Upstreams().size(), 1u);
  EXPECT_EQ(p->Upstreams()[0].Slug, "gh");

  // An error that is not a changed binding or principal gives a different message and leaves no
  // mark: once it is cleared, the slug is claimed again.
  verdict["gh"] = Error("binding check timed out");
  r = p->CallTool(base::Context::Background(), {.name = "list", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Message(),
      "server \"gh\" binding unavailable; sync and restart the gateway: binding check timed out");
  verdict["gh"].reset();
  EXPECT_TRUE(p->HasServerSlug("gh"));

  // The error is reported for one server only, yet Available turns false although this provider
  // has no availability guard. A changed principal seen through any server check concerns all of
  // them.
  verdict["gh"] = Error::Wrap(ErrPrincipalChanged, "signed in as someone else");
  EXPECT_FALSE(p->HasServerSlug("gh"));
  verdict["gh"].reset();
  EXPECT_FALSE(p->Available());
  r = p->CallTool(base::Context::Background(), {.name = "list", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRemoteInventoryChanged));
}

// The refusals come in a fixed order: an unknown server in the scope, then a tool no server
// claims, then the lack of a client. Each call here passes the earlier checks and stops at the
// next one.
TEST(RemoteProxyTest, CallRefusals) {
  auto p = proxy({server("gh", "GitHub", {"list"})});
  const auto ctx = base::Context::Background();
  // The tool "list" is claimed by "gh", but the scope names another server. The call is refused
  // and not quietly sent to the server that owns the name.
  auto r = p->CallTool(ctx, {.name = "list", .scope = {.ServerSlug = "other"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "unknown server \"other\" — not aggregated by this provider; call list_servers for "
            "valid slugs");
  r = p->CallTool(ctx, {.name = "nope", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unknown tool \"nope\" — not mapped to any remote server");
  r = p->CallTool(ctx, {.name = "list", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no tool-router client — run 'kestrova sync' and restart");
  ASSERT_TRUE(p->Start(ctx).has_value());
  EXPECT_EQ(p->Status().State, "running");
  ASSERT_TRUE(p->Stop(ctx).has_value());
  EXPECT_EQ(p->Status().State, "stopped");
  r = p->CallTool(ctx, {.name = "list", .arguments = Json::object()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no tool-router client — run 'kestrova sync' and restart");
}

// The three servers cover the three sources: "gh" has tools in its inventory, "lin" only in the
// cache, and "jira" in neither, so "jira" is the one miss reported.
TEST(RemoteProxyTest, ToolsFromInventoryCacheAndMissHook) {
  lib::testing::TempDir dir;
  cache::ToolCache tc =
      cache::NewToolCache((dir.Path() / "tools").string(), std::chrono::minutes(15));
  ASSERT_TRUE(tc.Put("lin", {cache::ToolDef{
                                .Name = "tickets",
                                .Description = "Tickets",
                                .InputSchema = lib::json::Value::parse(R"({"type":"object"})")}})
                  .has_value());
  std::vector<std::string> misses;
  // The spawn option runs the hook on the calling thread. The misses vector is thus complete when
  // ListTools returns and needs no lock; with a real thread the comparison below would race.
  auto p =
      proxy({server("gh", "GitHub", {"list"}), server("lin", "Linear"), server("jira", "Jira")},
            {WithToolCache(tc), WithOnCacheMiss([&](const std::string& s) { misses.push_back(s); }),
             WithSpawn([](std::function<void()> fn) { fn(); })});
  EXPECT_FALSE(p->UpstreamSlugForTool("tickets").second)
      << "cached tools claim names only once listed";
  auto tools = p->ListTools(base::Context::Background());
  ASSERT_TRUE(tools.has_value());
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list", "tickets"}));
  EXPECT_EQ((*tools)[1].input_schema, Json::parse(R"({"type":"object"})"));
  EXPECT_EQ(misses, std::vector<std::string>{"jira"});
  // Listing has a side effect: the tools found in the cache now claim their names, so the lookup
  // that failed before ListTools succeeds.
  EXPECT_EQ(p->UpstreamSlugForTool("tickets"), (std::pair<std::string, bool>{"lin", true}));
}

// Errors from the current-cache function are judged like those of the server guard. Listing itself
// still succeeds, with the failing servers' tools left out, and the verdict shows up afterwards in
// HasServerSlug or Available.
TEST(RemoteProxyTest, CurrentToolCacheFailures) {
  lib::testing::TempDir dir;
  std::optional<Error> fail;
  auto p =
      proxy({server("lin", "Linear"), server("gh", "GitHub")},
            {WithServerAvailabilityGuard([](const cache::ServerDef&) { return base::Ok(); }),
             WithCurrentToolCache([&](const cache::ServerDef&) -> base::Result<cache::ToolCache> {
               if (fail) return base::Fail(*fail);
               return cache::NewToolCache(dir.Path().string(), std::chrono::minutes(1));
             })});
  fail = ErrSyncedBindingChanged;
  auto tools = p->ListTools(base::Context::Background());
  ASSERT_TRUE(tools.has_value());
  EXPECT_TRUE(tools->empty());
  EXPECT_FALSE(p->HasServerSlug("lin"));
  EXPECT_FALSE(p->HasServerSlug("gh")) << "every server's cache failed the same way";
  EXPECT_TRUE(p->Available());
  // A changed principal goes further than a changed binding: the second provider becomes
  // unavailable as a whole, where the first one stayed available with both its servers retired.
  fail = ErrPrincipalChanged;
  auto p2 =
      proxy({server("lin", "Linear")},
            {WithCurrentToolCache([&](const cache::ServerDef&) -> base::Result<cache::ToolCache> {
              return base::Fail(*fail);
            })});
  ASSERT_TRUE(p2->ListTools(base::Context::Background()).has_value());
  EXPECT_FALSE(p2->Available());
}

// Covers which answers are remembered, the cap and the expiry. The fake clock makes a day pass at
// once.
TEST(RemoteProxyTest, PendingWritesCappedAndExpired) {
  lib::testing::FakeClock clock;
  auto p = proxy({server("gh", "GitHub")}, {WithRemoteProxyClock(&clock)});
  // Doubled braces are how fmt writes a single one. For 0 the text is a success envelope whose
  // result.audit.pending_write_id is "pw-0".
  auto answer = [](int i) -> base::Result<mcp::CallToolResult> {
    return text(fmt::format(
        R"({{"success":true,"version":"1","result":{{"audit":{{"pending_write_id":"pw-{}"}}}}}})",
        i));
  };
  p->RememberPendingWriteForTest("gh", answer(0));
  p->RememberPendingWriteForTest("gh", answer(0));
  EXPECT_EQ(p->PendingWritesForTest(), 1u) << "an id is remembered once";
  // Nothing is remembered for an empty server name, for an answer without a pending id or for a
  // failed call, so the count stays at 1.
  p->RememberPendingWriteForTest("", answer(1));
  p->RememberPendingWriteForTest("gh",
                                 text(R"({"success":true,"version":"1","result":{"audit":{}}})"));
  p->RememberPendingWriteForTest("gh", base::Fail("call failed"));
  EXPECT_EQ(p->PendingWritesForTest(), 1u);
  // Ids 1 to 1099 join id 0, which makes 1100 different ids for 1024 places. The test fixes the
  // size only, not which entries are dropped.
  for (int i = 1; i < 1100; ++i) p->RememberPendingWriteForTest("gh", answer(i));
  EXPECT_EQ(p->PendingWritesForTest(), 1024u);
  // The advance goes one second past 24 hours, and every entry was remembered before it, so all
  // 1024 have expired and only the newly added id is left.
  clock.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  p->RememberPendingWriteForTest("gh", answer(5000));
  EXPECT_EQ(p->PendingWritesForTest(), 1u) << "expired entries go at the next remembering";
}

TEST(RemoteProxyTest, AvailableAndHasServerSlugDoNotTakeTheLock) {
  auto p = proxy({server("gh", "GitHub")},
                 {WithAvailabilityGuard([] { return base::Ok(); }),
                  WithServerAvailabilityGuard([](const cache::ServerDef&) { return base::Ok(); })});
  std::unique_lock held(p->LockForTest());
  // The calls run on a second thread while this one holds the lock. A call that needs the lock
  // then shows up as a timeout after ten seconds instead of hanging the test.
  auto answer = std::async(std::launch::async, [&] {
    return std::make_tuple(p->Available(), p->HasServerSlug("gh"), p->HasServerSlug("zz"),
                           p->Upstreams().size());
  });
  const bool ready = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unlock before the assertion. A failed ASSERT returns from the test, and the future from
  // std::async waits for its task when destroyed; that happens before the lock guard is destroyed,
  // so a blocked task would never finish.
  held.unlock();
  ASSERT_TRUE(ready) << "Available/HasServerSlug blocked on the provider's lock";
  EXPECT_EQ(answer.get(), std::make_tuple(true, true, false, size_t{1}));
}

}  // namespace
}  // namespace kestrova::provider::remote
