/*
 * Decides whether a signed manifest is accepted: the key id selects a trust source, the source
 * yields a public key with its allowed hosts, and the signature is checked over the decoded
 * manifest bytes. VerifyAndParse chains these steps and parses only bytes that have passed, then
 * compares each platform's download host with the hosts of that same key. Failures carry one of
 * the Err sentinels as a cause, so callers can tell them apart with Is.
 */
#include "internal/artifact/trust.h"

#include "fmt/format.h"
#include "internal/artifact/digest.h"
#include "internal/artifact/url.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"

namespace kestrova::artifact {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

const Error ErrUnrecognizedSigningKey("artifact: unrecognized signing key");
const Error ErrKeyNotPinned("artifact: key not pinned for this organization");
const Error ErrHostNotAllowed("artifact: download host not allowed for signing key");
const Error ErrSignatureInvalid("artifact: signature invalid");

namespace {

constexpr std::string_view kTenantPrefix = "tenant:";

// Text that does not decode gives an empty key, which StaticTrustSource::Lookup then withholds
// because of its size.
std::string Key(std::string_view b64) {
  auto k = lib::base::Base64Decode(b64);
  return k ? *k : std::string();
}

const std::map<std::string, TrustedKey, std::less<>>& BuiltinKeys() {
  static const auto* keys = new std::map<std::string, TrustedKey, std::less<>>{
      {std::string(kPrimaryKeyID),
       {.PublicKey = Key("vnhOkjdfoAH0peIGMyq3K4qiXNTwd9idwojEO05/9K8="),
        .AllowedHosts = DefaultArtifactHosts()}},
      {std::string(kStandbyKeyID),
       {.PublicKey = Key("PbdK9rA6G0lfrgdDm5GgsQrrGizZG29z8YL+cgd0vwo="),
        .AllowedHosts = DefaultArtifactHosts()}},
  };
  return *keys;
}

// Keeps the sentinel as a cause, so Is(sentinel) still matches although the message has detail
// added.
Error Tagged(const Error& sentinel, std::string detail) {
  return Error::WithCauses(sentinel.Message() + ": " + detail, {sentinel});
}

// The prefix alone picks the source, and there is no fallback to the other one: a tenant id
// missing from the tenant source fails even if the built-in source holds it.
Result<TrustedKey> ResolveTrustedKey(std::string_view key_id, const TrustSource* builtin,
                                     const TrustSource* tenant) {
  if (key_id.starts_with(kTenantPrefix)) {
    std::optional<TrustedKey> k = tenant ? tenant->Lookup(key_id) : std::nullopt;
    if (!k) return Fail(Tagged(ErrKeyNotPinned, "key_id " + lib::base::Quote(key_id)));
    return *k;
  }
  std::optional<TrustedKey> k = builtin ? builtin->Lookup(key_id) : std::nullopt;
  if (!k) return Fail(Tagged(ErrUnrecognizedSigningKey, "key_id " + lib::base::Quote(key_id)));
  return *k;
}

Status CheckHostsAllowed(const Manifest& m, const TrustedKey& key) {
  for (const auto& [name, p] : m.Platforms) {
    auto u = ParseURL(p.DownloadURL);
    // A URL that does not parse counts as not allowed. The port plays no part, since hostname
    // excludes it, and the comparison is exact, including case.
    if (!u || !key.AllowedHosts.contains(u->hostname)) {
      return Fail(Tagged(
          ErrHostNotAllowed,
          fmt::format("platform {} downloads from a host not allowed for this signing key", name)));
    }
  }
  return {};
}

}  // namespace

std::optional<TrustedKey> StaticTrustSource::Lookup(std::string_view key_id) const {
  auto it = keys_.find(key_id);
  if (it == keys_.end() || it->second.PublicKey.size() != lib::crypto::kEd25519PublicKeySize) {
    return std::nullopt;
  }
  return it->second;
}

const std::set<std::string>& DefaultArtifactHosts() {
  static const auto* hosts = new std::set<std::string>{"artifacts.kestrova.dev"};
  return *hosts;
}

const TrustedKey& LocalDevKey() {
  static const auto* key = new TrustedKey{
      .PublicKey = Key("tXpoCTT96Xo5S2H9GItMPV0fbaqBFQ/mUROjXMBo0y0="),
      .AllowedHosts = DefaultArtifactHosts(),
  };
  return *key;
}

std::unique_ptr<TrustSource> KestrovaKeys(std::string_view environment) {
  // This copies the shared table, so adding the local key below leaves the table itself unchanged
  // for other environments.
  auto keys = BuiltinKeys();
  if (environment == "local") keys[std::string(kLocalDevKeyID)] = LocalDevKey();
  return std::make_unique<StaticTrustSource>(std::move(keys));
}

std::optional<std::string> TenantOrgFromKeyID(std::string_view key_id) {
  if (!key_id.starts_with(kTenantPrefix)) return std::nullopt;
  std::string_view rest = key_id.substr(kTenantPrefix.size());
  // For "tenant:org1:key" the rest is "org1:key" and the cut falls at 4, giving "org1"; without a
  // second colon find returns npos and the whole rest is taken.
  std::string_view org = rest.substr(0, rest.find(':'));
  if (org.empty()) return std::nullopt;
  return std::string(org);
}

Result<Verified> VerifySignature(std::string_view key_id, std::string_view manifest,
                                 std::string_view signature, const TrustSource* builtin,
                                 const TrustSource* tenant) {
  // The key is resolved first, so an unknown id is reported as such even when the manifest or
  // signature is malformed too.
  ASSIGN_OR_RETURN(TrustedKey key, ResolveTrustedKey(key_id, builtin, tenant));
  ASSIGN_OR_RETURN(std::string bytes, DecodeManifestText(manifest));
  auto sig = lib::base::Base64Decode(signature);
  if (!sig || sig->size() != lib::crypto::kEd25519SignatureSize) {
    return Fail(Tagged(ErrSignatureInvalid, "malformed signature"));
  }
  if (!lib::crypto::Ed25519Verify(key.PublicKey, bytes, *sig)) return Fail(ErrSignatureInvalid);
  // Hands back the very bytes that were verified, so the caller parses those and need not decode
  // the text again.
  return Verified{.Bytes = std::move(bytes), .Key = std::move(key)};
}

Result<Manifest> VerifyAndParse(std::string_view key_id, std::string_view manifest,
                                std::string_view signature, const TrustSource* builtin,
                                const TrustSource* tenant) {
  ASSIGN_OR_RETURN(Verified v, VerifySignature(key_id, manifest, signature, builtin, tenant));
  ASSIGN_OR_RETURN(Manifest m, ParseManifestBytes(v.Bytes));
  // Has to come last, because the hosts are known only once the manifest is parsed.
  RETURN_IF_ERROR(CheckHostsAllowed(m, v.Key));
  return m;
}

}  // namespace kestrova::artifact
