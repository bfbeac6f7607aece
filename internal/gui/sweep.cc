/*
 * Runs the `claude-desktop-sweep` command on a thread of its own, turns the reply into diagnostic
 * lines and at most one notice, then closes a shared event. Launches find that event through one
 * process-wide slot, filled before the thread starts, and wait on it up to a limit. The handle
 * owns the thread, while the event is shared, so a waiter may outlast the handle.
 */
#include "internal/gui/sweep.h"

#include <fmt/format.h>

#include "internal/gui/diag.h"
#include "internal/gui/report.h"
#include "lib/base/env.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::gui {
namespace {

constexpr char kRestartTitle[] = "Restart Claude Desktop";
constexpr char kRestartText[] =
    "Claude Desktop is running with a leftover Kestrova setting from a session that ended "
    "unexpectedly, so it cannot reach a model. The setting is now removed: quit Claude Desktop "
    "and open it again.";

// Guards the slot below. Both are function-local statics, so they are built on first use, whatever
// the order in which globals are initialised.
std::mutex& SweepMu() {
  static std::mutex mu;
  return mu;
}
// The start-up sweep's event; null until the sweep is started.
std::shared_ptr<SweepDone>& StartupSweep() {
  static std::shared_ptr<SweepDone> done;
  return done;
}

}  // namespace

std::function<ManagedCLIRun(const lib::base::Context&)> RunDesktopProfileSweep =
    [](const lib::base::Context& ctx) {
      return RunManagedCLIOutputUntil(ctx, lib::base::Environ(), {"claude-desktop-sweep"});
    };

// Walks the lines from the end: for `{"state":"live"}`, then `trailing words`, the first pass cuts
// off the words and the second stops at the object.
bool DecodeLastJSONLine(std::string_view output, DesktopSweepReply& reply) {
  output = lib::base::TrimSpace(output);
  std::string_view line;
  while (!output.empty()) {
    size_t nl = output.rfind('\n');
    std::string_view candidate =
        lib::base::TrimSpace(nl == std::string_view::npos ? output : output.substr(nl + 1));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(0, nl);
    if (candidate.starts_with('{')) {
      line = candidate;
      break;
    }
  }
  if (line.empty()) return false;
  auto doc = lib::json::Parse(line);
  if (!doc || !doc->is_object()) return false;
  // Filled aside and moved out at the end, so a false return leaves `reply` as it was. A null
  // member counts as absent; one of the wrong type fails the whole reply.
  DesktopSweepReply got;
  if (auto it = doc->find("state"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return false;
    got.state = it->get<std::string>();
  }
  if (auto it = doc->find("supervisorPid"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    got.supervisor_pid = it->get<int64_t>();
  }
  if (auto it = doc->find("desktopRunning"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    got.desktop_running = it->get<bool>();
  }
  reply = std::move(got);
  return true;
}

void HandleDesktopProfileSweep(std::string_view output, const lib::base::Status& status) {
  if (!status) {
    Diag(fmt::format("kestrova-gui: Claude Desktop profile sweep: {}\n", status.error().Message()));
    return;
  }
  DesktopSweepReply reply;
  if (!DecodeLastJSONLine(output, reply)) {
    Diag(fmt::format("kestrova-gui: Claude Desktop profile sweep: unreadable result {}\n",
                     lib::base::Quote(lib::base::TrimSpace(output))));
    return;
  }
  if (reply.state != "swept") return;
  Diag(
      fmt::format("kestrova-gui: removed a stale Claude Desktop profile from a dead Tellan session "
                  "(supervisor pid {})\n",
                  reply.supervisor_pid));
  if (reply.desktop_running) ReportNotice(kRestartTitle, kRestartText);
}

void SweepDone::Close() {
  {
    // Set under the lock, so a waiter between its check and its sleep cannot miss the change.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SweepDone::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and an event closed before the wait began, and makes a
  // zero limit a plain query.
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

DesktopProfileSweep::DesktopProfileSweep(std::shared_ptr<SweepDone> done,
                                         std::chrono::nanoseconds limit)
    : done_(std::move(done)) {
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), limit);
  cancel_ = std::move(cancel);
  // The thread holds its own reference to the event. `closer` is destroyed after the result is
  // handled, so the diagnostic is written before waiters wake.
  task_ = std::thread([done = done_, ctx = std::move(ctx)] {
    // Closed on every way out, so no launch waits longer than it must.
    struct Closer {
      SweepDone& done;
      ~Closer() { done.Close(); }
    } closer{*done};
    ManagedCLIRun run = RunDesktopProfileSweep(ctx);
    HandleDesktopProfileSweep(run.output, run.status);
  });
}

DesktopProfileSweep::~DesktopProfileSweep() {
  // Cancelled before the join, which could otherwise last until the time limit.
  cancel_();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<DesktopProfileSweep> StartDesktopProfileSweep(std::chrono::nanoseconds limit) {
  auto done = std::make_shared<SweepDone>();
  {
    std::lock_guard lock(SweepMu());
    StartupSweep() = done;
  }
  return std::make_unique<DesktopProfileSweep>(std::move(done), limit);
}

void WaitForDesktopProfileSweep(std::chrono::nanoseconds limit) {
  std::shared_ptr<SweepDone> done;
  {
    // The pointer is copied out so that the wait runs without the lock and the event survives a
    // reset meanwhile.
    std::lock_guard lock(SweepMu());
    done = StartupSweep();
  }
  if (!done) return;
  if (!done->WaitFor(limit)) {
    Diag("kestrova-gui: Claude Desktop profile sweep still running; launching anyway\n");
  }
}

void ResetDesktopProfileSweepForTesting() {
  std::lock_guard lock(SweepMu());
  StartupSweep().reset();
}

}  // namespace kestrova::gui
