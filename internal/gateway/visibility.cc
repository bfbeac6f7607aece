/*
 * Decides which servers are subject to the policy checker, cuts search hits down to what it
 * allows, and words the reason when a server is unavailable. FilterByPolicy groups the hits by
 * server, lets SkipLocalPolicy set aside those that need no check, and asks the checker about the
 * others, on parallel threads when there are several, so the checker must bear concurrent calls.
 * The text functions turn a policy error into a reason, a status or a log label; they test for
 * disabled, then removed, and treat any other error as a missing registration.
 */
#include "internal/gateway/visibility.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "internal/policy/client.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"

namespace kestrova::gateway {

namespace base = ::kestrova::lib::base;
using base::Quote;

bool IsInternalModuleSlug(std::string_view slug) {
  return std::find(kInternalModules.begin(), kInternalModules.end(), slug) !=
         kInternalModules.end();
}

// The synced test must stay first: an installation synced under an internal module's name is still
// subject to the checker. Otherwise the internal name alone is enough, registered or not. A slug
// that nothing matches gives false.
bool SkipLocalPolicy(const provider::Manager& mgr, const std::string& slug) {
  if (auto p = mgr.Get(slug); p && p->AsSyncedInstallation() != nullptr) return false;
  if (IsInternalModuleSlug(slug)) return true;
  if (auto p = mgr.Resolve(slug); p && p->AsRemoteProxy() != nullptr) return true;
  return false;
}

std::vector<ToolCandidate> FilterByPolicy(const base::Context& ctx, const provider::Manager& mgr,
                                          policy::PolicyChecker* checker,
                                          std::vector<ToolCandidate> candidates) {
  if (candidates.empty()) return candidates;
  std::map<std::string, std::vector<std::string>> by_server;
  for (const ToolCandidate& c : candidates) by_server[c.server_slug].push_back(c.tool_name);

  std::mutex mu;
  std::map<std::string, std::set<std::string>> allowed;  // guarded by mu
  // Fails closed: with no checker or with an error the slug gets an empty set, so all its hits are
  // dropped. The lock is taken only to store the result, which lets the checker calls run side by
  // side.
  auto check = [&](const std::string& slug, const std::vector<std::string>& tools) {
    std::set<std::string> ok;
    if (checker == nullptr) {
      base::Logf("[search] policy check failed for {}: no policy client — excluding all", slug);
    } else if (auto r = checker->AllowedTools(ctx, slug, tools); r) {
      for (const auto& [name, yes] : *r) {
        if (yes) ok.insert(name);
      }
    } else if (r.error().Is(policy::ErrServerNotRegistered)) {
      // ErrServerDisabled gets here too, as it also matches ErrServerNotRegistered; the label
      // tells the cases apart.
      base::Logf("[search] {}: server {} — its tools are omitted from results",
                 UnavailableLogLabel(r.error()), slug);
    } else {
      base::Logf("[search] policy check failed for {}: {} — excluding all", slug,
                 r.error().Message());
    }
    std::lock_guard l(mu);
    allowed[slug] = std::move(ok);
  };
  // The servers whose hits the checker decides.
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> checked;
  // checked keeps pointers into by_server, which must not change from here until the joins.
  for (const auto& server : by_server) {
    const auto& [slug, tools] = server;
    if (SkipLocalPolicy(mgr, slug)) {
      std::lock_guard l(mu);
      allowed[slug] = std::set<std::string>(tools.begin(), tools.end());
      continue;
    }
    checked.push_back(&server);
  }
  // One server's check runs here: a thread of its own would only add its
  // start and join to the search.
  if (checked.size() == 1) {
    check(checked[0]->first, checked[0]->second);
  } else {
    std::vector<std::thread> tasks;
    for (const auto* server : checked) {
      // The pointer is captured by value because the loop variable changes; what is captured by
      // reference lives until the joins below, after which allowed needs no lock.
      tasks.emplace_back([&, server] { check(server->first, server->second); });
    }
    for (auto& t : tasks) t.join();
  }

  std::vector<ToolCandidate> kept;
  kept.reserve(candidates.size());
  for (ToolCandidate& c : candidates) {
    auto it = allowed.find(c.server_slug);
    if (it != allowed.end() && it->second.contains(c.tool_name)) kept.push_back(std::move(c));
  }
  return kept;
}

// Empty for any other error, which leaves each caller to supply its own wording for that case.
std::optional<std::string> ServerAdminReason(const base::Error& err, std::string_view slug) {
  if (err.Is(policy::ErrServerDisabled)) {
    return fmt::format(
        "{} is disabled by your administrator; run `kestrova sync` and restart your session to "
        "refresh your tools",
        slug);
  }
  if (err.Is(policy::ErrInstallationRemoved)) {
    return fmt::format(
        "{} is no longer available — it was removed, unpublished or reconnected since your last "
        "sync; run `kestrova sync` and restart your session to refresh your tools",
        slug);
  }
  return std::nullopt;
}

std::string DeniedServerUnavailableError(const base::Error& err, std::string_view tool,
                                         std::string_view slug) {
  if (auto reason = ServerAdminReason(err, slug)) {
    return fmt::format("tool {} on server {} is denied: {}", Quote(tool), Quote(slug), *reason);
  }
  return fmt::format("tool {} on server {} is denied: server has no policy registration",
                     Quote(tool), Quote(slug));
}

std::string ServerUnavailableReason(const base::Error& err, std::string_view slug) {
  if (auto reason = ServerAdminReason(err, slug)) return *reason;
  return fmt::format(
      "server {} has no policy registration — it is not registered as an MCP server for this "
      "organization, so none of its tools can be listed or called",
      Quote(slug));
}

std::string_view ServerPolicyStatus(const base::Error& err) {
  if (err.Is(policy::ErrServerDisabled)) return "disabled";
  if (err.Is(policy::ErrInstallationRemoved)) return "removed";
  return "unregistered";
}

std::string_view UnavailableLogLabel(const base::Error& err) {
  if (err.Is(policy::ErrServerDisabled)) return "server disabled by administrator";
  if (err.Is(policy::ErrInstallationRemoved)) return "server removed since last sync";
  return "no policy registration";
}

}  // namespace kestrova::gateway
