// The GitHub Copilot MCP allowlist: a machine-wide managed-settings file
// (and the same settings as a configuration profile for an MDM) that lets
// Copilot run only this program's gateway and the organisation's remote
// MCP servers.
//
//   std::string doc = CopilotManagedSettings(serve_command, urls);
//   bool ours = IsKestrovaCopilotPolicy(installed, domain);
//
// Rendering is deterministic; an installed file is compared byte for byte.
#ifndef KESTROVA_CLI_POLICIES_COPILOT_POLICY_H_
#define KESTROVA_CLI_POLICIES_COPILOT_POLICY_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/policies/mcp_policy_catalogue.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::policies {

// One entry of allowedMcpServers; an empty member is left out.
struct CopilotMcpServerMatcher {
  std::vector<std::string> server_command;
  std::string server_url;
  bool operator==(const CopilotMcpServerMatcher&) const = default;
};

// The serve command first, then one URL-only matcher per URL, in order.
std::vector<CopilotMcpServerMatcher> CopilotMatchers(const std::vector<std::string>& serve_command,
                                                     const std::vector<std::string>& urls);

// The managed-settings document: two-space indentation, "<", ">" and "&"
// as they are, one final newline.
std::string CopilotManagedSettings(const std::vector<std::string>& serve_command,
                                   const std::vector<std::string>& urls);

// The com.github.copilot configuration profile. Both settings are string
// elements; the matcher list is compact JSON with "<", ">" and "&" escaped.
std::string CopilotMobileconfig(const std::vector<std::string>& serve_command,
                                const std::vector<std::string>& urls);

// The whole-URL pattern of the organisation's servers under `domain` (an
// already normalised MCP domain), metacharacters of the domain escaped.
std::string CopilotKestrovaURLPattern(std::string_view domain);

// True when exactly one matcher is the launcher's serve command (any
// product and environment) and every other one is a URL under `domain`.
// A matcher with both a command and a URL, or neither, is foreign; so is
// everything when `domain` is nullopt (an invalid configured domain).
bool CopilotKestrovaMatchers(const std::vector<CopilotMcpServerMatcher>& matchers,
                             const std::optional<std::string>& domain);

// The matchers of a decoded allowedMcpServers list; nullopt when it is not
// an array of objects whose members have the right types.
std::optional<std::vector<CopilotMcpServerMatcher>> CopilotMatchersFromJSON(std::string_view json);

// True when `bytes` is a JSON object of exactly two members,
// allowManagedMcpServersOnly true and our own matcher list.
bool IsKestrovaCopilotPolicy(std::string_view bytes, const std::optional<std::string>& domain);

// The first problem with the file at `path`, read without following a
// link: the status error, "not a regular file", "group- or world-writable"
// or "not owned by root"; "" when there is none.
std::string CopilotFileModeProblem(const std::string& path);

// Installs `bytes` as the managed-settings file unless it already holds
// them with a sound mode. A file that is not our own (recognised under
// `domain`) is replaced only with `force`; one of ours is replaced when out
// of date or badly owned.
lib::base::Status WriteCopilotManagedSettings(std::string_view bytes, bool force,
                                              const std::optional<std::string>& domain);

// ---- State of the installed policy ------------------------------------------

// The managed-preference profiles of com.github.copilot, most binding
// first: the machine-wide one, then the target user's.
std::vector<std::string> CopilotManagedPlistPaths();
lib::base::Replaceable<std::function<std::vector<std::string>()>>& CopilotManagedPlistPathsSeam();

// The allowlist a profile carries: allowManagedMcpServersOnly the text
// "true" and allowedMcpServers a text holding a matcher list. nullopt
// otherwise, a boolean true included.
std::optional<std::vector<CopilotMcpServerMatcher>> CopilotPlistMatchers(std::string_view bytes);

// An allowlist the current one may leave in place while the catalogue
// cannot be read (`note` says why): our own matchers, one of them exactly
// `serve_command`. Which URLs it lists does not matter.
bool CopilotKeepableMatchers(const std::vector<CopilotMcpServerMatcher>& matchers,
                             const std::vector<std::string>& serve_command, std::string_view note,
                             const std::optional<std::string>& domain);
// True when the installed file is our own document, soundly owned, with
// keepable matchers.
bool CopilotKeepable(const std::vector<std::string>& serve_command, std::string_view note,
                     const std::optional<std::string>& domain);

struct CopilotPolicyStatus {
  McpClientPolicyState state = McpClientPolicyState::kMissing;
  std::string detail;
};
// The first readable managed profile decides; without one, the file is
// compared with the rendering of this allowlist.
CopilotPolicyStatus CopilotPolicyState(const std::vector<std::string>& serve_command,
                                       const std::vector<std::string>& urls, std::string_view note,
                                       const std::optional<std::string>& domain);

// Success for ok, delivered by a profile and retained; otherwise the error
// telling the administrator what to do.
lib::base::Status CopilotPolicyVerdict(const CopilotPolicyStatus& status);

// ---- The command -------------------------------------------------------------

// As root: installs the managed settings for the current allowlist, or keeps
// an installed one of ours while the catalogue cannot be read. Warnings and
// notices go to `err`.
lib::base::Status InstallCopilotPolicy(std::ostream& err, bool force);
lib::base::Status VerifyCopilotPolicy();
// The doctor's section; never fails.
void WriteCopilotPolicySection(std::ostream& out);

std::unique_ptr<lib::cmdline::Command> NewCopilotPolicyCmd();

// Deletes the managed-settings file when it is our own; as root only. A
// file left in place gets a notice on `out`. Profiles are never touched.
lib::base::Status RemoveCopilotPolicy(std::ostream& out, const std::optional<std::string>& domain);

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_COPILOT_POLICY_H_
