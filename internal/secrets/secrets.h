// Reads of Google Cloud Secret Manager for headless deployments: the
// LLM-gateway configuration, a service-account key and a cluster's
// kubeconfig. `serve` and `run` use these accessors themselves; none of them
// reaches a built-in provider.
//
//   ASSIGN_OR_RETURN(auto gcp, secrets::NewGCPSecretAccessor(ctx));
//   secrets::RefreshingSecretAccessor cached(std::move(gcp), std::chrono::minutes(10));
//   ASSIGN_OR_RETURN(std::string kc, secrets::FetchSecretString(ctx, cached, project, name));
//
// References are full version names, "projects/p/secrets/s/versions/v".
#ifndef KESTROVA_INTERNAL_SECRETS_SECRETS_H_
#define KESTROVA_INTERNAL_SECRETS_SECRETS_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/gcp/secretmanager/secretmanager.h"

namespace kestrova::secrets {

using lib::base::Context;
using lib::base::Result;

// Reads the bytes of one secret version.
class SecretAccessor {
 public:
  virtual ~SecretAccessor() = default;
  virtual Result<std::string> AccessSecret(const Context& ctx, std::string_view reference) = 0;
  // Releases the accessor's connections; the default has none.
  virtual void Close() {}
};

// Secret Manager with application default credentials.
class GCPSecretAccessor final : public SecretAccessor {
 public:
  explicit GCPSecretAccessor(std::unique_ptr<lib::gcp::secretmanager::Client> client)
      : client_(std::move(client)) {}
  // Fails with "access secret <reference>: <cause>".
  Result<std::string> AccessSecret(const Context& ctx, std::string_view reference) override;
  void Close() override;

 private:
  std::unique_ptr<lib::gcp::secretmanager::Client> client_;
};

// Fails with "create secret manager client: <cause>".
Result<std::unique_ptr<GCPSecretAccessor>> NewGCPSecretAccessor(
    const Context& ctx, lib::gcp::secretmanager::Options options = {});

// Serves each reference's last value for `ttl`; concurrent callers for one
// reference share one read, and only successes are kept. Thread-safe: the
// lock is never held during a read.
class RefreshingSecretAccessor final : public SecretAccessor {
 public:
  RefreshingSecretAccessor(std::unique_ptr<SecretAccessor> inner, std::chrono::nanoseconds ttl,
                           const lib::base::Clock& clock = lib::base::SystemClock());
  Result<std::string> AccessSecret(const Context& ctx, std::string_view reference) override;
  // Forgets the cached value of `reference`.
  void Invalidate(std::string_view reference);
  void Close() override;
  // Callers now waiting for another caller's read (diagnostics and tests).
  int Waiting() const;

 private:
  struct Cached {
    std::string val;
    lib::base::WallTime fetched_at;
  };
  struct Inflight {
    bool done = false;
  };
  // Shared with context callbacks, which may outlive a call.
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Cached, std::less<>> cache;
    std::map<std::string, std::shared_ptr<Inflight>, std::less<>> inflight;
    int waiting = 0;
  };
  const std::unique_ptr<SecretAccessor> inner_;
  const std::chrono::nanoseconds ttl_;
  const lib::base::Clock& clock_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The reference of a secret's newest version.
std::string LatestVersion(std::string_view project, std::string_view secret);

// Reads the latest version as text. Fails with "fetch secret <name>: <cause>".
Result<std::string> FetchSecretString(const Context& ctx, SecretAccessor& accessor,
                                      std::string_view project, std::string_view secret);

// The LLM gateway's configuration secret (JSON; unknown members ignored).
struct LLMGatewayConfig {
  std::string api_key;
  std::string model;
};
Result<LLMGatewayConfig> FetchLLMGatewayConfig(const Context& ctx, SecretAccessor& accessor,
                                               std::string_view project, std::string_view secret);

}  // namespace kestrova::secrets

#endif  // KESTROVA_INTERNAL_SECRETS_SECRETS_H_
