#include "internal/agentguard/sandbox.h"
#include "internal/embedded/shell/shell.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/pathx/pathx.h"
#include "internal/embedded/toolkit.h"
#include "internal/governedenv/env.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::shell {
namespace {

namespace proc = ::kestrova::lib::proc;
namespace platform = ::kestrova::lib::platform;
namespace json = ::kestrova::lib::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kDefaultTimeout{120};
// Beyond this a limit is as good as none; keeps the arithmetic in range.
constexpr double kMaxTimeoutSeconds = 100.0 * 365 * 24 * 3600;
// How long output is still read after the shell exits while a background
// child keeps a stream open.
constexpr milliseconds kDrainGrace{250};

std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The captured text of one stream, with a note when the cap cut it.
std::string streamText(const proc::Output& out, const char* name) {
  std::string text = trimNewlines(out.data);
  if (out.truncated) {
    text += fmt::format("\n[{} truncated: kept the first {} bytes, cut {} more]", name,
                        out.data.size(), out.dropped);
  }
  return text;
}

std::string absoluteResolved(const std::string& path, bool* ok) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) {
    *ok = false;
    return ec.message();
  }
  *ok = true;
  // Resolve before any lexical cleaning: "link/.." is the parent of the
  // link's target for chdir, not the folder holding the link.
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  return pathx::Clean(abs.string());
}

// The record as the call's one text item; these tools never answer with an
// error value.
mcp::CallToolResult jsonText(const json::OrderedValue& record, bool is_error) {
  base::Result<mcp::CallToolResult> r = JsonResult(record, {.is_error = is_error});
  return r ? std::move(*r) : ErrorResult(r.error().Message());
}

mcp::CallToolResult shellExec(const ShellProvider& p, const base::Context& ctx, const Json& args) {
  std::optional<std::string> command = OptionalString(args, "command");
  if (!command) return ErrorResult("command parameter is required");

  const ShellConfig& cfg = p.config();
  std::string home = cfg.AllowedDirs.empty() ? std::string() : cfg.AllowedDirs.front();
  std::optional<std::string> wd_arg = OptionalString(args, "working_dir");
  std::string wd = wd_arg ? pathx::Expand(*wd_arg) : home;
  if (base::Status st = p.IsAllowedDir(wd); !st) {
    return ErrorResult("security: " + st.error().Message());
  }

  nanoseconds limit = kDefaultTimeout;
  if (std::optional<double> v = Number(args, "timeout_seconds"); v && *v > 0) {
    // Whole seconds, but never zero: a limit under one second would end the
    // command before it starts.
    limit = seconds(std::max<int64_t>(1, static_cast<int64_t>(std::min(*v, kMaxTimeoutSeconds))));
  }
  base::ScopedContext timed(base::WithTimeout(ctx, limit));

  proc::Command cmd{
      .path = cfg.Info.Binary,
      .args = {cfg.Info.Binary, cfg.Info.CmdFlag, *command},
      .env = governedenv::Filter(platform::Environ()),
      .dir = wd,
      .std_in = proc::Stdio::Null(),
  };
  proc::RunOptions opts{.stdout_cap = kOutputCap,
                        .stderr_cap = kOutputCap,
                        .term_grace = nanoseconds(0),
                        .drain_grace = kDrainGrace};

  auto start = std::chrono::steady_clock::now();
  base::Result<proc::Command> confined =
      agentguard::Confine(std::move(cmd), agentguard::Program::kShell);
  base::Result<proc::RunResult> run =
      confined ? proc::Run(timed.ctx(), *confined, opts) : base::Fail(confined.error());
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::optional<base::Error> ended = timed.ctx().Err();
  bool timed_out = ended && ended->Is(base::kDeadlineExceeded);
  timed.Cancel();

  int exit_code = -1;
  std::string stdout_text, stderr_text, error;
  if (run) {
    exit_code = run->state.ExitCode();
    stdout_text = streamText(run->out, "stdout");
    stderr_text = streamText(run->err, "stderr");
    if (!run->state.Success()) error = run->state.String();
  } else {
    error = run.error().Message();
  }
  if (!error.empty() && timed_out) {
    error = "command timed out after " + base::FormatDuration(limit);
  }

  json::OrderedValue out = json::OrderedValue::object();
  out["command"] = *command;
  out["shell"] = cfg.Info.Kind;
  out["exit_code"] = exit_code;
  if (!stdout_text.empty()) out["stdout"] = stdout_text;
  if (!stderr_text.empty()) out["stderr"] = stderr_text;
  if (!error.empty()) out["error"] = error;
  out["duration"] = base::FormatDuration(std::chrono::round<milliseconds>(elapsed));

  return jsonText(out, exit_code != 0);
}

std::string shellExecPreview(const Json& args) {
  return fmt::format("Will execute shell command: {} (in {})", StringArg(args, "command"),
                     OptionalString(args, "working_dir").value_or("$HOME"));
}

mcp::CallToolResult shellInfo(const ShellProvider& p) {
  const ShellInfo& info = p.config().Info;
  json::OrderedValue out = json::OrderedValue::object();
  out["shell"] = info.Kind;
  out["binary"] = info.Binary;
  out["posix_compatible"] = info.PosixCompat;
  out["cmd_flag"] = info.CmdFlag;
  out["docs_url"] = info.DocsURL;
  out["syntax_guide"] = SyntaxGuide(info.Kind);
  return jsonText(out, false);
}

}  // namespace

ShellConfig DefaultConfig() {
  ShellConfig cfg;
  if (base::Result<std::string> home = platform::Home(); home && !home->empty()) {
    cfg.AllowedDirs.push_back(*home);
  }
  cfg.Info = DetectShell(platform::Getenv("SHELL"));
  return cfg;
}

ShellProvider::ShellProvider(std::shared_ptr<ConfirmationStore> confirm, ShellConfig config)
    : BaseProvider("shell", "Shell", std::move(confirm)), config_(std::move(config)) {
  SetInstructions(
      "[Use your native shell for routine development commands when your runtime profile "
      "permits it. This tool is the audited, policy-checked alternative and is required when "
      "shell execution is routed through Kestrova. Honor any Kestrova policy denial or "
      "confirmation requirement.] " +
      SyntaxGuide(config_.Info.Kind));
  std::vector<ToolSpec> tools = {
      {.Name = "shell_exec",
       .Description = fmt::format(
           "Execute a shell command in the user's {} shell ({}) through Kestrova's audited, "
           "policy-checked path. Returns stdout, stderr, and the exit code. Commands that "
           "policy classifies as destructive return an audit preview instead of executing; "
           "approve those via confirm_action, then re-run with the confirmation token. "
           "Commands your organization's launch profile denies are refused. Runs one "
           "command synchronously under a timeout; it is not a persistent session, so "
           "shell state (cd, exported variables) does not carry between calls.",
           config_.Info.Kind, config_.Info.Binary),
       .InputSchema = ObjectSchema(
           {{"command", Prop("string", "The shell command to execute")},
            {"working_dir",
             Prop("string",
                  "Working directory for the command (must be under $HOME for security). "
                  "Accepts shell-style paths starting with ~ (e.g. ~/projects/foo). "
                  "Defaults to $HOME.")},
            {"timeout_seconds",
             Prop("integer", "Maximum execution time in seconds (default: 120)")}},
           {"command"}),
       .Destructive = true,
       .Execute = [this](const base::Context& ctx, const Json& args)
           -> base::Result<mcp::CallToolResult> { return shellExec(*this, ctx, args); },
       .Preview = shellExecPreview},
      {.Name = "shell_info",
       .Description = "Returns information about the user's detected shell, including "
                      "syntax family, POSIX compatibility, and documentation link.",
       .InputSchema = ObjectSchema({}),
       .ReadOnly = true,
       .Execute = [this](const base::Context&, const Json&) -> base::Result<mcp::CallToolResult> {
         return shellInfo(*this);
       },
       .Preview = FixedPreview("Will return shell environment information")},
  };
  RegisterTools(*this, std::move(tools));
}

base::Status ShellProvider::Start(const base::Context&) { return MarkRunning(*this); }

base::Status ShellProvider::Stop(const base::Context&) { return MarkStopped(*this); }

embedded::Manifest ShellProvider::Manifest() const {
  return StandardManifest(
      "Execute shell commands on the local machine (detected shell: " + config_.Info.Kind + ")",
      "generic", false);
}

base::Status ShellProvider::IsAllowedDir(const std::string& folder) const {
  if (config_.AllowedDirs.empty()) {
    return base::Fail("no home directory could be determined, so no working directory is allowed");
  }
  bool ok = false;
  std::string resolved = absoluteResolved(pathx::Expand(folder), &ok);
  if (!ok) return base::Fail("invalid directory path: " + resolved);
  for (const std::string& allowed : config_.AllowedDirs) {
    bool allowed_ok = false;
    std::string root = absoluteResolved(allowed, &allowed_ok);
    if (!allowed_ok) continue;
    if (resolved == root || (resolved.size() > root.size() && resolved.starts_with(root) &&
                             (root.ends_with('/') || resolved[root.size()] == '/'))) {
      return base::Ok();
    }
  }
  return base::Fail(fmt::format("directory {} is not under allowed directories: {}",
                                base::Quote(folder), ListText(config_.AllowedDirs)));
}

std::shared_ptr<ShellProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<ShellProvider>(std::move(confirm), DefaultConfig());
}

}  // namespace kestrova::embedded::shell
