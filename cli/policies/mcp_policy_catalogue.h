// The MCP allowlist that the editor policies share: the gateway's serve
// command from the fixed launcher path, and the organisation's remote MCP
// servers under the configured MCP domain.
#ifndef KESTROVA_CLI_POLICIES_MCP_POLICY_CATALOGUE_H_
#define KESTROVA_CLI_POLICIES_MCP_POLICY_CATALOGUE_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::policies {

// The configured MCP domain trimmed of blanks, then of leading and
// trailing dots, in lower case. Empty, or holding a character that would
// change what a URL under it means, fails naming the value as configured.
lib::base::Result<std::string> McpPolicyDomain(std::string_view configured);

// The organisation and remote-server slugs of a user's synced catalogue, as
// the hidden `catalog` action prints them.
struct McpCatalogSnapshot {
  std::string org;
  std::vector<std::string> remote_servers;
};

// One compact JSON line and a newline; remote_servers is always an array.
std::string EncodeMcpCatalogSnapshot(const McpCatalogSnapshot& snapshot);
// Reads the action's output; unknown members are ignored and member names
// match whatever their case.
lib::base::Result<McpCatalogSnapshot> DecodeMcpCatalogSnapshot(std::string_view bytes);

// Checks a snapshot however it was read: a DNS-label organisation equal to
// the managed org_hint when one is set, and slugs as the sync cache keeps
// them (one bad slug fails the whole catalogue). The slugs come back
// sorted without duplicates.
lib::base::Result<McpCatalogSnapshot> ValidateMcpCatalog(McpCatalogSnapshot snapshot,
                                                         std::string_view org_hint);

// What the editor policies admit.
struct McpPolicyAllowlist {
  std::string domain;                      // the normalised MCP domain
  std::vector<std::string> serve_command;  // the launcher's serve, six texts
  std::vector<std::string> urls;           // the org endpoint first, or none
  std::string note;                        // why the catalogue could not be read
};

// The configuration the policy commands render for: the settings file with
// the root's --product and --env applied.
lib::base::Replaceable<std::function<config::Config()>>& McpPolicyConfigSeam();

// The catalogue of the user this process runs as, read from their sealed
// sign-in and sync cache for the configuration's product and environment.
// Not validated.
lib::base::Result<McpCatalogSnapshot> LocalMcpCatalog(const config::Config& cfg);
using LocalMcpCatalogFunc =
    std::function<lib::base::Result<McpCatalogSnapshot>(const config::Config& cfg)>;
lib::base::Replaceable<LocalMcpCatalogFunc>& LocalMcpCatalogSeam();

// The validated catalogue: this user's own, or as root the target user's
// through `command`'s hidden `catalog` action.
lib::base::Result<McpCatalogSnapshot> McpPolicyCatalog(const config::Config& cfg,
                                                       std::string_view command);

// The allowlist from a validated catalogue, or from its failure: then the
// note is the error's text and only the org_hint (when it is a valid
// organisation name) still gives the bare endpoint.
McpPolicyAllowlist BuildMcpPolicyAllowlist(std::string_view domain, std::string_view product,
                                           std::string_view environment,
                                           const lib::base::Result<McpCatalogSnapshot>& catalog,
                                           std::string_view org_hint);

// The allowlist for `command` ("copilot-policy" or "cursor-policy") under
// the current configuration. Only a bad MCP domain fails; a catalogue that
// cannot be read narrows the allowlist and becomes the note.
lib::base::Result<McpPolicyAllowlist> ResolveMcpPolicyAllowlist(std::string_view command);

// The configured MCP domain when it is valid; nullopt otherwise, so that
// nothing is recognised as our own.
std::optional<std::string> CurrentMcpPolicyDomain();

// The hidden `catalog` action: this user's snapshot as one JSON line.
lib::base::Status WriteMcpPolicyCatalog(std::ostream& out);

// How long the console user's `catalog` child may run before its whole
// process group is killed; tests shorten it.
inline constexpr std::chrono::nanoseconds kMcpCatalogTimeout = std::chrono::seconds(30);
lib::base::Replaceable<std::chrono::nanoseconds>& McpCatalogTimeoutSeam();

// Runs `program` with an empty standard input in a process group of its
// own and returns its standard output. Past `limit` the group is killed; a
// failed start, a non-zero exit or a kill is "<run error>: <standard
// error, trimmed>".
lib::base::Result<std::string> BoundedOutput(std::chrono::nanoseconds limit,
                                             const std::string& program,
                                             const std::vector<std::string>& args);

// Runs this program with `args` as `user` in that user's login context
// (launchctl asuser <uid> sudo -n -H -u <user> <self> args...) and returns
// what it printed.
lib::base::Result<std::string> OutputAsPolicyUser(const std::string& user,
                                                  const std::vector<std::string>& args);
using OutputAsPolicyUserFunc = std::function<lib::base::Result<std::string>(
    const std::string& user, const std::vector<std::string>& args)>;
lib::base::Replaceable<OutputAsPolicyUserFunc>& OutputAsPolicyUserSeam();

// As root: the target user's catalogue, read by running `command`'s hidden
// `catalog` action as that user for this product and environment. Not yet
// validated.
lib::base::Result<McpCatalogSnapshot> McpPolicyCatalogAsRoot(std::string_view product,
                                                             std::string_view environment,
                                                             std::string_view command);

// Writes a root-owned policy file atomically with mode 0644, creating its
// folder with mode 0755. Refuses, changing nothing, a symbolic link in
// place of the folder (even one to the right place) and anything but a
// regular file at `path`.
lib::base::Status InstallManagedPolicyFile(const std::string& path, std::string_view bytes);

// How an editor's installed MCP allowlist stands.
enum class McpClientPolicyState {
  kOk,
  kMissing,
  kStale,           // detail: why, when known
  kOutranked,       // detail: the managed profile that outranks the file
  kDeliveredByMdm,  // detail: the managed profile that carries the allowlist
  kRetained,        // detail: why the catalogue cannot be read
  kNoConsoleUser,
};

// The doctor's words for a state; `print_command` is the command whose
// output the installed file should equal ("kestrova copilot-policy print").
std::string McpClientPolicyStateText(McpClientPolicyState state, std::string_view detail,
                                     std::string_view print_command);

// The line (with its newline) a rendering command prints when the
// catalogue could not be read; `note` says why.
std::string McpCatalogWarning(std::string_view note);

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_MCP_POLICY_CATALOGUE_H_
