/*
 * Folds the caller's options into one struct, then runs sign-in, the cache load, the principal
 * check and policy in that order, because the check compares the token with the loaded bundle and
 * the rest builds on both. Then it creates the binding state and the manager, and a table of
 * installers fills the manager through one struct of references. An error before the manager
 * exists returns directly; a later one goes through a helper that stops the providers. Closures
 * kept by providers share the binding state, so they can consult the current cache. Sync hook,
 * version text and test observer sit in process-wide slots behind one mutex.
 */
#include "internal/gateway/start/bootstrap.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/artifact/trust.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/embedded/confirm.h"
#include "internal/embedded/modules/registry.h"
#include "internal/embedded/skills/skills.h"
#include "internal/gateway/start/binding.h"
#include "internal/gateway/start/installed.h"
#include "internal/gateway/start/managed_creds.h"
#include "internal/gateway/start/managed_install.h"
#include "internal/gateway/start/policy_bootstrap.h"
#include "internal/gateway/start/skills.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/provider/remote/remote_proxy.h"

namespace kestrova::gateway {

namespace base = ::kestrova::lib::base;

namespace {

// Function-local statics are built on first use, so a setter called during another file's static
// initialisation still finds a live object. This one mutex guards all three slots below; take it
// before touching any of them.
std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
M2MSyncFunc& hookSlot() {
  static M2MSyncFunc hook;
  return hook;
}
std::string& versionSlot() {
  static std::string version;
  return version;
}
std::function<void(const std::shared_ptr<provider::Manager>&)>& observerSlot() {
  static std::function<void(const std::shared_ptr<provider::Manager>&)> observer;
  return observer;
}

}  // namespace

// The budget is stored even when enabled is false; GatewayOptions passes both values on in either
// case.
BootstrapOption WithBootstrapFirstClassTools(bool enabled, int64_t budget) {
  return [enabled, budget](BootstrapOptions& o) {
    o.FirstClassTools = enabled;
    o.FirstClassBudget = budget;
  };
}
BootstrapOption WithHarnessTokenSource(MCPTokenFunc source) {
  // The option assigns from its own copy instead of moving out of it, so one option object can be
  // applied to more than one Bootstrap call.
  return [source = std::move(source)](BootstrapOptions& o) { o.HarnessToken = source; };
}
BootstrapOption WithBootstrapClientInfoObserver(ClientInfoObserver observer) {
  return [observer = std::move(observer)](BootstrapOptions& o) { o.ClientInfo = observer; };
}
// The flag acts in two places: ManagedArtifactKeys leaves the environment out when it asks for the
// built-in keys, and ResolveManagedLocal turns local approval off. Both must go on reading it, or
// a governed run would accept a package by the other route.
BootstrapOption WithGovernedMode() {
  return [](BootstrapOptions& o) { o.ManagedLocalVerifiedOnly = true; };
}
BootstrapOption WithBootstrapRuntimeView(RuntimeView view) {
  return [view = std::move(view)](BootstrapOptions& o) { o.View = view; };
}
BootstrapOption WithBootstrapBlockedCommands(std::vector<std::string> patterns) {
  // Assigns the whole list, so of two such options the later one wins; the patterns are not
  // merged.
  return [patterns = std::move(patterns)](BootstrapOptions& o) { o.BlockedCommands = patterns; };
}
BootstrapOption WithEmbeddedCreds(std::string module_slug,
                                  std::map<std::string, std::string> creds) {
  return [slug = std::move(module_slug), creds = std::move(creds)](BootstrapOptions& o) {
    // Entries for different modules add up. The key is the slug of the module, not of the
    // installation, which matters in ResolveEmbedded.
    o.EmbeddedCreds[slug] = creds;
  };
}
BootstrapOption WithDisablePolicyCache() {
  return [](BootstrapOptions& o) { o.DisablePolicyCache = true; };
}

void SetM2MSyncHook(M2MSyncFunc hook) {
  std::lock_guard lock(hookMu());
  hookSlot() = std::move(hook);
}
M2MSyncFunc M2MSyncHook() {
  std::lock_guard lock(hookMu());
  // Returns a copy, so the caller runs the hook after the lock is released. Holding the mutex for
  // a whole sync would block every other user of the slots.
  return hookSlot();
}

void SetBootstrapManagerObserverForTest(
    std::function<void(const std::shared_ptr<provider::Manager>&)> observer) {
  std::lock_guard lock(hookMu());
  observerSlot() = std::move(observer);
}

void SetProgramVersion(std::string version) {
  std::lock_guard lock(hookMu());
  versionSlot() = std::move(version);
}
std::string ProgramVersion() {
  std::lock_guard lock(hookMu());
  // An empty text counts as unset, so SetProgramVersion with an empty string also reads back as
  // "dev".
  return versionSlot().empty() ? std::string("dev") : versionSlot();
}

namespace {

constexpr std::chrono::hours kConfirmationTTL{6};
constexpr std::chrono::seconds kFailedBootstrapStopTimeout{30};
constexpr std::string_view kRemoteKind = "remote";
constexpr std::string_view kEmbeddedKind = "embedded";

// What the binding checks of every provider share; lives as long as the
// closures that hold it.
struct BindingState {
  // Declared before binding because the binding is given a plain pointer to it. Members are
  // destroyed in reverse order, so the binding goes first.
  std::unique_ptr<cache::ConfigSource> source;
  std::unique_ptr<SyncedBinding> binding;
};

void say(const BootstrapSink& diag, const std::string& line) {
  // An empty sink is allowed and drops the line. Calling an empty std::function would throw, so
  // report through this helper.
  if (diag) diag(line);
}

// Everything Bootstrap settled before the first provider, read by the
// installers, and the manager they add to.
struct Install {
  // These are references to Bootstrap's locals and parameters, valid only while the installers
  // run. A closure that a provider keeps must copy what it needs, as the lambdas below do with
  // state and auth, and must not capture the Install itself.
  const base::Context& ctx;
  const config::Config& cfg;
  const BootstrapOptions& o;
  const BootstrapSink& diag;
  const cache::ConfigBundle& bundle;
  const PolicySetup& pol;
  const std::shared_ptr<auth::AuthManager>& auth;
  const std::shared_ptr<BindingState>& state;
  const BundleLoader& current;
  const bool syncs;  // an M2M sync hook is installed
  const std::string& config_dir;
  const std::string& token;
  const std::shared_ptr<embedded::ConfirmationStore>& confirm;
  provider::Manager& mgr;
};

// One provider for every remote server: the proxy to the tool router. A
// proxy that fails to start stays registered and reports it later.
base::Status InstallRemote(const Install& in) {
  std::vector<cache::ServerDef> remote = in.bundle.ServersByRuntimeKind(kRemoteKind);
  if (remote.empty()) return base::Ok();
  // The lambdas below capture this reference by value, which copies the shared_ptr itself. The
  // binding therefore stays alive for as long as the proxy holds them, also after Bootstrap has
  // returned.
  const std::shared_ptr<BindingState>& state = in.state;
  std::function<void(const std::string&)> on_miss = [](const std::string&) {};
  // Misses reach the binding only when a sync hook is installed; otherwise the handler stays the
  // no-op above.
  if (in.syncs) on_miss = [state](const std::string& slug) { state->binding->OnCacheMiss(slug); };
  std::vector<provider::remote::RemoteProxyOption> ropts = {
      provider::remote::WithAvailabilityGuard([state] { return state->binding->Guard(); }),
      provider::remote::WithServerAvailabilityGuard(
          [state](const cache::ServerDef& d) { return state->binding->ServerGuard(d); }),
      provider::remote::WithToolCache(
          cache::NewToolCache(cache::ToolCacheDir(in.cfg.Product, in.cfg.Environment),
                              kRemoteToolCacheTTL)
              .ForBundle(in.bundle)),
      provider::remote::WithCurrentToolCache(
          [state](const cache::ServerDef& d) { return state->binding->CurrentToolCache(d); }),
      provider::remote::WithOnCacheMiss(std::move(on_miss)),
      provider::remote::WithMCPTokenSource(in.o.HarnessToken)};
  // The proxy keeps a plain pointer: the result's holder keeps auth alive.
  auto proxy = provider::remote::NewRemoteProxyProvider(
      std::string(provider::remote::kRemoteProxySlug),
      OrgServiceURL(in.pol.OrgSlug, in.cfg.Platform.MCPDomain, "/mcp"), in.auth.get(),
      std::move(remote), std::move(ropts));
  // Added before it is started. A failed Add ends the bootstrap while the proxy has nothing
  // running yet; a failed Start only warns.
  RETURN_IF_ERROR(in.mgr.Add(proxy));
  if (auto st = proxy->Start(in.ctx); !st) {
    say(in.diag, fmt::format("[bootstrap] warning: {}: {}", provider::remote::kRemoteProxySlug,
                             st.error().Message()));
  }
  return base::Ok();
}

// The built-in modules every gateway has, started at once.
base::Status InstallInternalModules(const Install& in) {
  for (const embedded::modules::Descriptor& row : embedded::modules::List()) {
    if (!row.InternalOnly) continue;
    std::shared_ptr<embedded::EmbeddedProvider> p = row.Factory({.Confirm = in.confirm});
    // A factory may return null, and such a row is left out without a diagnostic. For the others
    // the rule of the proxy holds: a failed Add is fatal, a failed Start is a warning.
    if (!p) continue;
    RETURN_IF_ERROR(in.mgr.Add(p));
    if (auto st = p->Start(in.ctx); !st) {
      say(in.diag, fmt::format("[bootstrap] warning: {}: {}", p->Slug(), st.error().Message()));
    }
  }
  return base::Ok();
}

// What the installers of single servers share, worked out once.
struct ServerInstall {
  const Install& in;
  // Synced credentials by server slug.
  std::map<std::string, std::map<std::string, std::string>> synced_creds;
  // Owns the two key sources that ResolveManagedLocal passes on as plain pointers. They live until
  // InstallSyncedServers returns.
  ManagedTrustSources trust;
  std::string cache_dir;
  std::string approvals;
  std::string org_id;
  std::string version;
};

// A synced built-in module: its explicit credentials (an option) win over
// the synced ones, and stay pinned when the binding refreshes them.
base::Result<std::shared_ptr<InstalledProvider>> ResolveEmbedded(const ServerInstall& s,
                                                                 const cache::ServerDef& def) {
  const Install& in = s.in;
  // An unknown ref does not fail here. The row stays empty, no explicit credentials are looked up,
  // and ResolveInstallation decides what becomes of the definition.
  auto row = embedded::modules::Resolve(def.Runtime.Ref);
  std::map<std::string, std::string> creds;
  const std::map<std::string, std::string>* explicit_creds = nullptr;
  if (row) {
    // The two credential maps use different keys: the module's slug for the option, the
    // installation's slug for the synced ones. With a module slug "git" installed as "work-git",
    // an option for "git" matches here, while synced_creds is searched for "work-git". Explicit
    // credentials thus reach every installation of that module.
    auto it = in.o.EmbeddedCreds.find(row->Slug);
    if (it != in.o.EmbeddedCreds.end()) explicit_creds = &it->second;
  }
  if (explicit_creds) {
    // Explicit credentials replace the synced set as a whole. Fields are not merged, so one that
    // only the sync supplies is dropped.
    creds = *explicit_creds;
  } else if (auto it = s.synced_creds.find(def.Slug); it != s.synced_creds.end()) {
    creds = it->second;
  }
  std::optional<std::map<std::string, std::string>> pinned;
  if (explicit_creds) pinned = *explicit_creds;
  // The closure owns copies of the slug and both maps, since it can run when this function and the
  // options are gone. A null last argument means that nothing is pinned.
  auto refresher = [state = in.state, slug = def.Slug, creds, pinned]() {
    return state->binding->RefreshCredentials(slug, creds, pinned ? &*pinned : nullptr);
  };
  return ResolveInstallation({.Confirm = in.confirm,
                              .Credentials = creds,
                              .RefreshCredentials = std::move(refresher),
                              .Configuration = nullptr,
                              .Current = in.current,
                              .Scope = in.bundle.PrincipalScope},
                             def);
}

// A signed package run as a local child.
base::Result<std::shared_ptr<InstalledProvider>> ResolveManagedLocal(const ServerInstall& s,
                                                                     const cache::ServerDef& def) {
  const Install& in = s.in;
  CredentialTokenFunc cred_token = [auth = in.auth](const base::Context& c) {
    // The timeout is laid over the context of the call, so the token request is bounded by
    // whichever comes first, the caller's cancellation or kBindingTokenTimeout.
    base::ScopedContext bounded(base::WithTimeout(c, kBindingTokenTimeout));
    return auth->GetAccessTokenContext(bounded.ctx());
  };
  const std::string& scope = in.bundle.PrincipalScope;
  return ResolveManagedInstallation(
      in.ctx,
      {.Trust = {.CLIVersion = s.version,
                 .OrganizationID = s.org_id,
                 .Builtin = s.trust.Builtin.get(),
                 .Managed = s.trust.Managed.get(),
                 .LocalApprovalAllowed = !in.o.ManagedLocalVerifiedOnly,
                 .ApprovalsPath = s.approvals},
       .ArtifactCacheDir = s.cache_dir,
       .Scope = scope,
       .Current = in.current,
       .Diagnostics = in.diag,
       .CredentialSources = {NewManagedCredentialSource(cred_token, scope, def,
                                                        in.cfg.Platform.MCPDomain)}},
      def);
}

// One installer per runtime kind of a synced server. Remote servers share
// the proxy of InstallRemote; a kind missing here is skipped.
struct KindInstaller {
  std::string_view kind;
  // Null marks a kind that another installer handles. InstallSyncedServers passes over it
  // silently, whereas a kind absent from the table gets a line on the sink.
  base::Result<std::shared_ptr<InstalledProvider>> (*resolve)(const ServerInstall&,
                                                              const cache::ServerDef&);
};
constexpr KindInstaller kKinds[] = {
    {kRemoteKind, nullptr},
    {kEmbeddedKind, &ResolveEmbedded},
    {kManagedLocalMCPKind, &ResolveManagedLocal},
};

// Every synced server but the remote ones, in bundle order, through the
// installer of its kind. A server that cannot be made is skipped with a
// line on the sink; the others still serve.
base::Status InstallSyncedServers(const Install& in) {
  ServerInstall s{
      .in = in,
      .synced_creds = {},
      .trust = ManagedArtifactKeys(in.cfg.Environment, in.cfg.Managed.PublisherKeys,
                                   in.o.ManagedLocalVerifiedOnly),
      .cache_dir = cache::CacheDir(in.cfg.Product, in.cfg.Environment),
      .approvals = (std::filesystem::path(in.config_dir) / "local-mcp-approvals.json").string(),
      .org_id = auth::OrganizationIDFromToken(in.token),
      .version = ProgramVersion()};
  // The first pass only gathers credentials. A server without additional fields gets no entry, so
  // ResolveEmbedded gives it an empty map unless an option supplies one.
  for (const cache::ServerDef& def : in.bundle.Servers) {
    if (def.Credentials && !def.Credentials->AdditionalFields.empty()) {
      s.synced_creds[def.Slug] = def.Credentials->AdditionalFields;
    }
  }
  for (const cache::ServerDef& def : in.bundle.Servers) {
    const KindInstaller* installer = nullptr;
    for (const KindInstaller& k : kKinds) {
      if (k.kind == def.Runtime.Kind) installer = &k;
    }
    if (installer != nullptr && installer->resolve == nullptr) continue;
    // An unknown kind becomes an error here so that it shares the skip path below. Kind "foo" on
    // server "db" gives "[bootstrap] skipping db: runtime foo is not available in this release".
    base::Result<std::shared_ptr<InstalledProvider>> resolved =
        installer != nullptr ? installer->resolve(s, def)
                             : base::Fail(fmt::format("runtime {} is not available in this release",
                                                      def.Runtime.Kind));
    if (!resolved) {
      say(in.diag,
          fmt::format("[bootstrap] skipping {}: {}", def.Slug, resolved.error().Message()));
      continue;
    }
    // Unlike a failed resolve, a failed Add ends the bootstrap. A slug that is already taken fails
    // here, for example a synced server named "memory", because InstallInternalModules has run
    // before.
    RETURN_IF_ERROR(in.mgr.Add(*resolved));
  }
  return base::Ok();
}

// The providers, in the order the manager gets them. A step that fails
// ends the bootstrap, and whatever was started is stopped.
constexpr base::Status (*kInstallers[])(const Install&) = {
    &InstallRemote,
    &InstallInternalModules,
    &InstallSyncedServers,
};

// Signs in: with the client credentials (and the start-up sync) when given,
// else with the user's sealed credential file.
base::Result<std::shared_ptr<auth::AuthManager>> SignIn(const base::Context& ctx,
                                                        const config::Config& cfg,
                                                        const BootstrapSink& diag,
                                                        const std::optional<M2MOptions>& m2m,
                                                        const M2MSyncFunc& hook) {
  // The user path never runs the hook. It works from what an earlier sync left in the cache, and
  // Bootstrap reports a cache it cannot load.
  if (!m2m) {
    return auth::NewAuthManager({.RealmURL = cfg.Auth.KeycloakRealmURL,
                                 .ClientID = cfg.Auth.ClientID,
                                 .CredPath = config::CredentialPath(cfg.Product, cfg.Environment)});
  }
  // Tested first, so a missing hook is reported as such and no login is attempted.
  if (!hook) return base::Fail("m2m sync hook not wired (internal error)");
  std::shared_ptr<auth::AuthManager> auth =
      auth::NewAuthManager({.RealmURL = cfg.Auth.KeycloakRealmURL,
                            .ClientID = m2m->ClientID,
                            .ClientSecret = m2m->ClientSecret});
  // Only success matters here, as CheckPrincipal asks the same manager for a token later. The last
  // argument is put in front of the error, which then reads "m2m authentication failed: ...".
  ASSIGN_OR_RETURN(std::string unused, auth->ClientCredentialsLogin(), "m2m authentication failed");
  (void)unused;
  // Bootstrap loads the cache right after SignIn returns, so the sync must be finished by then. It
  // is handed the manager that has just logged in.
  RETURN_IF_ERROR(hook(ctx, cfg, *auth, diag), "m2m startup sync failed");
  return auth;
}

// The access token, once the cached bundle is known to be the signed-in
// principal's.
base::Result<std::string> CheckPrincipal(auth::AuthManager& auth,
                                         const cache::ConfigBundle& bundle) {
  std::string token;
  {
    // Based on the background context, so the timeout bounds the request and the caller's
    // cancellation does not reach it. The inner block ends the timeout context as soon as the
    // token has arrived.
    base::ScopedContext bounded(
        base::WithTimeout(base::Context::Background(), kBindingTokenTimeout));
    ASSIGN_OR_RETURN(token, auth.GetAccessTokenContext(bounded.ctx()));
  }
  auto token_scope = cache::ScopeFromToken(token);
  // A token whose scope cannot be read is refused just like one with another scope. Providers are
  // therefore not set up from an inventory that the token does not match.
  if (!token_scope || *token_scope != bundle.PrincipalScope) {
    return base::Fail("cached principal does not match; run 'kestrova sync'");
  }
  return token;
}

std::shared_ptr<BindingState> NewBindingState(const base::Context& ctx, const config::Config& cfg,
                                              const BootstrapSink& diag,
                                              const std::shared_ptr<auth::AuthManager>& auth,
                                              const M2MSyncFunc& hook,
                                              const std::string& cache_path,
                                              const std::string& scope) {
  auto state = std::make_shared<BindingState>();
  state->source = cache::NewConfigSource(cache_path);
  BindingSyncFunc sync;
  if (hook) {
    // Copies cfg and diag, because the binding may sync long after Bootstrap has returned, when
    // the caller's objects can be gone. Without a hook, sync stays empty.
    sync = [hook, cfg, auth, diag](const base::Context& c) { return hook(c, cfg, *auth, diag); };
  }
  state->binding = std::make_unique<SyncedBinding>(SyncedBindingOptions{
      .Source = state->source.get(),
      .Token = [auth](const base::Context& c) { return auth->GetAccessTokenContext(c); },
      .BootstrapScope = scope,
      .ToolCacheDir = cache::ToolCacheDir(cfg.Product, cfg.Environment),
      .Sync = std::move(sync),
      .Diagnostics = diag,
      .SyncContext = ctx});
  return state;
}

// The gateway's options: the caller's, then the audit reporter and the
// local DLP client of the organisation.
std::vector<Option> GatewayOptions(const config::Config& cfg, const BootstrapOptions& o,
                                   const PolicySetup& pol) {
  std::vector<Option> gw_opts;
  // A setting that the caller left empty adds no option, so the gateway keeps its own default for
  // it.
  if (o.View) gw_opts.push_back(WithRuntimeView(*o.View));
  if (o.ClientInfo) gw_opts.push_back(WithClientInfoObserver(o.ClientInfo));
  if (!o.BlockedCommands.empty()) gw_opts.push_back(WithBlockedCommands(o.BlockedCommands));
  gw_opts.push_back(WithAuditReporter(policy::NewAuditReporter(pol.PolicyBaseURL, pol.TokenFunc)));
  // Copied out so that the closure holds the token function itself and no reference to pol, a
  // local of Bootstrap. The closure takes no context, hence the background one.
  PlatformTokenFunc dlp_token = pol.TokenFunc;
  const std::string cache_dir = cache::CacheDir(cfg.Product, cfg.Environment);
  gw_opts.push_back(WithLocalDLP(std::make_shared<localdlp::Client>(
      pol.LocalDLPBaseURL, [dlp_token]() { return dlp_token(base::Context::Background()); },
      std::vector<localdlp::Option>{localdlp::WithOrgStateFile(
          (std::filesystem::path(cache_dir) / "local-dlp-state.json").string(), pol.OrgSlug)})));
  gw_opts.push_back(WithFirstClassTools(o.FirstClassTools));
  gw_opts.push_back(WithFirstClassBudget(o.FirstClassBudget));
  return gw_opts;
}

}  // namespace

ManagedTrustSources ManagedArtifactKeys(const std::string& environment,
                                        const std::vector<managedprefs::PublisherKey>& keys,
                                        bool verified_only) {
  // The development key is trusted only in the environment "local" and
  // never in governed runs.
  return {.Builtin = artifact::KestrovaKeys(verified_only ? std::string_view("") : environment),
          .Managed = ManagedKeys(keys)};
}

base::Result<BootstrapResult> Bootstrap(const base::Context& ctx, const config::Config& cfg,
                                        const BootstrapSink& diag,
                                        const std::optional<M2MOptions>& m2m,
                                        const std::vector<BootstrapOption>& options) {
  BootstrapOptions o;
  // Applied in list order, so a later option overrides an earlier one on the same field. An empty
  // function is skipped.
  for (const BootstrapOption& opt : options) {
    if (opt) opt(o);
  }
  const std::string config_dir = config::DefaultConfigDir();
  // Read once, so that sign-in, the binding and the syncs flag agree on one hook even if
  // SetM2MSyncHook is called meanwhile.
  const M2MSyncFunc hook = M2MSyncHook();
  ASSIGN_OR_RETURN(std::shared_ptr<auth::AuthManager> auth, SignIn(ctx, cfg, diag, m2m, hook));

  const std::string cache_path = cache::CachePath(cfg.Product, cfg.Environment);
  ASSIGN_OR_RETURN(cache::ConfigBundle bundle, cache::LoadConfig(cache_path),
                   "no cached config — run 'kestrova sync' first");
  ASSIGN_OR_RETURN(std::string token, CheckPrincipal(*auth, bundle));
  ASSIGN_OR_RETURN(PolicySetup pol,
                   BootstrapPolicy(ctx, cfg, *auth, bundle, o.HarnessToken, o.DisablePolicyCache),
                   "bootstrap policy");

  std::shared_ptr<BindingState> state =
      NewBindingState(ctx, cfg, diag, auth, hook, cache_path, bundle.PrincipalScope);
  const BundleLoader current = [state] { return state->binding->CurrentBundle(); };
  std::shared_ptr<embedded::ConfirmationStore> confirm =
      embedded::NewConfirmationStore(kConfirmationTTL);
  auto mgr = std::make_shared<provider::Manager>();
  {
    std::lock_guard lock(hookMu());
    // The observer runs with the lock held, so it must not call the setters or getters above:
    // std::mutex is not recursive. It is told before the first provider is added, so a test gets
    // the manager even when the first installer fails.
    if (observerSlot()) observerSlot()(mgr);
  }
  // Whatever a later failure leaves started is stopped before returning.
  auto fail = [&](base::Error err) -> base::Result<BootstrapResult> {
    // The caller's context may already be cancelled, perhaps as the cause of the failure, so
    // stopping gets a fresh one. The result of StopAll is dropped and the first error is the one
    // reported.
    base::ScopedContext stop(
        base::WithTimeout(base::Context::Background(), kFailedBootstrapStopTimeout));
    (void)mgr->StopAll(stop.ctx());
    return base::Fail(std::move(err));
  };

  const Install in{.ctx = ctx,
                   .cfg = cfg,
                   .o = o,
                   .diag = diag,
                   .bundle = bundle,
                   .pol = pol,
                   .auth = auth,
                   .state = state,
                   .current = current,
                   .syncs = static_cast<bool>(hook),
                   .config_dir = config_dir,
                   .token = token,
                   .confirm = confirm,
                   .mgr = *mgr};
  // Runs the table in order up to the first failure. Providers added so far stay in the manager,
  // which is how fail reaches them.
  for (base::Status (*install)(const Install&) : kInstallers) {
    if (base::Status st = install(in); !st) return fail(st.error());
  }
  // Last, so that it is joined to the gateway it is registered with.
  auto skills = std::make_shared<embedded::skills::Provider>(
      confirm, embedded::skills::DefaultSkillsDir(config_dir));
  if (base::Status st = mgr->Add(skills); !st) return fail(st.error());
  if (auto st = skills->Start(ctx); !st) {
    say(diag, fmt::format("[bootstrap] warning: {}: {}", "skills", st.error().Message()));
  }

  say(diag, fmt::format("[bootstrap] org: {}", pol.OrgSlug));
  std::shared_ptr<Gateway> gw =
      Gateway::New(mgr, pol.Checker, confirm, GatewayOptions(cfg, o, pol));
  // The skills provider was registered before the gateway existed, so it gets the gateway in this
  // separate step. The first-class tools are synced only after that.
  ConnectSkills(*skills, gw);
  gw->SyncFirstClassTools(ctx);
  // The binding state is not part of the result; the closures held by the providers keep it alive.
  return BootstrapResult{
      .Gateway = std::move(gw), .Manager = std::move(mgr), .Auth = std::move(auth)};
}

}  // namespace kestrova::gateway
