// The direct gateway of the tool, mcp and smoke commands: a whole gateway in
// this process whose meta-tool handlers the command calls as functions.
#ifndef KESTROVA_CLI_DIRECT_H_
#define KESTROVA_CLI_DIRECT_H_

#include <memory>
#include <ostream>

#include "cli/internal.h"
#include "internal/gateway/start/bootstrap.h"

namespace kestrova::cli {

// A whole gateway in this process for one command. Destroying it stops its
// providers, so every way out of the command stops them.
struct DirectGateway {
  DirectGateway() = default;
  DirectGateway(const DirectGateway&) = delete;
  DirectGateway& operator=(const DirectGateway&) = delete;
  ~DirectGateway();

  // Declared before the result: the gateway's token function reads them.
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<auth::HarnessTokenSource> token_source;
  gateway::BootstrapResult result;
  // Every later gateway call of the command: no deadline, no cancellation.
  Context ctx = Context::Background();
  std::ostream* err_ = nullptr;
};
// "bootstrap: ..." on failure; the stored sign-in, attributed to "cli".
Result<std::unique_ptr<DirectGateway>> bootstrapGateway(Command& cmd);
}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_DIRECT_H_
