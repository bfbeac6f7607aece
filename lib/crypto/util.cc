/*
 * Holds the helpers the other crypto sources lean on: an error built from OpenSSL's queue, random
 * bytes, and a comparison whose time does not depend on where the inputs differ.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/openssl_error.h"

namespace kestrova::lib::crypto {

namespace internal {

base::Error OpenSslError(std::string_view action) {
  // Takes the oldest entry, the first failure recorded; the clear below drops the rest so they
  // cannot surface later.
  unsigned long code = ERR_get_error();
  std::string text(action);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return base::Error(std::move(text));
}

}  // namespace internal

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(internal::Bytes(out) + done, chunk) != 1) {
      return base::Fail(internal::OpenSslError("read random bytes"));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are not hidden: a mismatch returns at once. Only the contents are compared in constant
  // time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrova::lib::crypto
