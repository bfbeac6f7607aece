/*
 * Keeps what the companion knows (settings, sign-in, scope, sync outcome, update check) and turns
 * it into one JSON snapshot for a reader. Fields guarded by mu_ are copied out before network work
 * and written back after it, because the work itself often calls methods that take mu_ again.
 * Login, sync and update polling run on threads that hold a weak pointer between steps, so waiting
 * does not keep the state alive. A change ends in NotifyChanged, which wakes a caller of
 * WaitChanged to take a new snapshot. The lifetime context has to be cancelled before the state is
 * destroyed, since the destructor joins those threads.
 */
#include "internal/gui/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/gui/staleness.h"
#include "internal/managedprefs/managedprefs.h"
#include "internal/updater/updater.h"
#include "internal/desktop/connector.h"
#include "internal/desktop/desktop.h"
#include "internal/governance/scope.h"
#include "internal/policy/bundle.h"
#include "internal/gui/diag.h"
#include "internal/gui/usage_poll.h"
#include "internal/sync/binaries.h"
#include "internal/sync/syncer.h"
#include "internal/toolrouter/client.h"
#include "lib/base/timefmt.h"

namespace kestrova::gui {
namespace {

// Identifies one version of the config file by modification time and size; a difference in either
// makes ReloadConfigIfChanged load it again.
struct Stamp {
  bool found = false;
  std::chrono::system_clock::time_point mod{};
  int64_t size = 0;
};

Stamp StatConfig(const std::string& path) {
  struct stat st {};
  // An empty path and a failing stat, whatever its cause, both give found = false.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  auto mod = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {true, mod, static_cast<int64_t>(st.st_size)};
}

bool CredentialFilePresent(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. If stat fails with EACCES, for example, the file is taken to be
  // there, so a permission problem alone does not show the user as signed out. errno is read only
  // after a failed call.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// These two hooks are replaceable and are read without a lock from background tasks, so they may
// be swapped only while no such task runs.
std::function<Result<std::string>()> ClaudeDesktopConfigPath = [] {
  return desktop::FirstPartyConfigPath();
};
// A failing process query counts as running, so the entry is kept.
std::function<bool()> ClaudeDesktopRunning = [] { return desktop::AnyProcessRunning(); };

// The config path is resolved once here; later loads, saves and stamps all use this same path.
State::State(std::string version)
    : version_(std::move(version)),
      config_path_(config::DefaultConfigPath()),
      usage_(std::make_unique<UsageRecord>()) {}

// Threads whose task dropped the last reference to its state: that task
// cannot wait for itself, so its thread is joined here, once it has
// returned, by the next state's end or at exit.
class EndingThreads {
 public:
  // Created on first use. Its destructor runs at program exit and joins what no later state has
  // joined.
  static EndingThreads& Get() {
    static EndingThreads threads;
    return threads;
  }
  ~EndingThreads() { JoinAll(); }
  void Park(std::thread t) {
    std::lock_guard lock(mu_);
    parked_.push_back(std::move(t));
  }
  // Joins the parked threads other than the caller's own.
  void JoinAll() {
    std::vector<std::thread> parked;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and joined without it. A thread being joined may itself still be
      // in JoinAll and need mu_, which would otherwise deadlock.
      parked.swap(parked_);
    }
    for (std::thread& t : parked) {
      // A thread cannot join itself, so its handle goes back to the list for a later call.
      if (t.get_id() == std::this_thread::get_id()) {
        Park(std::move(t));
      } else {
        t.join();
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> parked_;
};

State::~State() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  // Every task ends with the lifetime context, which the owner cancels
  // before the state goes; a launch ends with its run.
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    // Happens when the owner lets go while a task holds its temporary strong reference: the task
    // then runs this destructor. Destroying a joinable std::thread would end the program, so the
    // handle is parked instead.
    if (t.get_id() == std::this_thread::get_id()) {
      EndingThreads::Get().Park(std::move(t));
    } else {
      t.join();
    }
  }
  // Collects threads parked by states that ended earlier. If this thread has just parked itself,
  // its handle stays in the list.
  EndingThreads::Get().JoinAll();
}

std::shared_ptr<State> State::New(std::string version) {
  std::shared_ptr<State> st(new State(std::move(version)));
  st->cfg_ = config::Load(st->config_path_);
  Stamp stamp = StatConfig(st->config_path_);
  st->cfg_found_ = stamp.found;
  st->cfg_mod_ = stamp.mod;
  st->cfg_size_ = stamp.size;
  // Called without mu_, as no other thread can know the new state yet.
  st->RebuildAuthManagerLocked();
  // The callbacks are stored inside the state, so a strong pointer in them would form a cycle and
  // the state would never be destroyed.
  std::weak_ptr<State> weak = st;
  st->launches_.SetChangedCallback([weak] {
    if (auto self = weak.lock()) self->NotifyChanged();
  });
  st->resolve_scope_ = [weak](const Context& ctx) {
    auto self = weak.lock();
    return self ? self->DefaultScopeResolver(ctx) : ResolvedScope{"both", "default", std::nullopt};
  };
  st->reconcile_desktop_ = [weak](const std::string& scope) {
    if (auto self = weak.lock()) self->ReconcileFirstPartyDesktop(scope);
  };
  return st;
}

// Outside New, the caller must hold mu_ exclusively. The manager is replaced, not altered: a
// thread that copied the old pointer goes on with the old one until it is done.
void State::RebuildAuthManagerLocked() {
  auth_mgr_ = std::shared_ptr<auth::AuthManager>(auth::NewAuthManager({
      .RealmURL = cfg_.Auth.KeycloakRealmURL,
      .ClientID = cfg_.Auth.ClientID,
      .CredPath = config::CredentialPath(cfg_.Product, cfg_.Environment),
      .LoginSuccessURL = cfg_.LoginSuccessURL(),
  }));
}

// Returns a copy of the pointer, so callers can make slow token requests without holding mu_.
std::shared_ptr<auth::AuthManager> State::Manager() const {
  std::shared_lock lock(mu_);
  return auth_mgr_;
}

Result<std::string> State::AccessToken() const { return Manager()->GetAccessToken(); }

// Any failure, be it no token or one without a readable slug, becomes an empty string, so a
// comparison with an organization name simply does not match.
std::string State::OrgSlug() const {
  auto tok = AccessToken();
  if (!tok || tok->empty()) return "";
  auto slug = toolrouter::OrgSlugFromJWT(*tok);
  return slug ? *slug : "";
}

// Set this before a login starts: StartPKCELogin copies the context once, and a later change does
// not reach a login already waiting.
void State::SetLifetimeContext(Context ctx) {
  std::unique_lock lock(mu_);
  lifetime_ = std::move(ctx);
}

Context State::Lifetime() const {
  std::shared_lock lock(mu_);
  return lifetime_;
}

void State::ReloadConfigIfChanged() {
  Stamp stamp = StatConfig(config_path_);
  // A deleted file keeps the settings in memory.
  if (!stamp.found) return;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // If no file was found before, the stamps are not compared, so a file that newly appears is
    // loaded.
    if (cfg_found_ && stamp.mod == cfg_mod_ && stamp.size == cfg_size_) return;
    std::string product = cfg_.Product, env = cfg_.Environment;
    cfg_ = config::Load(config_path_);
    cfg_found_ = true;
    cfg_mod_ = stamp.mod;
    cfg_size_ = stamp.size;
    // Credentials and caches are kept per product and environment, so a switch needs a new
    // manager. Clearing scope_known_ lets the next lookup replace the old scope even if that
    // lookup fails. Other settings are taken over without a signal.
    if (cfg_.Product != product || cfg_.Environment != env) {
      RebuildAuthManagerLocked();
      scope_known_ = false;
      changed = true;
    }
  }
  if (changed) NotifyChanged();
}

std::pair<std::string, std::string> State::ProductAndEnvironment() const {
  std::shared_lock lock(mu_);
  return {cfg_.Product, cfg_.Environment};
}

Status State::SetEnvironment(const std::string& env) {
  if (env != "prod" && env != "dev")
    return lib::base::Fail(fmt::format("invalid environment \"{}\"", env));
  // Checked before the lock is taken: OrgSlug takes mu_ through Manager, and taking it again under
  // the exclusive lock would deadlock. Switching to prod needs no organization.
  if (env == "dev" && OrgSlug() != kDevOrganization) {
    return lib::base::Fail("dev mode forbidden: organization is not vazaviro-re");
  }
  {
    std::unique_lock lock(mu_);
    if (cfg_.Environment == env) return lib::base::Ok();
    std::string previous = cfg_.Environment;
    cfg_.Environment = env;
    // Applied after each change of Environment, the rollback below included, so that the settings
    // derived from it agree with the name.
    cfg_.ApplyEnvironment();
    if (auto saved = cfg_.Save(config_path_); !saved) {
      cfg_.Environment = previous;
      cfg_.ApplyEnvironment();
      return lib::base::Fail(Error::Wrap(saved.error(), "persist config"));
    }
    // Stamped again after the save, or the next ReloadConfigIfChanged would take this write for an
    // edit from outside.
    Stamp stamp = StatConfig(config_path_);
    cfg_found_ = stamp.found;
    cfg_mod_ = stamp.mod;
    cfg_size_ = stamp.size;
    RebuildAuthManagerLocked();
    scope_known_ = false;
  }
  NotifyChanged();
  return lib::base::Ok();
}

// Returns the address to open while a tracked thread waits for the login to come back. The manager
// is copied up front, so an environment switch during the login does not change which one
// completes it.
Result<std::string> State::StartPKCELogin() {
  std::shared_ptr<auth::AuthManager> mgr;
  Context life = Context::Background();
  {
    std::shared_lock lock(mu_);
    mgr = auth_mgr_;
    life = lifetime_;
  }
  // Prepared outside the lock: discovery is a network request.
  ASSIGN_OR_RETURN(auth::PKCEAuthFlowResult flow, mgr->PreparePKCEFlow());
  std::weak_ptr<State> weak = weak_from_this();
  std::thread task([weak, mgr, life, wait = flow.WaitForCode] {
    auto got = wait(life);
    // Locked only after the wait, so a login nobody finishes does not keep the state alive.
    auto self = weak.lock();
    if (!self) return;
    if (!got) {
      Diag(fmt::format("kestrova-gui: login callback: {}\n", got.error().Message()));
      return;
    }
    self->NotifyChanged();
    // The scope comes first because RunSync does nothing when the scope is "llm".
    self->RefreshScope(life);
    self->RunSync(life);
  });
  std::lock_guard lock(threads_mu_);
  threads_.push_back(std::move(task));
  return flow.AuthURL;
}

Status State::Logout() {
  std::shared_ptr<auth::AuthManager> mgr;
  {
    std::unique_lock lock(mu_);
    mgr = auth_mgr_;
  }
  // On failure this returns early, with no signal sent.
  RETURN_IF_ERROR(mgr->Logout());
  NotifyChanged();
  return lib::base::Ok();
}

// Hands over a thread that the destructor will join, so the task must end by itself or with the
// lifetime context; otherwise destruction blocks.
void State::Track(std::thread task) {
  std::lock_guard lock(threads_mu_);
  threads_.push_back(std::move(task));
}

void State::StartAutomaticSync(const Context& ctx) {
  std::weak_ptr<State> weak = weak_from_this();
  std::thread task([weak, ctx] {
    while (true) {
      // The strong reference ends with this if statement, before the wait below, so a sleeping
      // task does not hold the state. The first sync runs at once, and the interval comes after
      // it.
      if (auto self = weak.lock()) {
        self->SyncIfAuthenticated(ctx);
      } else {
        return;
      }
      if (ctx.WaitFor(kSyncInterval)) return;
    }
  });
  std::lock_guard lock(threads_mu_);
  threads_.push_back(std::move(task));
}

void State::SyncIfAuthenticated(const Context& ctx) {
  // IsAuthenticated may refresh over the network: never under the lock.
  if (!Manager()->IsAuthenticated()) return;
  RefreshScope(ctx);
  RunSync(ctx);
}

void State::RunSync(const Context& ctx) {
  if (CurrentScope() == "llm") return;
  {
    std::lock_guard gate(sync_gate_);
    std::unique_lock lock(mu_);
    // At most one sync runs at a time. A second caller returns right away instead of queueing, and
    // the flag is set under the same lock that tested it.
    if (syncing_) return;
    syncing_ = true;
  }
  NotifyChanged();
  config::Config cfg;
  std::shared_ptr<auth::AuthManager> mgr;
  {
    std::shared_lock lock(mu_);
    // The whole sync works from this copy, so an environment switch halfway cannot mix the paths
    // of one environment with the token of another.
    cfg = cfg_;
    mgr = auth_mgr_;
  }
  sync::Syncer syncer(
      cfg.Platform.MCPDomain, [mgr] { return mgr->GetAccessTokenContext(Context::Background()); },
      cache::CachePath(cfg.Product, cfg.Environment),
      cache::ToolCache(cache::ToolCacheDir(cfg.Product, cfg.Environment), cache::kSyncedToolsTTL));
  syncer.SetOutput(nullptr);
  // Managed local servers are downloaded here as `kestrova sync` does.
  syncer.SetBinaryManager(sync::MachineBinaryManager(cfg));
  auto result = syncer.Sync(ctx);
  {
    // The outcome and the cleared flag are stored under one lock, so no snapshot shows a finished
    // sync with the previous message. Success reads like "Synced 3 servers (2 remote, 1
    // embedded)", followed by the skipped names if there are any.
    std::unique_lock lock(mu_);
    last_sync_ = std::chrono::system_clock::now();
    last_sync_ok_ = result.has_value();
    if (!result) {
      last_sync_msg_ = result.error().Message();
    } else {
      last_sync_msg_ = fmt::format("Synced {} servers ({} remote, {} embedded)",
                                   result->ServerCount, result->RemoteCount, result->EmbeddedCount);
      if (!result->SkippedManaged.empty()) {
        last_sync_msg_ +=
            fmt::format("; skipped {} whose manifest this CLI cannot read: {}",
                        result->SkippedManaged.size(), fmt::join(result->SkippedManaged, ", "));
      }
    }
    syncing_ = false;
  }
  if (!result) Diag(fmt::format("kestrova-gui: sync: {}\n", result.error().Message()));
  NotifyChanged();
}

// Settings are copied first and the lookup runs unlocked, because the token callback comes back
// into AccessToken, which takes mu_ itself.
ResolvedScope State::DefaultScopeResolver(const Context& ctx) {
  std::string product, env, api;
  {
    std::shared_lock lock(mu_);
    product = cfg_.Product;
    env = cfg_.Environment;
    api = cfg_.Platform.APIURL;
  }
  std::weak_ptr<State> weak = weak_from_this();
  governance::Resolver r{
      .APIURL = api,
      .CacheFile = governance::CachePath(cache::CacheDir(product, env)),
      .PlatformToken = [weak](const Context&) -> Result<std::string> {
        auto self = weak.lock();
        if (!self) return lib::base::Fail("companion state is gone");
        return self->AccessToken();
      },
  };
  governance::Resolved got = r.Resolve(ctx);
  return {got.scope.value, got.source, got.error};
}

std::string State::CurrentScope() const {
  std::shared_lock lock(mu_);
  return governance::Parse(scope_).value;
}

void State::RefreshScope(const Context& ctx) {
  ScopeResolver resolve;
  {
    std::shared_lock lock(mu_);
    // Copied so that the resolver, which may call back into this state, runs without the lock.
    resolve = resolve_scope_;
  }
  if (!resolve) return;
  ResolvedScope got = resolve(ctx);
  std::string next = governance::Parse(got.scope).value;
  bool ok = !got.error.has_value();
  bool changed = false;
  std::function<void(const std::string&)> reconcile;
  {
    std::unique_lock lock(mu_);
    // Once the platform has told us, a failed lookup keeps what it said.
    if (!ok && scope_known_) return;
    changed = next != governance::Parse(scope_).value;
    scope_ = next;
    if (ok) scope_known_ = true;
    reconcile = reconcile_desktop_;
  }
  if (changed) NotifyChanged();
  // Runs after each successful lookup, not just after a change, so a connector kept because Claude
  // Desktop was open gets another try. An unconfirmed scope does not touch the desktop entry.
  if (ok && reconcile) reconcile(next);
}

void State::ReconcileFirstPartyDesktop(const std::string& scope) {
  if (scope == "mcp") {
    // With "mcp" the entry stays. The notice flag is reset so that a later scope change can be
    // reported again.
    connector_notice_.exchange(false);
    return;
  }
  auto path = ClaudeDesktopConfigPath();
  if (!path) return;
  auto outcome = desktop::RemoveTellanEntryWhenClosed(*path, ClaudeDesktopRunning);
  if (!outcome) {
    Diag(fmt::format("kestrova: could not remove the Tellan connector from {}: {}\n", *path,
                     outcome.error().Message()));
    return;
  }
  switch (*outcome) {
    case desktop::RemoveOutcome::kKeptDesktopOpen:
      // exchange returns the old value, so the message is written the first time and then held
      // back on each refresh until the flag is reset by a removal, by nothing being left to
      // remove, or by "mcp".
      if (!connector_notice_.exchange(true)) {
        Diag(fmt::format(
            "kestrova: the organization's Tellan setting is now {}, but Claude Desktop is running, "
            "so the Tellan connector stays in {} until it quits\n",
            scope, *path));
      }
      break;
    case desktop::RemoveOutcome::kRemoved:
      connector_notice_.exchange(false);
      Diag(fmt::format(
          "kestrova: removed the Tellan connector from {}; the organization's Tellan setting is "
          "now {}\n",
          *path, scope));
      break;
    case desktop::RemoveOutcome::kNothingToRemove: connector_notice_.exchange(false); break;
  }
}

// Picks up config edits first, so the manager and paths used below belong to the current settings.
// Token work comes before the shared lock, and the rest is read under it, so the members describe
// one moment.
nlohmann::ordered_json State::Snapshot() {
  ReloadConfigIfChanged();
  std::shared_ptr<auth::AuthManager> mgr = Manager();
  auto tok = mgr->GetAccessToken();
  std::string org;
  if (tok && !tok->empty()) {
    auto slug = toolrouter::OrgSlugFromJWT(*tok);
    if (slug) org = *slug;
  }
  // Asked outside the lock: it may refresh the token over the network.
  bool authenticated = mgr->IsAuthenticated();
  std::shared_lock lock(mu_);
  // A credential file deleted from outside makes the user signed out, even if the manager still
  // says otherwise.
  authenticated = authenticated &&
                  CredentialFilePresent(config::CredentialPath(cfg_.Product, cfg_.Environment));
  auto bundle = cache::LoadConfig(cache::CachePath(cfg_.Product, cfg_.Environment));
  std::string scope = governance::Parse(scope_).value;
  // Not signed in is an error. Signed in with scope "llm" is fine without a cache, since that
  // scope does not sync; with "both" and no readable cache it is a warning.
  int level = !authenticated ? kLevelError : (scope == "llm" || bundle) ? kLevelOK : kLevelWarn;
  nlohmann::ordered_json s;
  // Left empty when signed out, without a token, or when the scope is "mcp".
  std::string usage_key = authenticated && scope != "mcp" && tok
                              ? claudeusage::Scope(cfg_.Product, cfg_.Environment, *tok)
                              : std::string();
  AddUsageMembers(s, *usage_, usage_key, lib::base::SystemClock().Now());
  s["Version"] = version_;
  s["UpdateAvailable"] = staleness_.stale;
  // Empty unless stale: a check that finds 1.5.0 while 1.5.0 is running shows no version here.
  s["LatestVersion"] = staleness_.stale ? staleness_.latest_version : std::string();
  s["UpdatesManaged"] = staleness_.updates_managed;
  s["UpdateFromPackage"] = staleness_.from_package;
  s["PackageDownloadURL"] = PackageDownloadURL();
  s["Product"] = cfg_.Product;
  s["Environment"] = cfg_.Environment;
  s["Authenticated"] = authenticated;
  s["HasCache"] = bundle.has_value();
  s["ServerCount"] = bundle ? bundle->Servers.size() : 0;
  s["Syncing"] = syncing_;
  // Before the first sync the time is the zero value, written as a fixed year 1 timestamp instead
  // of the clock's own epoch.
  s["LastSync"] = last_sync_ == lib::base::WallTime{} ? std::string("0001-01-01T00:00:00Z")
                                                      : lib::base::FormatRFC3339Nano(last_sync_);
  s["LastSyncOK"] = last_sync_ok_;
  s["LastSyncMsg"] = last_sync_msg_;
  s["Level"] = level;
  s["tellan_governance"] = scope;
  launches_.AddTo(s);
  // Also true while already in dev, so the choice does not vanish when the organization cannot be
  // read from the token.
  s["DevModeAllowed"] = org == kDevOrganization || cfg_.Environment == "dev";
  s["DevMode"] = cfg_.Environment == "dev";
  auto [messages, prompt] = inbox_.View();
  // Messages and Prompt are present only when there is something to show; the first push_back
  // turns the new null member into an array.
  if (!messages.empty()) {
    for (const InboxMessage& m : messages) s["Messages"].push_back(ToJSON(m));
  }
  if (prompt) s["Prompt"] = ToJSON(*prompt);
  return s;
}

void State::SetStaleness(StalenessResult result) {
  // Computed before the result is moved away below. The result is stored even when the print is
  // unchanged; the print only decides whether to signal.
  std::string print = StalenessFingerprint(result);
  bool changed;
  {
    std::unique_lock lock(mu_);
    changed = print != staleness_print_;
    staleness_ = std::move(result);
    staleness_print_ = std::move(print);
  }
  if (changed) NotifyChanged();
}

StalenessResult State::CurrentStaleness() const {
  std::shared_lock lock(mu_);
  return staleness_;
}

void State::RefreshStaleness(const Context& ctx) {
  managedprefs::Prefs prefs = managedprefs::Load();
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // For example, "/x/Kestrova.app/Contents/MacOS/kestrova-gui" counts as bundled. If the link
  // cannot be read the path is empty, and the program counts as not bundled.
  bool bundled = exe.find(".app/Contents/MacOS/") != std::string::npos;
  StalenessResult r = CheckStaleness(ctx, version_, prefs.Present, prefs.UpdateChannel, bundled,
                                     updater::ReleaseServiceURL() + "/kestrova-gui");
  // CheckStaleness is not given this preference, so it is added here before the result is stored
  // and fingerprinted.
  r.updates_managed = prefs.UpdatesManaged;
  SetStaleness(std::move(r));
}

void State::StartStalenessPolling(const Context& ctx) {
  std::weak_ptr<State> weak = weak_from_this();
  // Read on the caller's thread and then kept for the life of the task, so a later change of the
  // seam does not reach a running poller.
  const lib::base::Clock* clock = StalenessClockSeam().Get();
  std::thread task([weak, ctx, clock] {
    if (!clock->Sleep(ctx, kStalenessFirstDelay)) return;
    while (true) {
      // Held only for the check and dropped before the long sleep, so the state can go while the
      // poller waits.
      if (auto self = weak.lock()) {
        self->RefreshStaleness(ctx);
      } else {
        return;
      }
      if (!clock->Sleep(ctx, kStalenessPeriod)) return;
    }
  });
  std::lock_guard lock(threads_mu_);
  threads_.push_back(std::move(task));
}

std::string State::VersionNote() const { return StalenessNote(version_, CurrentStaleness()); }

Result<nlohmann::ordered_json> State::ListPolicies() {
  // Starts as an array, so scope "llm" and a cache that does not exist yet both give an empty list
  // rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (CurrentScope() == "llm") return list;
  std::string product, env;
  {
    std::shared_lock lock(mu_);
    product = cfg_.Product;
    env = cfg_.Environment;
  }
  const std::string path = cache::CachePath(product, env);
  struct stat st {};
  // Only a file that does not exist gives the empty list; another stat failure goes on to
  // LoadConfig, whose error is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return list;
  ASSIGN_OR_RETURN(cache::ConfigBundle bundle, cache::LoadConfig(path));
  policy::BundleStore store(policy::BundleCacheDir(product, env), env);
  auto when = [](const std::optional<lib::base::WallTime>& t) {
    return t ? lib::base::FormatRFC3339(*t) : std::string("0001-01-01T00:00:00Z");
  };
  for (const cache::ServerDef& server : bundle.Servers) {
    // A bundle that fails verification does not stop the listing: its row is still added, with the
    // message under "error".
    policy::BundleInspection in = store.Inspect(server.Slug);
    nlohmann::ordered_json row;
    row["slug"] = server.Slug;
    row["name"] = server.Name;
    row["type"] = server.Runtime.Kind;
    row["exists"] = in.Exists;
    row["trusted"] = in.Trusted;
    row["key_id"] = in.KeyID;
    row["issued_at"] = when(in.IssuedAt);
    row["expires_at"] = when(in.ExpiresAt);
    // The number of allowed tools, not their names.
    row["allowed_tools"] = in.AllowedTools.size();
    if (in.VerifyErr) row["error"] = in.VerifyErr->Message();
    list.push_back(std::move(row));
  }
  return list;
}

void State::NotifyChanged() {
  std::lock_guard lock(signal_mu_);
  // Signals carry no data and a waiter reads the whole state anew, so extra ones can be dropped.
  // Six changes with nobody waiting leave four pending, and the next four waits return at once.
  if (signals_ >= 4) return;
  ++signals_;
  signal_cv_.notify_one();
}

bool State::WaitChanged(std::chrono::milliseconds wait) {
  std::unique_lock lock(signal_mu_);
  // The predicate covers both a spurious wakeup and a signal raised before the wait began. A
  // timeout returns false and uses up nothing; success uses up exactly one signal.
  if (!signal_cv_.wait_for(lock, wait, [&] { return signals_ > 0; })) return false;
  --signals_;
  return true;
}

// Reads the count without using up a signal, so a test can look at it repeatedly.
int State::PendingSignalsForTesting() {
  std::lock_guard lock(signal_mu_);
  return signals_;
}

}  // namespace kestrova::gui
