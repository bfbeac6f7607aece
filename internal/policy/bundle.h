// BundleStore keeps the policy service's signed offline answers, one file per
// server slug, and hands a bundle back only after checking its signature
// over the bytes exactly as received, its expiry and its binding to the
// organisation, user and agent client in use.
//
//   auto store = NewScopedBundleStore("kestrova", "prod");
//   ASSIGN_OR_RETURN(PolicyBundle b, store->Load("github"));
//
// Thread-safe: the binding is guarded by a mutex, the identity function runs
// outside it, and files are replaced atomically so a concurrent Load sees the
// old or the new bundle.
#ifndef KESTROVA_INTERNAL_POLICY_BUNDLE_H_
#define KESTROVA_INTERNAL_POLICY_BUNDLE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gen/platform/policy/v1/policy_bundle.pb.h"
#include "internal/policy/trusted_keys.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::policy {

using lib::base::Clock;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::base::WallTime;

using PolicyBundle = ::kestrova::internal::policy::v1::PolicyBundle;
using SignedPolicyBundle = ::kestrova::internal::policy::v1::SignedPolicyBundle;
using CachedToolDecision = ::kestrova::internal::policy::v1::CachedToolDecision;

// A function of a context returning an access token (the sign-in manager's
// or an agent-attributed source's).
using TokenFunc = std::function<Result<std::string>(const Context&)>;

extern const Error ErrBundleNotFound;
extern const Error ErrBundleSignatureInvalid;
extern const Error ErrBundleUnknownKey;
extern const Error ErrBundleExpired;
extern const Error ErrBundleMissingExpiry;
extern const Error ErrBundleBindingMismatch;
extern const Error ErrBundleIdentityUnavailable;

// Who a bundle must be bound to.
struct PolicyIdentity {
  std::string ExternalUserID;
  std::string AgentClientID;
  std::string OrganizationID;
};
using IdentityFunc = std::function<Result<PolicyIdentity>(const Context&)>;

struct BundleInspection {
  std::string Path;
  bool Exists = false;
  bool Parseable = false;
  std::string KeyID;
  bool Trusted = false;
  std::optional<Error> VerifyErr;
  std::string ServerSlug;
  std::optional<WallTime> IssuedAt;
  std::optional<WallTime> ExpiresAt;
  std::map<std::string, bool> AllowedTools;
  std::map<std::string, CachedToolDecision> ToolDecisions;
  std::string PolicyRevision;
};

// "~/.kestrova/cache" and "~/.kestrova/cache/<product>-<environment>"
// ("kestrova" and "prod" for empty values). An unknown home leaves a relative
// path.
std::string DefaultBundleCacheDir();
std::string BundleCacheDir(std::string_view product, std::string_view environment);

// True for ALWAYS_ALLOW and NEEDS_APPROVAL, the only cached decisions that
// let a call run.
bool CachedDecisionAllows(CachedToolDecision d);

class BundleStore {
 public:
  // `environment` picks the trusted keys (TrustedKeysFor); `clock` must
  // outlive the store.
  BundleStore(std::string dir, std::string_view environment, const Clock* clock = nullptr);
  BundleStore(std::string dir, TrustedKeys keys, const Clock* clock = nullptr);

  // Binding on, with a fixed identity (drops any identity function).
  void BindIdentity(std::string external_user_id, std::string agent_client_id,
                    std::string organization_id);
  // Binding on, with the identity read at each Load.
  void BindIdentityFunc(IdentityFunc fn);

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view slug) const;
  Status Save(std::string_view slug, const SignedPolicyBundle& bundle) const;
  // The verified bundle; every failure Is one of the ErrBundle* values or is
  // an invalid-slug error.
  Result<PolicyBundle> Load(const Context& ctx, std::string_view slug) const;
  Result<PolicyBundle> Load(std::string_view slug) const {
    return Load(Context::Background(), slug);
  }
  // Never fails: reports how far the file got.
  BundleInspection Inspect(std::string_view slug) const;

 private:
  Result<PolicyBundle> verify(const Context& ctx, std::string_view slug,
                              const SignedPolicyBundle& signed_bundle) const;

  const std::string dir_;
  const TrustedKeys trusted_keys_;
  const Clock* clock_;
  mutable std::mutex mu_;
  bool require_identity_binding_ = false;
  std::string external_user_id_, agent_client_id_, organization_id_;
  IdentityFunc identity_;
};

std::shared_ptr<BundleStore> NewBundleStore(std::string dir, std::string_view environment);
std::shared_ptr<BundleStore> NewScopedBundleStore(std::string_view product,
                                                  std::string_view environment);

// The identity claims of the access token (sub, azp,
// internal_organization_id), read without checking the token's signature.
Result<PolicyIdentity> ActivePolicyIdentity(const Context& ctx, const TokenFunc& token);

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_BUNDLE_H_
