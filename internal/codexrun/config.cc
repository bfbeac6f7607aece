#include <fmt/format.h>

#include "internal/clientcaps/clientcaps.h"
#include "internal/codexrun/codexrun.h"

namespace kestrova::codexrun {
namespace {

namespace caps = ::kestrova::runtimecaps;

constexpr std::string_view kProfile = "kestrova-active";

// The UTF-8 sequence at s[i] and its length, or 0 when it is not one.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (n <= 1 || i + n > s.size()) return n == 1 ? 1 : 0;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void WritePermissionProfile(std::string& b, const caps::RuntimeCapabilities& c) {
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
    if (c.Network == caps::kNative) {
      b += fmt::format("\n[permissions.{}.network]\nenabled = true\n", kProfile);
    }
    return;
  }
  b += "description = \"Kestrova client settings: no native filesystem, process, or network "
       "capabilities\"\n";
  b += fmt::format("\n[permissions.{}.filesystem]\n", kProfile);
  b += "\":minimal\" = \"deny\"\n";
  b += fmt::format("\n[permissions.{}.filesystem.\":workspace_roots\"]\n", kProfile);
  b += "\"**\" = \"deny\"\n";
  b += fmt::format("\n[permissions.{}.network]\n", kProfile);
  b += "enabled = false\n";
}

}  // namespace

std::string CodexSandboxMode(const caps::RuntimeCapabilities& c) {
  return c.Filesystem == caps::kReadWrite || caps::IsClientDefault(c) ? "workspace-write"
                                                                      : "read-only";
}

std::string TomlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceLength(s, i);
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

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
  if (auto disabled = clientcaps::RuntimeCodexDisabledFeatures(c)) {
    for (const std::string& f : *disabled) b += fmt::format("{} = false\n", f);
  }
  if (sandbox == "workspace-write") {
    b += fmt::format("\n[sandbox_workspace_write]\nnetwork_access = {}\n",
                     c.Network == caps::kNative);
  }
  WritePermissionProfile(b, c);
  if (c.WithoutKestrovaMCP) return b;
  b += "\n[mcp_servers.kestrova]\n";
  b += fmt::format("command = {}\nargs = [", TomlQuote(in.Executable));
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
  b += fmt::format("KESTROVA_RUNTIME_CAPABILITIES = {}\n", TomlQuote(caps::ToJSON(c)));
  if (!in.Harness.empty()) b += fmt::format("KESTROVA_HARNESS = {}\n", TomlQuote(in.Harness));
  return b;
}

}  // namespace kestrova::codexrun
