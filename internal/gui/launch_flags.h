// The launching flag and phase of each governed desktop client, and the last
// folder chosen for Codex Desktop: the part of the companion's state that
// the launch flows change and the status snapshot shows.
//
//   auto end = state.Launches().Begin(LaunchClient::kClaudeDesktop);
//   if (!end) return;                       // one is already running
//   state.Launches().SetPhase(LaunchClient::kClaudeDesktop, kPhaseInstallingClaudeCode);
//   (*end)();                               // clears flag and phase, once
//
// Threading: every method may be called from any thread; one lock guards
// the record and the change callback runs with it released.
#ifndef KESTROVA_INTERNAL_GUI_LAUNCH_FLAGS_H_
#define KESTROVA_INTERNAL_GUI_LAUNCH_FLAGS_H_

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::gui {

enum class LaunchClient { kClaudeDesktop, kCodexDesktop, kKiloDesktop, kKiloVSCode };
inline constexpr size_t kLaunchClients = 4;

// The phases a launch reports while it runs.
inline constexpr char kPhaseStarting[] = "starting";
inline constexpr char kPhaseInstallingClaudeCode[] = "installing_claude_code";
inline constexpr char kPhaseAwaitingClaudeLogin[] = "awaiting_claude_login";
inline constexpr char kPhaseAwaitingCodexLogin[] = "awaiting_codex_login";

// Whether this device offers the Codex Desktop and Kilo launches; the
// snapshot asks them each time. Replaceable for tests.
extern std::function<bool()> CodexDesktopSetUp;
extern std::function<bool()> KiloDesktopAvailable;
extern std::function<bool()> KiloVSCodeAvailable;

class LaunchFlags {
 public:
  // Runs the callback after every change of a flag or a phase.
  void SetChangedCallback(std::function<void()> changed);

  // Sets the client's flag and the phase "starting" unless a launch of that
  // client is running (then nothing). The returned end operation clears
  // both exactly once, however often it is called.
  std::optional<std::function<void()>> Begin(LaunchClient client);
  // Changes the phase of a running launch; nothing once it has ended.
  void SetPhase(LaunchClient client, const std::string& phase);
  bool Launching(LaunchClient client) const;
  std::string Phase(LaunchClient client) const;

  // Kept in memory only: empty after start.
  std::string LastCodexWorkspace() const;
  void SetLastCodexWorkspace(std::string folder);

  // The snapshot's launch members, from "Launching" to "KiloVSCodeAvailable".
  void AddTo(nlohmann::ordered_json& s) const;

 private:
  struct Slot {
    bool launching = false;
    std::string phase;
    uint64_t run = 0;  // which launch the end operation belongs to
  };
  void Changed() const;

  mutable std::mutex mu_;
  std::array<Slot, kLaunchClients> slots_;
  std::string last_codex_workspace_;
  std::function<void()> changed_;
};

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_LAUNCH_FLAGS_H_
