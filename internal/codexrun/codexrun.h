// The governed Codex run's own rules: which of the user's Codex arguments may
// pass (the launch owns the model, sandbox, approvals, folder, configuration
// and features, and no subcommand may leave the governed session), and the
// one config.toml the governed Codex reads.
//
//   RETURN_IF_ERROR(codexrun::ValidateCodexArgs(user_args));
//   std::string toml = codexrun::RuntimeCodexConfig({.Executable = self, ...});
#ifndef KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_
#define KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gatewaycred/gatewaycred.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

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
  // The launch's own folder (its Codex home, the broker secret), which the
  // agent's commands may not read; empty: none.
  std::string RuntimeDir;
};

// "workspace-write" for a read-write or client-default envelope, else
// "read-only": config.toml's sandbox and the --sandbox argument.
std::string CodexSandboxMode(const runtimecaps::RuntimeCapabilities& caps);

// The whole file; the caller writes it as config.toml with mode 0600.
std::string RuntimeCodexConfig(const CodexConfigInputs& in);

// The Git repository root of `dir` (a folder whose ".git" is a file, or a
// ".git" folder holding HEAD), or `dir` itself when there is none.
lib::base::Result<std::string> CodexProjectRoot(const std::string& dir);
// Refuses a workspace where Codex would load a project configuration of its
// own: .codex/config.toml in it or any folder up to its repository root, the
// home folder's personal one included.
lib::base::Status RejectCodexProjectConfig(const std::string& workspace);

// Runs `codex debug models --bundled` (10 seconds at most) with exactly
// `env`; what it printed. Replaceable for tests.
using CatalogReader = std::function<lib::base::Result<std::string>(
    const lib::base::Context&, const std::string& codex, const std::vector<std::string>& env)>;
CatalogReader& InstalledCodexCatalogReader();
// How long the default reader lets `codex debug models --bundled` run
// (10 s); tests shorten it.
lib::base::Replaceable<std::chrono::nanoseconds>& CatalogReadLimitSeam();
// The catalogue of the installed codex, read with `codex_home` as its home.
lib::base::Result<std::string> ReadInstalledCodexCatalog(const lib::base::Context& ctx,
                                                         const std::string& codex,
                                                         const std::string& codex_home);
// The wanted names the catalogue lists as usable through the Responses API,
// in the wanted order, each once.
lib::base::Result<std::vector<std::string>> CodexCatalogModels(
    std::string_view catalog, const std::vector<std::string>& wanted);
// Nothing when `model` is listed and usable through the Responses API.
lib::base::Status ValidateCodexCatalogModelData(std::string_view catalog, const std::string& model);

// The slugs usable through the Responses API, in catalogue order, empty
// slugs left out, repeats kept.
lib::base::Result<std::vector<std::string>> CodexLaunchCatalogModels(std::string_view catalog);
// The credential request's catalogue members (codex_catalog_models, and
// codex_custom_names true) as JSON texts, read from the installed `codex`
// with a private home removed afterwards; none when it cannot be read or
// lists no usable model. Never fails.
std::vector<std::pair<std::string, std::string>> CodexCatalogRequestFields(
    const lib::base::Context& ctx, const std::string& codex);

// The catalogue with every model calling tools directly: tool_mode removed
// (supports_search_tool false where it was set) and the instruction lines
// that mention code mode dropped. Other members are kept as they were.
struct DirectToolCatalog {
  std::string text;
  int switched = 0;  // models that were in code mode
};
lib::base::Result<DirectToolCatalog> DirectToolCodexCatalog(std::string_view catalog);
// Only the first supported entry of `pinned` and of each allowed model, in
// that order; fails when `pinned` has none.
lib::base::Result<std::string> RestrictCodexCatalogToModels(std::string_view catalog,
                                                            const std::vector<std::string>& models,
                                                            const std::string& pinned);
// DirectToolCodexCatalog written as codex-model-catalog-<pid>.json in `dir`,
// mode 0600.
struct WrittenCatalog {
  std::string path;
  int switched = 0;
};
lib::base::Result<WrittenCatalog> WriteDirectToolCodexCatalog(std::string_view catalog,
                                                              const std::string& dir);

// The catalogue with an entry appended for each route whose alias it does
// not list yet: a copy of the supported entry of its upstream model, else of
// the catalogue's generic entry cut to what an unknown model can do. The
// bytes as given when nothing was added.
lib::base::Result<std::string> AddCodexRouteModels(
    std::string_view catalog, const std::vector<gatewaycred::CodexRouteModel>& routes);

}  // namespace kestrova::codexrun

#endif  // KESTROVA_INTERNAL_CODEXRUN_CODEXRUN_H_
