// WarmingGateway is the MCP server a governed or machine-to-machine `serve`
// offers at once, before any network work: the full gateway's name,
// meta-tools and instructions (without the set of enabled servers), whose
// tools answer a JSON status "warming" while one background task runs the
// bootstrap. On success the full gateway's tools and prompts replace its
// own in one step and the client is told the tool list changed; on failure
// every tool answers status "error" for the rest of the process.
//
//   auto w = gateway::NewWarmingGateway(diag, observer, view);
//   w->SetInstructionSource(gateway::NewRemoteInstructionSource(cfg));
//   w->StartBackgroundBootstrap(ctx, bootstrap);
//   RETURN_IF_ERROR(mcp::ServeStdio(ctx, w->MCPServer()));
//   w->Close();
//
// Threading: the MCP server's workers, the one bootstrap task and the
// caller of Close meet here; `mu_` guards the state and is never held while
// an instruction source, the bootstrap or the clean-up runs. The destructor
// joins the bootstrap task (cancelling it first); the warming gateway keeps
// the full gateway alive for as long as its server holds its handlers.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_WARMING_H_
#define KESTROVA_INTERNAL_GATEWAY_START_WARMING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/gateway/start/binding.h"
#include "internal/gateway/start/bootstrap_func.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/start/remote_instructions.h"
#include "internal/gateway/runtime_view.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"

namespace kestrova::gateway {

// How long initialize waits for an instruction source.
inline constexpr std::chrono::seconds kWarmingInstructionWait{2};

// What a successful background bootstrap hands over: the full gateway and
// what Close runs (stopping its providers).
struct WarmedGateway {
  std::shared_ptr<Gateway> gateway;
  std::function<void()> cleanup;
  // Whatever the gateway's providers rely on for as long as they live (the
  // sign-in manager they hold by pointer); released after the gateway.
  std::shared_ptr<void> keep_alive;
};
using WarmingBootstrapFunc =
    std::function<lib::base::Result<WarmedGateway>(const lib::base::Context&)>;

class WarmingGateway {
 public:
  WarmingGateway(DiagnosticSink diag, ClientInfoObserver observer, const RuntimeView& view);
  ~WarmingGateway();
  WarmingGateway(const WarmingGateway&) = delete;
  WarmingGateway& operator=(const WarmingGateway&) = delete;

  lib::mcp::Server& MCPServer() { return *server_; }

  // Replaces the instructions with the first-class variant.
  void UseFirstClassInstructions(const RuntimeView& view);
  // None is allowed; the first call releases initialize's wait.
  void SetInstructionSource(InstructionSource source);
  // Starts the one bootstrap task; a second call does nothing.
  void StartBackgroundBootstrap(const lib::base::Context& ctx, WarmingBootstrapFunc bootstrap);
  // Runs the recorded clean-up once.
  void Close();

  // For tests and status: the full gateway's tools are in place.
  bool Ready() const;
  // The bootstrap's failure, if it failed.
  std::optional<lib::base::Error> LastError() const;

 private:
  lib::base::Result<lib::mcp::CallToolResult> handleWarming();
  void afterInitialize(const lib::base::Context& ctx, const lib::mcp::InitializeRequest& req,
                       lib::mcp::InitializeResult& result);
  lib::base::Result<std::string> waitForInstructions(const lib::base::Context& ctx);
  void runBootstrap(const lib::base::Context& ctx, const WarmingBootstrapFunc& bootstrap);

  DiagnosticSink diag_;
  ClientInfoObserver observer_;
  mutable std::mutex mu_;
  std::condition_variable instruction_cv_;
  bool instruction_ready_ = false;            // guarded by mu_
  InstructionSource instruction_source_;      // guarded by mu_
  bool ready_ = false;                        // guarded by mu_
  std::optional<lib::base::Error> last_err_;  // guarded by mu_
  std::function<void()> cleanup_;             // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  lib::base::Context bootstrap_ctx_ = lib::base::Context::Background();
  lib::base::CancelFunc cancel_bootstrap_ = [] {};
  std::thread bootstrap_task_;
  std::unique_ptr<lib::mcp::Server> server_;
  std::shared_ptr<void> keep_alive_;  // guarded by mu_; outlives full_
  // Declared after the server, so destroyed first: its resyncs, which may
  // write to the server, are joined while the server still exists.
  std::shared_ptr<Gateway> full_;  // guarded by mu_
};

std::unique_ptr<WarmingGateway> NewWarmingGateway(DiagnosticSink diag, ClientInfoObserver observer,
                                                  const RuntimeView& view);

// The background bootstrap `serve` hands StartBackgroundBootstrap: runs
// `bootstrap` (Bootstrap when empty) with these arguments. On failure the
// warming gateway's instruction source becomes none; on success the full
// gateway's PersonalizedInstructions, and the clean-up stops the result's
// providers within 30 seconds. `warming` must outlive the task.
WarmingBootstrapFunc WarmingBootstrap(WarmingGateway& warming, config::Config cfg,
                                      BootstrapSink diag, std::optional<M2MOptions> m2m,
                                      std::vector<BootstrapOption> options,
                                      BootstrapFunc bootstrap = nullptr);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_WARMING_H_
