// The Claude Desktop profile a device-management profile installed
// (com.anthropic.claudefordesktop under the managed-preferences folder),
// checked before a governed launch: it must be the profile `claude-policy
// print --desktop-managed` renders, and no looser than the session the
// launch needs. Claude Desktop follows an installed profile and ignores the
// one a session writes, so a launch that cannot prove both is refused.
//
//   ASSIGN_OR_RETURN(auto state, ClaudeDesktopManagedPreflight(prefs));
//   if (state) ASSIGN_OR_RETURN(ws, PrepareManagedClaudeDesktopLaunch(ws, build, err,
//                                                                     state->Profile));
//
// Reading fails closed: an unreadable or undecodable installed profile
// counts as present.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_PREFLIGHT_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_PREFLIGHT_H_

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/claudedesktop/launch_governed.h"
#include "cli/claudedesktop/profile.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cli::claudedesktop {

// An installed profile is a few kilobytes; a larger file is unreadable.
inline constexpr size_t kMaxManagedProfileSize = 1 << 20;

// The machine's file, then the target user's.
std::vector<std::string> ManagedClaudeDesktopProfilePaths();

struct ManagedClaudeDesktopPlists {
  lib::json::Value merged;  // an object; a user's key replaces the machine's
  bool found = false;       // at least one file was read
};
lib::base::Result<ManagedClaudeDesktopPlists> ReadManagedClaudeDesktopPlists();

// True when an installed profile sets something beyond the Payload keys
// and the app-behaviour keys; a file that cannot be read counts as one.
bool ManagedClaudeDesktopProfilePresent();
bool IsClaudeDesktopAppBehaviourKey(std::string_view key);

enum class ClaudeDesktopProfileKind { kText, kBool, kInteger, kList, kMap, kReference };
// The kind of a profile key's field; nullopt for a key the profile lacks.
std::optional<ClaudeDesktopProfileKind> ClaudeDesktopProfileKindOf(std::string_view key);
// Every key of the profile, in its record order.
std::vector<std::string_view> ClaudeDesktopProfileKeys();

// MDM tools deliver numbers, booleans and lists as text. A text value of
// a key that is no text field is trimmed and read as JSON ("[" or "{"),
// a boolean or a decimal integer; anything else is kept as it came.
lib::json::Value NormalizeManagedClaudeDesktopValue(std::string_view key,
                                                    const lib::json::Value& value);

// The profile fields from a JSON object, as its ToJSON writes them;
// unknown keys are ignored, a member of the wrong type fails.
lib::base::Result<ClaudeDesktopProfile> ClaudeDesktopProfileFromJSON(const lib::json::Value& v);

struct ManagedClaudeDesktopDoc {
  ClaudeDesktopProfile profile;
  lib::json::Value raw;  // every key the files set, normalised

  // The contract, and isLocalDevMcpEnabled set to false explicitly.
  lib::base::Status Validate(int port, const std::string& launcher) const;
};
// nullopt when no file is installed.
lib::base::Result<std::optional<ManagedClaudeDesktopDoc>> LoadManagedClaudeDesktopProfile();

// Every way `profile` differs from the rendered shape, joined by "; ".
lib::base::Status ValidateManagedClaudeDesktopContract(int port, const std::string& launcher,
                                                       const ClaudeDesktopProfile& profile);

struct ClaudeDesktopCompatibility {
  std::vector<std::string> limitations;  // the device profile is stricter
  std::vector<std::string> refusals;     // the session needs more than it gives
};
ClaudeDesktopCompatibility ManagedClaudeDesktopCompatibility(const std::string& workspace,
                                                             const ClaudeDesktopProfile& installed,
                                                             const ClaudeDesktopProfile& session);

// The texts of `a` missing from `b`, once each, ascending.
std::vector<std::string> SetDifference(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b);

// "~" and "~/..." under the home folder; the result must be absolute and
// is cleaned. nullopt for anything else ("~user", a relative path, no home).
std::optional<std::string> ExpandClaudeDesktopFolder(const std::string& folder);
bool WorkspaceWithinAllowedFolders(const std::string& workspace,
                                   const std::vector<ClaudeDesktopAllowedFolder>& folders);

struct ManagedWorkspace {
  std::string workspace;
  bool replaced = false;
};
// The workspace when the profile allows it, else the first folder that
// expands (preselected ones first).
lib::base::Result<ManagedWorkspace> ManagedClaudeDesktopWorkspace(
    const std::string& workspace, const ClaudeDesktopProfile& installed);

// Refuses a session stricter than the installed profile; prints what the
// profile limits to `notices`.
lib::base::Status CheckClaudeDesktopManagedCompatibility(const std::string& workspace,
                                                         std::ostream& notices,
                                                         const ClaudeDesktopProfile& installed,
                                                         const ClaudeDesktopProfile& session);

lib::base::Result<std::string> PrepareManagedClaudeDesktopLaunch(
    const std::string& workspace,
    const std::function<ClaudeDesktopProfile(const std::string&)>& session_profile,
    std::ostream& notices, const ClaudeDesktopProfile& installed);

// nullopt (and no error) for an unmanaged launch.
lib::base::Result<std::optional<ClaudeDesktopManagedLaunchState>> ClaudeDesktopManagedPreflight(
    const managedprefs::Prefs& prefs);

struct ClaudeDesktopManagedStatus {
  bool Managed = false;  // claude_desktop_managed
  int Port = 0;          // the broker port
  bool Present = false;  // a managed profile is installed
  std::string Problem;   // "" when none
};
ClaudeDesktopManagedStatus CurrentClaudeDesktopManagedStatus(const managedprefs::Prefs& prefs);

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_PREFLIGHT_H_
