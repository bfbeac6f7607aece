// Claude Desktop's data on macOS as the rest of the program needs it: the
// personal and governed data folders, the count of the user's personal
// (ungoverned) sessions for commands that say what they do not copy, and
// whether Claude Desktop runs. Everything here only reads.
//
//   auto f = desktop::ImportFeasibility();
//   if (f.reason.empty()) desktop::WriteInventory(*desktop::InventoryPersonalSessions(f.folder),
//   out);
#ifndef KESTROVA_INTERNAL_DESKTOP_DESKTOP_H_
#define KESTROVA_INTERNAL_DESKTOP_DESKTOP_H_

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::desktop {

namespace base = ::kestrova::lib::base;

// <home>/Library/Application Support/Claude, and its "Claude-3p" sibling
// (the governed profile). "resolve home dir: …" without a home folder.
base::Result<std::string> PersonalDataDir();
base::Result<std::string> ThirdPartyUserDataDir();

// An account or organisation folder name: a 36-character UUID text, or 8
// to 32 hexadecimal digits.
bool IsSessionIdentityName(std::string_view name);
// The identity folders of `folder`, in name order (a missing folder: none).
base::Result<std::vector<std::string>> SessionIdentityDirs(const std::string& folder);

// Calls `visit` with every record file ("local_*.json", a regular file)
// two identity folders below `root`, and in the `extra` subfolders of each,
// in name order. A missing folder has none; one that cannot be listed fails.
base::Status WalkRecords(const std::string& root, const std::vector<std::string>& extra,
                         const std::function<void(const std::string&)>& visit);

struct SessionInventory {
  int CodeSessions = 0;
  int CoworkTasks = 0;
  int Chats = 0;
};
// The counts so far come with the error of a walk that failed.
struct InventoryResult {
  SessionInventory counts;
  base::Status status;
};
InventoryResult InventoryPersonalSessions(const std::string& data_dir);
void WriteInventory(const SessionInventory& inv, std::ostream& out);

enum class Feasibility { kFeasible = 0, kSkipped = 1, kFailed = 2 };
struct FeasibilityResult {
  std::string folder;  // empty unless feasible
  std::string reason;  // empty when feasible
  Feasibility outcome = Feasibility::kFeasible;
};
FeasibilityResult ImportFeasibilityWith(
    std::string_view platform, const std::function<base::Result<std::string>()>& folder,
    const std::function<base::Status(const std::string&)>& stat);
FeasibilityResult ImportFeasibility();
// "darwin" on macOS, else the system's name in lower case ("linux").
std::string_view PlatformName();

// Whether Claude Desktop's main process, or any of its processes, runs
// (from the platform table's Claude.app). When pgrep fails the first says
// no and the second yes.
bool ProcessRunning();
bool AnyProcessRunning();
// The process ids `pgrep -a -f <pattern>` lists ("pgrep: …" on failure).
base::Result<std::vector<pid_t>> MatchingPIDs(const std::string& pattern);

}  // namespace kestrova::desktop

#endif  // KESTROVA_INTERNAL_DESKTOP_DESKTOP_H_
