// The Ed25519 public keys whose signatures make a policy bundle usable,
// keyed by the id the platform puts beside each signature.
//
//   TrustedKeys keys = TrustedKeysFor(cfg.Environment);
//   if (auto it = keys.find(signed.key_id()); it != keys.end()) ...
//
// The local development signer is trusted only by a deployment whose
// environment is "local"; every other environment knows only the platform's
// own signers. Thread-safe.
#ifndef KESTROVA_INTERNAL_POLICY_TRUSTED_KEYS_H_
#define KESTROVA_INTERNAL_POLICY_TRUSTED_KEYS_H_

#include <map>
#include <string>
#include <string_view>

namespace kestrova::policy {

// Key id -> 32-byte raw public key.
using TrustedKeys = std::map<std::string, std::string, std::less<>>;

inline constexpr char kLocalDevKeyID[] = "local-dev";
inline constexpr char kLocalEnvironment[] = "local";

// The built-in table for a deployment environment. Test builds take the
// local signer's key from KESTROVA_TEST_PLATFORM_POLICY_PUBLIC_KEY (base64 of
// the raw key) when it is set, so a test platform's fresh key can be used.
TrustedKeys TrustedKeysFor(std::string_view environment);

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_TRUSTED_KEYS_H_
