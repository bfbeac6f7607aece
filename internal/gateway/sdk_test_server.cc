// A gateway assembled for the SDK client's end-to-end test: the built-in
// utilities, shell and git providers, the npm server "everything" and one
// provider whose calls fail, behind the fake platform's policy, DLP and
// audit services, served on standard input and output.
//
// Environment: KESTROVA_TEST_ORG_URL (the organisation's base address),
// KESTROVA_TEST_TOKEN (its access token), KESTROVA_TEST_EVERYTHING (the
// server's script), KESTROVA_BLOCKED_COMMANDS (a JSON array, may be unset).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/embedded/confirm.h"
#include "internal/embedded/git/git.h"
#include "internal/embedded/shell/shell.h"
#include "internal/embedded/utilities/utilities.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/policy/factory.h"
#include "internal/provider/local/local.h"
#include "lib/json/json.h"
#include "lib/mcp/stdio_server.h"

namespace gw = ::kestrova::gateway;
namespace base = ::kestrova::lib::base;

namespace {

// An unset variable and an empty one give the same result, since a std::string cannot be built
// from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main() {
  const std::string org = Env("KESTROVA_TEST_ORG_URL");
  const std::string token = Env("KESTROVA_TEST_TOKEN");
  // Shared by the policy checker, the "everything" provider and the serving loop, so it is
  // cancelled last, after the providers have been stopped.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto token_fn = [token](const base::Context&) -> base::Result<std::string> { return token; };

  // The keys are the slugs the providers go by and the values are the ids the test puts into the
  // platform's state; the two have to agree for a decision to reach its tool.
  auto checker = kestrova::policy::NewPolicyChecker(
      ctx, {.PolicyURL = org + "/api/policy/v1",
            .TokenFunc = token_fn,
            .RegisteredIDs = kestrova::policy::RegisteredIDs{{"shell", "acme-srv-shell"},
                                                             {"git", "acme-srv-git"},
                                                             {"everything", "acme-srv-everything"},
                                                             {"flaky", "acme-srv-flaky"}},
            .DisablePolicyCache = true});
  if (!checker) {
    // Goes to standard error because standard output carries the protocol.
    std::fprintf(stderr, "policy checker: %s\n", checker.error().Message().c_str());
    return 1;
  }
  auto dlp = std::make_shared<kestrova::localdlp::Client>(
      org + "/api/proxy/v1/local-tool-dlp",
      [token]() -> base::Result<std::string> { return token; });
  // One store is shared by the three embedded providers and the gateway, so a token issued through
  // one is known to the others. The test expects these six hours as 21600 seconds.
  auto store = kestrova::embedded::NewConfirmationStore(std::chrono::hours(6));

  auto mgr = std::make_shared<kestrova::provider::Manager>();
  auto flaky =
      std::make_shared<gw::testing::FakeProvider>("flaky", std::vector<std::string>{"boom"});
  // Fails the call itself instead of returning a result marked as an error; the test relies on
  // that to see a JSON-RPC error and an audit record with this text.
  flaky->on_call =
      [](const kestrova::provider::ToolCall&) -> base::Result<gw::mcp::CallToolResult> {
    return base::Fail("upstream exploded");
  };
  for (auto p : std::vector<std::shared_ptr<kestrova::provider::ToolProvider>>{
           kestrova::embedded::utilities::New(store), kestrova::embedded::shell::New(store),
           kestrova::embedded::git::New(store),
           kestrova::provider::local::NewLocalMcpProvider(
               ctx, nullptr,
               {.Slug = "everything",
               .Name = "Everything",
               .Type = "local",
               .Transport = {.Type = "stdio",
                            .Command = "node",
                            .Args = {Env("KESTROVA_TEST_EVERYTHING"), "stdio"}}}),
           flaky}) {
    // A provider that cannot be added ends the run before anything is served, so the client never
    // meets a partial tool set.
    if (auto st = mgr->Add(p); !st) return 1;
  }

  std::vector<std::string> blocked;
  // Left empty, the variable means no blocked commands; parsing an empty text as JSON would fail.
  if (const std::string text = Env("KESTROVA_BLOCKED_COMMANDS"); !text.empty()) {
    blocked = kestrova::lib::json::Value::parse(text).get<std::vector<std::string>>();
  }
  auto gateway = gw::Gateway::New(
      mgr, *checker, store,
      {gw::WithLocalDLP(dlp),
       gw::WithAuditReporter(kestrova::policy::NewAuditReporter(org + "/api/policy/v1", token_fn)),
       gw::WithBlockedCommands(blocked)});
  // The outcome is kept while the providers are stopped and becomes the exit code at the end.
  auto served = kestrova::lib::mcp::ServeStdio(ctx, gateway->MCPServer());
  // Built on a fresh background context, so stopping has its own limit of 30 seconds whatever the
  // state of `ctx`.
  base::ScopedContext stop(
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
  (void)mgr->StopAll(stop.ctx());
  cancel();
  return served ? 0 : 1;
}
