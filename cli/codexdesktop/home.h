// The Codex home of a governed Codex Desktop launch. When the organisation
// lets the client keep native tools, the home is a link into a history
// folder kept per signed-in identity (root/<host>/<organisation>/<user>/
// "gateway"), held by one launch at a time through the folder's lock and an
// owner record "launch.json" that lets the next launch close what a crashed
// one left running. Otherwise the home is a plain folder of the launch.
//
//   ASSIGN_OR_RETURN(CodexDesktopRelease release, PrepareCodexDesktopHome(request));
//   ...  // the application runs; its runtime folder is removed
//   release();
//
// The release step must run once on every way out of the launch; calling it
// again does nothing. The history root is a seam. Functions here may be
// called from any thread; a release step belongs to its launch.
#ifndef KESTROVA_CLI_CODEXDESKTOP_HOME_H_
#define KESTROVA_CLI_CODEXDESKTOP_HOME_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::codexdesktop {

// Gives back what the launch took; may do nothing.
using CodexDesktopRelease = std::function<void()>;

struct CodexDesktopHomeRequest {
  std::string codexHome;   // the path the application's CODEX_HOME names
  std::string runtimeDir;  // this launch's runtime folder
  std::string apiURL;      // the configured platform API URL
  // The platform access token; its failure only means no history is kept.
  std::function<lib::base::Result<std::string>()> token;
  std::ostream* notices = nullptr;
  runtimecaps::RuntimeCapabilities capabilities;
};

// Makes the Codex home: a plain 0700 folder, or a link to the history
// folder's "codex-home" once that folder is claimed.
lib::base::Result<CodexDesktopRelease> PrepareCodexDesktopHome(const CodexDesktopHomeRequest& req);

// root/<environment>/<organization>/<user>/gateway for the token's identity
// (read without checking its signature). Creates nothing.
lib::base::Result<std::string> CodexDesktopHistoryDir(const std::string& root,
                                                      std::string_view api_url,
                                                      std::string_view token);
// `text` trimmed, each character outside [A-Za-z0-9._-] replaced by "_";
// "" when nothing or only dots remain.
std::string CodexDesktopHistorySegment(std::string_view text);

// Takes the history folder for this launch: refuses while another launch
// holds it, closes what a crashed holder left, records this launch and
// resets the transients of the history Codex home.
lib::base::Result<CodexDesktopRelease> ClaimCodexDesktopHistory(const std::string& history,
                                                                const std::string& runtime,
                                                                std::ostream& notices);

// Removes "ipc", "auth.json" and "shell_snapshots" of `home` (links are
// removed, never followed); the first failure stops.
lib::base::Status RemoveCodexDesktopHistoryTransients(const std::string& home);

// A clean "/tmp/kvcd-<something>": the only runtime folder an owner record
// may make us act on.
bool IsCodexDesktopRuntimeDir(std::string_view path);

// "codex-desktop" in the user's data folder.
lib::base::Result<std::string> DefaultCodexDesktopHistoryRoot();
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>&
CodexDesktopHistoryRootSeam();

// Marks onboarding done in ".codex-global-state.json" of `home`, keeping
// every other member; `account_id` may be "".
lib::base::Status WriteCodexDesktopGlobalState(const std::string& home, std::string_view account_id,
                                               std::chrono::system_clock::time_point now);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_HOME_H_
