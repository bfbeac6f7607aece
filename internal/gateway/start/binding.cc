/*
 * Decides whether the cached bundle may still be used, by comparing it with the signed-in token
 * and then with the scope recorded at bootstrap. CurrentBundle does the first comparison and
 * scoped() adds the second; the guards and the tool cache go through scoped(), while
 * RefreshCredentials stops at the first. Inside a call scope an accepted bundle is reused.
 * OnCacheMiss stands apart, with its own lock and flag.
 */
#include "internal/gateway/start/binding.h"

#include <fmt/format.h>

#include "internal/gateway/call_scope.h"
#include "internal/provider/provider.h"

namespace kestrova::gateway {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

Result<std::shared_ptr<const cache::ConfigBundle>> SyncedBinding::CurrentBundle() const {
  // A call's later checks judge the state its first one accepted.
  CallScope* call = CallScope::Current();
  if (call != nullptr) {
    if (auto kept = call->Find(this))
      return std::static_pointer_cast<const cache::ConfigBundle>(kept);
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const cache::ConfigBundle> bundle, o_.Source->Load());
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), kBindingTokenTimeout);
  auto token = o_.Token(ctx);
  cancel();
  if (!token) return Fail(token.error());
  std::string scope;
  {
    std::lock_guard lock(scope_mu_);
    // Empty means no token has been decoded yet, so an empty token can't match it.
    if (!scoped_token_.empty() && scoped_token_ == *token) scope = token_scope_;
  }
  if (scope.empty()) {
    ASSIGN_OR_RETURN(scope, cache::ScopeFromToken(*token));
    // Decoding ran without the lock, so two callers may both decode; token and scope are stored
    // together, so the pair always matches.
    std::lock_guard lock(scope_mu_);
    scoped_token_ = *token;
    token_scope_ = scope;
  }
  if (scope != bundle->PrincipalScope) {
    return Fail(Wrap(provider::ErrPrincipalChanged, "cached principal changed; sync again"));
  }
  // Kept only after the scopes matched: a refusal is not remembered, and a later check in the same
  // call tries again.
  if (call != nullptr) call->Keep(this, bundle);
  return bundle;
}

Result<std::shared_ptr<const cache::ConfigBundle>> SyncedBinding::scoped() const {
  ASSIGN_OR_RETURN(auto bundle, CurrentBundle());
  if (bundle->PrincipalScope != o_.BootstrapScope) return Fail(provider::ErrPrincipalChanged);
  return bundle;
}

Status SyncedBinding::Guard() const {
  ASSIGN_OR_RETURN(auto bundle, scoped());
  return {};
}

Status SyncedBinding::ServerGuard(const cache::ServerDef& def) const {
  ASSIGN_OR_RETURN(auto bundle, scoped());
  const std::string want = def.Fingerprint();
  for (const cache::ServerDef& s : bundle->Servers) {
    // An empty fingerprint matches nothing, otherwise two definitions without one would pass as
    // equal.
    if (s.Slug == def.Slug && !want.empty() && s.Fingerprint() == want) return {};
  }
  return Fail(provider::ErrSyncedBindingChanged);
}

Result<cache::ToolCache> SyncedBinding::CurrentToolCache(const cache::ServerDef& def) const {
  RETURN_IF_ERROR(ServerGuard(def));
  ASSIGN_OR_RETURN(auto bundle, scoped());
  return cache::NewToolCache(o_.ToolCacheDir, kRemoteToolCacheTTL).ForBundle(*bundle);
}

std::map<std::string, std::string> SyncedBinding::RefreshCredentials(
    const std::string& slug, const std::map<std::string, std::string>& at_bootstrap,
    const std::map<std::string, std::string>* embedded) const {
  auto bundle = CurrentBundle();
  // Tested before embedded, so a failed lookup returns the bootstrap's values even when an
  // embedded entry was given.
  if (!bundle) return at_bootstrap;
  if (embedded) return *embedded;
  for (const cache::ServerDef& s : (*bundle)->Servers) {
    if (s.Slug == slug && s.Credentials) return s.Credentials->AdditionalFields;
  }
  return {};
}

void SyncedBinding::OnCacheMiss(std::string_view slug) {
  if (!o_.Sync) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (in_flight_) return;
    in_flight_ = true;
  }
  auto say = [this](const std::string& line) {
    if (o_.Diagnostics) o_.Diagnostics(line);
  };
  say(fmt::format("[bootstrap] remote tool cache miss (slug={}) — refreshing in background\n",
                  slug));
  if (Status st = o_.Sync(o_.SyncContext); !st) {
    say(fmt::format("[bootstrap] background sync failed: {}\n", st.error().Message()));
  }
  // Reached after a failed sync too, so the next miss can try again.
  std::lock_guard<std::mutex> l(mu_);
  in_flight_ = false;
}

}  // namespace kestrova::gateway
