// The detached supervisor of a desktop launch: `run` starts a second copy of
// this program with a hidden command (StartDesktopSessionSupervisor), which
// stays with the desktop application and reports once, on descriptor 3, one
// JSON line {"error", "notice", "summary"} (DesktopSessionNotifier).
//
//   // parent (run):
//   RETURN_IF_ERROR(StartDesktopSessionSupervisor(ctx, err, {.hidden_command = "desktop-session",
//                                                            .label = "Claude", ...}));
//   // child (the hidden command):
//   return RunDesktopSupervisorBody(ctx, {.ready_fd = 3, .log_dir = dir}, body);
//
// The child sees exactly descriptors 0 to 3 (standard input the null device,
// standard output and error the log file, 3 the readiness pipe), leads a
// new session, and inherits our environment with one KESTROVA_ENVIRONMENT
// and one KESTROVA_PRODUCT entry at its end. The parent waits at most 30
// seconds for the line; a supervisor that ends without one is reported at
// the end of the stream. The supervisor's log folder is removed when its
// body succeeds and kept for the user when it fails.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_SUPERVISOR_H_
#define KESTROVA_CLI_DESKTOPCOMMON_SUPERVISOR_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/cmdline/command.h"

namespace kestrova::cli::desktopcommon {

// The readiness line; an empty error means ready.
struct DesktopSessionReady {
  std::string error;
  std::string notice;
  std::vector<std::string> summary;
};

struct DesktopSupervisorLaunch {
  std::string workspace;
  std::string executable;      // the running program, resolved
  std::string hidden_command;  // "desktop-session"
  std::string label;           // "Claude": the log folder and the started line
  std::vector<std::string> extra_args;
  std::string environment;  // of the governed run's configuration
  std::string product;
};

// {"--governance", scope} unless the scope is "both" or empty.
std::vector<std::string> DesktopGovernanceArgs(std::string_view scope);

// How long the parent waits for the readiness line (30 s; tests shorten it).
lib::base::Replaceable<std::chrono::nanoseconds>& DesktopSupervisorReadyTimeoutSeam();

// Starts the supervisor and waits for its report; on success prints the
// started line and the report to `err` and leaves the supervisor running.
lib::base::Status StartDesktopSessionSupervisor(const lib::base::Context& ctx, std::ostream& err,
                                                const DesktopSupervisorLaunch& launch);

// The summary lines, each cleaned to one printable line (empty ones
// dropped), then "kestrova: notice: " and the notice on one line.
void WriteDesktopSessionReady(std::ostream& w, std::string_view notice,
                              const std::vector<std::string>& summary);

// The child side: writes one readiness line on `fd` (-1: none) and closes
// it; every later call does nothing. Thread-safe.
class DesktopSessionNotifier {
 public:
  explicit DesktopSessionNotifier(int fd) : fd_(fd) {}
  ~DesktopSessionNotifier();
  DesktopSessionNotifier(const DesktopSessionNotifier&) = delete;
  DesktopSessionNotifier& operator=(const DesktopSessionNotifier&) = delete;

  // With an error, reports it; otherwise the notice and summary of `ready`
  // (its error is ignored), or an empty success.
  void Notify(const lib::base::Status& err, const DesktopSessionReady* ready = nullptr);

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once written or when there is none
};

struct DesktopSupervisorOptions {
  int ready_fd = -1;
  std::string log_dir;
};
using DesktopSupervisorBody =
    std::function<lib::base::Status(const lib::base::Context& ctx, DesktopSessionNotifier& ready)>;

// A supervisor's request for the gateway credential of `client`, on the
// platform of the governed configuration `cfg`; its notices go to `err`.
gatewaycred::AcquireOptions DesktopAcquireOptions(const config::Config& cfg, std::string client,
                                                  gatewaycred::TokenFunc token, std::ostream& err);

// The options of a hidden supervisor command (AddDesktopSupervisorFlags).
struct DesktopSupervisorFlags {
  std::string workspace;
  int64_t ready_fd = -1;
  std::string log_dir;
  std::string profile;  // deprecated and ignored
  std::string governance;

  DesktopSupervisorOptions Options() const {
    return {.ready_fd = static_cast<int>(ready_fd), .log_dir = log_dir};
  }
  // The workspace, absolute and normalised; `required` is the error for
  // none, `failure` wraps one that cannot be made absolute.
  lib::base::Result<std::string> Workspace(std::string_view required,
                                           std::string_view failure) const;
};

// Declares on `cmd` "--workspace" (with `workspace_help`), "--ready-fd",
// "--log-dir" and "--governance", and with `hidden_profile` the hidden
// "--profile" that earlier launches passed.
void AddDesktopSupervisorFlags(lib::cmdline::Command& cmd, DesktopSupervisorFlags& flags,
                               const std::string& workspace_help, bool hidden_profile);

// Runs a supervisor command's body under a context that SIGINT, SIGTERM and
// SIGHUP cancel (the handlers go when the body returns), then reports a
// failure on the readiness pipe (unless already reported) or removes the
// log folder on success. Returns the body's result.
lib::base::Status RunDesktopSupervisorBody(const lib::base::Context& ctx,
                                           const DesktopSupervisorOptions& options,
                                           const DesktopSupervisorBody& body);

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_SUPERVISOR_H_
