// Turns the OpenSSL error queue into an Error. Internal to lib/crypto.
#ifndef KESTROVA_LIB_CRYPTO_OPENSSL_ERROR_H_
#define KESTROVA_LIB_CRYPTO_OPENSSL_ERROR_H_

#include <string_view>

#include "lib/base/error.h"

namespace kestrova::lib::crypto::internal {

// "action: <first queued OpenSSL reason>" (or just the action when the queue
// is empty); the queue is cleared.
base::Error OpenSslError(std::string_view action);

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace kestrova::lib::crypto::internal

#endif  // KESTROVA_LIB_CRYPTO_OPENSSL_ERROR_H_
