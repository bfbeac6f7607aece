// What the terraform tools share inside the folder: one run of the program
// and the readers of its machine-readable output.
#ifndef KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_INTERNAL_H_
#define KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::embedded::terraform::internal {

// One finished run.
struct Ran {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs `binary` with `args` in `dir` under kRunTimeout and the caller's
// context. Fails when the program is unknown or cannot start, when the
// deadline ends it ("terraform timed out after 30m0s"), or when an output
// passes kOutputCap.
base::Result<Ran> Run(const base::Context& ctx, const std::string& binary, const std::string& dir,
                      const std::vector<std::string>& args);

// The working folder of a call: "working_dir", else the current folder. It
// must be an existing folder.
base::Result<std::string> WorkingDir(const Json& args);

// A word that goes onto terraform's command line as a value: not empty, no
// leading "-" (it would be read as an option), no control characters.
base::Status CheckWord(std::string_view key, std::string_view value);

// The records of `plan -json`'s stream of JSON lines: "changes" (address,
// action, resource_type), "drift", "summary" (add, change, import, remove),
// "diagnostics" (severity, summary, detail). Lines that are not JSON
// objects are skipped.
Json ReadPlanStream(std::string_view text);
// The diagnostics of a -json stream, joined as text for an error.
std::string DiagnosticsText(const Json& plan);
// `workspace list`: {"current": name, "workspaces": [names]}.
Json ReadWorkspaces(std::string_view text);
// One address per line of `state list`.
std::vector<std::string> ReadLines(std::string_view text);
// The resource with `address` in `show -json`'s state, searched through the
// root module and its child modules; null when absent.
Json FindResource(const Json& state, const std::string& address);

}  // namespace kestrova::embedded::terraform::internal

#endif  // KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_INTERNAL_H_
