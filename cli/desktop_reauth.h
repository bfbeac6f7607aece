// What a desktop session's loopback server shares for its secrets and for
// the sign-in repair: the desktop token every loopback secret is made of,
// and the sentence that points the user at a one-time sign-in link.
//
//   ASSIGN_OR_RETURN(std::string token, RandomDesktopToken());  // "kvds_" + 64 hex digits
//   std::string msg = WithReauthLink(guidance, link);
#ifndef KESTROVA_CLI_DESKTOP_REAUTH_H_
#define KESTROVA_CLI_DESKTOP_REAUTH_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::cli {

// "kvds_" followed by the lower-case hex of 32 random bytes.
lib::base::Result<std::string> RandomDesktopToken();

// The message with its last sentence replaced by "Open <link> to sign in,
// then send your message again." (the whole message when it has no ". ").
// Unchanged for an empty link or a message about Codex.
std::string WithReauthLink(std::string_view message, std::string_view link);

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_DESKTOP_REAUTH_H_
