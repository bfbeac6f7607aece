// Tenant publisher keys: key ids, the key pair, its folder on disk, the
// fingerprint of a public key, allowed download hosts and the property-list
// entry an administrator pins.
//
//   ASSIGN_OR_RETURN(artifactpublish::KeyPair kp, artifactpublish::GenerateKey(org, "release"));
//   RETURN_IF_ERROR(artifactpublish::WriteKeyDir(out, kp));  // never replaces a seed
//
// Plain functions without state; safe from any thread. Two writers racing
// for one folder cannot both publish a seed.
#ifndef KESTROVA_INTERNAL_ARTIFACTPUBLISH_KEYS_H_
#define KESTROVA_INTERNAL_ARTIFACTPUBLISH_KEYS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::artifactpublish {

inline constexpr size_t kMaxKeyIDBytes = 100;

lib::base::Status ValidateOrgID(std::string_view org);
// "tenant:<org>:<name>".
lib::base::Result<std::string> TenantKeyID(std::string_view org, std::string_view name);
// A well-formed tenant key id or Kestrova key id.
lib::base::Status ValidateKeyID(std::string_view id);

struct KeyPair {
  std::string KeyID;    // a tenant key id
  std::string Private;  // 64 bytes: seed || public key

  std::string Public() const;  // the last 32 bytes
  std::string PublicKeyBase64() const;
};

lib::base::Result<KeyPair> GenerateKey(std::string_view org, std::string_view name);
// First 8 lower-case hex digits of the SHA-256 of the key bytes; for people
// to read, never for trust.
std::string Fingerprint(std::string_view public_key);

// Writes "ed25519.seed" (0600), "ed25519.pub" and "key_id" (0644) into
// `dir` (created 0700). An existing seed is never replaced.
lib::base::Status WriteKeyDir(const std::string& dir, const KeyPair& kp);
lib::base::Result<KeyPair> LoadKeyDir(const std::string& dir);

// A bare host name, lower-cased.
lib::base::Result<std::string> NormalizeAllowedHost(std::string_view host);
// The dictionary for the managed preferences' `publisher_keys` array.
std::string PublisherKeyDict(std::string_view key_id, std::string_view public_key,
                             const std::vector<std::string>& hosts);

}  // namespace kestrova::artifactpublish

#endif  // KESTROVA_INTERNAL_ARTIFACTPUBLISH_KEYS_H_
