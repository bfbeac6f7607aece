// The road of one tool call: named stages over one RoadCall value, run top
// to bottom. Each stage continues, or ends the call with the answer the
// caller gets (a refusal the gateway decides, an approval preview, or the
// provider's own answer). A new stage is one entry of the table in road.cc.
//
//   RoadCall call{.caller = Caller::kAgent, .slug = "git", .call = {.name = "git_status"}};
//   base::Result<mcp::CallToolResult> r = road.Run(ctx, call);
//
// Internal to the gateway. The road keeps no state of its own: it holds
// only collaborators that guard themselves, so any number of calls may run
// it at once.
#ifndef KESTROVA_INTERNAL_GATEWAY_ROAD_H_
#define KESTROVA_INTERNAL_GATEWAY_ROAD_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/embedded/confirm.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/audit_reporter.h"
#include "internal/policy/checker.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::gateway {

namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Json = mcp::Json;

// Receives one audit record for every call a provider ran (never for the
// remote proxy's). Must not hold up the caller.
class ToolCallReporter {
 public:
  virtual ~ToolCallReporter() = default;
  virtual void ReportToolCall(const base::Context& ctx, const policy::ToolCallReport& report) = 0;
};

// Who travels the road: an agent's execute_tool, a skill's call_tool,
// which cannot approve anything and gets every refusal as an error, or an
// agent's call of a top-level tool (priority or local first-class), whose
// provider is bound already and whose existence is not tested.
enum class Caller { kAgent = 1, kSkill = 2, kTopLevel = 4 };

// The one value every stage reads and writes.
struct RoadCall {
  Caller caller = Caller::kAgent;
  std::string slug;         // as the caller named it
  provider::ToolCall call;  // tool name, arguments (an object), scope
  bool confirmed = false;   // execute_tool's "confirmed" is the boolean true
  std::string token;        // execute_tool's "confirmation_token"
  // The tool an approval preview tells the agent to call again; empty for
  // execute_tool.
  std::string retry_tool;
  // Filled in by the stages.
  std::shared_ptr<provider::ToolProvider> provider;
  bool remote = false;  // the provider is the remote proxy
  policy::ToolAuthorization decision{.Decision = policy::ToolDecision::kAlwaysAllow};
  bool scanned = false;  // DLP applies to this call
  std::string server_id;
  localdlp::Applicability dlp;
  std::optional<base::Result<mcp::CallToolResult>> answer;  // the provider's
  bool provider_flagged = false;  // the provider's own result had the error flag
  double seconds = 0;
  std::string withheld;  // set when DLP withheld or refused
};

// How a stage ends the call.
struct Exit {
  base::Result<mcp::CallToolResult> answer;
  // Non-empty for a refusal the gateway decided (a skill gets it as its
  // error); empty for a preview or the provider's own answer.
  std::string refusal;
};
using StageOutcome = std::optional<Exit>;

struct RoadConfig {
  std::shared_ptr<provider::Manager> mgr;
  std::shared_ptr<policy::PolicyChecker> checker;
  policy::ToolAuthorizer* authorizer = nullptr;  // the checker's, when it offers it
  policy::ServerIDResolver* resolver = nullptr;  // likewise
  std::shared_ptr<embedded::ConfirmationStore> confirm;
  std::shared_ptr<localdlp::LocalDLPScanner> dlp;
  std::shared_ptr<ToolCallReporter> reporter;
  std::vector<std::string> blocked_commands;
};

class Road {
 public:
  explicit Road(RoadConfig config) : c_(std::move(config)) {}

  // Runs every stage of the caller in order. A skill's refusals come back
  // as errors; an agent's as error results. A provider's failing call is an
  // error for both.
  base::Result<mcp::CallToolResult> Run(const base::Context& ctx, RoadCall& call) const;

  // confirm_action.
  base::Result<mcp::CallToolResult> ConfirmAction(const base::Context& ctx,
                                                  const Json& arguments) const;

  const RoadConfig& config() const { return c_; }

  using StageFn = StageOutcome (Road::*)(const base::Context&, RoadCall&) const;
  struct Stage {
    const char* name;
    StageFn run;
    unsigned callers;  // bits of Caller
  };

  // The stages, in road order.
  StageOutcome Resolve(const base::Context& ctx, RoadCall& call) const;
  StageOutcome RemoteFromSkill(const base::Context& ctx, RoadCall& call) const;
  StageOutcome ToolExists(const base::Context& ctx, RoadCall& call) const;
  StageOutcome Authorize(const base::Context& ctx, RoadCall& call) const;
  StageOutcome DeniedCommand(const base::Context& ctx, RoadCall& call) const;
  StageOutcome Approval(const base::Context& ctx, RoadCall& call) const;
  StageOutcome StartProvider(const base::Context& ctx, RoadCall& call) const;
  StageOutcome BindingAfterStart(const base::Context& ctx, RoadCall& call) const;
  StageOutcome DlpInput(const base::Context& ctx, RoadCall& call) const;
  StageOutcome CallProvider(const base::Context& ctx, RoadCall& call) const;
  StageOutcome DlpOutput(const base::Context& ctx, RoadCall& call) const;
  StageOutcome Audit(const base::Context& ctx, RoadCall& call) const;

 private:
  const RoadConfig c_;
};

// Texts and pieces the road and the other handlers share.
// The text of the first text item with text, else "withheld by data loss prevention".
std::string ResultText(const mcp::CallToolResult& r);
// JSON values equal by kind and value; object members in any order.
bool DeepEqual(const Json& a, const Json& b);
// The audit response (the approval preview) for slug/tool.
base::Result<mcp::CallToolResult> AuditResponse(const std::string& slug,
                                                const std::string& instruction_tool,
                                                const std::string& preview,
                                                const std::string& retry_tool,
                                                const std::string& confirmation_id);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_ROAD_H_
