/*
 * Runs one tool call through a fixed table of stages: provider lookup, policy, approval, start,
 * DLP scans, the call itself and the audit report. Run walks the table in order and stops at the
 * first stage that returns an Exit; nullopt means go on. Stages share state through the RoadCall:
 * Authorize leaves a decision that Approval and Audit read, and CallProvider leaves an answer that
 * DlpOutput may replace. Approval takes two passes: the first call returns a confirmation id,
 * ConfirmAction trades it for a token, and the repeated call presents that token.
 */
#include "internal/gateway/road.h"

#include <chrono>
#include <cmath>

#include <fmt/core.h>

#include "internal/embedded/shell/blocked.h"
#include "internal/gateway/call_scope.h"
#include "internal/gateway/visibility.h"
#include "internal/policy/client.h"
#include "internal/provider/remote/remote_proxy.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/json/json.h"

namespace kestrova::gateway {
namespace {

namespace json = ::kestrova::lib::json;
using base::Logf;
using base::Quote;
using policy::ToolDecision;

// Caller values double as mask bits: Run tests a stage's mask with a bitwise and, so they must
// stay distinct single bits. A kTop call skips the resolve stage, so whoever builds such a
// RoadCall must have set provider already and made the arguments an object.
constexpr unsigned kAgent = static_cast<unsigned>(Caller::kAgent);
constexpr unsigned kSkill = static_cast<unsigned>(Caller::kSkill);
constexpr unsigned kTop = static_cast<unsigned>(Caller::kTopLevel);

// The road, top to bottom. Stages that do not apply to a call (a remote
// server's, an internal module's) say so inside and continue.
constexpr Road::Stage kStages[] = {
    {"resolve", &Road::Resolve, kAgent | kSkill},
    {"remote from skill", &Road::RemoteFromSkill, kSkill},
    {"tool exists", &Road::ToolExists, kAgent},
    {"policy", &Road::Authorize, kAgent | kSkill | kTop},
    {"denied command", &Road::DeniedCommand, kAgent | kSkill | kTop},
    {"approval", &Road::Approval, kAgent | kSkill | kTop},
    {"start", &Road::StartProvider, kAgent | kSkill | kTop},
    {"binding after start", &Road::BindingAfterStart, kAgent | kSkill | kTop},
    {"dlp input", &Road::DlpInput, kAgent | kSkill | kTop},
    {"call", &Road::CallProvider, kAgent | kSkill | kTop},
    {"dlp output", &Road::DlpOutput, kAgent | kSkill | kTop},
    {"audit", &Road::Audit, kAgent | kSkill | kTop},
};

// A refusal the gateway decides: one text item with the error flag.
Exit Refuse(std::string text) { return Exit{.answer = mcp::ErrorResult(text), .refusal = text}; }

// A refusal whose result came from elsewhere (the DLP service's own).
Exit RefuseWith(mcp::CallToolResult result) {
  // The text has to be read before result is moved into the Exit on the next line.
  std::string text = ResultText(result);
  return Exit{.answer = std::move(result), .refusal = std::move(text)};
}

// Shared by Authorize, which checks before anything starts, and BindingAfterStart, which checks
// again once the provider runs.
constexpr std::string_view kInstallationMismatch =
    "policy decision does not match the synced installation; sync and restart the gateway";

// validateAuthorizedInstallation: a synced installation must be the server
// the decision was made for.
bool InstallationMatches(const provider::ToolProvider& p, const policy::ToolAuthorization& d) {
  // A provider that is not a synced installation has no id to compare and passes.
  const provider::SyncedInstallation* si = p.AsSyncedInstallation();
  return si == nullptr || si->InstallationID() == d.MCPServerID;
}

// Missing keys, values of another type and a non-object container all come back as "", so callers
// cannot tell them apart from an empty string.
std::string StringMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One argument value as a checker that takes texts reads it: a string as
// it is, null as "<nil>", anything else as compact JSON.
std::string ArgumentText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

std::string DlpWithheld(const std::string& tool, std::string_view reason) {
  return fmt::format("Tool call '{}' withheld — DLP could not be evaluated: {}", tool, reason);
}

}  // namespace

// Picks the first non-empty text item and falls back to a fixed sentence, so the result is never
// empty. That matters because Run and Audit treat an empty refusal or withheld text as "not
// refused": an image-only refusal would otherwise reach a skill as an ordinary answer.
std::string ResultText(const mcp::CallToolResult& r) {
  for (const mcp::Content& c : r.content) {
    if (c.type == "text" && !c.text.empty()) return c.text;
  }
  return "withheld by data loss prevention";
}

// Compares an approved call's arguments with those of the repeated call. Numbers are compared by
// value across JSON number types, objects regardless of key order, and arrays position by
// position.
bool DeepEqual(const Json& a, const Json& b) {
  // Numbers come before the type check because the library gives signed, unsigned and float values
  // different types. A signed 5 and an unsigned 5, or 1 and 1.0, would fail that check; here they
  // meet as 5.0 == 5.0 and 1.0 == 1.0.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) return a.get<double>() == b.get<double>();
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Builds the answer for a call that is held for approval: a JSON text with an audit object for
// programs and an instruction for the model. It is a normal result without the error flag, and it
// carries the confirmation id that confirm_action needs.
base::Result<mcp::CallToolResult> AuditResponse(const std::string& slug,
                                                const std::string& instruction_tool,
                                                const std::string& preview,
                                                const std::string& retry_tool,
                                                const std::string& confirmation_id) {
  // Without a preview the summary names the call itself, for example "Approval needed:
  // crm/delete_contact".
  const std::string shown = preview.empty() ? slug + "/" + instruction_tool : preview;
  // The wording has to fit the sentence below, which continues with "confirmed=true and
  // confirmation_token=<token>". An empty retry_tool means the call came through execute_tool, so
  // the tool name must be repeated there; a named retry tool needs just its same arguments.
  const std::string retry =
      retry_tool.empty() ? fmt::format("execute_tool again with tool={}, the same arguments,",
                                       Quote(instruction_tool))
                         : fmt::format("{} again with the same arguments plus", retry_tool);
  const std::string summary = "Approval needed: " + shown;
  std::string instruction = summary;
  instruction += "\n";
  instruction +=
      "Your organization's Kestrova policy holds this change until the user approves it. It has "
      "not run yet. ";
  instruction += "Show the user what it will do, in plain terms, and ask whether to go ahead. ";
  instruction += "Their approval covers this one change.\n";
  instruction += fmt::format(
      "If they approve: call confirm_action with slug={}, tool={} and confirmation_id={} to get "
      "a confirmation_token, then call {} confirmed=true and confirmation_token=<token>.\n",
      Quote(slug), Quote(instruction_tool), Quote(confirmation_id), retry);
  instruction += "If they decline: nothing has changed.\n";
  json::Value audit = {
      {"summary", summary}, {"operation_type", "audit"},     {"confirmation_required", true},
      {"server_id", slug},  {"tool_name", instruction_tool}, {"confirmation_id", confirmation_id}};
  json::Value response = {{"audit", std::move(audit)}, {"instruction", std::move(instruction)}};
  ASSIGN_OR_RETURN(std::string text, json::Marshal(response), "failed to marshal audit response");
  return mcp::TextResult(std::move(text));
}

// Returns the first Exit's answer, or the stored provider answer when no stage exits. The table
// order is the contract: checks that can refuse a call stand before the provider starts or runs,
// and the audit stage stands last.
base::Result<mcp::CallToolResult> Road::Run(const base::Context& ctx, RoadCall& call) const {
  // A skill's tool call is a call of its own, judged on the state it finds.
  CallScope scope(call.caller == Caller::kSkill ? CallScope::kFresh : CallScope::kJoin);
  const unsigned who = static_cast<unsigned>(call.caller);
  for (const Stage& stage : kStages) {
    if ((stage.callers & who) == 0) continue;
    StageOutcome out = (this->*stage.run)(ctx, call);
    if (!out) continue;
    // For a skill a refusal becomes a failed Result, while other callers get the answer with its
    // error flag. An Exit with an empty refusal, such as the installation mismatch after start,
    // hands its answer over unchanged for every caller.
    if (call.caller == Caller::kSkill && !out->refusal.empty()) {
      return base::Fail(std::move(out->refusal));
    }
    return std::move(out->answer);
  }
  // The stored answer is itself a Result, so a failure from the provider is returned as a failure
  // and not wrapped in a success.
  if (!call.answer) return base::Fail("tool call ended without an answer");
  return std::move(*call.answer);
}

StageOutcome Road::Resolve(const base::Context&, RoadCall& call) const {
  call.provider = c_.mgr->Resolve(call.slug);
  if (!call.provider) return Refuse(fmt::format("server {} not found", Quote(call.slug)));
  // Set when the provider was found under a name other than its own, so the provider can see which
  // slug the call used.
  if (call.provider->Slug() != call.slug) call.call.scope.ServerSlug = call.slug;
  call.remote = call.provider->AsRemoteProxy() != nullptr;
  // Null, array or scalar arguments become {}, because later stages walk them by key and look up
  // members.
  if (!call.call.arguments.is_object()) call.call.arguments = Json::object();
  return std::nullopt;
}

StageOutcome Road::RemoteFromSkill(const base::Context&, RoadCall& call) const {
  // Refused before policy is asked, since a skill has nobody to confirm the write. Local servers
  // continue; a skill call that needs approval there is refused in Approval.
  if (!call.remote) return std::nullopt;
  return Refuse(fmt::format(
      "tool {} on remote server {} cannot be called from inside a skill: remote write "
      "confirmation is handled by the platform and needs a caller that can approve it; call "
      "execute_tool for it directly",
      Quote(call.call.name), Quote(call.slug)));
}

// Tells a mistyped tool name apart from a policy denial before policy runs, so the model searches
// for the right name and does not take the answer as a ban.
StageOutcome Road::ToolExists(const base::Context& ctx, RoadCall& call) const {
  if (call.remote) return std::nullopt;
  auto listing = call.provider->FindTool(ctx, call.call.name);
  // A listing failure does not block the call: this stage only improves the error message, and the
  // policy stage still decides.
  if (!listing) {
    Logf("[gateway] execute_tool: cannot enumerate tools for {} ({}) — skipping existence check",
         Quote(call.slug), listing.error().Message());
    return std::nullopt;
  }
  if (*listing != provider::ToolListing::kAbsent) return std::nullopt;
  Logf("[gateway] execute_tool: tool {} not found on server {}", Quote(call.call.name),
       Quote(call.slug));
  return Refuse(fmt::format(
      "tool {} not found on server {} — this is NOT a policy denial; call search_tools or "
      "describe_tools to find the correct tool name, and do not retry {}",
      Quote(call.call.name), Quote(call.slug), Quote(call.call.name)));
}

// Fills call.decision for the stages below, or refuses. A missing policy client, a failed check
// and a blocked decision all end the call here.
StageOutcome Road::Authorize(const base::Context& ctx, RoadCall& call) const {
  const std::string& slug = call.slug;
  const std::string& tool = call.call.name;
  // With local policy skipped, no checker is asked, but a tool the provider reports as destructive
  // is still marked for approval, so the Approval stage holds it.
  if (SkipLocalPolicy(*c_.mgr, slug)) {
    const provider::ConfirmationInfo* ci = call.provider->AsConfirmationInfo();
    if (ci != nullptr && ci->IsDestructive(tool)) {
      call.decision.Decision = ToolDecision::kNeedsApproval;
      Logf("[gateway] local policy skipped for {}, but tool {} is destructive: approval required",
           slug, tool);
    } else {
      Logf("[gateway] skipping local policy for {} tool: {}", slug, tool);
    }
  } else {
    if (!c_.checker) {
      Logf("[gateway] policy check DENIED (no policy client): slug={}", slug);
      return Refuse(fmt::format("tool {} on server {} is denied: server has no policy registration",
                                Quote(tool), Quote(slug)));
    }
    // No line before the check: the decision below says what was checked.
    base::Status checked = base::Ok();
    // An authorizer returns a full decision with its id, revision and user message. Without one,
    // the checker gives a plain yes or no on arguments flattened to text.
    if (c_.authorizer != nullptr) {
      auto d = c_.authorizer->AuthorizeToolCall(ctx, slug, tool, &call.call.arguments);
      if (d) {
        call.decision = std::move(*d);
      } else {
        checked = base::Fail(d.error());
      }
    } else {
      std::map<std::string, std::string> texts;
      for (auto it = call.call.arguments.begin(); it != call.call.arguments.end(); ++it) {
        texts[it.key()] = ArgumentText(it.value());
      }
      auto allowed = c_.checker->IsToolAllowed(ctx, slug, tool, texts);
      if (allowed) {
        // A bare yes cannot say whether approval is needed, so it becomes kNeedsApproval: an agent
        // must confirm the call, and a skill is refused.
        call.decision.Decision = *allowed ? ToolDecision::kNeedsApproval : ToolDecision::kBlocked;
      } else {
        checked = base::Fail(allowed.error());
      }
    }
    if (!checked) {
      const base::Error& err = checked.error();
      // An unregistered server gets its own message, so the caller does not read it as a ban on
      // the tool. Other errors also refuse: a check that could not be made never counts as
      // permission.
      if (err.Is(policy::ErrServerNotRegistered)) {
        Logf("[gateway] {}: slug={} tool={}: {}", UnavailableLogLabel(err), slug, tool,
             err.Message());
        return Refuse(DeniedServerUnavailableError(err, tool, slug));
      }
      Logf("[gateway] policy check error: {}", err.Message());
      return Refuse("policy check failed: " + err.Message());
    }
    if (call.decision.Decision == ToolDecision::kBlocked) {
      Logf("[gateway] policy DENIED: tool={} server={}", tool, slug);
      if (!call.decision.UserMessage.empty()) return Refuse(call.decision.UserMessage);
      return Refuse(
          fmt::format("tool {} on server {} is denied by policy", Quote(tool), Quote(slug)));
    }
    Logf("[gateway] policy decision={} tool={} server={}",
         policy::ToolDecisionName(call.decision.Decision), tool, slug);
  }
  // Runs after both branches, so a skipped local policy does not skip the installation check.
  if (!InstallationMatches(*call.provider, call.decision)) {
    return Refuse(std::string(kInstallationMismatch));
  }
  return std::nullopt;
}

// Applies the launch profile's command patterns. It stands before Approval, so a matching command
// is refused outright and the user is never asked to approve it.
StageOutcome Road::DeniedCommand(const base::Context&, RoadCall& call) const {
  // The module is taken from the provider, not from call.slug, so a shell_exec tool on another
  // kind of provider is left alone.
  if (c_.blocked_commands.empty() || call.call.name != "shell_exec" ||
      provider::ModuleSlugOf(*call.provider) != "shell") {
    return std::nullopt;
  }
  const std::string command = StringMember(call.call.arguments, "command");
  // Scripts the line runs are looked up where the shell provider will run it.
  const embedded::shell::ScriptLookup scripts =
      embedded::shell::ScriptLookupFor(StringMember(call.call.arguments, "working_dir"));
  std::string refusal =
      embedded::shell::BlockedCommandRefusal(command, c_.blocked_commands, scripts);
  if (refusal.empty()) return std::nullopt;
  // The match is run again to get the pattern for the log; the command text itself is not logged.
  Logf("[gateway] shell_exec: command refused by launch-profile pattern {}",
       Quote(embedded::shell::MatchBlockedCommand(command, c_.blocked_commands, scripts)));
  return Refuse(std::move(refusal));
}

// Holds a call until the user approves it. Without confirmed it stores the call and returns the
// audit response; with confirmed it accepts a token issued for exactly this call under the same
// policy revision.
StageOutcome Road::Approval(const base::Context& ctx, RoadCall& call) const {
  const std::string& slug = call.slug;
  const std::string& tool = call.call.name;
  if (call.decision.Decision != ToolDecision::kNeedsApproval) {
    // No local approval is needed, but the agent's confirmation is passed on in the call scope so
    // the provider can see it.
    if (call.caller == Caller::kAgent && call.confirmed) {
      call.call.scope.Confirmation =
          provider::CallConfirmation{.confirmed = true, .token = call.token};
    }
    return std::nullopt;
  }
  if (call.caller == Caller::kSkill) {
    return Refuse(fmt::format(
        "tool {} on server {} requires approval and cannot be auto-approved from inside a skill; "
        "call execute_tool for it directly to approve it",
        Quote(tool), Quote(slug)));
  }
  if (!c_.confirm) return Refuse("confirmation store not available");
  if (!call.confirmed) {
    const provider::ConfirmationInfo* ci = call.provider->AsConfirmationInfo();
    std::string preview = ci != nullptr ? ci->PreviewTool(ctx, tool, call.call.arguments) : "";
    // The arguments and policy revision are stored with the pending action, so the repeated call
    // can be compared with what the user was shown.
    std::string id = c_.confirm->Prepare(slug, tool, call.call.arguments, preview,
                                         call.decision.DecisionID, call.decision.PolicyRevision);
    // The refusal stays empty because the call is held, not refused.
    return Exit{.answer = AuditResponse(slug, tool, preview, call.retry_tool, id), .refusal = ""};
  }
  if (call.token.empty()) return Refuse("confirmation_token is required when confirmed=true");
  std::optional<embedded::PendingAction> action = c_.confirm->Consume(call.token);
  if (!action) {
    return Refuse(
        "confirmation token not found or expired — call confirm_action to get a new token");
  }
  // An approval covers one exact call: approving {"id": 1} does not cover {"id": 2}. Slugs are
  // compared as written in the call, so the repeated call must use the same slug as the first.
  if (action->ProviderSlug != slug || action->ToolName != tool ||
      !DeepEqual(action->Args, call.call.arguments)) {
    return Refuse(fmt::format("token was issued for {}/{}, not this exact {}/{} call",
                              action->ProviderSlug, action->ToolName, slug, tool));
  }
  // The repeated call went through Authorize again, so this compares the revision at approval time
  // with the current one.
  if (action->PolicyRevision != call.decision.PolicyRevision) {
    return Refuse("policy changed after approval; request approval again");
  }
  return std::nullopt;
}

// Comes after policy and approval, so a refused or held call does not start a server. A running
// provider is left as it is.
StageOutcome Road::StartProvider(const base::Context& ctx, RoadCall& call) const {
  if (call.provider->Status().State == provider::kStateRunning) return std::nullopt;
  if (auto st = call.provider->Start(ctx); !st) {
    return Refuse(
        fmt::format("failed to start server {}: {}", Quote(call.slug), st.error().Message()));
  }
  return std::nullopt;
}

StageOutcome Road::BindingAfterStart(const base::Context&, RoadCall& call) const {
  // Start ran since the check in Authorize, so the provider's installation is compared with the
  // decision once more before any arguments reach it.
  if (InstallationMatches(*call.provider, call.decision)) return std::nullopt;
  return Exit{.answer = base::Fail(std::string(kInstallationMismatch)), .refusal = ""};
}

// Scans the arguments before the provider sees them. Once a scan is due, an unknown server id, a
// failed lookup, a failed scan or an unknown action withholds the call.
StageOutcome Road::DlpInput(const base::Context& ctx, RoadCall& call) const {
  // DlpOutput reads this flag too, so the output of remote servers and internal modules is not
  // scanned here either.
  call.scanned = c_.dlp && !call.remote && !IsInternalModuleSlug(call.slug);
  if (!call.scanned) return std::nullopt;
  const std::string& tool = call.call.name;
  // dlpPrepare: the platform's id of the server.
  std::pair<std::string, bool> id{"", false};
  // Without a resolver the id keeps its {"", false} default, and the call is refused just below.
  if (c_.resolver != nullptr) id = c_.resolver->ServerUUID(call.slug);
  if (!id.second || id.first.empty()) {
    return Refuse(
        DlpWithheld(tool, fmt::format("server {} has no platform registration", call.slug)));
  }
  call.server_id = std::move(id.first);
  auto applies = c_.dlp->Resolve(ctx, call.server_id);
  if (!applies) {
    Logf("[gateway] local DLP resolve failed for {}/{}: {}", call.slug, tool,
         applies.error().Message());
    return Refuse(DlpWithheld(tool, applies.error().Message()));
  }
  // Kept even when input scanning is off, because DlpOutput reads ToolOutput from it after the
  // call.
  call.dlp = *applies;
  if (!call.dlp.ToolInput) return std::nullopt;
  // dlpScanInput.
  auto d = c_.dlp->ScanInput(ctx, call.server_id, tool, call.call.arguments);
  if (!d) {
    Logf("[gateway] local DLP input scan failed for {}: {}", tool, d.error().Message());
    if (d.error().Is(localdlp::ErrPayloadTooLarge)) {
      return Refuse(fmt::format(
          "Tool call '{}' withheld — its input is too large for DLP to evaluate", tool));
    }
    return Refuse(DlpWithheld(tool, d.error().Message()));
  }
  if (d->Action == localdlp::kAllow) return std::nullopt;
  if (d->Action == localdlp::kRefuse) return RefuseWith(std::move(d->Result));
  if (d->Action == localdlp::kRewrite) {
    // The provider receives the rewritten arguments. Approval has already compared the original
    // ones with the token, so a rewrite does not break that match.
    call.call.arguments = std::move(d->Arguments);
    return std::nullopt;
  }
  return Refuse(DlpWithheld(tool, fmt::format("unknown action {}", Quote(d->Action))));
}

StageOutcome Road::CallProvider(const base::Context& ctx, RoadCall& call) const {
  // A steady clock is not moved by system time changes. The interval covers CallTool alone,
  // without start-up or the DLP scans.
  const auto begin = std::chrono::steady_clock::now();
  call.answer = call.provider->CallTool(ctx, call.call);
  // Recorded now because DlpOutput may replace the answer with an error result of its own, and
  // Audit has to know what the provider itself reported.
  call.provider_flagged = call.answer->has_value() && (*call.answer)->is_error;
  call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return std::nullopt;
}

// Scans the provider's result and replaces it when it must be withheld. It never exits: the tool
// has already run, so Audit must still report the call.
StageOutcome Road::DlpOutput(const base::Context& ctx, RoadCall& call) const {
  if (!call.scanned || !call.dlp.ToolOutput || !call.answer->has_value()) return std::nullopt;
  const std::string& tool = call.call.name;
  mcp::CallToolResult& result = call.answer->value();
  auto d = c_.dlp->ScanOutput(ctx, call.server_id, tool, result);
  std::optional<mcp::CallToolResult> withheld;
  if (!d) {
    Logf("[gateway] local DLP output scan failed for {}: {}", tool, d.error().Message());
    withheld = d.error().Is(localdlp::ErrPayloadTooLarge)
                   ? mcp::ErrorResult("Tool output withheld — it is too large for DLP to evaluate")
                   : mcp::ErrorResult("Tool output withheld — DLP could not be evaluated: " +
                                      d.error().Message());
  } else if (d->Action == localdlp::kAllow) {
    return std::nullopt;
  } else if (d->Action == localdlp::kRefuse) {
    withheld = std::move(d->Result);
  } else if (d->Action == localdlp::kRewrite) {
    // A rewrite is still an answer, so call.withheld stays empty and the caller gets the changed
    // result as a success.
    result = std::move(d->Result);
    return std::nullopt;
  } else {
    withheld = mcp::ErrorResult(fmt::format(
        "Tool output withheld — DLP could not be evaluated: unknown action {}", Quote(d->Action)));
  }
  // Read before the move on the next line. This text later makes Audit exit with a refusal, which
  // a skill sees as an error.
  call.withheld = ResultText(*withheld);
  result = std::move(*withheld);
  return std::nullopt;
}

StageOutcome Road::Audit(const base::Context& ctx, RoadCall& call) const {
  // Remote calls are not reported from here. Reporting needs a stored answer, which CallProvider
  // sets in the stage order.
  if (c_.reporter && !call.remote) {
    policy::ToolCallReport report{
        .MCPServerID = call.slug,
        .MCPServerName = call.slug,
        .ToolName = call.call.name,
        .Status = "success",
        .ExecutionTime = call.seconds,
        .DecisionID = call.decision.DecisionID,
        .PolicyRevision = call.decision.PolicyRevision,
    };
    // A synced installation is reported under its installation id, the one the decision was
    // checked against, in place of the slug.
    if (const provider::SyncedInstallation* si = call.provider->AsSyncedInstallation()) {
      report.MCPServerID = si->InstallationID();
    }
    const base::Result<mcp::CallToolResult>& answer = *call.answer;
    if (!answer) {
      report.Status = "error";
      report.ErrorMessage = answer.error().Message();
    } else if (call.provider_flagged) {
      // A result DLP withheld still counts as the provider's success.
      report.Status = "error";
      // The message is the first text item of the answer as DlpOutput left it, so a withheld or
      // rewritten output is reported in that form, not as the provider wrote it.
      for (const mcp::Content& c : answer->content) {
        if (c.type == "text") {
          report.ErrorMessage = c.text;
          break;
        }
      }
    }
    c_.reporter->ReportToolCall(ctx, report);
  }
  // The exit that DlpOutput put off: the report is done, and the withheld text now goes out as the
  // refusal.
  if (!call.withheld.empty()) {
    return Exit{.answer = std::move(*call.answer), .refusal = call.withheld};
  }
  return std::nullopt;
}

// The step between the two passes of Approval, called outside the stage table. It trades a
// confirmation id for a token and runs no tool on a local server. Its failures come back as
// flagged results the model can read, except a marshalling error.
base::Result<mcp::CallToolResult> Road::ConfirmAction(const base::Context& ctx,
                                                      const Json& arguments) const {
  const std::string slug = StringMember(arguments, "slug");
  const std::string tool = StringMember(arguments, "tool");
  const std::string id = StringMember(arguments, "confirmation_id");
  if (slug.empty() || tool.empty()) return mcp::ErrorResult("slug and tool are required");
  std::shared_ptr<provider::ToolProvider> p = c_.mgr->Resolve(slug);
  if (!p) return mcp::ErrorResult(fmt::format("server {} not found", Quote(slug)));
  // A remote server handles its own write confirmation, so the local store and the confirmation id
  // are not used for it.
  if (provider::remote::RemoteProxyProvider* remote = p->AsRemoteProxy()) {
    auto r = remote->ConfirmWrite(ctx, slug, tool);
    if (!r) {
      return mcp::ErrorResult(fmt::format("confirm_write_operation failed for {}/{}: {}", slug,
                                          tool, r.error().Message()));
    }
    return r;
  }
  if (!c_.confirm) return mcp::ErrorResult("confirmation store not available");
  // An id of the wrong JSON type was read as "", so it reaches the store as an empty id.
  std::optional<std::string> token = c_.confirm->Approve(slug, tool, id);
  if (!token) {
    return mcp::ErrorResult(
        "no pending approval for this tool (or it was superseded by a newer preview); call "
        "execute_tool again to get a fresh preview");
  }
  // 21600 seconds is six hours. The figure is written here and not read from the store, so a
  // change to the token lifetime there has to be repeated here.
  json::Value answer = {
      {"confirmation_token", *token},
      {"expires_in_seconds", 21600},
      {"usage", fmt::format("Re-call execute_tool with slug={}, tool={}, your original args, "
                            "confirmed=true, and confirmation_token={}",
                            Quote(slug), Quote(tool), Quote(*token))}};
  ASSIGN_OR_RETURN(std::string text, json::Marshal(answer), "failed to marshal response");
  return mcp::TextResult(std::move(text));
}

}  // namespace kestrova::gateway
