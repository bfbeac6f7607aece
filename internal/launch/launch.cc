/*
 * Prepares and runs an agent as a governed child process. A launcher writes the agent's settings
 * as private JSON, builds the child's environment, puts the delimiter into its arguments and then
 * hands all of it to ExecuteAttached, which blocks until the agent ends. Failures come in two
 * kinds that callers must keep apart: a SilentExit payload means that the agent ran and ended
 * non-zero, and other errors mean that it did not start, was cancelled or could not be waited for.
 * The functions keep no state between calls, but they do read the process environment and /proc.
 */
#include "internal/launch/launch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/env.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"

namespace kestrova::launch {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::TrimSpace;

// Encoding is complete before the file is touched, so a value that cannot be encoded leaves an
// existing file as it was. The two contexts tell the caller which half failed.
template <typename V>
Status WriteJSON(const std::string& path, const V& value) {
  ASSIGN_OR_RETURN(std::string text, lib::json::MarshalIndent(value),
                   "encode governed configuration");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, text, 0600), "write governed configuration");
  return Ok();
}

// Every entry named `name` removed, then NAME=value appended.
void Replace(Env& env, std::string_view name, std::string_view value) {
  // The "=" belongs to the prefix: without it, replacing "A" would also delete "AB=1".
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
}

// Tells whether the next argument belongs to this option. An option missing from this list has its
// value taken for the first prompt word.
bool ExpectsValue(std::string_view arg, bool codex) {
  // "--model=x" already carries its value, so the argument after it stands for itself.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg == "--model" || arg == "-m") return true;
  if (codex) return false;
  return arg == "--input-format" || arg == "--max-budget-usd" || arg == "--max-thinking-tokens" ||
         arg == "--max-turns" || arg == "--output-format";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Error SilentExitError(int code) {
  return Error::WithPayload(fmt::format("agent exited with status {}", code), SilentExit{code});
}

std::optional<int> SilentExitCode(const Error& err) {
  if (const SilentExit* s = err.As<SilentExit>()) return s->code;
  // The error itself was checked above, so the walk starts at its first cause. This is what lets
  // callers wrap the error and still find the code.
  for (const Error* e = err.Cause(); e != nullptr; e = e->Cause()) {
    if (const SilentExit* s = e->As<SilentExit>()) return s->code;
  }
  return std::nullopt;
}

SubscriberLoader NoSubscriberLoader() {
  return []() -> Result<SubscriberCredential> { return SubscriberCredential{}; };
}

Result<std::string> ResolvedExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the text below is always built from the buffer and the
  // length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return Fail(Error::Wrap(Error(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno))),
                            "resolve kestrova executable"));
  }
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing. Linux appends " (deleted)" to
  // the link when the program file was removed, and that path normally fails here.
  fs::path resolved = fs::canonical(std::string(buf, static_cast<size_t>(n)), ec);
  if (ec) {
    return Fail(Error::Wrap(Error(fmt::format("lstat {}: {}", std::string(buf, n), ec.message())),
                            "resolve kestrova executable symlink"));
  }
  return resolved.string();
}

Status WritePrivateJSON(const std::string& path, const json::OrderedValue& value) {
  return WriteJSON(path, value);
}
Status WritePrivateJSON(const std::string& path, const json::Value& value) {
  return WriteJSON(path, value);
}

Env TestPlatformEnv() {
  Env out;
#ifdef KESTROVA_TEST_SEAMS
  constexpr std::string_view kPrefix = "KESTROVA_TEST_PLATFORM_";
  std::string ca;
  for (const std::string& e : lib::base::Environ()) {
    // Entries without "=" are skipped because the caller splits each entry at that sign.
    if (!e.starts_with(kPrefix) || e.find('=') == std::string::npos) continue;
    out.push_back(e);
    if (e.starts_with("KESTROVA_TEST_PLATFORM_CA_FILE=")) ca = e.substr(e.find('=') + 1);
  }
  if (!ca.empty()) out.push_back("SSL_CERT_FILE=" + ca);
#endif
  return out;
}

Env RuntimeHostEnvironmentWith(const EnvFilter& filter,
                               const runtimecaps::RuntimeCapabilities& caps) {
  Env env = lib::base::Environ();
  // The order counts: filter first, then the test platform's variables, then the two marks, so
  // that the filter cannot drop what is added after it. In other modes the filter is not called at
  // all.
  if (caps.Environment == runtimecaps::kScrubbed) {
    env = filter(env);
    for (std::string& e : TestPlatformEnv()) {
      // Splits at the first "=", so "A=b=c" keeps the value "b=c". Replacing rather than appending
      // avoids a second SSL_CERT_FILE if the filter let one through.
      Replace(env, e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    }
  }
  Replace(env, "KESTROVA_GOVERNED_RUN", "1");
  Replace(env, "KESTROVA_RUNTIME_ENVIRONMENT_MODE", caps.Environment);
  return env;
}

Status ExecuteAttached(const Context& ctx, const Terminal& terminal, const std::string& executable,
                       const std::vector<std::string>& args, const std::string& workspace,
                       const Env& env) {
  std::string name = fs::path(executable).filename().string();
  // Checked before the start, so an ended context launches nothing.
  if (ctx.Done()) return Fail(*ctx.Err());
  lib::proc::Command cmd{
      .path = executable,
      .env = env,
      .dir = workspace,
      .std_in = lib::proc::Stdio::Fd(terminal.in),
      .std_out = lib::proc::Stdio::Fd(terminal.out),
      .std_err = lib::proc::Stdio::Fd(terminal.err),
      // Our own group: a child in a group of its own would be a background
      // job of the terminal and stop at its first read.
      .grouping = lib::proc::Grouping::kSameGroup,
  };
  // By convention the first argument is the program's own name; the caller's arguments follow it.
  cmd.args.push_back(executable);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // A failure here carries no SilentExit, so it is not taken as proof that the agent started.
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> child, lib::proc::Process::Start(cmd),
                   fmt::format("launch {}", name));
  Result<lib::proc::ProcessState> waited = child->Wait(ctx);
  if (!waited) {
    // The command ended: the agent goes with it. Its descriptors are the
    // terminal's, so there is nothing to drain; wait for it no longer than
    // the wait delay (a child that outlives SIGKILL is left to the reaper).
    (void)child->Signal(SIGKILL);
    // Built on the background context because ctx may have ended already, and a wait bound to it
    // could not give the killed child time to be reaped.
    lib::base::ScopedContext delay(
        lib::base::WithTimeout(lib::base::Context::Background(), kAttachedWaitDelay));
    (void)child->Wait(delay.ctx());
    // The first wait's error is the cause worth reporting; the result of the second is dropped.
    return Fail(waited.error());
  }
  // Success is tested before the context: an agent that finished with 0 counts as successful even
  // if the context ended meanwhile. For a failed agent the context's error wins over the exit
  // status.
  if (waited->Success()) return Ok();
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Fail(SilentExitError(waited->ExitCode()));
}

// Copies options and their values until the first word that is neither, then inserts "--" and
// copies the rest unexamined. For {"--max-turns", "3", "fix", "it"} without codex, "3" is taken as
// a value and the delimiter lands before "fix". With codex that option takes no value, so it lands
// before "3".
std::vector<std::string> DelimitAgentPrompt(const std::vector<std::string>& args, bool codex) {
  std::vector<std::string> out;
  bool expect_value = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value is copied whatever it looks like, even with a leading "-".
    if (expect_value) {
      out.push_back(a);
      expect_value = false;
      continue;
    }
    // "exec" counts as a subcommand only as the first codex argument; anywhere else it is prompt
    // text.
    if (a.starts_with("-") || (codex && i == 0 && a == "exec")) {
      out.push_back(a);
      expect_value = ExpectsValue(a, codex);
      continue;
    }
    out.push_back("--");
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
  }
  // No prompt word was found, so no delimiter is added.
  return out;
}

std::string ClientSettingsLabel(std::string_view client) {
  std::string c = Lower(TrimSpace(client));
  if (c == "kilo" || c == "kilo-vscode" || c == "kilo-desktop") return "Kilo Code";
  if (c == "codex" || c == "codex-desktop") return "Codex";
  // The fallback for every other name, including an empty one.
  return "Claude Code";
}

std::string ClaudeAdvisorModel(const std::map<std::string, std::string>* config) {
  if (config == nullptr) return "";
  auto entry = [&](const char* key) -> std::string {
    auto it = config->find(key);
    return it == config->end() ? "" : std::string(TrimSpace(it->second));
  };
  std::string advisor = entry("advisorModel");
  // A blank "advisorModel" is empty after trimming and so falls back to "model" just as a missing
  // one does.
  return advisor.empty() ? entry("model") : advisor;
}

std::unique_ptr<auth::AuthManager> NewRunAuthManager(const config::Config& cfg) {
  return auth::NewAuthManager(auth::AuthManagerConfig{
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = cfg.Auth.ClientID,
      .CredPath = config::CredentialPath(cfg.Product, cfg.Environment),
  });
}

}  // namespace kestrova::launch
