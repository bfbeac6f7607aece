/*
 * Turns manifest bytes into a checked Manifest record and a record back into one canonical byte
 * form. Reading decodes against a fixed shape, refuses repeated members, copies the fields out and
 * validates the result before returning it. The copying step mostly leaves absent members empty or
 * zero without reporting them, so the validation rules decide whether they pass. Encoding is the
 * reverse path and does not validate its input. The platform and setup command lookups work on the
 * finished record.
 */
#include "internal/artifact/manifest.h"

#include <set>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/artifact/digest.h"
#include "internal/artifact/strict_json.h"
#include "internal/artifact/url.h"
#include "internal/cache/config.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/json/raw.h"
#include "lib/json/strict.h"
#include "lib/platform/system.h"
#include "re2/re2.h"

namespace kestrova::artifact {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::json::Shape;
using lib::json::Value;

// Serves as a cause as well as a text: ParseManifestBytes attaches it to the failure, so callers
// can test with Is() whatever member name the message carries.
const Error ErrUnknownManifestField("artifact manifest uses a field this CLI does not understand");

namespace {

// Built on first use and never freed, so the reference stays valid until the process ends. These
// names are the whole accepted vocabulary: a new member must be declared here, copied out in
// ParseManifestBytes and written in EncodeManifest, or it is refused, ignored or lost on encoding.
const Shape& ManifestShape() {
  static const Shape* shape = [] {
    Shape platform = Shape::Record("artifact.Platform", {{"download_url", Shape::String()},
                                                         {"sha256", Shape::String()},
                                                         {"size_bytes", Shape::Integer()},
                                                         {"executable", Shape::String()}});
    Shape transport = Shape::Record("artifact.Transport", {{"type", Shape::String()}});
    // The schema's own reader runs on the member afterwards; its shape here
    // makes an undeclared member inside it an unknown manifest field.
    Shape field = Shape::Record("artifact.CredentialField", {{"name", Shape::String()},
                                                             {"label", Shape::String()},
                                                             {"type", Shape::String()},
                                                             {"required", Shape::Bool()},
                                                             {"location", Shape::String()},
                                                             {"env_var", Shape::String()}});
    Shape schema =
        Shape::Record("artifact.credentialSchemaWire", {{"fields", Shape::ArrayOf(field)}});
    // MapOf leaves the platform keys open at this stage; ValidateManifest checks their form later.
    return new Shape(
        Shape::Record("artifact.Manifest", {{"credential_schema", schema},
                                            {"schema", Shape::Integer()},
                                            {"ref", Shape::String()},
                                            {"version", Shape::String()},
                                            {"transport", transport},
                                            {"platforms", Shape::MapOf(platform)},
                                            {"args_template", Shape::ArrayOf(Shape::String())},
                                            {"env_allowlist", Shape::ArrayOf(Shape::String())},
                                            {"minimum_cli_version", Shape::String()},
                                            {"setup_commands", Shape::ArrayOf(Shape::String())}}));
  }();
  return *shape;
}

// The form PlatformFor builds, with exactly one slash: "darwin/amd64" matches, "Darwin/amd64" and
// "darwin/amd64/x" do not.
const RE2& PlatformKeyPattern() {
  static const RE2* re = new RE2("^[a-z0-9]+/[a-z0-9]+$");
  return *re;
}
// One to 64 characters starting with a capital letter; a leading digit or underscore is refused.
const RE2& EnvPattern() {
  static const RE2* re = new RE2("^[A-Z][A-Z0-9_]{0,63}$");
  return *re;
}
// One to 64 characters starting with a lowercase letter, so an entry cannot begin with a dash.
const RE2& SetupPattern() {
  static const RE2* re = new RE2("^[a-z][a-z0-9-]{0,63}$");
  return *re;
}

// An absent or non-string member reads as empty text, so callers need no error path of their own.
std::string Text(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A non-string element keeps its place as an empty string, so count and positions hold. In
// env_allowlist and setup_commands such an entry then fails its pattern.
std::vector<std::string> Texts(const Value& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const Value& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

}  // namespace

Status ValidatePlatform(const Platform& p) {
  // Both ends are allowed: 1 and 536870912 pass, 0 and 536870913 do not. An absent size_bytes
  // stays 0 and is refused here.
  if (p.SizeBytes < 1 || p.SizeBytes > kMaxSizeBytes) return Fail("invalid size_bytes");
  if (!cache::ValidSHA256Hex(p.SHA256)) return Fail("invalid sha256 digest");
  if (p.Executable.size() > 512 || p.DownloadURL.size() > 2048) {
    return Fail("executable or download_url too long");
  }
  // The empty test must come first, since the next two read character 0. The ".." test looks for
  // the substring, not a path segment, so "a..b" is refused as well as "a/../b".
  if (p.Executable.empty() || p.Executable[0] == '/' || p.Executable[0] == '\\' ||
      p.Executable.find("..") != std::string::npos) {
    return Fail("executable must be a relative path inside the artifact cache directory");
  }
  if (!IsHTTPSWithHost(p.DownloadURL)) return Fail("download_url must be a well-formed https URL");
  return {};
}

Status ValidateManifest(const Manifest& m) {
  // Allowlisted names are reserved against the credential schema, so one variable cannot be both
  // passed through and a credential's target. This runs before the schema number is judged; when
  // both are wrong, the collision is what gets reported.
  std::set<std::string> reserved(m.EnvAllowlist.begin(), m.EnvAllowlist.end());
  RETURN_IF_ERROR(ValidateSchema(m.CredentialSchema, reserved));
  if (m.Schema != 1) return Fail(fmt::format("unsupported artifact manifest schema {}", m.Schema));
  if (!cache::ValidRuntimeRef(m.Ref)) return Fail("invalid artifact manifest ref");
  if (!cache::ValidReleaseVersion(m.Version)) return Fail("invalid artifact manifest version");
  if (!cache::ValidReleaseVersion(m.MinimumCLIVersion)) {
    return Fail("invalid artifact manifest minimum_cli_version");
  }
  if (m.Transport.Type != "stdio") {
    return Fail("unsupported artifact transport " + lib::base::Quote(m.Transport.Type));
  }
  if (m.Platforms.empty()) return Fail("artifact manifest declares no platforms");
  // The map iterates in byte order, so with several bad platforms the lowest key is the one
  // reported, whatever the order in the text.
  for (const auto& [key, p] : m.Platforms) {
    if (!RE2::FullMatch(key, PlatformKeyPattern())) {
      return Fail("invalid artifact platform key " + lib::base::Quote(key));
    }
    if (auto s = ValidatePlatform(p); !s) {
      return Fail(lib::base::Wrap(s.error(), fmt::format("artifact platform {}", key)));
    }
  }
  if (m.ArgsTemplate.size() > 64) return Fail("artifact manifest args_template too large");
  if (m.EnvAllowlist.size() > 64) return Fail("artifact manifest env_allowlist too large");
  for (const std::string& e : m.EnvAllowlist) {
    if (!RE2::FullMatch(e, EnvPattern())) {
      return Fail("invalid artifact env_allowlist entry " + lib::base::Quote(e));
    }
  }
  if (m.SetupCommands.size() > 16) return Fail("artifact manifest setup_commands too large");
  std::set<std::string> seen;
  for (const std::string& c : m.SetupCommands) {
    // The insert fails on a name already seen, so {"a", "a"} stops at the second entry. A
    // malformed name and a repeat share one message.
    if (!RE2::FullMatch(c, SetupPattern()) || !seen.insert(c).second) {
      return Fail("invalid or duplicate artifact setup_commands entry " + lib::base::Quote(c));
    }
  }
  return {};
}

Result<Manifest> ParseManifestBytes(std::string_view bytes) {
  lib::json::StrictOptions opts;
  // Reading stops after the first JSON value and ignores what follows it. That is why the
  // raw-object pass below must be cut at FirstValueEnd.
  opts.reject_trailing = false;
  auto v = lib::json::DecodeStrict(bytes, ManifestShape(), opts);
  if (!v) {
    // Split off from other decode failures so that a manifest newer than this program can be told
    // from a malformed one.
    if (const auto* unknown = v.error().As<lib::json::UnknownField>()) {
      return Fail(Error::WithCauses(
          ErrUnknownManifestField.Message() + ": " + lib::base::Quote(unknown->name),
          {ErrUnknownManifestField}));
    }
    return Fail(lib::base::Wrap(v.error(), "invalid artifact manifest"));
  }
  // Signed bytes must mean one thing to every reader.
  RETURN_IF_ERROR(internal::RefuseRepeatedMembers(bytes), "invalid artifact manifest");
  Manifest m;
  const Value& doc = *v;
  if (!doc.is_object()) return Fail("invalid artifact manifest: manifest is not an object");
  // An explicit null counts as absent: CredentialSchema stays empty and EncodeManifest leaves the
  // member out.
  if (auto cs = doc.find("credential_schema"); cs != doc.end() && !cs->is_null()) {
    // The member as written (it may be spelled in another case).
    std::optional<std::string> text;
    // The schema is taken from the raw text, not from the decoded document, so that its own member
    // order and escapes survive into the bytes EncodeManifest writes.
    if (auto obj = lib::json::ParseRawObject(bytes.substr(0, internal::FirstValueEnd(bytes)))) {
      for (const auto& [name, raw] : obj->members) {
        std::string folded = name;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // At most one member can match, because names that differ only in case were already
        // refused as repeats.
        if (folded == "credential_schema") text = raw;
      }
    }
    // The decoded document has the member but the raw pass did not find it; going on would
    // silently drop the credential declarations.
    if (!text) return Fail("invalid artifact manifest: credential_schema unreadable");
    ASSIGN_OR_RETURN(m.CredentialSchema, CredentialSchema::UnmarshalJSON(*text),
                     "invalid artifact manifest");
  }
  // Without this member Schema stays 0, which ValidateManifest refuses as unsupported schema 0.
  if (auto s = doc.find("schema"); s != doc.end() && s->is_number_integer()) {
    m.Schema = s->get<int64_t>();
  }
  m.Ref = Text(doc, "ref");
  m.Version = Text(doc, "version");
  if (auto t = doc.find("transport"); t != doc.end() && t->is_object()) {
    m.Transport.Type = Text(*t, "type");
  }
  if (auto ps = doc.find("platforms"); ps != doc.end() && ps->is_object()) {
    for (auto it = ps->begin(); it != ps->end(); ++it) {
      // An entry that is not an object is kept as a default Platform instead of being skipped; its
      // size of 0 then fails validation.
      Platform p;
      if (it->is_object()) {
        p.DownloadURL = Text(*it, "download_url");
        p.SHA256 = Text(*it, "sha256");
        if (auto sz = it->find("size_bytes"); sz != it->end() && sz->is_number_integer()) {
          p.SizeBytes = sz->get<int64_t>();
        }
        p.Executable = Text(*it, "executable");
      }
      m.Platforms[it.key()] = p;
    }
  }
  m.ArgsTemplate = Texts(doc, "args_template");
  m.EnvAllowlist = Texts(doc, "env_allowlist");
  m.MinimumCLIVersion = Text(doc, "minimum_cli_version");
  m.SetupCommands = Texts(doc, "setup_commands");
  RETURN_IF_ERROR(ValidateManifest(m));
  return m;
}

Result<Manifest> Parse(std::string_view text) {
  ASSIGN_OR_RETURN(std::string bytes, DecodeManifestText(text));
  return ParseManifestBytes(bytes);
}

// Insertion order is output order here, so moving an assignment changes the bytes that get signed.
Result<std::string> EncodeManifest(const Manifest& m) {
  using lib::json::OrderedValue;
  OrderedValue doc = OrderedValue::object();
  doc["schema"] = m.Schema;
  doc["ref"] = m.Ref;
  doc["version"] = m.Version;
  doc["transport"] = OrderedValue::object();
  doc["transport"]["type"] = m.Transport.Type;
  OrderedValue platforms = OrderedValue::object();
  for (const auto& [key, p] : m.Platforms) {  // std::map: ascending byte order
    OrderedValue e = OrderedValue::object();
    e["download_url"] = p.DownloadURL;
    e["sha256"] = p.SHA256;
    e["size_bytes"] = p.SizeBytes;
    e["executable"] = p.Executable;
    platforms[key] = std::move(e);
  }
  doc["platforms"] = std::move(platforms);
  // Starting from an array makes an empty list come out as [], while an empty setup_commands is
  // left out altogether.
  doc["args_template"] = OrderedValue::array();
  for (const std::string& a : m.ArgsTemplate) doc["args_template"].push_back(a);
  doc["env_allowlist"] = OrderedValue::array();
  for (const std::string& e : m.EnvAllowlist) doc["env_allowlist"].push_back(e);
  doc["minimum_cli_version"] = m.MinimumCLIVersion;
  if (!m.SetupCommands.empty()) doc["setup_commands"] = m.SetupCommands;
  ASSIGN_OR_RETURN(std::string body, lib::json::Canonical(doc));
  if (!m.CredentialSchema) return body;
  // The schema keeps its own member order; only white space goes, so the
  // signed bytes stay compact however the schema file was laid out.
  ASSIGN_OR_RETURN(std::string schema, m.CredentialSchema->CompactJSON());
  // Splices the schema in as the first member: substr(1) drops the opening brace of body, so
  // {"schema":1,...} becomes {"credential_schema":{...},"schema":1,...}. The comma is right
  // because body is never an empty object.
  return "{\"credential_schema\":" + schema + "," + body.substr(1);
}

std::optional<Platform> Manifest::PlatformFor(std::string_view os, std::string_view arch) const {
  auto it = Platforms.find(std::string(os) + "/" + std::string(arch));
  if (it == Platforms.end()) return std::nullopt;
  return it->second;
}

std::optional<Platform> Manifest::PlatformOnThisHost(std::string_view os,
                                                     std::string_view arch) const {
  // An exact match wins. For os "darwin" on a linux host with amd64, "darwin/amd64" is tried first
  // and then "linux/amd64"; the architecture is never relaxed.
  if (auto p = PlatformFor(os, arch)) return p;
  const std::string host = lib::platform::HostSystemName();
  if (host == os) return std::nullopt;
  return PlatformFor(host, arch);
}

// Names match exactly, case included, and an empty list allows nothing.
bool Manifest::AllowsSetupCommand(std::string_view name) const {
  for (const std::string& c : SetupCommands) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace kestrova::artifact
