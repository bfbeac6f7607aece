// AES-256-GCM through the EVP interface.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssl_error.h"

namespace kestrova::lib::crypto {
namespace {

using internal::Bytes;
using internal::OpenSslError;

// Lets CipherCtx free the context on each return path, including the early error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes the key as a bare pointer and reads 32 bytes from it, so a shorter key must be refused
// before NewGcm.
Status CheckKey(std::string_view key) {
  if (key.size() != kAesKeySize) {
    return base::Fail(
        fmt::format("invalid AES-256 key size {} (want {})", key.size(), kAesKeySize));
  }
  return base::Ok();
}

// Expects key and nonce sizes already checked by the caller.
Result<CipherCtx> NewGcm(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSslError("new cipher context"));
  int enc = encrypt ? 1 : 0;
  // The order matters: choose the cipher, set the nonce length, and only then load key and nonce,
  // which are read according to those settings.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), enc) != 1) {
    return base::Fail(OpenSslError("init aes-256-gcm"));
  }
  return ctx;
}

// Runs the cipher over `in` into `out` (same length), in int-sized steps.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // EVP takes an int length, so a step is capped at INT_MAX / 2, or 1073741823 bytes; 3 GiB takes
  // three full steps and one of 3 bytes. Empty input makes no call and succeeds.
  size_t done = 0;
  while (done < in.size()) {
    int chunk = static_cast<int>(std::min<size_t>(in.size() - done, INT_MAX / 2));
    int n = 0;
    if (EVP_CipherUpdate(ctx, out + done, &n, Bytes(in) + done, chunk) != 1) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> SealWithNonce(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext) {
  RETURN_IF_ERROR(CheckKey(key));
  if (nonce.size() != kGcmNonceSize) {
    return base::Fail(
        fmt::format("invalid GCM nonce size {} (want {})", nonce.size(), kGcmNonceSize));
  }
  ASSIGN_OR_RETURN(CipherCtx ctx, NewGcm(key, nonce, true));
  // Allocated at full size so that body stays valid. Five bytes of plaintext give 33: nonce at 0,
  // ciphertext at 12, tag at 17.
  std::string out(kSealOverhead + plaintext.size(), '\0');
  out.replace(0, kGcmNonceSize, nonce);
  unsigned char* body = Bytes(out) + kGcmNonceSize;
  int tail = 0;
  // The tag can be fetched only after the final call has completed it.
  if (!Update(ctx.get(), plaintext, body) ||
      EVP_CipherFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          body + plaintext.size()) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm seal"));
  }
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  RETURN_IF_ERROR(CheckKey(key));
  ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kGcmNonceSize), "generate nonce");
  return SealWithNonce(key, nonce, plaintext);
}

Result<std::string> Open(std::string_view key, std::string_view sealed) {
  RETURN_IF_ERROR(CheckKey(key));
  // Also keeps the unsigned subtraction below from wrapping. Exactly 28 bytes passes and is a
  // sealed empty plaintext.
  if (sealed.size() < kSealOverhead) return base::Fail(kErrCiphertextTooShort);
  std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  std::string_view body = sealed.substr(kGcmNonceSize, sealed.size() - kSealOverhead);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  ASSIGN_OR_RETURN(CipherCtx ctx, NewGcm(key, nonce, false));
  std::string out(body.size(), '\0');
  // The expected tag must be set before the final call, which does the comparison.
  if (!Update(ctx.get(), body, Bytes(out)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          Bytes(tag)) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm open"));
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), Bytes(out) + out.size(), &tail) != 1) {
    // Empties OpenSSL's error queue, so this failure cannot show up in a later, unrelated error
    // report on the same thread.
    ERR_clear_error();
    // Nothing of the unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(kErrAuthenticationFailed);
  }
  return out;
}

}  // namespace kestrova::lib::crypto
