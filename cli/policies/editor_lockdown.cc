/*
 * Builds the macOS configuration profiles that lock down VS Code and Cursor, and reports what the
 * installed managed preferences enforce. On the printing side, a user's extension allowlist is
 * validated rule by rule, normalized to JSON and embedded as a string in a profile, together with
 * the team IDs for Cursor. On the reporting side, the preference plist is read back and its
 * allowlist string goes through the same rule parser and the same admission check. Both sides
 * therefore share one `Policy` map with lower-case keys and one idea of which agent extensions get
 * through.
 */
#include "cli/policies/editor_lockdown.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <re2/re2.h>

#include "cli/policytargets/policy_targets.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::policies {

using policytargets::ClaudePolicyTargetUser;

// Makes one pass over the input, so the & of an inserted entity is never escaped again. For
// example, {"*":true} becomes {&#34;*&#34;:true}, which an XML parser turns back into the original
// JSON.
std::string EditorMarkupEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// `value_element` is written as it stands, so it must already be markup; callers escape free text
// first.
void Pair(std::string& out, std::string_view indent, std::string_view key,
          std::string_view value_element) {
  out.append(indent).append("<key>").append(key).append("</key>\n");
  out.append(indent).append(value_element).append("\n");
}

std::string String(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

}  // namespace

// Only the display name, description and string settings are escaped. The identifiers, UUIDs,
// payload types and setting keys go in raw, so they must not contain markup characters.
std::string EditorMobileconfig(const EditorMobileconfigParams& p) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  Pair(out, "  ", "PayloadType", String("Configuration"));
  Pair(out, "  ", "PayloadVersion", "<integer>1</integer>");
  Pair(out, "  ", "PayloadDisplayName", String(EditorMarkupEscape(p.display_name)));
  Pair(out, "  ", "PayloadDescription", String(EditorMarkupEscape(p.description)));
  Pair(out, "  ", "PayloadIdentifier", String(p.identifier));
  Pair(out, "  ", "PayloadOrganization", String("Kestrova"));
  Pair(out, "  ", "PayloadScope", String("System"));
  Pair(out, "  ", "PayloadUUID", String(p.profile_uuid));
  // Writes only the opening tag. The payload dictionaries follow inside it, and the closing tag is
  // added after the loop.
  Pair(out, "  ", "PayloadContent", "<array>");
  for (size_t i = 0; i < p.payload_types.size(); ++i) {
    const std::string& type = p.payload_types[i];
    out += "    <dict>\n";
    Pair(out, "      ", "PayloadType", String(type));
    Pair(out, "      ", "PayloadVersion", "<integer>1</integer>");
    // Without an explicit payload identifier, the type is appended to the profile's own, giving
    // for example ai.kestrova.mdm.vscode-lockdown.com.microsoft.VSCode, which keeps the payloads
    // of one profile distinct.
    Pair(out, "      ", "PayloadIdentifier",
         String(p.payload_identifier.empty() ? p.identifier + "." + type : p.payload_identifier));
    // `payload_uuids` is matched to `payload_types` by index, so the two lists must be kept in the
    // same order. A type beyond the end of the UUID list gets an empty string.
    Pair(out, "      ", "PayloadUUID",
         String(i < p.payload_uuids.size() ? p.payload_uuids[i] : std::string()));
    Pair(out, "      ", "PayloadDisplayName",
         String(p.payload_display_name.empty() ? type : p.payload_display_name));
    // The same settings are repeated in every payload, so both editions of an editor receive an
    // identical policy.
    for (const EditorPolicyValue& s : p.settings) {
      if (const bool* b = std::get_if<bool>(&s.value))
        Pair(out, "      ", s.key, *b ? "<true/>" : "<false/>");
      else
        Pair(out, "      ", s.key, String(EditorMarkupEscape(std::get<std::string>(s.value))));
    }
    out += "    </dict>\n";
  }
  out += "  </array>\n</dict>\n</plist>\n";
  return out;
}

// ---- Extension policies ------------------------------------------------------

namespace {

using lib::base::Fail;
using Policy = std::map<std::string, EditorExtensionRuleValue>;

// Changes ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The separator depends on whether the output is still empty, so parts should be non-empty: a
// leading empty part would get no separator after it.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Tests the known agent extensions against the policy and keeps the order of `kAgentExtensionIDs`,
// so the messages built from the result are stable.
std::vector<std::string> AdmittedAgentExtensions(const Policy& policy) {
  std::vector<std::string> out;
  for (std::string_view id : kAgentExtensionIDs)
    if (EditorExtensionAllowed(policy, id)) out.emplace_back(id);
  return out;
}

std::string PolicyJSON(const Policy& policy) {
  lib::json::Value v = lib::json::Value::object();
  // The init-capture gives the structured binding an ordinary name, because capturing a binding
  // directly is not portable before C++20.
  for (const auto& [key, rule] : policy)
    std::visit([&, &k = key](const auto& r) { v[k] = r; }, rule);
  auto text = lib::json::Write(v, {});
  // A failed write yields an empty string instead of an error.
  return text ? *text : std::string();
}

}  // namespace

// Admits everything except the known agent extensions. This works because an exact ID takes
// precedence over "*" in `EditorExtensionAllowed`.
std::string EditorDefaultAllowedExtensions() {
  Policy policy = {{"*", true}};
  for (std::string_view id : kAgentExtensionIDs) policy[std::string(id)] = false;
  return PolicyJSON(policy);
}

// Turns one raw JSON value into a rule: a boolean, the string "stable", or a non-empty list of
// exact versions. Numbers, objects and an empty list end in the general error at the bottom.
lib::base::Result<EditorExtensionRuleValue> EditorExtensionRule(std::string_view raw) {
  // Handled before parsing so that null gets its own message, which says what to write instead.
  if (lib::json::IsNull(raw)) return Fail("null is not a rule; use true or false");
  auto v = lib::json::ParseValue(raw);
  const std::string expected = R"(expected true, false, "stable" or a list of exact versions)";
  if (!v) return Fail(expected);
  if (v->is_boolean()) return EditorExtensionRuleValue(v->get<bool>());
  if (v->is_string()) {
    const std::string text = v->get<std::string>();
    if (text == "stable") return EditorExtensionRuleValue(text);
    return Fail(
        fmt::format(R"(the only string value is "stable", got {})", lib::base::Quote(text)));
  }
  if (v->is_array() && !v->empty()) {
    // Accepts 1.2.3 and 1.2.3@darwin-arm64, but refuses ^1.2.0 and 1.2. Being static, the pattern
    // is compiled once.
    static const RE2 version(R"(^\d+\.\d+\.\d+(@[a-z0-9-]+)?$)");
    std::vector<std::string> versions;
    // Element types are checked for the whole list before any version text, so a list such as
    // ["^1", 2] reports the wrong type and not the bad version.
    for (const lib::json::Value& e : *v) {
      if (!e.is_string()) return Fail(expected);
      versions.push_back(e.get<std::string>());
    }
    for (const std::string& ver : versions)
      if (!RE2::FullMatch(ver, version))
        return Fail(fmt::format("{} is not an exact version (ranges are not supported)",
                                lib::base::Quote(ver)));
    return EditorExtensionRuleValue(std::move(versions));
  }
  return Fail(expected);
}

// The most specific rule wins: the exact ID, then the publisher, then "*". With {"acme": true,
// "acme.tool": false}, acme.tool is blocked and acme.other is admitted. Only `id` is lower-cased
// here, so the policy's keys must be lower case already.
bool EditorExtensionAllowed(const Policy& policy, std::string_view id) {
  auto decide = [](const EditorExtensionRuleValue& rule) {
    const bool* b = std::get_if<bool>(&rule);
    // "stable" and version lists limit which builds may run but still let the extension in, so
    // they count as admitted.
    return b ? *b : true;
  };
  const std::string lower = Lower(id);
  if (auto it = policy.find(lower); it != policy.end()) return decide(it->second);
  // The publisher is the part before the first dot. An ID without a dot makes `find` return npos,
  // so the whole text is simply looked up again.
  if (auto it = policy.find(lower.substr(0, lower.find('.'))); it != policy.end())
    return decide(it->second);
  auto star = policy.find("*");
  // With no matching rule and no "*", the extension is not admitted, so a policy that lists only
  // approved extensions blocks the rest.
  if (star == policy.end()) return false;
  const bool* b = std::get_if<bool>(&star->second);
  return b && *b;
}

// An empty path means the option was not given and selects the default policy. Otherwise the file
// is checked strictly, and the returned JSON has lower-case keys in sorted order, whatever the
// input looked like.
lib::base::Result<std::string> EditorAllowedExtensions(const std::string& path,
                                                       std::ostream& warnings) {
  if (path.empty()) return EditorDefaultAllowedExtensions();
  // The limit is 1 MiB.
  ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(path, 1 << 20),
                   "--allowed-extensions");
  // In document order with repeated names kept: a name written twice
  // exactly is as ambiguous as one written twice in different case.
  auto members = lib::json::RawMembers(bytes);
  if (!members) return Fail(fmt::format("--allowed-extensions {}: not a JSON object", path));
  static const RE2 key_pattern(R"(^[a-z0-9][a-z0-9-]*(\.[a-z0-9][a-z0-9-]*)?$)");
  Policy policy;
  for (const auto& [written, raw] : *members) {
    // The lower-case form is used for checking and storing, while most messages quote the name as
    // written so the user can find it in the file.
    const std::string key = Lower(written);
    if (key != "*" && !RE2::FullMatch(key, key_pattern))
      return Fail(
          fmt::format(R"(--allowed-extensions {}: {} is not a publisher, an extension ID or "*")",
                      path, lib::base::Quote(written)));
    // Catches both an exact repeat and names that differ only in case, such as Acme.Tool and
    // acme.tool.
    if (policy.contains(key))
      return Fail(fmt::format(
          "--allowed-extensions {}: {} appears twice (keys are case-insensitive, and VS Code "
          "silently keeps only the last)",
          path, lib::base::Quote(key)));
    ASSIGN_OR_RETURN(EditorExtensionRuleValue rule, EditorExtensionRule(raw),
                     fmt::format("--allowed-extensions {}: {}", path, lib::base::Quote(written)));
    policy.emplace(key, std::move(rule));
  }
  // Admitting an agent extension may be deliberate, so it produces a warning and the policy is
  // still returned.
  if (std::vector<std::string> admitted = AdmittedAgentExtensions(policy); !admitted.empty())
    warnings << "kestrova: warning: the extension allowlist admits agent extensions with their "
                "own MCP client, which bypass the MCP allowlist: "
             << Join(admitted, ", ") << "\n";
  return PolicyJSON(policy);
}

// Summarizes an installed policy for the doctor output. It reports problems as text and never
// fails, since the value on the machine may not have come from this program.
std::string EditorExtensionPolicyState(std::string_view installed) {
  if (installed.empty())
    return "not set: agent extensions (Cline, Roo Code, Continue, ...) can run MCP servers the "
           "allowlist never sees";
  auto object = lib::json::ParseRawObject(installed);
  // A JSON null parses here without an error and is flagged separately, so it needs its own test
  // to be reported as invalid.
  if (!object || object->null)
    return "INVALID: not a JSON object, so the editor ignores the whole policy";
  Policy policy;
  for (const auto& [written, raw] : object->members) {
    const std::string key = Lower(written);
    if (policy.contains(key)) return "AMBIGUOUS: " + key + " appears twice in different case";
    // A rule the editor would not accept still admits, as any rule that is
    // not a boolean does.
    auto rule = EditorExtensionRule(raw);
    policy.emplace(key, rule ? *rule : EditorExtensionRuleValue(std::string("stable")));
  }
  if (std::vector<std::string> admitted = AdmittedAgentExtensions(policy); !admitted.empty())
    return "set, but admits agent extensions: " + Join(admitted, ", ");
  return "ok (blocks the known agent extensions)";
}

// ---- Installed managed preferences ---------------------------------------------

ManagedEditorPrefsFile ManagedEditorPrefs(std::string_view domain) {
  // The machine-wide plist is tried before the user's own, and the first one that can be read
  // supplies the whole result; the two are never merged.
  const std::string dir = lib::platform::ManagedPreferencesDir();
  std::vector<std::string> candidates = {dir + "/" + std::string(domain) + ".plist"};
  const std::string user = ClaudePolicyTargetUser();
  // The user name becomes a directory in the path, so a name that is not a single safe path
  // element adds no second candidate.
  if (fsutil::IsSafePathElement(user))
    candidates.push_back(dir + "/" + user + "/" + std::string(domain) + ".plist");
  for (const std::string& path : candidates) {
    auto bytes = fsutil::ReadRegularFile(path, 1 << 20);
    if (!bytes) continue;
    ManagedEditorPrefsFile out{.found = true, .path = path};
    plist_t root = nullptr;
    // The cast cannot truncate, because the read above is capped at 1 MiB.
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    // `root` stays null when the bytes do not parse. The file still counts as found, with no
    // values, so callers can tell a broken profile from an absent one.
    if (!root || plist_get_node_type(root) != PLIST_DICT) return out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    // libplist allocates the iterator and each key with malloc and leaves freeing them to the
    // caller. The nodes belong to `root` and must not be freed separately.
    std::unique_ptr<void, void (*)(void*)> iter_guard(it, ::free);
    for (;;) {
      char* key = nullptr;
      plist_t node = nullptr;
      plist_dict_next_item(root, it, &key, &node);
      // A null key marks the end of the dictionary.
      if (!key) break;
      std::unique_ptr<char, void (*)(void*)> key_guard(key, ::free);
      EditorPrefValue value;
      if (plist_get_node_type(node) == PLIST_BOOLEAN) {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        value = b != 0;
      } else if (plist_get_node_type(node) == PLIST_STRING) {
        uint64_t len = 0;
        // The pointer refers to memory inside the node, so the text is copied before `root` is
        // freed.
        const char* v = plist_get_string_ptr(node, &len);
        value = std::string(v ? v : "", v ? len : 0);
      }
      // Keys of other plist types are recorded too, with a default-constructed value.
      out.values[key] = std::move(value);
    }
    return out;
  }
  return {};
}

// ---- The two lockdown profiles and Cursor's teams ------------------------------

lib::base::Result<std::vector<std::string>> CursorTeamIDs(const std::vector<std::string>& values) {
  static const RE2 team(R"(^[A-Za-z0-9_-]{1,64}$)");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string part(lib::base::TrimSpace(rest.substr(0, comma)));
      // An empty part does not match, so "a," or "a,,b" is refused instead of being silently
      // shortened.
      if (!RE2::FullMatch(part, team))
        return Fail(fmt::format("--team-id {} is not a Cursor team ID", lib::base::Quote(part)));
      if (seen.insert(part).second) out.push_back(part);
      if (comma == std::string_view::npos) break;
      // Skips the comma as well, so the next search starts at the following ID.
      rest.remove_prefix(comma + 1);
    }
  }
  // Reached only when `values` is empty, since an empty part inside a value has already failed
  // above.
  if (out.empty())
    return Fail(
        "--mobileconfig needs --team-id: the Cursor Enterprise team whose dashboard MCP allowlist "
        "applies (Cursor's sign-in is pinned to it)");
  return out;
}

// The UUIDs are fixed, so printing the profile again with the same policy gives the same bytes.
// Their order must match `payload_types`: the first belongs to VS Code, the second to Insiders.
std::string VSCodeLockdownMobileconfig(std::string_view policy_json) {
  return EditorMobileconfig({
      .identifier = "ai.kestrova.mdm.vscode-lockdown",
      .display_name = "Kestrova: VS Code extension lockdown",
      .description = "Generated by kestrova copilot-policy print --vscode-mobileconfig. Agent "
                     "extensions with their own MCP client, which the Copilot MCP allowlist "
                     "cannot see, are blocked in VS Code and VS Code Insiders.",
      .payload_types = {"com.microsoft.VSCode", "com.microsoft.VSCodeInsiders"},
      .profile_uuid = "5B2E8D41-9A6C-4F37-8D15-3C7E1A9B4F26",
      .payload_uuids = {"E7A3C9D5-2B18-4E6F-A4C2-8D1B5F7E3A90",
                        "9D4F1B6E-3A5C-4D82-9E07-6B2A8C4E1F35"},
      .settings = {{"AllowedExtensions", std::string(policy_json)}},
  });
}

// Expects `teams` as returned by `CursorTeamIDs`, which is non-empty and has no commas inside an
// ID, so the joined value can be split again.
std::string CursorLockdownMobileconfig(const std::vector<std::string>& teams,
                                       std::string_view policy_json) {
  std::vector<EditorPolicyValue> settings = {{"SignInEnforcement", true},
                                             {"AllowedTeamIds", Join(teams, ",")}};
  // With exactly one team the singular key is written next to the list; `WriteCursorLockdownState`
  // accepts either one.
  if (teams.size() == 1) settings.push_back({"AllowedTeamId", teams[0]});
  settings.push_back({"AllowedExtensions", std::string(policy_json)});
  return EditorMobileconfig({
      .identifier = "ai.kestrova.mdm.cursor-lockdown",
      .display_name = "Kestrova: Cursor sign-in and extension lockdown",
      .description = "Generated by kestrova cursor-policy print --mobileconfig. Cursor signs in "
                     "only to the organization's Enterprise team, whose dashboard MCP allowlist "
                     "admits only Kestrova, and agent extensions with their own MCP client are "
                     "blocked.",
      .payload_types = {"com.todesktop.230313mzl4w4u92", "co.anysphere.cursor.nightly"},
      .profile_uuid = "3F8C1A52-7B4E-4D19-9C6A-1E2B5D7F9A04",
      .payload_uuids = {"A1D4E7B2-5C38-4F6A-8E91-2B7C4D6F8A13",
                        "C6E9A3B5-1D47-4E82-B5F0-7A3C9E1D2B68"},
      .settings = std::move(settings),
  });
}

namespace {

// An absent key, a value that is not a string and an empty string all come back as "", so callers
// treat the three alike as not set.
std::string TextOf(const ManagedEditorPrefsFile& prefs, const std::string& key) {
  auto it = prefs.values.find(key);
  if (it == prefs.values.end()) return "";
  const std::string* s = std::get_if<std::string>(&it->second);
  return s ? *s : "";
}

}  // namespace

void WriteVSCodeLockdownState(std::ostream& out) {
  const ManagedEditorPrefsFile prefs = ManagedEditorPrefs("com.microsoft.VSCode");
  out << "  VS Code agent extensions: "
      << EditorExtensionPolicyState(TextOf(prefs, "AllowedExtensions")) << "\n";
}

// Writes two lines, one for the sign-in and one for extensions. The second is written without a
// profile too, and then says that the allowlist is not set.
void WriteCursorLockdownState(std::ostream& out) {
  const ManagedEditorPrefsFile prefs = ManagedEditorPrefs("com.todesktop.230313mzl4w4u92");
  const std::string heading = "  Sign-in pinned to the Enterprise team: ";
  if (!prefs.found) {
    out << heading
        << "no profile: a personal Cursor account is not bound by the dashboard allowlist "
           "(`kestrova cursor-policy print --mobileconfig`)\n";
  } else {
    // Stays false when the key is absent or is not a boolean, so enforcement is reported only for
    // an explicit true.
    bool enforced = false;
    if (auto it = prefs.values.find("SignInEnforcement"); it != prefs.values.end())
      if (const bool* b = std::get_if<bool>(&it->second)) enforced = *b;
    std::string teams = TextOf(prefs, "AllowedTeamIds");
    if (teams.empty()) teams = TextOf(prefs, "AllowedTeamId");
    // Checked before `enforced`, because enforcement without a team list pins the sign-in to
    // nothing.
    if (teams.empty()) {
      out << heading << fmt::format("no ({} sets no AllowedTeamIds)\n", prefs.path);
    } else if (enforced) {
      // Counts commas and adds one, so "a,b" is 2 teams. The text is not empty at this point, so a
      // single ID correctly gives 1.
      const size_t count = std::count(teams.begin(), teams.end(), ',') + 1;
      out << heading << fmt::format("ok ({} team(s), enforced by Cursor's backend)\n", count);
    } else {
      out << heading
          << fmt::format("client-side only ({} sets AllowedTeamIds without SignInEnforcement)\n",
                         prefs.path);
    }
  }
  out << "  Agent extensions: " << EditorExtensionPolicyState(TextOf(prefs, "AllowedExtensions"))
      << "\n";
}

}  // namespace kestrova::cli::policies
