// What every device-policy command shares: the root test, the user whose
// per-user files are meant, running this program as that user through
// sudo, removing a policy file only when it is ours, and the parent and
// executable of a process.
//
//   std::string user = ClaudePolicyTargetUser();
//   if (!user.empty()) RETURN_IF_ERROR(RunAsPolicyUser(user, {"claude-policy",
//   "install-desktop"}));
//
// The operating-system steps are seams below, set to the real operation;
// the commands reach the system only through them. Not thread-safe beyond
// what the seams give: each command runs these steps once.
#ifndef KESTROVA_CLI_POLICYTARGETS_POLICY_TARGETS_H_
#define KESTROVA_CLI_POLICYTARGETS_POLICY_TARGETS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/process.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::policytargets {

// The effective user id; 0 is root.
uid_t EffectiveUID();
lib::base::Replaceable<std::function<uid_t()>>& EffectiveUIDSeam();

// The console owner from `stat -f %Su /dev/console` (standard output,
// trimmed); "" on any failure.
std::string ConsoleUser();
lib::base::Replaceable<std::function<std::string()>>& ConsoleUserSeam();

// The login whose per-user policy files are meant; "" when there is none.
// Not root: the current user, whatever the name. Root: SUDO_USER (trimmed),
// else the console owner, and never "root", "loginwindow" or
// "_mbsetupuser".
std::string ClaudePolicyTargetUser();

// Runs this program as `user` (sudo -n -H -u user <self> args...). A
// refusal is "<run error>: <sudo's combined output, trimmed>".
lib::base::Status RunAsPolicyUser(const std::string& user, const std::vector<std::string>& args);
lib::base::Replaceable<
    std::function<lib::base::Status(const std::string&, const std::vector<std::string>&)>>&
RunAsPolicyUserSeam();

// The policy files these commands write are far smaller; a regular file
// larger than this is another's, and is never read whole.
inline constexpr size_t kMaxOwnedPolicyFile = 1 << 20;
// Whether `path` is a regular file (a final link not followed) larger than
// kMaxOwnedPolicyFile.
bool OversizedPolicyFile(const std::string& path);

// Removes `path` only when it is a regular file (never followed) whose
// whole content `owned` accepts. A missing, foreign (an oversized one
// included) or irregular file is (false, no error).
lib::base::Result<bool> RemoveOwnedPolicyFile(const std::string& path,
                                              const std::function<bool(std::string_view)>& owned);

// The parent and the kernel's absolute executable path of `pid`, without
// the " (deleted)" a replaced executable shows.
lib::base::Result<common::ParentAndExecutable> PolicyProcessParentAndExecutable(pid_t pid);
lib::base::Replaceable<std::function<lib::base::Result<common::ParentAndExecutable>(pid_t)>>&
PolicyProcessLookupSeam();

}  // namespace kestrova::cli::policytargets

#endif  // KESTROVA_CLI_POLICYTARGETS_POLICY_TARGETS_H_
