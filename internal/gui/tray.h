// The menu-bar menu: its items as the table in MakeTrayMenu lays them out,
// Refresh that brings them in line with one status snapshot, and the
// dispatcher that turns clicks into actions. The menu-bar module itself
// (an indicator on Linux) is a MenuBar; tray_gtk.cc holds the real one.
//
//   TrayController tray(state, srv.OpenURL(), srv.LicensesURL(), &bar, hooks);
//   tray.OnReady();          // builds the menu, refreshes, starts dispatching
//
// The real menu bar: an Ayatana indicator with a GtkMenu, every call moved
// to the GTK thread. Its icon goes to a private folder (the indicator takes
// a file) that it removes again. `quit` ends the GTK loop.
//
// Threading: OnReady runs once; afterwards only the dispatcher task calls
// Refresh, so the title cache needs no lock. Each click action runs in a
// task of its own; the controller joins them in its destructor.
#ifndef KESTROVA_INTERNAL_GUI_TRAY_H_
#define KESTROVA_INTERNAL_GUI_TRAY_H_

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

namespace kestrova::gui {

class State;

enum class TrayItem : int {
  kStatus,
  kUpdate,
  kClaudeUsageTitle,
  kClaudeUsage1,
  kClaudeUsage2,
  kClaudeUsage3,
  kClaudeUsage4,
  kCodexUsageTitle,
  kCodexUsage1,
  kCodexUsage2,
  kOpen,
  kOpenBrowser,
  kClaudeDesktop,
  kCodexDesktop,
  kKiloDesktop,
  kKiloVSCode,
  kLogin,
  kLogout,
  kLicenses,
  kQuit,
};
inline constexpr int kTrayItemCount = 20;

// One row of the menu as it is created; a separator has no item.
struct TrayMenuEntry {
  std::optional<TrayItem> item;
  std::string_view title;
  std::string_view tooltip;
  bool enabled = true;
  bool visible = true;
};
const std::vector<TrayMenuEntry>& TrayMenu();

// What one refresh does to an item: a title to push (through the cache),
// and a show or hide and an enable or disable to issue; unset is untouched.
struct TrayItemUpdate {
  std::optional<std::string> title;
  std::optional<bool> visible;
  std::optional<bool> enabled;
};
using TrayView = std::array<TrayItemUpdate, kTrayItemCount>;

// The menu for one status snapshot (the State's Snapshot record).
TrayView ComputeTrayView(const nlohmann::ordered_json& snapshot);
std::string SignedInStatusTitle(const nlohmann::ordered_json& snapshot);

// The menu-bar module. Calls may come from any task; an implementation
// moves them to its own thread.
class MenuBar {
 public:
  virtual ~MenuBar() = default;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual void SetIcon(std::string_view png) = 0;
  // Adds the entries in order; a click on an item calls `clicked`.
  virtual void Build(const std::vector<TrayMenuEntry>& entries,
                     std::function<void(TrayItem)> clicked) = 0;
  virtual void SetTitle(TrayItem item, const std::string& title) = 0;
  virtual void SetVisible(TrayItem item, bool visible) = 0;
  virtual void SetEnabled(TrayItem item, bool enabled) = 0;
  virtual void Quit() = 0;
};

// What the clicks do beyond the controller's own reach; unset ones do
// nothing.
struct TrayHooks {
  std::function<void(const std::string& url)> show_window;
  std::function<lib::base::Status(const std::string& url)> open_in_browser;
  std::function<void()> claude_desktop, codex_desktop, kilo_desktop, kilo_vscode;
};

std::unique_ptr<MenuBar> NewIndicatorMenuBar(std::function<void()> quit);

class TrayController {
 public:
  // `page_url` and `licenses_url` are the local server's addresses with
  // the access token.
  TrayController(std::shared_ptr<State> state, std::string page_url, std::string licenses_url,
                 MenuBar* bar, TrayHooks hooks);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Sets the tooltip and icon, builds the menu, refreshes once and starts
  // the dispatcher.
  void OnReady();
  void Refresh();
  // Pushes `title` only when it is not the one last pushed to the item.
  void SetTitle(TrayItem item, const std::string& title);
  // Hands a click to the dispatcher; dropped when it is not waiting.
  void Click(TrayItem item);
  // Ends the dispatcher (as Quit does, without quitting the module) and
  // waits for it and every action task.
  void Stop();

 private:
  void Dispatch();
  void RunAction(TrayItem item);
  void Start(std::function<void()> fn);

  std::shared_ptr<State> state_;
  std::string page_url_;
  std::string licenses_url_;
  MenuBar* bar_;
  TrayHooks hooks_;
  std::map<TrayItem, std::string> titles_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool stop_ = false;
  bool changed_ = false;
  std::optional<TrayItem> clicked_;
  std::thread dispatcher_;
  std::thread watcher_;
  std::vector<std::thread> actions_;
};

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_TRAY_H_
