// DegradedGateway is the MCP server `serve` offers when its foreground
// bootstrap failed (typically: never signed in, never synced). Its
// `authenticate` tool runs the browser sign-in from inside the agent's
// connection (a URL-mode elicitation to a client that declared it, and the
// default browser), syncs once and upgrades in place, once: the full
// gateway's tools and prompts replace its own in one step. Until then the
// ordinary meta-tools only explain that sign-in is needed.
//
//   auto d = gateway::NewDegradedGateway(err.Message(), cfg, diag);
//   RETURN_IF_ERROR(mcp::ServeStdio(ctx, d->MCPServer()));
//   if (auto r = d->UpgradeResult()) r->Manager->StopAll(stop_ctx);
//
// Threading: the MCP server's workers call the handlers at once; the
// upgrade runs at most once and concurrent callers wait for it. The holder
// of UpgradeResult stops its providers.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_DEGRADED_H_
#define KESTROVA_INTERNAL_GATEWAY_START_DEGRADED_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/gateway/start/bootstrap_func.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"

namespace kestrova::gateway {

class DegradedGateway {
 public:
  // `bootstrap` replaces Bootstrap (tests).
  DegradedGateway(std::string reason, config::Config cfg, BootstrapSink diag,
                  BootstrapFunc bootstrap = nullptr);
  DegradedGateway(const DegradedGateway&) = delete;
  DegradedGateway& operator=(const DegradedGateway&) = delete;

  lib::mcp::Server& MCPServer() { return *server_; }
  // The upgraded gateway's bootstrap result, once the upgrade succeeded.
  std::optional<BootstrapResult> UpgradeResult() const;
  bool Authenticated() const { return authenticated_.load(); }

 private:
  lib::base::Result<lib::mcp::CallToolResult> handleAuthenticate(
      const lib::base::Context& ctx, const lib::mcp::CallToolRequest& req);
  lib::base::Result<lib::mcp::CallToolResult> handleUnavailable();
  lib::base::Status postAuthSync(const lib::base::Context& ctx);
  lib::base::Status upgradeToFullGateway(const lib::base::Context& ctx);

  const std::string reason_;
  const config::Config cfg_;
  const BootstrapSink diag_;
  const BootstrapFunc bootstrap_;
  std::atomic<bool> authenticated_{false};
  std::once_flag upgrade_once_;
  mutable std::mutex mu_;
  std::optional<lib::base::Error> upgrade_err_;  // guarded by mu_
  std::unique_ptr<lib::mcp::Server> server_;
  // The full gateway whose handlers the server now holds.
  std::optional<BootstrapResult> upgrade_result_;  // guarded by mu_
};

std::unique_ptr<DegradedGateway> NewDegradedGateway(std::string reason, config::Config cfg,
                                                    BootstrapSink diag);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_DEGRADED_H_
