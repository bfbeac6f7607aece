/*
 * Builds a configuration profile as one string, appended from top to bottom. EditorMobileconfig
 * writes the profile's own keys, then one dictionary per payload type inside the PayloadContent
 * array, repeating the whole settings list in each. Pair lays out a key line and a value line and
 * String wraps text in its element; neither escapes, so free text has to pass through
 * EditorMarkupEscape first.
 */
#include "cli/editor_lockdown.h"

#include <cstddef>

namespace kestrova::cli {

std::string EditorMarkupEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input: the ampersand that starts each reference goes to the output
  // only, so it is not escaped a second time.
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

void Pair(std::string& out, std::string_view indent, std::string_view key,
          std::string_view value_element) {
  out.append(indent).append("<key>").append(key).append("</key>\n");
  out.append(indent).append(value_element).append("\n");
}

std::string String(std::string_view text) { return "<string>" + std::string(text) + "</string>"; }

}  // namespace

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
  // Just the opening tag is passed as the value; the closing one follows the loop, so no payload
  // types still gives a closed, empty array.
  Pair(out, "  ", "PayloadContent", "<array>");
  for (size_t i = 0; i < p.payload_types.size(); ++i) {
    const std::string& type = p.payload_types[i];
    out += "    <dict>\n";
    Pair(out, "      ", "PayloadType", String(type));
    Pair(out, "      ", "PayloadVersion", "<integer>1</integer>");
    Pair(out, "      ", "PayloadIdentifier",
         String(p.payload_identifier.empty() ? p.identifier + "." + type : p.payload_identifier));
    // With two types and one UUID, the second payload (i = 1) gets an empty string element instead
    // of a read past the end.
    Pair(out, "      ", "PayloadUUID",
         String(i < p.payload_uuids.size() ? p.payload_uuids[i] : std::string()));
    Pair(out, "      ", "PayloadDisplayName",
         String(p.payload_display_name.empty() ? type : p.payload_display_name));
    for (const EditorPolicyValue& s : p.settings) {
      // get_if gives null for a text setting, so the std::get in the else branch meets the type it
      // asks for.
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

}  // namespace kestrova::cli
