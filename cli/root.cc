#include <filesystem>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "cli/claudedesktop/launch.h"
#include "cli/claudedesktop/session.h"
#include "cli/policies/claude_policy.h"
#include "cli/claudedesktop/token_renewal.h"
#include "cli/policies/codex_desktop_policy.h"
#include "cli/codexdesktop/session.h"
#include "cli/policies/copilot_policy.h"
#include "cli/policies/cursor_policy.h"
#include "cli/cli.h"
#include "cli/desktopcommon/context_credential.h"
#include "cli/claudedesktop/sweep.h"
#include "cli/internal.h"
#include "cli/kilo/desktop_session.h"
#include "cli/kilo/vscode_launch.h"
#include "cli/localmcp/local_mcp.h"
#include "cli/maintenance.h"
#include "cli/run/run.h"
#include "cli/serve/serve.h"
#include "internal/config/config.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/provider/debug.h"
#include "internal/wrapscripts/wrapscripts.h"

namespace kestrova::cli {

using codexdesktop::NewCodexDesktopSessionCmd;
using codexdesktop::RunCodexDesktop;
using desktopcommon::NewDesktopCredentialCmd;
using kilo::NewKiloDesktopSessionCmd;
using kilo::NewKiloVSCodeSessionCmd;
using kilo::runKiloDesktop;
using kilo::runKiloVSCode;

using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

std::string& invocationName() {
  static std::string* v = new std::string("kestrova");
  return *v;
}

std::unique_ptr<Command> newVersionCmd(const std::string& build_version) {
  return std::make_unique<Command>(CommandSpec{
      .use = "version",
      .short_help = "Print version",
      .run = [build_version](Command& cmd, const Args&) -> Status {
        cmd.OutOrStderr() << versionLine(build_version) << "\n";
        return Ok();
      },
  });
}

}  // namespace

void BlankSecretArguments(int argc, char** argv) {
  static constexpr std::string_view kSecretOptions[] = {"--client-secret"};
  auto blank = [](char* p) {
    for (; *p != '\0'; ++p) *p = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    for (std::string_view name : kSecretOptions) {
      if (arg == name) {
        // The value is the next argument, whatever it looks like.
        if (i + 1 < argc) blank(argv[++i]);
        break;
      }
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        blank(argv[i] + name.size() + 1);
        break;
      }
    }
  }
}

void SetInvocationName(std::string name) { invocationName() = std::move(name); }

std::string versionLine(const std::string& version) {
  if (ReleaseText().empty()) return version;
  return fmt::format("{} (cli release {})", version, ReleaseText());
}

void ensureWrapScripts() {
  std::string name = std::filesystem::path(invocationName()).filename().string();
  auto exe = wrapscripts::EnsureLatestSymlink(config::DefaultVersionsDir(), name);
  if (!exe.has_value()) return;
  (void)wrapscripts::EnsureWrapScripts(config::DefaultScriptsDir(), *exe);
}

std::unique_ptr<Command> NewRootCmd(const std::string& build_version) {
  GlobalOptions& g = Globals();
  auto root = std::make_unique<Command>(CommandSpec{
      .use = "kestrova",
      .short_help = "Kestrova CLI \u2014 universal tool gateway for AI agents",
      .persistent_pre_run = [&g](Command&, const Args&) -> Status {
        if (g.debug || g.verbose) provider::SetDebug();
        if (!g.stdio) ensureWrapScripts();
        return Ok();
      },
      .run = [&g](Command& cmd, const Args&) -> Status {
        if (!g.stdio) {
          cmd.OutOrStdout() << cmd.HelpString();
          return Ok();
        }
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        return serve::runServe(cmd, cfg);
      },
  });
  installM2MSyncHook();
  claudedesktop::InstallClaudeTokenRenewal();
  gateway::SetProgramVersion(CLIVersion());
  root->Flags().BoolVar(&g.stdio, "stdio", false, "Run as stdio MCP server");
  serve::registerM2MFlags(*root);
  serve::registerFirstClassFlags(*root);
  serve::registerClusterCredsFlags(*root);
  serve::registerGCPSAKeyFlags(*root);

  lib::cmdline::FlagSet& pf = root->PersistentFlags();
  pf.StringVar(&g.env, "env", "", "Environment (prod, dev, local)");
  pf.StringVar(&g.product, "product", "", "Deployment (kestrova, qorl). Also via KESTROVA_PRODUCT");
  pf.BoolVar(&g.verbose, "verbose", false, "Verbose output").Short('v');
  pf.BoolVar(&g.debug, "debug", false,
             "Verbose remote MCP transport/auth diagnostics (URL, HTTP status, auth header). "
             "Also via KESTROVA_DEBUG=1");
  pf.StringVar(&g.gcp_project, "gcp-project", "",
               "GCP project ID for resolving secrets from Secret Manager (headless gateway "
               "credential, cluster credentials, --gcp-sa-key-secret service-account key)");
  pf.StringVar(&g.llm_gateway_url, "llm-gateway-url", "",
               "Override the LLM gateway base URL (default "
               "https://app.kestrova.ai/api/llm-gateway/v1)");
  pf.StringVar(&g.llm_gateway_model, "llm-gateway-model", "",
               "Override the LLM gateway model (defaults to the model stored in the GCP secret)");
  pf.StringVar(&g.llm_gateway_secret, "llm-gateway-secret", "",
               "GCP secret name holding the LLM gateway {api_key, model} config; required for "
               "the --gcp-project gateway path (no default)");

  root->AddCommand(serve::newServeCmd());
  root->AddCommand(run::newRunCmd());
  root->AddCommand(newAuthCmd());
  root->AddCommand(newSyncCmd());
  root->AddCommand(newConfigCmd());
  root->AddCommand(newLicensesCmd());
  root->AddCommand(newVersionCmd(build_version));
  root->AddCommand(newRekeyCmd());
  root->AddCommand(localmcp::newLocalMcpCmd());
  root->AddCommand(newSessionsCmd());
  root->AddCommand(newMemoryCmd());
  root->AddCommand(newSkillsCmd());
  root->AddCommand(newDoctorCmd(build_version));
  root->AddCommand(newUpdateCmd(build_version));
  root->AddCommand(newUpdateGUICmd(build_version));
  root->AddCommand(newManifestCmd());
  root->AddCommand(newListCmd());
  root->AddCommand(newToolsCmd());
  root->AddCommand(newMcpCmd());
  root->AddCommand(claudedesktop::NewClaudeDesktopSweepCmd());
  root->AddCommand(NewDesktopCredentialCmd());
  root->AddCommand(claudedesktop::NewClaudeDesktopSessionCmd());
  root->AddCommand(NewKiloDesktopSessionCmd());
  root->AddCommand(NewKiloVSCodeSessionCmd());
  root->AddCommand(policies::NewClaudePolicyCmd());
  root->AddCommand(policies::NewCodexDesktopPolicyCmd());
  root->AddCommand(NewCodexDesktopSessionCmd());
  root->AddCommand(policies::NewCopilotPolicyCmd());
  root->AddCommand(policies::NewCursorPolicyCmd());
  run::runPreflight() = claudedesktop::SweepDesktopProfileQuietly;
  run::runLaunchers().claude_desktop = claudedesktop::RunClaudeDesktop;
  run::runLaunchers().codex_desktop = RunCodexDesktop;
  run::runLaunchers().kilo_desktop = runKiloDesktop;
  run::runLaunchers().kilo_vscode = runKiloVSCode;
  return root;
}

}  // namespace kestrova::cli
