// Persistent Kilo history folders: one per signed-in identity and launch
// kind, held by one launch at a time through the folder's lock, with an
// owner record "launch.json" that lets the next launch close what a crashed
// one left running.
//
//   ASSIGN_OR_RETURN(KiloHistoryClaim claim, prepareKiloDesktopData(runtime, api, token, err,
//   caps)); claim.record(app_pid);  ...  claim.release();
//
// The claim's release must run on every way out of the launch; it deletes
// the owner record and unlocks. The process listing and the start time of
// a process are seams. Functions here may be called from any thread; a
// claim is used by its launch only.
#ifndef KESTROVA_CLI_KILO_HISTORY_H_
#define KESTROVA_CLI_KILO_HISTORY_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimecaps/capabilities.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::kilo {

using KiloTime = std::chrono::system_clock::time_point;

struct KiloDesktopHistoryState {
  int64_t SupervisorPID = 0;
  std::string RuntimeDir;
  int64_t KiloPID = 0;   // left out when 0
  int64_t KiloPGID = 0;  // left out when 0
};
lib::base::Result<std::string> encodeKiloHistoryState(const KiloDesktopHistoryState& s);
// nullopt for anything but an object with the record's members.
std::optional<KiloDesktopHistoryState> decodeKiloHistoryState(std::string_view text);

struct KiloProcessMatch {
  std::string executable;  // the recorded application's command line begins with it
  std::string group;       // a member of the recorded group names it
  std::string marker;      // an argument that marks the kind's processes, or ""
  bool requireMarker = false;
};

struct KiloHistorySpec {
  std::string label;
  std::function<lib::base::Result<std::string>()> root;
  std::vector<std::string> dirs;
  std::string busy;  // the whole refusal when another launch holds the history
  std::function<KiloProcessMatch(const std::string& history)> match;
};
KiloHistorySpec kiloDesktopHistorySpec();

struct KiloHistoryRequest {
  std::string runtimeDir;
  std::string apiURL;
  std::function<lib::base::Result<std::string>()> identity;  // the access token
  runtimecaps::RuntimeCapabilities capabilities;
  std::ostream* out = nullptr;
};

struct KiloHistoryClaim {
  std::string dir;
  std::function<void()> release;
  std::function<void(pid_t)> record;
};

lib::base::Result<KiloHistoryClaim> prepareKiloHistory(const KiloHistorySpec& kind,
                                                       const KiloHistoryRequest& req);
// The claim's dir is the sidecar's data folder, "xdg-data" of the history.
lib::base::Result<KiloHistoryClaim> prepareKiloDesktopData(const KiloHistoryRequest& req);
lib::base::Result<KiloHistoryClaim> claimKiloHistory(const KiloHistorySpec& kind,
                                                     const std::string& history,
                                                     const std::string& runtime, std::ostream& out);

// When the owner record was written; a process found only by the recorded
// id or group counts when it started no later than 1 s after that, so a
// pid reused since (by the user's own Kilo Desktop, say) is spared.
struct KiloRecordTime {
  KiloTime written;
  std::function<std::optional<KiloTime>(pid_t)> started;  // nullopt: unknown
};

lib::base::Status terminateKiloLeftovers(std::string_view label,
                                         const KiloDesktopHistoryState& record,
                                         const KiloProcessMatch& match, const KiloRecordTime& when);
// Listing lines "pid ppid pgid command"; ascending, never `own`.
std::vector<pid_t> kiloLeftoverPIDs(std::string_view listing, const KiloDesktopHistoryState& record,
                                    pid_t own, const KiloProcessMatch& match,
                                    const KiloRecordTime& when);
bool argvHasMarker(std::string_view command, std::string_view marker);
// A clean "/tmp/kvkd-<something>".
bool isKiloDesktopRuntimeDir(std::string_view path);

// Seams: the process listing ("pid ppid pgid command" lines, from /proc),
// a process's start time.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>& KiloProcessListingSeam();
lib::base::Replaceable<std::function<std::optional<KiloTime>(pid_t)>>& KiloProcessStartSeam();

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_HISTORY_H_
