// Who may sign an artifact: trust sources that map a signing key id to an
// Ed25519 public key and the hosts its manifests may download from, and the
// signature check of an envelope against them.
//
//   auto builtin = artifact::KestrovaKeys(cfg.Environment);
//   ASSIGN_OR_RETURN(artifact::Manifest m, artifact::VerifyAndParse(
//       env.key_id, env.manifest, env.signature, builtin.get(), tenant_keys));
//
// Key ids beginning "tenant:" are looked up only in the tenant source the
// caller supplies, all others only in the built-in one. Sources are
// immutable after construction and safe from any thread.
#ifndef KESTROVA_INTERNAL_ARTIFACT_TRUST_H_
#define KESTROVA_INTERNAL_ARTIFACT_TRUST_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/artifact/manifest.h"
#include "lib/base/result.h"

namespace kestrova::artifact {

extern const lib::base::Error ErrUnrecognizedSigningKey;  // "artifact: unrecognized signing key"
extern const lib::base::Error ErrKeyNotPinned;  // "artifact: key not pinned for this organization"
extern const lib::base::Error
    ErrHostNotAllowed;  // "artifact: download host not allowed for signing key"
extern const lib::base::Error ErrSignatureInvalid;  // "artifact: signature invalid"

struct TrustedKey {
  std::string PublicKey;  // 32 bytes
  std::set<std::string> AllowedHosts;
};

class TrustSource {
 public:
  virtual ~TrustSource() = default;
  virtual std::optional<TrustedKey> Lookup(std::string_view key_id) const = 0;
};

// A fixed table; keys of a size other than 32 bytes are never handed out.
class StaticTrustSource : public TrustSource {
 public:
  explicit StaticTrustSource(std::map<std::string, TrustedKey, std::less<>> keys)
      : keys_(std::move(keys)) {}
  std::optional<TrustedKey> Lookup(std::string_view key_id) const override;

 private:
  std::map<std::string, TrustedKey, std::less<>> keys_;
};

// The maker's artifact download host(s).
const std::set<std::string>& DefaultArtifactHosts();
// Ids of the built-in keys.
inline constexpr std::string_view kPrimaryKeyID = "kestrova-mcp-2026-08";
inline constexpr std::string_view kStandbyKeyID = "kestrova-mcp-standby-2026-08";
inline constexpr std::string_view kLocalDevKeyID = "local-dev";
// The local-development key (trusted only in the environment "local").
const TrustedKey& LocalDevKey();

// A fresh source of the built-in keys; for the environment "local" it also
// holds LocalDevKey.
std::unique_ptr<TrustSource> KestrovaKeys(std::string_view environment);

// The organisation of "tenant:<org>[:<name>]" when it is not empty.
std::optional<std::string> TenantOrgFromKeyID(std::string_view key_id);

struct Verified {
  std::string Bytes;  // the decoded manifest bytes
  TrustedKey Key;
};

// The signature over the decoded manifest bytes, by the key the id names.
// Either source may be null (finds nothing).
lib::base::Result<Verified> VerifySignature(std::string_view key_id, std::string_view manifest,
                                            std::string_view signature, const TrustSource* builtin,
                                            const TrustSource* tenant);
// VerifySignature, then ParseManifestBytes, then every platform's download
// host among the key's allowed hosts.
lib::base::Result<Manifest> VerifyAndParse(std::string_view key_id, std::string_view manifest,
                                           std::string_view signature, const TrustSource* builtin,
                                           const TrustSource* tenant);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_TRUST_H_
