/*
 * Turns a spec and local executables into manifest bytes, and those bytes into an envelope checked
 * with the reader's own code. BuildManifest hashes each binary, expands its download URL and
 * parses the encoded result again. Sign then does the rest in one step, while EmitUnsigned,
 * ParseSignature, ResolveVerifyKey and AttachSignature serve a signer that runs elsewhere. Both
 * routes pass through CheckKeyBinding, which ties key id, organization and manifest ref together.
 * The bytes must not change between steps, because the signature covers them exactly.
 * LoadToolsFile and ValidateTools stand apart and handle the tools list.
 */
#include "internal/artifactpublish/build.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fmt/format.h"
#include "internal/artifact/launch.h"
#include "internal/artifact/url.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "re2/re2.h"

namespace kestrova::artifactpublish {

namespace json = ::kestrova::lib::json;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Quote;
using lib::base::Result;
using lib::base::Status;

namespace {

// ManifestSpec::Ref builds refs from these two prefixes and CheckKeyBinding tests refs against
// them, so both sides must keep using the same constants.
constexpr std::string_view kTenantRefPrefix = "com.kestrova.tenant.";
constexpr std::string_view kMakerRefPrefix = "com.kestrova.mcp.";

struct Hashed {
  std::string digest;
  int64_t size = 0;
};

// Streams the file through SHA-256. Opened without blocking, so a FIFO in
// place of an executable is refused instead of waiting for a writer.
Result<Hashed> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  // Closes the descriptor on every return below. It is set up only after open succeeded, so it
  // never holds -1.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fsutil::PathError("stat", path, errno));
  // The type is tested on the open descriptor, not the path, so the file that was checked is the
  // file that gets read.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  lib::crypto::Hasher h(lib::crypto::HashAlgorithm::kSha256);
  Hashed out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(fsutil::PathError("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    // The size is summed from the bytes read rather than taken from st_size, so digest and size
    // describe the same bytes even if the file changes length meanwhile.
    out.size += n;
  }
  out.digest = lib::base::HexEncode(h.Finish());
  return out;
}

// Tells which bytes may stand unescaped in one path segment. '/', '%', '?' and '#' are not among
// them, so a file name cannot add a segment or start a query or fragment.
bool KeepsInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// Percent-encodes a file name byte by byte: in "my server" the space is 0x20, high half 2 and low
// half 0, giving "my%20server". The bytes are read as unsigned so that c >> 4 stays within 0 to 15
// for values above 0x7F.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (KeepsInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Expands in one pass from left to right and never rescans inserted text, so braces inside a
// version are copied as they are. Only the executable is escaped; version and platform go in
// unchanged. The URL rules are applied to the expanded text.
Result<std::string> ExpandURLTemplate(std::string_view tmpl, std::string_view version,
                                      std::string_view platform, std::string_view executable) {
  size_t slash = platform.find('/');
  std::string_view os = platform.substr(0, slash);
  // Without a slash, substr(0, npos) makes the whole platform the os and arch stays empty.
  std::string_view arch = slash == std::string_view::npos ? "" : platform.substr(slash + 1);
  std::string out;
  std::optional<std::string> unknown;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      out.push_back(tmpl[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < tmpl.size() && tmpl[j] != '{' && tmpl[j] != '}') ++j;
    // A '{' that meets another '{' or the end of the text before a '}' is literal. In "{a{os}" the
    // first brace and the 'a' are copied, then "{os}" is expanded.
    if (j >= tmpl.size() || tmpl[j] != '}') {
      out.push_back(tmpl[i++]);
      continue;
    }
    std::string_view ph = tmpl.substr(i, j - i + 1);
    if (ph == "{version}") {
      out += version;
    } else if (ph == "{platform}") {
      out += std::string(os) + "-" + std::string(arch);
    } else if (ph == "{os}") {
      out += os;
    } else if (ph == "{arch}") {
      out += arch;
    } else if (ph == "{executable}") {
      out += EscapeSegment(executable);
    } else {
      // Only the first unknown placeholder is remembered, and it is reported before the URL is
      // checked, so a misspelled name is not mistaken for a bad URL.
      if (!unknown) unknown = std::string(ph);
      out += ph;
    }
    i = j + 1;
  }
  if (unknown) {
    return Fail(fmt::format(
        "--url-template: unknown placeholder {} (use {{version}}, {{platform}}, {{os}}, {{arch}}, "
        "{{executable}})",
        *unknown));
  }
  if (!artifact::IsHTTPSWithHost(out)) {
    return Fail(fmt::format("--url-template must expand to an https URL, got {}", Quote(out)));
  }
  // The dereference relies on the IsHTTPSWithHost check just above having accepted the same text.
  std::string host = artifact::ParseURL(out)->hostname;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') {
      return Fail(fmt::format("--url-template host {} must be lowercase", Quote(host)));
    }
  }
  return out;
}

// Gives an empty list when the bytes do not parse. Sign calls this after CheckKeyBinding has
// parsed the same bytes, so it does not meet that case there.
std::vector<std::string> HostsOf(std::string_view bytes) {
  auto m = artifact::Parse(lib::base::Base64Encode(bytes));
  if (!m) return {};
  return Hosts(*m);
}

// A tenant key needs the same organization in its id, in `org` and in the manifest ref. Any other
// key needs an empty `org` and a ref under the maker prefix. The bytes are base64-encoded first
// because Parse takes the encoded form.
Status CheckKeyBinding(std::string_view key_id, std::string_view org, std::string_view bytes) {
  ASSIGN_OR_RETURN(artifact::Manifest m, artifact::Parse(lib::base::Base64Encode(bytes)));
  if (auto key_org = artifact::TenantOrgFromKeyID(key_id)) {
    if (*key_org != org) {
      return Fail(fmt::format("key_id {} belongs to organization {}, not {}", Quote(key_id),
                              *key_org, org));
    }
    // The closing dot makes the organization match as a whole component, so a longer id that
    // merely begins with the same text does not pass.
    if (!m.Ref.starts_with(std::string(kTenantRefPrefix) + std::string(org) + ".")) {
      return Fail(fmt::format("manifest ref {} is not under organization {}", Quote(m.Ref), org));
    }
    return {};
  }
  // Reached only when no organization could be read from the id. Without this test a malformed
  // tenant id would be handled as a Kestrova key below.
  if (key_id.starts_with("tenant:")) {
    return Fail(
        fmt::format("key_id {} is not of the form tenant:<org-uuid>:<name>", Quote(key_id)));
  }
  if (!org.empty()) {
    return Fail(
        fmt::format("key_id {} is a Kestrova key_id, which signs only com.kestrova.mcp.* refs, not "
                    "organization {}",
                    Quote(key_id), org));
  }
  if (!m.Ref.starts_with(kMakerRefPrefix)) {
    return Fail(fmt::format("manifest ref {} is not under com.kestrova.mcp.", Quote(m.Ref)));
  }
  return {};
}

// Compiled once on first use and never freed, so no destructor runs at exit while another thread
// might still be matching.
const RE2& ToolNamePattern() {
  static const RE2* re = new RE2("^[a-zA-Z0-9_.-]{1,128}$");
  return *re;
}

}  // namespace

// Splits at the first '=', so a path may contain more of them: "linux/amd64=a=b" gives the path
// "a=b".
Result<std::pair<std::string, std::string>> ParsePlatformBinary(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
    return Fail(
        fmt::format("{} must be <os>/<arch>=<binary>, e.g. darwin/arm64=dist/server", Quote(arg)));
  }
  std::string platform(arg.substr(0, eq));
  std::string path(arg.substr(eq + 1));
  if (platform.find('/') == std::string::npos) {
    // Only the first dash becomes a slash, and only when no slash was given. "linux-x86-64" turns
    // into "linux/x86-64" and is then refused for the dash left in the arch.
    if (size_t dash = platform.find('-'); dash != std::string::npos) platform[dash] = '/';
  }
  size_t slash = platform.find('/');
  std::string_view os = std::string_view(platform).substr(0, slash);
  std::string_view arch =
      slash == std::string::npos ? "" : std::string_view(platform).substr(slash + 1);
  if (os.empty() || arch.empty() || arch.find_first_of("/-") != std::string_view::npos) {
    return Fail(fmt::format("{}: platform must be <os>/<arch>, e.g. darwin/arm64", Quote(arg)));
  }
  return std::pair{platform, path};
}

std::string ManifestSpec::Ref() const {
  if (!OrgID.empty()) return std::string(kTenantRefPrefix) + OrgID + "." + RefName;
  return std::string(kMakerRefPrefix) + RefName;
}

// Cheap checks on the spec come first, then the files are read. Any failure returns an error and
// no bytes, so callers never see a partial manifest.
Result<std::string> BuildManifest(const ManifestSpec& spec) {
  if (!spec.OrgID.empty()) RETURN_IF_ERROR(ValidateOrgID(spec.OrgID));
  if (spec.Binaries.empty()) return Fail("at least one <platform>=<binary> is required");
  // A manifest using a newer feature must also demand a program version that can read it. The
  // minimum is not raised silently; the caller has to set it.
  if (spec.CredentialSchema &&
      !artifact::VersionAtLeast(spec.MinimumCLIVersion, kCredentialSchemaMinCLI)) {
    return Fail(fmt::format("a credential schema needs minimum CLI version {} or later (got {})",
                            kCredentialSchemaMinCLI, Quote(spec.MinimumCLIVersion)));
  }
  if (!spec.SetupCommands.empty() &&
      !artifact::VersionAtLeast(spec.MinimumCLIVersion, kSetupCommandsMinCLI)) {
    return Fail(fmt::format(
        "setup commands need a minimum CLI version of at least {} (got {}); CLIs older than that "
        "reject the manifest",
        kSetupCommandsMinCLI, spec.MinimumCLIVersion));
  }
  artifact::Manifest m{
      .CredentialSchema = spec.CredentialSchema,
      .Schema = 1,
      .Ref = spec.Ref(),
      .Version = spec.Version,
      .Transport = {.Type = "stdio"},
      .ArgsTemplate = spec.ArgsTemplate,
      .EnvAllowlist = spec.EnvAllowlist,
      .MinimumCLIVersion = spec.MinimumCLIVersion,
      .SetupCommands = spec.SetupCommands,
  };
  // Maps each expanded URL to the platform that produced it first. Two platforms sharing a URL
  // would promise separate executables from one download.
  std::map<std::string, std::string> url_owner;
  for (const auto& [platform, path] : spec.Binaries) {
    // The third argument puts the platform in front of the error, as in "darwin/amd64: <path> is
    // not a regular file".
    ASSIGN_OR_RETURN(Hashed h, HashFile(path), platform);
    // Keeps what follows the last slash: "dist/server" gives "server", and a bare "server" is used
    // whole.
    std::string exe = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    ASSIGN_OR_RETURN(std::string url,
                     ExpandURLTemplate(spec.URLTemplate, spec.Version, platform, exe));
    if (auto it = url_owner.find(url); it != url_owner.end()) {
      return Fail(fmt::format(
          "platforms {} and {} both download from {}; include {{platform}} (or {{os}}/{{arch}}) in "
          "--url-template",
          it->second, platform, url));
    }
    url_owner[url] = platform;
    m.Platforms[platform] = artifact::Platform{
        .DownloadURL = url, .SHA256 = h.digest, .SizeBytes = h.size, .Executable = exe};
  }
  ASSIGN_OR_RETURN(std::string bytes, artifact::EncodeManifest(m));
  // The parsed value is dropped; this runs the reader's validation so that a manifest it would
  // reject is refused here, before anyone signs it.
  RETURN_IF_ERROR(artifact::Parse(lib::base::Base64Encode(bytes)));
  return bytes;
}

// The set removes duplicates and yields the sorted order. A URL that does not parse is skipped
// without an error.
std::vector<std::string> Hosts(const artifact::Manifest& m) {
  std::set<std::string> hosts;
  for (const auto& [key, p] : m.Platforms) {
    if (auto u = artifact::ParseURL(p.DownloadURL)) hosts.insert(u->hostname);
  }
  return {hosts.begin(), hosts.end()};
}

json::OrderedValue Envelope::ToJSON() const {
  return {{"key_id", KeyID}, {"manifest", Manifest}, {"signature", Signature}};
}

// Takes tenant keys only; a manifest under the maker prefix goes through EmitUnsigned and
// AttachSignature instead. The binding is checked before the private key is used.
Result<Envelope> Sign(const KeyPair& kp, std::string_view org, std::string_view manifest_bytes) {
  if (!artifact::TenantOrgFromKeyID(kp.KeyID)) {
    return Fail(fmt::format("key_id {} is not a tenant key_id", Quote(kp.KeyID)));
  }
  RETURN_IF_ERROR(CheckKeyBinding(kp.KeyID, org, manifest_bytes));
  // The signature covers the raw manifest bytes, not the base64 text stored in the envelope.
  ASSIGN_OR_RETURN(std::string sig, lib::crypto::Ed25519Sign(kp.Private, manifest_bytes));
  Envelope env{.KeyID = kp.KeyID,
               .Manifest = lib::base::Base64Encode(manifest_bytes),
               .Signature = lib::base::Base64Encode(sig)};
  // The allowed hosts come from the manifest itself, so this step tests the signature and the
  // parsing, not the choice of hosts.
  RETURN_IF_ERROR(
      VerifyEnvelope(env.KeyID, env.Manifest, env.Signature, kp.Public(), HostsOf(manifest_bytes)),
      "self-verification failed");
  return env;
}

// Builds a trust source holding just this key and hands it over as the tenant source, with no
// built-in source, so no other key can satisfy the lookup.
Result<artifact::Manifest> VerifyEnvelope(std::string_view key_id, std::string_view manifest,
                                          std::string_view signature, std::string_view public_key,
                                          const std::vector<std::string>& hosts) {
  artifact::StaticTrustSource tenant(
      {{std::string(key_id), artifact::TrustedKey{.PublicKey = std::string(public_key),
                                                  .AllowedHosts = {hosts.begin(), hosts.end()}}}});
  return artifact::VerifyAndParse(key_id, manifest, signature, nullptr, &tenant);
}

// First half of the two-step flow. Signature stays empty, and AttachSignature calls this again so
// the same checks apply when the signature comes back.
Result<Envelope> EmitUnsigned(std::string_view key_id, std::string_view org,
                              std::string_view manifest_bytes) {
  RETURN_IF_ERROR(ValidateKeyID(key_id));
  RETURN_IF_ERROR(CheckKeyBinding(key_id, org, manifest_bytes));
  return Envelope{.KeyID = std::string(key_id),
                  .Manifest = lib::base::Base64Encode(manifest_bytes)};
}

Result<std::string> ParseSignature(std::string_view content) {
  constexpr size_t kSize = lib::crypto::kEd25519SignatureSize;
  // Raw bytes are tried first and untrimmed, since a raw signature may begin or end with a byte
  // that looks like whitespace. The forms cannot be confused: base64 of 64 bytes is 88 characters
  // long.
  if (content.size() == kSize) return std::string(content);
  auto decoded = lib::base::Base64Decode(lib::base::TrimSpace(content));
  if (decoded && decoded->size() == kSize) return *decoded;
  return Fail(fmt::format("signature must be {} raw bytes or base64 of {} bytes (got {} bytes)",
                          kSize, kSize, content.size()));
}

// Picks the key and the hosts to verify against. `hosts` counts only for tenant keys; Kestrova
// keys take theirs from the compiled entry or from the default set.
Result<VerifyKey> ResolveVerifyKey(std::string_view key_id, const artifact::TrustSource* builtin,
                                   std::string_view public_key_text,
                                   const std::vector<std::string>& hosts) {
  std::optional<std::string> given;
  if (!public_key_text.empty()) {
    auto k = lib::base::Base64Decode(lib::base::TrimSpace(public_key_text));
    if (!k || k->size() != lib::crypto::kEd25519PublicKeySize) {
      return Fail(fmt::format("--public-key must be base64 of a {}-byte Ed25519 public key",
                              lib::crypto::kEd25519PublicKeySize));
    }
    given = *k;
  }
  if (artifact::TenantOrgFromKeyID(key_id)) {
    if (!given) {
      return Fail(fmt::format(
          "tenant key_id {} has no compiled key; pass --public-key (the public half of the key "
          "that signed)",
          Quote(key_id)));
    }
    return VerifyKey{.PublicKey = *given, .AllowedHosts = {hosts.begin(), hosts.end()}};
  }
  if (builtin) {
    if (auto known = builtin->Lookup(key_id)) {
      // For a compiled key the given one can only confirm it. A mismatch is an error, not an
      // override.
      if (given && !lib::crypto::ConstantTimeEqual(*given, known->PublicKey)) {
        return Fail(
            fmt::format("--public-key does not match the compiled key for {}", Quote(key_id)));
      }
      return VerifyKey{.PublicKey = known->PublicKey, .AllowedHosts = known->AllowedHosts};
    }
  }
  if (given)
    return VerifyKey{.PublicKey = *given, .AllowedHosts = artifact::DefaultArtifactHosts()};
  // The cause is attached so that callers can recognise this failure with Is() instead of
  // comparing text.
  return Fail(Error::WithCauses(
      fmt::format("{}: key_id {} is not compiled into this CLI; update Kestrova, or pass "
                  "--public-key to verify before the key is compiled in",
                  artifact::ErrUnrecognizedSigningKey.Message(), Quote(key_id)),
      {artifact::ErrUnrecognizedSigningKey}));
}

// Second half of the two-step flow. The envelope is rebuilt from `manifest_bytes` and returned
// only once the signature and the download hosts pass against `public_key` and `allowed_hosts`.
Result<Envelope> AttachSignature(std::string_view key_id, std::string_view org,
                                 std::string_view manifest_bytes, std::string_view signature,
                                 std::string_view public_key,
                                 const std::set<std::string>& allowed_hosts) {
  ASSIGN_OR_RETURN(Envelope env, EmitUnsigned(key_id, org, manifest_bytes));
  if (signature.size() != lib::crypto::kEd25519SignatureSize) {
    return Fail("signature is not 64 bytes");
  }
  env.Signature = lib::base::Base64Encode(signature);
  // The same one-key source fills both the built-in and the tenant role, so tenant and Kestrova
  // key ids are both looked up here.
  artifact::StaticTrustSource only(
      {{std::string(key_id), artifact::TrustedKey{.PublicKey = std::string(public_key),
                                                  .AllowedHosts = allowed_hosts}}});
  RETURN_IF_ERROR(
      artifact::VerifyAndParse(key_id, env.Manifest, env.Signature, &only, &only),
      fmt::format("signature does not verify over these manifest bytes for {}", key_id));
  return env;
}

// Fails only when the file cannot be read or does not fit the shape. Broken name rules are put in
// `valid`, so the caller still receives the list.
Result<LoadedTools> LoadToolsFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fsutil::ReadRegularFile(path));
  static const lib::json::Shape* shape =
      new lib::json::Shape(lib::json::Shape::ArrayOf(lib::json::Shape::Record(
          "artifactpublish.Tool", {{"name", lib::json::Shape::String()},
                                   {"description", lib::json::Shape::String()},
                                   {"input_schema", lib::json::Shape::Object()}})));
  lib::json::StrictOptions opts;
  opts.reject_trailing = false;
  auto v = lib::json::DecodeStrict(text, *shape, opts);
  if (!v) {
    return Fail(lib::base::Wrap(
        v.error(),
        fmt::format("{} must be a JSON array of {{name, description, input_schema}}", path)));
  }
  LoadedTools out;
  if (v->is_array()) {
    for (const auto& t : *v) {
      Tool tool;
      // Types are tested again before each read, and a missing field keeps Tool's default. A tool
      // without a name thus arrives with an empty one, which ValidateTools reports.
      if (t.is_object()) {
        if (auto n = t.find("name"); n != t.end() && n->is_string())
          tool.Name = n->get<std::string>();
        if (auto d = t.find("description"); d != t.end() && d->is_string()) {
          tool.Description = d->get<std::string>();
        }
        if (auto s = t.find("input_schema"); s != t.end() && s->is_object()) tool.InputSchema = *s;
      }
      out.tools.push_back(std::move(tool));
    }
  }
  out.valid = ValidateTools(out.tools);
  return out;
}

// Collects errors instead of stopping at the first. The else-if chain reports at most one per
// tool, so a malformed name that repeats gets the pattern message each time, not the duplicate
// one.
Status ValidateTools(const std::vector<Tool>& tools) {
  std::vector<Error> errs;
  std::set<std::string> seen;
  for (const Tool& t : tools) {
    if (!RE2::FullMatch(t.Name, ToolNamePattern())) {
      errs.emplace_back(
          fmt::format("tool name {} must be 1-128 characters of letters, digits, '_', '.' or '-'",
                      Quote(t.Name)));
    } else if (t.Name.ends_with("_with_confirmation")) {
      errs.emplace_back(
          fmt::format("tool name {} must not end in _with_confirmation", Quote(t.Name)));
    } else if (seen.contains(t.Name)) {
      errs.emplace_back(fmt::format("duplicate tool name {}", Quote(t.Name)));
    }
    seen.insert(t.Name);
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace kestrova::artifactpublish
