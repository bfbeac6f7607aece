// A fake Claude.app under a test root, for the desktop tests: an Info.plist
// with the version and build asked for, and the stand-in program
// (claude_standin.cc) copied, not linked, to Contents/MacOS/Claude, so its
// command line begins with the bundle path and /proc/<pid>/exe names it.
//
//   ASSIGN_OR_RETURN(auto contents, MakeFakeClaudeApp(root, {.version = "3.1623.0"}));
//   WriteStandInOrders(contents, "record /tmp/rec\n");
//
// Assets are written by the test; PackAsar packs a folder with the real
// @electron/asar packer of test/peers.
#ifndef KESTROVA_TEST_DESKTOP_FAKE_CLAUDE_APP_H_
#define KESTROVA_TEST_DESKTOP_FAKE_CLAUDE_APP_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::test::desktop {

struct ClaudeAppSpec {
  std::string version = "3.1623.0";
  std::string build = "1623";
};

// <root>/Applications/Claude.app laid out as above; returns its Contents
// folder.
lib::base::Result<std::filesystem::path> MakeFakeClaudeApp(const std::filesystem::path& root,
                                                           const ClaudeAppSpec& spec = {});

// The orders the stand-in reads when it starts (see claude_standin.cc).
void WriteStandInOrders(const std::filesystem::path& contents, const std::string& orders);

// The order that makes the stand-in act as Claude Desktop's client on its
// entry (models, one streamed message, the MCP server's tools), with the
// script and the node modules of this tree.
std::string StandInClientOrder();

// Packs `folder` into `archive`; files whose base name matches the glob
// `unpack` are stored in "<archive>.unpacked".
lib::base::Status PackAsar(const std::filesystem::path& folder,
                           const std::filesystem::path& archive, const std::string& unpack = "");

// The lines of the record the stand-in `pid` writes into `dir`, waiting up
// to ten seconds for it.
lib::base::Result<std::vector<std::string>> WaitForStandInRecord(const std::filesystem::path& dir,
                                                                 pid_t pid);

}  // namespace kestrova::test::desktop

#endif  // KESTROVA_TEST_DESKTOP_FAKE_CLAUDE_APP_H_
