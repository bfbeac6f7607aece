// The check, before Codex Desktop starts, that the requirements its own CLI
// will enforce under the launch's Codex home are the organisation's: the CLI's
// app-server is asked once for its effective requirements and permission
// profiles, and the answers are compared with the expected policy.
//
//   RETURN_IF_ERROR(ValidateEffectiveCodexDesktopPolicy(ctx, cli, rules, pins, home, workspace));
//
// The app-server never outlives the call: it is killed on every way out and
// after 10 seconds at most. Call from one thread; the call starts and joins
// the threads it needs.
#ifndef KESTROVA_CLI_CODEXDESKTOP_PREFLIGHT_H_
#define KESTROVA_CLI_CODEXDESKTOP_PREFLIGHT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::cli::codexdesktop {

// The effective requirements as the CLI reports them; an unset optional is a
// member that was absent or null.
struct CodexDesktopEffectiveRequirements {
  std::optional<bool> allowAppshots;
  std::optional<bool> allowBrowserAndComputerUse;
  std::optional<std::string> modelProvider;
  std::optional<bool> allowManagedHooksOnly;
  std::optional<bool> allowRemoteControl;
  // Each element's text, nullopt for an element that is no text.
  std::vector<std::optional<std::string>> allowedApprovalPolicies;
  std::map<std::string, bool> allowedPermissionProfiles;
  std::vector<std::string> allowedWebSearchModes;
  std::optional<std::string> defaultPermissions;
  std::map<std::string, bool> featureRequirements;
};

struct CodexDesktopPermissionProfile {
  std::string id;
  bool allowed = false;
};

// One answer line of the app-server.
struct CodexDesktopRequirementsResponse {
  int64_t id = 0;
  std::optional<CodexDesktopEffectiveRequirements> requirements;
  std::vector<CodexDesktopPermissionProfile> data;
  std::optional<std::string> error;  // the member's JSON text, when present
};

// nullopt for a line that is no such answer (not JSON, or a member of the
// wrong type).
std::optional<CodexDesktopRequirementsResponse> DecodeCodexDesktopRequirementsResponse(
    std::string_view line);

// The features that the proxy always switches off, which the requirements
// must pin off, and no other.
const std::vector<std::string>& CodexDesktopPreflightFeatures();

// No error when both answers show the expected policy; `rules_version` is
// not used. `pins_model_provider` comes from the reviewed build.
lib::base::Status ValidateCodexDesktopPolicyResponses(
    const CodexDesktopRequirementsResponse& requirements,
    const CodexDesktopRequirementsResponse& profiles, std::string_view rules_version,
    bool pins_model_provider);

// Runs `cli` "--strict-config" "app-server" with CODEX_HOME=`codex_home`
// (which must hold the launch's config.toml) and checks its answers.
lib::base::Status ValidateEffectiveCodexDesktopPolicy(
    const lib::base::Context& ctx, const std::string& cli, std::string_view rules_version,
    bool pins_model_provider, const std::string& codex_home, const std::string& workspace);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_PREFLIGHT_H_
