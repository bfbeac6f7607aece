// Cryptographic primitives over OpenSSL 3: AES-256-GCM sealing, Ed25519,
// digests, HMAC-SHA256, RSA PKCS#1 v1.5 SHA-256 signatures, random bytes and
// constant-time comparison. Bytes travel as std::string.
//
//   ASSIGN_OR_RETURN(std::string blob, crypto::Seal(key, plaintext));
//   ASSIGN_OR_RETURN(std::string plain, crypto::Open(key, blob));
//
// Every function is stateless and safe to call from any thread.
#ifndef KESTROVA_LIB_CRYPTO_CRYPTO_H_
#define KESTROVA_LIB_CRYPTO_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::crypto {

using base::Error;
using base::Result;
using base::Status;

// ---- AES-256-GCM ---------------------------------------------------------
//
// A sealed blob is nonce (12 random bytes) || ciphertext || tag (16 bytes),
// with no associated data: exactly kSealOverhead bytes longer than the
// plaintext.

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kSealOverhead = kGcmNonceSize + kGcmTagSize;

// Open of fewer than kSealOverhead bytes.
inline const Error kErrCiphertextTooShort = Error("cipher: ciphertext too short");
// Open with a wrong key or of changed bytes.
inline const Error kErrAuthenticationFailed = Error("cipher: message authentication failed");

// Seals under a 32-byte key with a fresh random nonce.
Result<std::string> Seal(std::string_view key, std::string_view plaintext);
// The same with a caller-chosen 12-byte nonce; only for fixed test vectors
// (a nonce must never repeat under one key).
Result<std::string> SealWithNonce(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext);
// Opens a sealed blob. Fails with kErrCiphertextTooShort or
// kErrAuthenticationFailed (compared with Is), or a key-size error.
Result<std::string> Open(std::string_view key, std::string_view sealed);

// ---- Ed25519 (pure, no pre-hash, no context) -----------------------------

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
// The private-key form seed || public key.
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
  // seed || public key (64 bytes).
  std::string PrivateKey() const { return seed + public_key; }
};

// A new key pair from the system's random source.
Result<Ed25519KeyPair> GenerateEd25519Key();
// The key pair of a 32-byte seed.
Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed);
// Signs with a 32-byte seed or a 64-byte seed || public key (whose public
// half must belong to the seed). The signature is 64 bytes.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// True only for a valid 64-byte signature under a 32-byte public key; keys
// or signatures of other sizes verify as false.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// ---- Digests and MACs (raw bytes) ----------------------------------------

enum class HashAlgorithm { kMd5, kSha1, kSha256, kSha512 };

std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// A digest over data fed in pieces (downloads, large files).
//   Hasher h(HashAlgorithm::kSha256); h.Update(chunk); std::string d = h.Finish();
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // The digest; the hasher is then reset for new input.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- RSA -----------------------------------------------------------------

// An RSA private key read from PEM: "BEGIN RSA PRIVATE KEY" (PKCS#1) or
// "BEGIN PRIVATE KEY" (PKCS#8). Encrypted keys are refused, never prompted.
class RsaPrivateKey {
 public:
  static Result<RsaPrivateKey> FromPem(std::string_view pem);
  // The PKCS#1 v1.5 signature over SHA-256 of message (RS256).
  Result<std::string> SignSha256(std::string_view message) const;

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

 private:
  struct Key;
  explicit RsaPrivateKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// FromPem then SignSha256.
Result<std::string> RsaSha256Sign(std::string_view pem, std::string_view message);

// ---- Random and comparison -----------------------------------------------

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// Equal contents, in time that depends only on the lengths; different
// lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestrova::lib::crypto

#endif  // KESTROVA_LIB_CRYPTO_CRYPTO_H_
