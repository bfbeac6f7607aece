/*
 * Stores signed bundles of tool decisions on disk and checks them when they are read back, not
 * when they are written. Save puts the envelope in the slug's file; Load and Inspect decode that
 * file and hand the envelope to verify, which picks the key, checks the signature over the inner
 * bytes, and then parses them and tests expiry, slug, identity and decisions. Load returns the
 * bundle or the error, while Inspect records the same outcome in a report. The state that changes
 * is the identity binding under mu_; until a Bind call sets it, verify compares no identity.
 * ActivePolicyIdentity builds such an identity from an access token.
 */
#include "internal/policy/bundle.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/policy/internal.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"

namespace kestrova::policy {

namespace json = ::kestrova::lib::json;

// Callers tell outcomes apart with Is on these values; Wrapf adds detail to the message and keeps
// the match.
const Error ErrBundleNotFound("policy bundle: not found");
const Error ErrBundleSignatureInvalid("policy bundle: signature invalid");
const Error ErrBundleUnknownKey("policy bundle: unrecognized signing key");
const Error ErrBundleExpired("policy bundle: expired");
const Error ErrBundleMissingExpiry("policy bundle: missing expiry (fail closed)");
const Error ErrBundleBindingMismatch("policy bundle: identity or server binding mismatch");
const Error ErrBundleIdentityUnavailable("policy bundle: active identity unavailable");

namespace {

namespace v1 = ::kestrova::internal::policy::v1;

std::string HomeOrEmpty() {
  auto home = lib::platform::Home();
  return home.has_value() ? *home : std::string();
}

// Path puts the slug into a file name without checking it, so Save, Load and Inspect call this
// before any file access.
Status ValidateSlug(std::string_view slug) {
  if (!fsutil::IsSafePathElement(slug)) {
    return lib::base::Fail(
        fmt::format("invalid policy bundle server slug: {}", lib::base::Quote(slug)));
  }
  return lib::base::Ok();
}

// A signed 64-bit count of seconds does not fit the clock's nanoseconds
// beyond about 2.9e2 years either side of 1970: clamp instead of wrapping
// (a far-future expiry would otherwise read as long expired). The margin
// leaves room for `nanos`, which may be up to about two seconds either way.
WallTime ToWallTime(const google::protobuf::Timestamp& ts) {
  // With a nanosecond clock the largest whole second is 9,223,372,036, so kMaxSeconds is
  // 9,223,372,033 and the three seconds above it clamp too.
  constexpr int64_t kMargin = 3;
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - kMargin;
  constexpr int64_t kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::min()).count() + kMargin;
  // Both tests compare plain seconds, before the conversion below multiplies them into the clock's
  // unit, where a larger value would overflow.
  if (ts.seconds() > kMaxSeconds) return WallTime::max();
  if (ts.seconds() < kMinSeconds) return WallTime::min();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

}  // namespace

// The detail is inserted as an argument, not as a format string, so braces in it are harmless. The
// sentinel goes in as a cause, which is what Is finds.
Error Wrapf(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", sentinel.Message(), detail), {sentinel});
}

std::string DefaultBundleCacheDir() {
  return (std::filesystem::path(HomeOrEmpty()) / ".kestrova" / "cache").string();
}

// Each empty part falls back by itself: an empty product with "dev" ends in kestrova-dev.
std::string BundleCacheDir(std::string_view product, std::string_view environment) {
  std::string p = product.empty() ? "kestrova" : std::string(product);
  std::string e = environment.empty() ? "prod" : std::string(environment);
  return (std::filesystem::path(HomeOrEmpty()) / ".kestrova" / "cache" / (p + "-" + e)).string();
}

// Any other value, one unknown to this program included, gives false. True does not mean the call
// may skip approval; for that the caller has to look at the decision itself.
bool CachedDecisionAllows(CachedToolDecision d) {
  return d == v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW || d == v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL;
}

BundleStore::BundleStore(std::string dir, std::string_view environment, const Clock* clock)
    : BundleStore(std::move(dir), TrustedKeysFor(environment), clock) {}

// A null clock becomes the system clock, so verify can use clock_ without a check.
BundleStore::BundleStore(std::string dir, TrustedKeys keys, const Clock* clock)
    : dir_(std::move(dir)),
      trusted_keys_(std::move(keys)),
      clock_(clock != nullptr ? clock : &lib::base::SystemClock()) {}

void BundleStore::BindIdentity(std::string external_user_id, std::string agent_client_id,
                               std::string organization_id) {
  std::lock_guard lock(mu_);
  require_identity_binding_ = true;
  external_user_id_ = std::move(external_user_id);
  agent_client_id_ = std::move(agent_client_id);
  organization_id_ = std::move(organization_id);
  // verify prefers a function over the stored strings, so an old one left here would override the
  // identity just set.
  identity_ = nullptr;
}

// Passing an empty function leaves binding on with three empty strings, and verify then refuses
// every bundle.
void BundleStore::BindIdentityFunc(IdentityFunc fn) {
  std::lock_guard lock(mu_);
  require_identity_binding_ = true;
  identity_ = std::move(fn);
  external_user_id_.clear();
  agent_client_id_.clear();
  organization_id_.clear();
}

std::string BundleStore::Path(std::string_view slug) const {
  return (std::filesystem::path(dir_) / fmt::format("policy-bundle-{}.bin", slug)).string();
}

// Neither the signature nor the slug inside the bundle is checked here; a bundle saved under the
// wrong slug is refused by Load.
Status BundleStore::Save(std::string_view slug, const SignedPolicyBundle& bundle) const {
  RETURN_IF_ERROR(ValidateSlug(slug));
  std::string bytes;
  if (!bundle.SerializeToString(&bytes))
    return lib::base::Fail("marshal signed bundle: serialization failed");
  RETURN_IF_ERROR(fsutil::MkdirAll(dir_, 0700), "create bundle cache dir");
  return fsutil::WriteFileAtomic(Path(slug), bytes, 0600);
}

Result<PolicyBundle> BundleStore::Load(const Context& ctx, std::string_view slug) const {
  RETURN_IF_ERROR(ValidateSlug(slug));
  auto bytes = fsutil::ReadRegularFile(Path(slug));
  // Any read failure counts as not found, a path that is not a regular file included; the reason
  // survives in the message.
  if (!bytes.has_value()) return lib::base::Fail(Wrapf(ErrBundleNotFound, bytes.error().Message()));
  SignedPolicyBundle signed_bundle;
  if (!signed_bundle.ParseFromString(*bytes)) {
    // A broken envelope shares its sentinel with a bad signature; "unmarshal signed bundle" sets
    // it apart from "unmarshal bundle", the inner record's failure in verify.
    return lib::base::Fail(
        Wrapf(ErrBundleSignatureInvalid, "unmarshal signed bundle: cannot parse record"));
  }
  return verify(ctx, slug, signed_bundle);
}

Result<PolicyBundle> BundleStore::verify(const Context& ctx, std::string_view slug,
                                         const SignedPolicyBundle& signed_bundle) const {
  // The key id lies outside the signed bytes, so it does no more than select a key.
  auto key = trusted_keys_.find(signed_bundle.key_id());
  if (key == trusted_keys_.end()) {
    return lib::base::Fail(Wrapf(
        ErrBundleUnknownKey, fmt::format("key_id {}", lib::base::Quote(signed_bundle.key_id()))));
  }
  // The signature covers the bytes as the platform sent them; the decoded
  // record is never re-encoded, so fields this program does not know still
  // verify and are then ignored.
  if (!lib::crypto::Ed25519Verify(key->second, signed_bundle.bundle(), signed_bundle.signature())) {
    return lib::base::Fail(ErrBundleSignatureInvalid);
  }
  PolicyBundle b;
  if (!b.ParseFromString(signed_bundle.bundle())) {
    return lib::base::Fail(
        Wrapf(ErrBundleSignatureInvalid, "unmarshal bundle: cannot parse record"));
  }
  // Needs its own test: an unset timestamp reads as zero, which would be reported as expired in
  // 1970.
  if (!b.has_expires_at()) return lib::base::Fail(ErrBundleMissingExpiry);
  // The comparison is strict, so a bundle expiring exactly now still passes.
  if (ToWallTime(b.expires_at()) < clock_->Now()) return lib::base::Fail(ErrBundleExpired);
  // These checks apply to unbound stores as well.
  if (b.server_slug() != slug || b.organization_id().empty() || b.user_id().empty()) {
    return lib::base::Fail(ErrBundleBindingMismatch);
  }

  bool binding;
  PolicyIdentity bound;
  IdentityFunc fn;
  {
    // One lock yields a consistent set of values. The function runs after it is released, because
    // mu_ is not recursive and a function that calls BindIdentity would otherwise deadlock.
    std::lock_guard lock(mu_);
    binding = require_identity_binding_;
    fn = identity_;
    bound = {external_user_id_, agent_client_id_, organization_id_};
  }
  // A failing function refuses the bundle at once instead of falling back to the stored strings,
  // which are empty in this mode.
  if (fn) {
    auto id = fn(ctx);
    if (!id.has_value())
      return lib::base::Fail(Wrapf(ErrBundleIdentityUnavailable, id.error().Message()));
    bound = std::move(*id);
  }
  if (binding) {
    // An empty external user is refused even if both sides are empty; an empty agent client id
    // passes when both are.
    if (b.external_user_id().empty() || b.external_user_id() != bound.ExternalUserID ||
        b.agent_client_id() != bound.AgentClientID || b.organization_id() != bound.OrganizationID) {
      return lib::base::Fail(ErrBundleBindingMismatch);
    }
  }
  // The loop below goes from names to decisions and would miss a surplus decision: three names
  // with four decisions fail here.
  if (static_cast<size_t>(b.tool_decisions_size()) != static_cast<size_t>(b.tool_names_size())) {
    return lib::base::Fail(ErrBundleBindingMismatch);
  }
  for (const std::string& name : b.tool_names()) {
    if (!b.tool_decisions().contains(name)) return lib::base::Fail(ErrBundleBindingMismatch);
  }
  return b;
}

BundleInspection BundleStore::Inspect(std::string_view slug) const {
  BundleInspection in;
  in.Path = Path(slug);
  if (auto ok = ValidateSlug(slug); !ok.has_value()) {
    in.VerifyErr = ok.error();
    return in;
  }
  auto bytes = fsutil::ReadRegularFile(in.Path);
  if (!bytes.has_value()) {
    in.VerifyErr = Wrapf(ErrBundleNotFound, bytes.error().Message());
    return in;
  }
  // Set once a regular file has been read, so it stays false for a path that exists but cannot be
  // read as one.
  in.Exists = true;
  SignedPolicyBundle signed_bundle;
  if (!signed_bundle.ParseFromString(*bytes)) {
    in.VerifyErr = Wrapf(ErrBundleSignatureInvalid, "unmarshal signed bundle: cannot parse record");
    return in;
  }
  in.Parseable = true;
  in.KeyID = signed_bundle.key_id();
  PolicyBundle b;
  // Copied before verification so that an expired or refused bundle can still be displayed; the
  // values are unverified unless Trusted ends up true.
  if (b.ParseFromString(signed_bundle.bundle())) {
    in.ServerSlug = b.server_slug();
    in.PolicyRevision = b.policy_revision();
    if (b.has_issued_at()) in.IssuedAt = ToWallTime(b.issued_at());
    if (b.has_expires_at()) in.ExpiresAt = ToWallTime(b.expires_at());
    for (const auto& [name, decision] : b.tool_decisions()) {
      in.ToolDecisions[name] = decision;
      in.AllowedTools[name] = CachedDecisionAllows(decision);
    }
  }
  // Works on the envelope already in memory, so the whole report describes one version of the file
  // even if Save replaces it meanwhile.
  auto loaded = verify(Context::Background(), slug, signed_bundle);
  if (loaded.has_value()) {
    in.Trusted = true;
  } else {
    in.VerifyErr = loaded.error();
  }
  return in;
}

std::shared_ptr<BundleStore> NewBundleStore(std::string dir, std::string_view environment) {
  return std::make_shared<BundleStore>(std::move(dir), environment);
}

// The environment selects both the directory and the trusted keys, which keeps the two in step.
std::shared_ptr<BundleStore> NewScopedBundleStore(std::string_view product,
                                                  std::string_view environment) {
  return NewBundleStore(BundleCacheDir(product, environment), environment);
}

Result<PolicyIdentity> ActivePolicyIdentity(const Context& ctx, const TokenFunc& token) {
  if (!token) return lib::base::Fail("no token source configured");
  ASSIGN_OR_RETURN(std::string jwt, token(ctx), "fetch access token");
  std::vector<std::string_view> parts;
  std::string_view rest = jwt;
  // Stops after two parts: "h.p.s" and "h.p" both give "h" and "p", and "nodots" gives one part
  // and is refused below. The views point into jwt, which must stay alive and unchanged until the
  // payload is decoded.
  while (parts.size() < 2) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 2) return lib::base::Fail("access token is not a JWT");
  ASSIGN_OR_RETURN(std::string payload, lib::base::Base64Decode(parts[1], lib::base::kBase64RawURL),
                   "decode access token payload");
  PolicyIdentity id;
  try {
    json::Value claims = json::Value::parse(payload);
    if (!claims.is_object()) return lib::base::Fail("parse access token claims: not a JSON object");
    // A claim that is absent or not a string becomes empty rather than an error; with binding on,
    // verify then refuses on an empty user or organisation.
    auto text = [&](const char* key) -> std::string {
      auto it = claims.find(key);
      return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    id.ExternalUserID = text("sub");
    id.AgentClientID = text("azp");
    id.OrganizationID = text("internal_organization_id");
  } catch (const json::Value::exception& e) {
    return lib::base::Fail(fmt::format("parse access token claims: {}", e.what()));
  }
  return id;
}

}  // namespace kestrova::policy
