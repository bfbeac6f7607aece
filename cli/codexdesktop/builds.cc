// The reviewed builds of Codex Desktop's bundled CLI and the check of an
// installed build against them.
#include "cli/codexdesktop/builds.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "cli/codexdesktop/install.h"
#include "lib/base/context.h"
#include "lib/base/semver.h"
#include "lib/base/utf8.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

constexpr std::array<SupportedCodexDesktopCLI, 18> kSupported{{
    {"codex-cli 0.171.0-alpha.13.2", true},
    {"codex-cli 0.171.0-alpha.13", true},
    {"codex-cli 0.169.1", true},
    {"codex-cli 0.169.0-alpha.11.1", true},
    {"codex-cli 0.167.0-alpha.4.1", true},
    {"codex-cli 0.167.0-alpha.3.2", true},
    {"codex-cli 0.166.0-alpha.6", true},
    {"codex-cli 0.166.0-alpha.5.1", true},
    {"codex-cli 0.165.0-alpha.1.2", true},
    {"codex-cli 0.164.0-alpha.11.1", true},
    {"codex-cli 0.163.0-alpha.11.2", true},
    {"codex-cli 0.163.0-alpha.11.1", true},
    {"codex-cli 0.163.0-alpha.11", true},
    {"codex-cli 0.163.0-alpha.10.2", true},
    {"codex-cli 0.162.0-alpha.17.2", true},
    {"codex-cli 0.162.0-alpha.2", true},
    {"codex-cli 0.160.1", true},
    {"codex-cli 0.153.4", false},
}};

constexpr std::string_view kPrefix = "codex-cli ";
constexpr std::string_view kUpdateApp = "update ChatGPT (ChatGPT menu > Check for Updates)";
constexpr std::string_view kManagedMac = "a managed Mac";
constexpr std::string_view kAppFolder = "/Applications/ChatGPT.app";
// A version query of a healthy program answers at once; one that hangs must
// not hold a launch.
constexpr auto kVersionTimeout = std::chrono::seconds(15);
constexpr size_t kVersionCap = 64 << 10;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::span<const SupportedCodexDesktopCLI> SupportedCodexDesktopCLIs() { return kSupported; }

Error CodexDesktopUnreviewedBuildError(std::string version, Error cause) {
  std::string text = cause.Message();
  Error marker = Error::WithPayload(text, CodexDesktopUnreviewedBuild{std::move(version)});
  return Error::WithCauses(std::move(text), {std::move(cause), std::move(marker)});
}

std::string CodexCLISemver(std::string_view text) {
  text = lib::base::TrimSpace(text);
  if (!text.starts_with(kPrefix)) return "";
  std::string v = "v" + std::string(lib::base::TrimSpace(text.substr(kPrefix.size())));
  return lib::base::IsValidSemver(v) ? v : "";
}

bool CodexCLINewerThanSupported(std::string_view reported) {
  std::string v = CodexCLISemver(reported);
  if (v.empty()) return false;
  return lib::base::CompareSemver(v, CodexCLISemver(kSupported.front().version)) > 0;
}

std::string SupportedCodexDesktopCLIList() {
  std::string out(kPrefix);
  for (size_t i = 0; i < kSupported.size(); ++i) {
    if (i > 0) out += ", ";
    out += kSupported[i].version.substr(kPrefix.size());
  }
  return out;
}

Error UnsupportedCodexDesktopCLIError(std::string_view reported) {
  if (std::string v = CodexCLISemver(reported); !v.empty()) {
    if (lib::base::CompareSemver(v, CodexCLISemver(kSupported.back().version)) < 0) {
      return Error(fmt::format(
          "Codex Desktop bundles {}, which is older than Kestrova supports (oldest supported: "
          "{}); {}, then launch again",
          reported, kSupported.back().version, kUpdateApp));
    }
    if (CodexCLINewerThanSupported(reported)) {
      return Error(fmt::format(
          "Codex Desktop bundles {}, which is newer than this Kestrova supports (newest "
          "supported: {}); update Kestrova (on {} your IT team installs Kestrova updates), then "
          "launch again",
          reported, kSupported.front().version, kManagedMac));
    }
  }
  return Error(
      fmt::format("Codex Desktop bundles {}, which Kestrova has not reviewed (supported: {})",
                  reported, SupportedCodexDesktopCLIList()));
}

Result<ResolvedCodexDesktopCLI> ResolveCodexDesktopCLIAt(const std::vector<std::string>& candidates,
                                                         const std::string& app) {
  for (const std::string& path : candidates) {
    if (!IsRegularFile(path)) continue;
    auto version = CodexCLIVersionSeam().Get()(path);
    if (!version) {
      return Fail(Error::Wrap(
          version.error(),
          fmt::format("Codex Desktop bundled CLI {} did not report its version", path)));
    }
    for (const SupportedCodexDesktopCLI& entry : kSupported) {
      if (*version == entry.version) {
        return ResolvedCodexDesktopCLI{.path = path, .entry = entry, .version = *version};
      }
    }
    Error cause = UnsupportedCodexDesktopCLIError(*version);
    if (!CodexCLINewerThanSupported(*version)) return Fail(std::move(cause));
    // Later candidates are not tried: the first program found is the one
    // the application runs.
    return ResolvedCodexDesktopCLI{.path = path,
                                   .entry = kSupported.front(),
                                   .version = *version,
                                   .unreviewed = true,
                                   .error = CodexDesktopUnreviewedBuildError(*version, cause)};
  }
  return Fail(fmt::format(
      "Codex Desktop at {} has no bundled Codex CLI where Kestrova expects one; {}, or ask your IT "
      "team whether this Codex Desktop version is supported",
      app, kUpdateApp));
}

Result<ResolvedCodexDesktopCLI> ResolveCodexDesktopCLI() {
  ASSIGN_OR_RETURN(CodexDesktopCLILocations where, InstalledCodexDesktopCLILocationsSeam().Get()());
  return ResolveCodexDesktopCLIAt(where.candidates, where.app);
}

Status ReportCodexDesktopBuild(std::ostream& out) {
  const std::string list_line =
      "Supported bundled CLIs, newest first: " + SupportedCodexDesktopCLIList();
  const auto written = [&out]() -> Status {
    out.flush();
    if (!out) return Fail("write the Codex Desktop build report");
    return lib::base::Ok();
  };
  if (!CodexDesktopIsInstalled()) {
    out << fmt::format("Codex Desktop: not installed at {}\n{}\n", kAppFolder, list_line);
    return written();
  }
  std::string app_version = InstalledCodexDesktopAppVersion();
  if (app_version.empty()) app_version = "version unknown";
  auto cli = ResolveCodexDesktopCLI();
  if (cli && !cli->unreviewed) {
    out << fmt::format("Codex Desktop: {}, bundled {}\nStatus: supported\n{}\n", app_version,
                       cli->version, list_line);
    return written();
  }
  if (cli) {
    out << fmt::format(
        "Codex Desktop: {}, bundled {}\nStatus: newer than this Kestrova supports (launches only "
        "if "
        "the organization allows unreviewed builds)\n{}\n{}\n",
        app_version, cli->version, list_line, cli->error ? cli->error->Message() : "");
  } else {
    out << fmt::format("Codex Desktop: {}\nStatus: not supported\n{}\n{}\n", app_version, list_line,
                       cli.error().Message());
  }
  Error refused("the installed Codex Desktop is not a build this Kestrova supports");
  if (Status w = written(); !w) return Fail(Error::Join({w.error(), refused}));
  return Fail(refused);
}

Result<std::string> RunCodexCLIVersion(const std::string& path) {
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), kVersionTimeout);
  auto r =
      lib::proc::Run(ctx, {.path = path, .args = {path, "--version"}, .env = lib::proc::Environ()},
                     {.stdout_cap = kVersionCap, .stderr_cap = kVersionCap});
  cancel();
  if (!r) return Fail(r.error());
  if (r->interrupted) return Fail(Error::Wrap(*r->interrupted, "run " + path + " --version"));
  if (Status st = r->ExitStatus(); !st) return Fail(st.error());
  return std::string(lib::base::TrimSpace(r->out.data));
}

lib::base::Replaceable<std::function<Result<std::string>(const std::string& path)>>&
CodexCLIVersionSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>(const std::string&)>>(
          RunCodexCLIVersion);
  return *seam;
}

}  // namespace kestrova::cli::codexdesktop
