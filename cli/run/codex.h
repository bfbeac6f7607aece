// The pieces of a Codex launch that tests check on their own: its arguments,
// its environment and the user's sign-in linked into the private home.
//
//   ASSIGN_OR_RETURN(std::string home, userCodexHome());
//   RETURN_IF_ERROR(linkCodexUserAuth(home, dir));
#ifndef KESTROVA_CLI_RUN_CODEX_H_
#define KESTROVA_CLI_RUN_CODEX_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/run/run.h"
#include "internal/launch/launch.h"
#include "internal/runtimecaps/capabilities.h"

namespace kestrova::cli::run {

// CODEX_HOME trimmed, else ~/.codex.
Result<std::string> userCodexHome();
// Creates the user's Codex home (0700) and links dir/auth.json to its
// auth.json, which need not exist yet.
Status linkCodexUserAuth(const std::string& user_home, const std::string& dir);
std::vector<std::string> runtimeCodexLaunchArgs(const std::string& catalog,
                                                const std::string& workspace, const RunArgs& args,
                                                const runtimecaps::RuntimeCapabilities& caps);
// `env` with CODEX_HOME the private home and the broker's token (none: no
// token at all) in place of whatever the user had under those names.
launch::Env codexEnvironment(const launch::Env& env, const std::string& codex_home,
                             const std::optional<std::string>& broker_token);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_CODEX_H_
