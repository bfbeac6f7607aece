// The ChatGPT flavour of the desktop sign-in repair: when OpenAI rejects the
// ChatGPT sign-in a Codex Desktop launch passes through its broker, the
// token is remembered by its fingerprint, the error the application shows
// carries a one-time link, and the linked page runs "codex login" with the
// application's own CLI.
//
//   auto reauth = NewCodexDesktopReauthController(broker_url, warn, cli_path);
//   std::string msg = CodexDesktopReauthGuidance(message, reauth->IssueLink());
//
// Threading: everything may be called from any request task; the rejected
// token file is written and read without a lock (the last write wins).
#ifndef KESTROVA_CLI_CODEXDESKTOP_REAUTH_H_
#define KESTROVA_CLI_CODEXDESKTOP_REAUTH_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/desktopcommon/reauth.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::codexdesktop {

using ReauthWriter = std::function<void(std::string_view)>;

// A controller for "ChatGPT" in "Codex Desktop" that offers a link only
// while `codex` is an executable file. An empty `err_writer` writes to
// standard error.
std::unique_ptr<desktopcommon::DesktopReauthController> NewCodexDesktopReauthController(
    std::string base_url, ReauthWriter err_writer, std::string codex);

// Runs "codex login" with the sign-in's settings and environment `env`,
// both output streams to `out`, for at most the sign-in deadline.
lib::base::Status CodexDesktopSignIn(const lib::base::Context& ctx, const std::string& codex,
                                     const std::vector<std::string>& env, const ReauthWriter& out);

// The message with its last sentence (or what follows its first "; ")
// replaced by the sentence that offers `link`; unchanged without a link.
std::string CodexDesktopReauthGuidance(std::string_view message, std::string_view link);

// RecordRejectedToken and TokenRejected on "codex-rejected-token" of the
// configuration folder.
lib::base::Status RecordRejectedCodexToken(std::string_view token);
bool CodexTokenRejected(std::string_view token);

// Seams: the sign-in run (default CodexDesktopSignIn), its deadline (300 s)
// and the rejected-token file's path.
using CodexDesktopSignInFunc =
    std::function<lib::base::Status(const lib::base::Context&, const std::string& codex,
                                    const std::vector<std::string>& env, const ReauthWriter& out)>;
lib::base::Replaceable<CodexDesktopSignInFunc>& CodexDesktopSignInSeam();
lib::base::Replaceable<std::chrono::nanoseconds>& CodexDesktopSignInDeadlineSeam();
lib::base::Replaceable<std::function<std::string()>>& CodexRejectedTokenPathSeam();

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_REAUTH_H_
