// CircuitBreakerChecker decides tool calls through the live policy service,
// retries it briefly, opens a breaker after 3 consecutive failures, probes
// the service's health until it is back, and while it is open answers from
// the server's verified cached bundle, failing closed when there is none
// (or when the cache is off).
//
//   auto checker = NewCircuitBreakerChecker(client, client, store, false);
//   checker->Start(root_ctx);
//   ASSIGN_OR_RETURN(ToolAuthorization d,
//                    checker->AuthorizeToolCall(ctx, "github", "list_issues", &args));
//
// Thread-safe. One mutex guards the breaker, its counters and the known
// tools; it is never held across a live call, a probe, a fetch, a save or a
// wait. Waits run on the injected clock. The probe and refresh tasks end with
// the context given to Start / StartBundleRefresh, or when the checker is
// destroyed: it owns every thread it starts, and its destructor cancels
// their contexts and joins them.
#ifndef KESTROVA_INTERNAL_POLICY_CIRCUITBREAKER_H_
#define KESTROVA_INTERNAL_POLICY_CIRCUITBREAKER_H_

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/policy/bundle.h"
#include "internal/policy/checker.h"
#include "lib/base/clock.h"

namespace kestrova::policy {

// The live retry's waits and the open breaker's probe back-off; after the
// table the probe waits kProbeInterval.
inline constexpr std::chrono::milliseconds kBackoffDelays[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::seconds(1),
    std::chrono::seconds(2)};
inline constexpr std::chrono::seconds kProbeInterval{30};
// How often the probe task looks at a closed breaker (it sends nothing then).
inline constexpr std::chrono::seconds kClosedPollInterval{1};
inline constexpr int kFailuresToOpen = 3;

inline constexpr char kReasonEvaluationUnavailable[] = "EVALUATION_UNAVAILABLE";
inline constexpr char kReasonPolicyRejected[] = "POLICY_REJECTED";
inline constexpr char kReasonCachedAllowed[] = "CACHED_POLICY_ALLOWED";
inline constexpr char kReasonCachedRequiresApproval[] = "CACHED_POLICY_REQUIRES_APPROVAL";

// The error of a definitive refusal (server not registered in any kind, or
// policy rejected): it Is the client's error, has its text, and carries the
// "POLICY_REJECTED" decision as a payload (err.As<ToolAuthorization>()).
Error RejectedError(const Error& err);

class CircuitBreakerChecker final : public PolicyChecker,
                                    public ToolAuthorizer,
                                    public ServerIDResolver,
                                    public ServerRegistrationChecker {
 public:
  // Starts a background task running `task`.
  using SpawnFunc = std::function<void(std::function<void()> task)>;

  // `prober` and `store` may be null. `clock` (nullptr: the system clock)
  // must outlive the checker.
  CircuitBreakerChecker(std::shared_ptr<PolicyChecker> inner, std::shared_ptr<Prober> prober,
                        std::shared_ptr<BundleStore> store, bool disable_cache,
                        const Clock* clock = nullptr);
  ~CircuitBreakerChecker() override;
  CircuitBreakerChecker(const CircuitBreakerChecker&) = delete;
  CircuitBreakerChecker& operator=(const CircuitBreakerChecker&) = delete;

  // Starts the probe task for the life of ctx.
  void Start(const Context& ctx);
  // Starts the periodic refresh (a pass at once, then one per interval) and
  // returns a context that is done once the task has ended; with the cache
  // off or no store, an already done one.
  Context StartBundleRefresh(const Context& ctx, std::shared_ptr<BulkFetcher> fetcher,
                             std::vector<std::string> slugs, std::chrono::nanoseconds interval);

  // The breaker plays these roles itself, whatever the inner checker plays:
  // a role the inner one lacks gets the answer of "unavailable" or "unknown".
  ToolAuthorizer* AsToolAuthorizer() override { return this; }
  ServerIDResolver* AsServerIDResolver() override { return this; }
  ServerRegistrationChecker* AsServerRegistrationChecker() override { return this; }

  Result<ToolAuthorization> AuthorizeToolCall(const Context& ctx, std::string_view slug,
                                              std::string_view tool,
                                              const lib::json::OrderedValue* arguments) override;
  Result<bool> IsToolAllowed(const Context& ctx, std::string_view slug, std::string_view tool,
                             const std::map<std::string, std::string>& arguments) override;
  Result<std::map<std::string, bool>> AllowedTools(const Context& ctx, std::string_view slug,
                                                   const std::vector<std::string>& tools) override;
  std::pair<std::string, bool> ServerUUID(std::string_view slug) override;
  RegistrationStatus ServerRegistration(std::string_view slug) override;

  // The breaker's state, for diagnostics and tests.
  bool IsOpen() const;
  // Replaces how opportunistic refreshes are started (tests).
  void SetSpawnForTest(SpawnFunc spawn);

 private:
  template <typename T>
  Result<T> liveWithRetry(const Context& ctx, const std::function<Result<T>()>& op);
  void recordFailure();
  void recordSuccess();
  void closeBreaker();
  void probeLoop(const Context& ctx);
  void recordKnownTools(std::string_view slug, const std::vector<std::string>& tools);
  std::pair<std::vector<std::string>, bool> knownTools(std::string_view slug) const;
  void refreshPass(const Context& ctx, BulkFetcher& fetcher, const std::vector<std::string>& slugs);
  void spawnTracked(std::function<void()> task);

  const std::shared_ptr<PolicyChecker> inner_;
  const std::shared_ptr<Prober> prober_;
  const std::shared_ptr<BundleStore> store_;
  const bool disable_cache_;
  const Clock* clock_;

  mutable std::mutex mu_;
  bool open_ = false;
  int consecutive_failures_ = 0;
  int probe_backoff_idx_ = 0;
  std::map<std::string, std::set<std::string>, std::less<>> last_known_tools_;
  std::optional<Context> refresh_ctx_;
  std::shared_ptr<BulkFetcher> fetcher_;
  SpawnFunc spawn_;

  // Every thread this checker started, so the destructor can end and join
  // them. A finished thread is joined by the next spawnTracked.
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;                       // guarded by tasks_mu_
  std::vector<std::function<void()>> cancels_;  // guarded by tasks_mu_
};

std::shared_ptr<CircuitBreakerChecker> NewCircuitBreakerChecker(
    std::shared_ptr<PolicyChecker> inner, std::shared_ptr<Prober> prober,
    std::shared_ptr<BundleStore> store, bool disable_cache, const Clock* clock = nullptr);

}  // namespace kestrova::policy

#endif  // KESTROVA_INTERNAL_POLICY_CIRCUITBREAKER_H_
