// The road of a tool call over fakes whose answers the test sets: every
// refusal's text and form, approval, denied commands, DLP, start, binding,
// audit, and the skill's variant of the road.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/confirm.h"
#include "internal/embedded/shell/shell.h"
#include "internal/embedded/utilities/utilities.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/instructions.h"
#include "internal/policy/client.h"
#include "lib/base/log.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using namespace std::chrono_literals;
using base::Context;
using policy::ToolDecision;
using testing::FakeChecker;
using testing::FakeDLP;
using testing::FakeProvider;
using testing::OnlyText;
using testing::RecordingReporter;

// Fixture for the whole suite. The manager, checker, store and reporter are shared pointers that
// the test and the gateway hold together, so a test can change a fake's answers after the gateway
// is built and the next call sees them. The members are public because the case tables reach them
// through a RoadTest&, which protected access from a derived test would not allow.
class RoadTest : public ::testing::Test {
 public:
  // The framework runs this before a test body, and the table tests call it again for each case.
  // It replaces the manager, the store and the fakes but leaves clock_ alone. A gateway built
  // before such a call still holds the old objects, so Make has to come after it.
  void SetUp() override {
    // Approvals live six hours on the fake clock. Two expectations follow from this number:
    // expires_in_seconds is 6 * 3600 = 21600, and a token is gone once the clock has moved six
    // hours and one second.
    store_ = embedded::NewConfirmationStore(std::chrono::hours(6), clock_);
    mgr_ = std::make_shared<provider::Manager>();
    checker_ = std::make_shared<FakeChecker>();
    reporter_ = std::make_shared<RecordingReporter>();
    fake_ = std::make_shared<FakeProvider>("fake",
                                           std::vector<std::string>{"read", "wipe", "shell_exec"});
    // Has no installation id and no entry in the checker's ids below, so the road treats it as an
    // internal module: the policy checker is not asked and DLP does not apply.
    memory_ =
        std::make_shared<FakeProvider>("memory", std::vector<std::string>{"recall", "forget"});
    // With the checker out of the picture for this provider, this mark is what makes "forget" wait
    // for approval.
    memory_->destructive = {"forget"};
    // Plays a synced installation of the shell module under another slug. The module slug brings
    // it under the denied command test, and the installation id must equal the checker's id for
    // "inst", or the call is refused as a mismatch.
    inst_ = std::make_shared<FakeProvider>("inst", std::vector<std::string>{"get", "shell_exec"});
    inst_->installation_id = "inst-id";
    inst_->module_slug = "shell";
    checker_->ids = {{"fake", "srv-fake"}, {"inst", "inst-id"}};
    // "read" has no entry and goes through. "banned" is deliberately absent from the fake's tool
    // list, so an agent would be stopped by the existence test first; the entry serves the skill
    // road, which has no such test.
    checker_->decisions = {{"fake/wipe", ToolDecision::kNeedsApproval},
                           {"fake/banned", ToolDecision::kBlocked}};
    ASSERT_OK(mgr_->Add(fake_));
    ASSERT_OK(mgr_->Add(memory_));
    ASSERT_OK(mgr_->Add(inst_));
    // This is the real shell module, not a fake, so a command that passes the denied command test
    // is carried out. Keep the allowed commands in these tests harmless, such as an echo.
    ASSERT_OK(mgr_->Add(embedded::shell::New(store_)));
    ASSERT_OK(mgr_->Add(embedded::utilities::New(store_)));
  }

  // Builds a gateway over the current fixture objects. The reporter is set first and the extra
  // options follow it. Without a checker the gateway gets a null pointer, which is a case of its
  // own: governed servers are then refused, not let through.
  std::shared_ptr<Gateway> Make(std::vector<Option> extra = {}, bool with_checker = true) {
    std::vector<Option> opts = {WithToolCallReporter(reporter_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return Gateway::New(mgr_, with_checker ? checker_ : nullptr, store_, std::move(opts));
  }

  // Sends the arguments through the public entry point as an agent's execute_tool, so reading
  // slug, tool, args, confirmed and confirmation_token out of raw JSON is under test too.
  // Confirmed runs and skill calls use their own gateway methods instead.
  base::Result<mcp::CallToolResult> Exec(Gateway& g, Json arguments) {
    return g.HandleToolCall(ctx_, {.name = "execute_tool", .arguments = std::move(arguments)});
  }

  Context ctx_ = Context::Background();
  // Handed to the store in place of real time, so an approval can be made to expire by moving the
  // clock and without waiting.
  lib::testing::FakeClock clock_;
  std::shared_ptr<embedded::ConfirmationStore> store_;
  std::shared_ptr<provider::Manager> mgr_;
  std::shared_ptr<FakeChecker> checker_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::shared_ptr<FakeProvider> fake_, memory_, inst_;
};

// Every refusal the gateway decides is a result with one text item and the
// error flag, and the provider is never called.
TEST_F(RoadTest, RefusalsAreOneTextErrorResults) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter and captures nothing, because the table is built before the
    // loop calls SetUp again: a pointer captured here would reach the fakes of an earlier round.
    // Null means the default fakes will do.
    std::function<void(RoadTest&)> setup;
    Json arguments;
    std::string text;
  };
  // The cases follow the road from top to bottom: reading the arguments, finding the server,
  // finding the tool, policy, binding, start. A value of the wrong kind, such as slug 5, is
  // answered like a missing one.
  const std::vector<Case> cases = {
      {"slug not text", nullptr, {{"slug", 5}, {"tool", "read"}}, "slug and tool are required"},
      {"tool missing", nullptr, {{"slug", "fake"}}, "slug and tool are required"},
      {"unknown server", nullptr, {{"slug", "nope"}, {"tool", "x"}}, "server \"nope\" not found"},
      {"unknown tool",
       nullptr,
       {{"slug", "fake"}, {"tool", "rea"}},
       "tool \"rea\" not found on server \"fake\" — this is NOT a policy denial; call "
       "search_tools or describe_tools to find the correct tool name, and do not retry \"rea\""},
      {"blocked with message",
       [](RoadTest& t) {
         // The checker's own message replaces the gateway's default text. The next case blocks the
         // same tool without a message and gets the default.
         t.checker_->decisions["fake/read"] = ToolDecision::kBlocked;
         t.checker_->user_message = "read is blocked here";
       },
       {{"slug", "fake"}, {"tool", "read"}},
       "read is blocked here"},
      {"blocked without message",
       [](RoadTest& t) { t.checker_->decisions["fake/read"] = ToolDecision::kBlocked; },
       {{"slug", "fake"}, {"tool", "read"}},
       "tool \"read\" on server \"fake\" is denied by policy"},
      {"unregistered",
       [](RoadTest& t) {
         // The known error is wrapped here, while the two cases after it use theirs bare. The road
         // must recognise it through the wrapping; if it compared only the outer error, the answer
         // would be the general "policy check failed" text.
         t.checker_->errors.emplace("fake", base::Error::Wrap(policy::ErrServerNotRegistered, "x"));
       },
       {{"slug", "fake"}, {"tool", "read"}},
       "tool \"read\" on server \"fake\" is denied: server has no policy registration"},
      {"disabled",
       [](RoadTest& t) { t.checker_->errors.emplace("fake", policy::ErrServerDisabled); },
       {{"slug", "fake"}, {"tool", "read"}},
       "tool \"read\" on server \"fake\" is denied: fake is disabled by your administrator; run "
       "`kestrova sync` and restart your session to refresh your tools"},
      {"removed",
       [](RoadTest& t) { t.checker_->errors.emplace("fake", policy::ErrInstallationRemoved); },
       {{"slug", "fake"}, {"tool", "read"}},
       "tool \"read\" on server \"fake\" is denied: fake is no longer available — it was "
       "removed, unpublished or reconnected since your last sync; run `kestrova sync` and "
       "restart your session to refresh your tools"},
      {"other policy failure",
       [](RoadTest& t) { t.checker_->errors.emplace("fake", base::Error("HTTP 500")); },
       {{"slug", "fake"}, {"tool", "read"}},
       "policy check failed: HTTP 500"},
      {"installation changed",
       [](RoadTest& t) { t.checker_->ids["inst"] = "other-id"; },
       {{"slug", "inst"}, {"tool", "get"}},
       "policy decision does not match the synced installation; sync and restart the gateway"},
      {"start fails",
       [](RoadTest& t) { t.fake_->start_fails = true; },
       {{"slug", "fake"}, {"tool", "read"}},
       "failed to start server \"fake\": no binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh fakes and manager per case
    if (c.setup) c.setup(*this);
    // Built last, after the fresh fakes and the case's own changes are in place, so that it holds
    // the objects the checks below look at.
    auto g = Make();
    // The macro is itself a check: for an agent a refusal has to arrive as a result, and a
    // protocol error would fail the case here before its text is compared.
    ASSERT_OK_AND_ASSIGN(mcp::CallToolResult r, Exec(*g, c.arguments));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(OnlyText(r), c.text);
    EXPECT_TRUE(fake_->Calls().empty());
    EXPECT_TRUE(inst_->Calls().empty());
  }
}

// A missing checker must close the road for servers that policy governs, with the same text as a
// server that has no registration. An internal module needs no decision and still runs.
TEST_F(RoadTest, NoPolicyCheckerRefusesGovernedServersOnly) {
  auto g = Make({}, /*with_checker=*/false);
  ASSERT_OK_AND_ASSIGN(auto r, Exec(*g, {{"slug", "fake"}, {"tool", "read"}}));
  EXPECT_EQ(OnlyText(r),
            "tool \"read\" on server \"fake\" is denied: server has no policy registration");
  ASSERT_OK_AND_ASSIGN(auto u, Exec(*g, {{"slug", "memory"}, {"tool", "recall"}}));
  EXPECT_FALSE(u.is_error) << OnlyText(u);
  ASSERT_EQ(memory_->Calls().size(), 1u);
}

TEST_F(RoadTest, ExistenceTestSkippedWhenTheListFailsOrIsEmpty) {
  // When the list can't be read, a name that is not on it proves nothing, so "unlisted" goes on to
  // the provider instead of being refused as unknown.
  fake_->list_fails = true;
  auto g = Make();
  ASSERT_OK_AND_ASSIGN(auto r, Exec(*g, {{"slug", "fake"}, {"tool", "unlisted"}}));
  EXPECT_FALSE(r.is_error) << OnlyText(r);
  auto empty = std::make_shared<FakeProvider>("empty", std::vector<std::string>{});
  // Added after the gateway was built. This works because the gateway looks servers up in the
  // shared manager at call time. An empty list counts like a failed one: it gives no ground to
  // call a tool missing.
  ASSERT_OK(mgr_->Add(empty));
  ASSERT_OK_AND_ASSIGN(auto e, Exec(*g, {{"slug", "empty"}, {"tool", "anything"}}));
  EXPECT_FALSE(e.is_error) << OnlyText(e);
  EXPECT_EQ(empty->Calls().size(), 1u);
}

TEST_F(RoadTest, ArgumentsThatAreNotAnObjectBecomeEmpty) {
  auto g = Make();
  // First a text that holds a JSON array, then a real array of two numbers. Neither is an object,
  // and the road promises providers an object, so both calls arrive with {}.
  ASSERT_OK(Exec(*g, {{"slug", "fake"}, {"tool", "read"}, {"args", "[1]"}}));
  ASSERT_OK(Exec(*g, {{"slug", "fake"}, {"tool", "read"}, {"args", {1, 2}}}));
  for (const auto& c : fake_->Calls()) EXPECT_EQ(c.arguments, Json::object());
}

TEST_F(RoadTest, ApprovalPreviewTokenAndOneConfirmedRun) {
  auto g = Make();
  // The written order matters to the expected text: the preview shows path before force, as given
  // here, while the outer keys of the response come out sorted.
  const Json args = {{"path", "/tmp/x"}, {"force", true}};
  ASSERT_OK_AND_ASSIGN(auto preview,
                       Exec(*g, {{"slug", "fake"}, {"tool", "wipe"}, {"args", args}}));
  ASSERT_FALSE(preview.is_error) << OnlyText(preview);
  // A preview must leave the provider untouched; the tool runs only in the confirmed call further
  // down.
  EXPECT_TRUE(fake_->Calls().empty());
  Json audit = Json::parse(OnlyText(preview));
  const std::string id = audit["audit"]["confirmation_id"];
  EXPECT_EQ(id.size(), 36u);
  const std::string shown = "Will run wipe with {\"path\":\"/tmp/x\",\"force\":true}";
  // Keys sorted, HTML-safe escapes.
  EXPECT_EQ(OnlyText(preview),
            "{\"audit\":{\"confirmation_id\":\"" + id +
                "\",\"confirmation_required\":true,\"operation_type\":\"audit\",\"server_id\":"
                "\"fake\",\"summary\":\"Approval needed: " +
                "Will run wipe with {\\\"path\\\":\\\"/tmp/x\\\",\\\"force\\\":true}" +
                "\",\"tool_name\":\"wipe\"},\"instruction\":\"Approval needed: " +
                "Will run wipe with {\\\"path\\\":\\\"/tmp/x\\\",\\\"force\\\":true}" +
                "\\nYour organization's Kestrova policy holds this change until the user "
                "approves it. It has not run yet. Show the user what it will do, in plain terms, "
                "and ask whether to go ahead. Their approval covers this one change.\\nIf they "
                "approve: call confirm_action with slug=\\\"fake\\\", tool=\\\"wipe\\\" and "
                "confirmation_id=\\\"" +
                id +
                "\\\" to get a confirmation_token, then call execute_tool again with "
                "tool=\\\"wipe\\\", the same arguments, confirmed=true and "
                "confirmation_token=\\u003ctoken\\u003e.\\nIf they decline: nothing has "
                "changed.\\n\"}");
  (void)shown;

  // The id from the preview does not run anything by itself. It is traded here for a token, and
  // the token is what the repeated call must carry.
  ASSERT_OK_AND_ASSIGN(auto tok, g->ConfirmAction(ctx_, "fake", "wipe", id));
  ASSERT_FALSE(tok.is_error) << OnlyText(tok);
  Json answer = Json::parse(OnlyText(tok));
  const std::string token = answer["confirmation_token"];
  EXPECT_EQ(answer["expires_in_seconds"], 21600);
  EXPECT_EQ(answer["usage"],
            "Re-call execute_tool with slug=\"fake\", tool=\"wipe\", your original args, "
            "confirmed=true, and confirmation_token=\"" +
                token + "\"");

  // Member order of the retried arguments does not matter.
  const Json reordered = {{"force", true}, {"path", "/tmp/x"}};
  // The token is bound to slug, tool and arguments, and the arguments are compared as JSON values.
  // A comparison of their serialized text would refuse this call, since force now comes first.
  ASSERT_OK_AND_ASSIGN(auto ran, g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &reordered, token));
  EXPECT_FALSE(ran.is_error) << OnlyText(ran);
  ASSERT_EQ(fake_->Calls().size(), 1u);
  // The token was used up by the gateway's own approval, so it is not passed on in the scope. A
  // provider that forwards confirmations would otherwise present a token that another store does
  // not know.
  EXPECT_FALSE(fake_->Calls()[0].scope.Confirmation.has_value());

  // The same token with the very same arguments fails the second time, because one approval covers
  // one run. The provider's count below stays at one.
  ASSERT_OK_AND_ASSIGN(auto again, g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &args, token));
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(OnlyText(again),
            "confirmation token not found or expired — call confirm_action to get a new token");
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

TEST_F(RoadTest, ApprovalRefusals) {
  auto g = Make();
  const Json args = {{"path", "/a"}};
  // Asks for a preview of the same call and returns its id. Each use makes a newer preview and so
  // outdates the id from the use before, which is why later steps call it afresh for every token.
  auto prepare = [&] {
    auto r = Exec(*g, {{"slug", "fake"}, {"tool", "wipe"}, {"args", args}});
    return Json::parse(OnlyText(*r))["audit"]["confirmation_id"].get<std::string>();
  };
  auto token_for = [&](const std::string& id) {
    auto r = g->ConfirmAction(ctx_, "fake", "wipe", id);
    return Json::parse(OnlyText(*r))["confirmation_token"].get<std::string>();
  };

  // A newer preview supersedes the older id; no id approves the newest.
  const std::string first = prepare();
  const std::string second = prepare();
  ASSERT_OK_AND_ASSIGN(auto stale, g->ConfirmAction(ctx_, "fake", "wipe", first));
  EXPECT_TRUE(stale.is_error);
  EXPECT_EQ(OnlyText(stale),
            "no pending approval for this tool (or it was superseded by a newer preview); call "
            "execute_tool again to get a fresh preview");
  // An empty id stands for the newest pending preview of this tool, so a caller that has lost the
  // id can still go on.
  ASSERT_OK_AND_ASSIGN(auto fresh, g->ConfirmAction(ctx_, "fake", "wipe", ""));
  EXPECT_FALSE(fresh.is_error);
  (void)second;

  // Changed arguments spend the token.
  const std::string token = token_for(prepare());
  const Json changed = {{"path", "/b"}};
  ASSERT_OK_AND_ASSIGN(auto other, g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &changed, token));
  // Both halves of the text name fake/wipe because slug and tool agree; what differs is the path,
  // /a at approval and /b now.
  EXPECT_EQ(OnlyText(other), "token was issued for fake/wipe, not this exact fake/wipe call");
  // Goes back to the approved arguments and is still refused: the mismatch above used the token
  // up, so a token gets one try, right or wrong.
  ASSERT_OK_AND_ASSIGN(auto spent, g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &args, token));
  EXPECT_EQ(OnlyText(spent),
            "confirmation token not found or expired — call confirm_action to get a new token");

  // A changed policy revision refuses.
  const std::string t2 = token_for(prepare());
  // The token remembers the policy revision it was approved under. Changing the revision between
  // approval and run means the user agreed under other rules, so the call needs a new approval.
  checker_->SetRevision("rev-2");
  ASSERT_OK_AND_ASSIGN(auto changed_policy,
                       g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &args, t2));
  EXPECT_EQ(OnlyText(changed_policy), "policy changed after approval; request approval again");

  // confirmed without a token; confirmed as the text "true" is a fresh preview.
  ASSERT_OK_AND_ASSIGN(
      auto no_token,
      Exec(*g, {{"slug", "fake"}, {"tool", "wipe"}, {"args", args}, {"confirmed", true}}));
  // The boolean true states that approval was given, so a missing token is an error and does not
  // fall back to a new preview.
  EXPECT_EQ(OnlyText(no_token), "confirmation_token is required when confirmed=true");
  ASSERT_OK_AND_ASSIGN(auto text_true, Exec(*g, {{"slug", "fake"},
                                                 {"tool", "wipe"},
                                                 {"args", args},
                                                 {"confirmed", "true"},
                                                 {"confirmation_token", "x"}}));
  // The text "true" is not the boolean, so the call counts as unconfirmed and the made-up token
  // "x" is not even looked at.
  EXPECT_FALSE(text_true.is_error);
  EXPECT_TRUE(Json::parse(OnlyText(text_true)).contains("audit"));
  EXPECT_TRUE(fake_->Calls().empty());

  // Expired approvals are gone.
  const std::string t3 = token_for(prepare());
  clock_.Advance(std::chrono::hours(6) + 1s);
  // The token was approved under rev-2, so after this line it is both expired and out of step with
  // the policy. The expected text is the expiry one, which shows that the store is asked for the
  // token before revisions are compared.
  checker_->SetRevision("rev-1");
  ASSERT_OK_AND_ASSIGN(auto expired, g->ExecuteToolConfirmed(ctx_, "fake", "wipe", &args, t3));
  EXPECT_EQ(OnlyText(expired),
            "confirmation token not found or expired — call confirm_action to get a new token");
  EXPECT_TRUE(fake_->Calls().empty());
}

// A call that needs no local approval passes the agent's confirmation on
// (the remote proxy forwards it to the tool router); one that does keeps it.
TEST_F(RoadTest, ConfirmationTravelsOnlyWhenNoLocalApprovalIsNeeded) {
  auto g = Make();
  // The local store never issued "router-token", yet the call is not refused: "read" needs no
  // approval here, so the token is not this gateway's to judge and travels on unchanged.
  ASSERT_OK(Exec(*g, {{"slug", "fake"},
                      {"tool", "read"},
                      {"confirmed", true},
                      {"confirmation_token", "router-token"}}));
  ASSERT_OK(Exec(*g, {{"slug", "fake"},
                      {"tool", "read"},
                      {"confirmed", "true"},
                      {"confirmation_token", "router-token"}}));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].scope.Confirmation.has_value());
  EXPECT_TRUE(calls[0].scope.Confirmation->confirmed);
  EXPECT_EQ(calls[0].scope.Confirmation->token, "router-token");
  // With the text "true" nothing was confirmed, so the token is dropped along with the flag and
  // the provider sees no confirmation at all.
  EXPECT_FALSE(calls[1].scope.Confirmation.has_value());
}

TEST_F(RoadTest, NoConfirmationStoreRefusesApproval) {
  // The null store leaves nowhere to hold a pending approval. A tool that needs one is then
  // refused and not run, and confirm_action gives the same answer.
  auto g = Gateway::New(mgr_, checker_, nullptr, {});
  ASSERT_OK_AND_ASSIGN(auto r, Exec(*g, {{"slug", "fake"}, {"tool", "wipe"}}));
  EXPECT_EQ(OnlyText(r), "confirmation store not available");
  ASSERT_OK_AND_ASSIGN(auto c, g->ConfirmAction(ctx_, "fake", "wipe", ""));
  EXPECT_EQ(OnlyText(c), "confirmation store not available");
}

// An internal module skips the checker, but its destructive tool still
// waits for approval; its record carries no decision.
TEST_F(RoadTest, InternalModuleDestructiveToolNeedsApprovalWithoutThePolicyChecker) {
  auto g = Make();
  ASSERT_OK_AND_ASSIGN(auto preview, Exec(*g, {{"slug", "memory"}, {"tool", "forget"}}));
  Json audit = Json::parse(OnlyText(preview));
  ASSERT_TRUE(audit.contains("audit")) << OnlyText(preview);
  // The preview came without a question to the checker: the provider's own destructive mark was
  // enough.
  EXPECT_EQ(checker_->Asked(), 0);
  ASSERT_OK_AND_ASSIGN(auto tok, g->ConfirmAction(ctx_, "memory", "forget", ""));
  const std::string token = Json::parse(OnlyText(tok))["confirmation_token"];
  // The preview was made without arguments, and null arguments here must match it for the token to
  // be accepted.
  ASSERT_OK_AND_ASSIGN(auto ran, g->ExecuteToolConfirmed(ctx_, "memory", "forget", nullptr, token));
  EXPECT_FALSE(ran.is_error);
  EXPECT_EQ(memory_->Calls().size(), 1u);
  auto reports = reporter_->Reports();
  // Preview, confirmation and run are three steps but leave one record, since only the run reached
  // the provider. With no installation id, the record names the server by its slug.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].MCPServerID, "memory");
  EXPECT_EQ(reports[0].DecisionID, "");
  EXPECT_EQ(reports[0].PolicyRevision, "");
}

TEST_F(RoadTest, DeniedShellCommandsOfTheShellModuleOnly) {
  auto g = Make({WithBlockedCommands({"rm:*", "git push *"})});
  // The line starts with cd, which no pattern denies. The refusal comes from the second command
  // after &&, so every part of a chained line has to be tested, not just its first word.
  ASSERT_OK_AND_ASSIGN(auto r, Exec(*g, {{"slug", "shell"},
                                         {"tool", "shell_exec"},
                                         {"args", {{"command", "cd /tmp && rm -rf x"}}}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(OnlyText(r),
            "This command is blocked by your organization's Kestrova launch profile (denied "
            "pattern \"rm:*\"). Do not retry it or work around it; tell the user the command is "
            "blocked and ask an admin if it is needed.");
  // A synced installation of the shell module is tested by its module.
  ASSERT_OK_AND_ASSIGN(
      auto inst,
      Exec(*g, {{"slug", "inst"}, {"tool", "shell_exec"}, {"args", {{"command", "rm x"}}}}));
  // The texts are equal although the commands and slugs differ, because the refusal names the
  // matched pattern and neither of the other two.
  EXPECT_EQ(OnlyText(inst), OnlyText(r));
  EXPECT_TRUE(inst_->Calls().empty());
  ASSERT_OK_AND_ASSIGN(
      auto allowed,
      Exec(*g, {{"slug", "shell"}, {"tool", "shell_exec"}, {"args", {{"command", "echo fine"}}}}));
  EXPECT_FALSE(allowed.is_error) << OnlyText(allowed);
  // Another module's tool of the same name is not tested.
  ASSERT_OK_AND_ASSIGN(
      auto other,
      Exec(*g, {{"slug", "fake"}, {"tool", "shell_exec"}, {"args", {{"command", "rm -rf x"}}}}));
  // For this module "command" is an argument like any other, so a text that the shell module would
  // refuse passes through to the provider.
  EXPECT_FALSE(other.is_error) << OnlyText(other);
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

// A script the line runs is looked up in the call's working folder, so one
// named by a relative path is judged by what it holds.
TEST_F(RoadTest, DeniedCommandsReadScriptsFromTheWorkingFolder) {
  lib::testing::TempDir dir;
  lib::testing::WriteFile(dir.Path() / "ok.sh", "echo fine\n");
  // The denied command sits on the second line behind a harmless one, so reading only the start of
  // the script would miss it.
  lib::testing::WriteFile(dir.Path() / "bad.sh", "echo start\nrm -rf x\n");
  auto g = Make({WithBlockedCommands({"rm:*"})});
  struct Case {
    const char* command;
    bool refused;
  } cases[] = {{"sh ok.sh", false}, {". ./ok.sh", false}, {"sh bad.sh", true}};
  for (const Case& k : cases) {
    ASSERT_OK_AND_ASSIGN(
        auto r,
        Exec(*g, {{"slug", "shell"},
                  {"tool", "shell_exec"},
                  {"args", {{"command", k.command}, {"working_dir", dir.Path().string()}}}}));
    // Looks for a part of the refusal, because an allowed script answers with its real output. "sh
    // bad.sh" itself contains nothing that "rm:*" matches; only the script's content can make it
    // refused.
    EXPECT_EQ(OnlyText(r).find("blocked by your organization") != std::string::npos, k.refused)
        << k.command << ": " << OnlyText(r);
  }
}

TEST_F(RoadTest, ProviderErrorIsAProtocolErrorAndAudited) {
  // Fails the call itself, as a lost connection would, in contrast to a provider that answers with
  // an error result. The agent then gets a protocol error, and the audit record is still written.
  fake_->on_call = [](const provider::ToolCall&) -> base::Result<mcp::CallToolResult> {
    return base::Fail("connection reset");
  };
  auto g = Make();
  auto r = Exec(*g, {{"slug", "fake"}, {"tool", "read"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connection reset");
  auto reports = reporter_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Status, "error");
  EXPECT_EQ(reports[0].ErrorMessage, "connection reset");
  // The id in the record is the slug because this provider has no installation id; the checker's
  // "srv-fake" is not used for it.
  EXPECT_EQ(reports[0].MCPServerID, "fake");
  EXPECT_EQ(reports[0].MCPServerName, "fake");
  EXPECT_EQ(reports[0].ToolName, "read");
  EXPECT_EQ(reports[0].PolicyRevision, "rev-1");
  EXPECT_FALSE(reports[0].DecisionID.empty());
}

TEST_F(RoadTest, AuditRecordsOfResultsAndInstallations) {
  fake_->on_call = [](const provider::ToolCall&) -> base::Result<mcp::CallToolResult> {
    // The call succeeds and its result carries the error flag. The caller receives that result as
    // it is, while the audit record counts it as an error and takes its message from the result's
    // text.
    return mcp::ErrorResult("no such file");
  };
  auto g = Make();
  ASSERT_OK_AND_ASSIGN(auto r, Exec(*g, {{"slug", "fake"}, {"tool", "read"}}));
  EXPECT_EQ(OnlyText(r), "no such file");
  ASSERT_OK(Exec(*g, {{"slug", "inst"}, {"tool", "get"}}));
  auto reports = reporter_->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Status, "error");
  EXPECT_EQ(reports[0].ErrorMessage, "no such file");
  EXPECT_EQ(reports[1].Status, "success");
  // For a synced installation the record carries the installation id, and the slug stays as the
  // name.
  EXPECT_EQ(reports[1].MCPServerID, "inst-id");
  EXPECT_EQ(reports[1].MCPServerName, "inst");
}

// A call that goes through writes one line, the policy's decision; a
// line for each call's start of the check would double the log for nothing.
TEST_F(RoadTest, AnAllowedCallLogsOnlyItsDecision) {
  auto g = Make();
  // Starts after Make, so lines written while the gateway is built are not counted. This first
  // call also starts the provider, and that has to stay silent for the count to be one.
  base::LogCapture log;
  ASSERT_OK(Exec(*g, {{"slug", "fake"}, {"tool", "read"}}));
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[gateway] policy decision="), std::string::npos) << text;
  EXPECT_NE(text.find(" tool=read server=fake"), std::string::npos) << text;
}

TEST_F(RoadTest, StoppedProviderIsStartedOnceAndARunningOneNotAgain) {
  auto g = Make();
  ASSERT_OK(Exec(*g, {{"slug", "fake"}, {"tool", "read"}}));
  ASSERT_OK(Exec(*g, {{"slug", "fake"}, {"tool", "read"}}));
  EXPECT_EQ(fake_->Starts(), 1);
}

TEST_F(RoadTest, InstallationChangedByTheStartIsAProtocolError) {
  // The id is right when policy decides and changes while the provider starts, so the decision
  // belongs to another installation. The second binding test must catch this before the call.
  // Unlike the mismatch found before the start, which is an error result, this one ends as a
  // protocol error.
  inst_->installation_after_start = "new-id";
  auto g = Make();
  auto r = Exec(*g, {{"slug", "inst"}, {"tool", "get"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "policy decision does not match the synced installation; sync and restart the gateway");
  EXPECT_TRUE(inst_->Calls().empty());
}

TEST_F(RoadTest, DataLossPrevention) {
  struct Case {
    const char* name;
    std::function<void(FakeDLP&, RoadTest&)> setup;
    std::string slug = "fake";
    bool provider_called;
    std::string text;  // the answer's text
    bool is_error;
    bool audit_success = true;
  };
  // The defaults of the fake scanner apply to both directions and allow both, so a case states
  // only what differs. When DLP can't give a verdict, be it an error, a missing id, an oversized
  // payload or an unknown action, the content is withheld and not let through.
  const std::vector<Case> cases = {
      {.name = "allow",
       .setup = nullptr,
       .provider_called = true,
       .text = "ran read {\"q\":\"secret\"}",
       .is_error = false},
      {.name = "input rewrite reaches the provider",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             // The provider must see the rewritten arguments in place of the originals, which its
             // echoed answer shows.
             d.input = {.Action = "rewrite", .Arguments = {{"q", "[REDACTED]"}}};
           },
       .provider_called = true,
       .text = "ran read {\"q\":\"[REDACTED]\"}",
       .is_error = false},
      {.name = "input refuse withholds the call",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             // The scanner's own result becomes the caller's answer unchanged; the gateway adds no
             // wording of its own here.
             d.input = {.Action = "refuse", .Result = mcp::ErrorResult("Blocked by DLP")};
           },
       .provider_called = false,
       .text = "Blocked by DLP",
       .is_error = true},
      {.name = "resolve fails closed",
       .setup = [](FakeDLP& d, RoadTest&) { d.resolve_error = base::Error("dial tcp: refused"); },
       .provider_called = false,
       .text = "Tool call 'read' withheld — DLP could not be evaluated: dial tcp: refused",
       .is_error = true},
      {.name = "no platform id",
       .setup = [](FakeDLP&, RoadTest& t) { t.checker_->ids.erase("fake"); },
       .provider_called = false,
       .text = "Tool call 'read' withheld — DLP could not be evaluated: server fake has no "
               "platform registration",
       .is_error = true},
      {.name = "input scan fails",
       .setup = [](FakeDLP& d, RoadTest&) { d.input_error = base::Error("HTTP 502"); },
       .provider_called = false,
       .text = "Tool call 'read' withheld — DLP could not be evaluated: HTTP 502",
       .is_error = true},
      {.name = "input too large",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             // Wrapped, so the size error has to be recognised inside another one. It gets a text
             // of its own, because the general one would hide that a smaller input could pass.
             d.input_error = base::Error::Wrap(localdlp::ErrPayloadTooLarge, "tool-input");
           },
       .provider_called = false,
       .text = "Tool call 'read' withheld — its input is too large for DLP to evaluate",
       .is_error = true},
      {.name = "unknown input action",
       .setup = [](FakeDLP& d, RoadTest&) { d.input = {.Action = "shrug"}; },
       .provider_called = false,
       .text = "Tool call 'read' withheld — DLP could not be evaluated: unknown action \"shrug\"",
       .is_error = true},
      {.name = "output rewrite",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             d.output = {.Action = "rewrite", .Result = mcp::TextResult("[REDACTED]")};
           },
       .provider_called = true,
       .text = "[REDACTED]",
       .is_error = false},
      {.name = "output refuse",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             d.output = {.Action = "refuse", .Result = mcp::ErrorResult("output held")};
           },
       .provider_called = true,
       .text = "output held",
       .is_error = true},
      {.name = "output scan fails",
       .setup = [](FakeDLP& d, RoadTest&) { d.output_error = base::Error("timeout"); },
       .provider_called = true,
       .text = "Tool output withheld — DLP could not be evaluated: timeout",
       .is_error = true},
      {.name = "output too large",
       .setup = [](FakeDLP& d, RoadTest&) { d.output_error = localdlp::ErrPayloadTooLarge; },
       .provider_called = true,
       .text = "Tool output withheld — it is too large for DLP to evaluate",
       .is_error = true},
      {.name = "input off, output on",
       .setup =
           [](FakeDLP& d, RoadTest&) {
             // The refusal is a trap: input scanning is off, so the scanner must not be asked, and
             // the original arguments reach the provider.
             d.applies.ToolInput = false;
             d.input = {.Action = "refuse", .Result = mcp::ErrorResult("never asked")};
           },
       .provider_called = true,
       .text = "ran read {\"q\":\"secret\"}",
       .is_error = false},
      {.name = "internal module never scanned",
       .setup = [](FakeDLP& d, RoadTest&) { d.resolve_error = base::Error("down"); },
       .slug = "memory",
       .provider_called = true,
       .text = "",
       .is_error = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto dlp = std::make_shared<FakeDLP>();
    if (c.setup) c.setup(*dlp, *this);
    auto g = Make({WithLocalDLP(dlp)});
    const std::string tool = c.slug == "memory" ? "recall" : "read";
    ASSERT_OK_AND_ASSIGN(auto r,
                         Exec(*g, {{"slug", c.slug}, {"tool", tool}, {"args", {{"q", "secret"}}}}));
    auto& p = c.slug == "memory" ? memory_ : fake_;
    EXPECT_EQ(p->Calls().size(), c.provider_called ? 1u : 0u);
    EXPECT_EQ(r.is_error, c.is_error);
    // An empty text in the table means the answer is not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(OnlyText(r), c.text);
    }
    if (c.slug == "memory") {
      EXPECT_TRUE(dlp->Resolved().empty());
    }
    // A withheld output still counts as the provider's success; a call
    // withheld before the provider is not reported.
    auto reports = reporter_->Reports();
    EXPECT_EQ(reports.size(), c.provider_called ? 1u : 0u);
    if (!reports.empty()) {
      EXPECT_EQ(reports[0].Status, "success");
    }
  }
}

TEST_F(RoadTest, FailedCallsAreNotScannedOnTheWayOut) {
  fake_->on_call = [](const provider::ToolCall&) -> base::Result<mcp::CallToolResult> {
    return base::Fail("broken");
  };
  auto dlp = std::make_shared<FakeDLP>();
  auto g = Make({WithLocalDLP(dlp)});
  // A failed call has no result, so there is no output to scan. The applicability was still looked
  // up before the call, once, and by the checker's "srv-fake" and not by the slug.
  EXPECT_FALSE(Exec(*g, {{"slug", "fake"}, {"tool", "read"}}).has_value());
  EXPECT_EQ(dlp->Outputs(), 0);
  EXPECT_EQ(dlp->Resolved(), std::vector<std::string>{"srv-fake"});
}

TEST_F(RoadTest, SkillCallsGetRefusalsAsErrors) {
  auto dlp = std::make_shared<FakeDLP>();
  dlp->input = {.Action = "refuse", .Result = mcp::ErrorResult("secret in input")};
  auto g = Make({WithLocalDLP(dlp), WithBlockedCommands({"rm:*"})});
  // The table follows the skill's road: unknown server, policy, approval from policy, approval
  // from the provider's mark, DLP. A skill gets an error for each, with no preview, since it can't
  // approve anything.
  struct Case {
    std::string slug, tool;
    Json args;
    std::string error;
  };
  checker_->decisions["fake/banned"] = ToolDecision::kBlocked;
  const std::vector<Case> cases = {
      {"nope", "x", nullptr, "server \"nope\" not found"},
      {"fake", "banned", nullptr, "tool \"banned\" on server \"fake\" is denied by policy"},
      {"fake", "wipe", nullptr,
       "tool \"wipe\" on server \"fake\" requires approval and cannot be auto-approved from "
       "inside a skill; call execute_tool for it directly to approve it"},
      {"memory", "forget", nullptr,
       "tool \"forget\" on server \"memory\" requires approval and cannot be auto-approved from "
       "inside a skill; call execute_tool for it directly to approve it"},
      {"fake", "read", Json{{"q", "x"}}, "secret in input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + "/" + c.tool);
    auto r = g->DispatchSkillToolCall(ctx_, c.slug, c.tool, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // None of the refused calls got as far as the provider, not even the last one, which passed
  // policy and was stopped by the input scan.
  EXPECT_TRUE(fake_->Calls().empty());
  // No existence test for skills; the provider's own error result is a result.
  fake_->on_call = [](const provider::ToolCall&) -> base::Result<mcp::CallToolResult> {
    return mcp::ErrorResult("tool failed");
  };
  // The scanner is shared with the running gateway, so this takes effect at once. Left on refuse,
  // it would end the next call before the provider is asked.
  dlp->input = {.Action = "allow"};
  // The provider's own error result comes back to the skill as a result; only refusals decided by
  // the gateway turn into errors.
  ASSERT_OK_AND_ASSIGN(auto own, g->DispatchSkillToolCall(ctx_, "fake", "unlisted", nullptr));
  EXPECT_TRUE(own.is_error);
  EXPECT_EQ(OnlyText(own), "tool failed");
  ASSERT_OK_AND_ASSIGN(auto recall, g->DispatchSkillToolCall(ctx_, "memory", "recall", nullptr));
  EXPECT_FALSE(recall.is_error);
  // One record for "unlisted" and one for "recall". The five refused calls before them left none.
  EXPECT_EQ(reporter_->Reports().size(), 2u);
}

TEST_F(RoadTest, UnknownMetaToolIsAnErrorResult) {
  auto g = Make();
  // One letter away from a real name. An unknown tool is answered inside a result, so the agent
  // can read the text and correct itself.
  ASSERT_OK_AND_ASSIGN(auto r, g->HandleToolCall(ctx_, {.name = "execute_tools"}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(OnlyText(r), "unknown tool: execute_tools");
}

TEST_F(RoadTest, ToolsListShowsTheMetaToolsByName) {
  auto g = Make();
  // The session's sender accepts and drops whatever is sent to it, because the test reads the
  // reply that Handle returns.
  auto session = std::make_shared<mcp::ServerSession>([](const Json&) { return base::Ok(); });
  g->MCPServer().AttachSession(session);
  auto reply =
      g->MCPServer().Handle(ctx_, session, mcp::MakeRequest(1, "tools/list", Json::object()));
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> names;
  for (const auto& t : (*reply)["result"]["tools"]) names.push_back(t["name"]);
  // The comparison is exact and depends on order, so a new meta tool has to be added here in its
  // sorted place. The providers' own tools do not appear; they are reached through execute_tool.
  EXPECT_EQ(names, (std::vector<std::string>{"confirm_action", "describe_tools", "execute_tool",
                                             "help", "list_servers", "list_tools",
                                             "reconnect_server", "search_tools"}));
  g->MCPServer().DetachSession(session);
}

TEST_F(RoadTest, InitializeTellsTheTrimmedClientNameAndKeepsInstructions) {
  std::vector<std::string> seen;
  // The observer writes into "seen" by reference. The vector is declared before the gateway and so
  // outlives it.
  auto g = Make({WithClientInfoObserver([&](std::string_view n) { seen.emplace_back(n); })});
  for (const char* name : {"  claude-code \n", "   ", ""}) {
    // A new session for every name, since a client initializes a session once.
    auto session = std::make_shared<mcp::ServerSession>([](const Json&) { return base::Ok(); });
    auto reply = g->MCPServer().Handle(
        ctx_, session,
        mcp::MakeRequest(1, "initialize",
                         Json{{"protocolVersion", "2025-06-18"},
                              {"capabilities", Json::object()},
                              {"clientInfo", {{"name", name}, {"version", "1"}}}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["result"]["serverInfo"]["name"], "Kestrova Gateway");
    EXPECT_EQ((*reply)["result"]["serverInfo"]["version"], "0.1.0");
    // The expected text is computed from the same manager, so this checks that the gateway passes
    // the right inputs on, not the wording itself.
    EXPECT_EQ((*reply)["result"]["instructions"],
              InstructionsFor(EnabledServersFrom(*mgr_), false, NativeView()));
  }
  // Three clients connected and one name was told: the padded one, trimmed. A name that is blank
  // or empty after trimming is not reported.
  EXPECT_EQ(seen, std::vector<std::string>{"claude-code"});
}

}  // namespace
}  // namespace kestrova::gateway
