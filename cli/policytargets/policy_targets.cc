/*
 * Settles which user a policy command acts for, runs this program as that user, and removes policy
 * files that a caller's test recognises. An ordinary process acts for itself; root looks for the
 * user behind sudo and then for the owner of the console. The effective uid, console user, child
 * run and process lookup each sit behind a seam that is read at every call, so replacing one
 * changes the functions built on it.
 */
#include "cli/policytargets/policy_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "internal/launch/launch.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::cli::policytargets {

using common::ParentAndExecutable;

namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

// Bounds for the two outside tools; neither prompts (sudo -n), so these
// only catch a tool that hangs.
constexpr auto kConsoleStatTimeout = std::chrono::seconds(10);
// Longer than the console limit because it covers a whole run of this program, not one stat call.
constexpr auto kRunAsUserTimeout = std::chrono::minutes(2);
// 65536 bytes, applied to standard output and standard error separately.
constexpr size_t kToolOutputCap = 64 << 10;

// On macOS the owner of /dev/console is the user logged in at the screen. With nobody logged in
// that is root, which RefusedTarget turns away later. A failed or timed-out stat gives an empty
// name, the same as no user.
std::string DefaultConsoleUser() {
  const std::string tool = lib::platform::StatTool();
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), kConsoleStatTimeout);
  lib::proc::Command cmd{
      .path = tool, .args = {tool, "-f", "%Su", "/dev/console"}, .env = lib::proc::Environ()};
  auto r = lib::proc::Run(ctx, cmd, {.stdout_cap = kToolOutputCap, .stderr_cap = kToolOutputCap});
  if (!r || !r->ExitStatus().has_value()) return "";
  return std::string(lib::base::TrimSpace(r->out.data));
}

// Uses sudo alone, without the launchctl step of OutputAsPolicyUser, and returns only success or
// failure. What the child prints is dropped when it succeeds.
Status DefaultRunAsPolicyUser(const std::string& user, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string self, launch::ResolvedExecutable());
  const std::string sudo = lib::platform::SudoTool();
  lib::proc::Command cmd{
      .path = sudo, .args = {sudo, "-n", "-H", "-u", user, self}, .env = lib::proc::Environ()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), kRunAsUserTimeout);
  ASSIGN_OR_RETURN(
      lib::proc::RunResult r,
      lib::proc::Run(ctx, cmd, {.stdout_cap = kToolOutputCap, .stderr_cap = kToolOutputCap}));
  Status exit = r.ExitStatus();
  if (exit.has_value()) return lib::base::Ok();
  // The child may explain its failure on either stream, so the message carries both, standard
  // output first.
  const std::string output = r.out.data + r.err.data;
  return Fail(fmt::format("{}: {}", exit.error().Message(), lib::base::TrimSpace(output)));
}

// loginwindow and _mbsetupuser are macOS system accounts that can show up in place of a person
// before login or during setup. An empty name counts as refused, so the caller needs no check of
// its own.
bool RefusedTarget(std::string_view name) {
  return name.empty() || name == "root" || name == "loginwindow" || name == "_mbsetupuser";
}

}  // namespace

lib::base::Replaceable<std::function<uid_t()>>& EffectiveUIDSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<uid_t()>>([] { return ::geteuid(); });
  return *seam;
}
uid_t EffectiveUID() { return EffectiveUIDSeam().Get()(); }

lib::base::Replaceable<std::function<std::string()>>& ConsoleUserSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<std::string()>>(DefaultConsoleUser);
  return *seam;
}
std::string ConsoleUser() { return ConsoleUserSeam().Get()(); }

// The console is asked only when SUDO_USER is blank. With SUDO_USER=root the answer is therefore
// empty, even if somebody is logged in at the screen. Callers must treat an empty name as no
// target.
std::string ClaudePolicyTargetUser() {
  if (EffectiveUID() != 0) {
    auto me = lib::platform::CurrentUser();
    return me ? me->name : "";
  }
  std::string name(lib::base::TrimSpace(lib::platform::Getenv("SUDO_USER")));
  if (name.empty()) name = ConsoleUser();
  return RefusedTarget(name) ? "" : name;
}

lib::base::Replaceable<std::function<Status(const std::string&, const std::vector<std::string>&)>>&
RunAsPolicyUserSeam() {
  static auto* seam = new lib::base::Replaceable<
      std::function<Status(const std::string&, const std::vector<std::string>&)>>(
      DefaultRunAsPolicyUser);
  return *seam;
}
Status RunAsPolicyUser(const std::string& user, const std::vector<std::string>& args) {
  return RunAsPolicyUserSeam().Get()(user, args);
}

// Lets a caller tell a file that RemoveOwnedPolicyFile skips for its size from one it does not
// recognise, as both give false there. A file of exactly kMaxOwnedPolicyFile bytes is not
// oversized, and a path that cannot be examined is not either.
bool OversizedPolicyFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) > kMaxOwnedPolicyFile;
}

// True means the file was removed; false means it was absent or deliberately left in place. Errors
// are kept for calls that failed, so false must not be read as proof that nothing is at `path`.
Result<bool> RemoveOwnedPolicyFile(const std::string& path,
                                   const std::function<bool(std::string_view)>& owned) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(fsutil::PathError("lstat", path, errno));
  }
  // lstat does not follow links, so a symbolic link stops here even when it points to a file
  // `owned` would accept.
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > kMaxOwnedPolicyFile) return false;
  // The limit is given again because the size above was measured before this read.
  ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(path, kMaxOwnedPolicyFile));
  if (!owned(bytes)) return false;
  if (::unlink(path.c_str()) != 0) return Fail(fsutil::PathError("remove", path, errno));
  return true;
}

// Starts out as common::ProcessParentAndExecutable; a replacement can answer for pids that do not
// exist.
lib::base::Replaceable<std::function<Result<ParentAndExecutable>(pid_t)>>&
PolicyProcessLookupSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<ParentAndExecutable>(pid_t)>>(
      common::ProcessParentAndExecutable);
  return *seam;
}
Result<ParentAndExecutable> PolicyProcessParentAndExecutable(pid_t pid) {
  return PolicyProcessLookupSeam().Get()(pid);
}

}  // namespace kestrova::cli::policytargets
