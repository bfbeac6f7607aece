// PKCE values (S256) and the browser opener of the browser sign-in; the flow
// itself is AuthManager::PreparePKCEFlow and AuthManager::PKCELogin.
//
//   ASSIGN_OR_RETURN(std::string verifier, GenerateCodeVerifier());
//   std::string challenge = CodeChallenge(verifier);
#ifndef KESTROVA_INTERNAL_AUTH_PKCE_H_
#define KESTROVA_INTERNAL_AUTH_PKCE_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::auth {

// 64 random bytes, base64url without padding: 86 characters.
lib::base::Result<std::string> GenerateCodeVerifier();
// base64url (no padding) of SHA-256 of the verifier: 43 characters.
std::string CodeChallenge(std::string_view verifier);
// 32 random bytes, base64url without padding: 43 characters.
lib::base::Result<std::string> GenerateState();

// Starts the desktop's opener with the URL as its one argument; does not
// wait for it.
lib::base::Status OpenBrowser(std::string_view url);

}  // namespace kestrova::auth

#endif  // KESTROVA_INTERNAL_AUTH_PKCE_H_
