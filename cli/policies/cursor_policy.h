// `kestrova cursor-policy`: Cursor's two MCP allowlists. The per-user
// permissions file (~/.cursor/permissions.json), whose mcpAllowlist lets
// the gateway's tools run without asking, is written by the user; run as
// root, the command runs its hidden per-user actions as the target user.
// The hard block, the Enterprise dashboard allowlist, is printed to paste.
//
//   RETURN_IF_ERROR(InstallCursorPolicy(/*force=*/false));
//   WriteCursorPolicySection(out);   // the doctor's lines
#ifndef KESTROVA_CLI_POLICIES_CURSOR_POLICY_H_
#define KESTROVA_CLI_POLICIES_CURSOR_POLICY_H_

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/policies/mcp_policy_catalogue.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::policies {

// Every tool of the server named "kestrova", in Cursor's server:tool form.
inline constexpr std::string_view kCursorMcpAllowlist = R"(["kestrova:*"])";

// As root with no user at the console.
inline const lib::base::Error kNoCursorConsoleUser =
    lib::base::Error("no console user whose Cursor permissions to check");
// The file holds something other than a JSON object (null included).
inline const lib::base::Error kCursorNotPlainObject = lib::base::Error("not a plain JSON object");

// The home folder of the user this process runs as.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>& CurrentUserHomeSeam();

// The home whose permissions file is meant: this user's, or as root the
// target user's from the user database.
lib::base::Result<std::string> CursorPolicyTargetHome();

// home + "/.cursor/permissions.json".
std::string CursorPermissionsPath(const std::string& home);

// The members (name -> raw JSON text); a missing file is empty. Content
// that is not a JSON object fails with an error that Is()
// kCursorNotPlainObject.
lib::base::Result<std::map<std::string, std::string>> ReadCursorPermissions(
    const std::string& path);
// True when `raw` is exactly our list of texts.
bool CursorAllowlistIsKestrova(std::string_view raw);
// All members sorted, two-space indentation, "<", ">" and "&" escaped,
// mode 0644; refuses a linked folder and anything but a regular file.
lib::base::Status WriteCursorPermissions(const std::string& path,
                                         const std::map<std::string, std::string>& members);

lib::base::Status InstallCursorPermissions(bool force);
lib::base::Status RemoveCursorPermissions(std::ostream& err);
lib::base::Status InstallCursorPolicy(bool force);
lib::base::Status RemoveCursorPolicy(std::ostream& err);

struct CursorPolicyStatus {
  McpClientPolicyState state = McpClientPolicyState::kMissing;
  std::string detail;
};
CursorPolicyStatus CursorPolicyState();
lib::base::Status VerifyCursorPolicy();
void WriteCursorPolicySection(std::ostream& out);

std::unique_ptr<lib::cmdline::Command> NewCursorPolicyCmd();

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_CURSOR_POLICY_H_
