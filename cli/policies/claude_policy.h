// `kestrova claude-policy`: the device policy that lets Claude Code and
// Claude Desktop run only through a governed launch. Root installs Claude
// Code's machine-wide managed settings, whose hooks run `claude-policy
// hook` at every session start and prompt, and has the target user write
// the Claude Desktop fallback profile (a dead gateway behind a locked
// chooser).
//
//   RETURN_IF_ERROR(InstallClaudePolicy(std::cerr, /*force=*/false));
//   WriteClaudePolicySection(out);   // the doctor's lines
//
// Documents are rendered byte for byte the same by every run of one build,
// and an installed file is ours only when it holds exactly what some build
// rendered.
#ifndef KESTROVA_CLI_POLICIES_CLAUDE_POLICY_H_
#define KESTROVA_CLI_POLICIES_CLAUDE_POLICY_H_

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cli/claudedesktop/profile.h"
#include "cli/common/policy_file.h"
#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::policies {

// The hook's refusal, also the fallback profile's banner.
inline constexpr std::string_view kClaudePolicyRefusal =
    "Kestrova: this Mac runs Claude only through Kestrova. Start Claude Code with `kestrova run "
    "claude`, or Claude Desktop and Claude Code from the Kestrova menu-bar app (Tellan).";
inline constexpr std::string_view kPromptNotSent = " This prompt was not sent.";

std::unique_ptr<lib::cmdline::Command> NewClaudePolicyCmd();

// ---- The hook ---------------------------------------------------------------

// True when `pid` or one of its first 64 ancestors (pid itself first) runs
// a governed kestrova executable; both sides are compared with links
// resolved, and a relative executable path never matches.
bool LaunchedByGovernedKestrova(pid_t pid);
// Why the launcher at `path` governs nothing, "" when it does: it must
// resolve to a program, and on Linux to one that only root may change, in
// folders (and below a link's own folder) that only root may change, up to
// "/" (up to the test root in test builds). A per-user install fails this.
std::string GovernedLauncherProblem(const std::string& path);
// Reads the hook's input (at most 1 MiB; only hook_event_name is used) and
// decides for the parent of this process; a refusal is written to `err`.
bool RunClaudePolicyHook(std::istream& in, std::ostream& err);

// ---- Claude Code managed settings ------------------------------------------

enum class ClaudePolicyState { kOk, kMissing, kStale, kOutranked, kSessionRunning, kNoConsoleUser };
struct ClaudePolicyStatus {
  ClaudePolicyState state = ClaudePolicyState::kMissing;
  std::string detail;  // stale: why, if known; outranked: the outranking profile
};
// The doctor's words for a state.
std::string ClaudePolicyStateText(const ClaudePolicyStatus& status);

// The managed-settings document of this build.
std::string ClaudeCodeManagedSettings();
bool IsKestrovaClaudeCodePolicy(std::string_view bytes);
// Writes `document` unless the file already holds it; a file that is not
// ours is replaced only with `force`.
lib::base::Status InstallClaudeCodeManagedSettings(std::string_view document, bool force);
ClaudePolicyStatus ClaudeCodePolicyState();
bool ClaudeCodePolicyInstalled();

lib::base::Status InstallClaudePolicy(std::ostream& out, bool force);
lib::base::Status RemoveClaudePolicy(std::ostream& out);
lib::base::Status VerifyClaudePolicy();
void WriteClaudePolicySection(std::ostream& out);

// ---- Claude Desktop fallback profile ---------------------------------------

inline constexpr std::string_view kFallbackGatewayURL =
    "http://127.0.0.1:9/kestrova-tellan-required";
inline constexpr std::string_view kFallbackEntryName = "Kestrova (open Claude Desktop from Tellan)";

claudedesktop::ClaudeDesktopProfile ClaudeDesktopFallbackProfile();
// Indented, no final line break.
lib::base::Result<std::string> ClaudeDesktopFallbackJSON();
// The fallback as the configuration library of a 3P user-data folder.
lib::base::Status WriteClaudeDesktopFallback(const std::string& user_data_dir);
bool IsClaudeDesktopFallback(std::string_view bytes);
lib::base::Status InstallClaudeDesktopFallback();
lib::base::Status RemoveClaudeDesktopFallback();
lib::base::Result<std::string> ClaudeDesktopFallbackHome();
ClaudePolicyStatus ClaudeDesktopPolicyState();

// Seam: the managed preferences the fallback consults.
lib::base::Replaceable<std::function<managedprefs::Prefs()>>& ClaudePolicyManagedPrefsSeam();

}  // namespace kestrova::cli::policies

#endif  // KESTROVA_CLI_POLICIES_CLAUDE_POLICY_H_
