/*
 * Decides tool calls by asking the inner checker first and turning to a stored bundle when that
 * fails or the breaker is open. Live calls run through liveWithRetry, whose failures feed a
 * counter shared by all slugs and callers; a successful probe in probeLoop closes the breaker
 * again. Each live answer also records its tools as known, and those names decide what later
 * bundle fetches ask for, so the fallback covers tools already seen. mu_ guards breaker and
 * refresh state, tasks_mu_ guards threads and cancel functions, and the code does not hold both at
 * once.
 */
#include "internal/policy/circuitbreaker.h"

#include <utility>

#include "internal/policy/client.h"
#include "lib/base/log.h"

namespace kestrova::policy {

using lib::base::Fail;

namespace {

namespace v1 = ::kestrova::internal::policy::v1;

// Answers that retrying cannot change; they never count as outages.
bool IsDefinitive(const Error& e) {
  return e.Is(ErrServerNotRegistered) || e.Is(ErrPolicyRejected);
}

// The refusal is a successful Result holding kBlocked, not an error, so callers of
// AuthorizeToolCall get a decision to show even in an outage.
ToolAuthorization Unavailable() {
  return {"", ToolDecision::kBlocked,       "",
          "", kReasonEvaluationUnavailable, "Policy evaluation is temporarily unavailable."};
}

}  // namespace

// Both causes matter: the original error keeps Is() checks on it working, and the payload lets
// As<ToolAuthorization>() find a blocked decision.
Error RejectedError(const Error& err) {
  return Error::WithCauses(
      err.Message(),
      {err, Error::WithPayload(
                std::string(kReasonPolicyRejected),
                ToolAuthorization{"", ToolDecision::kBlocked, "", "", kReasonPolicyRejected,
                                  "Policy service rejected this call."})});
}

CircuitBreakerChecker::CircuitBreakerChecker(std::shared_ptr<PolicyChecker> inner,
                                             std::shared_ptr<Prober> prober,
                                             std::shared_ptr<BundleStore> store, bool disable_cache,
                                             const Clock* clock)
    : inner_(std::move(inner)),
      prober_(std::move(prober)),
      store_(std::move(store)),
      disable_cache_(disable_cache),
      clock_(clock != nullptr ? clock : &lib::base::SystemClock()) {
  spawn_ = [this](std::function<void()> task) { spawnTracked(std::move(task)); };
}

// Cancelling comes before joining because the probe and refresh loops run until their contexts
// end. An opportunistic refresh runs on the periodic refresh's context, so the same cancel reaches
// it.
CircuitBreakerChecker::~CircuitBreakerChecker() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(tasks_mu_);
    cancels.swap(cancels_);
  }
  // The tasks wait on these contexts: ended, they return.
  for (auto& cancel : cancels) cancel();
  // A task may spawn another (an opportunistic refresh) until it sees its
  // context end, so join until none is left.
  for (;;) {
    // The nodes are spliced, not copied, so the iterator each thread holds to its own entry stays
    // valid until the join. Joining happens outside tasks_mu_, since a finishing thread needs that
    // lock to set done; holding it here would deadlock.
    std::list<Task> all;
    {
      std::lock_guard lock(tasks_mu_);
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    for (Task& t : all) t.thread.join();
  }
}

std::shared_ptr<CircuitBreakerChecker> NewCircuitBreakerChecker(
    std::shared_ptr<PolicyChecker> inner, std::shared_ptr<Prober> prober,
    std::shared_ptr<BundleStore> store, bool disable_cache, const Clock* clock) {
  return std::make_shared<CircuitBreakerChecker>(std::move(inner), std::move(prober),
                                                 std::move(store), disable_cache, clock);
}

void CircuitBreakerChecker::SetSpawnForTest(SpawnFunc spawn) {
  std::lock_guard lock(mu_);
  spawn_ = std::move(spawn);
}

// Runs the task on a new thread and reaps the ones that have finished, so the list does not grow
// with every opportunistic refresh.
void CircuitBreakerChecker::spawnTracked(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.emplace_back();
    auto self = std::prev(tasks_.end());
    // The thread is created while tasks_mu_ is held. Even a task that ends at once must wait for
    // the lock before setting done, so nobody sees done before the thread handle is stored.
    self->thread = std::thread([this, self, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what it holds goes before the task counts as done
      std::lock_guard done(tasks_mu_);
      self->done = true;
    });
  }
  // A done task has at most its return left to run.
  for (Task& t : finished) t.thread.join();
}

// ---- breaker state --------------------------------------------------------

void CircuitBreakerChecker::recordFailure() {
  std::lock_guard lock(mu_);
  ++consecutive_failures_;
  if (consecutive_failures_ >= kFailuresToOpen && !open_) {
    open_ = true;
    lib::base::Logf(
        "[policy] circuit breaker OPEN after {} consecutive failures — serving from cached bundle",
        consecutive_failures_);
  }
}

// Resets the count but leaves open_ alone. A call that was in flight when another thread opened
// the breaker may succeed here; closing is left to the probe.
void CircuitBreakerChecker::recordSuccess() {
  std::lock_guard lock(mu_);
  consecutive_failures_ = 0;
}

void CircuitBreakerChecker::closeBreaker() {
  std::lock_guard lock(mu_);
  if (open_) lib::base::Logf("[policy] circuit breaker closed — policy-service reachable again");
  open_ = false;
  consecutive_failures_ = 0;
  probe_backoff_idx_ = 0;
}

bool CircuitBreakerChecker::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Tries op until it succeeds, is refused definitively, the context ends, the breaker opens or the
// delays run out. In an outage with a fresh count it calls, waits 250 ms, calls, waits 500 ms, and
// returns at the third failure, which opens the breaker. If other callers' successes keep
// resetting the count, it can reach five attempts with 3.75 s of waits.
template <typename T>
Result<T> CircuitBreakerChecker::liveWithRetry(const Context& ctx,
                                               const std::function<Result<T>()>& op) {
  std::optional<Error> last;
  for (size_t attempt = 0; attempt <= std::size(kBackoffDelays); ++attempt) {
    if (attempt > 0) RETURN_IF_ERROR(clock_->Sleep(ctx, kBackoffDelays[attempt - 1]));
    Result<T> r = op();
    if (r.has_value()) {
      recordSuccess();
      return r;
    }
    // Checked before recordFailure so that a caller who gives up does not count as an outage of
    // the service.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (IsDefinitive(r.error())) return r;
    recordFailure();
    // The breaker may also have been opened by another caller's failure; either way further
    // waiting is pointless, as the callers can now use the bundle.
    if (IsOpen()) return r;
    last = r.error();
  }
  // last is set here, because every pass of the loop that does not return stores its error.
  return Fail(*last);
}

void CircuitBreakerChecker::Start(const Context& ctx) {
  auto [task_ctx, cancel] = lib::base::WithCancel(ctx);
  {
    // The cancel function is registered before the thread starts, so the destructor can end the
    // task even if the caller's ctx never does.
    std::lock_guard lock(tasks_mu_);
    cancels_.push_back(cancel);
  }
  spawnTracked([this, task_ctx = task_ctx, cancel = cancel] {
    probeLoop(task_ctx);
    cancel();
  });
}

// Sleeps before each probe, so the service gets a pause after the breaker opens. With failing
// probes the waits are 250 ms, 500 ms, 1 s, 2 s, then 30 s each time; closeBreaker sets the index
// back to 0 for the next outage.
void CircuitBreakerChecker::probeLoop(const Context& ctx) {
  while (!ctx.Done()) {
    if (!IsOpen()) {
      if (!clock_->Sleep(ctx, kClosedPollInterval).has_value()) return;
      continue;
    }
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(mu_);
      wait = probe_backoff_idx_ < static_cast<int>(std::size(kBackoffDelays))
                 ? std::chrono::nanoseconds(kBackoffDelays[probe_backoff_idx_])
                 : std::chrono::nanoseconds(kProbeInterval);
    }
    if (!clock_->Sleep(ctx, wait).has_value()) return;
    if (!prober_) continue;
    if (prober_->Probe(ctx).has_value()) {
      closeBreaker();
    } else {
      std::lock_guard lock(mu_);
      ++probe_backoff_idx_;
    }
  }
}

// ---- decisions ------------------------------------------------------------

Result<ToolAuthorization> CircuitBreakerChecker::AuthorizeToolCall(
    const Context& ctx, std::string_view slug, std::string_view tool,
    const lib::json::OrderedValue* args) {
  if (!IsOpen()) {
    // A missing role says nothing about the service's health, so it is refused at once without
    // touching the counter or the bundle.
    ToolAuthorizer* authorizer = inner_->AsToolAuthorizer();
    if (authorizer == nullptr) {
      return ToolAuthorization{
          "", ToolDecision::kBlocked,       "",
          "", kReasonEvaluationUnavailable, "Policy checker cannot evaluate this call."};
    }
    auto live = liveWithRetry<ToolAuthorization>(
        ctx, [&]() { return authorizer->AuthorizeToolCall(ctx, slug, tool, args); });
    if (live.has_value()) {
      // Recorded whatever the decision was, so that the next bundle covers blocked tools as well.
      recordKnownTools(slug, {std::string(tool)});
      return live;
    }
    // A definitive refusal must not fall through to the bundle, where an older ALWAYS_ALLOW could
    // override it. Other errors do fall through, even while the breaker is still closed.
    if (IsDefinitive(live.error())) return Fail(RejectedError(live.error()));
  }
  if (!disable_cache_ && store_) {
    auto bundle = store_->Load(ctx, slug);
    if (!bundle.has_value()) {
      lib::base::Logf("[policy] no usable bundle for {} ({}) — failing closed", slug,
                      bundle.error().Message());
      return Unavailable();
    }
    auto it = bundle->tool_decisions().find(std::string(tool));
    if (it == bundle->tool_decisions().end()) return Unavailable();
    if (it->second == v1::CACHED_TOOL_DECISION_ALWAYS_ALLOW) {
      return ToolAuthorization{
          "", ToolDecision::kAlwaysAllow, "", bundle->policy_revision(), kReasonCachedAllowed, ""};
    }
    if (it->second == v1::CACHED_TOOL_DECISION_NEEDS_APPROVAL) {
      return ToolAuthorization{"",
                               ToolDecision::kNeedsApproval,
                               "",
                               bundle->policy_revision(),
                               kReasonCachedRequiresApproval,
                               ""};
    }
    // Blocked, online-only and unrecognised cached values all end here, so a new enum value blocks
    // until it is handled above.
    return Unavailable();
  }
  return Unavailable();
}

Result<bool> CircuitBreakerChecker::IsToolAllowed(
    const Context& ctx, std::string_view slug, std::string_view tool,
    const std::map<std::string, std::string>& arguments) {
  if (!IsOpen()) {
    auto live = liveWithRetry<bool>(
        ctx, [&]() { return inner_->IsToolAllowed(ctx, slug, tool, arguments); });
    if (live.has_value()) {
      recordKnownTools(slug, {std::string(tool)});
      return live;
    }
    if (IsDefinitive(live.error())) return live;
  }
  // A bundle holds no decisions that depend on arguments.
  if (!disable_cache_ && store_ && arguments.empty()) {
    auto bundle = store_->Load(ctx, slug);
    if (!bundle.has_value()) {
      lib::base::Logf("[policy] no usable bundle for {} ({}) — failing closed", slug,
                      bundle.error().Message());
      return false;
    }
    auto it = bundle->tool_decisions().find(std::string(tool));
    // CachedDecisionAllows also accepts tools that need approval, so true here does not mean the
    // call may run without one.
    return it != bundle->tool_decisions().end() && CachedDecisionAllows(it->second);
  }
  return false;
}

Result<std::map<std::string, bool>> CircuitBreakerChecker::AllowedTools(
    const Context& ctx, std::string_view slug, const std::vector<std::string>& tools) {
  if (!IsOpen()) {
    auto live = liveWithRetry<std::map<std::string, bool>>(
        ctx, [&]() { return inner_->AllowedTools(ctx, slug, tools); });
    if (live.has_value()) {
      recordKnownTools(slug, tools);
      return live;
    }
    if (IsDefinitive(live.error())) return live;
  }
  // The fallback map holds only allowed tools; a denied or unknown one is absent rather than
  // false, and an empty map denies everything.
  std::map<std::string, bool> allowed;
  if (!disable_cache_ && store_) {
    auto bundle = store_->Load(ctx, slug);
    if (!bundle.has_value()) {
      lib::base::Logf("[policy] no usable bundle for {} ({}) — failing closed", slug,
                      bundle.error().Message());
      return allowed;
    }
    for (const std::string& t : tools) {
      auto it = bundle->tool_decisions().find(t);
      if (it != bundle->tool_decisions().end() && CachedDecisionAllows(it->second))
        allowed[t] = true;
    }
  }
  return allowed;
}

// Goes straight to the inner checker, without retries and regardless of the breaker's state.
std::pair<std::string, bool> CircuitBreakerChecker::ServerUUID(std::string_view slug) {
  if (ServerIDResolver* r = inner_->AsServerIDResolver()) return r->ServerUUID(slug);
  return {"", false};
}

RegistrationStatus CircuitBreakerChecker::ServerRegistration(std::string_view slug) {
  if (ServerRegistrationChecker* r = inner_->AsServerRegistrationChecker())
    return r->ServerRegistration(slug);
  return RegistrationUnknown;
}

// ---- bundle refresh -------------------------------------------------------

void CircuitBreakerChecker::recordKnownTools(std::string_view slug,
                                             const std::vector<std::string>& tools) {
  if (tools.empty()) return;
  std::vector<std::string> all;
  std::optional<Context> refresh_ctx;
  std::shared_ptr<BulkFetcher> fetcher;
  SpawnFunc spawn;
  {
    std::lock_guard lock(mu_);
    auto it = last_known_tools_.find(slug);
    if (it == last_known_tools_.end())
      it = last_known_tools_.emplace(std::string(slug), std::set<std::string>()).first;
    bool added = false;
    // insert must run for every tool, and |= does not short-circuit, so one new name does not stop
    // the rest from being added.
    for (const std::string& t : tools) added |= it->second.insert(t).second;
    if (!added) return;
    // The whole set is fetched, not just the new names, because lookups read a single bundle per
    // slug. With "a" known, a first "b" asks for {"a", "b"}; a second "b" adds nothing and has
    // returned above.
    all.assign(it->second.begin(), it->second.end());
    refresh_ctx = refresh_ctx_;
    fetcher = fetcher_;
    spawn = spawn_;
  }
  if (!refresh_ctx.has_value() || !fetcher || disable_cache_ || !store_) return;
  // Called after mu_ is released, on copies taken under it. The task captures the store and
  // fetcher themselves rather than this.
  spawn([refresh_ctx = *refresh_ctx, fetcher, store = store_, slug = std::string(slug),
         all = std::move(all)] {
    if (refresh_ctx.Done()) return;
    auto bundle = fetcher->FetchBundle(refresh_ctx, slug, all);
    if (!bundle.has_value()) {
      lib::base::Logf("[policy] opportunistic bundle refresh failed for {}: {}", slug,
                      bundle.error().Message());
      return;
    }
    if (auto saved = store->Save(slug, *bundle); !saved.has_value()) {
      lib::base::Logf("[policy] opportunistic bundle save failed for {}: {}", slug,
                      saved.error().Message());
    }
  });
}

std::pair<std::vector<std::string>, bool> CircuitBreakerChecker::knownTools(
    std::string_view slug) const {
  std::lock_guard lock(mu_);
  auto it = last_known_tools_.find(slug);
  if (it == last_known_tools_.end()) return {{}, false};
  return {std::vector<std::string>(it->second.begin(), it->second.end()), true};
}

Context CircuitBreakerChecker::StartBundleRefresh(const Context& ctx,
                                                  std::shared_ptr<BulkFetcher> fetcher,
                                                  std::vector<std::string> slugs,
                                                  std::chrono::nanoseconds interval) {
  // Built on Background rather than ctx so that it reports the task's end, not the moment ctx is
  // cancelled, when a fetch may still be running.
  auto [done, signal] = lib::base::WithCancel(Context::Background());
  if (disable_cache_ || !store_) {
    signal();
    return done;
  }
  auto [task_ctx, cancel] = lib::base::WithCancel(ctx);
  {
    std::lock_guard lock(tasks_mu_);
    cancels_.push_back(cancel);
  }
  {
    // Publishing the context and fetcher is what enables opportunistic refreshes; until then
    // recordKnownTools only collects names.
    std::lock_guard lock(mu_);
    refresh_ctx_ = task_ctx;
    fetcher_ = fetcher;
  }
  spawnTracked([this, task_ctx = task_ctx, cancel = cancel, signal = signal,
                fetcher = std::move(fetcher), slugs = std::move(slugs), interval] {
    refreshPass(task_ctx, *fetcher, slugs);
    while (clock_->Sleep(task_ctx, interval).has_value()) refreshPass(task_ctx, *fetcher, slugs);
    cancel();
    signal();
  });
  return done;
}

void CircuitBreakerChecker::refreshPass(const Context& ctx, BulkFetcher& fetcher,
                                        const std::vector<std::string>& slugs) {
  for (const std::string& slug : slugs) {
    if (ctx.Done()) return;
    auto [tools, known] = knownTools(slug);
    // A slug without a live answer so far has no tool names to ask about; a later pass picks it up
    // once it has some.
    if (!known) continue;
    auto bundle = fetcher.FetchBundle(ctx, slug, tools);
    if (!bundle.has_value()) {
      lib::base::Logf("[policy] bundle refresh failed for {}: {}", slug, bundle.error().Message());
      // One slug's failure does not hold up the others, and the next interval tries it again.
      continue;
    }
    if (auto saved = store_->Save(slug, *bundle); !saved.has_value()) {
      lib::base::Logf("[policy] bundle save failed for {}: {}", slug, saved.error().Message());
    }
  }
}

}  // namespace kestrova::policy
