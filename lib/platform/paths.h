// The platform's fixed absolute paths (the macOS locations the program
// reads, writes, runs or compares against), in one table, and the folders
// under a user's home. Where a peer on Linux reads a file elsewhere (Claude
// Code's managed settings), a Linux row gives the path the Linux build uses.
//
//   std::string plist = platform::ManagedPreferencesPlist();
//   ASSIGN_OR_RETURN(std::string logs, platform::UnderHome(platform::kHomeLogsKestrova));
//
// In test builds (KESTROVA_TEST_SEAMS) a non-empty KESTROVA_TEST_ROOT is put
// in front of every table path, so tests and end-to-end runs place fake
// applications, policies and macOS tools under a folder of their own. Release
// builds contain no code that reads that variable. Paths under the home
// folder follow the home seam instead and are never rooted.
#ifndef KESTROVA_LIB_PLATFORM_PATHS_H_
#define KESTROVA_LIB_PLATFORM_PATHS_H_

#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::platform {

// X(Accessor, "/absolute/macOS/path")
#define KESTROVA_PLATFORM_PATHS(X)                                                              \
  /* managed (MDM) preferences */                                                               \
  X(ManagedPreferencesDir, "/Library/Managed Preferences")                                      \
  X(ManagedPreferencesPlist, "/Library/Managed Preferences/ai.kestrova.cli.plist")              \
  X(ClaudeCodeManagedPreferencesPlist,                                                          \
    "/Library/Managed Preferences/com.anthropic.claudecode.plist")                              \
  X(ClaudeDesktopManagedPreferencesPlist,                                                       \
    "/Library/Managed Preferences/com.anthropic.claudefordesktop.plist")                        \
  X(CopilotManagedPreferencesPlist, "/Library/Managed Preferences/com.github.copilot.plist")    \
  /* the install layout */                                                                      \
  X(GovernedLauncher, "/Library/Application Support/Kestrova/bin/kestrova")                     \
  X(CompanionApp, "/Applications/Kestrova.app")                                                 \
  X(CompanionHelperCLI, "/Applications/Kestrova.app/Contents/Helpers/kestrova")                 \
  X(LinkDir, "/usr/local/bin")                                                                  \
  X(HomebrewBinDir, "/opt/homebrew/bin")                                                        \
  /* device policy files */                                                                     \
  X(ClaudeCodePolicyDir, "/Library/Application Support/ClaudeCode")                             \
  X(ClaudeCodeManagedSettings, "/Library/Application Support/ClaudeCode/managed-settings.json") \
  X(CodexPolicyDir, "/etc/codex")                                                               \
  X(CodexRequirements, "/etc/codex/requirements.toml")                                          \
  X(CopilotPolicyDir, "/Library/Application Support/GitHubCopilot")                             \
  X(CopilotManagedSettings, "/Library/Application Support/GitHubCopilot/managed-settings.json") \
  /* desktop applications */                                                                    \
  X(ClaudeApp, "/Applications/Claude.app")                                                      \
  X(ClaudeAppExecutable, "/Applications/Claude.app/Contents/MacOS/Claude")                      \
  X(ClaudeAppInfoPlist, "/Applications/Claude.app/Contents/Info.plist")                         \
  X(ChatGPTApp, "/Applications/ChatGPT.app")                                                    \
  X(ChatGPTAppExecutable, "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT")                   \
  X(ChatGPTAppInfoPlist, "/Applications/ChatGPT.app/Contents/Info.plist")                       \
  X(ChatGPTAppCodexCLI,                                                                         \
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex") \
  X(ChatGPTAppCodexCLILegacy, "/Applications/ChatGPT.app/Contents/Resources/codex")             \
  X(KiloApp, "/Applications/Kilo.app")                                                          \
  X(KiloAppExecutable, "/Applications/Kilo.app/Contents/MacOS/Kilo")                            \
  X(KiloLinuxExecutable, "/usr/lib/kilo-desktop/kilo-desktop")                                  \
  X(VSCodeApp, "/Applications/Visual Studio Code.app")                                          \
  X(VSCodeAppExecutable, "/Applications/Visual Studio Code.app/Contents/MacOS/Code")            \
  /* macOS tools (fakes live under the test root) */                                            \
  X(OpenTool, "/usr/bin/open")                                                                  \
  X(OsascriptTool, "/usr/bin/osascript")                                                        \
  X(CodesignTool, "/usr/bin/codesign")                                                          \
  X(LaunchctlTool, "/bin/launchctl")                                                            \
  X(DefaultsTool, "/usr/bin/defaults")                                                          \
  X(SecurityTool, "/usr/bin/security")                                                          \
  X(PlistBuddyTool, "/usr/libexec/PlistBuddy")                                                  \
  X(ArchTool, "/usr/bin/arch")                                                                  \
  X(TrueTool, "/usr/bin/true")                                                                  \
  X(PsTool, "/bin/ps")                                                                          \
  X(StatTool, "/usr/bin/stat")                                                                  \
  X(SudoTool, "/usr/bin/sudo")

// X(Accessor, "/absolute/Linux/path"): where the Linux build departs from the
// macOS path, because the Linux peer reads that file there, or because the
// Linux install lays itself out there (the governed launcher is the link a
// system-wide `PREFIX=/usr/local make install` keeps, resolved into
// /usr/local/lib/kestrova/versions/).
#define KESTROVA_PLATFORM_LINUX_PATHS(X)         \
  X(GovernedLauncher, "/usr/local/bin/kestrova") \
  X(ClaudeCodePolicyDir, "/etc/claude-code")     \
  X(ClaudeCodeManagedSettings, "/etc/claude-code/managed-settings.json")

// One accessor per table entry, returning the path for this build (rooted
// in test builds, see above).
#define KESTROVA_PLATFORM_DECLARE_(name, path) std::string name();
KESTROVA_PLATFORM_PATHS(KESTROVA_PLATFORM_DECLARE_)
#undef KESTROVA_PLATFORM_DECLARE_

struct PlatformPath {
  std::string_view name;       // the accessor's name
  std::string_view mac_path;   // the path as macOS has it, never rooted
  std::string_view host_path;  // the path this build uses (its Linux row on Linux), never rooted
  std::string (*get)();        // the accessor
};
// Every entry of the table, in its order.
std::span<const PlatformPath> AllPlatformPaths();

// Any absolute macOS path as this build sees it: with the test root in front
// in test builds, unchanged otherwise. Accessors already apply it, so a path
// composed from one (ManagedPreferencesDir() + "/" + user) must not pass
// through here again.
std::string SystemPath(std::string_view mac_path);

// The test root in force: KESTROVA_TEST_ROOT in test builds, always "" in
// release builds.
std::string TestRoot();

// Folders relative to a user's home folder.
inline constexpr std::string_view kHomeAppSupportKestrova = "Library/Application Support/Kestrova";
inline constexpr std::string_view kHomeLogsKestrova = "Library/Logs/Kestrova";
inline constexpr std::string_view kHomeCaches = "Library/Caches";
inline constexpr std::string_view kHomeClaudeDesktopData = "Library/Application Support/Claude";
inline constexpr std::string_view kHomeClaudeDesktop3pData =
    "Library/Application Support/Claude-3p";

// The home folder (Home seam) joined with a relative path.
base::Result<std::string> UnderHome(std::string_view relative);

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_PATHS_H_
