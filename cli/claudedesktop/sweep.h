// The stale-profile sweep: a governed Claude Desktop session's
// configuration-library entry that outlived its supervisor points Claude
// Desktop at a dead loopback port. The sweep retires it, but only once it
// has shown that no session owns it: the run-state file's supervisor is
// gone (or its pid now belongs to a later process), no marked Claude
// Desktop runs, and neither the entry nor the run-state file changed while
// it looked.
//
//   SweepDesktopProfileQuietly(std::cerr);          // before `run` dispatches
//   WriteDesktopProfileSection(out);                // in `doctor`
//
// It keeps no state and takes no lock; the re-reads turn a race with a
// starting session into "live" or a failure, never a removed live entry.
// Everything that asks the system is a seam below.
#ifndef KESTROVA_CLI_CLAUDEDESKTOP_SWEEP_H_
#define KESTROVA_CLI_CLAUDEDESKTOP_SWEEP_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "internal/managedprefs/managedprefs.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::claudedesktop {

using FileTime = std::chrono::system_clock::time_point;

// "swept", "live", "managed", "unchecked" or "none".
struct DesktopProfileSweep {
  std::string State;
  pid_t SupervisorPID = 0;  // swept only: the dead supervisor of the run state
  bool FallbackRestored = false;
  // A directly opened Claude Desktop that started after the entry was
  // written runs with it loaded and must be restarted.
  bool DesktopRunning = false;

  // {"state":...} with the other keys left out when empty.
  std::string ToJSONLine() const;
};

// The state in words, for `doctor` and `run`.
std::string Describe(const DesktopProfileSweep& s);
extern const char kDesktopRestartAdvice[];

lib::base::Result<DesktopProfileSweep> SweepStaleDesktopProfile();
// What the three reporters call; tests swap it.
lib::base::Replaceable<std::function<lib::base::Result<DesktopProfileSweep>()>>&
SweepStaleDesktopProfileSeam();

struct DesktopRunStateOwner {
  std::optional<std::string> content;  // nullopt: no run-state file
  pid_t supervisor = 0;
  bool alive = false;
};
lib::base::Result<DesktopRunStateOwner> ReadDesktopRunStateOwner();
// `pid` exists and did not start more than a second after `written`.
bool DesktopSupervisorAlive(pid_t pid, FileTime written);
// A missing file is no error and gives nullopt.
lib::base::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);

// The doctor's section, and the form that prints only a sweep or a failure.
void WriteDesktopProfileSection(std::ostream& out);
void SweepDesktopProfileQuietly(std::ostream& out);

// The hidden `claude-desktop-sweep`: one JSON line on standard output.
std::unique_ptr<lib::cmdline::Command> NewClaudeDesktopSweepCmd();

// Seams.
lib::base::Replaceable<std::function<uid_t()>>& SweepEffectiveUIDSeam();
lib::base::Replaceable<std::function<managedprefs::Prefs()>>& SweepManagedPrefsSeam();
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>&
SweepThirdPartyUserDataDirSeam();
// A directly opened (unmarked) Claude Desktop started at or after the time.
lib::base::Replaceable<std::function<bool(FileTime)>>& ClaudeDesktopStartedSinceSeam();
// The entry is the Claude policy's fallback profile; false until the
// device-policy code binds it.
lib::base::Replaceable<std::function<bool(const std::string& bytes)>>&
IsClaudeDesktopFallbackSeam();

}  // namespace kestrova::cli::claudedesktop

#endif  // KESTROVA_CLI_CLAUDEDESKTOP_SWEEP_H_
