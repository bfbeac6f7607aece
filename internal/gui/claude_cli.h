// A governed Claude Desktop session on Claude subscription seats needs the
// user's own Claude Code (`claude`) installed and signed in. This finds a
// genuine one on the repair PATH, offers to install Claude Code from
// Anthropic when none is there, and runs its browser sign-in with the
// companion's questions in place of a terminal.
//
//   ASSIGN_OR_RETURN(std::string claude, gui::EnsureClaudeCLI(ctx, inbox, env, phase));
//   RETURN_IF_ERROR(gui::RunClaudeLogin(ctx, inbox, claude, claudeauth::LoginEnvironment(env)));
//
// The installer is downloaded completely into a private folder before it
// runs, so a cut connection never runs part of a script. Threading: all of
// it runs on the launch's task; the function values are set before.
#ifndef KESTROVA_INTERNAL_GUI_CLAUDE_CLI_H_
#define KESTROVA_INTERNAL_GUI_CLAUDE_CLI_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/inbox.h"
#include "internal/gui/launch.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gui {

// Compared with Error::Is: only this error leads to the installation offer.
extern const lib::base::Error kErrClaudeCLINotFound;

// The installer's time limit, as the user is told it.
inline constexpr std::chrono::minutes kClaudeInstallLimit{5};
// The limit in force; tests shorten it.
extern std::chrono::nanoseconds ClaudeInstallerLimit;

// The address of Anthropic's install script for Claude Code. Replaceable.
extern std::function<std::string()> ClaudeInstallScriptURL;

// Proxy and certificate settings the installer keeps.
inline constexpr std::string_view kInstallerPassThroughVariables[] = {
    "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",      "NO_PROXY",
    "http_proxy",    "https_proxy",  "all_proxy",      "no_proxy",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};

// The first executable regular file "claude" along the environment's PATH,
// links resolved and its signature checked; later ones are never tried.
extern std::function<lib::base::Result<std::string>(const std::vector<std::string>& env)>
    LocateClaudeCLI;
// Checks Anthropic's code signature with the platform's codesign.
extern std::function<lib::base::Status(const std::string& path)> VerifyClaudeCLI;

// The located CLI, or, when there is none and the user agrees, the one the
// installer put there.
lib::base::Result<std::string> EnsureClaudeCLI(const lib::base::Context& ctx, Inbox& inbox,
                                               const std::vector<std::string>& env,
                                               const LaunchPhaseFunc& phase);

// The sign-in environment, then the proxy and certificate entries.
std::vector<std::string> ClaudeInstallEnvironment(const std::vector<std::string>& env);
// Downloads the install script and runs it with "/bin/bash", each in a
// process group of its own killed at the limit.
extern std::function<lib::base::Status(const lib::base::Context& ctx,
                                       const std::vector<std::string>& env)>
    RunClaudeInstaller;
lib::base::Error ClaudeSeatRequiredError();

// The questions; true when the user agreed. Replaceable.
extern std::function<lib::base::Result<bool>(Inbox&, const lib::base::Context&)>
    AskInstallClaudeCode;
extern std::function<lib::base::Result<bool>(Inbox&, const lib::base::Context&,
                                             const std::string& claude)>
    AskClaudeReauth;

// Asks for the code the browser shows (masked); the answer trimmed, nullopt
// when declined, withdrawn through `stop` or unanswered. Replaceable.
extern std::function<lib::base::Result<std::optional<std::string>>(
    Inbox&, const lib::base::Context& stop, bool retry)>
    AskClaudeLoginCode;

// `claude auth login` on a pseudo-terminal, the code asked through the inbox.
extern std::function<lib::base::Status(const lib::base::Context& ctx, Inbox& inbox,
                                       const std::string& claude,
                                       const std::vector<std::string>& env)>
    RunClaudeLogin;

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_CLAUDE_CLI_H_
