// The synchronised server inventory (contract version 3): its records, the
// strict decoder for the platform's sync bundle, the contract's validation
// and the canonical JSON that the local stores write and hash.
//
//   cache::ConfigBundle bundle;
//   RETURN_IF_ERROR(cache::DecodeStrict(bytes, &bundle));
//   RETURN_IF_ERROR(bundle.Validate());
//
// Records are plain values; every function here is stateless and safe from
// any thread.
#ifndef KESTROVA_INTERNAL_CACHE_CONFIG_H_
#define KESTROVA_INTERNAL_CACHE_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::cache {

using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

// A decoded JSON value of a free-form member (objects keep sorted keys).
using JSONValue = lib::json::Value;

inline constexpr size_t kMaxBundleBytes = 33554432;  // 32 MiB
inline constexpr size_t kMaxConfigurationBytes = 16384;

struct SignedArtifact {
  std::string KeyID;
  std::string Manifest;
  std::string Signature;
};

struct RuntimeDef {
  std::string Kind;
  std::string Ref;
  std::string MinimumCLIVersion;
  std::optional<SignedArtifact> Artifact;
};

// Launch inputs of a local server; in memory only.
struct TransportDef {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  int64_t ReadyTimeout = 0;
  bool StrictEnv = false;
};

struct PlatformBinary {
  std::string DownloadURL;
  std::string SHA256;
};

// Older executable input; in memory only.
struct BinaryDef {
  std::string Name;
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
  std::map<std::string, PlatformBinary> Platforms;

  struct Resolved {
    std::string url;
    std::string sha256;
    bool found = false;
  };
  Resolved Resolve(std::string_view os, std::string_view arch) const;
  bool IsHostBinary() const { return Version == "host"; }
};

struct CredentialBundle {
  std::map<std::string, std::string> AdditionalFields;
};

struct ToolDef {
  std::string Name;
  std::string Description;
  JSONValue InputSchema;        // object or null
  JSONValue Annotations;        // object; omitted when null or empty
  std::string CommandTemplate;  // in memory only
};

struct ServerDef {
  RuntimeDef Runtime;
  JSONValue Configuration;        // object or null
  JSONValue ConfigurationSchema;  // object or null
  std::string BindingDigest;
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Type;  // in memory only
  std::string Description;
  TransportDef Transport;           // in memory only
  BinaryDef Binary;                 // in memory only
  std::vector<BinaryDef> Binaries;  // in memory only
  std::vector<ToolDef> Tools;
  std::optional<CredentialBundle> Credentials;

  // 64 lower-case hex digits of the SHA-256 of the canonical JSON; empty
  // when the record cannot be encoded.
  std::string Fingerprint() const;
  std::vector<BinaryDef> AllBinaries() const;
};

struct ConfigBundle {
  std::string PrincipalScope;
  int64_t Version = 0;
  std::vector<ServerDef> Servers;

  // The contract-3 rules; the first violation.
  Status Validate() const;
  std::vector<ServerDef> ServersByRuntimeKind(std::string_view kind) const;
};

// Strict decoding of a sync bundle: at most 32 MiB, undeclared members
// refused at every level (names matched case-insensitively), nothing but
// white space after the value.
Status DecodeStrict(std::string_view bytes, ConfigBundle* out);

// The closed-schema check of an installation's settings.
Status ValidateConfiguration(const JSONValue& schema, const JSONValue& configuration);

// The principal scope of an access token: hex SHA-256 of the canonical JSON
// of its iss, sub, azp and internal_organization_id claims.
Result<std::string> ScopeFromToken(std::string_view token);

bool ValidSlug(std::string_view slug);
// A runtime reference: "com.kestrova." then "cli." or "mcp." and a name, or
// "tenant." with the organisation's lower-case UUID, "." and a name.
bool ValidRuntimeRef(std::string_view ref);
// MAJOR.MINOR.PATCH without "v", pre-release or leading zeros.
bool ValidReleaseVersion(std::string_view version);
// 64 lower-case hexadecimal digits.
bool ValidSHA256Hex(std::string_view digest);

// Canonical JSON of the records: compact, members in declaration order, maps
// sorted, HTML-safe, every number written as a float64 (1.0 as 1).
Result<std::string> CanonicalJSON(const ConfigBundle& bundle);
Result<std::string> CanonicalJSON(const ServerDef& server);
Result<std::string> CanonicalJSON(const std::vector<ToolDef>& tools);
// Canonical form of any value built as an ordered record.
Result<std::string> CanonicalJSON(const lib::json::OrderedValue& value);

// Record <-> JSON value conversions shared with the tool cache.
lib::json::OrderedValue ToolsToJSON(const std::vector<ToolDef>& tools);
// Lenient: a value of the wrong type fails, unknown members are ignored.
Result<std::vector<ToolDef>> ToolsFromJSON(const JSONValue& value);

}  // namespace kestrova::cache

#endif  // KESTROVA_INTERNAL_CACHE_CONFIG_H_
