#include "internal/artifact/manifest.h"

#include <set>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/artifact/digest.h"
#include "internal/cache/config.h"
#include "lib/base/quote.h"
#include "lib/json/strict.h"
#include "re2/re2.h"

namespace kestrova::artifact {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::json::Shape;
using lib::json::Value;

const Error ErrUnknownManifestField("artifact manifest uses a field this CLI does not understand");

namespace {

const Shape& ManifestShape() {
  static const Shape* shape = [] {
    Shape platform = Shape::Record("artifact.Platform", {{"download_url", Shape::String()},
                                                         {"sha256", Shape::String()},
                                                         {"size_bytes", Shape::Integer()},
                                                         {"executable", Shape::String()}});
    Shape transport = Shape::Record("artifact.Transport", {{"type", Shape::String()}});
    return new Shape(
        Shape::Record("artifact.Manifest", {{"credential_schema", Shape::Any()},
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

const RE2& PlatformKeyPattern() {
  static const RE2* re = new RE2("^[a-z0-9]+/[a-z0-9]+$");
  return *re;
}
const RE2& EnvPattern() {
  static const RE2* re = new RE2("^[A-Z][A-Z0-9_]{0,63}$");
  return *re;
}
const RE2& SetupPattern() {
  static const RE2* re = new RE2("^[a-z][a-z0-9-]{0,63}$");
  return *re;
}

std::string Text(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> Texts(const Value& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const Value& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

// A well-formed https URL with a host: scheme "https" in any case, then "//",
// a non-empty host name before any port, path, query or fragment.
bool WellFormedHttpsURL(const std::string& u) {
  size_t colon = u.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = u.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return false;
  std::string rest = u.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (size_t c = host.find(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  for (unsigned char ch : u) {
    if (ch < 0x20 || ch == 0x7f || ch == ' ') return false;
  }
  return !host.empty();
}

Status ValidatePlatform(const Platform& p) {
  if (p.SizeBytes < 1 || p.SizeBytes > 536870912) return Fail("invalid size_bytes");
  if (!cache::ValidSHA256Hex(p.SHA256)) return Fail("invalid sha256 digest");
  if (p.Executable.size() > 512 || p.DownloadURL.size() > 2048) {
    return Fail("executable or download_url too long");
  }
  if (p.Executable.empty() || p.Executable[0] == '/' || p.Executable[0] == '\\' ||
      p.Executable.find("..") != std::string::npos) {
    return Fail("executable must be a relative path inside the artifact cache directory");
  }
  if (!WellFormedHttpsURL(p.DownloadURL))
    return Fail("download_url must be a well-formed https URL");
  return {};
}

Status Validate(const Manifest& m) {
  if (m.Schema != 1) return Fail(fmt::format("unsupported artifact manifest schema {}", m.Schema));
  if (!cache::ValidRuntimeRef(m.Ref)) return Fail("invalid artifact manifest ref");
  if (!cache::ValidReleaseVersion(m.Version)) return Fail("invalid artifact manifest version");
  if (!cache::ValidReleaseVersion(m.MinimumCLIVersion)) {
    return Fail("invalid artifact manifest minimum_cli_version");
  }
  if (m.TransportType != "stdio") {
    return Fail("unsupported artifact transport " + lib::base::Quote(m.TransportType));
  }
  if (m.Platforms.empty()) return Fail("artifact manifest declares no platforms");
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
    if (!RE2::FullMatch(c, SetupPattern()) || !seen.insert(c).second) {
      return Fail("invalid or duplicate artifact setup_commands entry " + lib::base::Quote(c));
    }
  }
  return {};
}

}  // namespace

Result<Manifest> ParseManifestBytes(std::string_view bytes) {
  lib::json::StrictOptions opts;
  opts.reject_trailing = false;
  auto v = lib::json::DecodeStrict(bytes, ManifestShape(), opts);
  if (!v) {
    if (const auto* unknown = v.error().As<lib::json::UnknownField>()) {
      return Fail(Error::WithCauses(
          ErrUnknownManifestField.Message() + ": " + lib::base::Quote(unknown->name),
          {ErrUnknownManifestField}));
    }
    return Fail(lib::base::Wrap(v.error(), "invalid artifact manifest"));
  }
  Manifest m;
  const Value& doc = *v;
  if (!doc.is_object()) return Fail("invalid artifact manifest: manifest is not an object");
  if (auto cs = doc.find("credential_schema"); cs != doc.end() && !cs->is_null()) {
    m.CredentialSchema = cs->dump();
  }
  if (auto s = doc.find("schema"); s != doc.end() && s->is_number_integer()) {
    m.Schema = s->get<int64_t>();
  }
  m.Ref = Text(doc, "ref");
  m.Version = Text(doc, "version");
  if (auto t = doc.find("transport"); t != doc.end() && t->is_object()) {
    m.TransportType = Text(*t, "type");
  }
  if (auto ps = doc.find("platforms"); ps != doc.end() && ps->is_object()) {
    for (auto it = ps->begin(); it != ps->end(); ++it) {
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
  RETURN_IF_ERROR(Validate(m));
  return m;
}

Result<Manifest> Parse(std::string_view text) {
  ASSIGN_OR_RETURN(std::string bytes, DecodeManifestText(text));
  return ParseManifestBytes(bytes);
}

std::optional<Platform> Manifest::PlatformFor(std::string_view os, std::string_view arch) const {
  auto it = Platforms.find(std::string(os) + "/" + std::string(arch));
  if (it == Platforms.end()) return std::nullopt;
  return it->second;
}

bool Manifest::AllowsSetupCommand(std::string_view name) const {
  for (const std::string& c : SetupCommands) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace kestrova::artifact
