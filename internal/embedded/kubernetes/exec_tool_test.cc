// exec_in_pod against the fake API server's exec, with kubectl exec on the
// same pod as the oracle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class ExecToolTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    KubeToolsTest::SetUp();
    Call made = call("run_pod", {{"namespace", "default"}, {"name", "web"}, {"image", "busybox"}});
    ASSERT_FALSE(made.is_error) << made.text;
  }
  json exec(json args) {
    args["namespace"] = "default";
    if (!args.contains("name")) args["name"] = "web";
    Call c = call("exec_in_pod", args);
    EXPECT_FALSE(c.is_error) << c.text;
    return c.is_error ? json() : json::parse(c.text);
  }
};

TEST_F(ExecToolTest, StandardInputToCat) {
  json got = exec({{"command", {"cat"}}, {"stdin", "hi"}});
  EXPECT_EQ(got, json({{"exit_code", 0}, {"stderr", ""}, {"stdout", "hi"}, {"timed_out", false}}));
  lib::testing::WriteFile(dir_->Path() / "hi", "hi");
  lib::testing::ScopedEnv ws(std::map<std::string, std::optional<std::string>>{
      {"KUBECTL_REMOTE_COMMAND_WEBSOCKETS", "true"}});
  EXPECT_EQ(kubectl("exec -i web -- cat <" + (dir_->Path() / "hi").string()), got["stdout"]);
}

TEST_F(ExecToolTest, NonZeroExitIsASuccess) {
  json got = exec({{"command", {"sh", "-c", "echo out; echo err >&2; exit 3"}}});
  EXPECT_EQ(
      got,
      json({{"exit_code", 3}, {"stderr", "err\n"}, {"stdout", "out\n"}, {"timed_out", false}}));
}

TEST_F(ExecToolTest, TimeLimitGives124) {
  json got = exec({{"command", {"sleep", "30"}}, {"timeout_seconds", 2}});
  EXPECT_EQ(got, json({{"error", "command did not finish within 2s"},
                       {"exit_code", 124},
                       {"stderr", ""},
                       {"stdout", ""},
                       {"timed_out", true}}));
}

TEST_F(ExecToolTest, TTYLeavesStderrEmpty) {
  json got = exec({{"command", {"sh", "-c", "echo err >&2"}}, {"tty", true}});
  EXPECT_EQ(got["stderr"], "");
  EXPECT_EQ(got["stdout"], "err\r\n");
  ASSERT_OK_AND_ASSIGN(json log, api_->Requests());
  EXPECT_EQ(log.back()["query"],
            "command=sh&command=-c&command=echo+err+%3E%262&stdout=true&tty=true");
}

TEST_F(ExecToolTest, EachStreamIsCapped) {
  json got = exec({{"command", {"sh", "-c", "head -c 2M /dev/zero; echo e >&2"}}});
  std::string want(1 << 20, '\0');
  want += "\n[truncated 1048576 bytes]";
  EXPECT_EQ(got["stdout"], want);
  EXPECT_EQ(got["stderr"], "e\n");
  EXPECT_EQ(got["exit_code"], 0);
}

TEST_F(ExecToolTest, Refusals) {
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {{{"namespace", "default"}, {"name", "web"}, {"command", json::array()}},
       "missing required argument: command"},
      {{{"namespace", "default"}, {"command", {"true"}}}, "missing required argument: name"},
      {{{"namespace", "default"}, {"name", "nope"}, {"command", {"true"}}},
       "exec failed: pods \"nope\" not found"},
      {{{"namespace", "default"}, {"name", "web"}, {"container", "other"}, {"command", {"true"}}},
       "exec failed: container other is not valid for pod web"},
  };
  for (const Case& c : cases) {
    Call got = call("exec_in_pod", c.args);
    EXPECT_TRUE(got.is_error) << c.args;
    EXPECT_EQ(got.text, c.text) << c.args;
  }
}

TEST_F(ExecToolTest, Preview) {
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "exec_in_pod",
                            {{"namespace", "default"}, {"name", "web"}, {"command", {"ls", "-l"}}}),
            "Execute [ls -l] in pod default/web");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
