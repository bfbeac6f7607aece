// The roads of `serve`: warming, synchronous and degraded.
#include "cli/serve/roads.h"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cli/serve/tasks.h"
#include "internal/gateway/start/degraded.h"
#include "internal/gateway/start/remote_instructions.h"
#include "internal/gateway/start/warming.h"
#include "lib/mcp/stdio_server.h"

namespace kestrova::cli::serve {

using lib::base::Ok;
using lib::base::Result;

namespace {

gateway::BootstrapSink sinkOf(std::ostream& err) {
  return [&err](std::string_view line) { writeLine(err, line); };
}

}  // namespace

BootstrapFunc& serveBootstrapFunc() {
  static BootstrapFunc* f = new BootstrapFunc(
      [](const Context& ctx, const config::Config& cfg, const gateway::BootstrapSink& diag,
         const std::optional<gateway::M2MOptions>& m2m,
         const std::vector<gateway::BootstrapOption>& options) {
        return gateway::Bootstrap(ctx, cfg, diag, m2m, options);
      });
  return *f;
}

ServeFds& serveFds() {
  static ServeFds* fds = new ServeFds();
  return *fds;
}

Status serveStdioIO(const Context& ctx, lib::mcp::Server& server) {
  const ServeFds fds = serveFds();
  // The agent closing its end is its going away: the calls it left running
  // end as on SIGTERM, so the providers stop within their 30 seconds.
  Status st = lib::mcp::ServeStdio(ctx, server, fds.in, fds.out, {.cancel_at_end_of_input = true});
  if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, fds.in);
    ::close(null);
  }
  return st;
}

Status runSyncRoad(ServeRoadInput& in, const ArmFunc& arm) {
  auto result = serveBootstrapFunc()(in.root, in.cfg, sinkOf(in.err), std::nullopt, in.options);
  if (result) {
    arm([mgr = result->Manager, &err = in.err] { stopProviderManager(mgr, err); });
    return in.serve(in.root, result->Gateway->MCPServer());
  }
  // Never signed in or never synced: serve a gateway whose authenticate
  // tool signs in from inside the agent, rather than ending.
  writeLine(in.err, "[serve] bootstrap failed: " + result.error().Message());
  writeLine(in.err, "[serve] starting in degraded mode (authentication required)");
  auto degraded = std::make_shared<gateway::DegradedGateway>(result.error().Message(), in.cfg,
                                                             sinkOf(in.err), serveBootstrapFunc());
  // An upgrade's providers stop on every way out, the degraded gateway
  // itself only after them (its server holds the full gateway's handlers).
  arm([degraded, &err = in.err] {
    if (auto upgraded = degraded->UpgradeResult()) stopProviderManager(upgraded->Manager, err);
  });
  return in.serve(in.root, degraded->MCPServer());
}

Status runWarmingRoad(ServeRoadInput& in, const ArmFunc& arm) {
  std::shared_ptr<gateway::WarmingGateway> warming = gateway::NewWarmingGateway(
      [&err = in.err](std::string_view line) { writeLine(err, line); }, in.client_info, in.view);
  if (in.first_class) warming->UseFirstClassInstructions(in.view);
  if (in.governed && !in.m2m) {
    warming->SetInstructionSource(gateway::NewRemoteInstructionSource(in.cfg));
  }
  // Close runs the finished bootstrap's clean-up once; the gateway (and its
  // bootstrap task, joined by its destructor) goes away after it.
  arm([warming] { warming->Close(); });
  gateway::WarmingGateway& w = *warming;
  warming->StartBackgroundBootstrap(
      in.root,
      [&w, cfg = in.cfg, &err = in.err, m2m = in.m2m, options = in.options,
       bootstrap = serveBootstrapFunc()](const Context& ctx) -> Result<gateway::WarmedGateway> {
        auto r = bootstrap(ctx, cfg, sinkOf(err), m2m, options);
        if (!r) {
          w.SetInstructionSource(nullptr);
          return lib::base::Fail(r.error());
        }
        std::shared_ptr<gateway::Gateway> g = r->Gateway;
        w.SetInstructionSource([g](const Context& c) { return g->PersonalizedInstructions(c); });
        return gateway::WarmedGateway{
            .gateway = g,
            .cleanup = [mgr = r->Manager, &err] { stopProviderManager(mgr, err); },
            .keep_alive = r->Auth,
        };
      });
  return in.serve(in.root, warming->MCPServer());
}

}  // namespace kestrova::cli::serve
