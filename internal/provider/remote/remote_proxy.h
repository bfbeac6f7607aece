// RemoteProxyProvider is the one tool provider that stands for all of the
// organisation's remote MCP servers. It claims their slugs (through
// ServerSlugResolver), owns one ToolRouterClient and turns the gateway's
// operations into the router's meta-tools: calls, confirmed calls and
// confirmations of remote writes, search, describe, the server list, the
// router's instructions and the projected tools "server__tool". Before
// anything that names a server goes out it checks that server's synced
// binding, and it gives up for good once the gateway reports a changed
// principal or inventory.
//
//   auto p = NewRemoteProxyProvider("kestrova-remote", org_url + "/mcp", &auth,
//   bundle.ServersByRuntimeKind("remote"),
//                                   {WithToolCache(cache), WithMCPTokenSource(harness_token)});
//   RETURN_IF_ERROR(manager.Add(p));
//
// Threading: safe for concurrent use. The provider's lock is held only for
// short reads and updates, never while a request is in flight. Available
// and HasServerSlug take no lock at all (an atomic flag and per-server
// atomic flags), so the provider manager may call them under its own lock.
// The guards are the gateway's functions; they must not call back into the
// manager's writing operations. The cache-miss hook runs in a task of its
// own.
#ifndef KESTROVA_INTERNAL_PROVIDER_REMOTE_REMOTE_PROXY_H_
#define KESTROVA_INTERNAL_PROVIDER_REMOTE_REMOTE_PROXY_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cache/config.h"
#include "internal/cache/tools.h"
#include "internal/provider/provider.h"
#include "internal/provider/tasks.h"
#include "internal/provider/remote/toolrouter_mcp.h"
#include "lib/base/clock.h"

namespace kestrova::auth {
class AuthManager;
}

namespace kestrova::provider::remote {

// "kestrova-remote".
inline constexpr std::string_view kRemoteProxySlug = "kestrova-remote";

// "remote inventory changed; sync and restart the gateway".
extern const base::Error ErrRemoteInventoryChanged;

struct RemoteToolCandidate {
  std::string ServerID;
  std::string ServerName;
  std::string ToolName;
  std::string Description;
};

struct RemoteToolDescription {
  std::string ServerID;
  std::string ServerName;
  std::string ToolName;
  std::string Description;
  mcp::Json InputSchema;
};

using AvailabilityGuard = std::function<base::Status()>;
using ServerGuard = std::function<base::Status(const cache::ServerDef&)>;
using CurrentToolCacheFunc = std::function<base::Result<cache::ToolCache>(const cache::ServerDef&)>;

class RemoteProxyProvider;
using RemoteProxyOption = std::function<void(RemoteProxyProvider&)>;

RemoteProxyOption WithAvailabilityGuard(AvailabilityGuard guard);
RemoteProxyOption WithServerAvailabilityGuard(ServerGuard guard);
RemoteProxyOption WithToolCache(cache::ToolCache cache);
RemoteProxyOption WithCurrentToolCache(CurrentToolCacheFunc fn);
// The agent-attributed source; the token in use so far becomes its fallback.
RemoteProxyOption WithMCPTokenSource(MCPTokenFunc source);
RemoteProxyOption WithOnCacheMiss(std::function<void(const std::string& slug)> fn);
// Test seams: the clock of pending-write expiry, and how tasks start.
RemoteProxyOption WithRemoteProxyClock(const base::Clock* clock);
RemoteProxyOption WithSpawn(std::function<void(std::function<void()>)> spawn);

class RemoteProxyProvider final : public ToolProvider,
                                  public ServerSlugResolver,
                                  public AvailabilityReporter {
 public:
  RemoteProxyProvider(std::string slug, std::string base_url, auth::AuthManager* auth,
                      std::vector<cache::ServerDef> servers,
                      std::vector<RemoteProxyOption> options);
  ~RemoteProxyProvider() override;

  // ToolProvider.
  // The call's scope names the server the agent addressed and carries its
  // confirmation.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx,
                                             const ToolCall& call) override;
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx) override;
  std::string Slug() const override { return slug_; }
  base::Status Start(const base::Context& ctx) override;
  ProviderStatus Status() const override;
  base::Status Stop(const base::Context& ctx) override;

  const ServerSlugResolver* AsServerSlugResolver() const override { return this; }
  const AvailabilityReporter* AsAvailabilityReporter() const override { return this; }
  RemoteProxyProvider* AsRemoteProxy() override { return this; }
  bool Available() const override;
  bool HasServerSlug(std::string_view slug) const override;
  // The server that answers a bare tool name, and whether it is claimed now.
  std::pair<std::string, bool> UpstreamSlugForTool(const std::string& tool) const;
  std::vector<cache::ServerDef> Upstreams() const;
  std::vector<mcp::Tool> ToolsForUpstream(const base::Context& ctx, const std::string& slug);
  base::Status Reconnect(const base::Context& ctx);
  base::Result<mcp::CallToolResult> ConfirmWrite(const base::Context& ctx,
                                                 const std::string& server,
                                                 const std::string& tool);
  base::Result<mcp::CallToolResult> ForwardConfirmWriteOperation(const base::Context& ctx,
                                                                 const Json& arguments);
  base::Result<std::vector<mcp::Tool>> ProjectedTools(const base::Context& ctx);
  bool ProjectedToolAvailable(const mcp::Tool& tool);
  base::Result<mcp::CallToolResult> CallProjectedTool(const base::Context& ctx,
                                                      const std::string& name,
                                                      const Json& arguments);
  base::Result<std::vector<Json>> ListRemoteServers(const base::Context& ctx);
  base::Result<std::vector<RemoteToolCandidate>> SearchTools(const base::Context& ctx,
                                                             const std::string& query, int limit);
  base::Result<std::vector<RemoteToolDescription>> DescribeTools(
      const base::Context& ctx, const std::vector<ToolRequest>& requests);
  base::Result<std::string> InitializeInstructions(const base::Context& ctx);

  // For tests: the provider's lock, to show which operations do without it.
  std::mutex& LockForTest() { return mu_; }
  // For tests: the number of remembered pending writes, and the step that
  // remembers one from a call's answer.
  size_t PendingWritesForTest();
  void RememberPendingWriteForTest(const std::string& server,
                                   const base::Result<mcp::CallToolResult>& r) {
    rememberPendingWrite(server, r);
  }

 private:
  friend RemoteProxyOption WithAvailabilityGuard(AvailabilityGuard);
  friend RemoteProxyOption WithServerAvailabilityGuard(ServerGuard);
  friend RemoteProxyOption WithToolCache(cache::ToolCache);
  friend RemoteProxyOption WithCurrentToolCache(CurrentToolCacheFunc);
  friend RemoteProxyOption WithMCPTokenSource(MCPTokenFunc);
  friend RemoteProxyOption WithOnCacheMiss(std::function<void(const std::string&)>);
  friend RemoteProxyOption WithRemoteProxyClock(const base::Clock*);
  friend RemoteProxyOption WithSpawn(std::function<void(std::function<void()>)>);

  struct PendingRemoteWrite {
    std::string slug;
    base::WallTime expires;
  };
  struct BoundPendingCapability;

  base::Status requireAvailable() const;
  // The binding check of a server slug.
  base::Status checkBinding(std::string_view slug) const;
  base::Status checkAllBindings() const;
  int indexOf(std::string_view slug) const;  // -1 when not among servers_
  void retire(int index) const;
  bool retired(int index) const;
  // `mu_` held: the rule by which names are claimed.
  void claimLocked(const std::string& tool, const cache::ServerDef& server);
  std::vector<mcp::Tool> toolsOf(const cache::ServerDef& server);
  std::shared_ptr<ToolRouterClient> clientOrCreate();
  void rememberPendingWrite(const std::string& server, const base::Result<mcp::CallToolResult>& r);
  bool routerBindsPendingWrites(const base::Context& ctx,
                                const std::shared_ptr<ToolRouterClient>& client);
  void stopLocked(std::shared_ptr<ToolRouterClient>* taken);
  std::optional<std::string> projectedSlug(const std::string& name) const;
  void rememberProjectedSlug(const std::string& name, const std::string& server);

  AvailabilityGuard availabilityGuard_;
  ServerGuard serverGuard_;
  // One flag per entry of servers_: that server's binding changed.
  std::unique_ptr<std::atomic<bool>[]> retiredServers_;
  mutable std::atomic<bool> invalid_{false};
  const std::string slug_;
  const std::string baseURL_;
  MCPTokenFunc mcpToken_;
  MCPTokenFunc mcpTokenFallback_;
  const std::vector<cache::ServerDef> servers_;
  std::map<std::string, std::string> toolToSlug_;
  std::shared_ptr<ToolRouterClient> tr_;
  std::optional<cache::ToolCache> toolCache_;
  CurrentToolCacheFunc currentToolCache_;
  // Copy-on-write, read without a lock.
  std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> projectedSlugs_;
  std::map<std::string, PendingRemoteWrite> pendingWrites_;
  std::shared_ptr<BoundPendingCapability> boundPending_;
  std::function<void(const std::string&)> onCacheMiss_;
  std::function<void(std::function<void()>)> spawn_;
  const base::Clock* clock_ = &base::SystemClock();
  mutable std::mutex mu_;
  ProviderStatus status_;
  // The cache-miss hooks' threads; joined first on destruction.
  Tasks tasks_;
};

std::shared_ptr<RemoteProxyProvider> NewRemoteProxyProvider(
    std::string slug, std::string base_url, auth::AuthManager* auth,
    std::vector<cache::ServerDef> servers, std::vector<RemoteProxyOption> options = {});

}  // namespace kestrova::provider::remote

#endif  // KESTROVA_INTERNAL_PROVIDER_REMOTE_REMOTE_PROXY_H_
