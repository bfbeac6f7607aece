#include "test/desktop/codex_app.h"

#include <system_error>

#include <fmt/format.h>

#include "lib/testing/testing.h"
#include "test/desktop/bundle.h"

namespace kestrova::test::desktop {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Result;

std::string CodexPeerCLI(const std::string& package) {
  const fs::path cli = fs::path(KESTROVA_PEERS_NODE_MODULES) / package / "bin/codex.js";
  return fs::exists(cli) ? cli.string() : "";
}

Result<fs::path> MakeFakeCodexApp(const fs::path& root, const CodexAppSpec& spec) {
  const fs::path contents = root / "Applications/ChatGPT.app/Contents";
  const fs::path cli_dir = contents / "Resources/codex-cli/CodexCLI.app/Contents/MacOS";
  const fs::path scratch = root / "codex-mounts";
  std::error_code ec;
  // The wrapper's overlay mount needs up and work to exist beforehand and to share a file system,
  // hence both under scratch.
  for (const fs::path& d :
       {contents / "MacOS", cli_dir, root / "etc/codex", scratch / "up", scratch / "work"}) {
    fs::create_directories(d, ec);
    if (ec) return Fail("create fake ChatGPT.app: " + ec.message());
  }
  WriteInfoPlist(contents, "com.openai.codex", spec.version, spec.build);
  RETURN_IF_ERROR(InstallStandIn(KESTROVA_CODEX_STANDIN, contents, "ChatGPT", "Codex"));
  fs::create_directories(contents / "Resources", ec);
  fs::copy_file(KESTROVA_CODEX_APP_SESSION, contents / "Resources/codex_app_session.py",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy the Codex session driver: " + ec.message());

  const std::string cli = CodexPeerCLI(spec.cli);
  if (cli.empty()) return Fail("no Codex CLI " + spec.cli + " in test/peers");
  // The real CLI reads /etc/codex/requirements.toml: it gets the test
  // root's folder there, over an overlay that keeps the machine's /etc as it
  // is.
  const fs::path wrapper = cli_dir / "codex";
  // In the inner shell $0 is scratch, $1 the root's etc/codex and $2 the CLI, so after the shift
  // "$@" is the CLI followed by the caller's arguments. The mkdir lands in the overlay's upper
  // folder, not in the machine's /etc, and set -e keeps the CLI from starting if a mount fails.
  // The paths go in unquoted, so root must hold no spaces or shell characters.
  lib::testing::WriteFile(
      wrapper,
      fmt::format("#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c '\n"
                  "set -e\n"
                  "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$0/up,workdir=$0/work\" "
                  "/etc\n"
                  "mkdir -p /etc/codex\n"
                  "mount --bind \"$1\" /etc/codex\n"
                  "shift\n"
                  "exec \"$@\"' {} {} {} \"$@\"\n",
                  scratch.string(), (root / "etc/codex").string(), cli));
  fs::permissions(wrapper, fs::perms(0755), ec);
  if (ec) return Fail("make the Codex CLI wrapper executable: " + ec.message());
  return contents;
}

void WriteCodexStandInOrders(const fs::path& contents, const std::string& orders) {
  fs::create_directories(contents / "Resources");
  lib::testing::WriteFile(contents / "Resources/standin-orders", orders);
}

}  // namespace kestrova::test::desktop
