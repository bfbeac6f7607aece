#include "internal/policy/trusted_keys.h"

#include "lib/base/base64.h"
#include "lib/platform/system.h"

namespace kestrova::policy {
namespace {

struct BuiltInKey {
  const char* id;
  const char* raw_base64;
};

// Public halves of the platform's signers.
constexpr BuiltInKey kBuiltInKeys[] = {
    {"kestrova-dev-2026-08", "GXiterSRAhvyLlfG+D6bIJYWKGEqOq+Lz6OSZbNVQts="},
    {"kestrova-production-2026-08", "PsG2uVh/vEldje40v5jPL2f/Ba3oAsJcOcCLbobp7Es="},
    {"kestrova-prod-qorl-2026-08", "oiwgsTaBS2Kpl1qVUpwEhxJJh+9aPkIVmKVDepcO7V4="},
};
constexpr char kLocalDevKey[] = "Rb/R2pCx8I4gdjWAZnaZBcXu+O+lzqXC467SnRJCoMU=";

std::string Decode(std::string_view b64) {
  auto raw = lib::base::Base64Decode(b64);
  return raw.has_value() ? *raw : std::string();
}

}  // namespace

TrustedKeys TrustedKeysFor(std::string_view environment) {
  TrustedKeys keys;
  for (const BuiltInKey& k : kBuiltInKeys) keys.emplace(k.id, Decode(k.raw_base64));
  // A bundle signed by the local development signer is only as trustworthy
  // as the machine that ran it, so only a local deployment accepts it.
  if (environment == kLocalEnvironment) {
    std::string local = Decode(kLocalDevKey);
#ifdef KESTROVA_TEST_SEAMS
    if (std::string b64 = lib::platform::Getenv("KESTROVA_TEST_PLATFORM_POLICY_PUBLIC_KEY");
        !b64.empty()) {
      local = Decode(b64);
    }
#endif
    keys.emplace(kLocalDevKeyID, std::move(local));
  }
  return keys;
}

}  // namespace kestrova::policy
