/*
 * Runs one action word against Codex's system requirements file. The builds action answers before
 * any other setup. The other actions first resolve the running executable, the scope and the serve
 * arguments, and print, install and verify all work from those same three values, so they agree on
 * the document. Removal is also callable without the command and asks two replaceable seams where
 * the file is and whether the process may delete it.
 */
#include "cli/policies/codex_desktop_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "cli/codexdesktop/builds.h"
#include "cli/policytargets/policy_targets.h"
#include "cli/run/launch.h"
#include "internal/config/config.h"
#include "internal/governance/scope.h"
#include "internal/launch/launch.h"
#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace kestrova::cli::policies {

using policytargets::EffectiveUID;
using policytargets::RemoveOwnedPolicyFile;

namespace {

using codexdesktop::CodexDesktopRequirementsForScope;
using codexdesktop::CodexRequirementsLocationSeam;
using codexdesktop::InstallCodexDesktopPolicy;
using codexdesktop::IsKestrovaCodexRequirements;
using codexdesktop::ReportCodexDesktopBuild;
using codexdesktop::ValidateInstalledCodexDesktopPolicyForScope;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

}  // namespace

// The object is allocated once and never deleted, so the returned reference stays valid even
// during static destruction. The default asks for the effective user ID on each call instead of
// caching it.
lib::base::Replaceable<std::function<bool()>>& CodexPolicyPrivilegedSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<bool()>>([] { return EffectiveUID() == 0; });
  return *seam;
}

// The path is located before the privilege check so that the refusal can name the file, and
// nothing is deleted until both have passed. Leaving a file that is not ours counts as success,
// with a notice.
Status RemoveCodexDesktopPolicy(std::ostream& notices) {
  ASSIGN_OR_RETURN(std::string path, CodexRequirementsLocationSeam().Get()(),
                   "locate Codex requirements file");
  if (!CodexPolicyPrivilegedSeam().Get()())
    return Fail(
        fmt::format("removing the Codex Desktop policy deletes {}; {}", path, "run it as root"));
  ASSIGN_OR_RETURN(bool removed, RemoveOwnedPolicyFile(path, IsKestrovaCodexRequirements),
                   "remove Codex Desktop policy");
  struct stat st;
  // A false `removed` alone does not tell an absent file from one left alone, so the path is
  // probed again. lstat does not follow links, so a dangling symlink still counts as present.
  if (!removed && ::lstat(path.c_str(), &st) == 0)
    notices << fmt::format("kestrova: left {} in place: Kestrova did not write it\n", path);
  return Ok();
}

std::unique_ptr<lib::cmdline::Command> NewCodexDesktopPolicyCmd() {
  struct Flags {
    bool force = false;
    std::string scope = "both";
  };
  // Flag parsing and the run closure use these values after this function has returned. The
  // closure's shared_ptr keeps the raw pointers registered below valid.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<lib::cmdline::Command>(lib::cmdline::CommandSpec{
      .use = "codex-desktop-policy <print|install|verify|remove|builds>",
      .short_help = "Manage the system policy required by Kestrova-managed Codex Desktop",
      .long_help =
          "Manage the system policy required by Kestrova-managed Codex Desktop.\n"
          "\n"
          "builds reports the installed Codex Desktop and whether this Kestrova supports\n"
          "its bundled CLI. It exits non-zero only when Codex Desktop is installed and\n"
          "would be refused at launch, so an MDM audit can use it.\n"
          "\n"
          "The policy file is Codex's system requirements file: /etc/codex/requirements.toml\n"
          "on macOS and Linux; on Windows the RequirementsPath value under\n"
          "HKLM\\SOFTWARE\\Policies\\OpenAI\\Codex when set, else\n"
          "%ProgramData%\\OpenAI\\Codex\\requirements.toml. install and remove need root\n"
          "(macOS/Linux) or an elevated process (Windows). Codex Desktop launch runs on\n"
          "macOS, Linux and Windows.",
      .args = lib::cmdline::ExactArgs(1),
      .run = [flags](lib::cmdline::Command& c, const lib::cmdline::Args& args) -> Status {
        const std::string& action = args[0];
        // An MDM audit runs `builds` with whatever else it passes; it
        // answers alone and its failure is the report's, not a usage error.
        if (action == "builds") {
          c.silence_usage = true;
          return ReportCodexDesktopBuild(c.OutOrStdout());
        }
        // This setup also runs for remove and for unknown actions, so a bad --scope fails before
        // the action word is examined.
        ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
        std::string scope = "both";
        if (c.Changed("scope")) {
          const std::string_view given = lib::base::TrimSpace(flags->scope);
          // Only a spelling that Parse returns unchanged is accepted. Anything it would map to
          // another value is refused, not silently applied as a different scope. Surrounding
          // spaces are trimmed first, while the error quotes the text as given.
          if (given != governance::Parse(given).value)
            return Fail(fmt::format("unknown --scope {}; valid values: both, llm, mcp",
                                    lib::base::Quote(flags->scope)));
          scope = std::string(given);
        }
        const config::Config cfg = run::governedRunnerConfig();
        const std::vector<std::string> serve_args = run::serveArgs(cfg);
        if (action == "print") {
          std::ostream& out = c.OutOrStdout();
          out << CodexDesktopRequirementsForScope(self, serve_args, scope);
          out.flush();
          // The flush above forces buffered output out, so a failed write yields an error instead
          // of a truncated document with a zero exit.
          if (!out) return Fail("write standard output");
          return Ok();
        }
        if (action == "install")
          return InstallCodexDesktopPolicy(
              CodexDesktopRequirementsForScope(self, serve_args, scope), flags->force);
        if (action == "verify")
          return ValidateInstalledCodexDesktopPolicyForScope(self, serve_args, scope);
        if (action == "remove") return RemoveCodexDesktopPolicy(c.ErrOrStderr());
        // ExactArgs(1) checks only the count, so an unrecognised word gets this far.
        return Fail("expected one of: print, install, verify, remove, builds");
      },
  });
  cmd->Flags().BoolVar(&flags->force, "force", false,
                       "Replace an existing Codex system requirements file");
  cmd->Flags().StringVar(&flags->scope, "scope", "both",
                         "Tellan governance scope the policy is for: both and mcp share one "
                         "policy; llm omits the Kestrova MCP server identity");
  return cmd;
}

}  // namespace kestrova::cli::policies
