/*
 * Keeps one slot per client under a single lock, and tells a callback about changes after the lock
 * is released. Begin claims a slot and hands out the only operation that clears it; SetPhase works
 * between the two, and AddTo copies the slots into the status snapshot.
 */
#include "internal/gui/launch_flags.h"

#include <atomic>
#include <memory>
#include <utility>

namespace kestrova::gui {

void LaunchFlags::SetChangedCallback(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

// The callback is copied out and run unlocked, since the mutex is not recursive and a callback
// that reads the flags would otherwise deadlock.
void LaunchFlags::Changed() const {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    changed = changed_;
  }
  if (changed) changed();
}

std::optional<std::function<void()>> LaunchFlags::Begin(LaunchClient client) {
  size_t i = static_cast<size_t>(client);
  uint64_t run;
  {
    std::lock_guard lock(mu_);
    if (slots_[i].launching) return std::nullopt;
    slots_[i].launching = true;
    slots_[i].phase = kPhaseStarting;
    run = ++slots_[i].run;
  }
  Changed();
  // Copies of the returned function share this mark, so the first call through any copy clears the
  // slot and later ones do nothing. The function holds this pointer and must not outlive the
  // object.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, i, run, done] {
    if (done->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      if (slots_[i].run != run) return;
      slots_[i].launching = false;
      slots_[i].phase.clear();
    }
    Changed();
  };
}

void LaunchFlags::SetPhase(LaunchClient client, const std::string& phase) {
  size_t i = static_cast<size_t>(client);
  {
    std::lock_guard lock(mu_);
    if (!slots_[i].launching) return;
    slots_[i].phase = phase;
  }
  Changed();
}

bool LaunchFlags::Launching(LaunchClient client) const {
  std::lock_guard lock(mu_);
  return slots_[static_cast<size_t>(client)].launching;
}

std::string LaunchFlags::Phase(LaunchClient client) const {
  std::lock_guard lock(mu_);
  return slots_[static_cast<size_t>(client)].phase;
}

std::string LaunchFlags::LastCodexWorkspace() const {
  std::lock_guard lock(mu_);
  return last_codex_workspace_;
}

void LaunchFlags::SetLastCodexWorkspace(std::string folder) {
  std::lock_guard lock(mu_);
  last_codex_workspace_ = std::move(folder);
}

void LaunchFlags::AddTo(nlohmann::ordered_json& s) const {
  std::array<Slot, kLaunchClients> slots;
  {
    std::lock_guard lock(mu_);
    // Copied in one go, so each flag agrees with its phase.
    slots = slots_;
  }
  auto slot = [&](LaunchClient c) -> const Slot& { return slots[static_cast<size_t>(c)]; };
  // The availability checks read the file system: never under the lock.
  s["Launching"] = slot(LaunchClient::kClaudeDesktop).launching;
  s["LaunchPhase"] = slot(LaunchClient::kClaudeDesktop).phase;
  s["CodexLaunching"] = slot(LaunchClient::kCodexDesktop).launching;
  s["CodexLaunchPhase"] = slot(LaunchClient::kCodexDesktop).phase;
  // An unset function reads as false; calling an empty std::function would throw.
  s["CodexDesktopAvailable"] = CodexDesktopSetUp && CodexDesktopSetUp();
  s["KiloLaunching"] = slot(LaunchClient::kKiloDesktop).launching;
  s["KiloLaunchPhase"] = slot(LaunchClient::kKiloDesktop).phase;
  s["KiloDesktopAvailable"] = KiloDesktopAvailable && KiloDesktopAvailable();
  s["KiloVSCodeLaunching"] = slot(LaunchClient::kKiloVSCode).launching;
  s["KiloVSCodeLaunchPhase"] = slot(LaunchClient::kKiloVSCode).phase;
  s["KiloVSCodeAvailable"] = KiloVSCodeAvailable && KiloVSCodeAvailable();
}

}  // namespace kestrova::gui
