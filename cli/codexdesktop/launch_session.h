// The two bodies of a governed Codex Desktop session inside its supervisor,
// and the supervision of the started application. Gateway mode puts the
// broker in front of the model traffic with the per-launch credential;
// tool-only mode keeps the user's own ChatGPT sign-in. Both make a private
// "/tmp/kvcd-*" runtime folder, start the application in a group of its
// own with this program standing in for its CLI, and release everything in
// reverse order on every way out.
//
//   RETURN_IF_ERROR(RunCodexDesktopWithGateway(ctx, err, launch, cred, cfg, loader));
//   RETURN_IF_ERROR(RunCodexDesktopMCPOnly(ctx, err, launch, cfg));
//
// Single-threaded apart from the broker's and the monitors' own tasks: the
// session waits for the application itself.
#ifndef KESTROVA_CLI_CODEXDESKTOP_LAUNCH_SESSION_H_
#define KESTROVA_CLI_CODEXDESKTOP_LAUNCH_SESSION_H_

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/codexdesktop/compat.h"
#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "internal/launch/launch.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/proc/process.h"

namespace kestrova::broker {
class Broker;
}

namespace kestrova::cli::codexdesktop {

struct CodexDesktopLaunch {
  CodexDesktopSessionInstall install;
  std::string executable;             // this program
  std::string workspace;              // absolute
  std::vector<std::string> mcp_args;  // --product P --env E serve
  std::string scope;                  // the session's scope text
  // The platform access token of the user's sign-in (history folders).
  std::function<lib::base::Result<std::string>()> platform_token;
  // Reports readiness; called once the application has started.
  std::function<lib::base::Status()> ready;
};

// Gateway mode with `cred` (scope and capabilities already adapted) and the
// user's own sign-in from `loader` when the credential needs it.
lib::base::Status RunCodexDesktopWithGateway(const lib::base::Context& ctx, std::ostream& err,
                                             const CodexDesktopLaunch& launch,
                                             gatewaycred::Credential& cred,
                                             const config::Config& cfg,
                                             launch::SubscriberLoader loader);

// Tool-only mode: the client-default envelope, the user's sign-in linked in.
lib::base::Status RunCodexDesktopMCPOnly(const lib::base::Context& ctx, std::ostream& err,
                                         const CodexDesktopLaunch& launch,
                                         const config::Config& cfg);

// Starts `app` as the leader of a new group, reports readiness and waits
// for the application's main process, the end of `ctx` or the end of
// `broker`'s serving (none without a broker); the group is killed on every
// way out. A non-zero exit or a signal is "Codex Desktop exited: ...", the
// end of `ctx` returns its error, the broker's "Codex Desktop inference
// broker stopped unexpectedly: ...".
lib::base::Status SuperviseCodexDesktopProcess(const lib::base::Context& ctx,
                                               lib::proc::Command app, const broker::Broker* broker,
                                               const std::function<lib::base::Status()>& ready);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_LAUNCH_SESSION_H_
