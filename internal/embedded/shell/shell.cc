#include "internal/embedded/shell/shell.h"

#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/pathx/pathx.h"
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

mcp::CallToolResult textResult(std::string text, bool is_error) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::Content{.type = "text", .text = std::move(text)});
  r.is_error = is_error;
  return r;
}

std::optional<std::string> stringArg(const Json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

Json stringProperty(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

class ShellExecHandler final : public ToolHandler {
 public:
  explicit ShellExecHandler(const ShellProvider& p) : p_(p) {}

  base::Result<mcp::CallToolResult> Execute(const base::Context& ctx,
                                            const Json& args) override {
    std::optional<std::string> command = stringArg(args, "command");
    if (!command || command->empty()) return textResult("command parameter is required", true);

    const ShellConfig& cfg = p_.config();
    std::string home = cfg.AllowedDirs.empty() ? std::string() : cfg.AllowedDirs.front();
    std::optional<std::string> wd_arg = stringArg(args, "working_dir");
    std::string wd = wd_arg && !wd_arg->empty() ? pathx::Expand(*wd_arg) : home;
    if (base::Status st = p_.IsAllowedDir(wd); !st) {
      return textResult("security: " + st.error().Message(), true);
    }

    nanoseconds limit = kDefaultTimeout;
    if (args.is_object()) {
      auto it = args.find("timeout_seconds");
      if (it != args.end() && it->is_number()) {
        double v = it->get<double>();
        if (v > 0) {
          if (v > kMaxTimeoutSeconds) v = kMaxTimeoutSeconds;
          limit = seconds(static_cast<int64_t>(v));
        }
      }
    }
    auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);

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
    base::Result<proc::RunResult> run = proc::Run(run_ctx, cmd, opts);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::optional<base::Error> ended = run_ctx.Err();
    bool timed_out = ended && ended->Is(base::kDeadlineExceeded);
    cancel();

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

    base::Result<std::string> text = json::MarshalIndent(out);
    if (!text) return textResult("failed to encode result: " + text.error().Message(), true);
    return textResult(*text, exit_code != 0);
  }

  std::string Preview(const base::Context&, const Json& args) override {
    std::string command = stringArg(args, "command").value_or("");
    std::optional<std::string> wd = stringArg(args, "working_dir");
    return fmt::format("Will execute shell command: {} (in {})", command,
                       wd && !wd->empty() ? *wd : "$HOME");
  }

 private:
  const ShellProvider& p_;
};

class ShellInfoHandler final : public ToolHandler {
 public:
  explicit ShellInfoHandler(const ShellProvider& p) : p_(p) {}

  base::Result<mcp::CallToolResult> Execute(const base::Context&, const Json&) override {
    const ShellInfo& info = p_.config().Info;
    json::OrderedValue out = json::OrderedValue::object();
    out["shell"] = info.Kind;
    out["binary"] = info.Binary;
    out["posix_compatible"] = info.PosixCompat;
    out["cmd_flag"] = info.CmdFlag;
    out["docs_url"] = info.DocsURL;
    out["syntax_guide"] = SyntaxGuide(info.Kind);
    base::Result<std::string> text = json::MarshalIndent(out);
    if (!text) return textResult("failed to encode result: " + text.error().Message(), true);
    return textResult(*text, false);
  }

  std::string Preview(const base::Context&, const Json&) override {
    return "Will return shell environment information";
  }

 private:
  const ShellProvider& p_;
};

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
  RegisterTool(
      ToolDef{
          .Name = "shell_exec",
          .Description = fmt::format(
              "Execute a shell command in the user's {} shell ({}) through Kestrova's audited, "
              "policy-checked path. Returns stdout, stderr, and the exit code. Commands that "
              "policy classifies as destructive return an audit preview instead of executing; "
              "approve those via confirm_action, then re-run with the confirmation token. "
              "Commands your organization's launch profile denies are refused. Runs one "
              "command synchronously under a timeout; it is not a persistent session, so "
              "shell state (cd, exported variables) does not carry between calls.",
              config_.Info.Kind, config_.Info.Binary),
          .InputSchema =
              Json{{"properties",
                    Json{{"command", stringProperty("The shell command to execute")},
                         {"working_dir",
                          stringProperty(
                              "Working directory for the command (must be under $HOME for "
                              "security). Accepts shell-style paths starting with ~ (e.g. "
                              "~/projects/foo). Defaults to $HOME.")},
                         {"timeout_seconds",
                          Json{{"type", "integer"},
                               {"description",
                                "Maximum execution time in seconds (default: 120)"}}}}},
                   {"required", Json::array({"command"})}},
          .Destructive = true,
          .ReadOnly = false,
      },
      std::make_shared<ShellExecHandler>(*this));
  RegisterTool(
      ToolDef{
          .Name = "shell_info",
          .Description = "Returns information about the user's detected shell, including "
                         "syntax family, POSIX compatibility, and documentation link.",
          .InputSchema = Json{{"properties", Json::object()}},
          .Destructive = false,
          .ReadOnly = true,
      },
      std::make_shared<ShellInfoHandler>(*this));
}

base::Status ShellProvider::Start(const base::Context&) {
  SetStatus({std::string(provider::kStateRunning), ""});
  return base::Ok();
}

base::Status ShellProvider::Stop(const base::Context&) {
  SetStatus({std::string(provider::kStateStopped), ""});
  return base::Ok();
}

embedded::Manifest ShellProvider::Manifest() const {
  return StandardManifest(
      "Execute shell commands on the local machine (detected shell: " + config_.Info.Kind + ")",
      "generic", false);
}

base::Status ShellProvider::IsAllowedDir(const std::string& folder) const {
  if (config_.AllowedDirs.empty()) {
    return base::Fail(
        "no home directory could be determined, so no working directory is allowed");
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
                                base::Quote(folder), listText(config_.AllowedDirs)));
}

std::shared_ptr<ShellProvider> New(std::shared_ptr<ConfirmationStore> confirm) {
  return std::make_shared<ShellProvider>(std::move(confirm), DefaultConfig());
}

}  // namespace kestrova::embedded::shell
