/*
 * Builds the tray menu and keeps it in step with the application state. A watcher thread turns
 * state changes into a flag; a dispatcher thread wakes on it, takes one JSON snapshot, computes
 * what each item should show and pushes that to the menu bar. Clicks reach the same dispatcher
 * through a slot that holds one item, and all but Quit then run on threads of their own. The
 * flags, the click slot and the list of action threads share one mutex, while the title cache goes
 * without it. OnReady starts the threads and Stop joins them.
 */
#include "internal/gui/tray.h"

#include <fmt/format.h>

#include "internal/governance/scope.h"
#include "internal/gui/icons.h"
#include "internal/gui/report.h"
#include "internal/gui/state.h"

namespace kestrova::gui {
namespace {

using json = nlohmann::ordered_json;

// Must match the run of kClaudeUsage items in TrayItem and their rows in TrayMenu. With 5 here,
// Slot(kClaudeUsage1, 4) would give 3 + 4 = 7, which is kCodexUsageTitle, and the Claude loop
// would write to the Codex heading.
constexpr int kClaudeSlots = 4;
constexpr int kCodexSlots = 2;
constexpr char kEmSpaces[] = "\u2003\u2003";
// How long the watcher waits for a change signal before it looks at stop_.
constexpr std::chrono::milliseconds kWatchSlice{250};

// This and the next readers take a missing key or a value of another type as false, empty or 0, so
// a partial snapshot still yields a menu.
bool Bool(const json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}
std::string Text(const json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// The result points into s, or at a static empty array, so it must not be used after s is gone.
const json& Rows(const json& s, const char* key) {
  static const json kNone = json::array();
  auto it = s.find(key);
  return it != s.end() && it->is_array() ? *it : kNone;
}

// "error" anywhere after a clean start wins; else any "warn".
std::string_view RowsLevel(const json& rows) {
  // Levels warn, error give "error"; warn and then none give "warn"; an empty list gives "". The
  // view returned points at a literal, not into rows.
  bool warn = false;
  for (const json& r : rows) {
    std::string level = Text(r, "Level");
    if (level == "error") return "error";
    if (level == "warn") warn = true;
  }
  return warn ? "warn" : "";
}

// Either sign is enough: attempt 2 or failover_count 1. A missing or mistyped value reads as 0 and
// counts as no failover.
bool ClaudeFailedOver(const json& s) {
  auto usage = s.find("ClaudeUsage");
  if (usage == s.end() || !usage->is_object()) return false;
  auto route = usage->find("route");
  if (route == usage->end() || !route->is_object()) return false;
  return Int(*route, "attempt") >= 2 || Int(*route, "failover_count") >= 1;
}

// Relies on the numbered items being consecutive in TrayItem: kClaudeUsage1 is 3, so i = 2 gives
// 5, kClaudeUsage3.
TrayItem Slot(TrayItem first, int i) { return static_cast<TrayItem>(static_cast<int>(first) + i); }

// A launch that follows the common pattern: available, launching and phase are snapshot keys, and
// waiting_phase is the phase value that swaps busy_title for waiting_title. Claude Desktop has one
// phase more and no availability key, so ComputeTrayView handles it apart.
struct Launcher {
  TrayItem item;
  const char* available;  // nullptr: always shown
  const char* launching;
  const char* phase;
  const char* idle_title;
  const char* busy_title;
  const char* waiting_phase;
  const char* waiting_title;
};

constexpr Launcher kLaunchers[] = {
    {TrayItem::kCodexDesktop, "CodexDesktopAvailable", "CodexLaunching", "CodexLaunchPhase",
     "Launch Codex Desktop", "Launching Codex Desktop…", "awaiting_codex_login",
     "Waiting for ChatGPT sign-in…"},
    {TrayItem::kKiloDesktop, "KiloDesktopAvailable", "KiloLaunching", "KiloLaunchPhase",
     "Launch Kilo Desktop", "Launching Kilo Desktop…", "awaiting_codex_login",
     "Waiting for ChatGPT sign-in…"},
    {TrayItem::kKiloVSCode, "KiloVSCodeAvailable", "KiloVSCodeLaunching", "KiloVSCodeLaunchPhase",
     "Kilo Code (VS Code)", "Launching Kilo Code (VS Code)…", "awaiting_codex_login",
     "Waiting for ChatGPT sign-in…"},
};

}  // namespace

const std::vector<TrayMenuEntry>& TrayMenu() {
  // The end-to-end test finds rows by position in this list: 20 items and 5 separators, the empty
  // entries. The status, update and usage rows are created disabled and no refresh enables them,
  // so they stay plain labels.
  static const std::vector<TrayMenuEntry> kMenu = {
      {TrayItem::kStatus, "Not authenticated", "", false, true},
      {TrayItem::kUpdate, "", "A newer Kestrova build is available", false, false},
      {},
      {TrayItem::kClaudeUsageTitle, "Claude plan usage",
       "Claude subscription usage from active governed sessions", false, false},
      {TrayItem::kClaudeUsage1, "Claude usage", "Latest Claude subscription limits", false, false},
      {TrayItem::kClaudeUsage2, "Claude usage", "Latest Claude subscription limits", false, false},
      {TrayItem::kClaudeUsage3, "Claude usage", "Latest Claude subscription limits", false, false},
      {TrayItem::kClaudeUsage4, "Claude usage", "Latest Claude subscription limits", false, false},
      {TrayItem::kCodexUsageTitle, "Codex plan usage",
       "Codex connection and subscription limits from active governed sessions", false, false},
      {TrayItem::kCodexUsage1, "Codex usage", "Latest Codex subscription limits", false, false},
      {TrayItem::kCodexUsage2, "Codex usage", "Latest Codex subscription limits", false, false},
      {},
      {TrayItem::kOpen, "Show Window", "Show the Kestrova window"},
      {TrayItem::kOpenBrowser, "Open in Browser", "Open the diagnostic panel in your browser"},
      {},
      {TrayItem::kClaudeDesktop, "Launch Claude Desktop", "Launch Claude Desktop through Kestrova"},
      {TrayItem::kCodexDesktop, "Launch Codex Desktop", "Launch Codex Desktop through Kestrova",
       true, false},
      {TrayItem::kKiloDesktop, "Launch Kilo Desktop", "Launch Kilo Desktop through Kestrova", true,
       false},
      {TrayItem::kKiloVSCode, "Kilo Code (VS Code)", "Launch Kilo Code in VS Code through Kestrova",
       true, false},
      {},
      {TrayItem::kLogin, "Log in", "Authenticate with Kestrova"},
      {TrayItem::kLogout, "Log out", "Clear stored credentials"},
      {},
      {TrayItem::kLicenses, "Open source licences",
       "Third-party licences and notices for Kestrova"},
      {TrayItem::kQuit, "Quit", "Quit Kestrova"},
  };
  return kMenu;
}

std::string SignedInStatusTitle(const json& s) {
  std::string product = Text(s, "Product"), env = Text(s, "Environment");
  // The scope is tested before the cache, so an llm scope reads as signed in even when HasCache is
  // true.
  std::string scope = governance::Parse(Text(s, "tellan_governance")).value;
  if (scope == "llm") return fmt::format("{} / {} — signed in", product, env);
  if (Bool(s, "HasCache")) {
    return fmt::format("{} / {} — {} servers", product, env, Int(s, "ServerCount"));
  }
  return fmt::format("{} / {} — no cache", product, env);
}

TrayView ComputeTrayView(const json& s) {
  // Every field starts unset, and Refresh leaves an unset field as the menu has it, so a branch
  // that hides an item need not give it a title.
  TrayView v;
  auto at = [&v](TrayItem item) -> TrayItemUpdate& { return v[static_cast<int>(item)]; };
  const bool authenticated = Bool(s, "Authenticated");

  // 1. Status and sign-in.
  if (!authenticated) {
    at(TrayItem::kStatus).title = "Not authenticated";
  } else if (Bool(s, "Syncing")) {
    at(TrayItem::kStatus).title =
        fmt::format("Syncing… ({} / {})", Text(s, "Product"), Text(s, "Environment"));
  } else {
    at(TrayItem::kStatus).title = SignedInStatusTitle(s);
  }
  at(TrayItem::kLogin).visible = !authenticated;
  at(TrayItem::kLogout).visible = authenticated;

  // 2. Update.
  std::string latest = Text(s, "LatestVersion");
  // An update without a version stays hidden. UpdatesManaged is tested before UpdateFromPackage,
  // so with both set the row tells the user that IT will install it.
  if (Bool(s, "UpdateAvailable") && !latest.empty()) {
    std::string_view suffix = Bool(s, "UpdatesManaged")      ? " — your IT will install it"
                              : Bool(s, "UpdateFromPackage") ? " — download the latest Kestrova.pkg"
                                                             : " — run 'kestrova update-gui'";
    at(TrayItem::kUpdate).title = "Update available: " + latest + std::string(suffix);
    at(TrayItem::kUpdate).visible = true;
  } else {
    at(TrayItem::kUpdate).visible = false;
  }

  // 3, 4. Claude usage.
  const json& claude = Rows(s, "ClaudeUsageRows");
  if (!claude.empty()) {
    std::string_view level = RowsLevel(claude);
    // Failover is tested first, so rows at "error" still read as org API key in use, not as limit
    // reached.
    at(TrayItem::kClaudeUsageTitle).title = ClaudeFailedOver(s)
                                                ? "Claude plan usage — org API key in use"
                                            : level == "error" ? "Claude plan usage — limit reached"
                                            : level == "warn" ? "Claude plan usage — near limit"
                                                              : "Claude plan usage";
    at(TrayItem::kClaudeUsageTitle).visible = true;
  } else {
    at(TrayItem::kClaudeUsageTitle).visible = false;
  }
  for (int i = 0; i < kClaudeSlots; ++i) {
    TrayItemUpdate& slot = at(Slot(TrayItem::kClaudeUsage1, i));
    slot.visible = i < static_cast<int>(claude.size());
    // The visible flag also guards the index, since operator[] on a const array does no bounds
    // check. Two rows fill slots 0 and 1 and hide 2 and 3; a fifth row gets no slot, though its
    // level counts for the heading.
    if (*slot.visible) slot.title = kEmSpaces + Text(claude[i], "MenuText");
  }

  // 5, 6. Codex usage: plain hyphens, unlike the Claude headings.
  const json& codex = Rows(s, "CodexUsageRows");
  // The heading follows the connection, not the rows: a connected account without rows shows the
  // heading alone.
  if (Bool(s, "CodexConnected")) {
    std::string_view level = RowsLevel(codex);
    at(TrayItem::kCodexUsageTitle).title = level == "error"  ? "Codex plan usage - limit reached"
                                           : level == "warn" ? "Codex plan usage - near limit"
                                                             : "Codex plan usage";
    at(TrayItem::kCodexUsageTitle).visible = true;
  } else {
    at(TrayItem::kCodexUsageTitle).visible = false;
  }
  for (int i = 0; i < kCodexSlots; ++i) {
    TrayItemUpdate& slot = at(Slot(TrayItem::kCodexUsage1, i));
    slot.visible = i < static_cast<int>(codex.size());
    if (*slot.visible) slot.title = kEmSpaces + Text(codex[i], "MenuText");
  }

  // 7. Claude Desktop: always shown.
  {
    TrayItemUpdate& item = at(TrayItem::kClaudeDesktop);
    bool launching = Bool(s, "Launching");
    std::string phase = Text(s, "LaunchPhase");
    item.visible = true;
    item.title = !launching                          ? "Launch Claude Desktop"
                 : phase == "awaiting_claude_login"  ? "Waiting for Claude sign-in…"
                 : phase == "installing_claude_code" ? "Installing Claude Code…"
                                                     : "Launching Claude Desktop…";
    item.enabled = !launching && authenticated;
  }

  // 8 to 10. The other launches, shown only where they are available.
  for (const Launcher& l : kLaunchers) {
    TrayItemUpdate& item = at(l.item);
    if (!Bool(s, l.available)) {
      // Only visible is set, so a hidden launch keeps the enabled state it was built with or last
      // given.
      item.visible = false;
      continue;
    }
    bool launching = Bool(s, l.launching);
    item.visible = true;
    item.title = !launching                            ? l.idle_title
                 : Text(s, l.phase) == l.waiting_phase ? l.waiting_title
                                                       : l.busy_title;
    item.enabled = !launching && authenticated;
  }
  return v;
}

TrayController::TrayController(std::shared_ptr<State> state, std::string page_url,
                               std::string licenses_url, MenuBar* bar, TrayHooks hooks)
    : state_(std::move(state)),
      page_url_(std::move(page_url)),
      licenses_url_(std::move(licenses_url)),
      bar_(bar),
      hooks_(std::move(hooks)) {}

// The threads capture this, so they must end before the members go. After an explicit Stop nothing
// is left to join.
TrayController::~TrayController() { Stop(); }

void TrayController::OnReady() {
  bar_->SetTooltip("Kestrova");
  bar_->SetIcon(TrayIconPNG());
  // The rows must exist before Refresh pushes values to them. That first Refresh runs before the
  // dispatcher starts, so the two do not meet in titles_.
  bar_->Build(TrayMenu(), [this](TrayItem item) { Click(item); });
  Refresh();
  dispatcher_ = std::thread([this] { Dispatch(); });
  watcher_ = std::thread([this] {
    for (;;) {
      {
        // The lock covers just the look at stop_. Held during WaitChanged, it would block Click,
        // Dispatch and Stop for the length of the wait.
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      if (!state_->WaitChanged(kWatchSlice)) continue;
      std::lock_guard lock(mu_);
      // A flag, not a count: changes signalled during one Refresh merge into a single further one.
      changed_ = true;
      cv_.notify_all();
    }
  });
}

void TrayController::SetTitle(TrayItem item, const std::string& title) {
  // The cache starts empty, so the first title for an item is pushed even if Build gave it the
  // same one. Visibility and enabled state have no cache and go out whenever they are set.
  auto it = titles_.find(item);
  if (it != titles_.end() && it->second == title) return;
  titles_[item] = title;
  bar_->SetTitle(item, title);
}

void TrayController::Refresh() {
  TrayView view = ComputeTrayView(state_->Snapshot());
  for (int i = 0; i < kTrayItemCount; ++i) {
    auto item = static_cast<TrayItem>(i);
    const TrayItemUpdate& u = view[i];
    if (u.title) SetTitle(item, *u.title);
    if (u.visible) bar_->SetVisible(item, *u.visible);
    if (u.enabled) bar_->SetEnabled(item, *u.enabled);
  }
}

void TrayController::Click(TrayItem item) {
  // clicked_ is tested as well because waiting_ stays true until the dispatcher has woken: a
  // second click in that gap would replace the first.
  std::lock_guard lock(mu_);
  // As a click on a menu that nobody reads: the dispatcher is busy.
  if (!waiting_ || clicked_) return;
  clicked_ = item;
  cv_.notify_all();
}

void TrayController::Dispatch() {
  for (;;) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.wait(lock, [this] { return stop_ || changed_ || clicked_; });
    waiting_ = false;
    // Stopping drops a pending click. A change goes before a click: with both set, clicked_
    // outlasts the Refresh, and the next pass finds the wait condition true and runs the click
    // without sleeping.
    if (stop_) return;
    if (changed_) {
      changed_ = false;
      lock.unlock();
      Refresh();
      continue;
    }
    TrayItem item = *clicked_;
    clicked_.reset();
    // Handled here and not in RunAction because it ends this loop; stop_ also ends the watcher and
    // makes Start refuse new threads. mu_ is released before bar_->Quit, so a call back into Click
    // cannot deadlock.
    if (item == TrayItem::kQuit) {
      stop_ = true;
      cv_.notify_all();
      lock.unlock();
      bar_->Quit();
      return;
    }
    // Start locks mu_ itself, and std::mutex is not recursive.
    lock.unlock();
    Start([this, item] { RunAction(item); });
  }
}

void TrayController::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert, so once stop_ is set no thread is added that the
  // swap in Stop would miss.
  if (stop_) return;
  actions_.emplace_back(std::move(fn));
}

void TrayController::RunAction(TrayItem item) {
  // Runs without mu_: the URLs and hooks are set in the constructor and not changed afterwards.
  const std::string& page = page_url_;
  auto open = [this](const std::string& url, std::string_view what) {
    if (!hooks_.open_in_browser) return;
    if (auto st = hooks_.open_in_browser(url); !st) ReportError(what, st.error());
  };
  switch (item) {
    case TrayItem::kOpen:
      if (hooks_.show_window) hooks_.show_window(page);
      break;
    case TrayItem::kOpenBrowser: open(page, "open your browser"); break;
    case TrayItem::kLicenses: open(licenses_url_, "open your browser"); break;
    case TrayItem::kLogin: {
      auto url = state_->StartPKCELogin();
      if (!url) {
        ReportError("start signing in", url.error());
      } else {
        open(*url, "open your browser");
      }
      break;
    }
    case TrayItem::kLogout:
      if (auto st = state_->Logout(); !st) ReportError("sign out", st.error());
      break;
    case TrayItem::kClaudeDesktop:
      if (hooks_.claude_desktop) hooks_.claude_desktop();
      break;
    case TrayItem::kCodexDesktop:
      if (hooks_.codex_desktop) hooks_.codex_desktop();
      break;
    case TrayItem::kKiloDesktop:
      if (hooks_.kilo_desktop) hooks_.kilo_desktop();
      break;
    case TrayItem::kKiloVSCode:
      if (hooks_.kilo_vscode) hooks_.kilo_vscode();
      break;
    default: break;
  }
}

void TrayController::Stop() {
  // The joins happen without mu_, because the dispatcher and the watcher need it to see stop_. A
  // hook that is still running holds Stop up until it returns. Stop must not be called from one of
  // these threads, which would then join itself.
  std::vector<std::thread> actions;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);
    actions.swap(actions_);
  }
  for (std::thread& t : actions) t.join();
}

}  // namespace kestrova::gui
