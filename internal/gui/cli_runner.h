// Every governed action of the companion (a desktop launch, the profile
// sweep, the server list) is a run of the command-line program `kestrova`.
// This finds that program, builds its command line and environment, runs it
// to its end, keeps its output in the error of a failed run and collects the
// notice lines of a successful one for the launch flows to show.
//
//   RETURN_IF_ERROR(gui::RunManagedCLI(lib::proc::Environ(), {"run", "claude-desktop"}));
//   gui::ShowLaunchNotices();   // one "info" message per "kestrova: notice: " line
//
// A child gets the exact environment it is given (with PATH rebuilt), our
// working folder, an empty standard input and a process group of its own,
// and no time limit: it runs to its end even when the companion quits, unless
// it was started with RunManagedCLIOutputUntil.
// Threading: every function may be called from any thread; the pending
// notices are the only shared data and sit behind one lock.
#ifndef KESTROVA_INTERNAL_GUI_CLI_RUNNER_H_
#define KESTROVA_INTERNAL_GUI_CLI_RUNNER_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/proc/process.h"

namespace kestrova::gui {

// Payload of a failed child run, found anywhere in an error chain with
// err.As<ManagedCLIError>(). The error's text is `output` trimmed, or the
// cause's text when the child printed nothing; the error Is() the cause.
struct ManagedCLIError {
  std::string output;
  lib::base::Error err;
};
lib::base::Error NewManagedCLIError(std::string output, lib::base::Error cause);

// Bytes of a child's output kept; beyond it the oldest bytes go, since the
// refusal a caller looks for is in the closing "Error: " line.
inline constexpr size_t kManagedCLIOutputCap = 4u << 20;

// The companion's own executable ("/proc/self/exe"), and the lookup of a bare
// name in our own PATH. Replaceable for tests.
extern std::function<lib::base::Result<std::string>()> OwnExecutablePath;
extern std::function<lib::base::Result<std::string>(std::string_view)> FindOnPath;

// A regular file (symbolic links followed) that is not the companion itself
// (same device and inode); accepted when our own status cannot be read.
bool IsManagedCLIBinary(const std::string& candidate, const std::string& self);

// In order: "../Helpers/kestrova" and "kestrova" beside our executable, the
// governed launcher's install path, then "kestrova" on our PATH ("locate
// kestrova CLI: ..." when none). Looked up afresh on every call.
lib::base::Result<std::string> ResolveManagedCLIPath();

// The environment without its PATH entries, followed by one PATH: the
// home's ".local/bin", the Homebrew and /usr/local folders, then the
// inherited elements, each once, empty ones dropped.
std::vector<std::string> ManagedCLIEnvironment(const std::vector<std::string>& env,
                                               std::string_view home);

// The entries whose name (the text before the first "=") is none of
// `names`, in their order; names match exactly.
std::vector<std::string> RemoveEnvironment(const std::vector<std::string>& env,
                                           std::initializer_list<std::string_view> names);

// The child command, unstarted, with the diagnostic line "kestrova-gui:
// governed CLI <path> <args>" written; standard output and error are left
// for the caller to direct.
lib::base::Result<lib::proc::Command> ManagedCLICommand(const std::vector<std::string>& env,
                                                        const std::vector<std::string>& args);

// A run's combined output beside its outcome.
struct ManagedCLIRun {
  std::string output;
  lib::base::Status status;
};

// Runs the child to its end with standard output and error in one pipe. On
// success RunManagedCLI queues the output's notices; RunManagedCLIOutput
// queues nothing and hands the output back. Replaceable for tests.
extern std::function<lib::base::Status(const std::vector<std::string>& env,
                                       const std::vector<std::string>& args)>
    RunManagedCLI;
extern std::function<ManagedCLIRun(const std::vector<std::string>& env,
                                   const std::vector<std::string>& args)>
    RunManagedCLIOutput;

// As RunManagedCLIOutput, for a child that may not outlive `ctx`: when it
// ends first, the child's tree is killed and the run fails with the
// context's error (after the output read so far).
ManagedCLIRun RunManagedCLIOutputUntil(const lib::base::Context& ctx,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& args);

// Appends the texts of the output's "kestrova: notice: " lines, in order,
// to the pending notices.
void QueueLaunchNotices(std::string_view output);
// Takes every pending notice and posts each, in order, as an "info"
// message without a title (the lock is released before posting).
void ShowLaunchNotices();

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_CLI_RUNNER_H_
