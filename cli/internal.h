// What the commands of this folder share: the global option values, the
// configuration overrides, the sync core and the governance scope of a
// launch. Only this folder includes it.
#ifndef KESTROVA_CLI_INTERNAL_H_
#define KESTROVA_CLI_INTERNAL_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/common/auth_manager.h"
#include "cli/common/auth_monitor.h"
#include "cli/common/governance.h"
#include "cli/common/options.h"
#include "internal/auth/auth.h"
#include "internal/auth/harness.h"
#include "internal/config/config.h"
#include "internal/governance/scope.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "lib/json/json.h"
#include "lib/mcp/types.h"

namespace kestrova::cache {
struct ConfigBundle;
}  // namespace kestrova::cache

namespace kestrova::cli {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;
namespace mcp = ::kestrova::lib::mcp;

// What the commands of the root share with serve and run (cli/common).
using common::applyOverrides;
using common::commandAuthManager;
using common::GlobalOptions;
using common::Globals;
using common::governanceResolver;
using common::GovernanceScopeFunc;
using common::launchGovernanceScope;
using common::loadConfig;
using common::resolveAndTellGovernanceScope;
using common::runAuthHealthMonitor;
using common::runGatewaySecretName;
using common::startAuthHealthMonitor;
using common::supervisorGovernanceScope;

// The version, with " (cli release ...)" when a release text is set.
std::string versionLine(const std::string& version);
// Refreshes the "latest" link and the wrapper scripts; never fails.
void ensureWrapScripts();

std::unique_ptr<Command> newAuthCmd();
std::unique_ptr<Command> newAuthLoginCmd();
std::unique_ptr<Command> newSyncCmd();
std::unique_ptr<Command> newConfigCmd();
std::unique_ptr<Command> newRekeyCmd();
std::unique_ptr<Command> newLicensesCmd();
// Writes `question`, reads one line of the command's input and goes ahead
// only when its first word is "y" in either case; otherwise prints
// "Cancelled." and answers false.
bool confirmYes(Command& cmd, const std::string& question);

// The session maintenance commands.
std::unique_ptr<Command> newSessionsCmd();
// The persistent memory commands.
std::unique_ptr<Command> newMemoryCmd();
// Agent-attributed tokens for `harness`; none without a platform API URL.
// Notices go to the command's error stream after `log_prefix`.
std::unique_ptr<auth::HarnessTokenSource> harnessTokenSourceFor(Command& cmd,
                                                                const config::Config& cfg,
                                                                auth::AuthManager& mgr,
                                                                std::string_view harness,
                                                                std::string_view log_prefix);

// The organisation named by the stored sign-in's access token (the host of
// its services); "get auth token: … — run 'kestrova auth login'" without one.
Result<std::string> signedInOrgSlug(auth::AuthManager& mgr);
// Each item of a call result on standard output: JSON text re-indented, other
// text as it is, other items as indented JSON.
void printToolResult(Command& cmd, const mcp::CallToolResult& result);
// A JSON object argument; anything else fails as "<what>: <cause>".
Result<lib::json::OrderedValue> decodeJSONObjectArg(const std::string& text, std::string_view what);

// The tool commands, with the policy checks of one tool.
std::unique_ptr<Command> newToolsCmd();
// The provider debugging commands and the reachability smoke test.
std::unique_ptr<Command> newMcpCmd();
// `tools list <slug>` and `mcp tools <slug>`.
Status runGatewayToolsList(Command& cmd, const std::string& slug);
std::unique_ptr<Command> newToolsTestPolicyCmd();
std::unique_ptr<Command> newToolsRefreshCacheCmd();
// The tool names of `slug` that the policy commands ask about: a built-in
// provider's from its manifest, a synced server's from the synced inventory,
// else from the tool cache the sync filled for it ("run 'kestrova sync'
// first" when neither has any).
Result<std::vector<std::string>> toolNamesForSlug(const config::Config& cfg,
                                                  const std::string& slug,
                                                  const cache::ConfigBundle& bundle);
std::unique_ptr<Command> newToolsTestCachedPolicyCmd();

// The built-in providers' manifests and the synced servers.
std::unique_ptr<Command> newManifestCmd();
std::unique_ptr<Command> newListCmd();
// The embedded third-party notices.
std::string_view noticesText();
Status runRekey(Command& cmd, bool force_keychain, bool force_file);

// An access token shown as its first 8 bytes, "..." and its last 4.
std::string shortToken(std::string_view token);

// The sync and its summary. `summary` may be null (nothing printed).
Status runSync(const Context& ctx, const config::Config& cfg, std::ostream& progress,
               std::ostream* summary, bool quiet);
Status runSyncWithAuth(const Context& ctx, const config::Config& cfg, auth::AuthManager& mgr,
                       std::ostream& progress, std::ostream* summary, bool quiet);
// The gateway's machine start-up sync: `sync` with the bootstrap's sign-in,
// its progress to the bootstrap's sink, no summary.
void installM2MSyncHook();

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_INTERNAL_H_
