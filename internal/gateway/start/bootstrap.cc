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

BootstrapOption WithBootstrapFirstClassTools(bool enabled, int64_t budget) {
  return [enabled, budget](BootstrapOptions& o) {
    o.FirstClassTools = enabled;
    o.FirstClassBudget = budget;
  };
}
BootstrapOption WithHarnessTokenSource(MCPTokenFunc source) {
  return [source = std::move(source)](BootstrapOptions& o) { o.HarnessToken = source; };
}
BootstrapOption WithBootstrapClientInfoObserver(ClientInfoObserver observer) {
  return [observer = std::move(observer)](BootstrapOptions& o) { o.ClientInfo = observer; };
}
BootstrapOption WithGovernedMode() {
  return [](BootstrapOptions& o) { o.ManagedLocalVerifiedOnly = true; };
}
BootstrapOption WithBootstrapRuntimeView(RuntimeView view) {
  return [view = std::move(view)](BootstrapOptions& o) { o.View = view; };
}
BootstrapOption WithBootstrapBlockedCommands(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](BootstrapOptions& o) { o.BlockedCommands = patterns; };
}
BootstrapOption WithEmbeddedCreds(std::string module_slug,
                                  std::map<std::string, std::string> creds) {
  return [slug = std::move(module_slug), creds = std::move(creds)](BootstrapOptions& o) {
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
  std::unique_ptr<cache::ConfigSource> source;
  std::unique_ptr<SyncedBinding> binding;
};

void say(const BootstrapSink& diag, const std::string& line) {
  if (diag) diag(line);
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
  for (const BootstrapOption& opt : options) {
    if (opt) opt(o);
  }
  const std::string config_dir = config::DefaultConfigDir();
  const std::string cred_path = config::CredentialPath(cfg.Product, cfg.Environment);

  std::shared_ptr<auth::AuthManager> auth;
  const M2MSyncFunc hook = M2MSyncHook();
  if (m2m) {
    if (!hook) return base::Fail("m2m sync hook not wired (internal error)");
    auth = auth::NewAuthManager({.RealmURL = cfg.Auth.KeycloakRealmURL,
                                 .ClientID = m2m->ClientID,
                                 .ClientSecret = m2m->ClientSecret});
    ASSIGN_OR_RETURN(std::string unused, auth->ClientCredentialsLogin(),
                     "m2m authentication failed");
    (void)unused;
    RETURN_IF_ERROR(hook(ctx, cfg, *auth, diag), "m2m startup sync failed");
  } else {
    auth = auth::NewAuthManager({.RealmURL = cfg.Auth.KeycloakRealmURL,
                                 .ClientID = cfg.Auth.ClientID,
                                 .CredPath = cred_path});
  }

  const std::string cache_path = cache::CachePath(cfg.Product, cfg.Environment);
  ASSIGN_OR_RETURN(cache::ConfigBundle bundle, cache::LoadConfig(cache_path),
                   "no cached config — run 'kestrova sync' first");
  std::string token;
  {
    base::ScopedContext bounded(
        base::WithTimeout(base::Context::Background(), kBindingTokenTimeout));
    ASSIGN_OR_RETURN(token, auth->GetAccessTokenContext(bounded.ctx()));
  }
  auto token_scope = cache::ScopeFromToken(token);
  if (!token_scope || *token_scope != bundle.PrincipalScope) {
    return base::Fail("cached principal does not match; run 'kestrova sync'");
  }
  const std::string& scope = bundle.PrincipalScope;

  ASSIGN_OR_RETURN(PolicySetup pol,
                   BootstrapPolicy(ctx, cfg, *auth, bundle, o.HarnessToken, o.DisablePolicyCache),
                   "bootstrap policy");

  auto state = std::make_shared<BindingState>();
  state->source = cache::NewConfigSource(cache_path);
  BindingSyncFunc sync;
  if (hook) {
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
  BundleLoader current = [state] { return state->binding->CurrentBundle(); };

  auto mgr = std::make_shared<provider::Manager>();
  {
    std::lock_guard lock(hookMu());
    if (observerSlot()) observerSlot()(mgr);
  }
  // Whatever a later failure leaves started is stopped before returning.
  auto fail = [&](base::Error err) -> base::Result<BootstrapResult> {
    base::ScopedContext stop(
        base::WithTimeout(base::Context::Background(), kFailedBootstrapStopTimeout));
    (void)mgr->StopAll(stop.ctx());
    return base::Fail(std::move(err));
  };
#define BOOT_TRY(expr)                                    \
  do {                                                    \
    base::Status boot_status_ = (expr);                   \
    if (!boot_status_) return fail(boot_status_.error()); \
  } while (0)

  std::vector<cache::ServerDef> remote = bundle.ServersByRuntimeKind(kRemoteKind);
  if (!remote.empty()) {
    std::function<void(const std::string&)> on_miss = [](const std::string&) {};
    if (hook) on_miss = [state](const std::string& slug) { state->binding->OnCacheMiss(slug); };
    std::vector<provider::remote::RemoteProxyOption> ropts = {
        provider::remote::WithAvailabilityGuard([state] { return state->binding->Guard(); }),
        provider::remote::WithServerAvailabilityGuard(
            [state](const cache::ServerDef& d) { return state->binding->ServerGuard(d); }),
        provider::remote::WithToolCache(
            cache::NewToolCache(cache::ToolCacheDir(cfg.Product, cfg.Environment),
                                kRemoteToolCacheTTL)
                .ForBundle(bundle)),
        provider::remote::WithCurrentToolCache(
            [state](const cache::ServerDef& d) { return state->binding->CurrentToolCache(d); }),
        provider::remote::WithOnCacheMiss(std::move(on_miss)),
        provider::remote::WithMCPTokenSource(o.HarnessToken)};
    // The proxy keeps a plain pointer: the result's holder keeps auth alive.
    auto proxy = provider::remote::NewRemoteProxyProvider(
        std::string(provider::remote::kRemoteProxySlug),
        OrgServiceURL(pol.OrgSlug, cfg.Platform.MCPDomain, "/mcp"), auth.get(), std::move(remote),
        std::move(ropts));
    BOOT_TRY(mgr->Add(proxy));
    if (auto st = proxy->Start(ctx); !st) {
      say(diag, fmt::format("[bootstrap] warning: {}: {}", provider::remote::kRemoteProxySlug,
                            st.error().Message()));
    }
  }

  std::shared_ptr<embedded::ConfirmationStore> confirm =
      embedded::NewConfirmationStore(kConfirmationTTL);

  std::map<std::string, std::map<std::string, std::string>> synced_creds;
  for (const cache::ServerDef& s : bundle.Servers) {
    if (s.Credentials && !s.Credentials->AdditionalFields.empty()) {
      synced_creds[s.Slug] = s.Credentials->AdditionalFields;
    }
  }

  for (const embedded::modules::Descriptor& row : embedded::modules::List()) {
    if (!row.InternalOnly) continue;
    std::shared_ptr<embedded::EmbeddedProvider> p = row.Factory({.Confirm = confirm});
    if (!p) continue;
    BOOT_TRY(mgr->Add(p));
    if (auto st = p->Start(ctx); !st) {
      say(diag, fmt::format("[bootstrap] warning: {}: {}", p->Slug(), st.error().Message()));
    }
  }

  const std::string cache_dir = cache::CacheDir(cfg.Product, cfg.Environment);
  ManagedTrustSources trust =
      ManagedArtifactKeys(cfg.Environment, cfg.Managed.PublisherKeys, o.ManagedLocalVerifiedOnly);
  const std::string approvals =
      (std::filesystem::path(config_dir) / "local-mcp-approvals.json").string();
  const std::string org_id = auth::OrganizationIDFromToken(token);
  const std::string version = ProgramVersion();

  for (const cache::ServerDef& def : bundle.Servers) {
    if (def.Runtime.Kind == kRemoteKind) continue;
    base::Result<std::shared_ptr<InstalledProvider>> resolved =
        base::Fail(fmt::format("runtime {} is not available in this release", def.Runtime.Kind));
    if (def.Runtime.Kind == kEmbeddedKind) {
      auto row = embedded::modules::Resolve(def.Runtime.Ref);
      std::map<std::string, std::string> creds;
      const std::map<std::string, std::string>* explicit_creds = nullptr;
      if (row) {
        auto it = o.EmbeddedCreds.find(row->Slug);
        if (it != o.EmbeddedCreds.end()) explicit_creds = &it->second;
      }
      if (explicit_creds) {
        creds = *explicit_creds;
      } else if (auto it = synced_creds.find(def.Slug); it != synced_creds.end()) {
        creds = it->second;
      }
      std::optional<std::map<std::string, std::string>> pinned;
      if (explicit_creds) pinned = *explicit_creds;
      auto refresher = [state, slug = def.Slug, creds, pinned]() {
        return state->binding->RefreshCredentials(slug, creds, pinned ? &*pinned : nullptr);
      };
      resolved = ResolveInstallation({.Confirm = confirm,
                                      .Credentials = creds,
                                      .RefreshCredentials = std::move(refresher),
                                      .Configuration = nullptr,
                                      .Current = current,
                                      .Scope = scope},
                                     def);
    } else if (def.Runtime.Kind == kManagedLocalMCPKind) {
      CredentialTokenFunc cred_token = [auth](const base::Context& c) {
        base::ScopedContext bounded(base::WithTimeout(c, kBindingTokenTimeout));
        return auth->GetAccessTokenContext(bounded.ctx());
      };
      resolved =
          ResolveManagedInstallation(ctx,
                                     {.Trust = {.CLIVersion = version,
                                                .OrganizationID = org_id,
                                                .Builtin = trust.Builtin.get(),
                                                .Managed = trust.Managed.get(),
                                                .LocalApprovalAllowed = !o.ManagedLocalVerifiedOnly,
                                                .ApprovalsPath = approvals},
                                      .ArtifactCacheDir = cache_dir,
                                      .Scope = scope,
                                      .Current = current,
                                      .Diagnostics = diag,
                                      .CredentialSources = {NewManagedCredentialSource(
                                          cred_token, scope, def, cfg.Platform.MCPDomain)}},
                                     def);
    }
    if (!resolved) {
      say(diag, fmt::format("[bootstrap] skipping {}: {}", def.Slug, resolved.error().Message()));
      continue;
    }
    BOOT_TRY(mgr->Add(*resolved));
  }

  auto skills = std::make_shared<embedded::skills::Provider>(
      confirm, embedded::skills::DefaultSkillsDir(config_dir));
  BOOT_TRY(mgr->Add(skills));
  if (auto st = skills->Start(ctx); !st) {
    say(diag, fmt::format("[bootstrap] warning: {}: {}", "skills", st.error().Message()));
  }
#undef BOOT_TRY

  say(diag, fmt::format("[bootstrap] org: {}", pol.OrgSlug));

  std::vector<Option> gw_opts;
  if (o.View) gw_opts.push_back(WithRuntimeView(*o.View));
  if (o.ClientInfo) gw_opts.push_back(WithClientInfoObserver(o.ClientInfo));
  if (!o.BlockedCommands.empty()) gw_opts.push_back(WithBlockedCommands(o.BlockedCommands));
  gw_opts.push_back(WithAuditReporter(policy::NewAuditReporter(pol.PolicyBaseURL, pol.TokenFunc)));
  PlatformTokenFunc dlp_token = pol.TokenFunc;
  gw_opts.push_back(WithLocalDLP(std::make_shared<localdlp::Client>(
      pol.LocalDLPBaseURL, [dlp_token]() { return dlp_token(base::Context::Background()); },
      std::vector<localdlp::Option>{localdlp::WithOrgStateFile(
          (std::filesystem::path(cache_dir) / "local-dlp-state.json").string(), pol.OrgSlug)})));

  gw_opts.push_back(WithFirstClassTools(o.FirstClassTools));
  gw_opts.push_back(WithFirstClassBudget(o.FirstClassBudget));

  std::shared_ptr<Gateway> gw = Gateway::New(mgr, pol.Checker, confirm, std::move(gw_opts));
  ConnectSkills(*skills, gw);
  gw->SyncFirstClassTools(ctx);
  return BootstrapResult{
      .Gateway = std::move(gw), .Manager = std::move(mgr), .Auth = std::move(auth)};
}

}  // namespace kestrova::gateway
