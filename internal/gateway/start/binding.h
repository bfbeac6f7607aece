// Checks that a provider's synced binding still holds before it acts: the
// sealed sync cache can be rewritten while the gateway runs (a sync the user
// starts, a background refresh, a sync for another account), and a provider
// must stop serving what the current cache no longer grants.
//
//   gateway::SyncedBinding b({.Source = src.get(), .Token = auth.AccessTokenFunc(), ...});
//   RETURN_IF_ERROR(b.ServerGuard(def));   // ErrSyncedBindingChanged once def was re-synced
//
// Thread-safe: request tasks call every method concurrently; the source
// serialises its reloads, and the refresh's lock guards only its in-flight
// flag (never held while the sync runs). Owners keep the source alive.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_BINDING_H_
#define KESTROVA_INTERNAL_GATEWAY_START_BINDING_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/cache/config.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// A token fetch that hangs would stall every guarded call and listing.
inline constexpr std::chrono::seconds kBindingTokenTimeout{30};
inline constexpr std::chrono::minutes kRemoteToolCacheTTL{15};

using BindingTokenFunc = std::function<lib::base::Result<std::string>(const lib::base::Context&)>;
// Synchronises the inventory into the sync cache; diagnostics to the sink.
using BindingSyncFunc = std::function<lib::base::Status(const lib::base::Context&)>;
using DiagnosticSink = std::function<void(std::string_view)>;

struct SyncedBindingOptions {
  cache::ConfigSource* Source = nullptr;
  BindingTokenFunc Token;
  std::string BootstrapScope;  // principal scope of the bundle read at bootstrap
  std::string ToolCacheDir;
  BindingSyncFunc Sync;  // empty: cache misses refresh nothing
  DiagnosticSink Diagnostics;
  lib::base::Context SyncContext = lib::base::Context::Background();
};

class SyncedBinding {
 public:
  explicit SyncedBinding(SyncedBindingOptions options) : o_(std::move(options)) {}

  // The current bundle, refused when it belongs to another account than the
  // signed-in one ("cached principal changed; sync again: ...").
  lib::base::Result<std::shared_ptr<const cache::ConfigBundle>> CurrentBundle() const;
  // ErrPrincipalChanged once the cache belongs to another principal than at
  // bootstrap.
  lib::base::Status Guard() const;
  // Also ErrSyncedBindingChanged when no current server has def's slug and
  // fingerprint.
  lib::base::Status ServerGuard(const cache::ServerDef& def) const;
  lib::base::Result<cache::ToolCache> CurrentToolCache(const cache::ServerDef& def) const;
  // The credentials of a built-in provider's server: the bootstrap's choice
  // when the cache cannot be read, an explicit embedded entry, else the
  // current server's fields (empty when gone).
  std::map<std::string, std::string> RefreshCredentials(
      const std::string& slug, const std::map<std::string, std::string>& at_bootstrap,
      const std::map<std::string, std::string>* embedded) const;
  // One background sync at a time; misses during one are dropped. Runs on
  // the caller's task.
  void OnCacheMiss(std::string_view slug);

 private:
  lib::base::Result<std::shared_ptr<const cache::ConfigBundle>> scoped() const;

  SyncedBindingOptions o_;
  std::mutex mu_;
  bool in_flight_ = false;
  // The scope of the token last seen: the token changes on refresh, not per
  // call, and decoding it is most of a lookup's cost.
  mutable std::mutex scope_mu_;
  mutable std::string scoped_token_;
  mutable std::string token_scope_;
};

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_BINDING_H_
