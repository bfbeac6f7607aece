// The governed Codex run's own rules: which of the user's Codex arguments may
// pass (the launch owns the model, sandbox, approvals, folder, configuration
// and features, and no subcommand may leave the governed session), and the
// one config.toml the governed Codex reads.
//
//   RETURN_IF_ERROR(codexrun::ValidateCodexArgs(user_args));
//   std::string toml = codexrun::RuntimeCodexConfig({.Executable = self, ...});
#ifndef KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_
#define KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"

namespace kestrova::codexrun {

// Nothing on success; otherwise the refusal shown to the user. Reads only its
// argument.
lib::base::Status ValidateCodexArgs(const std::vector<std::string>& args);

// A TOML basic string, quotes included: `"` and `\` escaped, control
// characters as TOML's escapes (\uXXXX where it has no short one), invalid
// UTF-8 as U+FFFD, everything else as it is.
std::string TomlQuote(std::string_view text);

struct CodexConfigInputs {
  std::string Executable;              // this program, the gateway's command
  std::string Workspace;               // the trusted project folder
  std::vector<std::string> ServeArgs;  // --product P --env E serve
  std::string ProviderBaseURL;         // empty: Codex's own OpenAI sign-in
  std::string Model;                   // written only with a provider base address
  runtimecaps::RuntimeCapabilities Capabilities;
  std::string Harness;  // empty: no KESTROVA_HARNESS line
};

// The whole file; the caller writes it as config.toml with mode 0600.
std::string RuntimeCodexConfig(const CodexConfigInputs& in);

}  // namespace kestrova::codexrun

#endif  // KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_
