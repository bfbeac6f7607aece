// Entry of the kestrova command-line program.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/codexdesktop/proxy.h"
#include "cli/kilo/desktop_shim.h"

#ifndef KESTROVA_BUILD_VERSION
#define KESTROVA_BUILD_VERSION "dev"
#endif
#ifndef KESTROVA_CLI_RELEASE
#define KESTROVA_CLI_RELEASE ""
#endif

int main(int argc, char** argv) {
  using namespace kestrova;
  // Run as Codex Desktop's CLI, the program is the proxy and nothing else.
  if (argc > 0) {
    auto proxy = cli::codexdesktop::MaybeRunCodexDesktopProxy(argv[0], {argv + 1, argv + argc});
    if (proxy.handled) return proxy.code;
  }
  cli::SetBuildVersion(KESTROVA_BUILD_VERSION);
  cli::SetReleaseText(KESTROVA_CLI_RELEASE);
  if (argc > 0) cli::SetInvocationName(argv[0]);
  // Started by Kilo Desktop as its sidecar: become the governed real kilo.
  if (auto shim = cli::kilo::MaybeRunKiloDesktopShim(
          std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
      shim.handled) {
    return shim.exit_code;
  }
  auto root = cli::NewRootCmd(cli::BuildVersion());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A secret on the command line is readable by every local process (the
  // agent's commands among them) until it is overwritten.
  cli::BlankSecretArguments(argc, argv);
  return root->Execute(args).has_value() ? 0 : 1;
}
