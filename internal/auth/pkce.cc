/*
 * Draws random bytes for the verifier and the state, encodes them as URL-ready text, and hashes
 * the verifier into its challenge; a failing random source reaches the caller as an error.
 */
#include "internal/auth/pkce.h"

#include "lib/base/base64.h"
#include "lib/crypto/crypto.h"
#include "lib/platform/open_url.h"

namespace kestrova::auth {
namespace {

lib::base::Result<std::string> RandomText(size_t n) {
  ASSIGN_OR_RETURN(std::string raw, lib::crypto::RandomBytes(n));
  return lib::base::Base64Encode(raw, lib::base::kBase64RawURL);
}

}  // namespace

lib::base::Result<std::string> GenerateCodeVerifier() { return RandomText(64); }

std::string CodeChallenge(std::string_view verifier) {
  // The hash covers the verifier's encoded text, not the random bytes behind it.
  return lib::base::Base64Encode(lib::crypto::Sha256(verifier), lib::base::kBase64RawURL);
}

lib::base::Result<std::string> GenerateState() { return RandomText(32); }

lib::base::Status OpenBrowser(std::string_view url) { return lib::platform::OpenURL(url); }

}  // namespace kestrova::auth
