// Configuration profiles for an MDM that set editor policies: one XML
// property list, laid out line by line so two runs give the same bytes.
// The lockdown profiles block agent extensions that carry an MCP client of
// their own, which the editors' MCP allowlists never see.
//
//   ASSIGN_OR_RETURN(std::string policy, EditorAllowedExtensions(path, std::cerr));
//   std::cout << VSCodeLockdownMobileconfig(policy);
#ifndef KESTROVA_CLI_POLICIES_EDITOR_LOCKDOWN_H_
#define KESTROVA_CLI_POLICIES_EDITOR_LOCKDOWN_H_

#include <array>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::cli::policies {

// One payload setting: a boolean or a text.
struct EditorPolicyValue {
  std::string key;
  std::variant<bool, std::string> value;
};

struct EditorMobileconfigParams {
  std::string identifier;
  std::string display_name;
  std::string description;
  std::vector<std::string> payload_types;  // one or two
  std::string profile_uuid;
  std::vector<std::string> payload_uuids;   // one per payload type, in order
  std::vector<EditorPolicyValue> settings;  // every payload gets all of them
  // When set, every payload's identifier and display name instead of
  // identifier + "." + type and the type.
  std::string payload_identifier;
  std::string payload_display_name;
};

// "&", "'", "<", ">" and the double quote as markup character references.
std::string EditorMarkupEscape(std::string_view text);

// The profile's bytes. Display name, description and text settings are
// escaped; the identifier, payload types and keys are written as given.
std::string EditorMobileconfig(const EditorMobileconfigParams& params);

// ---- Extension policies ------------------------------------------------------

// The agent extensions with an MCP client of their own, in byte order.
inline constexpr std::array<std::string_view, 10> kAgentExtensionIDs = {
    "amazonwebservices.amazon-q-vscode",
    "augment.vscode-augment",
    "codium.codium",
    "continue.continue",
    "google.geminicodeassist",
    "kilocode.kilo-code",
    "rooveterinaryinc.roo-cline",
    "saoudrizwan.claude-dev",
    "sourcegraph.amp",
    "zencoderai.zencoder",
};

// "*" true and every agent extension false, as compact JSON.
std::string EditorDefaultAllowedExtensions();

// One rule: true or false, the text "stable", or exact versions.
using EditorExtensionRuleValue = std::variant<bool, std::string, std::vector<std::string>>;
lib::base::Result<EditorExtensionRuleValue> EditorExtensionRule(std::string_view raw);

// Whether `policy` (lower-case key -> rule) admits extension `id`: the id's
// own rule, else its publisher's, else a boolean "*"; a rule that is not a
// boolean admits.
bool EditorExtensionAllowed(const std::map<std::string, EditorExtensionRuleValue>& policy,
                            std::string_view id);

// The administrator's policy file at `path` ("" for the default) as compact
// JSON with sorted lower-case keys; a policy that admits agent extensions
// is used with a warning on `warnings`.
lib::base::Result<std::string> EditorAllowedExtensions(const std::string& path,
                                                       std::ostream& warnings);

// The doctor's words for an installed AllowedExtensions text.
std::string EditorExtensionPolicyState(std::string_view installed);

// ---- Installed managed preferences ---------------------------------------------

// A top-level value of a managed-preferences dictionary: a boolean, a
// text, or (monostate) any other kind.
using EditorPrefValue = std::variant<std::monostate, bool, std::string>;
struct ManagedEditorPrefsFile {
  bool found = false;                             // a candidate could be read
  std::string path;                               // the file read
  std::map<std::string, EditorPrefValue> values;  // empty when it does not decode
};
// The machine-wide preferences of `domain`, else the target user's.
ManagedEditorPrefsFile ManagedEditorPrefs(std::string_view domain);

// ---- The two lockdown profiles and Cursor's teams ------------------------------

// The --team-id values split at ",", trimmed, checked and without repeats.
lib::base::Result<std::vector<std::string>> CursorTeamIDs(const std::vector<std::string>& values);

std::string VSCodeLockdownMobileconfig(std::string_view policy_json);
std::string CursorLockdownMobileconfig(const std::vector<std::string>& teams,
                                       std::string_view policy_json);

// The doctor lines of the installed lockdown profiles.
void WriteVSCodeLockdownState(std::ostream& out);
void WriteCursorLockdownState(std::ostream& out);

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_EDITOR_LOCKDOWN_H_
