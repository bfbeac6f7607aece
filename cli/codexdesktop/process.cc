// Starting Codex Desktop in a process group of its own.
#include "cli/codexdesktop/process.h"

#include <utility>

#include "cli/codexdesktop/install_kill.h"

namespace kestrova::cli::codexdesktop {

void CodexDesktopProcessGroup::Kill() { TerminateCodexDesktopProcessGroup(pgid_); }

lib::base::Result<std::unique_ptr<CodexDesktopProcess>> StartCodexDesktopProcess(
    lib::proc::Command cmd, const std::function<void(std::string_view)>&) {
  // The group's id is the child's: a child left in our group would make a
  // kill of that id miss it, and a kill of our own group end us.
  cmd.grouping = lib::proc::Grouping::kNewGroup;
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> child, lib::proc::Process::Start(cmd));
  const pid_t pgid = child->Pid();
  // Dropping the Process hands the child to the background reaper, so an
  // exited leader does not linger as a zombie that keeps the group alive.
  child.reset();
  return std::unique_ptr<CodexDesktopProcess>(std::make_unique<CodexDesktopProcessGroup>(pgid));
}

lib::base::Result<bool> ShowCodexDesktopWindowDefault(std::string_view) { return false; }

}  // namespace kestrova::cli::codexdesktop
