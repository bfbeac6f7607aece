/*
 * Checks the credential fetch against a local HTTP server, and the provider against scripted
 * answers and fake children. The provider tests share one mutex-guarded answer and a list of the
 * children made, so a test can change the answer between calls and then read from each fake what
 * environment it got and how often it was stopped. Two tests block the source on its context to
 * show that a stop ends the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/start/managed_creds.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using lib::base::Context;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using Values = std::map<std::string, std::string>;

// ---- the platform's answers ----

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.HandlePrefix("GET", "/c/",
                         [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
                           {
                             std::lock_guard lock(mu_);
                             auth_ = r.GetHeader("Authorization").value_or("");
                             cache_ = r.GetHeader("Cache-Control").value_or("");
                           }
                           (void)w.Send(answer_);
                         });
    ASSERT_OK(server_.Start());
  }
  Result<Values> Fetch(lib::net::Response answer) {
    answer_ = std::move(answer);
    return FetchManagedCredentials(Context::Background(), server_.URL() + "/c/x", "tok");
  }

  lib::net::Server server_;
  lib::net::Response answer_;
  std::mutex mu_;
  std::string auth_, cache_;
};

TEST_F(FetchTest, StatusesAndBodies) {
  // The shortest valid body is 24 bytes, so with the cap at 6356992 the pad is 6356968 spaces.
  // Trailing spaces are legal JSON, so a body that exactly fills the cap must still parse, and one
  // more space tests the size check alone.
  const std::string pad(
      kMaxCredentialResponseBytes - std::string(R"({"additional_fields":{}})").size(), ' ');
  struct Case {
    std::string name;
    lib::net::Response answer;
    std::string want_error;  // empty: success
    Values want = {};
  } cases[] = {
      {"values",
       {.status = 200, .body = R"({"additional_fields":{"token":"t1"},"x":1})"},
       "",
       {{"token", "t1"}}},
      {"no values", {.status = 200, .body = R"({"additional_fields":{}})"}, ""},
      {"exactly the cap", {.status = 200, .body = R"({"additional_fields":{}})" + pad}, ""},
      {"one byte over the cap",
       {.status = 200, .body = R"({"additional_fields":{}})" + pad + " "},
       "invalid credential response"},
      {"no member", {.status = 200, .body = "{}"}, "invalid credential response"},
      {"null member",
       {.status = 200, .body = R"({"additional_fields":null})"},
       "invalid credential response"},
      {"non-text value",
       {.status = 200, .body = R"({"additional_fields":{"a":1}})"},
       "invalid credential response"},
      {"not JSON", {.status = 200, .body = "<html>"}, "invalid credential response"},
      {"not connected", {.status = 404}, ErrCredentialsNotConnected.Message()},
      {"manifest changed", {.status = 409}, ErrCredentialManifestChanged.Message()},
      {"token refused", {.status = 401}, ErrCredentialServiceUnavailable.Message()},
      {"rate limited", {.status = 429}, ErrCredentialServiceUnavailable.Message()},
      {"server error", {.status = 503}, ErrCredentialServiceUnavailable.Message()},
      {"forbidden", {.status = 403}, ErrCredentialRequestDenied.Message()},
      {"other success", {.status = 204}, ErrCredentialRequestDenied.Message()},
      {"redirect",
       {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
       ErrCredentialRequestDenied.Message()},
  };
  for (const Case& c : cases) {
    auto got = Fetch(c.answer);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(auth_, "Bearer tok");
  EXPECT_EQ(cache_, "no-store");
}

TEST(AuthoritativeTest, OnlyThePlatformsWord) {
  EXPECT_TRUE(AuthoritativeCredentialFailure(Wrap(ErrCredentialsNotConnected, "x")));
  EXPECT_TRUE(AuthoritativeCredentialFailure(ErrCredentialManifestChanged));
  EXPECT_TRUE(AuthoritativeCredentialFailure(ErrCredentialRequestDenied));
  EXPECT_TRUE(AuthoritativeCredentialFailure(provider::ErrPrincipalChanged));
  // A true here would let refresh stop a working child over a failure that can pass.
  EXPECT_FALSE(AuthoritativeCredentialFailure(ErrCredentialServiceUnavailable));
  EXPECT_FALSE(AuthoritativeCredentialFailure(lib::base::kCanceled));
}

// ---- the credential-bearing provider ----

struct FakeChild final : provider::ToolProvider {
  // Keeps the environment handed to the factory and counts starts, calls and stops, so a test can
  // tell which child served a call and whether it was replaced.
  explicit FakeChild(Values e) : env(std::move(e)) {}
  Result<lib::mcp::CallToolResult> CallTool(const Context&, const provider::ToolCall& c) override {
    ++calls;
    if (c.name == "fails") return Fail("child said: secret-value");
    if (c.name == "error_result") return lib::mcp::ErrorResult("leaked secret-value");
    // Echoing TOKEN shows which set of values served the call; at() throws if the variable was
    // never bound.
    return lib::mcp::TextResult("ok " + env.at("TOKEN"));
  }
  Result<std::vector<lib::mcp::Tool>> ListTools(const Context&) override { return {}; }
  std::string Slug() const override { return "notes"; }
  lib::base::Status Start(const Context&) override {
    ++starts;
    running = true;
    return {};
  }
  provider::ProviderStatus Status() const override {
    return {.State = std::string(running ? provider::kStateRunning : provider::kStateStopped)};
  }
  lib::base::Status Stop(const Context&) override {
    ++stops;
    running = false;
    return {};
  }
  Values env;
  std::atomic<int> calls{0}, starts{0}, stops{0};
  std::atomic<bool> running{false};
};

class CredentialProviderTest : public ::testing::Test {
 protected:
  // The schema maps the field token to the variable TOKEN, so an answer of {"token":"v1"} reaches
  // the child as TOKEN=v1. HOME is in the launch environment to show that the fetched values are
  // added to it rather than replacing it.
  CredentialProviderTest() {
    schema_ = *artifact::ParseCredentialSchema(
        R"({"fields":[{"name":"token","location":"env","env_var":"TOKEN"}]})");
    launch_.Slug = "notes";
    launch_.Transport = {.Type = "stdio", .Command = "/bin/notes", .Env = {{"HOME", "/h"}}};
    launch_.Tools = {
        {.Name = "search", .Description = "Search notes", .InputSchema = {{"type", "object"}}}};
  }
  std::shared_ptr<ManagedCredentialProvider> Make() {
    return std::make_shared<ManagedCredentialProvider>(
        Context::Background(), schema_,
        [this](const Context& ctx) -> Result<Values> {
          // The function is copied under the lock but called outside it, because some answers
          // block until their context ends and would otherwise hold mu_ against Answer and
          // Children.
          std::function<Result<Values>(const Context&)> fn;
          {
            std::lock_guard lock(mu_);
            fn = answer_;
          }
          return fn(ctx);
        },
        launch_,
        [this](const Context&, const cache::ServerDef& def) {
          auto c = std::make_shared<FakeChild>(def.Transport.Env);
          std::lock_guard lock(mu_);
          // Keeps a second reference, so a child's counters can still be read after the provider
          // has dropped it. The list grows by one for each child made, so its size tells
          // replacement from reuse.
          children_.push_back(c);
          return c;
        });
  }
  void Answer(Result<Values> r) {
    std::lock_guard lock(mu_);
    answer_ = [r](const Context&) { return r; };
  }
  Result<lib::mcp::CallToolResult> Call(ManagedCredentialProvider& p, const std::string& tool) {
    return p.CallTool(Context::Background(), {.name = tool});
  }
  std::vector<std::shared_ptr<FakeChild>> Children() {
    std::lock_guard lock(mu_);
    return children_;
  }

  artifact::CredentialSchema schema_;
  cache::ServerDef launch_;
  std::mutex mu_;
  std::function<Result<Values>(const Context&)> answer_;
  std::vector<std::shared_ptr<FakeChild>> children_;
};

TEST_F(CredentialProviderTest, SameValuesKeepTheChildRotatedValuesReplaceIt) {
  auto p = Make();
  Answer(Values{{"token", "v1"}});
  ASSERT_OK_AND_ASSIGN(auto r1, Call(*p, "search"));
  ASSERT_OK_AND_ASSIGN(auto r2, Call(*p, "search"));
  // Two calls but one child: the second fetch gave TOKEN=v1 again, so refresh returned early. No
  // Start is needed, as a call alone makes the child.
  ASSERT_EQ(Children().size(), 1u);
  EXPECT_EQ(Children()[0]->env, (Values{{"HOME", "/h"}, {"TOKEN", "v1"}}));
  EXPECT_EQ(Children()[0]->calls, 2);

  Answer(Values{{"token", "v2"}});
  ASSERT_OK_AND_ASSIGN(auto r3, Call(*p, "search"));
  ASSERT_EQ(Children().size(), 2u);
  EXPECT_EQ(Children()[0]->stops, 1);
  EXPECT_EQ(Children()[1]->env.at("TOKEN"), "v2");
  EXPECT_EQ(r3.content.at(0).text, "ok v2");
}

// Start brings up a child with v1, then the answer changes and a call shows whether refresh stops
// that child or leaves it. The third case is a successful fetch without the token field the schema
// names, so it fails in BindEnvironment and is reported as not connected.
TEST_F(CredentialProviderTest, WithdrawnValuesStopTheChildAnOutageKeepsIt) {
  struct Case {
    std::string name;
    Result<Values> answer;
    std::string want;
    bool child_kept;
  } cases[] = {
      {"not connected", Fail(ErrCredentialsNotConnected), ErrCredentialsNotConnected.Message(),
       false},
      {"another principal", Fail(provider::ErrSyncedBindingChanged), "synced binding changed",
       false},
      {"values that do not fit", Values{{"other", "x"}}, ErrCredentialsNotConnected.Message(),
       false},
      {"outage", Fail(ErrCredentialServiceUnavailable), ErrCredentialServiceUnavailable.Message(),
       true},
  };
  for (const Case& c : cases) {
    // Emptied so that Children()[0] is the child of this case and not of an earlier one.
    children_.clear();
    auto p = Make();
    Answer(Values{{"token", "v1"}});
    ASSERT_TRUE(p->Start(Context::Background()).has_value()) << c.name;
    Answer(c.answer);
    auto r = Call(*p, "search");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(Children()[0]->stops, c.child_kept ? 0 : 1) << c.name;
    EXPECT_EQ(p->Status().State, c.child_kept ? "running" : "stopped") << c.name;
  }
}

// One call fails outright and the other returns an error result. The two take different branches
// in CallTool, and both must swap the text without losing the fact of the failure.
TEST_F(CredentialProviderTest, ChildTextsNeverReachTheAgent) {
  auto p = Make();
  Answer(Values{{"token", "secret-value"}});
  auto failed = Call(*p, "fails");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "managed server tool call failed");
  ASSERT_OK_AND_ASSIGN(auto result, Call(*p, "error_result"));
  EXPECT_TRUE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text, "managed server tool call failed");
}

TEST_F(CredentialProviderTest, ListsSyncedToolsWithoutCredentials) {
  auto p = Make();
  // An outage as the answer would show up if ListTools asked the source; the list comes from the
  // launch definition instead.
  Answer(Fail(ErrCredentialServiceUnavailable));
  ASSERT_OK_AND_ASSIGN(auto tools, p->ListTools(Context::Background()));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "search");
  EXPECT_EQ(tools[0].raw_input_schema, R"({"type":"object"})");
  EXPECT_TRUE(Children().empty());
}

TEST_F(CredentialProviderTest, StopCancelsACallWaitingForTheService) {
  auto p = Make();
  lib::testing::Notification entered;
  {
    std::lock_guard lock(mu_);
    // Sleep returns early once the context ends, and the source then reports an outage. refresh
    // checks the context before that error, which is why the caller must see kCanceled.
    answer_ = [&entered](const Context& ctx) -> Result<Values> {
      entered.Notify();
      // A service that does not answer; only the stop may end this wait.
      (void)ctx.Sleep(std::chrono::seconds(60));
      return Fail(ErrCredentialServiceUnavailable);
    };
  }
  Result<lib::mcp::CallToolResult> call = Fail("not run");
  std::thread caller([&] { call = Call(*p, "search"); });
  // Waits until the call is inside the source, and so holds the slot, before stopping; otherwise
  // Stop could take the slot first and the wait would go untested. The result is asserted only
  // after join, since a fatal assertion that returned with the thread still joinable would end the
  // process.
  const bool waiting = entered.WaitFor(std::chrono::seconds(30));
  EXPECT_OK(p->Stop(Context::Background()));
  caller.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(call.has_value());
  EXPECT_TRUE(call.error().Is(lib::base::kCanceled)) << call.error().Message();
  // The stop is permanent: the next call gets the slot, but refresh refuses it before asking the
  // source.
  auto after = Call(*p, "search");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "managed provider stopped");
}

TEST_F(CredentialProviderTest, InstallationStopOvertakesAStartWaitingForCredentials) {
  auto inner = Make();
  lib::testing::Notification entered;
  {
    std::lock_guard lock(mu_);
    answer_ = [&entered](const Context& ctx) -> Result<Values> {
      entered.Notify();
      (void)ctx.Sleep(std::chrono::seconds(60));
      return Fail(ErrCredentialServiceUnavailable);
    };
  }
  cache::ServerDef def = launch_;
  auto bundle = std::make_shared<cache::ConfigBundle>(
      cache::ConfigBundle{.PrincipalScope = "s", .Version = 3, .Servers = {def}});
  InstalledProvider installed(
      inner, def, [bundle] { return Result<std::shared_ptr<const cache::ConfigBundle>>(bundle); },
      "s", /*cleans_up_after_failed_start=*/true, inner.get());
  // A starting value that is not kCanceled, so the final check cannot pass unless Start ran and
  // set it.
  Status started = Fail("not run");
  std::thread starter([&] { started = installed.Start(Context::Background()); });
  const bool waiting = entered.WaitFor(std::chrono::seconds(30));
  // Stop goes through the wrapper here. It has to cut short the credential wait, which would
  // otherwise last up to 60 seconds.
  EXPECT_OK(installed.Stop(Context::Background()));
  starter.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(started.has_value());
  // Ended by the stop, not by the service giving up.
  EXPECT_TRUE(started.error().Is(lib::base::kCanceled)) << started.error().Message();
}

}  // namespace
}  // namespace kestrova::gateway
