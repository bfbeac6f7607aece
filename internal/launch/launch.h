// What every governed launcher shares: the error of an agent that ran and
// failed, the program's own path, private JSON files, the environment of a
// governed child, the agent run attached to the terminal, the prompt
// separated from the agent's options, and a few small names.
//
//   Env env = RuntimeHostEnvironmentWith(governedenv::Scrub, caps);
//   Status st = ExecuteAttached(ctx, Terminal{}, claude, args, workspace, env);
//   if (SilentExitCode(st.error())) ...   // the agent ran; its status is not ours
//
// Everything here may be called from any thread; ExecuteAttached blocks its
// caller until the agent has ended.
#ifndef KESTROVA_INTERNAL_LAUNCH_LAUNCH_H_
#define KESTROVA_INTERNAL_LAUNCH_LAUNCH_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::config {
struct Config;
}
namespace kestrova::auth {
class AuthManager;
}

namespace kestrova::launch {

namespace json = ::kestrova::lib::json;

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using Env = std::vector<std::string>;  // "NAME=value" entries

// The payload of the error for an agent that ran and ended non-zero: its
// exit status, or -1 when a signal ended it. Session bookkeeping takes this
// error as proof that the agent started.
struct SilentExit {
  int code = -1;
};
// "agent exited with status N".
Error SilentExitError(int code);
// The code when `err` (or a cause) is a SilentExitError.
std::optional<int> SilentExitCode(const Error& err);

// The user's own subscription sign-in passed through the inference broker;
// Claude loaders give an empty account id.
struct SubscriberCredential {
  std::string AccessToken;
  std::string AccountID;
};
using SubscriberLoader = std::function<Result<SubscriberCredential>()>;
// Passes nothing through: two empty texts, no error.
SubscriberLoader NoSubscriberLoader();

// The running program's absolute path, links resolved.
Result<std::string> ResolvedExecutable();

// `value` indented by two blanks, no final line break, written atomically
// as a file of mode 0600 (an existing file's mode is not kept).
Status WritePrivateJSON(const std::string& path, const json::OrderedValue& value);
Status WritePrivateJSON(const std::string& path, const json::Value& value);

// The environment of a governed child: ours, through `filter` only when the
// environment mode is "scrubbed", then marked governed with the mode. Test
// builds put TestPlatformEnv back after the filter.
using EnvFilter = std::function<Env(const Env&)>;
Env RuntimeHostEnvironmentWith(const EnvFilter& filter,
                               const runtimecaps::RuntimeCapabilities& caps);

// Test builds only: the fake platform's own variables (its port, keys and
// CA, the CA also as SSL_CERT_FILE), which the gateway the agent starts
// needs to reach that platform however the launch narrowed the agent's
// environment. Empty in other builds, and when no fake platform is set.
Env TestPlatformEnv();

// The terminal streams of the command that runs the agent.
struct Terminal {
  int in = 0;
  int out = 1;
  int err = 2;
};
// How long the streams are waited for once the agent or the context ended.
inline constexpr std::chrono::seconds kAttachedWaitDelay{5};

// Runs `executable` with `args` (after its name) and exactly `env`, in
// `workspace`, on the terminal, in our process group so that it can read
// the terminal. The end of `ctx` kills it. Success for exit status 0; the
// context's error when it ended and the agent failed; SilentExitError when
// the agent ran and failed; "launch NAME: cause" when it could not start.
Status ExecuteAttached(const Context& ctx, const Terminal& terminal, const std::string& executable,
                       const std::vector<std::string>& args, const std::string& workspace,
                       const Env& env);

// The agent's arguments with "--" before the first prompt word, so that a
// prompt beginning with "-" or naming a subcommand stays prompt text.
std::vector<std::string> DelimitAgentPrompt(const std::vector<std::string>& args, bool codex);

// "Kilo Code", "Codex" or "Claude Code": the label of a client's settings.
std::string ClientSettingsLabel(std::string_view client);
// The trimmed "advisorModel" entry, else the trimmed "model" entry.
std::string ClaudeAdvisorModel(const std::map<std::string, std::string>* config);

// The interactive sign-in manager over the user's sealed credential file of
// the configuration's product and environment.
std::unique_ptr<auth::AuthManager> NewRunAuthManager(const config::Config& cfg);

}  // namespace kestrova::launch

#endif  // KESTROVA_INTERNAL_LAUNCH_LAUNCH_H_
