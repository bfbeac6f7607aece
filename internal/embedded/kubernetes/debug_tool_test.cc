// debug_pod against the fake, whose debug containers run, crash, wait on an
// image pull or report nothing according to their image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives debug_pod as a tool call and checks both the text returned and the requests the fake API
// logged. SetUp creates the pod default/web, debug() aims each call at it, and updates() picks the
// writes to its ephemeral containers out of the log. Most expectations compare exact text, so a
// change of wording in the tool has to be made here too.
class DebugToolTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    KubeToolsTest::SetUp();
    // The pod's only container is also called web, which is why the tests can use web as a target.
    Call made =
        call("run_pod", {{"namespace", "default"}, {"name", "web"}, {"image", "distroless"}});
    ASSERT_FALSE(made.is_error) << made.text;
  }
  // args is a copy, so the case tables stay as written; a namespace or name passed in would be
  // overwritten.
  Call debug(json args) {
    args["namespace"] = "default";
    args["name"] = "web";
    return call("debug_pod", args);
  }
  // The requests that changed the pod's ephemeral containers.
  std::vector<json> updates() {
    std::vector<json> out;
    auto log = api_->Requests();
    EXPECT_TRUE(log.has_value());
    // Method and path must both match, which leaves out the reads made while polling.
    for (const json& r : *log)
      if (r["method"] == "PUT" &&
          r["path"] == "/api/v1/namespaces/default/pods/web/ephemeralcontainers")
        out.push_back(r);
    return out;
  }
};

TEST_F(DebugToolTest, RunningAtOnce) {
  Call got = debug({{"target", "web"}});
  ASSERT_FALSE(got.is_error) << got.text;
  json r = json::parse(got.text);
  const std::string name = r["container"];
  // The name is random, so its shape is checked first and the value is then reused in the expected
  // result.
  EXPECT_THAT(name, MatchesRegex("debugger-[0-9a-f]{8}"));
  // Comparing the whole object also proves that no exec key appears when no command was given.
  EXPECT_EQ(r, json({{"container", name},
                     {"image", "busybox:1.36"},
                     {"note", "Ephemeral container " + name +
                                  " is running in default/web. It cannot be removed and will live "
                                  "until the pod is replaced."},
                     {"pod", "default/web"},
                     {"state", "running"},
                     {"target", "web"}}));
  std::vector<json> puts = updates();
  ASSERT_EQ(puts.size(), 1u);
  json sent = json::parse(puts[0]["body"].get<std::string>());
  EXPECT_EQ(sent["spec"]["ephemeralContainers"],
            json::array({{{"command", {"sh", "-c", "sleep infinity"}},
                          {"image", "busybox:1.36"},
                          {"imagePullPolicy", "IfNotPresent"},
                          {"name", name},
                          {"targetContainerName", "web"},
                          {"terminationMessagePolicy", "File"}}}));
  // A resourceVersion in the body shows that the update was built on the pod as read.
  EXPECT_FALSE(sent["metadata"]["resourceVersion"].get<std::string>().empty());
}

// The crash case ends on its terminated state without using up the wait. The other two run to the
// deadline, so they ask for 1 second instead of the default 30.
TEST_F(DebugToolTest, ContainerThatNeverRuns) {
  struct Case {
    json args;
    std::string cause;
  } cases[] = {
      {{{"image", "crash"}}, "it terminated immediately (reason \"Error\", exit code 1)"},
      {{{"image", "nopull"}, {"wait_seconds", 1}},
       "it did not reach Running within 1s \u2014 waiting: ErrImagePull (failed to pull image "
       "\"nopull\": not found)"},
      {{{"image", "silent"}, {"wait_seconds", 1}},
       "it did not reach Running within 1s \u2014 no status reported yet"},
  };
  for (const Case& c : cases) {
    Call got = debug(c.args);
    EXPECT_TRUE(got.is_error);
    EXPECT_THAT(
        got.text,
        MatchesRegex("debug container debugger-[0-9a-f]{8} was added to default/web but .*"));
    EXPECT_THAT(got.text, HasSubstr(" but " + c.cause +
                                    ". It cannot be removed; check `get_pod` for its status (image "
                                    "pull failures show up here)."));
  }
}

TEST_F(DebugToolTest, CommandRunsInTheDebugContainer) {
  // A command that exits with 4 is still a successful call; only exec.exit_code tells of it.
  Call got = debug({{"command", {"sh", "-c", "echo hi; exit 4"}}});
  ASSERT_FALSE(got.is_error) << got.text;
  json r = json::parse(got.text);
  EXPECT_EQ(r["exec"],
            json({{"exit_code", 4}, {"stderr", ""}, {"stdout", "hi\n"}, {"timed_out", false}}));
  auto log = api_->Requests();
  ASSERT_TRUE(log.has_value());
  // The exec is the last request logged, and its query has to name the debug container and not
  // web.
  EXPECT_THAT(log->back()["query"].get<std::string>(),
              HasSubstr("container=" + r["container"].get<std::string>()));

  // 2M is 2097152 bytes: the first 1048576 are kept and the other 1048576 are counted in the
  // truncation note.
  Call big = debug({{"command", {"head", "-c", "2M", "/dev/zero"}}});
  ASSERT_FALSE(big.is_error) << big.text.substr(0, 200);
  EXPECT_EQ(json::parse(big.text)["exec"]["stdout"],
            std::string(1 << 20, '\0') + "\n[truncated 1048576 bytes]");
}

TEST_F(DebugToolTest, MissingTargetChangesNothing) {
  Call got = debug({{"target", "db"}});
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text,
            "pod default/web has no container \"db\" (containers: [web]); a debug container "
            "targeting a missing one never starts");
  // The refusal has to come before any write, as an added container could not be taken out again.
  EXPECT_TRUE(updates().empty());
}

TEST_F(DebugToolTest, Preview) {
  // The text comes from the arguments, so the pod named here need not be the one SetUp created.
  EXPECT_EQ(
      p_->PreviewTool(base::Context::Background(), "debug_pod",
                      {{"namespace", "ns"}, {"name", "web"}, {"target", "app"}, {"image", ""}}),
      "Attach an ephemeral debug container (busybox:1.36) to pod ns/web, sharing the process "
      "namespace of container app "
      "\u2014 this cannot be undone without replacing the pod");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
