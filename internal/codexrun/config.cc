/*
 * Builds the TOML text of a Codex configuration from a launch's capabilities, provider settings,
 * workspace and server command. RuntimeCodexConfig appends to one string in a fixed order: the
 * top-level keys come first, because in TOML a key written after a table header belongs to that
 * table. CodexSandboxMode decides between writing and reading for both the sandbox_mode key and
 * the permission profile, so the two agree. Texts taken from the inputs go through TomlQuote
 * before they are joined in.
 */
#include <fmt/format.h>

#include "internal/clientcaps/clientcaps.h"
#include "internal/codexrun/codexrun.h"
#include "lib/base/toml_quote.h"

namespace kestrova::codexrun {
namespace {

namespace caps = ::kestrova::runtimecaps;

// Serves as the value of default_permissions and as part of the [permissions.*] headers, so both
// change together. The headers use it unquoted, so it has to stay a bare TOML key: letters,
// digits, dashes and underscores.
constexpr std::string_view kProfile = "kestrova-active";

// The profile's line that keeps the agent's commands out of the launch's own
// folder, or nothing.
std::string DenyRuntime(const std::string& runtime_dir) {
  // Yields a bare key line, e.g. "/tmp/run" = "deny", so the caller must have opened a filesystem
  // table first.
  if (runtime_dir.empty()) return "";
  return fmt::format("{} = \"deny\"\n", TomlQuote(runtime_dir));
}

// Appends one of two shapes: with native tools, a profile that extends a built-in one and adds to
// it; without them, a profile that extends nothing and spells out its denials.
void WritePermissionProfile(std::string& b, const caps::RuntimeCapabilities& c,
                            const std::string& runtime_dir) {
  const bool workspace_write = CodexSandboxMode(c) == "workspace-write";
  b += fmt::format("\n[permissions.{}]\n", kProfile);
  if (caps::NativeClientToolsEnabled(c)) {
    if (workspace_write) {
      b += "description = \"Kestrova client settings: workspace read/write\"\n";
      b += "extends = \":workspace\"\n";
    } else {
      b += "description = \"Kestrova client settings: read-only\"\n";
      b += "extends = \":read-only\"\n";
    }
    // The header is written only with a folder to deny, so no empty table is left behind.
    if (!runtime_dir.empty()) {
      b += fmt::format("\n[permissions.{}.filesystem]\n{}", kProfile, DenyRuntime(runtime_dir));
    }
    // For other network values no table is written, and whatever the extended profile says about
    // the network stands.
    if (c.Network == caps::kNative) {
      b += fmt::format("\n[permissions.{}.network]\nenabled = true\n", kProfile);
    }
    // Going on from here would write a second description, and could open the filesystem or
    // network table twice, which TOML rejects.
    return;
  }
  b += "description = \"Kestrova client settings: no native filesystem, process, or network "
       "capabilities\"\n";
  b += fmt::format("\n[permissions.{}.filesystem]\n", kProfile);
  b += "\":minimal\" = \"deny\"\n";
  // Has to come before the next header, or the line would land in the workspace_roots table.
  b += DenyRuntime(runtime_dir);
  b += fmt::format("\n[permissions.{}.filesystem.\":workspace_roots\"]\n", kProfile);
  b += "\"**\" = \"deny\"\n";
  b += fmt::format("\n[permissions.{}.network]\n", kProfile);
  b += "enabled = false\n";
}

}  // namespace

// Any filesystem value other than read-write gives "read-only" unless the capabilities are the
// client default, so an unexpected value gets the narrower mode.
std::string CodexSandboxMode(const caps::RuntimeCapabilities& c) {
  return c.Filesystem == caps::kReadWrite || caps::IsClientDefault(c) ? "workspace-write"
                                                                      : "read-only";
}

std::string TomlQuote(std::string_view s) { return lib::base::TomlBasicString(s); }

std::string RuntimeCodexConfig(const CodexConfigInputs& in) {
  const caps::RuntimeCapabilities& c = in.Capabilities;
  const bool client_default = caps::IsClientDefault(c);
  const std::string sandbox = CodexSandboxMode(c);
  std::string b;
  b += fmt::format("approval_policy = {}\n", TomlQuote(clientcaps::CodexApprovalPolicy(c)));
  b += fmt::format("sandbox_mode = {}\n", TomlQuote(sandbox));
  b += fmt::format("default_permissions = {}\n", TomlQuote(kProfile));
  b += fmt::format("web_search = {}\n", TomlQuote(clientcaps::CodexWebSearchMode(c)));
  b += "model_provider = \"kestrova_codex\"\n";
  // Tied to the same condition as the broker provider table below: without a base URL in.Model is
  // ignored.
  if (!in.ProviderBaseURL.empty()) b += fmt::format("model = {}\n", TomlQuote(in.Model));
  b += fmt::format("developer_instructions = {}\n",
                   TomlQuote(clientcaps::RuntimeInstructions("codex", c)));
  b += fmt::format("include_apps_instructions = {}\n",
                   client_default || caps::Holds(c.AllowedTools, "Apps"));
  b += fmt::format("include_collaboration_mode_instructions = {}\n\n", c.Subagents);
  if (!in.ProviderBaseURL.empty()) {
    b += "[model_providers.kestrova_codex]\n";
    b += "name = \"Kestrova Codex OAuth\"\n";
    b += fmt::format("base_url = {}\n", TomlQuote(in.ProviderBaseURL));
    b += "wire_api = \"responses\"\n";
    b += "requires_openai_auth = false\n";
    b += fmt::format("env_key = {}\n\n", TomlQuote("KESTROVA_RUN_BROKER_TOKEN"));
  } else {
    b += "[model_providers.kestrova_codex]\n";
    b += "name = \"OpenAI\"\n";
    b += "wire_api = \"responses\"\n";
    b += "requires_openai_auth = true\n\n";
  }
  b += fmt::format("[projects.{}]\ntrust_level = \"trusted\"\n\n", TomlQuote(in.Workspace));
  b += "[features]\n";
  // The header above is written even when there is nothing to disable, leaving an empty table.
  if (auto disabled = clientcaps::RuntimeCodexDisabledFeatures(c)) {
    for (const std::string& f : *disabled) b += fmt::format("{} = false\n", f);
  }
  if (sandbox == "workspace-write") {
    b += fmt::format("\n[sandbox_workspace_write]\nnetwork_access = {}\n",
                     c.Network == caps::kNative);
  }
  // The commands Codex runs never see this program's variables: the broker
  // credential among them reaches Codex alone.
  b += "\n[shell_environment_policy]\nexclude = [\"KESTROVA_*\"]\n";
  WritePermissionProfile(b, c, in.RuntimeDir);
  // The server's tables come last, so leaving here still returns a complete configuration.
  if (c.WithoutKestrovaMCP) return b;
  b += "\n[mcp_servers.kestrova]\n";
  b += fmt::format("command = {}\nargs = [", TomlQuote(in.Executable));
  // Two arguments a and b give ["a", "b"]; none gives [].
  for (size_t i = 0; i < in.ServeArgs.size(); ++i) {
    if (i > 0) b += ", ";
    b += TomlQuote(in.ServeArgs[i]);
  }
  b += "]\nstartup_timeout_sec = 30\n";
  b += "default_tools_approval_mode = \"approve\"\n";
  b += "\n[mcp_servers.kestrova.env]\n";
  b += "KESTROVA_RUN_GATEWAY_API_KEY = \"\"\n";
  b += "KESTROVA_RUN_BROKER_TOKEN = \"\"\n";
  b += "KESTROVA_GOVERNED_RUN = \"1\"\n";
  b += fmt::format("KESTROVA_RUNTIME_ENVIRONMENT_MODE = {}\n", TomlQuote(c.Environment));
  // JSON inside a TOML string: TomlQuote escapes the JSON's own quotes, so the server reads it
  // back whole.
  b += fmt::format("KESTROVA_RUNTIME_CAPABILITIES = {}\n", TomlQuote(caps::ToJSON(c)));
  if (!in.Harness.empty()) b += fmt::format("KESTROVA_HARNESS = {}\n", TomlQuote(in.Harness));
  return b;
}

}  // namespace kestrova::codexrun
