// `local-mcp exec`: runs one setup command that the publisher of a tenant
// local MCP server allowed when signing, with the verified binary and the
// closed environment a governed launch would use, attached to this terminal,
// and reports the run to the organisation's audit log without argument
// values.
//
//   ASSIGN_OR_RETURN(auto runner, newLocalMcpExecRunner(cmd));
//   RETURN_IF_ERROR(runner->Run(ctx, "auth0", {"init", "--read-only"}));
//
// A runner serves one command run on one task; during the child's run one
// forwarding thread of its own handles SIGINT and SIGTERM.
#ifndef KESTROVA_CLI_LOCALMCP_EXEC_H_
#define KESTROVA_CLI_LOCALMCP_EXEC_H_

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/cache/config.h"
#include "internal/gateway/start/managed_exec.h"
#include "internal/managedprefs/managedprefs.h"
#include "internal/policy/audit_reporter.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "lib/proc/process.h"

namespace kestrova::cli::localmcp {

// The audit report of one run is sent under its own time-out, detached from
// the command's cancellation.
inline constexpr std::chrono::seconds kExecAuditTimeout{5};

// Where a run is reported (the policy service's audit reporter).
using ExecAuditor =
    std::function<lib::base::Status(const lib::base::Context&, const policy::ToolCallReport&)>;

struct LocalMcpExecRunner {
  cache::ConfigBundle Bundle;
  std::string Token;
  std::string CLIVersion;
  std::string CacheDir;
  std::vector<managedprefs::PublisherKey> PublisherKeys;
  std::function<gateway::ManagedCredentialSource(const cache::ServerDef&)> Credentials;
  ExecAuditor Audit;  // may be empty
  gateway::EnvLookup LookupEnv;
  std::ostream* Stderr = nullptr;
  // Keeps the sign-in the credential sources and the auditor call.
  std::shared_ptr<auth::AuthManager> Auth;
  std::shared_ptr<policy::AuditReporter> Reporter;

  lib::base::Status Run(const lib::base::Context& ctx, const std::string& slug,
                        const std::vector<std::string>& args) const;
};

lib::base::Result<std::unique_ptr<LocalMcpExecRunner>> newLocalMcpExecRunner(
    lib::cmdline::Command& cmd);

// Starts the child and waits for it: a SIGTERM to this program is passed on
// to the child, a SIGINT is left to the terminal, which sends it to the
// child in the foreground itself.
lib::base::Result<lib::proc::ProcessState> runForeground(const lib::proc::Command& child);

// The setup command, option names and "(N values omitted)": never a value.
std::string execAuditArgs(const std::vector<std::string>& args);
std::string execAuditToolName(const std::string& version, const std::vector<std::string>& args);

std::unique_ptr<lib::cmdline::Command> newLocalMcpExecCmd();

}  // namespace kestrova::cli::localmcp

#endif  // KESTROVA_CLI_LOCALMCP_EXEC_H_
