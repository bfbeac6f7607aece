// The three roads of `serve` once its options are collected: the warming
// gateway served at once while the bootstrap runs behind it (machine and
// governed runs), and the bootstrap first with the full gateway, or the
// degraded gateway when it fails (interactive runs). Only this folder
// includes it.
//
//   Status served = warming ? runWarmingRoad(in, exits) : runSyncRoad(in, exits);
//
// Each road arms the stop of the providers it brought up on `exits`, so the
// caller stops them on every way out.
#ifndef KESTROVA_CLI_SERVE_ROADS_H_
#define KESTROVA_CLI_SERVE_ROADS_H_

#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/gateway/start/bootstrap_func.h"
#include "internal/gateway/runtime_view.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"

namespace kestrova::cli::serve {

using lib::base::Context;
using lib::base::Status;

// Registers what runs at the end of `serve`, last armed first.
using ArmFunc = std::function<void(std::function<void()>)>;

struct ServeRoadInput {
  const Context& root;
  const config::Config& cfg;
  std::ostream& err;
  std::optional<gateway::M2MOptions> m2m;
  bool governed = false;
  bool first_class = false;
  gateway::RuntimeView view;
  gateway::ClientInfoObserver client_info;
  std::vector<gateway::BootstrapOption> options;
  // Serves one MCP server until the input ends or `ctx` does.
  std::function<Status(const Context&, lib::mcp::Server&)> serve;
};

Status runWarmingRoad(ServeRoadInput& in, const ArmFunc& arm);
Status runSyncRoad(ServeRoadInput& in, const ArmFunc& arm);

// The bootstrap the roads run (the degraded gateway's upgrade too);
// replaceable for tests.
using gateway::BootstrapFunc;
BootstrapFunc& serveBootstrapFunc();

// The descriptors `serve` speaks MCP on (standard input and output unless a
// test says otherwise). Once serving ends the input is closed: it is
// replaced by /dev/null so the number is not reused.
struct ServeFds {
  int in = 0;
  int out = 1;
};
ServeFds& serveFds();
Status serveStdioIO(const Context& ctx, lib::mcp::Server& server);

}  // namespace kestrova::cli::serve

#endif  // KESTROVA_CLI_SERVE_ROADS_H_
