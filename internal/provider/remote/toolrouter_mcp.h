// ToolRouterClient is the one MCP session toward the platform's tool router
// (the "/mcp" address of the organisation's host). It signs each request
// with a bearer token fetched per request, initialises lazily,
// re-initialises after the router forgets the session, retries transient
// failures where that is safe (a call that may change something only when
// it certainly never left this machine; reads once after 750 ms), heals the
// router's stale view of connected servers, and falls back from the
// agent-attributed token to the user's token for 10 minutes when the router
// rejects the former at initialize.
//
//   auto tr = NewToolRouterClient(org_url + "/mcp", attributed_token, user_token);
//   ASSIGN_OR_RETURN(mcp::CallToolResult r, tr->ExecuteTool(ctx, "github", "list_issues", args));
//
// Threading: every operation may be called from many threads at once.
// Requests hold the session lock for reading while they run, so several run
// on one session; a token switch or Close takes it for writing. The
// initialisation lock is always taken before the session lock. The token
// functions are called from the calling threads and must outlive the client.
#ifndef KESTROVA_INTERNAL_PROVIDER_REMOTE_TOOLROUTER_MCP_H_
#define KESTROVA_INTERNAL_PROVIDER_REMOTE_TOOLROUTER_MCP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/mcp/client.h"
#include "lib/mcp/types.h"

namespace kestrova::provider::remote {

namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;

// A token source: the sign-in manager's GetAccessTokenContext or an
// agent-attributed source's Token.
using MCPTokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// The failure a meta-tool answer reports. Errors made from it carry it as
// their payload (Error::As<ToolRouterError>()); their text is
// "tool-router error: " + Detail.
struct ToolRouterError {
  std::string Code;
  std::string Detail;
};

// One entry of a describe request.
struct ToolRequest {
  std::string ServerID;  // "server_id"
  std::string ToolName;  // "tool_name"
};

class RemoteProxyProvider;

class ToolRouterClient {
 public:
  // `base_url` is the "/mcp" address (a trailing "/" is removed); `fallback`
  // may be empty. Never fails: a transport that cannot be made is reported
  // by every later call. `clock` times the downgrade and must outlive the
  // client.
  ToolRouterClient(std::string base_url, MCPTokenFunc token, MCPTokenFunc fallback,
                   const base::Clock* clock = &base::SystemClock());
  ~ToolRouterClient();
  ToolRouterClient(const ToolRouterClient&) = delete;
  ToolRouterClient& operator=(const ToolRouterClient&) = delete;

  base::Result<mcp::CallToolResult> ExecuteTool(const base::Context& ctx,
                                                const std::string& server_id,
                                                const std::string& tool_name,
                                                const mcp::Json& arguments);
  base::Result<mcp::CallToolResult> ExecuteToolConfirmed(const base::Context& ctx,
                                                         const std::string& server_id,
                                                         const std::string& tool_name,
                                                         const mcp::Json& arguments,
                                                         const std::string& confirmation_token);
  // The first page (offset 0); `limit` is sent only when above 0.
  base::Result<mcp::CallToolResult> SearchTools(const base::Context& ctx, const std::string& query,
                                                int limit);
  base::Result<mcp::CallToolResult> DescribeTools(const base::Context& ctx,
                                                  const std::vector<ToolRequest>& tools);
  // "help" with action "list_servers" and refresh true.
  base::Result<mcp::CallToolResult> ListServers(const base::Context& ctx);
  base::Result<mcp::CallToolResult> ConfirmWriteOperation(const base::Context& ctx,
                                                          const std::string& server_id,
                                                          const std::string& tool_name);
  // Sends the agent's arguments as they are.
  base::Result<mcp::CallToolResult> ForwardConfirmWriteOperation(const base::Context& ctx,
                                                                 const mcp::Json& arguments);
  base::Result<mcp::CallToolResult> CallProjectedTool(const base::Context& ctx,
                                                      const std::string& name,
                                                      const mcp::Json& arguments);
  // The router's own tools (meta-tools and projected tools).
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx);
  // The instructions of the last successful initialize answer.
  base::Result<std::string> InitializeInstructions(const base::Context& ctx);
  // Final; later calls fail with "tool-router client is closed".
  base::Status Close();

  const std::string& BaseURL() const { return baseURL_; }

 private:
  friend class RemoteProxyProvider;

  // The common road of every tools/call.
  base::Result<mcp::CallToolResult> callMetaTool(const base::Context& ctx, const std::string& name,
                                                 mcp::Json arguments);
  base::Result<mcp::CallToolResult> searchToolsPage(const base::Context& ctx,
                                                    const std::string& query, int limit,
                                                    int offset);
  base::Result<mcp::CallToolResult> withNotConnectedRefresh(const base::Context& ctx,
                                                            const std::string& name,
                                                            mcp::Json arguments);
  // One request through the session retry; `run` is called with the
  // session lock held for reading.
  template <typename T>
  base::Result<T> withSession(const base::Context& ctx, const std::string& name,
                              const std::function<base::Result<T>(mcp::Client&)>& run);
  template <typename T>
  base::Result<T> runOnClient(const std::function<base::Result<T>(mcp::Client&)>& run);
  base::Status attributionCheck(const base::Context& ctx);

  // Each returns the generation of the session it leaves initialised.
  base::Result<uint64_t> ensureInitialized(const base::Context& ctx);
  base::Result<uint64_t> reinitialize(const base::Context& ctx, uint64_t failed_generation);
  base::Result<uint64_t> initializeLocked(const base::Context& ctx);      // initMu_ held
  base::Result<uint64_t> initializeOnceLocked(const base::Context& ctx);  // initMu_ held
  void restoreAttributionLocked();                                        // initMu_ held
  void buildLocked();        // clientMu_ held for writing
  void closeClientLocked();  // clientMu_ held for writing

  const std::string baseURL_;
  const base::Clock* const clock_;

  std::mutex initMu_;
  mutable std::shared_mutex clientMu_;
  MCPTokenFunc token_;
  MCPTokenFunc fallback_;
  MCPTokenFunc attributed_;
  base::WallTime downgradedAt_{};
  std::unique_ptr<mcp::Client> client_;
  std::optional<base::Error> buildErr_;
  // KESTROVA_MCP_PROXY_URL that cannot be used: every request fails with it.
  std::optional<base::Error> proxyErr_;

  // Under initMu_.
  bool closed_ = false;
  std::string instructions_;
  uint64_t generation_ = 0;  // counts successful initialisations
};

std::shared_ptr<ToolRouterClient> NewToolRouterClient(std::string base_url, MCPTokenFunc token,
                                                      MCPTokenFunc fallback = nullptr);

// "server__tool": text on both sides of the first "__".
bool IsProjectedToolName(std::string_view name);

// Reading the router's answers.
//
// The text of the first text item; empty when there is none.
std::string AnswerText(const mcp::CallToolResult& result);
// The payload of an answer unwrapped from the router's envelope
// {"success", "result", "error", "version"}; `result` may be null (no
// result at all).
base::Result<std::string> RawPayload(const mcp::CallToolResult* result);
// The code and detail text of an envelope's "error" value.
ToolRouterError ErrorDetail(const mcp::Json* value);
// An error with text "tool-router error: <detail>" carrying `e`.
base::Error MakeToolRouterError(ToolRouterError e);
// A payload decoded as JSON; fails with "decode tool-router result: ...".
base::Result<mcp::Json> DecodePayload(std::string_view payload);

// Whether a failure is transient (worth one more try of a read).
bool IsTransientError(const base::Error& err);
// Whether a failure shows the request never left this machine.
bool NeverLeftMachine(const base::Error& err);

}  // namespace kestrova::provider::remote

#endif  // KESTROVA_INTERNAL_PROVIDER_REMOTE_TOOLROUTER_MCP_H_
