#include "internal/gateway/start/warming.h"

#include <utility>

#include "internal/gateway/instructions.h"
#include "lib/base/log.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

namespace json = ::kestrova::lib::json;
using base::Logf;

constexpr char kWarmingMessage[] =
    "Kestrova Gateway is still starting up (auth + sync). Retry in a few seconds.";

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// appendInstructions: the trimmed extra text after a blank line.
void AppendInstructions(std::string& instructions, std::string_view extra) {
  std::string_view add = TrimSpace(extra);
  if (add.empty()) return;
  if (TrimSpace(instructions).empty()) {
    instructions = std::string(add);
    return;
  }
  instructions += "\n\n";
  instructions += add;
}

}  // namespace

WarmingGateway::WarmingGateway(DiagnosticSink diag, ClientInfoObserver observer,
                               const RuntimeView& view)
    : diag_(std::move(diag)), observer_(std::move(observer)) {
  WarmingGateway* self = this;
  mcp::ServerOptions so{
      .tools_list_changed = true,
      // The full gateway's skill prompts arrive with the swap.
      .prompts = true,
      .prompts_list_changed = true,
      .logging = true,
      .instructions = InstructionsFor(std::nullopt, false, view),
      .after_initialize = {[self](const base::Context& ctx, const mcp::InitializeRequest& req,
                                  mcp::InitializeResult& result) {
        self->afterInitialize(ctx, req, result);
      }},
  };
  server_ = std::make_unique<mcp::Server>(
      mcp::Implementation{std::string(kServerName), std::string(kServerVersion)}, std::move(so));
  for (const mcp::Tool& t : Gateway::MetaToolDefinitions()) {
    server_->AddTool(t, [self](const base::Context&, const mcp::CallToolRequest&) {
      return self->handleWarming();
    });
  }
}

WarmingGateway::~WarmingGateway() {
  cancel_bootstrap_();
  if (bootstrap_task_.joinable()) bootstrap_task_.join();
}

std::unique_ptr<WarmingGateway> NewWarmingGateway(DiagnosticSink diag, ClientInfoObserver observer,
                                                  const RuntimeView& view) {
  return std::make_unique<WarmingGateway>(std::move(diag), std::move(observer), view);
}

WarmingBootstrapFunc WarmingBootstrap(WarmingGateway& warming, config::Config cfg,
                                      BootstrapSink diag, std::optional<M2MOptions> m2m,
                                      std::vector<BootstrapOption> options,
                                      BootstrapFunc bootstrap) {
  if (!bootstrap) bootstrap = Bootstrap;
  return [&warming, cfg = std::move(cfg), diag = std::move(diag), m2m = std::move(m2m),
          options = std::move(options), bootstrap = std::move(bootstrap)](
             const base::Context& ctx) -> base::Result<WarmedGateway> {
    base::Result<BootstrapResult> r = bootstrap(ctx, cfg, diag, m2m, options);
    if (!r) {
      warming.SetInstructionSource(nullptr);
      return base::Fail(r.error());
    }
    std::shared_ptr<Gateway> g = r->Gateway;
    warming.SetInstructionSource(
        [g](const base::Context& c) { return g->PersonalizedInstructions(c); });
    std::shared_ptr<provider::Manager> mgr = r->Manager;
    return WarmedGateway{.gateway = g,
                         .cleanup =
                             [mgr] {
                               if (!mgr) return;
                               base::ScopedContext stop(base::WithTimeout(
                                   base::Context::Background(), std::chrono::seconds(30)));
                               if (auto st = mgr->StopAll(stop.ctx()); !st) {
                                 Logf("[warming] stopping providers: {}", st.error().Message());
                               }
                             },
                         .keep_alive = r->Auth};
  };
}

void WarmingGateway::UseFirstClassInstructions(const RuntimeView& view) {
  server_->SetInstructions(InstructionsFor(std::nullopt, true, view));
}

void WarmingGateway::SetInstructionSource(InstructionSource source) {
  std::lock_guard lock(mu_);
  instruction_source_ = std::move(source);
  if (!instruction_ready_) {
    instruction_ready_ = true;
    instruction_cv_.notify_all();
  }
}

bool WarmingGateway::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::optional<base::Error> WarmingGateway::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

base::Result<mcp::CallToolResult> WarmingGateway::handleWarming() {
  std::optional<base::Error> err = LastError();
  json::Value answer = {{"status", "warming"}, {"message", kWarmingMessage}};
  if (err) {
    answer = {{"status", "error"},
              {"message", "Kestrova Gateway failed to start: " + err->Message()}};
  }
  auto text = json::Marshal(answer);
  if (!text) return mcp::TextResult(std::string(err ? "error" : "warming"));
  return mcp::TextResult(std::move(*text));
}

base::Result<std::string> WarmingGateway::waitForInstructions(const base::Context& ctx) {
  InstructionSource source;
  {
    // Registered before the lock: it runs at once on a context that has ended.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      instruction_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    instruction_cv_.wait(lock, [&] { return instruction_ready_ || ctx.Done(); });
    if (!instruction_ready_) return base::Fail(*ctx.Err());
    source = instruction_source_;
  }
  if (!source) return std::string();
  return source(ctx);
}

void WarmingGateway::afterInitialize(const base::Context& ctx, const mcp::InitializeRequest& req,
                                     mcp::InitializeResult& result) {
  if (observer_) {
    std::string_view name = TrimSpace(req.client_info.name);
    if (!name.empty()) observer_(name);
  }
  base::ScopedContext wait(base::WithTimeout(ctx, kWarmingInstructionWait));
  auto extra = waitForInstructions(wait.ctx());
  if (extra) AppendInstructions(result.instructions, *extra);
}

void WarmingGateway::StartBackgroundBootstrap(const base::Context& ctx,
                                              WarmingBootstrapFunc bootstrap) {
  std::lock_guard lock(mu_);
  if (bootstrap_task_.joinable()) return;
  std::tie(bootstrap_ctx_, cancel_bootstrap_) = base::WithCancel(ctx);
  bootstrap_task_ =
      std::thread([this, b = std::move(bootstrap), c = bootstrap_ctx_] { runBootstrap(c, b); });
}

void WarmingGateway::runBootstrap(const base::Context& ctx, const WarmingBootstrapFunc& bootstrap) {
  base::Result<WarmedGateway> warmed = bootstrap(ctx);
  if (!warmed) {
    {
      std::lock_guard lock(mu_);
      last_err_ = warmed.error();
      // Nothing more will come: initialize stops waiting for a source.
      if (!instruction_ready_) {
        instruction_ready_ = true;
        instruction_cv_.notify_all();
      }
    }
    Logf("[warming] bootstrap failed, tools stay in warming state: {}", warmed.error().Message());
    return;
  }
  std::shared_ptr<Gateway> full = warmed->gateway;
  Gateway* g = full.get();
  server_->AddToolFilter([g](const base::Context& c, std::vector<mcp::Tool> tools) {
    return g->FilterUnavailablePriorityTools(c, std::move(tools));
  });
  mcp::Server* mine = server_.get();
  std::vector<mcp::ServerTool> swapped = g->MirrorFirstClassTo(mine, [g, mine] {
    std::vector<mcp::ServerTool> tools = g->MCPServer().Tools();
    // Skill prompts go with the tools, so governed runs get them too.
    mine->SetToolsAndPrompts(tools, g->MCPServer().Prompts());
    return tools;
  });
  bool closed;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    keep_alive_ = std::move(warmed->keep_alive);
    full_ = std::move(full);
    closed = closed_;
    if (!closed) cleanup_ = std::move(warmed->cleanup);
  }
  Logf("[warming] bootstrap complete — swapped in {} tools", swapped.size());
  // Serving ended while the bootstrap ran: Close is past, so the providers
  // just started are stopped here rather than left running.
  if (closed && warmed->cleanup) warmed->cleanup();
}

void WarmingGateway::Close() {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cleanup = std::move(cleanup_);
    cleanup_ = nullptr;
  }
  if (cleanup) cleanup();
}

}  // namespace kestrova::gateway
