/*
 * Drives the client against a local HTTP stub whose status, body and marker header each test sets,
 * and at the end against a test platform. A fake clock moves cache and state-file ages without
 * waiting, and a temporary folder holds the state file. Tests of the fallbacks close the stub and
 * then advance the clock or rewrite the state file, so that what the client still knows decides
 * the outcome.
 */
#include "internal/localdlp/localdlp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/log.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/fifo.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::localdlp {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::mcp::Json;
using namespace std::chrono_literals;

// A stand-in DLP service whose replies each test sets.
class StubService {
 public:
  StubService() {
    server_.HandlePrefix("POST", "/dlp/",
                         [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
                           // The handler may run on another thread than the test, so the settings
                           // and the call record are shared under mu_.
                           std::lock_guard lock(mu_);
                           ++calls_;
                           last_path_ = r.path;
                           last_body_ = r.body;
                           lib::net::Response res{.status = status_, .body = body_};
                           if (marked_) res.headers.push_back({"x-kestrova-local-tool-dlp", "1"});
                           (void)w.Send(res);
                         });
    EXPECT_TRUE(server_.Start());
  }
  std::string URL() const { return server_.URL() + "/dlp"; }
  // Replies are marked by default; passing false imitates a platform that does not know the
  // service.
  void Set(int status, std::string body, bool marked = true) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    marked_ = marked;
  }
  // Requests fail from here on, and no test starts the stub again.
  void Down() { server_.Close(); }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }

 private:
  lib::net::Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  bool marked_ = true;
  int calls_ = 0;
  std::string last_path_, last_body_;
};

TokenFunc FixedToken() {
  return []() -> Result<std::string> { return std::string("tok"); };
}

using lib::testing::ReadWithFIFOAt;

class LocalDLPTest : public ::testing::Test {
 protected:
  // Each call gives a client with an empty cache, though clients in one test share the state file
  // and the clock.
  std::unique_ptr<Client> NewClient(std::string url = "") {
    return std::make_unique<Client>(
        url.empty() ? stub_.URL() : url, FixedToken(),
        std::vector<Option>{WithOrgStateFile(StatePath(), "acme"), WithClock(&clock_)});
  }
  std::string StatePath() { return (dir_.Path() / "cache" / "local-dlp-state.json").string(); }
  // Writes the record by hand, dated age before the fake now; a negative age puts it in the
  // future.
  void WriteState(const std::string& org, bool enabled, std::chrono::seconds age) {
    lib::testing::WriteFile(
        StatePath(), json::Value{{"org", org},
                                 {"org_enabled", enabled},
                                 {"updated_at", lib::base::FormatRFC3339(clock_.Now() - age)}}
                         .dump());
  }
  lib::base::Context ctx_ = lib::base::Context::Background();
  lib::testing::TempDir dir_;
  lib::testing::FakeClock clock_;
  StubService stub_;
};

// Uses ScanInput because it returns Post's errors as they are, while Resolve would turn "not
// offered" into a success.
TEST_F(LocalDLPTest, MarkerHeaderAndStatusTable) {
  struct Case {
    int status;
    bool marked;
    std::string want;  // empty: success
  } cases[] = {
      {200, false, "/resolve: this platform does not offer local-tool DLP"},
      {404, false, "/resolve: this platform does not offer local-tool DLP"},
      {405, false, "/resolve: this platform does not offer local-tool DLP"},
      {404, true, "DLP request /resolve: HTTP 404"},
      {413, false, "/resolve: payload too large for DLP to evaluate"},
      {500, true, "DLP request /resolve: HTTP 500"},
  };
  for (const Case& c : cases) {
    stub_.Set(c.status, "{}", c.marked);
    auto client = NewClient();
    auto got = client->ScanInput(ctx_, "srv", "tool", Json::object());
    ASSERT_FALSE(got);
    std::string want = c.want;
    // The table is written for /resolve, so those 8 characters are swapped for the path that
    // ScanInput uses.
    want.replace(want.find("/resolve"), 8, "/tool-input");
    EXPECT_EQ(got.error().Message(), want) << c.status << " " << c.marked;
    if (c.status == 413) {
      EXPECT_TRUE(got.error().Is(ErrPayloadTooLarge));
    }
    // The text alone is not enough: callers tell this case apart through Is, which must see past
    // the path prefix.
    if (!c.marked && c.status != 413) {
      EXPECT_TRUE(got.error().Is(ErrNotOffered));
    }
  }
}

// Two server IDs are used so that the second call is not answered from the cache and really meets
// the missing service again.
TEST_F(LocalDLPTest, NotOfferedMeansNoScansWithOneNotice) {
  lib::base::LogCapture log;
  stub_.Set(404, "{}", false);
  auto client = NewClient();
  EXPECT_EQ(client->Resolve(ctx_, "a").value(), Applicability{});
  EXPECT_EQ(client->Resolve(ctx_, "b").value(), Applicability{});
  std::string text = log.Text();
  EXPECT_NE(text.find("[localdlp] platform does not offer local-tool DLP"), std::string::npos);
  // The first and last match at the same position mean that the tag was logged exactly once.
  EXPECT_EQ(text.find("[localdlp]"), text.rfind("[localdlp]")) << text;
}

// Requests go out at 0, 31 and 62 seconds. The call at 29 seconds is served from the cache, and
// the answer at 31 seconds restarts the 30 seconds.
TEST_F(LocalDLPTest, ResolveIsAskedOncePer30SecondsAndStateWrittenOncePerHour) {
  stub_.Set(200, R"({"tool_input":true,"tool_output":false,"org_enabled":true})");
  auto client = NewClient();
  Applicability want{true, false, true};
  EXPECT_EQ(client->Resolve(ctx_, "srv").value(), want);
  EXPECT_EQ(stub_.LastBody(), R"({"mcp_server_id":"srv"})");
  // Compared byte for byte, which fixes the member order and the timestamp format.
  std::string state = lib::testing::ReadFile(StatePath());
  EXPECT_EQ(state, R"({"org":"acme","org_enabled":true,"updated_at":")" +
                       lib::base::FormatRFC3339(clock_.Now()) + "\"}");
  clock_.Advance(29s);
  EXPECT_EQ(client->Resolve(ctx_, "srv").value(), want);
  EXPECT_EQ(stub_.Calls(), 1);
  clock_.Advance(2s);
  EXPECT_EQ(client->Resolve(ctx_, "srv").value(), want);
  EXPECT_EQ(stub_.Calls(), 2);
  EXPECT_EQ(lib::testing::ReadFile(StatePath()), state);  // same flag within the hour
  stub_.Set(200, R"({"tool_input":false,"tool_output":false,"org_enabled":false})");
  // The entry dates from second 31, so 31 more seconds are needed to get past it.
  clock_.Advance(31s);
  EXPECT_FALSE(client->Resolve(ctx_, "srv").value().OrgEnabled);
  EXPECT_NE(lib::testing::ReadFile(StatePath()), state);  // a changed flag rewrites at once
  // No temporary file with the writer's prefix may remain beside the state file.
  for (const auto& e : fs::directory_iterator(fs::path(StatePath()).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".local-dlp-state-"), std::string::npos);
  }
}

// The answer is stored at minute 0, used at minute 9 and too old at minute 11.
TEST_F(LocalDLPTest, UnreachableServiceUsesRecentAnswerThenStateFile) {
  stub_.Set(200, R"({"tool_input":true,"tool_output":true,"org_enabled":true})");
  auto client = NewClient();
  ASSERT_TRUE(client->Resolve(ctx_, "srv"));
  stub_.Down();
  clock_.Advance(9min);
  EXPECT_TRUE(client->Resolve(ctx_, "srv").value().ToolInput);  // cached 9 minutes ago
  // Had the use at minute 9 renewed the entry, it would be 2 minutes old now and this call would
  // pass.
  clock_.Advance(2min);
  auto failed = client->Resolve(ctx_, "srv");
  ASSERT_FALSE(failed);  // the state file says DLP was on: fail closed
  EXPECT_TRUE(failed.error().Message().starts_with("DLP request /resolve: "));

  struct Case {
    std::string org;
    bool enabled;
    std::chrono::seconds age;
    bool passes;
  } cases[] = {
      {"acme", false, 23h, true},  {"acme", true, 23h, false},  {"globex", false, 23h, false},
      {"acme", false, 25h, false}, {"acme", false, -1h, false},
  };
  // Only the first row passes. The others fail for an enabled flag, another organisation, an age
  // over 24 hours and a time in the future.
  for (const Case& c : cases) {
    WriteState(c.org, c.enabled, c.age);
    // The server "other" has no cached answer, so the state file alone decides. A pass from the
    // state file is not cached, so one client can serve all rows.
    auto got = client->Resolve(ctx_, "other");
    EXPECT_EQ(static_cast<bool>(got), c.passes)
        << c.org << " " << c.enabled << " " << c.age.count();
    if (got) {
      EXPECT_EQ(*got, Applicability{});
    }
  }
}

// With the service down, a FIFO in place of the state file is no known
// state: the call fails closed at once instead of waiting for a writer.
TEST_F(LocalDLPTest, FIFOInPlaceOfTheStateFileFailsClosedAtOnce) {
  // The service is down before the first call, so there is no cached answer to fall back on.
  stub_.Down();
  auto client = NewClient();
  std::filesystem::create_directories(std::filesystem::path(StatePath()).parent_path());
  auto got = ReadWithFIFOAt(StatePath(), [&] { return client->Resolve(ctx_, "srv"); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("DLP request /resolve: ")) << got.error().Message();
}

// A reply whose flags are not booleans is no answer: reading them as false
// would let every call pass unscanned.
TEST_F(LocalDLPTest, MistypedResolveReplyFailsClosed) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"tool_input":"yes","tool_output":true,"org_enabled":true})",
       "decode response /resolve: json: cannot unmarshal string into Go struct field "
       "Applicability.tool_input of type bool"},
      {R"({"tool_input":true,"tool_output":1,"org_enabled":true})",
       "decode response /resolve: json: cannot unmarshal number into Go struct field "
       "Applicability.tool_output of type bool"},
      {R"([true])",
       "decode response /resolve: json: cannot unmarshal array into Go value of type "
       "localdlp.Applicability"},
  };
  for (const Case& c : cases) {
    stub_.Set(200, c.reply);
    // A new client per row has nothing cached, and no state file exists, so the decoding error
    // must reach the caller.
    auto got = NewClient()->Resolve(ctx_, "srv");
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The organisation's flag is recorded only from a reply that decoded, so none of these may
  // create the file.
  EXPECT_FALSE(fs::exists(StatePath()));
}

// Covers each verdict with and without the data it needs. input chooses ScanInput or ScanOutput,
// and an empty want_action marks a row that must fail with want_error. The last three rows fail
// while the reply is decoded, before its action is looked at.
TEST_F(LocalDLPTest, DecisionTable) {
  auto client = NewClient();
  struct Case {
    std::string reply;
    bool input;
    std::string want_action;  // empty: error
    std::string want_error;
  } cases[] = {
      {R"({"action":"allow"})", true, "allow", ""},
      {R"({"action":"rewrite","arguments":{}})", true, "rewrite", ""},
      {R"({"action":"rewrite","arguments":null})", true, "",
       "tool-input rewrite carried no arguments"},
      {R"({"action":"refuse","result":null})", true, "",
       "tool-input refuse: response carried no result"},
      {R"({"action":"refuse","result":{"content":[{"type":"text","text":"no"}],"isError":true}})",
       true, "refuse", ""},
      {R"({"action":"deny"})", true, "", "tool-input returned unknown action \"deny\""},
      {R"({"action":"rewrite","result":{"content":[{"type":"text","text":"[REDACTED]"}]}})", false,
       "rewrite", ""},
      {R"({"action":"refuse"})", false, "", "tool-output refuse: response carried no result"},
      {R"({"action":""})", false, "", "tool-output returned unknown action \"\""},
      {R"({"action":"rewrite","arguments":"x"})", true, "",
       "decode response /tool-input: json: cannot unmarshal string into Go struct field "
       "wireDecision.arguments of type map[string]interface {}"},
      {R"({"action":"rewrite","arguments":[]})", true, "",
       "decode response /tool-input: json: cannot unmarshal array into Go struct field "
       "wireDecision.arguments of type map[string]interface {}"},
      {R"(["allow"])", true, "",
       "decode response /tool-input: json: cannot unmarshal array into Go value of type "
       "localdlp.wireDecision"},
  };
  // One client serves all rows, since scan verdicts are not cached.
  for (const Case& c : cases) {
    stub_.Set(200, c.reply);
    if (c.input) {
      auto got = client->ScanInput(ctx_, "srv", "t", Json{{"q", 1}});
      if (c.want_action.empty()) {
        ASSERT_FALSE(got) << c.reply;
        EXPECT_EQ(got.error().Message(), c.want_error);
        continue;
      }
      ASSERT_TRUE(got) << c.reply << ": " << got.error().Message();
      EXPECT_EQ(got->Action, c.want_action);
      // The reply's empty object must replace the {"q": 1} that was sent, showing that {} is not
      // taken for missing arguments.
      if (c.want_action == "rewrite") {
        EXPECT_EQ(got->Arguments, Json::object());
      }
      if (c.want_action == "refuse") {
        EXPECT_EQ(got->Result.content.at(0).text, "no");
      }
    } else {
      // The stub does not inspect this text; its fixed reply determines the verdict.
      auto got = client->ScanOutput(ctx_, "srv", "t", lib::mcp::TextResult("sk-live-123"));
      if (c.want_action.empty()) {
        ASSERT_FALSE(got) << c.reply;
        EXPECT_EQ(got.error().Message(), c.want_error);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Action, c.want_action);
      // The only output row that succeeds is the rewrite, so its text can be checked without
      // looking at the action.
      EXPECT_EQ(got->Result.content.at(0).text, "[REDACTED]");
    }
  }
}

using LocalDLPPlatformTest = test::platform::PlatformSuite;

// Checks the same calls against the test platform's own scanning rules, with the system clock
// since no WithClock is given.
TEST_F(LocalDLPPlatformTest, ScansAgainstThePlatform) {
  lib::testing::TempDir dir;
  // Names the platform's CA file before the client makes its first request.
  setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
  auto token = Platform().ClientCredentialsToken();
  ASSERT_TRUE(token) << token.error().Message();
  // The callback captures a plain copy of the token and so returns the same one for each request.
  std::string t = *token;
  Client client(Platform().OrgURL("acme") + "/api/proxy/v1/local-tool-dlp",
                [t]() -> Result<std::string> { return t; },
                {WithOrgStateFile((dir.Path() / "state.json").string(), "acme")});
  auto ctx = lib::base::Context::Background();
  auto app = client.Resolve(ctx, "srv-1");
  ASSERT_TRUE(app) << app.error().Message();
  // The same tool is refused for a value starting with sk-live- and allowed below for "fine", so
  // the verdict follows the arguments and not the tool name.
  auto refused = client.ScanInput(ctx, "srv-1", "write", Json{{"key", "sk-live-abc"}});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->Action, "refuse");
  EXPECT_TRUE(refused->Result.is_error);
  auto passed = client.ScanInput(ctx, "srv-1", "write", Json{{"key", "fine"}});
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Action, "allow");
  // An output is rewritten where an input was refused: only sk-live-zz is replaced, and the text
  // around it stays.
  auto rewritten = client.ScanOutput(ctx, "srv-1", "read", lib::mcp::TextResult("x sk-live-zz y"));
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(rewritten->Action, "rewrite");
  EXPECT_EQ(rewritten->Result.content.at(0).text, "x [REDACTED] y");
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kestrova::localdlp
