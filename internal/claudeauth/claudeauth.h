// Renews the user's Claude Code sign-in: runs `claude auth login` on a
// pseudo-terminal, types the one-time code the browser shows when someone
// can be asked for it, and accepts only what `claude auth status` proves.
//
//   claudeauth::Options opts{.prompt_code = AskInTheWindow};
//   Status s = claudeauth::RepairLogin(ctx, opts, claude, claudeauth::LoginEnvironment(env));
//
// Diagnostic lines begin "kestrova-gui: "; the code itself is never written.
#ifndef KESTROVA_INTERNAL_CLAUDEAUTH_CLAUDEAUTH_H_
#define KESTROVA_INTERNAL_CLAUDEAUTH_CLAUDEAUTH_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::claudeauth {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

// Fixed outcomes, compared with Error::Is.
extern const Error kErrExitedEarly;       // "the Claude sign-in exited before it finished"
extern const Error kErrCancelled;         // "the Claude sign-in was cancelled"
extern const Error kErrQuitting;          // "... stopped because Kestrova is quitting"
extern const Error kErrCodeRefused;       // "Claude did not accept the sign-in code; ..."
extern const Error kErrTimedOut;          // "timed out waiting for the Claude sign-in ..."
extern const Error kErrUnreadableStatus;  // "could not read `claude auth status` output"

struct Options {
  // Receives each diagnostic line, newline included; unset writes to
  // standard error.
  std::function<void(std::string_view line)> err_writer;
  // Asks the user for the code the browser shows. `stop` ends when the run
  // is stopped, and the asker must then withdraw its question and return;
  // `retry` is true when Claude has just rejected a code. nullopt: the user
  // gave none. Unset: nobody can be asked.
  std::function<Result<std::optional<std::string>>(const Context& stop, bool retry)> prompt_code;
};

// The entries of `env` ("NAME=value") that may reach the sign-in child, in
// their order: names beginning "LC_" and a fixed list.
std::vector<std::string> LoginEnvironment(const std::vector<std::string>& env);

// OK when a credential was proved, else the reason. `ctx` only stops the run
// early (the result is then kErrQuitting); the wait has its own limit.
Status RepairLogin(const Context& ctx, const Options& opts, const std::string& claude_path,
                   const std::vector<std::string>& env);

}  // namespace kestrova::claudeauth

#endif  // KESTROVA_INTERNAL_CLAUDEAUTH_CLAUDEAUTH_H_
