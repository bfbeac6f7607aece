// The `serve` command's pieces: its options (shared with the root's --stdio
// road) and how it reads its environment. The tasks that end it and the
// bounded stop of the providers are in tasks.h, its roads in roads.h.
//
//   ServeOptions& o = ServeOpts();
//   ASSIGN_OR_RETURN(M2MCreds m2m, resolveM2MCreds(o.client_id, o.client_secret, cfg_id, lookup));
//
// The option values are written while the arguments are parsed and only
// read afterwards.
#ifndef KESTROVA_CLI_SERVE_SERVE_H_
#define KESTROVA_CLI_SERVE_SERVE_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::serve {

using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;

// The options of `serve`, registered on the root command as well.
struct ServeOptions {
  std::string client_id;
  std::string client_secret;
  bool disable_policy_cache = false;
  bool first_class_tools = false;
  int64_t first_class_budget = 128000;
  std::string cluster_creds_project;
  std::string kubeconfig_secret;
  std::string cluster_sa_key_secret;
  std::string gcp_sa_key_secret;
  std::string gcp_sa_key_project;
};
ServeOptions& ServeOpts();

void registerM2MFlags(Command& cmd);
void registerFirstClassFlags(Command& cmd);
void registerClusterCredsFlags(Command& cmd);
void registerGCPSAKeyFlags(Command& cmd);

std::unique_ptr<Command> newServeCmd();
// The whole serving road; the action of `serve` and the root's --stdio.
Status runServe(Command& cmd, const config::Config& cfg);

using LookupFunc = std::function<std::optional<std::string>(std::string_view)>;

struct M2MCreds {
  std::string client_id;
  std::string client_secret;
  bool on = false;
};
// Options first, then KESTROVA_CLIENT_ID / KESTROVA_CLIENT_SECRET; the
// configured id counts only once an id or a secret was given.
Result<M2MCreds> resolveM2MCreds(std::string_view id_option, std::string_view secret_option,
                                 std::string_view configured_id, const LookupFunc& lookup);

// Reads KESTROVA_CLIENT_ID and KESTROVA_CLIENT_SECRET through `lookup`,
// removes both from this process's environment, and returns a lookup that
// answers them from what was read (other names through `lookup`). Nothing
// the gateway starts afterwards inherits them, whatever its environment
// mode. It calls unsetenv: before any thread starts.
LookupFunc takeSignInVariables(const LookupFunc& lookup);

struct FirstClassSettings {
  bool enabled = false;
  int64_t budget = 128000;
};
// The configuration's [gateway] values, replaced by the options the command
// line gave.
Result<FirstClassSettings> firstClassSettings(const Command& cmd, const config::Config& cfg);

// KESTROVA_BLOCKED_COMMANDS: a JSON array of texts; blank or null is none.
Result<std::vector<std::string>> serveBlockedCommands(std::string_view text);

// The environment a Kestrova-launched Claude Desktop hands its gateway.
struct DesktopContextReply {
  std::string token;
  std::map<std::string, std::string> env;
  std::string error;
};
using FetchDesktopContextFunc = std::function<Result<DesktopContextReply>(std::string_view op)>;
// Asks the desktop supervisor's control socket (FetchClaudeDesktopContext);
// replaceable for tests.
FetchDesktopContextFunc& fetchClaudeDesktopContextFunc();

// The variables a desktop context may set in this process: the ones the
// gateway's MCP server entry carries.
bool isDesktopContextVariable(std::string_view name);
// With KESTROVA_DESKTOP_STATIC_PROFILE "1": fetches the context and sets its
// variables in this process (before any thread starts); any other name is
// refused with a line on `err`.
Status applyClaudeDesktopStaticContext(std::ostream& err, const LookupFunc& lookup);

}  // namespace kestrova::cli::serve

#endif  // KESTROVA_CLI_SERVE_SERVE_H_
