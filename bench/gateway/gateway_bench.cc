// The gateway's own CPU per execute_tool call, on a provider that does no
// work: the road alone (policy and DLP answered in process), the same
// through the MCP server's JSON-RPC handling, and with the platform's policy
// and DLP services (the fake platform) on loopback, where the process's CPU
// is measured (curl and TLS included; the service itself is another
// process). Goal: at most 30 µs of the gateway's own CPU per call without
// platform calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/policy/factory.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "lib/mcp/server.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace json = ::kestrova::lib::json;

namespace gw = ::kestrova::gateway;
namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Json = mcp::Json;

namespace {

// Answers at once; lists twenty tools, as a small built-in provider does.
class IdleProvider final : public kestrova::provider::ToolProvider {
 public:
  // The names run from tool_0 to tool_19, which includes the tool_7 that kArguments calls.
  IdleProvider() {
    for (int i = 0; i < 20; ++i) {
      mcp::Tool t =
          mcp::NewTool("tool_" + std::to_string(i), "Does thing number " + std::to_string(i));
      t.input_schema = Json{{"type", "object"},
                            {"properties", {{"path", {{"type", "string"}}}}},
                            {"required", {"path"}}};
      tools_.push_back(std::move(t));
    }
  }
  base::Result<mcp::CallToolResult> CallTool(const base::Context&,
                                             const kestrova::provider::ToolCall&) override {
    // A fixed short text, so the time per call is spent around the tool and not in it.
    return mcp::TextResult("ok");
  }
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context&) override { return tools_; }
  std::string Slug() const override { return "idle"; }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  kestrova::provider::ProviderStatus Status() const override { return {.State = "running"}; }
  base::Status Stop(const base::Context&) override { return base::Ok(); }

 private:
  std::vector<mcp::Tool> tools_;
};

// Reports DLP as switched on for input and output and then allows both, so the in-process
// benchmarks run with scanning enabled but without the cost of a real scan.
class AllowDLP final : public kestrova::localdlp::LocalDLPScanner {
 public:
  base::Result<kestrova::localdlp::Applicability> Resolve(const base::Context&,
                                                          const std::string&) override {
    return kestrova::localdlp::Applicability{
        .ToolInput = true, .ToolOutput = true, .OrgEnabled = true};
  }
  base::Result<kestrova::localdlp::InputDecision> ScanInput(const base::Context&,
                                                            const std::string&, const std::string&,
                                                            const Json&) override {
    return kestrova::localdlp::InputDecision{.Action = "allow"};
  }
  base::Result<kestrova::localdlp::OutputDecision> ScanOutput(const base::Context&,
                                                              const std::string&,
                                                              const std::string&,
                                                              const mcp::CallToolResult&) override {
    return kestrova::localdlp::OutputDecision{.Action = "allow"};
  }
};

// Keeps no count: it only reads the execution time, and DoNotOptimize stops the compiler from
// dropping that read.
class CountingReporter final : public gw::ToolCallReporter {
 public:
  void ReportToolCall(const base::Context&, const kestrova::policy::ToolCallReport& r) override {
    benchmark::DoNotOptimize(r.ExecutionTime);
  }
};

// Builds a new gateway on each call, so no benchmark inherits confirmations or other gateway state
// from an earlier one. Policy, DLP and reporting are all objects in this process, with no platform
// service behind them.
std::shared_ptr<gw::Gateway> InProcessGateway() {
  auto mgr = std::make_shared<kestrova::provider::Manager>();
  (void)mgr->Add(std::make_shared<IdleProvider>());
  auto checker = std::make_shared<gw::testing::FakeChecker>();
  // The key has to equal IdleProvider::Slug() and the "slug" in kArguments; the value is the
  // server id that the checker ties to that provider.
  checker->ids = {{"idle", "srv-idle"}};
  return gw::Gateway::New(mgr, checker,
                          kestrova::embedded::NewConfirmationStore(std::chrono::hours(6)),
                          {gw::WithLocalDLP(std::make_shared<AllowDLP>()),
                           gw::WithToolCallReporter(std::make_shared<CountingReporter>())});
}

// These are the arguments of execute_tool itself: slug and tool pick the target, and the inner
// "args" object is what is meant for tool_7. It holds the "path" that the tool's schema requires.
const Json kArguments = {
    {"slug", "idle"}, {"tool", "tool_7"}, {"args", {{"path", "/src/app/main.cc"}, {"lines", 40}}}};

void BM_ExecuteToolInProcess(benchmark::State& state) {
  auto g = InProcessGateway();
  // Request and context are built once, outside the loop, so their construction is not part of the
  // time per call.
  const mcp::CallToolRequest req{.name = "execute_tool", .arguments = kArguments};
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = g->HandleToolCall(ctx, req);
    // A refusal can come back as a good result with is_error set, so both are checked; a refused
    // call would skip part of the road and give a misleadingly low time.
    if (!r || r->is_error) state.SkipWithError("call refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExecuteToolInProcess);

// The same with the diagnostic lines formatted but not written, to show
// what writing them to standard error costs.
void BM_ExecuteToolInProcessLogDiscarded(benchmark::State& state) {
  auto previous = base::SetLogOutput([](std::string_view) {});
  BM_ExecuteToolInProcess(state);
  // The log output is global to the process, so without this the benchmarks that run later would
  // discard their lines as well.
  base::SetLogOutput(previous);
}
BENCHMARK(BM_ExecuteToolInProcessLogDiscarded);

// From the request's text to the response's text, as a stdio transport
// hands them over.
void BM_ExecuteToolJsonRpc(benchmark::State& state) {
  auto g = InProcessGateway();
  // The session's send callback accepts each message and drops it; the reply that is measured
  // comes back as Handle's return value instead.
  auto session = std::make_shared<mcp::ServerSession>([](const Json&) { return base::Ok(); });
  // The session is attached and taken through initialize before the loop, so the timed part holds
  // tools/call requests only. It is detached again at the end because the server was given a
  // shared pointer to it.
  g->MCPServer().AttachSession(session);
  const base::Context ctx = base::Context::Background();
  (void)g->MCPServer().Handle(
      ctx, session,
      mcp::MakeRequest(0, "initialize",
                       Json{{"protocolVersion", "2025-06-18"},
                            {"capabilities", Json::object()},
                            {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}));
  // The request is serialized once and the same text, id 1 included, is parsed anew in every
  // iteration. That puts the parse inside the timed part and leaves the making of the request out.
  const std::string line =
      mcp::MakeRequest(1, "tools/call", Json{{"name", "execute_tool"}, {"arguments", kArguments}})
          .dump();
  for (auto _ : state) {
    auto msg = mcp::ParseJson(line);
    // The parsed message can be moved from, since the next iteration parses its own; copying it
    // would add work that is not the server's.
    auto reply = g->MCPServer().Handle(ctx, session, std::move(*msg));
    std::string out = reply->dump();
    benchmark::DoNotOptimize(out);
  }
  g->MCPServer().DetachSession(session);
}
BENCHMARK(BM_ExecuteToolJsonRpc);

// Policy, DLP and audit from the fake platform over HTTPS on loopback.
void BM_ExecuteToolLoopback(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count, so
  // the platform is static and starts once. The folder is declared first so that it is destroyed
  // after the platform that lives in it. A failed start is kept too, and each later call then
  // skips as well.
  static kestrova::lib::testing::TempDir dir;
  static auto platform = kestrova::test::platform::FakePlatform::Start(dir.Path() / "platform");
  if (!platform) {
    state.SkipWithError(("fake platform: " + platform.error().Message()).c_str());
    return;
  }
  auto& pf = **platform;
  // Set before any client in this function connects, so that TLS checks can find the fake
  // platform's own CA.
  setenv("SSL_CERT_FILE", pf.CAFile().c_str(), 1);
  (void)pf.Admin("PATCH", "/state",
                 R"({"orgs":{"acme":{"servers":[{"id":"acme-srv-idle","slug":"idle","name":"Idle",)"
                 R"("runtime":{"kind":"embedded"}}]}}})");
  // If the token call fails, the fallback "{}" yields an empty token instead of an exception, and
  // any call refused for it shows up in the loop below.
  auto tok = pf.Admin("POST", "/tokens", R"({"client_id":"acme-m2m"})");
  const std::string token = json::Value::parse(tok.value_or("{}")).value("access_token", "");
  const std::string org = pf.OrgURL("acme");
  auto token_fn = [token](const base::Context&) -> base::Result<std::string> { return token; };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The id is the one just put into the platform's state for the slug "idle"; the two must agree.
  // With the policy cache off, a repeated call cannot be answered from an earlier decision, which
  // would hide the cost being measured.
  auto checker = kestrova::policy::NewPolicyChecker(
      ctx, {.PolicyURL = org + "/api/policy/v1",
            .TokenFunc = token_fn,
            .RegisteredIDs = kestrova::policy::RegisteredIDs{{"idle", "acme-srv-idle"}},
            .DisablePolicyCache = true});
  auto mgr = std::make_shared<kestrova::provider::Manager>();
  (void)mgr->Add(std::make_shared<IdleProvider>());
  auto g = gw::Gateway::New(mgr, *checker,
                            kestrova::embedded::NewConfirmationStore(std::chrono::hours(6)),
                            {gw::WithLocalDLP(std::make_shared<kestrova::localdlp::Client>(
                                 org + "/api/proxy/v1/local-tool-dlp",
                                 [token]() -> base::Result<std::string> { return token; })),
                             gw::WithToolCallReporter(std::make_shared<CountingReporter>())});
  const mcp::CallToolRequest req{.name = "execute_tool", .arguments = kArguments};
  for (auto _ : state) {
    auto r = g->HandleToolCall(ctx, req);
    if (!r || r->is_error) {
      state.SkipWithError("call refused");
      break;
    }
  }
  // Ends the context the checker was created with, on the refused path too, since the loop leaves
  // by break and not by return.
  cancel();
}
// CPU time is taken over the whole process, so work on other threads counts. Real time decides the
// number of iterations, because a call spends part of its time waiting for the platform.
BENCHMARK(BM_ExecuteToolLoopback)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
