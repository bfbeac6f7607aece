#include "lib/proc/fake_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::lib::proc {
namespace {

using base::Context;
using ::testing::ElementsAre;

TEST(FakeRunnerTest, AnswersByPathOrNameAndRecords) {
  FakeRunner fake;
  fake.On("git", FakeRunner::Exited(0, "main\n"));
  fake.On("/opt/git", FakeRunner::Exited(2, "", "exact\n"));
  Runner& runner = fake;

  Command by_name{.path = "/usr/bin/git", .args = {"git", "branch"}};
  auto r = runner.Run(Context::Background(), by_name, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.data, "main\n");
  EXPECT_TRUE(r->state.Success());

  auto exact = runner.Run(Context::Background(), Command{.path = "/opt/git"}, {});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->state.String(), "exit status 2");
  EXPECT_EQ(exact->ExitStatus().error().Message(), "exit status 2");

  auto missing = runner.Run(Context::Background(), Command{.path = "/bin/nope"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "fork/exec /bin/nope: no such file or directory");

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].cmd.args, ElementsAre("git", "branch"));
  EXPECT_EQ(calls[2].cmd.path, "/bin/nope");
}

TEST(FakeRunnerTest, StreamsTheAnswerAndLooksUpPaths) {
  FakeRunner fake;
  fake.On("tool", [](const Context&, const Command& c, const RunOptions&) -> Result<RunResult> {
    return FakeRunner::Exited(0, "a\nb\n" + c.args.back(), "warn\n");
  });
  std::vector<std::string> lines, errs;
  OutputHandlers h{.on_stdout = ByLines([&](std::string_view l) { lines.emplace_back(l); }),
                   .on_stderr = ByLines([&](std::string_view l) { errs.emplace_back(l); })};
  auto r = fake.RunStreaming(Context::Background(), Command{.path = "tool", .args = {"tool", "c"}},
                             h, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(lines, ElementsAre("a", "b", "c"));
  EXPECT_THAT(errs, ElementsAre("warn"));
  EXPECT_TRUE(r->out.data.empty());

  fake.SetPath("tool", "/fake/bin/tool");
  EXPECT_EQ(*fake.LookPath("tool"), "/fake/bin/tool");
  EXPECT_EQ(fake.LookPath("other").error().Message(),
            "exec: \"other\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kestrova::lib::proc
