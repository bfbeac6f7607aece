// The started Codex Desktop application as its session holds it: something
// to let go of when the session ends normally and to kill, with everything
// in its process group, when it must.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<CodexDesktopProcess> app,
//                    StartCodexDesktopProcess(cmd, notices), "launch Codex Desktop");
//   app->Kill();   // SIGKILL to the group, waits at most 2 s
//
// Ownership: the child is reaped in the background once it exits, so a
// group whose leader has exited reads as gone; the value keeps only the
// group id. Kill blocks its caller; it may be called from any thread.
#ifndef KESTROVA_CLI_CODEXDESKTOP_PROCESS_H_
#define KESTROVA_CLI_CODEXDESKTOP_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "lib/proc/process.h"

namespace kestrova::cli::codexdesktop {

class CodexDesktopProcess {
 public:
  virtual ~CodexDesktopProcess() = default;
  // Gives up what was held for the process (nothing here).
  virtual void Close() = 0;
  // Ends the process and everything in its group.
  virtual void Kill() = 0;
};

// The application as the leader of its own process group.
class CodexDesktopProcessGroup final : public CodexDesktopProcess {
 public:
  explicit CodexDesktopProcessGroup(pid_t pgid) : pgid_(pgid) {}
  pid_t pgid() const { return pgid_; }
  void Close() override {}
  // TerminateCodexDesktopProcessGroup.
  void Kill() override;

 private:
  pid_t pgid_;
};

// Starts `cmd` as the leader of a new process group, whatever grouping it
// asks for; a start failure is returned unchanged. `notices` is not used on
// this platform.
lib::base::Result<std::unique_ptr<CodexDesktopProcess>> StartCodexDesktopProcess(
    lib::proc::Command cmd, const std::function<void(std::string_view)>& notices);

// Whether the running application's window was brought to the front: never
// on this platform.
lib::base::Result<bool> ShowCodexDesktopWindowDefault(std::string_view text);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_PROCESS_H_
