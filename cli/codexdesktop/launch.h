// Pieces of a governed Codex Desktop launch that the supervisor puts
// together: the launch's private runtime folder in /tmp, and the model
// routes handed to the proxy through the application's environment.
//
//   ASSIGN_OR_RETURN(std::string runtime, CreateCodexDesktopRuntime());
//   ASSIGN_OR_RETURN(env, WithCodexDesktopModelRoutes(std::move(env), credential.codex_models));
//
// Safe from any thread.
#ifndef KESTROVA_CLI_CODEXDESKTOP_LAUNCH_H_
#define KESTROVA_CLI_CODEXDESKTOP_LAUNCH_H_

#include <string>
#include <vector>

#include "cli/codexdesktop/bootstrap.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/result.h"

namespace kestrova::cli::codexdesktop {

// "/tmp/kvcd-" and 16 random hexadecimal digits, created 0700. The fixed
// length keeps any runtime path from being a prefix of another.
lib::base::Result<std::string> CreateCodexDesktopRuntime();

// `env` without KESTROVA_CODEX_DESKTOP_MODEL_ROUTES, and with it set to the
// routes as a JSON array when there are any.
lib::base::Result<CodexDesktopEnv> WithCodexDesktopModelRoutes(
    CodexDesktopEnv env, const std::vector<gatewaycred::CodexRouteModel>& routes);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_LAUNCH_H_
