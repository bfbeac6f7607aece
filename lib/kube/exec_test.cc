// Exec against the fake API server: standard input and its end over v5, exit
// codes, a server that only speaks v4, and the Context's deadline.
#include "lib/kube/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/kubeconfig/kubeconfig.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::lib::kube {
namespace {

using base::Result;
using test::kubeapi::FakeKubeAPI;
using ::testing::HasSubstr;

const GroupVersionResource kPods{.version = "v1", .resource = "pods"};

// One fake server and one kubeconfig serve the whole suite, through the static pointers; each test
// gets a reset server, a new client and a new pod "web" from SetUp.
class ExecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    Result<std::unique_ptr<FakeKubeAPI>> api = FakeKubeAPI::Start(dir_->Path() / "kubeapi");
    ASSERT_TRUE(api.has_value()) << api.error().Message();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    api_ = api->release();
    Result<std::string> path = api_->WriteKubeconfig(dir_->Path() / "config");
    ASSERT_TRUE(path.has_value());
    kubeconfig_ = new std::string(*path);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was started in.
    delete api_;
    delete dir_;
    delete kubeconfig_;
  }
  void SetUp() override {
    ASSERT_OK(api_->Reset());
    client_ = ClientFor("token");
    // Run and several tests name this pod, so it has to exist before the test body starts.
    ASSERT_OK(client_->Create(ctx_, {.gvr = kPods, .namespace_ = "default"},
                              json::Value::parse(R"({"apiVersion":"v1","kind":"Pod",
                                "metadata":{"name":"web"},
                                "spec":{"containers":[{"name":"app","image":"busybox"}]},
                                "status":{"phase":"Running"}})")));
  }

  // `context` picks the user by the name of a kubeconfig context. The checks are EXPECT because
  // gtest's ASSERT macros need a function that returns void.
  std::unique_ptr<Client> ClientFor(const std::string& context) {
    Result<kubeconfig::Config> cfg = kubeconfig::Load({.explicit_path = *kubeconfig_});
    EXPECT_TRUE(cfg.has_value());
    Result<kubeconfig::ClientConfig> cc = kubeconfig::BuildClientConfig(*cfg, {.context = context});
    EXPECT_TRUE(cc.has_value());
    Result<std::unique_ptr<Client>> c = Client::New(FromClientConfig(*cc));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  struct Ran {
    Result<int> code;
    std::string out, err;
  };
  // Runs `command`, with `input` as standard input when given.
  Ran Run(const Client& client, std::vector<std::string> command,
          std::optional<std::string> input = std::nullopt,
          const base::Context& ctx = base::Context::Background()) {
    Ran ran{.code = 0};
    // Gives the whole input on the first call and an empty string, which means the end, on the
    // next. Exec's writer thread is the one that calls `in`; it is joined before Exec returns, so
    // these locals outlive it.
    bool sent = false;
    ExecStreams streams{
        .in = [&](const base::Context&) -> Result<std::string> {
          if (sent) return std::string();
          sent = true;
          // Reached only when `input` has a value, because the same optional sets stdin_ below.
          return *input;
        },
        .out =
            [&](std::string_view d) {
              ran.out.append(d);
              return base::Ok();
            },
        .err =
            [&](std::string_view d) {
              ran.err.append(d);
              return base::Ok();
            },
    };
    // Bounded, so that a lost end of input fails instead of hanging.
    base::ScopedContext bound(base::WithTimeout(ctx, std::chrono::seconds(20)));
    ran.code = Exec(bound.ctx(), client, "default", "web",
                    {.command = std::move(command), .stdin_ = input.has_value()}, streams);
    return ran;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Client> client_;
  static testing::TempDir* dir_;
  static FakeKubeAPI* api_;
  static std::string* kubeconfig_;
};
testing::TempDir* ExecTest::dir_ = nullptr;
FakeKubeAPI* ExecTest::api_ = nullptr;
std::string* ExecTest::kubeconfig_ = nullptr;

TEST_F(ExecTest, StandardInputAndItsEndOverV5) {
  // 300 KiB against the 32 KiB limit of a message makes ten messages, so splitting and order are
  // tested as well.
  std::string big(300 << 10, 'z');  // more than one message's worth
  for (const std::string& input : {std::string("hi"), big}) {
    Ran ran = Run(*client_, {"cat"}, input);
    ASSERT_OK(ran.code);
    // cat exits only once its input ends, so a zero here shows that the close message arrived.
    EXPECT_EQ(*ran.code, 0);
    EXPECT_EQ(ran.out, input);
    EXPECT_EQ(ran.err, "");
  }
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  // The last request is the exec of the big input.
  const nlohmann::json& exec = log.back();
  EXPECT_EQ(exec["path"], "/api/v1/namespaces/default/pods/web/exec");
  // Both output flags are on by default, and tty, being off, is left out of the query.
  EXPECT_EQ(exec["query"], "command=cat&stderr=true&stdin=true&stdout=true");
  // 101 is HTTP's Switching Protocols: the upgrade was accepted.
  EXPECT_EQ(exec["status"], 101);
  EXPECT_EQ(exec["headers"]["sec-websocket-protocol"], "v5.channel.k8s.io, v4.channel.k8s.io");
}

TEST_F(ExecTest, ExitCodeAndBothStreams) {
  // No standard input, so Exec starts no writer thread. The 3 comes back through the closing
  // Status.
  Ran ran = Run(*client_, {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_OK(ran.code);
  EXPECT_EQ(*ran.code, 3);
  EXPECT_EQ(ran.out, "out\n");
  EXPECT_EQ(ran.err, "err\n");
}

TEST_F(ExecTest, EveryKindOfUser) {
  for (const char* context : {"cert", "exec"}) {
    // The client is a temporary that lives until the end of this statement, which is long enough
    // because Run returns only when Exec is done.
    Ran ran = Run(*ClientFor(context), {"echo", "hello"});
    ASSERT_TRUE(ran.code.has_value()) << context << ran.code.error().Message();
    EXPECT_EQ(ran.out, "hello\n") << context;
  }
  // This context's user is turned away, and the refusal must carry the same identity as any other
  // 401 of the API.
  Ran refused = Run(*ClientFor("basic"), {"echo", "hello"});
  ASSERT_FALSE(refused.code.has_value());
  EXPECT_TRUE(refused.code.error().Is(kErrUnauthorized)) << refused.code.error().Message();
}

TEST_F(ExecTest, V4OnlyServer) {
  ASSERT_OK(api_->SetStreamProtocols({"v4.channel.k8s.io"}));
  // Without standard input v4 is enough, so output and exit code must work as they do over v5.
  Ran plain = Run(*client_, {"sh", "-c", "echo v4; exit 2"});
  ASSERT_OK(plain.code);
  EXPECT_EQ(*plain.code, 2);
  EXPECT_EQ(plain.out, "v4\n");
  // cat would wait for an end of input that v4 cannot carry: refused at once.
  base::ScopedContext bound(base::WithTimeout(ctx_, std::chrono::seconds(10)));
  Ran with_input = Run(*client_, {"cat"}, "hi", bound.ctx());
  ASSERT_FALSE(with_input.code.has_value());
  EXPECT_THAT(with_input.code.error().Message(),
              HasSubstr("cannot signal the end of standard input"));
}

// The 300 ms end long before both the 30 s sleep and Run's own 20 s bound. Read then fails, Exec
// sees that its context is done and returns the context's error, wrapped, so Is() must still find
// the deadline.
TEST_F(ExecTest, DeadlineEndsARunningCommand) {
  base::ScopedContext call(base::WithTimeout(ctx_, std::chrono::milliseconds(300)));
  Ran ran = Run(*client_, {"sleep", "30"}, std::nullopt, call.ctx());
  ASSERT_FALSE(ran.code.has_value());
  EXPECT_TRUE(ran.code.error().Is(base::kDeadlineExceeded)) << ran.code.error().Message();
}

TEST_F(ExecTest, RefusalsAreTheServersStatus) {
  // The streams are empty: `in` is not called with stdin_ off, and Exec checks the output
  // callbacks for null.
  Result<int> missing = Exec(ctx_, *client_, "default", "nope", {.command = {"true"}}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotFound)) << missing.error().Message();
  // The full text is compared, which shows that a failed dial comes back without the "exec" prefix
  // that stream errors get.
  EXPECT_EQ(missing.error().Message(), R"(pods "nope" not found)");
  Result<int> container =
      Exec(ctx_, *client_, "default", "web", {.command = {"true"}, .container = "other"}, {});
  ASSERT_FALSE(container.has_value());
  EXPECT_EQ(container.error().Message(), "container other is not valid for pod web");
}

// Needs no server, hence TEST and not TEST_F. The rows cover success, a valid code, a code that is
// no number, a failure of another kind and text that is not JSON.
TEST(ExitCodeFromStatusTest, Cases) {
  struct Case {
    const char* status;
    std::optional<int> code;  // nullopt: an error
    // Part of the expected message; not looked at when `code` is set.
    const char* error;
  } cases[] = {
      {R"({"metadata":{},"status":"Success"})", 0, ""},
      {R"({"status":"Failure","reason":"NonZeroExitCode","message":"m",
          "details":{"causes":[{"reason":"ExitCode","message":"42"}]}})",
       42, ""},
      {R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"x"}]}})",
       std::nullopt, "bad exit code"},
      {R"({"status":"Failure","reason":"InternalError","message":"runtime gone"})", std::nullopt,
       "runtime gone"},
      {"not json", std::nullopt, "not a Status"},
  };
  for (const Case& c : cases) {
    Result<int> got = ExitCodeFromStatus(c.status);
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(*got, *c.code);
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace kestrova::lib::kube
