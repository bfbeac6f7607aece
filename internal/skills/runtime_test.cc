/*
 * These tests run short skills through Runtime::Execute and compare the outcome as plain text.
 * Text folds a success or a failure into one string, so a single table can hold both results and
 * error messages. Tool calls end in a fake ToolDispatcher, which stands in for the gateway and
 * either answers from a table, refuses, or signals that a step has reached it. Tests that call no
 * tool pass a null dispatcher.
 */
#include "internal/skills/runtime.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::skills {
namespace {

using lib::base::Context;
using mcp::Json;
using ::testing::HasSubstr;

// Records each call and answers from a table keyed by "slug/tool"; a call
// without an answer is refused with an error, as the gateway refuses.
class FakeDispatcher final : public ToolDispatcher {
 public:
  // Holds the arguments as JSON, not as text, so a test can check the number type a tool receives.
  struct Call {
    std::string slug, tool;
    Json args;
  };
  std::map<std::string, mcp::CallToolResult> answers;
  // Filled without a lock, so this fake suits tests that make one run at a time.
  std::vector<Call> calls;

  Result<mcp::CallToolResult> DispatchSkillToolCall(const Context&, const std::string& slug,
                                                    const std::string& tool, Json args) override {
    // Recorded before the lookup, so a refused call counts too; the refusal test relies on that
    // when it expects exactly one call.
    calls.push_back({slug, tool, args});
    auto it = answers.find(slug + "/" + tool);
    if (it == answers.end())
      return lib::base::Fail("tool " + tool +
                             " requires approval and cannot be called from a skill");
    return it->second;
  }
};

// The skill goes to Execute without passing through Validate, so one-letter names such as "k",
// which Validate would refuse as too short, work here.
SkillDef Skill(std::string name, std::vector<StepDef> steps, std::vector<std::string> env = {}) {
  return {.Name = std::move(name), .Env = std::move(env), .Steps = std::move(steps)};
}

std::string Text(const Result<mcp::CallToolResult>& r) {
  if (!r) return "error: " + r.error().Message();
  return r->content.empty() ? "<none>" : r->content[0].text;
}

// A returned string becomes the text as it is, any other value its compact JSON with sorted keys.
// A step without a return gives an empty text. Dict keys that are not strings are turned into
// strings, so 1 becomes "1" and 2.5 becomes "2.5".
TEST(Runtime, ResultTexts) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {R"(return {"b": 1, "a": [1, 2]})", R"({"a":[1,2],"b":1})"},
      {R"(return "plain words")", "plain words"},
      {"x = 1", ""},
      {R"(return {"h": "<a&b>", 1: True, 2.5: None})",
       R"({"1":true,"2.5":null,"h":"\u003ca\u0026b\u003e"})"},
      {"return 123456789012345678901234567890", "123456789012345678901234567890"},
      {"return (1, 2.5)", "[1,2.5]"},
      {"return len", "<built-in function len>"},
      {"return float('nan')", "error: marshal result: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Runtime rt(nullptr, {});
    EXPECT_EQ(
        Text(rt.Execute(Context::Background(), Skill("k", {{.ID = "s", .Code = c.code}}), nullptr)),
        c.want)
        << c.code;
  }
}

// A finished step can be read in two ways, as steps["fetch"] and as the bare name fetch. With n =
// 41 the first step gives 42, and the report reads it once through each.
TEST(Runtime, LaterStepsSeeEarlierValuesFrozen) {
  Runtime rt(nullptr, {});
  SkillDef s =
      Skill("two", {{.ID = "fetch", .Code = R"(return {"n": inputs["n"] + 1})"},
                    {.ID = "report", .Code = R"(return [steps["fetch"]["n"], fetch["n"]])"}});
  EXPECT_EQ(Text(rt.Execute(Context::Background(), s, Json{{"n", 41}})), "[42,42]");

  // Execute takes the skill as an argument, so the edited step applies to the next run. Its write
  // to fetch must fail, or a later step could change what an earlier one returned.
  s.Steps[1].Code = R"(fetch["extra"] = 1)";
  EXPECT_THAT(Text(rt.Execute(Context::Background(), s, Json{{"n", 1}})),
              ::testing::AllOf(::testing::StartsWith("error: step report: "), HasSubstr("frozen")));
}

// A tool's text is read as JSON where it starts with a JSON value: the pods text becomes a dict
// that can be indexed, and "42 items" becomes the number 42 with the rest dropped. "no pods here"
// stays a string. An error result hands its text to the step and does not fail it.
TEST(Runtime, CallToolThroughTheDispatcher) {
  auto d = std::make_shared<FakeDispatcher>();
  d->answers["kubernetes/list_pods"] = mcp::TextResult(R"({"pods": ["a", "b"]})");
  d->answers["kubernetes/plain"] = mcp::TextResult("no pods here");
  d->answers["kubernetes/count"] = mcp::TextResult("42 items");
  d->answers["kubernetes/missing"] = mcp::ErrorResult("not found");
  Runtime rt(nullptr, {});
  rt.SetDispatcher(d);
  SkillDef s = Skill("k", {{.ID = "s", .Code = R"(
r = call_tool("kubernetes", "list_pods", {"namespace": "x", "limit": 3, 7: "seven"})
return [r["pods"], call_tool("kubernetes", "plain"), call_tool("kubernetes", "count"),
        call_tool("kubernetes", "missing")])"}});
  EXPECT_EQ(Text(rt.Execute(Context::Background(), s, nullptr)),
            R"([["a","b"],"no pods here",42,"not found"])");
  ASSERT_EQ(d->calls.size(), 4u);
  // Whole numbers reach tools as an agent's JSON numbers do: as doubles.
  EXPECT_TRUE(d->calls[0].args["limit"].is_number_float());
  // The integer key 7 reaches the tool as the JSON key "7".
  EXPECT_EQ(d->calls[0].args["7"], "seven");
}

TEST(Runtime, RefusalsAndMissingDispatcherFailTheStep) {
  Runtime none(nullptr, {});
  // The second step would return 1, so a run that went on after the failed call would show as a
  // success.
  SkillDef s = Skill("k", {{.ID = "s", .Code = R"(return call_tool("shell", "shell_exec"))"},
                           {.ID = "after", .Code = "return 1"}});
  EXPECT_THAT(Text(none.Execute(Context::Background(), s, nullptr)),
              HasSubstr("call_tool: no policy-enforcing tool dispatcher configured; refusing to "
                        "call shell/shell_exec"));

  auto d = std::make_shared<FakeDispatcher>();
  Runtime rt(d, {});
  std::string got = Text(rt.Execute(Context::Background(), s, nullptr));
  EXPECT_THAT(got, ::testing::StartsWith("error: step s: "));
  EXPECT_THAT(got, HasSubstr("call_tool: shell/shell_exec: tool shell_exec requires approval and "
                             "cannot be called from a skill"));
  EXPECT_EQ(d->calls.size(), 1u);  // the second step never ran
}

// Skill a calls b and b calls a, so the stack is [a b] when a is asked for again. The error is
// wrapped at each level, outermost first: step s, then call_skill b with step t, then the cycle.
TEST(Runtime, CallSkillNestsAndRefusesCycles) {
  std::map<std::string, SkillDef> table;
  table["a"] =
      Skill("a", {{.ID = "s", .Code = R"(return call_skill("b", {"x": inputs.get("x", 0)}))"}});
  table["b"] = Skill("b", {{.ID = "t", .Code = R"(return call_skill("a"))"}});
  table["leaf"] = Skill("leaf", {{.ID = "u", .Code = R"(return {"got": inputs["v"]})"}});
  table["root"] =
      Skill("root", {{.ID = "r", .Code = R"(return call_skill("leaf", {"v": 2})["got"])"}});
  Runtime rt(nullptr, table);
  std::string got = Text(rt.Execute(Context::Background(), table["a"], nullptr));
  EXPECT_THAT(got, HasSubstr("step s: "));
  EXPECT_THAT(got, HasSubstr("call_skill b: step t: "));
  EXPECT_THAT(got, HasSubstr("call_skill: circular dependency detected: [a b] -> a"));
  EXPECT_EQ(Text(rt.Execute(Context::Background(), table["root"], nullptr)), "2");
  // Skill c is not in the table and still runs, as Execute takes the definition itself; only
  // call_skill looks names up.
  EXPECT_THAT(Text(rt.Execute(Context::Background(),
                              Skill("c", {{.ID = "s", .Code = R"(call_skill("nope"))"}}), nullptr)),
              HasSubstr("call_skill: skill \"nope\" not found"));
}

TEST(Runtime, EnvAllowlist) {
  // An allowed variable that is not set reads as an empty text, which is why the joined result
  // ends right after the bar.
  lib::testing::ScopedEnv env({{"SKILL_TEST_VAR", "value"}, {"SKILL_TEST_UNSET", std::nullopt}});
  Runtime rt(nullptr, {});
  SkillDef s = Skill(
      "k", {{.ID = "s", .Code = R"(return env("SKILL_TEST_VAR") + "|" + env("SKILL_TEST_UNSET"))"}},
      {"SKILL_TEST_VAR", "SKILL_TEST_UNSET"});
  EXPECT_EQ(Text(rt.Execute(Context::Background(), s, nullptr)), "value|");
  s.Env = {};
  EXPECT_THAT(
      Text(rt.Execute(Context::Background(), s, nullptr)),
      HasSubstr("env: access to \"SKILL_TEST_VAR\" not allowed (not in skill env allowlist)"));
}

// from_json takes the first value and ignores what follows it, so "7 trailing words" gives 7. A
// number with an exponent, or a whole number beyond 64 bits, is refused, although a step may
// itself return a larger integer.
TEST(Runtime, JSONBuiltins) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {R"(return to_json({"b": [1, 2.5], "a": "<"}))", R"({"a":"\u003c","b":[1,2.5]})"},
      {R"(return to_json(1, 2))", "to_json: expected 1 argument, got 2"},
      {R"(return from_json('{"n": 1, "f": 1.5, "l": [true, null]}'))",
       R"({"f":1.5,"l":[true,null],"n":1})"},
      {R"(return from_json("7 trailing words"))", "7"},
      {R"(return from_json(""))", "json parse: unexpected end of JSON input"},
      {R"(return from_json("1e5"))", "invalid json number \"1e5\""},
      {R"(return from_json("99999999999999999999"))",
       "invalid json number \"99999999999999999999\""},
      {R"(return from_json("[" * 5000))", "json parse: value nested deeper than 1000 levels"},
  };
  Runtime rt(nullptr, {});
  for (const auto& c : cases) {
    EXPECT_THAT(
        Text(rt.Execute(Context::Background(), Skill("k", {{.ID = "s", .Code = c.code}}), nullptr)),
        HasSubstr(c.want))
        << c.code;
  }
}

// One million iterations overrun the default budget of 100000 interpreter steps. The two loops of
// 30000 each fit, and the second must not be charged for the first.
TEST(Runtime, StepBudgetIsPerStepAndFresh) {
  Runtime rt(nullptr, {});
  SkillDef s = Skill("k", {{.ID = "spin", .Code = "for i in range(1000000):\n    pass"}});
  EXPECT_THAT(Text(rt.Execute(Context::Background(), s, nullptr)),
              HasSubstr("Starlark computation cancelled: too many steps"));
  SkillDef small = Skill("k", {{.ID = "a", .Code = "for i in range(30000):\n    pass"},
                               {.ID = "b", .Code = "for i in range(30000):\n    pass\nreturn 1"}});
  EXPECT_EQ(Text(rt.Execute(Context::Background(), small, nullptr)), "1");
}

// A step blocked in a tool call sees no cancel; a step computing does.
class BlockingDispatcher final : public ToolDispatcher {
 public:
  lib::testing::Notification entered;
  Result<mcp::CallToolResult> DispatchSkillToolCall(const Context&, const std::string&,
                                                    const std::string&, Json) override {
    entered.Notify();
    return mcp::TextResult("ok");
  }
};

TEST(Runtime, ContextEndCancelsAComputingStep) {
  auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
  auto d = std::make_shared<BlockingDispatcher>();
  // With max_steps 0 the step budget does not end the loop, so the cancel is what stops it.
  Runtime rt(d, {}, /*max_steps=*/0);
  SkillDef s = Skill("k", {{.ID = "spin", .Code = R"(call_tool("x", "y")
for i in range(100000000):
    pass)"}});
  std::thread canceller([&, c = cancel] {
    // Waits until the step is inside the tool call, so the cancel hits a run in progress and not
    // one that has yet to start. The one-minute bound keeps the thread from waiting forever if the
    // call never comes.
    d->entered.WaitFor(std::chrono::minutes(1));
    c();
  });
  std::string got = Text(rt.Execute(ctx, s, nullptr));
  canceller.join();
  EXPECT_THAT(got, HasSubstr("Starlark computation cancelled: context canceled"));

  // Already ended: the first step does not run at all.
  EXPECT_THAT(Text(rt.Execute(ctx, Skill("k", {{.ID = "s", .Code = "return 1"}}), nullptr)),
              HasSubstr("context canceled"));
}

TEST(Runtime, SyntaxErrorNamesTheStepFileAndLine) {
  Runtime rt(nullptr, {});
  SkillDef s = Skill("k", {{.ID = "broken", .Code = "x = 1\ny = 2\nz = = 3"}});
  EXPECT_THAT(Text(rt.Execute(Context::Background(), s, nullptr)), HasSubstr("broken.star:4:"));
}

TEST(Runtime, InputsAndWhileAreStrict) {
  Runtime rt(nullptr, {});
  EXPECT_THAT(
      Text(rt.Execute(Context::Background(),
                      Skill("k", {{.ID = "s", .Code = R"(return inputs["missing"])"}}), nullptr)),
      HasSubstr("key \"missing\" not in dict"));
  EXPECT_THAT(Text(rt.Execute(Context::Background(),
                              Skill("k", {{.ID = "s", .Code = "while True:\n    pass"}}), nullptr)),
              HasSubstr("while"));
  // A binary value has no Starlark counterpart, so the run fails while converting the inputs,
  // before any step.
  EXPECT_THAT(Text(rt.Execute(Context::Background(), Skill("k", {{.ID = "s", .Code = "return 1"}}),
                              Json{{"bad", Json::binary({1})}})),
              HasSubstr("convert inputs: "));
}

// A line holding only spaces is not empty and is indented too: two spaces become four.
TEST(IndentCode, IndentsNonEmptyLines) { EXPECT_EQ(IndentCode("a\n\n  \nb"), "  a\n\n    \n  b"); }

}  // namespace
}  // namespace kestrova::skills
