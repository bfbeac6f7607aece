// The tool and mcp commands without a gateway: argument checks that come
// before any sign-in, the result printer, the policy report of a cached
// bundle, and the smoke test's choices, classes and report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal.h"
#include "cli/smoke.h"
#include "cli/testkit/test_tree.h"
#include "internal/policy/bundle.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row has to fail on its arguments alone, which pins the order inside the commands: checks
// first, bootstrap second. A check moved below the bootstrap would show up here as a different
// error.
TEST(ToolsCmdTest, ArgumentsAreCheckedBeforeAnySignIn) {
  struct Case {
    std::vector<std::string> args;
    // A part of the error output, not all of it. Rows that end in ": " leave the parser's own
    // wording open.
    std::string want;
  } cases[] = {
      {{"tools", "call", "shell", "shell_exec", "[1]"},
       "invalid JSON args: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {{"tools", "call", "shell", "shell_exec", "7"}, "invalid JSON args: json: cannot unmarshal"},
      {{"tools", "call", "shell", "shell_exec", "{broken"}, "invalid JSON args: "},
      {{"mcp", "call", "docker", "list_containers", "[]"}, "invalid JSON args: "},
      {{"tools", "test-policy", "shell", "shell_exec", "{\"a\":1}"},
       "invalid JSON attrs (must be a flat string map): "},
      {{"tools", "test-policy", "shell", "shell_exec", "nope"},
       "invalid JSON attrs (must be a flat string map): "},
      {{"mcp", "list", "extra"}, "unknown command \"extra\" for \"kestrova mcp list\""},
      {{"tools", "describe", "only-one"}, "accepts 2 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    Ran r = RunTree(c.args);
    EXPECT_FALSE(r.ok);
    // The last argument is the one that differs between most rows, so it labels a failure.
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.args.back();
    // Nothing got as far as the sign-in or the bootstrap.
    EXPECT_THAT(r.err, Not(HasSubstr("bootstrap"))) << c.args.back();
    EXPECT_THAT(r.err, Not(HasSubstr("auth token"))) << c.args.back();
  }
}

// Covers three kinds of content: text that is JSON is indented with sorted keys and with <, > and
// & escaped, other text is printed as it stands, and non-text content is printed as its own JSON
// object.
TEST(ToolsCmdTest, PrintToolResult) {
  mcp::CallToolResult r;
  // The last number is above the signed 64-bit maximum of 9223372036854775807, so it shows that
  // large integers keep every digit instead of turning into a rounded floating-point value.
  r.content.push_back(mcp::TextContent(R"({"b": [1, 2.5, 10000000000000000000], "a": "<x&y>"})"));
  r.content.push_back(mcp::TextContent("not json {"));
  // Here the keys come out in the order given, type before data, unlike the sorted keys of the
  // JSON text above.
  r.content.push_back(mcp::ContentFromJson(
      mcp::Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}));
  std::ostringstream out;
  Command cmd;
  cmd.SetOut(&out);
  printToolResult(cmd, r);
  EXPECT_EQ(out.str(),
            "{\n  \"a\": \"\\u003cx\\u0026y\\u003e\",\n  \"b\": [\n    1,\n    2.5,\n"
            "    10000000000000000000\n  ]\n}\n"
            "not json {\n"
            "{\n  \"type\": \"image\",\n  \"data\": \"AAAA\",\n  \"mimeType\": \"image/png\"\n}\n");
}

// Neither a missing nor an unreadable bundle is a command failure: both runs succeed and carry the
// denial in their output.
TEST(PolicyCmdTest, CachedPolicyOfAMissingOrBrokenBundle) {
  // Relies on there being no docker bundle in the cache folder yet, so it has to run before the
  // file is written below.
  Ran missing = RunTree({"tools", "test-cached-policy", "docker", "list_containers"});
  ASSERT_TRUE(missing.ok) << missing.err;
  EXPECT_THAT(missing.out, HasSubstr("  exists:    false\n"));
  // The report must stop after "exists" when there is no file.
  EXPECT_THAT(missing.out, Not(HasSubstr("parseable")));
  EXPECT_THAT(missing.out, HasSubstr("RESULT: DENIED (bundle not usable)\n"));

  ASSERT_OK_AND_ASSIGN(config::Config cfg, loadConfig());
  // Built from the same config the command loads. The file name has to agree with the one the
  // bundle store derives from the slug, or the second run would again find nothing.
  std::string path =
      policy::BundleCacheDir(cfg.Product, cfg.Environment) + "/policy-bundle-docker.bin";
  lib::testing::WriteFile(path, "not a signed bundle");
  Ran broken = RunTree({"tools", "test-cached-policy", "docker", "list_containers"});
  ASSERT_TRUE(broken.ok) << broken.err;
  // The text after "error:" is left open, so the decoder may change its wording.
  EXPECT_THAT(broken.out, HasSubstr("  exists:    true\n  parseable: false\n  error:     "));
  EXPECT_THAT(broken.out, HasSubstr("RESULT: DENIED (bundle not usable)\n"));
  // Brings back the state without a bundle that the first half starts from.
  std::filesystem::remove(path);
}

// The rows also pin precedence: "token expired after timeout" fits two classes and must count as
// unauthorized. Codes such as 4031 and 4000 must not be taken for the three-digit ones inside
// them.
TEST(SmokeTest, ClassifyFailure) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"upstream answered 403", "unauthorized/expired"},
      {"HTTP 401: nope", "unauthorized/expired"},
      {"code 4031 from upstream", "error"},
      {"context deadline exceeded", "timeout"},
      {"HTTP 504 gateway", "timeout"},
      {"HTTP 404 not found", "connection"},
      {"failed to initialize session", "connection"},
      {"token expired after timeout", "unauthorized/expired"},
      {"Forbidden", "unauthorized/expired"},
      {"something else 4000", "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyFailure(c.text), c.want) << c.text;
  EXPECT_TRUE(hasStatusCode("403", "403"));
  // Both numbers contain 403 but have further digits next to it, so neither counts.
  EXPECT_FALSE(hasStatusCode("14030 then 4031", "403"));
  // The search must go on after the embedded match in 14030; the full stop then ends a code that
  // stands alone.
  EXPECT_TRUE(hasStatusCode("14030 then 403.", "403"));
  // Surrounding blanks go as well as the later lines.
  EXPECT_EQ(firstLine("  one  \n two\n"), "one");
}

// Selection first filters, then compares risk. "write" is no read and "c" needs an argument, so
// both drop out despite risk 0; "a" is then chosen although "b", with equal risk, is listed before
// it.
TEST(SmokeTest, ProbeToolChoice) {
  EXPECT_EQ(selectProbeTool({{.Name = "write", .Crud = "create", .Risk = 0},
                             {.Name = "b", .Crud = "READ", .Risk = 1},
                             {.Name = "a", .Crud = "read", .Risk = 1},
                             {.Name = "c", .Crud = "read", .Risk = 0, .RequiredArgs = {"id"}}})
                .tool_or_reason,
            "a");
  // One string field serves both outcomes: the tool's name when found is true, otherwise the
  // reason shown to the user.
  ProbeChoice none = selectProbeTool({{.Name = "w", .Crud = "update"}});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.tool_or_reason,
            "no safe read-only probe tool (need crud_operation:read with no required args)");
  // Candidates join two lists by tool name. "put" drops out because it updates, and "undescribed"
  // because no schema says which arguments it requires.
  auto candidates =
      readProbeCandidates({{.ToolName = "get", .CrudOperation = "read", .RiskLevel = 2},
                           {.ToolName = "put", .CrudOperation = "update"},
                           {.ToolName = "undescribed", .CrudOperation = "read"}},
                          {{.ToolName = "get", .InputSchema = R"({"required":["id",""]})"}});
  // An assertion that stops the test, since the lines below index the first element.
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].Name, "get");
  EXPECT_EQ(candidates[0].Risk, 2);
  // The empty name in ["id",""] is dropped, leaving one required argument.
  EXPECT_EQ(candidates[0].RequiredArgs, std::vector<std::string>{"id"});
}

// A backend whose answers depend only on the slug, so that each server stands for one outcome, and
// which records the calls that reach it.
class FakeBackend final : public SmokeBackend {
 public:
  lib::base::Result<std::vector<ProbeCandidate>> Candidates(const Context&,
                                                            const std::string& slug) override {
    // Longer than the report's detail limit, so that the cut can be checked.
    if (slug == "broken") return lib::base::Fail(std::string(300, 'x'));
    if (slug == "writes") return std::vector<ProbeCandidate>{{.Name = "w", .Crud = "create"}};
    return std::vector<ProbeCandidate>{{.Name = "ping", .Crud = "read"}};
  }
  // Deliberately unsorted, with slack twice and one embedded server, to exercise sorting, removal
  // of duplicates and the skip.
  lib::base::Result<std::vector<SmokeServer>> ConnectedServers(const Context&) override {
    return std::vector<SmokeServer>{
        {"slack", "remote"}, {"broken", "remote"},  {"writes", "remote"}, {"jira", "remote"},
        {"slack", "remote"}, {"local", "embedded"}, {"atlas", "remote"}};
  }
  lib::base::Result<mcp::CallToolResult> Execute(const Context& ctx, const std::string& slug,
                                                 const std::string&, const mcp::Json&) override {
    // Recorded before the outcome is chosen, so failing calls are counted too.
    executed.push_back(slug);
    had_deadline.push_back(ctx.Deadline().has_value());
    // This is a call that fails outright, while the next slug returns a result marked as an error;
    // the run has to report both as failures.
    if (slug == "jira") return lib::base::Fail("HTTP 401: token expired");
    if (slug == "atlas") return mcp::ErrorResult("upstream 503\nsecond line with 403");
    return mcp::TextResult("pong");
  }
  std::vector<std::string> executed;
  // Runs parallel to executed, with one entry per call.
  std::vector<bool> had_deadline;
};

// An empty slug list selects the connected servers: seven entries with slack twice become six
// results in slug order.
TEST(SmokeTest, RunAndReport) {
  FakeBackend backend;
  ASSERT_OK_AND_ASSIGN(auto results,
                       runMcpSmoke(Context::Background(), backend, {}, std::chrono::seconds(15)));
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r.Slug);
  EXPECT_EQ(order,
            (std::vector<std::string>{"atlas", "broken", "jira", "local", "slack", "writes"}));
  EXPECT_EQ(results[0].Status, SmokeStatus::kFail);
  // The class reads the whole text, the detail only its first line.
  EXPECT_EQ(results[0].Reason, "unauthorized/expired: upstream 503");
  // A server whose tools cannot be listed is skipped, not failed, because no probe was made.
  EXPECT_EQ(results[1].Status, SmokeStatus::kSkip);
  // The 300 characters are cut to 177 plus three dots, 180 in all.
  EXPECT_EQ(results[1].Reason, "could not list tools: " + std::string(177, 'x') + "...");
  EXPECT_EQ(results[2].Reason, "unauthorized/expired: HTTP 401: token expired");
  EXPECT_EQ(results[3].Reason,
            "local/embedded provider — not tool-router-backed, so it has no probeable tool index");
  EXPECT_EQ(results[4].Status, SmokeStatus::kOK);
  EXPECT_EQ(results[4].Tool, "ping");
  EXPECT_EQ(results[5].Reason,
            "no safe read-only probe tool (need crud_operation:read with no required args)");
  // Skipped servers must never reach Execute: broken, local and writes are absent.
  EXPECT_EQ(backend.executed, (std::vector<std::string>{"atlas", "jira", "slack"}));
  EXPECT_EQ(backend.had_deadline, (std::vector<bool>{true, true, true}));

  std::ostringstream out, err;
  Command cmd;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  // The return value is the number of failures, here atlas and jira; the three skips do not add to
  // it.
  EXPECT_EQ(printSmokeReport(cmd, results, false), 2);
  EXPECT_THAT(out.str(), HasSubstr("RESULT  SERVER  TOOL  DETAIL"));
  EXPECT_EQ(err.str(), "\n[smoke] 6 server(s): 1 OK, 2 FAIL, 3 SKIP\n");
}

// Requested slugs keep their order and their duplicates, unlike the connected list: ghost, slack,
// ghost gives three results. Only slack is executed, which is why one deadline entry is expected.
TEST(SmokeTest, RequestedSlugsAndNoTimeout) {
  FakeBackend backend;
  ASSERT_OK_AND_ASSIGN(
      auto results, runMcpSmoke(Context::Background(), backend, {"ghost", "slack", "ghost"}, {}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Reason,
            "not a connected remote server (embedded/local providers are not probed)");
  EXPECT_EQ(results[2].Reason, results[0].Reason);
  EXPECT_EQ(backend.had_deadline, std::vector<bool>{false}) << "a time-out of 0 sets no limit";

  std::ostringstream out, err;
  Command cmd;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  EXPECT_EQ(printSmokeReport(cmd, {}, true), 0);
  // An empty result list must still be a JSON array, not null or no output.
  EXPECT_EQ(out.str(), "[]\n");
  EXPECT_EQ(err.str(), "\n[smoke] 0 server(s): 0 OK, 0 FAIL, 0 SKIP\n");
  // Clears the first report, so that the comparison sees only the second.
  out.str("");
  printSmokeReport(cmd, {results[1]}, true);
  // A result that is OK has no reason key at all, rather than an empty one.
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"slug\": \"slack\",\n    \"status\": \"OK\",\n"
            "    \"tool\": \"ping\"\n  }\n]\n");
}

}  // namespace
}  // namespace kestrova::cli
