// Finding and ending the processes of a Kilo Code in VS Code launch.
#include "cli/kilo/vscode_session.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/codexdesktop/install_kill.h"
#include "cli/kilo/vscode.h"
#include "internal/appdirs/appdirs.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"

namespace kestrova::cli::kilo {

using codexdesktop::TerminateCodexDesktopProcessGroup;

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

namespace {

// The profile's marker alone decides (requireMarker), so no process is
// matched by id and start times never count.
KiloRecordTime noRecordTime() {
  return KiloRecordTime{.written = KiloTime(),
                        .started = [](pid_t) { return std::optional<KiloTime>(); }};
}

}  // namespace

std::string kiloVSCodeUserDataArg(const std::string& user_data) {
  return "--user-data-dir=" + user_data;
}

// The marker is built by the same helper as the launch argument, so the search and the command
// line cannot drift apart: for the profile /h/user-data both read "--user-data-dir=/h/user-data".
KiloProcessMatch kiloVSCodeMatch(const std::string& user_data) {
  return KiloProcessMatch{.executable = lib::platform::VSCodeAppExecutable(),
                          .group = lib::platform::VSCodeApp(),
                          .marker = kiloVSCodeUserDataArg(user_data),
                          .requireMarker = true};
}

KiloHistorySpec kiloVSCodeHistorySpec() {
  return KiloHistorySpec{
      .label = "Kilo Code in VS Code",
      .root = []() -> Result<std::string> {
        ASSIGN_OR_RETURN(std::string root, appdirs::Data({"kilo-vscode"}),
                         "locate Kilo Code in VS Code history");
        return root;
      },
      .dirs = {"user-data", "xdg-data"},
      .busy =
          "Kilo Code in VS Code is already open from Kestrova with this history. Quit it "
          "(Cmd-Q) and launch again",
      .match =
          [](const std::string& history) {
            // Matching compares text, and a profile path too long for VS Code's socket goes by a
            // short alias, so the marker has to name the alias. This call only works the name out;
            // it creates no link.
            return kiloVSCodeMatch(
                kiloVSCodeUserDataAlias((fs::path(history) / "user-data").string()));
          },
  };
}

// The profile path goes in exactly as given, with no aliasing here. The same string must later
// reach kiloVSCodeOpenPIDs and stopKiloVSCodeLaunch, or they will not find the processes.
std::vector<std::string> kiloVSCodeLaunchArgs(const std::string& user_data,
                                              const std::string& workspace) {
  return {kiloVSCodeUserDataArg(user_data), "--force-disable-user-env", "--disable-telemetry",
          "--new-window", workspace};
}

Status kiloVSCodeLaunchRefusal(const runtimecaps::RuntimeCapabilities& caps) {
  if (runtimecaps::NativeClientToolsEnabled(caps)) return Ok();
  return Fail(
      "Kilo Code in VS Code cannot be locked down yet: VS Code can open any folder from inside "
      "the window, and Kilo loads MCP servers and instructions from that folder that Kestrova "
      "cannot switch off. Ask your Kestrova admin to allow native tools in the Kilo Code client "
      "settings, or run `kestrova run kilo` from a checked workspace instead");
}

Result<std::vector<pid_t>> kiloVSCodeOpenPIDs(const std::string& user_data) {
  // A failed listing is returned as an error, because an empty list would read as a profile nobody
  // is using.
  ASSIGN_OR_RETURN(std::string listing, KiloProcessListingSeam().Get()(),
                   "inspect VS Code processes");
  // The empty record names no earlier launch, which leaves the marker to pick the processes.
  return kiloLeftoverPIDs(listing, KiloDesktopHistoryState{}, ::getpid(),
                          kiloVSCodeMatch(user_data), noRecordTime());
}

// The listing is taken before anything is killed: helpers without the marker are found as
// descendants of a marked process, and that link is lost once their parent dies. If the listing
// fails, the leftovers stay empty and the group is still killed.
void stopKiloVSCodeLaunch(pid_t pid, const std::string& user_data) {
  std::vector<pid_t> leftovers;
  if (Result<std::string> listing = KiloProcessListingSeam().Get()(); listing) {
    // VS Code leads its own process group, so one number serves as both process and group id.
    const KiloDesktopHistoryState record{.KiloPID = pid, .KiloPGID = pid};
    leftovers =
        kiloLeftoverPIDs(*listing, record, ::getpid(), kiloVSCodeMatch(user_data), noRecordTime());
  }
  TerminateCodexDesktopProcessGroup(pid);
  // Processes that died with the group are still in this list, so a failed kill is expected and
  // ignored.
  for (pid_t p : leftovers) (void)lib::proc::Kill(p, SIGKILL);
}

}  // namespace kestrova::cli::kilo
