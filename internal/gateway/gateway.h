// Gateway is the MCP server "Kestrova Gateway" that an agent talks to: it
// puts every provider of a provider::Manager behind eight meta-tools
// (search, describe and execute tools, list servers and tools, help,
// confirm an action, reconnect the remote connection) and carries every
// tool call along one road (road.h): resolution, the tool's existence,
// policy, denied shell commands, approval, the start of a stopped provider,
// data-loss-prevention scans, the call and the audit record.
//
//   auto store = embedded::NewConfirmationStore(std::chrono::hours(6));
//   auto gw = Gateway::New(mgr, checker, store, {WithLocalDLP(dlp), WithAuditReporter(audit)});
//   RETURN_IF_ERROR(mcp::ServeStdio(ctx, gw->MCPServer()));
//
// The gateway owns its MCP server, its tool table and instructions, and the
// one confirmation store that the built-in providers built with it share.
// The manager's holder stops the providers.
//
// Threading: every handler may run at once with every other (the MCP
// server's workers). Nothing is written after New except the first-class
// state, which has its own locks; the manager, the checker, the store, the
// scanner and the reporter guard themselves.
#ifndef KESTROVA_INTERNAL_GATEWAY_GATEWAY_H_
#define KESTROVA_INTERNAL_GATEWAY_GATEWAY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/confirm.h"
#include "internal/gateway/road.h"
#include "internal/gateway/runtime_view.h"
#include "internal/gateway/search.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/policy/checker.h"
#include "internal/provider/provider.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/server.h"
#include "lib/mcp/types.h"

namespace kestrova::gateway {

inline constexpr std::string_view kServerName = "Kestrova Gateway";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Told the agent's client name (trimmed, never empty) after initialize.
using ClientInfoObserver = std::function<void(std::string_view)>;

class Gateway;
using Option = std::function<void(Gateway&)>;

Option WithBlockedCommands(std::vector<std::string> patterns);
Option WithClientInfoObserver(ClientInfoObserver observer);
Option WithRuntimeView(RuntimeView view);
// An absent scanner leaves scanning off.
Option WithLocalDLP(std::shared_ptr<localdlp::LocalDLPScanner> scanner);
// The platform's audit reporter; given none, the gateway has no reporter.
Option WithAuditReporter(std::shared_ptr<policy::AuditReporter> reporter);
// Any other receiver of audit records (in-process callers, tests).
Option WithToolCallReporter(std::shared_ptr<ToolCallReporter> reporter);
// First-class tools (firstclass.h): off by default; a negative budget is 0.
Option WithFirstClassTools(bool enabled);
Option WithFirstClassBudget(int64_t tokens);
// The clock that spaces first-class resyncs (tests).
Option WithFirstClassClock(const base::Clock* clock);

struct FirstClassState;
struct FirstClassCandidate;

// One tool named by server slug and tool name.
struct ToolRequest {
  std::string Slug;
  std::string Tool;
};

class Gateway {
 public:
  // Cannot fail: without a checker every call that needs a decision is
  // refused, without a store every call that needs approval.
  static std::shared_ptr<Gateway> New(std::shared_ptr<provider::Manager> mgr,
                                      std::shared_ptr<policy::PolicyChecker> checker,
                                      std::shared_ptr<embedded::ConfirmationStore> confirm,
                                      std::vector<Option> options = {});
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Ends and joins a running first-class resync.
  ~Gateway();

  mcp::Server& MCPServer() { return *server_; }
  const RuntimeView& View() const { return view_; }
  const std::shared_ptr<embedded::ConfirmationStore>& ConfirmStore() const {
    return road_->config().confirm;
  }

  // The remote tool router's instructions for this user; empty without a
  // remote proxy.
  base::Result<std::string> PersonalizedInstructions(const base::Context& ctx);

  // Dispatch by meta-tool name, as the MCP server would; any other name is
  // the error result "unknown tool: <name>".
  base::Result<mcp::CallToolResult> HandleToolCall(const base::Context& ctx,
                                                   const mcp::CallToolRequest& request);

  // In-process callers (the command line): each builds the meta-tool's
  // arguments and takes exactly the agent's road.
  base::Result<mcp::CallToolResult> ExecuteTool(const base::Context& ctx, const std::string& slug,
                                                const std::string& tool, const Json* args);
  base::Result<mcp::CallToolResult> ExecuteToolConfirmed(const base::Context& ctx,
                                                         const std::string& slug,
                                                         const std::string& tool, const Json* args,
                                                         const std::string& token);
  base::Result<mcp::CallToolResult> SearchToolsAPI(const base::Context& ctx,
                                                   const std::string& query, int64_t limit);
  base::Result<mcp::CallToolResult> DescribeToolsAPI(const base::Context& ctx,
                                                     const std::vector<ToolRequest>& requests);
  base::Result<mcp::CallToolResult> ListServersAPI(const base::Context& ctx);
  base::Result<mcp::CallToolResult> ConfirmAction(const base::Context& ctx, const std::string& slug,
                                                  const std::string& tool,
                                                  const std::string& confirmation_id);
  base::Result<mcp::CallToolResult> ListToolsAPI(const base::Context& ctx,
                                                 const std::string& server);

  // A skill's call_tool: the road without the existence test, preview or
  // confirmation; every refusal is an error.
  base::Result<mcp::CallToolResult> DispatchSkillToolCall(const base::Context& ctx,
                                                          const std::string& slug,
                                                          const std::string& tool, Json args);

  // The eight meta-tools, in their fixed order.
  static const std::vector<mcp::Tool>& MetaToolDefinitions();

  // Priority tools (priority.cc). The MCP server's tool filter: hides a
  // priority tool whose module has no single provider and, with first-class
  // tools on, a remote first-class tool the remote proxy no longer accepts.
  std::vector<mcp::Tool> FilterUnavailablePriorityTools(const base::Context& ctx,
                                                        std::vector<mcp::Tool> tools);

  // First-class tools (firstclass.cc).
  bool FirstClass() const { return first_class_; }
  // Recomputes the first-class set and applies the difference to the MCP
  // server and every mirror; nothing when first-class tools are off.
  void SyncFirstClassTools(const base::Context& ctx);
  // A synchronisation in a task of its own, at most one accepted per 30
  // seconds; true when this request was accepted.
  bool RequestFirstClassResync(const std::string& reason);
  // Runs `copy` under the first-class lock, then (first-class tools on)
  // records `mirror` so later first-class changes reach it too.
  std::vector<mcp::ServerTool> MirrorFirstClassTo(
      mcp::Server* mirror, const std::function<std::vector<mcp::ServerTool>()>& copy);

 private:
  using Handler = base::Result<mcp::CallToolResult> (Gateway::*)(const base::Context&,
                                                                 const mcp::CallToolRequest&);
  friend Option WithBlockedCommands(std::vector<std::string>);
  friend Option WithClientInfoObserver(ClientInfoObserver);
  friend Option WithRuntimeView(RuntimeView);
  friend Option WithLocalDLP(std::shared_ptr<localdlp::LocalDLPScanner>);
  friend Option WithAuditReporter(std::shared_ptr<policy::AuditReporter>);
  friend Option WithToolCallReporter(std::shared_ptr<ToolCallReporter>);
  friend Option WithFirstClassTools(bool);
  friend Option WithFirstClassBudget(int64_t);
  friend Option WithFirstClassClock(const base::Clock*);

  Gateway() = default;
  static Handler HandlerFor(std::string_view meta_tool);
  void afterInitialize(const base::Context& ctx, const mcp::InitializeRequest& req,
                       mcp::InitializeResult& result);

  base::Result<mcp::CallToolResult> handleSearchTools(const base::Context& ctx,
                                                      const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleDescribeTools(const base::Context& ctx,
                                                        const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleExecuteTool(const base::Context& ctx,
                                                      const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleListServers(const base::Context& ctx,
                                                      const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleListTools(const base::Context& ctx,
                                                    const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleHelp(const base::Context& ctx,
                                               const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleConfirmAction(const base::Context& ctx,
                                                        const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleReconnectServer(const base::Context& ctx,
                                                          const mcp::CallToolRequest& req);

  // Priority tools (priority.cc).
  void registerPriorityTools();
  std::map<std::string, std::shared_ptr<provider::ToolProvider>> priorityProviders() const;
  base::Result<mcp::CallToolResult> handlePriorityTool(
      const base::Context& ctx, const std::string& slug, const std::string& tool,
      const std::string& display, const mcp::CallToolRequest& req,
      const std::shared_ptr<provider::ToolProvider>& p);

  // First-class tools (firstclass.cc).
  void registerConfirmWriteOperation();
  std::vector<FirstClassCandidate> localFirstClassCandidates(const base::Context& ctx);
  std::vector<FirstClassCandidate> remoteFirstClassCandidates(
      provider::remote::RemoteProxyProvider* remote, const std::vector<mcp::Tool>& tools);
  base::Result<mcp::CallToolResult> handleProjectedTool(const base::Context& ctx,
                                                        const std::string& name,
                                                        const mcp::CallToolRequest& req);
  base::Result<mcp::CallToolResult> handleConfirmWriteOperation(const base::Context& ctx,
                                                                const mcp::CallToolRequest& req);

  // The local ranking of search_tools, over an index kept per tool set.
  std::vector<ToolCandidate> searchTools(const base::Context& ctx, const std::string& query,
                                         int64_t limit, bool skip_remote_catalogue);

  // Set while options apply, then moved into the road.
  RoadConfig pending_;
  ClientInfoObserver client_info_;
  RuntimeView view_;
  std::unique_ptr<const Road> road_;
  std::unique_ptr<mcp::Server> server_;
  SearchIndexCache search_index_;  // guards itself
  bool first_class_ = false;
  int64_t first_class_budget_ = 128000;
  const base::Clock* first_class_clock_ = nullptr;
  // The one state written after New; guards itself (firstclass.h).
  std::unique_ptr<FirstClassState> fc_;
};

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_GATEWAY_H_
