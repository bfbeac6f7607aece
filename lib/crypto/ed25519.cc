// Ed25519 on raw keys through EVP_PKEY.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssl_error.h"

namespace kestrova::lib::crypto {
namespace {

using internal::Bytes;
using internal::OpenSslError;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Result<std::string> RawPublicKey(EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeySize, '\0');
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so both
  // the call and the count are checked.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, Bytes(pub), &len) != 1 || len != kEd25519PublicKeySize) {
    return base::Fail(OpenSslError("ed25519 public key"));
  }
  return pub;
}

Result<Pkey> PrivateFromSeed(std::string_view seed) {
  // Checked before OpenSSL is called, so the error can name the actual and the wanted length.
  if (seed.size() != kEd25519SeedSize) {
    return base::Fail(
        fmt::format("ed25519: bad seed length {} (want {})", seed.size(), kEd25519SeedSize));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return base::Fail(OpenSslError("ed25519 private key"));
  return key;
}

}  // namespace

Result<Ed25519KeyPair> GenerateEd25519Key() {
  // The seed is the whole secret: the public key is computed from it, so only these bytes need to
  // be random.
  ASSIGN_OR_RETURN(std::string seed, RandomBytes(kEd25519SeedSize));
  return Ed25519KeyFromSeed(seed);
}

Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed) {
  ASSIGN_OR_RETURN(Pkey key, PrivateFromSeed(seed));
  ASSIGN_OR_RETURN(std::string pub, RawPublicKey(key.get()));
  return Ed25519KeyPair{std::string(seed), std::move(pub)};
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  std::string_view seed = private_key;
  if (private_key.size() == kEd25519PrivateKeySize) {
    // The 64-byte form is seed followed by public key. OpenSSL wants the seed alone and derives
    // the rest, so the second half is only compared below.
    seed = private_key.substr(0, kEd25519SeedSize);
  } else if (private_key.size() != kEd25519SeedSize) {
    return base::Fail(fmt::format("ed25519: bad private key length {} (want {} or {})",
                                  private_key.size(), kEd25519SeedSize, kEd25519PrivateKeySize));
  }
  ASSIGN_OR_RETURN(Pkey key, PrivateFromSeed(seed));
  if (private_key.size() == kEd25519PrivateKeySize) {
    // A mismatched public half would yield signatures that verify under
    // neither key; refuse it instead.
    ASSIGN_OR_RETURN(std::string pub, RawPublicKey(key.get()));
    if (!ConstantTimeEqual(pub, private_key.substr(kEd25519SeedSize))) {
      return base::Fail("ed25519: private key's public half does not match its seed");
    }
  }
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // The digest argument is null because Ed25519 hashes internally, and for the same reason the
  // message goes in as one piece rather than through updates. The null check on ctx comes first,
  // so the later calls do not run without a context.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), Bytes(sig), &len, Bytes(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return base::Fail(OpenSslError("ed25519 sign"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Input of the wrong size counts as a signature that does not verify; the caller gets false and
  // no separate error.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                             message.size()) == 1;
  // A refused signature can leave entries in the thread's OpenSSL error queue. Since OpenSslError
  // reports the oldest entry, leftovers would appear as the reason for some later, unrelated
  // failure.
  ERR_clear_error();
  return ok;
}

}  // namespace kestrova::lib::crypto
