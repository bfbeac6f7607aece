/*
 * Runs the Actions tools against a fake GitHub server and checks both sides of each call: the
 * result the agent gets and the requests the server logged. Tests set up answers as faults on the
 * fake, call a tool through the provider, then read the log, and Reset clears log and faults
 * between cases that share a test. Much of the code follows the log download, where the API first
 * hands out a signed link and an archive host then serves the file. There the tests make sure that
 * neither the credential nor the signature gets out. Previews, schemas and tool order are checked
 * without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serves as the path on which faults are set for run 7 and, in the redirect test, as a relative
// Location that leads back to itself.
constexpr char kLogsPath[] = "/repos/o/r/actions/runs/7/logs";

// Binary mode keeps the zip's bytes unchanged. A file that cannot be opened gives an empty string
// and no error, so callers check the size.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds helpers for the log download to the token provider fixture. They share run 7: linkTo makes
// the API answer with a redirect for it, and download asks for it.
class ActionToolsTest : public TokenProviderTest {
 protected:
  // The signed archive link the API hands out for run 7.
  std::string logLink() const {
    // The query stands for the signature. Tests look for its text in results, where it must not
    // appear, and in the archive request, where it must.
    return fmt::format("https://{}/o/r/actions/runs/7/logs.zip?sig=s3cr3t-signature&se=2026",
                       Fake().ArchiveHost());
  }
  // Makes the API answer the logs path with a 302 to the given location. The fault disappears with
  // Fake().Reset(), so it has to be set again after each one. The host member is written only when
  // a host is given; otherwise the fault is matched by path alone.
  void linkTo(const std::string& location, const std::string& host = "") const {
    ASSERT_OK(Fake().AddFault(
        fmt::format(R"({{{}"path":"{}","status":302,"headers":{{"location":"{}"}}}})",
                    host.empty() ? "" : "\"host\":\"" + host + "\",", kLogsPath, location)));
  }
  mcp::CallToolResult download(const base::Context& ctx = base::Context::Background()) {
    // Bounds a broken run only (a guard deleted would stall on a short
    // body); no case waits for it.
    base::ScopedContext call(base::WithTimeout(ctx, std::chrono::seconds(60)));
    // Calls the provider directly, not through the Call helper, because the tests need the context
    // and the full content items.
    auto r = p_->CallTool(call.ctx(), {.name = "github_download_workflow_logs",
                                       .arguments = RepoWith({{"run_id", 7}})});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // After a failed call an empty result is returned, so the caller's own checks fail normally
    // and nothing is dereferenced.
    return r ? *r : mcp::CallToolResult{};
  }
  // The first item holds the message of an error or the 'Download logs from' line of a success.
  static std::string textOf(const mcp::CallToolResult& r) {
    return r.content.empty() ? std::string() : r.content.front().text;
  }
};

TEST_F(ActionToolsTest, RequestsOfEachTool) {
  // A table of one call each, with the request it must cause. Numbers with a fraction are cut, so
  // 161335.7 asks for workflow 161335 and 12.9 for run 12. The expected URLs have their query keys
  // in alphabetical order, although the handler adds per_page first.
  struct Case {
    std::string tool;
    Json args;
    std::string method, url;
    std::string body;  // as sent; "" for none
    std::string text;  // the result's text, when it is a sentence
  } cases[] = {
      // Page sizes: absent, 0 and negative give 30; no upper bound here.
      {"github_list_workflows", RepoWith({}), "GET", "/repos/o/r/actions/workflows?per_page=30"},
      {"github_list_workflows", RepoWith({{"per_page", 0}}), "GET",
       "/repos/o/r/actions/workflows?per_page=30"},
      {"github_list_workflows", RepoWith({{"per_page", -5}}), "GET",
       "/repos/o/r/actions/workflows?per_page=30"},
      {"github_list_workflows", RepoWith({{"per_page", 500}}), "GET",
       "/repos/o/r/actions/workflows?per_page=500"},
      {"github_list_workflows", RepoWith({{"per_page", "10"}}), "GET",
       "/repos/o/r/actions/workflows?per_page=30"},
      {"github_list_workflow_runs", RepoWith({}), "GET", "/repos/o/r/actions/runs?per_page=30"},
      {"github_list_workflow_runs", RepoWith({{"workflow_id", 0}, {"branch", ""}, {"status", ""}}),
       "GET", "/repos/o/r/actions/runs?per_page=30"},
      {"github_list_workflow_runs",
       RepoWith({{"workflow_id", 161335.7},
                 {"branch", "main"},
                 {"status", "completed"},
                 {"per_page", 5}}),
       "GET", "/repos/o/r/actions/workflows/161335/runs?branch=main&per_page=5&status=completed"},
      {"github_get_workflow_run", RepoWith({{"run_id", 12.9}}), "GET",
       "/repos/o/r/actions/runs/12"},
      {"github_list_workflow_run_jobs", RepoWith({{"run_id", 3}}), "GET",
       "/repos/o/r/actions/runs/3/jobs?per_page=30"},
      {"github_list_workflow_run_jobs", RepoWith({{"run_id", 3}, {"per_page", 100}}), "GET",
       "/repos/o/r/actions/runs/3/jobs?per_page=100"},
      // Dispatch bodies: inputs only when an object with members.
      {"github_trigger_workflow", RepoWith({{"workflow_id", 9}, {"ref", "main"}}), "POST",
       "/repos/o/r/actions/workflows/9/dispatches", R"({"ref":"main"})",
       R"(Workflow 9 triggered on ref "main" in o/r)"},
      {"github_trigger_workflow",
       RepoWith({{"workflow_id", 9}, {"ref", "v1"}, {"inputs", {{"env", "prod"}, {"dry", "no"}}}}),
       "POST", "/repos/o/r/actions/workflows/9/dispatches",
       R"({"ref":"v1","inputs":{"env":"prod","dry":"no"}})",
       R"(Workflow 9 triggered on ref "v1" in o/r)"},
      {"github_trigger_workflow",
       RepoWith({{"workflow_id", 9}, {"ref", "main"}, {"inputs", Json::array({1})}}), "POST",
       "/repos/o/r/actions/workflows/9/dispatches", R"({"ref":"main"})"},
      {"github_trigger_workflow",
       RepoWith({{"workflow_id", 9}, {"ref", "main"}, {"inputs", "x=1"}}), "POST",
       "/repos/o/r/actions/workflows/9/dispatches", R"({"ref":"main"})"},
      {"github_trigger_workflow",
       RepoWith({{"workflow_id", 9}, {"ref", "main"}, {"inputs", Json::object()}}), "POST",
       "/repos/o/r/actions/workflows/9/dispatches", R"({"ref":"main"})"},
      // GitHub's one success answer to a cancel is 202.
      {"github_cancel_workflow_run", RepoWith({{"run_id", 30433642}}), "POST",
       "/repos/o/r/actions/runs/30433642/cancel", "", "Workflow run 30433642 cancelled in o/r"},
      {"github_rerun_workflow", RepoWith({{"run_id", 5}}), "POST",
       "/repos/o/r/actions/runs/5/rerun", "", "Workflow run 5 rerun triggered in o/r"},
  };
  for (const auto& c : cases) {
    // Clears the log, so the count of one request below belongs to this case alone.
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
    // Cases that leave text out would get JSON or repeat a sentence already checked, so only the
    // request is compared for them.
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text) << c.tool;
    }
    auto log = Requests();
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], c.method) << c.tool;
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
    // The raw text is compared, so the order of the members counts: env has to come before dry, as
    // given.
    EXPECT_EQ(log[0]["raw_body"], c.body) << c.tool;
    // The fake records what it finds wrong with a request under problems, so an empty array is
    // part of passing.
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
    EXPECT_TRUE(log[0].contains("operation")) << c.tool << " " << log[0].dump();
  }
  // No Reset follows the last case, so the log still holds the re-run, which is why its row must
  // stay at the end of the table.
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], 201) << "re-run";
}

TEST_F(ActionToolsTest, CancelAnsweredWith202IsSuccess) {
  // The fault is tied to run 4's path, so the second one below, for run 5, does not collide with
  // it.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/repos/o/r/actions/runs/4/cancel","status":202,"body":{}})"));
  auto r = Call(*p_, "github_cancel_workflow_run", RepoWith({{"run_id", 4}}));
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Workflow run 4 cancelled in o/r");
  // A refusal from GitHub has to reach the agent with the method, address, status and GitHub's own
  // message, after the tool's prefix.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/actions/runs/5/cancel","status":409,"body":{"message":"Cannot cancel a workflow run that is completed."}})"));
  r = Call(*p_, "github_cancel_workflow_run", RepoWith({{"run_id", 5}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(
      r.text,
      fmt::format("failed to cancel workflow run: POST {}repos/o/r/actions/runs/5/cancel: 409 "
                  "Cannot cancel a workflow run that is completed.",
                  Fake().PublicBase()));
}

TEST_F(ActionToolsTest, PagesLeaveEmptyListsOut) {
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/actions/workflows","status":200,"body":{"total_count":0,"workflows":[]}})"));
  auto r = Call(*p_, "github_list_workflows", RepoWith({}));
  ASSERT_FALSE(r.is_error) << r.text;
  // Compared as exact text: the empty list is gone, the zero count stays, and the JSON is indented
  // by two spaces.
  EXPECT_EQ(r.text, "{\n  \"total_count\": 0\n}");
  // The example page of GitHub's description, members as GitHub sent them.
  r = Call(*p_, "github_list_workflow_run_jobs", RepoWith({{"run_id", 1}}));
  ASSERT_FALSE(r.is_error) << r.text;
  auto page = Json::parse(r.text);
  EXPECT_EQ(page["total_count"], 1);
  ASSERT_EQ(page["jobs"].size(), 1u);
  EXPECT_TRUE(page["jobs"][0].contains("steps"));
  // Two members in all, total_count and jobs, so nothing else of GitHub's page gets through.
  EXPECT_EQ(page.size(), 2u);
}

TEST_F(ActionToolsTest, RefusalsSendNothing) {
  const std::string badName =
      "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' or "
      "'..'";
  // Each row fails in the handler's argument checks. Values that look close are here on purpose:
  // 0.5 is cut to 0, "5" is not a number, and null counts as missing. The rows for
  // github_trigger_workflow also show that workflow_id is checked before ref.
  ExpectErrors(
      *p_,
      {
          {"github_get_workflow_run", RepoWith({}), "run_id is required"},
          {"github_get_workflow_run", RepoWith({{"run_id", 0}}), "run_id is required"},
          {"github_list_workflow_run_jobs", RepoWith({{"run_id", -4}}), "run_id is required"},
          {"github_download_workflow_logs", RepoWith({{"run_id", "5"}}), "run_id is required"},
          {"github_cancel_workflow_run", RepoWith({{"run_id", 0.5}}), "run_id is required"},
          {"github_rerun_workflow", RepoWith({{"run_id", nullptr}}), "run_id is required"},
          {"github_trigger_workflow", RepoWith({}), "workflow_id is required"},
          {"github_trigger_workflow", RepoWith({{"workflow_id", 3}}), "ref is required"},
          {"github_trigger_workflow", RepoWith({{"workflow_id", 3}, {"ref", 7}}),
           "ref is required"},
          {"github_list_workflows", {{"owner", "."}, {"repo", "r"}}, badName},
          {"github_list_workflow_runs", {{"owner", "o"}, {"repo", ".."}}, badName},
          {"github_rerun_workflow", {{"repo", "r"}, {"run_id", 1}}, "owner and repo are required"},
      });
  // One check covers all rows: not a single refusal may reach the server.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ActionToolsTest, LogsComeBackAsTheServedZip) {
  const std::string zip = readFixture("run-logs.zip");
  // Guards against a missing or cut fixture. An empty one would let the comparison of bytes
  // further down pass without testing anything.
  ASSERT_GT(zip.size(), 1000u);
  lib::testing::TempDir dir;
  const auto served = dir.Path() / "served.zip";
  // The fake serves the archive from a path on disk, so the fixture is copied there; dir has to
  // live until the download is done.
  lib::testing::WriteFile(served, zip);
  ASSERT_OK(Fake().SetArchive(fmt::format(
      R"({{"file":"{}","headers":{{"content-type":"application/zip"}}}})", served.string())));
  linkTo(logLink());
  auto r = download();
  ASSERT_FALSE(r.is_error) << textOf(r);
  ASSERT_EQ(r.content.size(), 2u);
  // The signature stays out of what the agent sees.
  EXPECT_EQ(r.content[0].type, "text");
  // The whole line is compared, so the query with the signature must be gone while host and path
  // remain.
  EXPECT_EQ(r.content[0].text,
            fmt::format("Download logs from: https://{}/o/r/actions/runs/7/logs.zip",
                        Fake().ArchiveHost()));
  EXPECT_EQ(r.content[1].type, "resource");
  const Json& res = r.content[1].raw["resource"];
  EXPECT_EQ(res["uri"], "github://o/r/actions/runs/7/logs");
  EXPECT_EQ(res["mimeType"], "application/zip");
  // Decoding and comparing with the fixture shows that the bytes passed through streaming and
  // Base64 unchanged.
  auto bytes = base::Base64Decode(res["blob"].get<std::string>(), base::kBase64Std);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, zip);
  const auto got = dir.Path() / "got.zip";
  lib::testing::WriteFile(got, *bytes);
  // With -t unzip tests the archive without extracting it and exits with 0 when it is intact, an
  // outside check on the file written from the result.
  EXPECT_EQ(std::system(fmt::format("unzip -tq '{}' >/dev/null", got.string()).c_str()), 0);
  // The round trip of the MCP result keeps the bytes too.
  auto back = mcp::CallToolResultFromJson(mcp::ToJson(r));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back).content[1].raw["resource"]["blob"], res["blob"]);

  auto log = Requests();
  // Two requests: the API with the token, then the archive host with the full signed query but no
  // authorization header.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], kLogsPath);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[1]["host"], "codeload.ghfake.localhost");
  EXPECT_EQ(log[1]["raw_url"], "/o/r/actions/runs/7/logs.zip?sig=s3cr3t-signature&se=2026");
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << log[1].dump();
}

TEST_F(ActionToolsTest, LogFetchFailures) {
  const std::string secret = "s3cr3t-signature";
  // Both cases are decided from the answer's head. The announced length of 67108865 is one more
  // than the limit of 67108864, and the tool must refuse it although only two bytes of body exist.
  struct Case {
    std::string name;
    std::string archive;  // what the archive host serves; "" keeps its default
    std::string want;
  } cases[] = {
      {"error status", R"({"text":"<Error>AuthenticationFailed</Error>","status":403})",
       "failed to download workflow logs: unexpected status 403 Forbidden"},
      {"announced too long", R"({"text":"PK","content_length":67108865})",
       "failed to read workflow logs: logs exceed 67108864 bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    if (!c.archive.empty()) ASSERT_OK(Fake().SetArchive(c.archive));
    linkTo(logLink());
    auto r = download();
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_EQ(textOf(r), c.want) << c.name;
    // Checked for every failure, since an error message is the easiest place for the signed link
    // to slip into.
    EXPECT_THAT(textOf(r), Not(HasSubstr(secret))) << c.name;
  }

  // A body that turns out longer than the cap, with no length announced.
  ASSERT_OK(Fake().Reset());
  lib::testing::TempDir dir;
  const auto big = dir.Path() / "big.zip";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'L');
    // 64 blocks of 1048576 bytes make exactly 67108864, the limit, and the single character after
    // them makes it one too many.
    for (int i = 0; i < 64; ++i) out << block;
    out << "!";
  }
  // A chunked answer announces no length, so the early check on Content-Length cannot act and the
  // count in the chunk callback has to stop the transfer.
  ASSERT_OK(Fake().SetArchive(fmt::format(R"({{"file":"{}","chunked":true}})", big.string())));
  linkTo(logLink());
  auto r = download();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(textOf(r), "failed to read workflow logs: logs exceed 67108864 bytes");

  // A link that does not parse is refused without being quoted.
  ASSERT_OK(Fake().Reset());
  // The port 'x1' is not a number, which makes the address unusable. The expected text names the
  // problem without any part of the link.
  linkTo(fmt::format("https://{}:x1/logs?sig={}", "codeload.ghfake.localhost", secret));
  r = download();
  EXPECT_EQ(textOf(r), "failed to get workflow run logs: log archive address is not usable");

  // Nor is user information shown.
  ASSERT_OK(Fake().Reset());
  // The secret stands in both places, as a password and in the query, so the single check below
  // covers both.
  linkTo(fmt::format("https://u:{}@{}/o/r/logs.zip?sig={}", secret, Fake().ArchiveHost(), secret));
  r = download();
  EXPECT_THAT(textOf(r), Not(HasSubstr(secret)));
  // Two requests show that the link was followed, so the missing secret is not just the effect of
  // an early refusal.
  EXPECT_EQ(Requests().size(), 2u);

  // A transport failure names the cause, not the signed link.
  ASSERT_OK(Fake().Reset());
  // The archive host drops the connection before any head arrives. No status is known then, which
  // selects the wording 'failed to download' over 'failed to read'.
  ASSERT_OK(Fake().AddFault(R"({"host":"codeload.ghfake.localhost","drop":true})"));
  linkTo(logLink());
  r = download();
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(textOf(r), ::testing::StartsWith("failed to download workflow logs: "));
  EXPECT_THAT(textOf(r), Not(HasSubstr(secret)));
  // Not even the host may appear, which shows that the address as a whole was taken out of the
  // transport's error.
  EXPECT_THAT(textOf(r), Not(HasSubstr("codeload")));
}

TEST_F(ActionToolsTest, LogLinkRedirects) {
  // A 301 to another host: followed, without the credential there.
  const std::string moved =
      fmt::format("{}/api/v3/repos/o/r/actions/runs/7/logs", Fake().EnterpriseURL());
  // Both faults name their host, because the two hosts serve the same logs path and each has to
  // give its own answer: a 301 from the first, a 302 from the second.
  ASSERT_OK(Fake().AddFault(fmt::format(
      R"({{"host":"api.ghfake.localhost","path":"{}","status":301,"headers":{{"location":"{}"}}}})",
      kLogsPath, moved)));
  ASSERT_OK(Fake().AddFault(fmt::format(
      R"({{"host":"ghe.ghfake.localhost","path":"/api/v3{}","status":302,"headers":{{"location":"{}"}}}})",
      kLogsPath, logLink())));
  auto r = download();
  ASSERT_FALSE(r.is_error) << textOf(r);
  auto log = Requests();
  // API, enterprise host, archive host. Only the first of the three may see the token.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[1]["host"], "ghe.ghfake.localhost");
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << log[1].dump();
  EXPECT_FALSE(log[2]["headers"].contains("authorization")) << log[2].dump();

  // At most four 301s; a fifth ends the call.
  ASSERT_OK(Fake().Reset());
  // The Location is relative and points to the path itself, so it redirects without end. This also
  // shows that a relative address stays on the same host.
  ASSERT_OK(Fake().AddFault(fmt::format(
      R"({{"path":"{}","status":301,"headers":{{"location":"{}"}}}})", kLogsPath, kLogsPath)));
  r = download();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(textOf(r), "failed to get workflow run logs: stopped after 4 redirects");
  // The first request and four followed redirects make five; the fifth 301 is not followed.
  EXPECT_EQ(Requests().size(), 5u);

  // Anything but a 302 in the end is a failure of the link.
  ASSERT_OK(Fake().Reset());
  // A 200 passes the client as a success, so it is logLink's own status check that has to reject
  // it.
  ASSERT_OK(Fake().AddFault(fmt::format(R"({{"path":"{}","status":200,"body":{{}}}})", kLogsPath)));
  r = download();
  EXPECT_EQ(textOf(r), "failed to get workflow run logs: unexpected status 200 OK");
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(
      fmt::format(R"({{"path":"{}","status":410,"body":{{"message":"Gone"}}}})", kLogsPath)));
  r = download();
  // Unlike the 200, a 410 is turned into an error by the API client, so the message has the
  // client's form with method, address and GitHub's text.
  EXPECT_EQ(
      textOf(r),
      fmt::format("failed to get workflow run logs: GET {}repos/o/r/actions/runs/7/logs: 410 Gone",
                  Fake().PublicBase()));
  // The archive host redirecting on is followed as any client would.
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(fmt::format(
      R"({{"host":"codeload.ghfake.localhost","path":"/first","status":302,"headers":{{"location":"{}"}}}})",
      logLink())));
  linkTo(fmt::format("https://{}/first?sig=s3cr3t-signature", Fake().ArchiveHost()));
  r = download();
  EXPECT_FALSE(r.is_error) << textOf(r);
  // The API, the first archive address and the one it redirects to. The redirect limit in logLink
  // applies to the API's 301s and plays no part here.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(ActionToolsTest, StalledLogBodyEndsWithTheCall) {
  // The head and two bytes of a longer body, then nothing.
  ASSERT_OK(Fake().SetArchive(R"({"text":"PK","content_length":4096})"));
  linkTo(logLink());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // download blocks this thread, so the cancel has to come from another one. The capture gives
  // that thread its own copy of the cancel function.
  std::thread canceller([&, cancel = cancel] {
    // Once the archive host has answered its head, the call is ended.
    for (int i = 0; i < 2000; ++i) {
      // The second entry in the log is the archive request, and it gets a status once the fake has
      // answered. The loop waits at most 2000 times 5 ms, about ten seconds, then cancels anyway
      // so that the test cannot hang.
      auto log = Fake().Requests();
      if (log && log->size() == 2 && (*log)[1].contains("status")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives the client a moment to take in the head. Cancelling earlier could leave the status
    // unset and change the message to 'failed to download'.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto r = download(ctx);
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // whole program.
  canceller.join();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(textOf(r), "failed to read workflow logs: context canceled");
}

TEST_F(ActionToolsTest, EnterpriseServer) {
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_list_workflow_runs", RepoWith({{"branch", "main"}}));
  EXPECT_FALSE(r.is_error) << r.text;
  r = Call(*p, "github_cancel_workflow_run", RepoWith({{"run_id", 2}}));
  EXPECT_FALSE(r.is_error) << r.text;
  // One reading and one changing tool are enough here: both build their path through actionsPath,
  // and the prefix /api/v3 comes from the client's base address.
  ExpectEnterpriseRequests({"/api/v3/repos/o/r/actions/runs?branch=main&per_page=30",
                            "/api/v3/repos/o/r/actions/runs/2/cancel"});
}

TEST(ActionToolsStaticTest, PreviewsSchemasAndOrder) {
  // Built with neither of its two arguments set. Previews, schemas and the tool list need no
  // server, so this test does without the fixture.
  auto p = New(nullptr, std::nullopt);
  // Previews work from whatever was given: a missing run_id shows as 0, 8.8 as 8, and a refused
  // owner leaves both names empty. The calls themselves would refuse some of these arguments.
  ExpectPreviews(
      *p,
      {
          {"github_list_workflows", RepoWith({}), "List workflows in o/r"},
          {"github_list_workflows", {{"owner", "."}, {"repo", "r"}}, "List workflows in /"},
          {"github_list_workflow_runs", RepoWith({{"workflow_id", 0}}),
           "List workflow runs in o/r"},
          {"github_list_workflow_runs", RepoWith({{"workflow_id", 8.8}}),
           "List workflow runs for workflow 8 in o/r"},
          {"github_get_workflow_run", RepoWith({{"run_id", 3}}), "Get workflow run 3 in o/r"},
          {"github_list_workflow_run_jobs", RepoWith({}), "List jobs for workflow run 0 in o/r"},
          {"github_download_workflow_logs", RepoWith({{"run_id", 4}}),
           "Download logs for workflow run 4 in o/r"},
          {"github_trigger_workflow", RepoWith({{"workflow_id", 2}, {"ref", "re\"l"}}),
           R"(Trigger workflow 2 on ref "re\"l" in o/r)"},
          {"github_cancel_workflow_run", RepoWith({{"run_id", 5}}), "Cancel workflow run 5 in o/r"},
          {"github_rerun_workflow", RepoWith({{"run_id", 6}}), "Re-run workflow run 6 in o/r"},
      });

  auto tools = p->Tools();
  size_t at = ToolIndex(tools, "github_list_workflows");
  // Keeps the reads below inside the vector. The eight tools take the places at to at + 7, so at +
  // 8 is the first tool after them.
  ASSERT_LT(at + 8, tools.size());
  // After the commit family, before the release family.
  EXPECT_EQ(tools[at - 1].Name, "github_compare_commits");
  EXPECT_EQ(tools[at + 8].Name, "github_list_releases");
  const char* destructive[] = {"github_trigger_workflow", "github_cancel_workflow_run",
                               "github_rerun_workflow"};
  for (size_t i = 0; i < 8; ++i) {
    const auto& t = tools[at + i];
    // Compares the mark with the list in both directions, so a reading tool wrongly marked fails
    // as well as a changing tool left unmarked. A new changing tool has to be added to the list
    // above.
    EXPECT_EQ(t.Destructive,
              std::find_if(std::begin(destructive), std::end(destructive),
                           [&](const char* n) { return t.Name == n; }) != std::end(destructive))
        << t.Name;
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
  // Place at + 5 is github_trigger_workflow. The schema is compared as text with the stored file,
  // so a change in member order or in a description fails too and needs the file updated.
  EXPECT_EQ(json::OrderedValue(tools[at + 5].InputSchema).dump(),
            lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/run_workflow_schema.json"));
}

}  // namespace
}  // namespace kestrova::embedded::github
