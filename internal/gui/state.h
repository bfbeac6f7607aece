// State is the companion's one shared record: the settings and the sign-in
// manager built from them, the organisation's governance scope, the sync
// status, and a change signal for the menu bar.
//
//   auto st = gui::State::New(version);
//   st->StartAutomaticSync(lifetime);        // now and every 5 minutes
//   nlohmann::ordered_json s = st->Snapshot();
//
// Threading: every method may be called from any thread. `mu_` guards the
// record; `sync_gate_` is taken before it. Network work (token refresh,
// sign-in, sync, scope lookups) runs outside `mu_`: the manager is copied out
// under the lock, so a concurrent environment switch never waits on it nor
// frees a manager in use.
#ifndef KESTROVA_INTERNAL_GUI_STATE_H_
#define KESTROVA_INTERNAL_GUI_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "internal/gui/inbox.h"
#include "internal/gui/launch_flags.h"
#include "internal/gui/report.h"
#include "internal/gui/staleness.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gui {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

inline constexpr char kDevOrganization[] = "vazaviro-re";
inline constexpr std::chrono::minutes kSyncInterval{5};

// Level of the status: 0 error, 1 warn, 2 ok.
enum StatusLevel : int { kLevelError = 0, kLevelWarn = 1, kLevelOK = 2 };

struct ResolvedScope {
  std::string scope;
  std::string source;
  std::optional<Error> error;
};
using ScopeResolver = std::function<ResolvedScope(const Context&)>;

// Outside effects of the scope reconciliation, replaceable in tests.
extern std::function<Result<std::string>()> ClaudeDesktopConfigPath;
extern std::function<bool()> ClaudeDesktopRunning;

struct UsageRecord;

class State : public std::enable_shared_from_this<State> {
 public:
  static std::shared_ptr<State> New(std::string version);
  ~State();

  const std::string& Version() const { return version_; }

  void SetLifetimeContext(Context ctx);
  Context Lifetime() const;

  // Rereads "config.toml" when its size or time changed; a new product or
  // environment replaces the sign-in manager.
  void ReloadConfigIfChanged();
  Status SetEnvironment(const std::string& env);
  // The configured product and environment, read under the lock.
  std::pair<std::string, std::string> ProductAndEnvironment() const;

  Result<std::string> StartPKCELogin();
  Status Logout();

  void StartAutomaticSync(const Context& ctx);
  void SyncIfAuthenticated(const Context& ctx);
  void RunSync(const Context& ctx);

  std::string CurrentScope() const;
  void RefreshScope(const Context& ctx);
  void ReconcileFirstPartyDesktop(const std::string& scope);

  nlohmann::ordered_json Snapshot();
  // The last update check's result, and the note error reports carry. A
  // result that differs from the stored one offers a change signal.
  void SetStaleness(StalenessResult result);
  StalenessResult CurrentStaleness() const;
  std::string VersionNote() const;
  // One update check against the release service, stored.
  void RefreshStaleness(const Context& ctx);
  // Checks kStalenessFirstDelay after the call and then every
  // kStalenessPeriod until ctx ends.
  void StartStalenessPolling(const Context& ctx);

  // Plan usage (usage_poll.cc): one poll of the account's publishers, and
  // a task that polls every kUsagePollInterval until ctx ends.
  void RefreshClaudeUsage(const Context& ctx);
  void RefreshCodexUsage(const Context& ctx);
  void StartClaudeUsagePolling(const Context& ctx);
  void StartCodexUsagePolling(const Context& ctx);

  // The process's one inbox; Snapshot copies its messages and prompt.
  gui::Inbox& Inbox() { return inbox_; }
  // The launching flags and phases of the desktop clients.
  LaunchFlags& Launches() { return launches_; }
  // Keeps a task the state started for its caller (a launch). The state's
  // end joins it, as it joins the state's own tasks: the owner cancels the
  // lifetime context first, so the loops end; a task that dropped the last
  // reference itself is joined once it has returned.
  void Track(std::thread task);
  // One record per synchronised server with its cached policy bundle's
  // state; empty under "llm" and without a sync cache.
  Result<nlohmann::ordered_json> ListPolicies();

  // Offers one signal; drops it when four already wait.
  void NotifyChanged();
  // Takes one waiting signal; false when none came within `wait`.
  bool WaitChanged(std::chrono::milliseconds wait);

  // Test seams, set before the state is shared.
  void SetScopeResolverForTesting(ScopeResolver r) { resolve_scope_ = std::move(r); }
  void SetReconcilerForTesting(std::function<void(const std::string&)> r) {
    reconcile_desktop_ = std::move(r);
  }
  int PendingSignalsForTesting();

 private:
  explicit State(std::string version);
  void RebuildAuthManagerLocked();
  std::shared_ptr<auth::AuthManager> Manager() const;
  Result<std::string> AccessToken() const;
  std::string OrgSlug() const;
  ResolvedScope DefaultScopeResolver(const Context& ctx);
  // The usage scope key of the current account, or empty.
  std::string UsageScopeKey();
  void StartUsageTask(void (State::*refresh)(const Context&), const Context& ctx);

  const std::string version_;
  const std::string config_path_;
  mutable std::shared_mutex mu_;
  config::Config cfg_;
  std::shared_ptr<auth::AuthManager> auth_mgr_;
  bool cfg_found_ = false;
  std::chrono::system_clock::time_point cfg_mod_{};
  int64_t cfg_size_ = 0;
  std::string scope_;
  bool scope_known_ = false;
  ScopeResolver resolve_scope_;
  std::function<void(const std::string&)> reconcile_desktop_;
  std::mutex sync_gate_;
  bool syncing_ = false;
  lib::base::WallTime last_sync_{};
  bool last_sync_ok_ = false;
  std::string last_sync_msg_;
  Context lifetime_ = Context::Background();

  std::mutex signal_mu_;
  int signals_ = 0;
  std::condition_variable signal_cv_;

  gui::Inbox inbox_;
  LaunchFlags launches_;
  StalenessResult staleness_;    // guarded by mu_
  std::string staleness_print_;  // guarded by mu_

  std::unique_ptr<UsageRecord> usage_;  // guarded by mu_

  std::atomic<bool> connector_notice_{false};
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_STATE_H_
