/*
 * Runs SmokeTest against a Python fixture server whose first argument picks how it behaves, then
 * checks what comes back. Most of these tests go through smoke(), which starts a real child
 * process, and pass the raw tool texts on to ConvertTools. The fixture reports what it saw, such
 * as the client's answers or its own environment, in tool descriptions, so a tool listing is also
 * the view from inside the child. The ConvertTools and SameTools cases at the end work on literal
 * data and start no process.
 */
#include "internal/mcppackage/smoke.h"

#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::mcppackage {
namespace {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kServer = std::string(KESTROVA_TESTDATA_DIR) + "/smoke_server.py";

// The default of 60s is only an upper bound: a run returns as soon as the listing is done or has
// failed. Cases that mean to hit the time-out pass a short one, because they wait it out in full.
base::Result<SmokeOutcome> smoke(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {},
                                 std::chrono::nanoseconds timeout = 60s) {
  return SmokeTest(base::Context::Background(), kServer, args, env, timeout);
}

// Keeps list order, so comparing the result checks number and order of the tools as well as their
// names.
std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.Name);
  return out;
}

// Log lines on standard output are passed over; a ping from the server gets
// {}, anything else -32601, and the listing goes on.
TEST(SmokeTestTest, LogLinesAndServerRequests) {
  ASSERT_OK_AND_ASSIGN(SmokeOutcome got, smoke({"log"}));
  // The quotes inside the name are there for String(), which must escape them.
  EXPECT_EQ(got.server.Name, "fixture \"one\"");
  EXPECT_EQ(got.server.Version, "1.2.3");
  EXPECT_EQ(got.server.String(), R"("fixture \"one\"" 1.2.3)");
  ASSERT_OK_AND_ASSIGN(std::vector<Tool> tools, ConvertTools(got.tools));
  // Stops the test here on a wrong count, before tools[0] and tools[1] are read.
  ASSERT_EQ(names(tools), (std::vector<std::string>{"ping_answer", "other_answer"}));
  // The answers are compared as text, so the id must keep its type as well as its value: "p1"
  // comes back as a string, 7 as a number.
  EXPECT_EQ(tools[0].Description, R"({"id": "p1", "jsonrpc": "2.0", "result": {}})");
  EXPECT_EQ(
      tools[1].Description,
      R"({"error": {"code": -32601, "message": "method not found"}, "id": 7, "jsonrpc": "2.0"})");
}

TEST(SmokeTestTest, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Short only where the time-out is the expected failure. With 60s the error must come from the
    // exit or the answer itself.
    std::chrono::nanoseconds timeout;
    std::string error;
  };
  // Messages are compared whole. They begin with the executable's file name and the request that
  // went unanswered, which shows how far the exchange got.
  const Case cases[] = {
      // The id must come back as the number it was sent as.
      {"string id",
       {"string-id"},
       1s,
       "smoke_server.py did not answer initialize: no response before the smoke-test timeout"},
      {"exits at start",
       {"exit"},
       60s,
       "smoke_server.py did not answer initialize: the server exited\n"
       "server stderr (last lines):\n    fatal line 0\n    fatal line 1\n    fatal line 2"},
      // Its answers to the server's pings fill the input pipe it never reads.
      {"server that does not read",
       {"deaf"},
       2s,
       "smoke_server.py did not answer initialize: no response before the smoke-test timeout"},
      {"error answer",
       {"error"},
       60s,
       "smoke_server.py did not answer tools/list: error -32000: boom"},
      {"a 100th page with a cursor",
       {"pages", "100", "cursor"},
       60s,
       "smoke_server.py did not answer tools/list: more than 100 pages of tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_FALSE below leaves the whole test at the first case that succeeds, since got.error()
    // has no meaning then; a wrong message lets the remaining cases run.
    auto got = smoke(c.args, {}, c.timeout);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(SmokeTestTest, OneHundredPagesPass) {
  // The other side of the page limit: page 100 is allowed as long as it carries no cursor. At one
  // tool a page this gives t0 to t99.
  ASSERT_OK_AND_ASSIGN(SmokeOutcome got, smoke({"pages", "100", "last"}));
  ASSERT_EQ(got.tools.size(), 100u);
  ASSERT_OK_AND_ASSIGN(std::vector<Tool> tools, ConvertTools(got.tools));
  EXPECT_EQ(tools.front().Name, "t0");
  EXPECT_EQ(tools.back().Name, "t99");
}

TEST(SmokeTestTest, NoServerInfoLeavesNameAndVersionEmpty) {
  ASSERT_OK_AND_ASSIGN(SmokeOutcome got, smoke({"bare"}));
  EXPECT_EQ(got.server.Name, "");
  // Without a version there is no trailing blank, just the quoted empty name.
  EXPECT_EQ(got.server.String(), "\"\"");
  EXPECT_EQ(got.tools.size(), 1u);
}

// The child sees PATH, HOME and the --env entries in name order, nothing
// else, and runs in its own fresh home folder, removed afterwards.
TEST(SmokeTestTest, ChildEnvironmentIsExactlyPathHomeAndEnv) {
  // Set in the test's own process, so a child that inherited its parent's environment would show
  // it in the list below.
  lib::testing::ScopedEnv secret(
      std::map<std::string, std::optional<std::string>>{{"KESTROVA_CLIENT_SECRET", "hunter2"}});
  // ZED is written first but must arrive last, as the map sorts by name. The value "t=1" checks
  // that an equals sign within a value survives.
  ASSERT_OK_AND_ASSIGN(SmokeOutcome got, smoke({"env"}, {{"ZED", "last"}, {"AUTH0_TOKEN", "t=1"}}));
  ASSERT_OK_AND_ASSIGN(std::vector<Tool> tools, ConvertTools(got.tools));
  ASSERT_EQ(tools.size(), 1u);
  ASSERT_OK_AND_ASSIGN(json::Value seen, json::Parse(tools[0].Description));
  std::string home = seen["cwd"].get<std::string>();
  EXPECT_THAT(fs::path(home).filename().string(), StartsWith("kestrova-mcp-smoke-home-"));
  // HOME is expected to be the very folder the child reported as its working directory, so this
  // also proves that the two agree.
  EXPECT_EQ(seen["env"], json::Value({"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home,
                                      "AUTH0_TOKEN=t=1", "ZED=last"}));
  EXPECT_FALSE(fs::exists(home));
}

// A server that outlives the end of its input, with a child of its own, is
// ended with its whole group.
TEST(SmokeTestTest, StubbornServerIsKilledWithItsGroup) {
  lib::testing::TempDir dir;
  std::string pidfile = (dir.Path() / "pid").string();
  // Not ending on its own is no failure for a server: the listing still succeeds.
  ASSERT_OK_AND_ASSIGN(SmokeOutcome got, smoke({"stubborn"}, {{"PIDFILE", pidfile}}));
  EXPECT_EQ(got.tools.size(), 1u);
  pid_t grandchild = std::stoi(lib::testing::ReadFile(pidfile));
  // Reaped by its subreaper parent, which is gone too: kill finds nothing.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists, which stays true for a
    // killed one until it is reaped. Hence up to 100 waits of 50 ms, five seconds in all.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(SmokeTestTest, ExecutableThatDoesNotStart) {
  // Here the message carries the full path, not just the file name. Only its start is compared, as
  // the rest is the reason for the failed start.
  auto missing = SmokeTest(base::Context::Background(), "/nonexistent/server", {}, {}, 5s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("start /nonexistent/server: "));
}

TEST(ConvertToolsTest, Cases) {
  // A missing schema and a null one both become an empty object, a missing description is
  // accepted, and unknown keys are ignored.
  ASSERT_OK_AND_ASSIGN(std::vector<Tool> ok,
                       ConvertTools({R"({"name":"a","description":"x"})",
                                     R"({"name":"b","inputSchema":null,"extra":1})",
                                     R"({"name":"c","inputSchema":{"type":"object"}})"}));
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].InputSchema, json::Value::object());
  EXPECT_EQ(ok[1].InputSchema, json::Value::object());
  EXPECT_EQ(ok[2].InputSchema, json::Value({{"type", "object"}}));

  // Tools are counted from zero, so the second one is "tool 1".
  auto malformed = ConvertTools({R"({"name":"a"})", R"({"name":5})"});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_THAT(malformed.error().Message(), StartsWith("tool 1: "));

  auto confirm = ConvertTools({R"({"name":"rm_with_confirmation"})"});
  ASSERT_FALSE(confirm.has_value());
  EXPECT_THAT(confirm.error().Message(), HasSubstr("rm_with_confirmation"));

  // Each name is valid alone; it is the repetition within one list that fails.
  auto twice = ConvertTools({R"({"name":"a"})", R"({"name":"a"})"});
  ASSERT_FALSE(twice.has_value());
}

TEST(SameToolsTest, Cases) {
  std::vector<Tool> a = {{.Name = "x", .Description = "one"}, {.Name = "y"}};
  std::vector<Tool> reordered = {{.Name = "y"}, {.Name = "x", .Description = "one"}};
  std::vector<Tool> described = {{.Name = "x", .Description = "two"}, {.Name = "y"}};
  // Differs from a in the schema of y alone.
  std::vector<Tool> schema = a;
  schema[1].InputSchema = {{"type", "object"}};
  EXPECT_OK(SameTools(a, a));
  auto r = SameTools(a, reordered);
  ASSERT_FALSE(r.has_value());
  // Order counts: the same names in another order are a difference, printed with the first list
  // above the other.
  EXPECT_EQ(r.error().Message(), "tool names differ:\n  x, y\n  y, x");
  for (const auto* other : {&described, &schema}) {
    auto d = SameTools(a, *other);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "tool names match but descriptions or input schemas differ");
  }
}

}  // namespace
}  // namespace kestrova::mcppackage
