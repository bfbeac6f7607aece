// Once at every start the companion runs `kestrova claude-desktop-sweep`,
// which removes a governed Claude Desktop profile left behind by a session
// whose supervisor died, and tells the user to restart Claude Desktop when
// it was still running with that profile. Claude Desktop launches wait
// briefly for the sweep so they do not race it.
//
//   auto sweep = gui::StartDesktopProfileSweep();   // before the server serves
//   gui::WaitForDesktopProfileSweep();              // in a launch: 15 s at most
//
// No failure of the sweep reaches the inbox: it only writes a diagnostic
// line. The sweep has a time limit and ends with the companion, so neither
// a quit nor a failed start waits for it. Threading: the sweep runs on the thread the returned
// handle owns and joins; the waits may come from any thread.
#ifndef KESTROVA_INTERNAL_GUI_SWEEP_H_
#define KESTROVA_INTERNAL_GUI_SWEEP_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/gui/cli_runner.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gui {

// The longest a launch waits for the sweep.
inline constexpr std::chrono::seconds kDesktopSweepWait{15};
// A sweep still running then is killed: it only looks at one profile and
// the process table.
inline constexpr std::chrono::seconds kDesktopSweepLimit{60};

// The members of the sweep's reply the companion reads; absent ones stay
// empty, zero and false.
struct DesktopSweepReply {
  std::string state;  // "swept", "live", "managed", "unchecked" or "none"
  int64_t supervisor_pid = 0;
  bool desktop_running = false;
};

// Runs the sweep command with our own environment, killed when `ctx` ends.
// Replaceable for tests.
extern std::function<ManagedCLIRun(const lib::base::Context& ctx)> RunDesktopProfileSweep;

// Decodes the last non-empty line that begins with "{" (lines after it that
// do not are passed over); false when there is none or it does not decode.
bool DecodeLastJSONLine(std::string_view output, DesktopSweepReply& reply);

// Logs a failed run or an unreadable reply; for "swept" logs the removal and,
// when Claude Desktop was running, posts "Restart Claude Desktop".
void HandleDesktopProfileSweep(std::string_view output, const lib::base::Status& status);

// Closed once the sweep has been handled, whatever it found.
class SweepDone {
 public:
  void Close();
  // False when `limit` passed first.
  bool WaitFor(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The start-up sweep's thread. The sweep is stopped `limit` after its start
// or when the handle is destroyed, whichever comes first; destroying the
// handle stops it and waits for its thread.
class DesktopProfileSweep {
 public:
  explicit DesktopProfileSweep(std::shared_ptr<SweepDone> done,
                               std::chrono::nanoseconds limit = kDesktopSweepLimit);
  ~DesktopProfileSweep();
  DesktopProfileSweep(const DesktopProfileSweep&) = delete;
  DesktopProfileSweep& operator=(const DesktopProfileSweep&) = delete;
  const std::shared_ptr<SweepDone>& Done() const { return done_; }

 private:
  std::shared_ptr<SweepDone> done_;
  lib::base::CancelFunc cancel_;
  std::thread task_;
};

// Starts the sweep and makes its event the one launches wait on.
std::unique_ptr<DesktopProfileSweep> StartDesktopProfileSweep(
    std::chrono::nanoseconds limit = kDesktopSweepLimit);

// Returns once the start-up sweep is over, at once when none was started,
// or after `limit` with the line "kestrova-gui: Claude Desktop profile sweep
// still running; launching anyway".
void WaitForDesktopProfileSweep(std::chrono::nanoseconds limit = kDesktopSweepWait);

// Forgets the start-up sweep's event (tests).
void ResetDesktopProfileSweepForTesting();

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_SWEEP_H_
