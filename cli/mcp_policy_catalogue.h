// The MCP allowlist that the editor policies share: the gateway's serve
// command from the fixed launcher path, and the organisation's remote MCP
// servers under the configured MCP domain.
#ifndef KESTROVA_CLI_MCP_POLICY_CATALOGUE_H_
#define KESTROVA_CLI_MCP_POLICY_CATALOGUE_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::cli {

// The configured MCP domain trimmed of blanks, then of leading and
// trailing dots, in lower case. Empty, or holding a character that would
// change what a URL under it means, fails naming the value as configured.
lib::base::Result<std::string> McpPolicyDomain(std::string_view configured);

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

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_MCP_POLICY_CATALOGUE_H_
