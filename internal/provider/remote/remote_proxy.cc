/*
 * Forwards tool listing, search, description, calls and write confirmations to a remote tool
 * router, narrowed to the servers given at construction and still allowed by the guards. Requests
 * first pass requireAvailable or checkBinding, then use one shared ToolRouterClient, and JSON
 * answers that need narrowing are decoded and filtered by server slug before they are returned.
 * mu_ covers the client, the status, the tool-to-server map and the remembered pending writes, and
 * it is released before guards, caches or the router are called. The invalid and retired flags are
 * atomics outside that lock, and once set they stay set for the life of the provider. Listing
 * tools also teaches the provider which server owns a name, and later calls rely on that.
 */
#include "internal/provider/remote/remote_proxy.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/auth/auth.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::provider::remote {

// Callers recognise this error with Is, so code that adds detail wraps it instead of building a
// new message.
const base::Error ErrRemoteInventoryChanged(
    "remote inventory changed; sync and restart the gateway");

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// When this many unexpired ids are held, a new id is dropped and no old one is evicted. Confirming
// a dropped id still works, but takes the stricter path that checks all bindings.
constexpr size_t kMaxPendingWrites = 1024;
constexpr std::chrono::hours kPendingWriteTTL{24};
// Bounds the router requests of one search. With a page size of 100, at most 400 candidates are
// asked for, however large the reported total is.
constexpr int kMaxSearchPages = 4;

// The schema passes through text because the cache and the MCP side each have their own JSON
// handling. A schema that is not an object, or does not parse back to one, leaves input_schema at
// its default and the tool is still returned.
mcp::Tool toMCPTool(const cache::ToolDef& def) {
  mcp::Tool t;
  t.name = def.Name;
  t.description = def.Description;
  if (def.InputSchema.is_object()) {
    auto schema = mcp::ParseJson(def.InputSchema.dump());
    if (schema && schema->is_object()) t.input_schema = std::move(*schema);
  }
  return t;
}

// A text member: absent or null is "", another type is a decoding failure.
Result<std::string> textMember(const mcp::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(
        fmt::format("decode tool-router result: member {} is not a text", base::Quote(key)));
  }
  return it->get<std::string>();
}

// Null, which callers also pass for an absent member, gives an empty list. A single entry that is
// not an object fails the whole list, so callers can use find on the entries without checking.
Result<std::vector<mcp::Json>> objectList(const mcp::Json& v, const char* what) {
  std::vector<mcp::Json> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(fmt::format("decode tool-router result: {} is not a list", what));
  for (const mcp::Json& item : v) {
    if (!item.is_object())
      return Fail(fmt::format("decode tool-router result: an entry of {} is not an object", what));
    out.push_back(item);
  }
  return out;
}

}  // namespace

// Closed once the router's answer is known; later askers wait on it.
struct RemoteProxyProvider::BoundPendingCapability {
  // Names the client the answer belongs to. Holding a reference also keeps its address from being
  // reused, so comparing pointers cannot mistake a new client for this one.
  std::shared_ptr<ToolRouterClient> client;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool supported = false;

  // Both fields change under mu, so a waiter that sees done also sees the matching supported
  // value.
  void Finish(bool s) {
    std::lock_guard lock(mu);
    supported = s;
    done = true;
    cv.notify_all();
  }
  // nullopt when the context ends first.
  std::optional<bool> Wait(const base::Context& ctx) {
    // The callback takes mu before notifying; otherwise the signal could fall between a waiter's
    // test of ctx.Done() and its sleep, and be lost. wake is registered before lock is taken and
    // destroyed after lock is released, so a callback blocked on mu can still proceed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    // An answer that is already there wins over a context that has ended at the same time.
    if (!done) return std::nullopt;
    return supported;
  }
};

// ---- options ----

RemoteProxyOption WithAvailabilityGuard(AvailabilityGuard guard) {
  return [guard = std::move(guard)](RemoteProxyProvider& p) { p.availabilityGuard_ = guard; };
}
RemoteProxyOption WithServerAvailabilityGuard(ServerGuard guard) {
  return [guard = std::move(guard)](RemoteProxyProvider& p) { p.serverGuard_ = guard; };
}
RemoteProxyOption WithToolCache(cache::ToolCache cache) {
  return [cache = std::move(cache)](RemoteProxyProvider& p) { p.toolCache_ = cache; };
}
RemoteProxyOption WithCurrentToolCache(CurrentToolCacheFunc fn) {
  return [fn = std::move(fn)](RemoteProxyProvider& p) { p.currentToolCache_ = fn; };
}
RemoteProxyOption WithMCPTokenSource(MCPTokenFunc source) {
  // The source that was set before becomes the fallback, so the two assignments must stay in this
  // order. An empty source changes nothing. Applied twice, the option leaves the second source in
  // front and the first as fallback, and the one built from auth is dropped.
  return [source = std::move(source)](RemoteProxyProvider& p) {
    if (!source) return;
    p.mcpTokenFallback_ = std::move(p.mcpToken_);
    p.mcpToken_ = source;
  };
}
RemoteProxyOption WithOnCacheMiss(std::function<void(const std::string&)> fn) {
  return [fn = std::move(fn)](RemoteProxyProvider& p) { p.onCacheMiss_ = fn; };
}
// The pointer is stored as given and not owned, so the clock must outlive the provider.
RemoteProxyOption WithRemoteProxyClock(const base::Clock* clock) {
  return [clock](RemoteProxyProvider& p) { p.clock_ = clock; };
}
RemoteProxyOption WithSpawn(std::function<void(std::function<void()>)> spawn) {
  return [spawn = std::move(spawn)](RemoteProxyProvider& p) { p.spawn_ = spawn; };
}

// ---- construction ----

RemoteProxyProvider::RemoteProxyProvider(std::string slug, std::string base_url,
                                         auth::AuthManager* auth,
                                         std::vector<cache::ServerDef> servers,
                                         std::vector<RemoteProxyOption> options)
    : retiredServers_(new std::atomic<bool>[servers.size()]),
      slug_(std::move(slug)),
      baseURL_([&] {
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        // All trailing slashes go, so "host/api//" is kept as "host/api".
        return std::move(base_url);
      }()),
      servers_(std::move(servers)),
      projectedSlugs_(std::make_shared<const std::map<std::string, std::string>>()) {
  // The flag array is sized from the servers argument before servers_ takes that vector over.
  // Members are initialised in the order the class declares them, so retiredServers_ has to stay
  // declared ahead of servers_.
  for (size_t i = 0; i < servers_.size(); ++i) retiredServers_[i].store(false);
  for (const cache::ServerDef& s : servers_) {
    // claimLocked expects mu_ to be held, but no other thread can reach the object during
    // construction.
    for (const cache::ToolDef& t : s.Tools) claimLocked(t.Name, s);
  }
  if (auth != nullptr) {
    // The raw auth pointer is captured, so the manager must live as long as this token function
    // can be called.
    mcpToken_ = [auth](const base::Context& ctx) { return auth->GetAccessTokenContext(ctx); };
  }
  status_.State = std::string(kStateStopped);
  spawn_ = [this](std::function<void()> fn) { tasks_.Spawn(std::move(fn)); };
  // Options run last because they replace or build on the defaults above: WithMCPTokenSource moves
  // the auth source aside, and WithSpawn overwrites spawn_.
  for (const RemoteProxyOption& o : options) {
    if (o) o(*this);
  }
}

RemoteProxyProvider::~RemoteProxyProvider() {
  if (tr_) (void)tr_->Close();
}

std::shared_ptr<RemoteProxyProvider> NewRemoteProxyProvider(
    std::string slug, std::string base_url, auth::AuthManager* auth,
    std::vector<cache::ServerDef> servers, std::vector<RemoteProxyOption> options) {
  return std::make_shared<RemoteProxyProvider>(std::move(slug), std::move(base_url), auth,
                                               std::move(servers), std::move(options));
}

// The first claim on a name stands unless a later server has a slug equal to its name. Say slug
// "crm-2", name "crm", claims "search": a server with slug "crm" and name "crm" then takes it,
// while a later "mail-2" named "mail" does not. Among several servers whose slug is their name,
// the last to claim wins.
void RemoteProxyProvider::claimLocked(const std::string& tool, const cache::ServerDef& server) {
  auto it = toolToSlug_.find(tool);
  if (it == toolToSlug_.end()) {
    toolToSlug_.emplace(tool, server.Slug);
    return;
  }
  // A server whose slug is its own name takes a shared tool name over.
  if (server.Slug == server.Name && it->second != server.Name) it->second = server.Slug;
}

// ---- availability and bindings (no lock taken) ----

int RemoteProxyProvider::indexOf(std::string_view slug) const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i].Slug == slug) return static_cast<int>(i);
  }
  return -1;
}
// There is no way back from a retired flag; a new provider has to be built. Index -1, the result
// of an unknown slug, is ignored here and counts as not retired below.
void RemoteProxyProvider::retire(int index) const {
  if (index >= 0) retiredServers_[index].store(true);
}
bool RemoteProxyProvider::retired(int index) const {
  return index >= 0 && retiredServers_[index].load();
}

// A changed binding latches invalid_, after which the guard is no longer asked. Any other guard
// error makes just this call unavailable, and the next call asks again.
bool RemoteProxyProvider::Available() const {
  if (invalid_.load()) return false;
  if (!availabilityGuard_) return true;
  base::Status st = availabilityGuard_();
  if (st) return true;
  if (st.error().Is(ErrSyncedBindingChanged)) invalid_.store(true);
  return false;
}

Status RemoteProxyProvider::requireAvailable() const {
  if (!Available()) return Fail(ErrRemoteInventoryChanged);
  return base::Ok();
}

// Checks run from the whole provider down to the one server. The guards are code supplied from
// outside, so call this without holding mu_; a guard that called back into a locking method would
// otherwise deadlock.
Status RemoteProxyProvider::checkBinding(std::string_view slug) const {
  RETURN_IF_ERROR(requireAvailable());
  // Without a server guard even an unknown slug passes, which is why HasServerSlug and
  // ToolsForUpstream also look at the index.
  if (!serverGuard_) return base::Ok();
  const int i = indexOf(slug);
  if (retired(i))
    return Fail(Error::Wrap(ErrRemoteInventoryChanged, "server " + base::Quote(slug)));
  if (i < 0) return Fail("unknown remote server " + base::Quote(slug));
  base::Status st = serverGuard_(servers_[i]);
  if (st) return base::Ok();
  // A changed principal affects all servers, so it shuts down the whole provider. A changed
  // binding retires this server and leaves the others working. Other errors set no flag, so a
  // temporary failure can clear by itself.
  if (st.error().Is(ErrPrincipalChanged)) {
    invalid_.store(true);
  } else if (st.error().Is(ErrSyncedBindingChanged)) {
    retire(i);
  }
  return Fail(Error::Wrap(st.error(),
                          fmt::format("server {} binding unavailable; sync and restart the gateway",
                                      base::Quote(slug))));
}

// For requests whose target server cannot be determined: the first failing server refuses the
// request. With no servers, only the provider-wide check applies.
Status RemoteProxyProvider::checkAllBindings() const {
  RETURN_IF_ERROR(requireAvailable());
  for (const cache::ServerDef& s : servers_) RETURN_IF_ERROR(checkBinding(s.Slug));
  return base::Ok();
}

bool RemoteProxyProvider::HasServerSlug(std::string_view slug) const {
  return checkBinding(slug).has_value() && indexOf(slug) >= 0;
}

std::vector<cache::ServerDef> RemoteProxyProvider::Upstreams() const {
  std::vector<cache::ServerDef> out;
  for (const cache::ServerDef& s : servers_) {
    if (checkBinding(s.Slug)) out.push_back(s);
  }
  return out;
}

std::pair<std::string, bool> RemoteProxyProvider::UpstreamSlugForTool(
    const std::string& tool) const {
  std::string slug;
  {
    // The slug is copied out so that the lock is gone before HasServerSlug runs the guard. The
    // result can therefore hold a slug together with false, meaning the tool is mapped but its
    // server is not usable now.
    std::lock_guard lock(mu_);
    auto it = toolToSlug_.find(tool);
    if (it == toolToSlug_.end()) return {"", false};
    slug = it->second;
  }
  return {slug, HasServerSlug(slug)};
}

// ---- lifecycle ----

Status RemoteProxyProvider::Start(const base::Context&) {
  std::lock_guard lock(mu_);
  if (status_.State == kStateRunning) return base::Ok();
  // A client that clientOrCreate made while the provider was stopped is kept, together with what
  // was learned about it.
  if (!tr_) tr_ = NewToolRouterClient(baseURL_, mcpToken_, mcpTokenFallback_);
  status_ = ProviderStatus{std::string(kStateRunning), ""};
  return base::Ok();
}

ProviderStatus RemoteProxyProvider::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The client is handed to the caller so that Close can run after mu_ is released. Dropping
// boundPending_ makes the next client answer the capability question afresh; threads already
// waiting hold their own reference and still get woken. Remembered pending writes survive a stop.
void RemoteProxyProvider::stopLocked(std::shared_ptr<ToolRouterClient>* taken) {
  *taken = std::move(tr_);
  tr_.reset();
  boundPending_.reset();
  status_ = ProviderStatus{std::string(kStateStopped), ""};
}

Status RemoteProxyProvider::Stop(const base::Context&) {
  std::shared_ptr<ToolRouterClient> client;
  {
    std::lock_guard lock(mu_);
    stopLocked(&client);
  }
  if (!client) return base::Ok();
  return client->Close();
}

// The result of Stop is ignored so that a failing Close does not keep the provider from starting
// again.
Status RemoteProxyProvider::Reconnect(const base::Context& ctx) {
  RETURN_IF_ERROR(requireAvailable());
  (void)Stop(ctx);
  return Start(ctx);
}

// Creates the client on demand but leaves status_ alone, so searches and confirmations work while
// Status still reports stopped. CallTool does not use this and fails when there is no client. The
// returned reference keeps the client alive if Stop runs meanwhile.
std::shared_ptr<ToolRouterClient> RemoteProxyProvider::clientOrCreate() {
  std::lock_guard lock(mu_);
  if (!tr_) tr_ = NewToolRouterClient(baseURL_, mcpToken_, mcpTokenFallback_);
  return tr_;
}

// ---- tools ----

std::vector<mcp::Tool> RemoteProxyProvider::toolsOf(const cache::ServerDef& server) {
  std::vector<mcp::Tool> out;
  // Tools that came with the server definition win over any cache. Their names were claimed in the
  // constructor, so nothing needs claiming here.
  if (!server.Tools.empty()) {
    for (const cache::ToolDef& t : server.Tools) out.push_back(toMCPTool(t));
    return out;
  }
  std::optional<cache::ToolCache> tc;
  if (currentToolCache_) {
    Result<cache::ToolCache> r = currentToolCache_(server);
    // A failed lookup gives an empty list and does not count as a cache miss, so onCacheMiss_ is
    // not called for a server whose binding may have changed.
    if (!r) {
      if (r.error().Is(ErrPrincipalChanged)) {
        invalid_.store(true);
      } else if (r.error().Is(ErrSyncedBindingChanged)) {
        retire(indexOf(server.Slug));
      }
      return out;
    }
    tc = std::move(*r);
  } else {
    tc = toolCache_;
  }
  if (tc) {
    Result<cache::ToolCacheEntry> hit = tc->Get(server.Slug);
    // A cached entry without tools is treated like no entry and leads to the miss callback.
    if (hit && !hit->tools.empty()) {
      {
        std::lock_guard lock(mu_);
        // Names from the cache become known to CallTool here. Until such a listing has run, a call
        // without a server slug fails as an unknown tool.
        for (const cache::ToolDef& t : hit->tools) claimLocked(t.Name, server);
      }
      for (const cache::ToolDef& t : hit->tools) out.push_back(toMCPTool(t));
      return out;
    }
  }
  if (onCacheMiss_) {
    // The callback and slug are copied into the task, so it does not depend on the server
    // reference or on this provider. The present call returns an empty list; filled tools show up
    // in a later listing.
    spawn_([fn = onCacheMiss_, slug = server.Slug] { fn(slug); });
  }
  return out;
}

Result<std::vector<mcp::Tool>> RemoteProxyProvider::ListTools(const base::Context&) {
  RETURN_IF_ERROR(requireAvailable());
  std::vector<mcp::Tool> out;
  for (const cache::ServerDef& s : Upstreams()) {
    for (mcp::Tool& t : toolsOf(s)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<mcp::Tool> RemoteProxyProvider::ToolsForUpstream(const base::Context&,
                                                             const std::string& slug) {
  if (!checkBinding(slug)) return {};
  const int i = indexOf(slug);
  if (i < 0) return {};
  return toolsOf(servers_[i]);
}

// ---- calls ----

Result<mcp::CallToolResult> RemoteProxyProvider::CallTool(const base::Context& ctx,
                                                          const ToolCall& call) {
  const std::string& name = call.name;
  const Json& arguments = call.arguments;
  const CallScope& scope = call.scope;
  RETURN_IF_ERROR(requireAvailable());
  if (scope.ServerSlug && !HasServerSlug(*scope.ServerSlug)) {
    return Fail(fmt::format(
        "unknown server {} — not aggregated by this provider; call list_servers for valid slugs",
        base::Quote(*scope.ServerSlug)));
  }
  std::string server;
  std::shared_ptr<ToolRouterClient> client;
  {
    std::lock_guard lock(mu_);
    // An explicit slug wins over the name map, which makes a tool reachable on a server that lost
    // a shared name. The client is copied under the same lock, so a concurrent Stop cannot release
    // it during the call.
    if (scope.ServerSlug) {
      server = *scope.ServerSlug;
    } else if (auto it = toolToSlug_.find(name); it != toolToSlug_.end()) {
      server = it->second;
    }
    client = tr_;
  }
  if (server.empty()) {
    return Fail(
        fmt::format("unknown tool {} — not mapped to any remote server", base::Quote(name)));
  }
  // A slug taken from the map has not been checked yet. For an explicit slug this asks the guard
  // again.
  RETURN_IF_ERROR(checkBinding(server));
  if (!client) return Fail("no tool-router client — run 'kestrova sync' and restart");
  // A confirmed call carries its token and its answer is not searched for a pending write id. Only
  // the unconfirmed path below records one.
  if (scope.Confirmation && scope.Confirmation->confirmed) {
    return client->ExecuteToolConfirmed(ctx, server, name, arguments, scope.Confirmation->token);
  }
  Result<mcp::CallToolResult> r = client->ExecuteTool(ctx, server, name, arguments);
  rememberPendingWrite(server, r);
  return r;
}

// Looks for audit.pending_write_id in the answer and notes which server issued it, so
// ForwardConfirmWriteOperation can later bind the confirmation to that server. Anything missing or
// of another type just ends the attempt; the caller's result is unaffected.
void RemoteProxyProvider::rememberPendingWrite(const std::string& server,
                                               const Result<mcp::CallToolResult>& r) {
  if (!r || server.empty()) return;
  Result<std::string> payload = RawPayload(&*r);
  if (!payload) return;
  auto j = mcp::ParseJson(*payload);
  if (!j || !j->is_object()) return;
  auto audit = j->find("audit");
  if (audit == j->end() || !audit->is_object()) return;
  auto id_it = audit->find("pending_write_id");
  if (id_it == audit->end() || !id_it->is_string()) return;
  const std::string id = id_it->get<std::string>();
  if (id.empty()) return;
  const base::WallTime now = clock_->Now();
  std::lock_guard lock(mu_);
  // Expired entries go before the size test so that they do not take up room. An id already
  // present keeps its first server and its first expiry.
  std::erase_if(pendingWrites_, [&](const auto& kv) { return now > kv.second.expires; });
  if (pendingWrites_.size() < kMaxPendingWrites && !pendingWrites_.contains(id)) {
    pendingWrites_.emplace(id, PendingRemoteWrite{server, now + kPendingWriteTTL});
  }
}

size_t RemoteProxyProvider::PendingWritesForTest() {
  std::lock_guard lock(mu_);
  return pendingWrites_.size();
}

Result<mcp::CallToolResult> RemoteProxyProvider::ConfirmWrite(const base::Context& ctx,
                                                              const std::string& server,
                                                              const std::string& tool) {
  RETURN_IF_ERROR(checkBinding(server));
  return clientOrCreate()->callMetaTool(ctx, "confirm_write_operation",
                                        Json{{"server_id", server}, {"tool_name", tool}});
}

// Finds out once per client whether the router can confirm a write bound to a server. The first
// caller installs the shared record and asks; callers arriving meanwhile wait for that answer, and
// later ones read it at once. False covers every doubtful case: a replaced client, a failed
// listing, or a waiter whose context ended.
bool RemoteProxyProvider::routerBindsPendingWrites(
    const base::Context& ctx, const std::shared_ptr<ToolRouterClient>& client) {
  std::shared_ptr<BoundPendingCapability> cap;
  bool asker = false;
  {
    std::lock_guard lock(mu_);
    if (tr_ != client) return false;
    if (boundPending_ && boundPending_->client == client) {
      cap = boundPending_;
    } else {
      cap = std::make_shared<BoundPendingCapability>();
      cap->client = client;
      boundPending_ = cap;
      asker = true;
    }
  }
  if (!asker) return cap->Wait(ctx).value_or(false);
  Result<std::vector<mcp::Tool>> tools = client->ListTools(ctx);
  bool supported = false;
  if (tools) {
    for (const mcp::Tool& t : *tools) {
      // The tool's presence alone is not enough: its metadata must carry the flag as a real
      // boolean true, not a string or number.
      if (t.name != "confirm_write_operation" || !t.meta || !t.meta->is_object()) continue;
      auto it = t.meta->find("kestrova/bound_pending_writes");
      if (it != t.meta->end() && it->is_boolean() && it->get<bool>()) supported = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    // A failed listing is forgotten so that a later caller asks again. The comparison protects a
    // newer record, installed after a Stop, from being removed by this older request.
    if (!tools && boundPending_ == cap) boundPending_.reset();
  }
  // Must be reached on each path once the record is installed; an early return above would leave
  // waiters blocked until their own contexts end.
  cap->Finish(supported);
  return supported;
}

Result<mcp::CallToolResult> RemoteProxyProvider::ForwardConfirmWriteOperation(
    const base::Context& ctx, const Json& arguments) {
  RETURN_IF_ERROR(requireAvailable());
  std::shared_ptr<ToolRouterClient> client = clientOrCreate();
  const Json args = arguments.is_object() ? arguments : Json::object();
  std::string pending_id;
  if (auto it = args.find("pending_write_id"); it != args.end() && it->is_string()) {
    pending_id = it->get<std::string>();
  }
  if (!pending_id.empty()) {
    std::optional<std::string> remembered;
    {
      const base::WallTime now = clock_->Now();
      std::lock_guard lock(mu_);
      auto it = pendingWrites_.find(pending_id);
      // An entry is still valid at the exact moment of expiry, matching the purge in
      // rememberPendingWrite.
      if (it != pendingWrites_.end() && !(now > it->second.expires)) remembered = it->second.slug;
    }
    // The remembered server replaces any server_id in the arguments, so the caller cannot point
    // the confirmation at a different server. Just that server's binding has to hold.
    if (remembered && routerBindsPendingWrites(ctx, client)) {
      RETURN_IF_ERROR(checkBinding(*remembered));
      Json bound = args;
      bound["server_id"] = *remembered;
      return client->callMetaTool(ctx, "confirm_bound_pending_write", std::move(bound));
    }
    // The id is unknown or expired, or the router cannot bind it, so the write could belong to any
    // server and all of them must pass.
    RETURN_IF_ERROR(checkAllBindings());
  } else if (auto it = args.find("server_id");
             it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
    RETURN_IF_ERROR(checkBinding(it->get<std::string>()));
  }
  return client->callMetaTool(ctx, "confirm_write_operation", args);
}

// ---- projected tools ----

std::optional<std::string> RemoteProxyProvider::projectedSlug(const std::string& name) const {
  auto map = projectedSlugs_.load();
  auto it = map->find(name);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

// Readers load an immutable map without a lock, so a change copies the map and swaps in the copy.
// When the swap fails, cur is refreshed with the current map and the loop starts over, which keeps
// another thread's entry from being lost. An unchanged pair returns without copying.
void RemoteProxyProvider::rememberProjectedSlug(const std::string& name,
                                                const std::string& server) {
  auto cur = projectedSlugs_.load();
  for (;;) {
    if (auto it = cur->find(name); it != cur->end() && it->second == server) return;
    auto next = std::make_shared<std::map<std::string, std::string>>(*cur);
    (*next)[name] = server;
    std::shared_ptr<const std::map<std::string, std::string>> desired = std::move(next);
    if (projectedSlugs_.compare_exchange_weak(cur, desired)) return;
  }
}

bool RemoteProxyProvider::ProjectedToolAvailable(const mcp::Tool& tool) {
  if (tool.meta && tool.meta->is_object()) {
    auto it = tool.meta->find("kestrova/server_id");
    if (it != tool.meta->end() && it->is_string() && !it->get<std::string>().empty()) {
      const std::string server = it->get<std::string>();
      // Remembered before the check, so that a later CallProjectedTool tests this same server even
      // if it is unavailable now.
      rememberProjectedSlug(tool.name, server);
      return checkBinding(server).has_value();
    }
  }
  return checkAllBindings().has_value();
}

Result<std::vector<mcp::Tool>> RemoteProxyProvider::ProjectedTools(const base::Context& ctx) {
  RETURN_IF_ERROR(requireAvailable());
  ASSIGN_OR_RETURN(std::vector<mcp::Tool> tools, clientOrCreate()->ListTools(ctx));
  std::vector<mcp::Tool> out;
  for (mcp::Tool& t : tools) {
    // The name test comes first, so tools that are not projected leave no entry in the slug map.
    if (IsProjectedToolName(t.name) && ProjectedToolAvailable(t)) out.push_back(std::move(t));
  }
  return out;
}

Result<mcp::CallToolResult> RemoteProxyProvider::CallProjectedTool(const base::Context& ctx,
                                                                   const std::string& name,
                                                                   const Json& arguments) {
  // The slug is known once ProjectedTools has seen the tool with a server id. Otherwise all
  // bindings are checked, and a pending write in the answer is not recorded because its server is
  // unknown.
  const std::optional<std::string> server = projectedSlug(name);
  if (server) {
    RETURN_IF_ERROR(checkBinding(*server));
  } else {
    RETURN_IF_ERROR(checkAllBindings());
  }
  Result<mcp::CallToolResult> r = clientOrCreate()->CallProjectedTool(ctx, name, arguments);
  if (server) rememberPendingWrite(*server, r);
  return r;
}

// ---- servers, search, describe, instructions ----

Result<std::vector<Json>> RemoteProxyProvider::ListRemoteServers(const base::Context& ctx) {
  RETURN_IF_ERROR(requireAvailable());
  ASSIGN_OR_RETURN(mcp::CallToolResult r, clientOrCreate()->ListServers(ctx));
  ASSIGN_OR_RETURN(std::string payload, RawPayload(&r));
  ASSIGN_OR_RETURN(Json j, DecodePayload(payload));
  if (!j.is_object()) return Fail("decode tool-router result: the answer is not an object");
  ASSIGN_OR_RETURN(std::vector<Json> servers, objectList(j.value("servers", Json()), "servers"));
  std::vector<Json> out;
  for (Json& s : servers) {
    auto id = s.find("server_id");
    // Entries without a text server_id, and servers this provider was not built with, are dropped
    // silently.
    if (id != s.end() && id->is_string() && HasServerSlug(id->get<std::string>()))
      out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<RemoteToolCandidate>> RemoteProxyProvider::SearchTools(const base::Context& ctx,
                                                                          const std::string& query,
                                                                          int limit) {
  RETURN_IF_ERROR(requireAvailable());
  // The same number serves as page size and as the cap on results: a limit of 0 gives 10, 25 stays
  // 25, and 250 becomes 100.
  const int page_size = limit <= 0 ? 10 : std::min(limit, 100);
  std::shared_ptr<ToolRouterClient> client = clientOrCreate();
  std::vector<RemoteToolCandidate> kept;
  int offset = 0;
  for (int page = 0; page < kMaxSearchPages; ++page) {
    if (auto err = ctx.Err()) return Fail(*err);
    ASSIGN_OR_RETURN(mcp::CallToolResult r, client->searchToolsPage(ctx, query, page_size, offset));
    ASSIGN_OR_RETURN(std::string payload, RawPayload(&r));
    ASSIGN_OR_RETURN(Json j, DecodePayload(payload));
    const size_t start = payload.find_first_not_of(" \t\r\n");
    // A bare list has no total to page by, so it is taken as the complete answer and ends the loop
    // below.
    const bool is_list = start != std::string::npos && payload[start] == '[';
    Json list_value;
    if (is_list) {
      list_value = j;
    } else if (j.is_object()) {
      list_value = j.value("candidates", Json());
    } else {
      return Fail("decode tool-router result: the answer is neither a list nor an object");
    }
    ASSIGN_OR_RETURN(std::vector<Json> candidates, objectList(list_value, "candidates"));
    for (const Json& c : candidates) {
      ASSIGN_OR_RETURN(std::string type, textMember(c, "type"));
      ASSIGN_OR_RETURN(std::string server_id, textMember(c, "server_id"));
      ASSIGN_OR_RETURN(std::string server_name, textMember(c, "server_name"));
      ASSIGN_OR_RETURN(std::string tool_name, textMember(c, "tool_name"));
      ASSIGN_OR_RETURN(std::string description, textMember(c, "short_description"));
      // A missing type counts as a tool. Candidates lacking a server or tool name could not be
      // called, so they are skipped.
      if ((!type.empty() && type != "tool") || server_id.empty() || tool_name.empty()) continue;
      if (!checkBinding(server_id)) continue;
      kept.push_back({server_id, server_name, tool_name, description});
      if (static_cast<int>(kept.size()) == page_size) return kept;
    }
    if (is_list || !j.is_object() || candidates.empty()) break;
    auto total = j.find("total");
    if (total == j.end() || !total->is_number()) break;
    // The offset counts what the router sent, not what was kept. With a limit of 10 and a total of
    // 25, a first page of 10 with 4 kept moves the offset to 10; the second page then needs 6 more
    // to return. Advancing by 4 would fetch some candidates twice.
    offset += static_cast<int>(candidates.size());
    if (offset >= total->get<double>()) break;
  }
  return kept;
}

Result<std::vector<RemoteToolDescription>> RemoteProxyProvider::DescribeTools(
    const base::Context& ctx, const std::vector<ToolRequest>& requests) {
  RETURN_IF_ERROR(requireAvailable());
  // One refused server fails the whole batch before anything is sent to the router.
  for (const ToolRequest& r : requests) RETURN_IF_ERROR(checkBinding(r.ServerID));
  ASSIGN_OR_RETURN(mcp::CallToolResult r, clientOrCreate()->DescribeTools(ctx, requests));
  ASSIGN_OR_RETURN(std::string payload, RawPayload(&r));
  ASSIGN_OR_RETURN(Json j, DecodePayload(payload));
  if (!j.is_object()) return Fail("decode tool-router result: the answer is not an object");
  ASSIGN_OR_RETURN(std::vector<Json> results, objectList(j.value("results", Json()), "results"));
  std::vector<RemoteToolDescription> out;
  for (const Json& d : results) {
    RemoteToolDescription desc;
    ASSIGN_OR_RETURN(desc.ServerID, textMember(d, "server_id"));
    ASSIGN_OR_RETURN(desc.ServerName, textMember(d, "server_name"));
    ASSIGN_OR_RETURN(desc.ToolName, textMember(d, "tool_name"));
    ASSIGN_OR_RETURN(desc.Description, textMember(d, "description"));
    // The schema is passed on unchecked, and is null when the router sent none.
    desc.InputSchema = d.value("inputSchema", Json());
    out.push_back(std::move(desc));
  }
  return out;
}

Result<std::string> RemoteProxyProvider::InitializeInstructions(const base::Context& ctx) {
  RETURN_IF_ERROR(requireAvailable());
  return clientOrCreate()->InitializeInstructions(ctx);
}

}  // namespace kestrova::provider::remote
