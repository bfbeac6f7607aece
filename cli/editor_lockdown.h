// Configuration profiles for an MDM that set editor policies: one XML
// property list, laid out line by line so two runs give the same bytes.
//
//   std::string profile = EditorMobileconfig({.identifier = "ai.kestrova.mdm.x", ...});
#ifndef KESTROVA_CLI_EDITOR_LOCKDOWN_H_
#define KESTROVA_CLI_EDITOR_LOCKDOWN_H_

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::cli {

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

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_EDITOR_LOCKDOWN_H_
