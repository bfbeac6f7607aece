// Fakes the gateway's tests assemble a gateway from: a provider whose
// tools, failures and installation are set by the test, a policy checker
// answering from a table, a DLP scanner with set answers, and a recorder of
// audit records. Each guards its state, so handlers may run at once.
#ifndef KESTROVA_INTERNAL_GATEWAY_GATEWAY_TEST_UTIL_H_
#define KESTROVA_INTERNAL_GATEWAY_GATEWAY_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/gateway/gateway.h"
#include "internal/localdlp/localdlp.h"
#include "internal/policy/checker.h"
#include "internal/policy/client.h"
#include "internal/provider/provider.h"

namespace kestrova::gateway::testing {

namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Json = mcp::Json;

// One object plays all three roles; the As... methods decide which of them a caller gets to see.
// The public fields are plain settings, to be filled before other threads use the provider.
class FakeProvider final : public provider::ToolProvider,
                           public provider::ConfirmationInfo,
                           public provider::SyncedInstallation {
 public:
  using CallFn = std::function<base::Result<mcp::CallToolResult>(const provider::ToolCall&)>;

  // Each name becomes a tool with a made-up description: "x" is described as "the x tool".
  FakeProvider(std::string slug, std::vector<std::string> tools) : slug_(std::move(slug)) {
    for (auto& t : tools) tools_.push_back(mcp::NewTool(t, "the " + t + " tool"));
  }

  // Set before the provider is shared.
  std::set<std::string> destructive;
  std::optional<std::string> installation_id;  // makes it a synced installation
  std::string module_slug;                     // of a synced installation
  std::string installation_after_start;        // replaces the id when started
  bool list_fails = false;
  bool start_fails = false;
  // When set, it answers instead of the default text, including with a failure if the test wants
  // one.
  CallFn on_call;

  // The call is recorded before it is answered, so one that fails in on_call still shows in
  // Calls().
  base::Result<mcp::CallToolResult> CallTool(const base::Context&,
                                             const provider::ToolCall& call) override {
    {
      // The inner block releases the lock before on_call runs. The mutex is not recursive, so a
      // callback that reads Calls() or Status() would otherwise deadlock.
      std::lock_guard l(mu_);
      calls_.push_back(call);
    }
    if (on_call) return on_call(call);
    // Names the tool and its arguments, so a test can see what arrived: tool x with an empty
    // object gives "ran x {}".
    return mcp::TextResult("ran " + call.name + " " + call.arguments.dump());
  }
  // Does not look at running_: the tools are listed for a stopped provider too.
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context&) override {
    if (list_fails) return base::Fail("listing broke");
    return tools_;
  }
  std::string Slug() const override { return slug_; }
  base::Status Start(const base::Context&) override {
    // Counted before the failure is looked at, so Starts() gives the attempts and not the
    // successes. The counter is atomic and needs no lock.
    starts_++;
    if (start_fails) return base::Fail("no binary");
    std::lock_guard l(mu_);
    running_ = true;
    // Lets a test change the installation's id through a start, or turn a provider without one
    // into a synced installation.
    if (!installation_after_start.empty()) installation_id = installation_after_start;
    return base::Ok();
  }
  // Knows two states only; a failed start leaves the provider reported as stopped.
  provider::ProviderStatus Status() const override {
    std::lock_guard l(mu_);
    return {.State = running_ ? std::string(provider::kStateRunning)
                              : std::string(provider::kStateStopped)};
  }
  base::Status Stop(const base::Context&) override {
    std::lock_guard l(mu_);
    running_ = false;
    return base::Ok();
  }
  const provider::ConfirmationInfo* AsConfirmationInfo() const override { return this; }
  // Null as long as no id is set, so by default the fake passes for an ordinary provider.
  const provider::SyncedInstallation* AsSyncedInstallation() const override {
    return installation_id ? this : nullptr;
  }
  bool IsDestructive(const std::string& tool) const override { return destructive.contains(tool); }
  // Fixed wording made of the tool and its arguments, so a test can predict the preview.
  std::string PreviewTool(const base::Context&, const std::string& tool,
                          const Json& arguments) const override {
    return "Will run " + tool + " with " + arguments.dump();
  }
  std::string InstallationID() const override {
    std::lock_guard l(mu_);
    return installation_id.value_or("");
  }
  std::string ModuleSlug() const override { return module_slug; }

  // Hands out a copy made under the lock, which stays valid while further calls come in.
  std::vector<provider::ToolCall> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  int Starts() const { return starts_; }
  // Changes the state without Start or Stop, for a provider that went down or came up by itself;
  // Starts() does not move.
  void SetRunning(bool r) {
    std::lock_guard l(mu_);
    running_ = r;
  }

 private:
  const std::string slug_;
  std::vector<mcp::Tool> tools_;
  // Mutable because const methods such as Status() and Calls() lock it.
  mutable std::mutex mu_;
  bool running_ = false;
  std::vector<provider::ToolCall> calls_;
  std::atomic<int> starts_{0};
};

// Decisions by "slug/tool" (then "slug/*"), else ALWAYS_ALLOW with the
// current revision; errors by slug.
class FakeChecker final : public policy::PolicyChecker,
                          public policy::ToolAuthorizer,
                          public policy::ServerIDResolver {
 public:
  // The methods read these fields under mu_, but a test writes them directly, so fill them before
  // calls run; SetRevision is the one setter that locks.
  std::map<std::string, policy::ToolDecision> decisions;
  // Used by AllowedTools and AuthorizeToolCall; IsToolAllowed answers from the decisions alone.
  std::map<std::string, base::Error> errors;  // by slug
  std::map<std::string, std::string> ids;     // slug -> platform id
  std::string user_message;
  std::string revision = "rev-1";

  policy::ToolAuthorizer* AsToolAuthorizer() override { return this; }
  policy::ServerIDResolver* AsServerIDResolver() override { return this; }

  // Blocked tools are left out, not listed as false, and one that needs approval counts as
  // allowed. With "git/push" blocked, asking for push and log gives {log: true}.
  base::Result<std::map<std::string, bool>> AllowedTools(
      const base::Context&, std::string_view slug, const std::vector<std::string>& tools) override {
    std::lock_guard l(mu_);
    if (auto it = errors.find(std::string(slug)); it != errors.end()) return base::Fail(it->second);
    std::map<std::string, bool> out;
    for (const auto& t : tools) {
      if (decide(slug, t) != policy::ToolDecision::kBlocked) out[t] = true;
    }
    return out;
  }
  base::Result<bool> IsToolAllowed(const base::Context&, std::string_view slug,
                                   std::string_view tool,
                                   const std::map<std::string, std::string>&) override {
    std::lock_guard l(mu_);
    return decide(slug, tool) != policy::ToolDecision::kBlocked;
  }
  base::Result<policy::ToolAuthorization> AuthorizeToolCall(const base::Context&,
                                                            std::string_view slug,
                                                            std::string_view tool,
                                                            const mcp::Json*) override {
    std::lock_guard l(mu_);
    // Counted before the error is looked up, so a failed question uses up a number: if the first
    // fails, the next decision is "dec-2".
    asked_++;
    if (auto it = errors.find(std::string(slug)); it != errors.end()) return base::Fail(it->second);
    policy::ToolDecision d = decide(slug, tool);
    auto id = ids.find(std::string(slug));
    // A slug without an entry in `ids` stands for its own platform id, and user_message is passed
    // on only with a blocked decision.
    return policy::ToolAuthorization{
        .MCPServerID = id != ids.end() ? id->second : std::string(slug),
        .Decision = d,
        .DecisionID = "dec-" + std::to_string(asked_),
        .PolicyRevision = revision,
        .ReasonCode = "R",
        .UserMessage = d == policy::ToolDecision::kBlocked ? user_message : ""};
  }
  // Does not fall back on the slug as AuthorizeToolCall does; the false tells the caller that
  // there is no id.
  std::pair<std::string, bool> ServerUUID(std::string_view slug) override {
    std::lock_guard l(mu_);
    auto it = ids.find(std::string(slug));
    if (it == ids.end()) return {"", false};
    return {it->second, true};
  }
  int Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  void SetRevision(std::string r) {
    std::lock_guard l(mu_);
    revision = std::move(r);
  }

 private:
  policy::ToolDecision decide(std::string_view slug, std::string_view tool) const {
    if (auto it = decisions.find(std::string(slug) + "/" + std::string(tool));
        it != decisions.end()) {
      return it->second;
    }
    if (auto it = decisions.find(std::string(slug) + "/*"); it != decisions.end()) {
      return it->second;
    }
    return policy::ToolDecision::kAlwaysAllow;
  }
  std::mutex mu_;
  int asked_ = 0;
};

// Left as it is, it applies to inputs and outputs and lets both pass; a test sets an error or a
// decision per stage.
class FakeDLP final : public localdlp::LocalDLPScanner {
 public:
  // An error that is set wins over the answer of the same stage.
  std::optional<base::Error> resolve_error, input_error, output_error;
  localdlp::Applicability applies{.ToolInput = true, .ToolOutput = true, .OrgEnabled = true};
  localdlp::InputDecision input{.Action = "allow"};
  localdlp::OutputDecision output{.Action = "allow"};

  base::Result<localdlp::Applicability> Resolve(const base::Context&,
                                                const std::string& id) override {
    std::lock_guard l(mu_);
    // Recorded before a set error is returned, so the ids of failed questions are seen as well;
    // the two scans do the same.
    resolved_.push_back(id);
    if (resolve_error) return base::Fail(*resolve_error);
    return applies;
  }
  base::Result<localdlp::InputDecision> ScanInput(const base::Context&, const std::string&,
                                                  const std::string&, const Json& args) override {
    std::lock_guard l(mu_);
    // Keeps the arguments as the scanner got them, before a rewrite it may answer with.
    inputs_.push_back(args);
    if (input_error) return base::Fail(*input_error);
    return input;
  }
  // Outputs are only counted; their content is not kept.
  base::Result<localdlp::OutputDecision> ScanOutput(const base::Context&, const std::string&,
                                                    const std::string&,
                                                    const mcp::CallToolResult&) override {
    std::lock_guard l(mu_);
    outputs_++;
    if (output_error) return base::Fail(*output_error);
    return output;
  }
  std::vector<std::string> Resolved() {
    std::lock_guard l(mu_);
    return resolved_;
  }
  std::vector<Json> Inputs() {
    std::lock_guard l(mu_);
    return inputs_;
  }
  int Outputs() {
    std::lock_guard l(mu_);
    return outputs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> resolved_;
  std::vector<Json> inputs_;
  int outputs_ = 0;
};

// Keeps the reports in the order in which they arrive, in memory and without sending them.
class RecordingReporter final : public ToolCallReporter {
 public:
  void ReportToolCall(const base::Context&, const policy::ToolCallReport& r) override {
    std::lock_guard l(mu_);
    reports_.push_back(r);
  }
  std::vector<policy::ToolCallReport> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<policy::ToolCallReport> reports_;
};

// The one text item of an answer, or a note saying why there is none.
inline std::string OnlyText(const mcp::CallToolResult& r) {
  // Avoids indexing into an empty list and makes a failed comparison readable: an answer without
  // content gives "<0 items>".
  if (r.content.size() != 1) return "<" + std::to_string(r.content.size()) + " items>";
  return r.content[0].text;
}

}  // namespace kestrova::gateway::testing

#endif  // KESTROVA_INTERNAL_GATEWAY_GATEWAY_TEST_UTIL_H_
