// Secret Manager accessors and the cached reader.
#include "internal/secrets/secrets.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/gcp/auth/auth.h"
#include "lib/json/strict.h"
#include "lib/base/env.h"

namespace kestrova::secrets {
namespace {

using lib::base::Error;
using lib::base::Fail;

const lib::json::Shape& LLMGatewayConfigShape() {
  // Both members are typed but not required here: a number for api_key fails the decode, while an
  // absent one passes and is caught by the empty checks in FetchLLMGatewayConfig. The static local
  // is built once, on first use.
  static const lib::json::Shape shape = lib::json::Shape::Record(
      "secrets.LLMGatewayConfig",
      {{"api_key", lib::json::Shape::String()}, {"model", lib::json::Shape::String()}});
  return shape;
}

}  // namespace

Result<std::string> GCPSecretAccessor::AccessSecret(const Context& ctx,
                                                    std::string_view reference) {
  // client_ is null after Close, so a late read becomes an error instead of a null dereference.
  if (!client_)
    return Fail(fmt::format("access secret {}: secret manager client is closed", reference));
  ASSIGN_OR_RETURN(std::string data, client_->AccessSecretVersion(ctx, reference),
                   fmt::format("access secret {}", reference));
  return data;
}

void GCPSecretAccessor::Close() { client_.reset(); }

Result<std::unique_ptr<GCPSecretAccessor>> NewGCPSecretAccessor(
    const Context& ctx, lib::gcp::secretmanager::Options options) {
#ifdef KESTROVA_TEST_SEAMS
  // Test builds may send the reads to a test server instead of Google.
  if (std::string url = lib::base::Getenv("KESTROVA_TEST_SECRET_MANAGER_URL");
      options.endpoint == lib::gcp::secretmanager::kDefaultEndpoint && !url.empty()) {
    // Applies only while the endpoint is still the default, so an endpoint the caller chose wins
    // over the variable.
    options.endpoint = std::move(url);
  }
#endif
  const std::string scopes[] = {std::string(lib::gcp::auth::kCloudPlatformScope)};
  // Credentials are resolved before the client is built, so a failure here returns no accessor at
  // all.
  ASSIGN_OR_RETURN(lib::gcp::auth::Credentials creds,
                   lib::gcp::auth::FindDefaultCredentials(ctx, scopes),
                   "create secret manager client");
  return std::make_unique<GCPSecretAccessor>(
      std::make_unique<lib::gcp::secretmanager::Client>(std::move(creds), std::move(options)));
}

RefreshingSecretAccessor::RefreshingSecretAccessor(std::unique_ptr<SecretAccessor> inner,
                                                   std::chrono::nanoseconds ttl,
                                                   const lib::base::Clock& clock)
    : inner_(std::move(inner)), ttl_(ttl), clock_(clock) {}

// Each pass of the loop ends in one of three ways: a fresh cached value is returned, this caller
// does the read itself, or it waits for another caller's read and starts over.
Result<std::string> RefreshingSecretAccessor::AccessSecret(const Context& ctx,
                                                           std::string_view reference) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (true) {
    // The comparison is strict: with a ttl of 10 minutes, a value aged exactly 10 minutes is read
    // again.
    if (auto it = s.cache.find(reference);
        it != s.cache.end() && clock_.Now() - it->second.fetched_at < ttl_)
      return it->second.val;
    auto in = s.inflight.find(reference);
    if (in == s.inflight.end()) {
      auto mine = std::make_shared<Inflight>();
      // The marker goes in before the lock is released, so a caller arriving during the read finds
      // it and waits instead of sending a second request.
      s.inflight.emplace(std::string(reference), mine);
      lock.unlock();
      auto val = inner_->AccessSecret(ctx, reference);
      lock.lock();
      // The marker is removed before the waiters wake. After a failed read they find neither value
      // nor marker, so one of them becomes the next reader.
      s.inflight.erase(s.inflight.find(reference));
      // The age counts from the end of the read, not its start.
      if (val) s.cache.insert_or_assign(std::string(reference), Cached{*val, clock_.Now()});
      mine->done = true;
      s.cv.notify_all();
      return val;
    }
    // Another caller is reading it: wait for that read or our own end.
    std::shared_ptr<Inflight> theirs = in->second;
    ++s.waiting;
    lock.unlock();
    // Registered without the lock, because the callback takes mu itself. Taking mu there keeps the
    // notification from falling between the waiter's check of ctx.Done() and its sleep. The
    // callback holds the state, not this accessor.
    auto done = ctx.OnDone([st = state_] {
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    });
    lock.lock();
    // The condition is tested before sleeping, so a read that finished while the lock was free is
    // not missed.
    s.cv.wait(lock, [&] { return theirs->done || ctx.Done(); });
    --s.waiting;
    // A finished read wins over an ended context: the loop then looks in the cache again.
    if (!theirs->done) return Fail(ctx.Err().value_or(lib::base::kCanceled));
  }
}

void RefreshingSecretAccessor::Invalidate(std::string_view reference) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->cache.find(reference); it != state_->cache.end()) state_->cache.erase(it);
}

// The cache is left alone, so values younger than ttl_ are still served afterwards.
void RefreshingSecretAccessor::Close() { inner_->Close(); }

int RefreshingSecretAccessor::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

std::string LatestVersion(std::string_view project, std::string_view secret) {
  return fmt::format("projects/{}/secrets/{}/versions/latest", project, secret);
}

Result<std::string> FetchSecretString(const Context& ctx, SecretAccessor& accessor,
                                      std::string_view project, std::string_view secret) {
  // The prefix is put in front of the accessor's own error, which with GCPSecretAccessor already
  // names the full reference.
  ASSIGN_OR_RETURN(std::string data, accessor.AccessSecret(ctx, LatestVersion(project, secret)),
                   fmt::format("fetch secret {}", secret));
  return data;
}

Result<LLMGatewayConfig> FetchLLMGatewayConfig(const Context& ctx, SecretAccessor& accessor,
                                               std::string_view project, std::string_view secret) {
  ASSIGN_OR_RETURN(std::string data, accessor.AccessSecret(ctx, LatestVersion(project, secret)),
                   "fetch llm gateway config");
  ASSIGN_OR_RETURN(lib::json::Value v,
                   lib::json::DecodeStrict(data, LLMGatewayConfigShape(), lib::json::Lenient()),
                   "parse llm gateway config");
  // An absent member becomes an empty string, so the checks below treat missing and empty alike.
  LLMGatewayConfig cfg{.api_key = v.value("api_key", std::string()),
                       .model = v.value("model", std::string())};
  // api_key is checked first, so a secret of {} is reported as missing api_key.
  if (cfg.api_key.empty())
    return Fail(
        fmt::format("llm gateway config secret {} is missing api_key", lib::base::Quote(secret)));
  if (cfg.model.empty())
    return Fail(
        fmt::format("llm gateway config secret {} is missing model", lib::base::Quote(secret)));
  return cfg;
}

}  // namespace kestrova::secrets
