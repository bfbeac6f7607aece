// A fake ChatGPT.app under a test root, for the Codex Desktop tests: an
// Info.plist with the version and build asked for, the stand-in script
// (codex_standin.sh) as its executable, and at the bundled CLI's location a
// wrapper that runs a real Codex CLI of test/peers in a private mount
// namespace whose /etc/codex is the test root's, so the machine's /etc is
// never read or changed. The wrapper needs root.
//
//   ASSIGN_OR_RETURN(auto contents, MakeFakeCodexApp(root, {.cli = "codex-0169"}));
//   WriteCodexStandInOrders(contents, "record /tmp/rec\nexit 0\n");
#ifndef KESTROVA_TEST_DESKTOP_CODEX_APP_H_
#define KESTROVA_TEST_DESKTOP_CODEX_APP_H_

#include <filesystem>
#include <string>

#include "lib/base/result.h"

namespace kestrova::test::desktop {

struct CodexAppSpec {
  std::string version = "26.1";
  std::string build = "42";
  std::string cli = "codex-0169";  // a package folder of test/peers/node_modules
};

// <root>/Applications/ChatGPT.app laid out as above, and the folder
// <root>/etc/codex; returns the bundle's Contents folder.
lib::base::Result<std::filesystem::path> MakeFakeCodexApp(const std::filesystem::path& root,
                                                          const CodexAppSpec& spec = {});

// The real CLI of `package`, or "" when test/peers does not hold it.
std::string CodexPeerCLI(const std::string& package);

// The orders the stand-in reads when it starts (see codex_standin.sh).
void WriteCodexStandInOrders(const std::filesystem::path& contents, const std::string& orders);

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_CODEX_APP_H_
