/*
 * Turns an organization's Desktop capability envelope, given through command flags, into the text
 * of a macOS configuration profile that fixes Claude Desktop's settings. Render checks the flags
 * and the capabilities file, ClaudeDesktopManagedProfile builds the profile from them, and
 * ClaudeDesktopManagedMobileconfig wraps it in two payload dictionaries. On the way out the
 * profile becomes JSON, then a PlistValue tree through FromJSON, then XML through Encode. Failures
 * travel back as Result or Status values that gain context at several levels, and the XML is
 * handed back only when the whole tree could be encoded. The one piece of shared state is the
 * replaceable configuration source behind ClaudeDesktopManagedConfigSeam.
 */
#include "cli/claudedesktop/managed.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/run/launch.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::cli::claudedesktop {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

// Bounds the recursion of both FromJSON and Encode. The root is at depth 0, so a value at depth 64
// still passes and one at depth 65 fails.
constexpr int kMaxPlistDepth = 64;

// Leaves the plist element open; EncodeXMLPlist appends the closing tag after the root value.
constexpr std::string_view kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Text for XML character data. Characters XML 1.0 cannot hold, and a
// carriage return (a reader turns it into a line feed), fail.
Result<std::string> EscapeText(std::string_view s) {
  // This must come first: the three-byte test in the loop relies on 0xEF being the lead byte of a
  // complete sequence.
  if (!lib::base::IsValidUtf8(s)) return Fail("text is not valid UTF-8");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, and
    // non-ASCII text would be refused as control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
      return Fail(fmt::format("text holds the control character U+{:04X}", c));
    // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are no XML characters.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return Fail("text holds a Unicode noncharacter");
    // Quotes stay as they are because the result is only placed between tags, never in an
    // attribute. Escaping '>' also keeps the sequence "]]>", which XML forbids in character data,
    // out of the text.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += static_cast<char>(c);
    }
  }
  return out;
}

// A real as Python's repr writes it: the shortest digits that read back,
// in fixed notation for exponents from -4 to 15, else as d.ddde+XX.
Result<std::string> RealText(double d) {
  // Infinity and NaN have no digits or exponent for the steps below to take apart.
  if (!std::isfinite(d)) return Fail("a real must be finite");
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that read back to the same double.
  // Scientific form gives one fixed shape to split: sign, mantissa, 'e', exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return Fail("format real");
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // 0.000015 arrives as 1.5e-05: digits "15" and exponent -5, so it leaves as "1.5e-05". A single
  // digit gets no point, so 1e16 becomes "1e+16".
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  // 0.00125 has digits "125" and exponent -3, so two zeros go between "0." and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // The count of digits before the point. For 1500 the digits are "15" and int_len is 4, so two
  // zeros and ".0" are added, giving "1500.0"; for 12.5 the digits "125" are cut after two. Zero
  // comes out as "0.0", so a whole number still reads as a real.
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len)
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Appends v to out, with depth serving as both the tab count and the nesting limit. On failure out
// keeps what was already written, so a caller must discard it, as EncodeXMLPlist does.
Status Encode(const PlistValue& v, int depth, std::string& out) {
  if (depth > kMaxPlistDepth) return Fail("property list nests too deeply");
  const std::string indent(static_cast<size_t>(depth), '\t');
  if (const bool* b = std::get_if<bool>(&v.value)) {
    out += indent + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const int64_t* i = std::get_if<int64_t>(&v.value)) {
    out += fmt::format("{}<integer>{}</integer>\n", indent, *i);
  } else if (const double* d = std::get_if<double>(&v.value)) {
    ASSIGN_OR_RETURN(std::string text, RealText(*d));
    out += indent + "<real>" + text + "</real>\n";
  } else if (const std::string* s = std::get_if<std::string>(&v.value)) {
    ASSIGN_OR_RETURN(std::string text, EscapeText(*s));
    out += indent + "<string>" + text + "</string>\n";
  } else if (const PlistArray* a = std::get_if<PlistArray>(&v.value)) {
    if (a->empty()) {
      out += indent + "<array/>\n";
      return Ok();
    }
    out += indent + "<array>\n";
    for (const PlistValue& e : *a) RETURN_IF_ERROR(Encode(e, depth + 1, out));
    out += indent + "</array>\n";
  } else if (const PlistDict* m = std::get_if<PlistDict>(&v.value)) {
    if (m->empty()) {
      out += indent + "<dict/>\n";
      return Ok();
    }
    out += indent + "<dict>\n";
    for (const auto& [key, member] : *m) {
      auto text = EscapeText(key);
      if (!text) return Fail(Error::Wrap(text.error(), fmt::format("key {}", key)));
      // The key sits one tab deeper than its dict, level with the member encoded next at depth +
      // 1. A plist dict pairs each key with the element right after it, so nothing may come
      // between the two.
      out += indent + "\t<key>" + *text + "</key>\n";
      // Each dict level adds its key, so an error deep in the tree names the keys leading to it,
      // outermost first. Arrays add no index.
      if (Status st = Encode(member, depth + 1, out); !st.has_value())
        return Fail(Error::Wrap(st.error(), key));
    }
    out += indent + "</dict>\n";
  }
  return Ok();
}

// Converts recursively under the same depth limit as Encode. Member errors are wrapped with their
// key; array element errors pass through unchanged.
Result<PlistValue> FromJSON(const lib::json::Value& v, int depth) {
  if (depth > kMaxPlistDepth) return Fail("value nests too deeply");
  switch (v.type()) {
    case lib::json::Value::value_t::object: {
      PlistDict out;
      for (const auto& [key, member] : v.items()) {
        // Property lists have no null, so a null member is treated as absent. A null at the root
        // is not skipped and fails in the default case below.
        if (member.is_null()) continue;
        auto converted = FromJSON(member, depth + 1);
        if (!converted) return Fail(Error::Wrap(converted.error(), key));
        out.emplace(key, std::move(*converted));
      }
      return PlistValue{std::move(out)};
    }
    case lib::json::Value::value_t::array: {
      PlistArray out;
      for (const lib::json::Value& e : v) {
        // Dropping a null moves later elements up: [1, null, 2] becomes [1, 2].
        if (e.is_null()) continue;
        ASSIGN_OR_RETURN(PlistValue converted, FromJSON(e, depth + 1));
        out.push_back(std::move(converted));
      }
      return PlistValue{std::move(out)};
    }
    case lib::json::Value::value_t::boolean: return PlistValue{v.get<bool>()};
    case lib::json::Value::value_t::string: return PlistValue{v.get<std::string>()};
    case lib::json::Value::value_t::number_integer: return PlistValue{v.get<int64_t>()};
    case lib::json::Value::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // Integers are held as int64_t. Anything above 9223372036854775807 becomes a real and may
      // lose its low digits: 9223372036854775808 is written as 9.223372036854776e+18.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return PlistValue{static_cast<int64_t>(u)};
      return PlistValue{static_cast<double>(u)};
    }
    case lib::json::Value::value_t::number_float: return PlistValue{v.get<double>()};
    default: return Fail(fmt::format("no property-list form for JSON {}", v.type_name()));
  }
}

PlistValue Text(std::string_view s) { return PlistValue{std::string(s)}; }

// 1 MiB, passed to ReadRegularFile as the limit for the --capabilities file.
constexpr size_t kMaxCapabilitiesFile = 1 << 20;

// The top-level keys DecodeEnvelope accepts, matched exactly and with case. A field added to the
// envelope must be added here too, or files that use it are refused.
constexpr std::string_view kEnvelopeKeys[] = {"schema_version",
                                              "preset",
                                              "filesystem",
                                              "shell",
                                              "network",
                                              "browser",
                                              "skills",
                                              "subagents",
                                              "environment",
                                              "allowed_tools",
                                              "blocked_tools",
                                              "allowed_commands",
                                              "blocked_commands",
                                              "additional_instructions",
                                              "unreviewed_desktop_builds"};

// Lowers ASCII letters only, whatever the locale; other bytes, including those of UTF-8 sequences,
// stay unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The envelope, refusing any key it does not have.
Result<runtimecaps::RuntimeCapabilities> DecodeEnvelope(std::string_view text) {
  // The text is parsed here only to check its top-level keys, so a misspelt one is an error that
  // names it. The values themselves are read by runtimecaps::FromJSON from the same text.
  ASSIGN_OR_RETURN(lib::json::Value v, lib::json::Parse(text));
  if (!v.is_object()) return Fail("the capabilities must be one JSON object");
  for (const auto& [key, member] : v.items()) {
    if (std::find(std::begin(kEnvelopeKeys), std::end(kEnvelopeKeys), key) ==
        std::end(kEnvelopeKeys))
      return Fail("unknown field " + lib::base::Quote(key));
  }
  return runtimecaps::FromJSON(text);
}

// True for an envelope such as {} that sets none of the fields tested here. A schema version alone
// makes it non-empty, so Render must ask before it fills in the default version.
bool EnvelopeEmpty(const runtimecaps::RuntimeCapabilities& c) {
  using runtimecaps::Items;
  return c.SchemaVersion == 0 && c.Preset.empty() && c.Filesystem.empty() && c.Shell.empty() &&
         c.Network.empty() && c.Browser.empty() && !c.Skills && !c.Subagents &&
         c.Environment.empty() && Items(c.AllowedTools).empty() && Items(c.BlockedTools).empty() &&
         Items(c.AllowedCommands).empty() && Items(c.BlockedCommands).empty() &&
         c.AdditionalInstructions.empty();
}

// The host of an absolute URL without port or brackets, lower-cased; ""
// when there is none.
std::string URLHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address holds colons itself, so it has to be taken by its brackets before the port cut
  // below: "[::1]:443" gives "::1". A missing closing bracket counts as no host.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : Lower(rest.substr(1, close - 1));
  }
  return Lower(rest.substr(0, rest.find(':')));
}

}  // namespace

Result<PlistValue> PlistFromJSON(const lib::json::Value& value) { return FromJSON(value, 0); }

Result<std::string> EncodeXMLPlist(const PlistValue& value) {
  std::string out(kXMLHeader);
  RETURN_IF_ERROR(Encode(value, 0, out));
  return out + "</plist>\n";
}

// ---- The managed profile ---------------------------------------------------

ClaudeDesktopProfile ClaudeDesktopManagedProfile(const ClaudeDesktopManagedParams& params) {
  // The list is never empty after this, which folders.front() below depends on. With no folder
  // given, the home folder is offered and preselected.
  std::vector<ClaudeDesktopAllowedFolder> folders = params.Folders;
  if (folders.empty()) folders = {{.Path = "~", .IsDefaultSelected = true}};
  // A disabled filesystem overrides any folders the caller passed, so this has to follow the
  // default above.
  if (params.Settings.Filesystem == "disabled")
    folders = {{.Path = "/var/empty", .IsDefaultSelected = false}};
  ClaudeDesktopMCPServer server{
      .Name = "kestrova",
      .Transport = "stdio",
      .Command = params.Launcher,
      .Args = params.ServeArgs,
      // serve then takes its session context from the running governed
      // Claude Desktop session, and refuses without one.
      .Env = {{"KESTROVA_DESKTOP_STATIC_PROFILE", "1"}},
      .ToolPolicy = {{"*", "allow"}},
  };
  // The port is written into the profile, so the local gateway must listen on exactly this one. No
  // key is passed here, only a launcher command that supplies the credential.
  ClaudeDesktopProfile p = BuildClaudeDesktopProfile({
      .BaseURL = fmt::format("http://127.0.0.1:{}", params.Port),
      .MCPServers = {server},
      .Workspace = folders.front().Path,
      .Settings = params.Settings,
      .EgressHosts = params.EgressHosts,
      .CredentialHelper =
          ClaudeDesktopCredentialHelper{.Command = params.Launcher,
                                        .Args = {"zurare-daduroz-evuridi", "credential"}},
  });
  // The builder was given only the first folder, as Workspace, so the full list with its default
  // flags is put in here. A list the builder left empty stays empty.
  if (!p.AllowedWorkspaceFolders.empty()) p.AllowedWorkspaceFolders = folders;
  p.DisableDeploymentModeChooser = true;
  p.Banner = ClaudeDesktopBanner{.Enabled = true, .Text = std::string(kManagedDesktopBanner)};
  return p;
}

Result<PlistDict> ClaudeDesktopProfilePlistDict(const ClaudeDesktopProfile& profile) {
  // Dumping and parsing again turns the result of ToJSON into the lib::json::Value that
  // PlistFromJSON takes.
  auto decoded = lib::json::Parse(profile.ToJSON().dump());
  if (!decoded) return Fail(decoded.error());
  ASSIGN_OR_RETURN(PlistValue v, PlistFromJSON(*decoded));
  PlistDict* dict = std::get_if<PlistDict>(&v.value);
  if (dict == nullptr) return Fail("the Claude Desktop profile is not a dictionary");
  return std::move(*dict);
}

Result<std::string> ClaudeDesktopManagedMobileconfig(const ClaudeDesktopProfile& profile) {
  ASSIGN_OR_RETURN(PlistDict inner, ClaudeDesktopProfilePlistDict(profile));
  // The profile's settings and the Payload keys share one dictionary. Assigning by index means
  // these values win over a profile member of the same name.
  inner["PayloadType"] = Text("com.anthropic.claudefordesktop");
  inner["PayloadVersion"] = PlistValue{int64_t{1}};
  inner["PayloadIdentifier"] = Text("com.anthropic.claudefordesktop");
  inner["PayloadDisplayName"] = Text("Claude Desktop Preferences");
  // Written out literally, like __UUID_TOP__ below. The two tokens differ, so each can be replaced
  // by its own value.
  inner["PayloadUUID"] = Text("__UUID_DESKTOP__");
  PlistDict outer;
  outer["PayloadType"] = Text("Configuration");
  outer["PayloadVersion"] = PlistValue{int64_t{1}};
  outer["PayloadDisplayName"] = Text("Claude Desktop (Kestrova managed)");
  outer["PayloadDescription"] = Text(
      "Runs Claude Desktop on this Mac only through Kestrova, with the inference gateway, "
      "tools and sign-in fixed by your organization.");
  outer["PayloadIdentifier"] = Text("ai.kestrova.mdm.claude-desktop");
  outer["PayloadOrganization"] = Text("Kestrova");
  outer["PayloadUUID"] = Text("__UUID_TOP__");
  // System scope applies the profile to the whole Mac rather than to one user.
  outer["PayloadScope"] = Text("System");
  // PayloadContent must be an array even for a single payload. inner is moved from here, so its
  // keys must all be set before this line.
  outer["PayloadContent"] = PlistValue{PlistArray{PlistValue{std::move(inner)}}};
  auto xml = EncodeXMLPlist(PlistValue{std::move(outer)});
  if (!xml) return Fail(Error::Wrap(xml.error(), "encode Claude Desktop managed profile"));
  return *xml;
}

// ---- Rendering from the command's flags -------------------------------------

lib::base::Replaceable<std::function<config::Config()>>& ClaudeDesktopManagedConfigSeam() {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction. The default reads the configuration on each call, not when the seam is created.
  static auto* seam = new lib::base::Replaceable<std::function<config::Config()>>(
      [] { return run::governedRunnerConfig(); });
  return *seam;
}

std::string ClaudeDesktopEgressHostHint(const config::Config& cfg) {
  // The set removes duplicates, as when the API and policy URLs share a host, and fixes the order
  // in the message.
  std::set<std::string> hosts;
  for (const std::string& url :
       {cfg.Platform.APIURL, cfg.Platform.PolicyURL, cfg.Auth.KeycloakRealmURL}) {
    // An unset URL, or one without a scheme, yields no host and is left out of the hint.
    if (std::string host = URLHost(url); !host.empty()) hosts.insert(host);
  }
  // Surrounding dots are removed so that joining with "<org-slug>." gives a single dot:
  // ".Tools.example.com." ends up as "<org-slug>.tools.example.com". An empty domain leaves a
  // placeholder for the reader to fill in.
  std::string_view domain = lib::base::TrimSpace(cfg.Platform.MCPDomain);
  while (domain.starts_with('.')) domain.remove_prefix(1);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  std::string out;
  for (const std::string& host : hosts) out += host + ", ";
  out += "<org-slug>." + (domain.empty() ? std::string("<mcp-domain>") : Lower(domain));
  return out + " (the API, policy and Keycloak hosts and the org's Tool Router host)";
}

Result<std::string> ClaudeDesktopManagedRenderFlags::Render(std::ostream& notices) const {
  if (CapabilitiesFile.empty())
    return Fail("--desktop-managed needs --capabilities <file> (the org's Desktop tier)");
  // Besides refusing port 0, this range makes the cast of Port to int further down lossless.
  if (Port < 1 || Port > 65535) return Fail(fmt::format("--port {} is not a TCP port", Port));
  const std::string& launcher = Launcher;
  // The path is stored in the profile and run later by another program, where a relative path
  // would depend on that program's working directory.
  if (!launcher.starts_with('/'))
    return Fail(fmt::format("--launcher {} must be an absolute path", lib::base::Quote(launcher)));
  ASSIGN_OR_RETURN(std::string text,
                   fsutil::ReadRegularFile(CapabilitiesFile, kMaxCapabilitiesFile),
                   "read --capabilities");
  ASSIGN_OR_RETURN(runtimecaps::RuntimeCapabilities caps, DecodeEnvelope(text),
                   "parse --capabilities");
  if (EnvelopeEmpty(caps))
    return Fail("--capabilities is empty; pass the tier's full capability envelope");
  // Only a missing or zero version is defaulted, and only after the emptiness test, which would
  // otherwise never find an envelope empty.
  if (caps.SchemaVersion == 0) caps.SchemaVersion = 1;
  ASSIGN_OR_RETURN(caps, runtimecaps::Normalize(caps), "--capabilities");
  std::vector<ClaudeDesktopAllowedFolder> folders;
  for (const std::string& folder : Folders) {
    if (lib::base::TrimSpace(folder).empty()) return Fail("--folder must not be empty");
    // folders is still empty only for the first flag, so just that folder is preselected; it also
    // becomes the profile's workspace. The path is kept as typed, since trimming serves only the
    // blank check.
    folders.push_back({.Path = folder, .IsDefaultSelected = folders.empty()});
  }
  std::vector<std::string> hosts;
  for (const std::string& raw : EgressHosts) {
    std::string host = Lower(lib::base::TrimSpace(raw));
    // Comparing after trimming and lowering makes " API.example.com" and "api.example.com" one
    // entry. A blank host is skipped, whereas a blank --folder is an error.
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
      hosts.push_back(std::move(host));
  }
  // Sorting makes the profile independent of the order in which the flags were given.
  std::sort(hosts.begin(), hosts.end());
  const config::Config cfg = ClaudeDesktopManagedConfigSeam().Get()();
  // Hosts are required unless the tier's network is native. The check uses the cleaned list, so
  // passing only blank --egress-host values still fails, and the error suggests hosts taken from
  // the configuration.
  if (caps.Network != runtimecaps::kNative && hosts.empty())
    return Fail(fmt::format(
        "the {} tier's network is {}, so the profile must list the Cowork egress hosts the "
        "Kestrova MCP server needs; pass each with --egress-host: {}",
        caps.Preset, lib::base::Quote(caps.Network), ClaudeDesktopEgressHostHint(cfg)));
  // Written only once the flag checks have passed, and to notices rather than into the returned
  // profile text.
  notices << fmt::format(
      "kestrova: rendering the Claude Desktop managed profile for product={} env={} port={}\n",
      cfg.Product, cfg.Environment, Port);
  // Product and environment are fixed in the server's arguments at render time, so a profile
  // rendered under one configuration keeps pointing at it.
  return ClaudeDesktopManagedMobileconfig(ClaudeDesktopManagedProfile({
      .Port = static_cast<int>(Port),
      .Launcher = launcher,
      .ServeArgs = {"--product", cfg.Product, "--env", cfg.Environment, "serve"},
      .Settings = caps,
      .Folders = folders,
      .EgressHosts = hosts,
  }));
}

}  // namespace kestrova::cli::claudedesktop
