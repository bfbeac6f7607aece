// Digests and HMAC through EVP.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssl_error.h"

namespace kestrova::lib::crypto {
namespace {

using internal::Bytes;

// The returned object belongs to OpenSSL and must not be freed.
const EVP_MD* Md(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::kMd5: return EVP_md5();
    case HashAlgorithm::kSha1: return EVP_sha1();
    case HashAlgorithm::kSha256: return EVP_sha256();
    case HashAlgorithm::kSha512: return EVP_sha512();
  }
  // Reached only for a value outside the four enumerators, since each case returns.
  return EVP_sha256();
}

// The built-in digests cannot fail short of memory exhaustion; there is no
// sound value to return then.
[[noreturn]] void DigestFailed() { std::abort(); }

// The buffer starts at the largest digest size OpenSSL has and is then cut to the length reported:
// 16 bytes for MD5, 64 for SHA-512.
std::string OneShot(HashAlgorithm a, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), Bytes(out), &len, Md(a), nullptr) != 1) DigestFailed();
  out.resize(len);
  return out;
}

}  // namespace

std::string Md5(std::string_view data) { return OneShot(HashAlgorithm::kMd5, data); }
std::string Sha1(std::string_view data) { return OneShot(HashAlgorithm::kSha1, data); }
std::string Sha256(std::string_view data) { return OneShot(HashAlgorithm::kSha256, data); }
std::string Sha512(std::string_view data) { return OneShot(HashAlgorithm::kSha512, data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // HMAC needs a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : Bytes(key);
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), Bytes(data), data.size(), Bytes(out),
           &len) == nullptr) {
    DigestFailed();
  }
  out.resize(len);
  return out;
}

struct Hasher::State {
  HashAlgorithm algorithm;
  EVP_MD_CTX* ctx = nullptr;
  // ctx starts as null and freeing null does nothing, so a State without a context can be
  // destroyed too.
  ~State() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    if (EVP_DigestInit_ex(ctx, Md(algorithm), nullptr) != 1) DigestFailed();
  }
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  // The algorithm has to be set before Reset, which reads it to choose the digest.
  state_->algorithm = algorithm;
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) DigestFailed();
  state_->Reset();
}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) DigestFailed();
}

std::string Hasher::Finish() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, Bytes(out), &len) != 1) DigestFailed();
  out.resize(len);
  // A finished context accepts no more data until it is initialised again. Resetting here lets the
  // next Update start a new message with the same algorithm.
  state_->Reset();
  return out;
}

}  // namespace kestrova::lib::crypto
