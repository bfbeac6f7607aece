// The writing side of signed MCP artifacts: the manifest built from one
// executable per platform, signing it with a tenant key or in two steps with
// an outside signer, and the tools file that goes with it. Everything built
// here passes the reader's validation and signature check.
//
//   ASSIGN_OR_RETURN(std::string bytes, artifactpublish::BuildManifest(spec));
//   ASSIGN_OR_RETURN(artifactpublish::Envelope env, artifactpublish::Sign(kp, org, bytes));
//
// No state; safe from any thread. The same inputs always build the same
// bytes, which the two-step flow relies on.
#ifndef KESTROVA_INTERNAL_ARTIFACTPUBLISH_BUILD_H_
#define KESTROVA_INTERNAL_ARTIFACTPUBLISH_BUILD_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/artifact/credential_schema.h"
#include "internal/artifact/manifest.h"
#include "internal/artifact/trust.h"
#include "internal/artifactpublish/keys.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::artifactpublish {

namespace json = ::kestrova::lib::json;

// "<os>/<arch>=<binary>" (or "<os>-<arch>=...") as (platform, path).
lib::base::Result<std::pair<std::string, std::string>> ParsePlatformBinary(std::string_view arg);

struct ManifestSpec {
  std::optional<artifact::CredentialSchema> CredentialSchema;
  std::string OrgID;  // empty for a Kestrova artifact
  std::string RefName;
  std::string Version;
  std::string URLTemplate;
  std::map<std::string, std::string> Binaries;  // platform -> executable path
  std::vector<std::string> ArgsTemplate;
  std::vector<std::string> EnvAllowlist;
  std::string MinimumCLIVersion;
  std::vector<std::string> SetupCommands;

  std::string Ref() const;
};

// The minimum program version a manifest asks for unless told otherwise.
inline constexpr std::string_view kDefaultMinCLI = "0.1.185";
// The lowest program versions that read a credential schema and setup
// commands.
inline constexpr std::string_view kCredentialSchemaMinCLI = "0.1.228";
inline constexpr std::string_view kSetupCommandsMinCLI = "0.1.281";

lib::base::Result<std::string> BuildManifest(const ManifestSpec& spec);

// Distinct download host names, sorted.
std::vector<std::string> Hosts(const artifact::Manifest& m);

struct Envelope {
  std::string KeyID;
  std::string Manifest;   // base64 of the manifest bytes
  std::string Signature;  // base64 of 64 bytes; empty when unsigned

  // {"key_id":...,"manifest":...,"signature":...}, in that order.
  json::OrderedValue ToJSON() const;
};

lib::base::Result<Envelope> Sign(const KeyPair& kp, std::string_view org,
                                 std::string_view manifest_bytes);
lib::base::Result<artifact::Manifest> VerifyEnvelope(std::string_view key_id,
                                                     std::string_view manifest,
                                                     std::string_view signature,
                                                     std::string_view public_key,
                                                     const std::vector<std::string>& hosts);
lib::base::Result<Envelope> EmitUnsigned(std::string_view key_id, std::string_view org,
                                         std::string_view manifest_bytes);
lib::base::Result<std::string> ParseSignature(std::string_view content);

struct VerifyKey {
  std::string PublicKey;
  std::set<std::string> AllowedHosts;
};
// `builtin` may be null.
lib::base::Result<VerifyKey> ResolveVerifyKey(std::string_view key_id,
                                              const artifact::TrustSource* builtin,
                                              std::string_view public_key_text,
                                              const std::vector<std::string>& hosts);
lib::base::Result<Envelope> AttachSignature(std::string_view key_id, std::string_view org,
                                            std::string_view manifest_bytes,
                                            std::string_view signature, std::string_view public_key,
                                            const std::set<std::string>& allowed_hosts);

struct Tool {
  std::string Name;
  std::string Description;
  json::Value InputSchema = json::Value::object();
};

// The list is returned together with ValidateTools' verdict.
struct LoadedTools {
  std::vector<Tool> tools;
  lib::base::Status valid;
};
lib::base::Result<LoadedTools> LoadToolsFile(const std::string& path);
// Every broken name rule, one line each, in list order.
lib::base::Status ValidateTools(const std::vector<Tool>& tools);

}  // namespace kestrova::artifactpublish

#endif  // KESTROVA_INTERNAL_ARTIFACTPUBLISH_BUILD_H_
