/*
 * Registers providers in a map by slug, beside a vector of slugs that keeps registration order;
 * both change together under the write lock. Lookups filter on availability, while starting and
 * stopping work on copied lists of shared pointers, so the registry lock is not held while a
 * provider starts or stops. StopAll and the roll-back in StartAll share one backward-walking stop
 * routine.
 */
#include "internal/provider/provider.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::provider {

const base::Error ErrSyncedBindingChanged("synced binding changed");
// Must stay below ErrSyncedBindingChanged: globals in one source file are initialized in order,
// and this one wraps the other.
const base::Error ErrPrincipalChanged =
    base::Error::Wrap(ErrSyncedBindingChanged, "principal changed");

namespace {

// A failed stop is recorded and the walk goes on, so one bad provider does not keep the others
// running.
base::Status stopProviders(const base::Context& ctx,
                           const std::vector<std::shared_ptr<ToolProvider>>& providers,
                           std::string_view word) {
  // Begin every staged stop first, so slow providers stop side by side.
  std::vector<StopWaiter> waiters(providers.size());
  // The index is unsigned, so it is tested before it is decremented: three providers give 2, 1, 0,
  // and an empty list never enters the loop.
  for (size_t i = providers.size(); i-- > 0;) {
    if (StagedStopper* s = providers[i]->AsStagedStopper()) waiters[i] = s->InitiateStop();
  }
  std::vector<base::Error> errs;
  for (size_t i = providers.size(); i-- > 0;) {
    // An empty waiter means no staged stop was begun, so Stop runs here and blocks the walk until
    // it returns.
    base::Status st = waiters[i] ? waiters[i](ctx) : providers[i]->Stop(ctx);
    if (!st) {
      errs.push_back(
          base::Error::Wrap(st.error(), fmt::format("{} {}", word, providers[i]->Slug())));
    }
  }
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace

base::Result<ToolListing> ToolProvider::FindTool(const base::Context& ctx, std::string_view name) {
  // A failed listing is returned as an error, never as kAbsent.
  ASSIGN_OR_RETURN(std::vector<mcp::Tool> tools, ListTools(ctx));
  if (tools.empty()) return ToolListing::kEmpty;
  for (const mcp::Tool& t : tools) {
    if (t.name == name) return ToolListing::kListed;
  }
  return ToolListing::kAbsent;
}

std::string DisplayName(const ToolProvider& p) {
  if (const NamedProvider* n = p.AsNamedProvider()) {
    std::string name = n->Name();
    if (!name.empty()) return name;
  }
  return p.Slug();
}

bool IsAvailable(const ToolProvider& p) {
  const AvailabilityReporter* a = p.AsAvailabilityReporter();
  return a == nullptr || a->Available();
}

std::string ModuleSlugOf(const ToolProvider& p) {
  if (const SyncedInstallation* i = p.AsSyncedInstallation()) return i->ModuleSlug();
  return p.Slug();
}

base::Status Manager::Add(std::shared_ptr<ToolProvider> p) {
  std::unique_lock lock(mu_);
  std::string slug = p->Slug();
  if (providers_.contains(slug)) return base::Fail("duplicate provider slug: " + slug);
  // Copies the slug, so it has to come before the move into the map.
  order_.push_back(slug);
  providers_.emplace(std::move(slug), std::move(p));
  return base::Ok();
}

// Does not stop the provider; shared pointers handed out earlier keep it alive.
void Manager::Remove(const std::string& slug) {
  std::unique_lock lock(mu_);
  if (providers_.erase(slug) == 0) return;
  auto it = std::find(order_.begin(), order_.end(), slug);
  if (it != order_.end()) order_.erase(it);
}

std::shared_ptr<ToolProvider> Manager::Get(const std::string& slug) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(slug);
  if (it == providers_.end() || !IsAvailable(*it->second)) return nullptr;
  return it->second;
}

std::shared_ptr<ToolProvider> Manager::Resolve(const std::string& slug) const {
  // Get releases its lock before the next one is taken, as a shared_mutex must not be locked twice
  // by one thread. A registered but unavailable slug also falls through to the resolvers.
  if (auto p = Get(slug)) return p;
  std::shared_lock lock(mu_);
  // The map iterates by slug, so if "a" and "b" both claim the slug, "a" wins even when "b" was
  // registered first.
  for (const auto& [_, p] : providers_) {
    const ServerSlugResolver* r = p->AsServerSlugResolver();
    if (r != nullptr && IsAvailable(*p) && r->HasServerSlug(slug)) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<ToolProvider>> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ToolProvider>> out;
  for (const std::string& slug : order_) {
    // at() would throw for a slug missing from the map; Add and Remove keep the two in step.
    const auto& p = providers_.at(slug);
    if (IsAvailable(*p)) out.push_back(p);
  }
  return out;
}

std::vector<std::shared_ptr<ToolProvider>> Manager::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ToolProvider>> out;
  out.reserve(order_.size());
  for (const std::string& slug : order_) out.push_back(providers_.at(slug));
  return out;
}

base::Status Manager::StartAll(const base::Context& ctx) {
  std::vector<std::shared_ptr<ToolProvider>> started;
  for (const auto& p : List()) {
    base::Status st = p->Start(ctx);
    if (st) {
      // Only successful starts are listed: if a and b start and c fails, the roll-back stops b,
      // then a, and leaves c alone.
      started.push_back(p);
      continue;
    }
    base::Error err = base::Error::Wrap(st.error(), "start " + p->Slug());
    // The roll-back gets its own time, whatever is left of the caller's.
    base::ScopedContext rollback(
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    base::Status rb = stopProviders(rollback.ctx(), started, "roll back");
    if (!rb) return base::Fail(base::Error::Join({err, rb.error()}));
    return base::Fail(err);
  }
  return base::Ok();
}

// Uses All, so a provider that became unavailable after its start is still stopped.
base::Status Manager::StopAll(const base::Context& ctx) {
  return stopProviders(ctx, All(), "stop");
}

}  // namespace kestrova::provider
