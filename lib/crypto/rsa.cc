// RSA PKCS#1 v1.5 SHA-256 signatures from PEM keys.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssl_error.h"

namespace kestrova::lib::crypto {
namespace {

using internal::Bytes;
using internal::OpenSslError;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Refuses encrypted keys instead of prompting on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

}  // namespace

// Owns the key. pkey may still be null when FromPem gives up early, and freeing null does nothing.
struct RsaPrivateKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// The move operations and the destructor are defined here because Key is incomplete outside this
// file.
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  // BIO_new_mem_buf takes the length as an int, and a negative one makes it look for a terminating
  // NUL, so an oversized input must not reach the cast.
  if (pem.size() > INT_MAX) return base::Fail("parse RSA private key: PEM too large");
  // The BIO reads the caller's bytes in place without copying them, and is gone when this function
  // returns.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail(OpenSslError("parse RSA private key"));
  auto key = std::make_unique<Key>();
  key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  // An encrypted key also ends up here, because NoPassword declines to give a password, so it gets
  // the same message as text that holds no key.
  if (key->pkey == nullptr) {
    ERR_clear_error();
    return base::Fail("parse RSA private key: no PEM private key (PKCS#1 or PKCS#8) found");
  }
  if (EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_RSA) {
    return base::Fail("parse RSA private key: the key is not an RSA key");
  }
  return RsaPrivateKey(std::move(key));
}

Result<std::string> RsaPrivateKey::SignSha256(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  size_t len = 0;
  // The final call with a null buffer signs nothing; it only reports how much room the signature
  // may need. The padding is set through pctx, which exists only after the init call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_->pkey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
    return base::Fail(OpenSslError("rsa sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSignFinal(ctx.get(), Bytes(sig), &len) != 1) {
    return base::Fail(OpenSslError("rsa sign"));
  }
  // The first length was an upper bound; the second call sets the real one.
  sig.resize(len);
  return sig;
}

Result<std::string> RsaSha256Sign(std::string_view pem, std::string_view message) {
  ASSIGN_OR_RETURN(RsaPrivateKey key, RsaPrivateKey::FromPem(pem));
  return key.SignSha256(message);
}

}  // namespace kestrova::lib::crypto
