/*
 * Runs the provider's tools over HTTP against an in-process server that plays both Compute Engine
 * and the token endpoint. The fixture writes a credentials file whose token_uri names that server
 * and points the REST endpoint at it too, so a call passes through sign-in, request building and
 * reply reading. One server serves the whole suite; SetUp resets its data and its record of
 * requests before each test. Tests then check the tool's reply and, where paging or refusal
 * matters, the recorded requests.
 */
#include "internal/embedded/gcloud_compute/compute.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcloud_compute {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a number from a query string, or gives dflt when the key is absent. The "&" put in front
// lets the first key match and keeps a key from matching the tail of a longer one. It also makes
// pos the key's index in q itself: for pageToken in "maxResults=380&pageToken=120" pos is 15, and
// 15 + 9 + 1 is where "120" starts. std::stoi stops at the next "&" and throws if no number
// follows.
int QueryInt(const std::string& q, const std::string& key, int dflt) {
  auto pos = ("&" + q).find("&" + key + "=");
  if (pos == std::string::npos) return dflt;
  return std::stoi(q.substr(pos + key.size() + 1));
}

// The id is sent as a string, which is how protobuf's JSON form writes 64-bit integers.
// canIpForward is sent as an explicit false so that a test can see it survive. The URL before the
// zone name is 33 characters long, a length the aggregated test relies on.
Value Instance(int i, const std::string& zone) {
  return {{"name", "vm-" + std::to_string(i)},
          {"id", std::to_string(1000 + i)},
          {"zone", "https://compute/projects/p/zones/" + zone},
          {"status", "RUNNING"},
          {"creationTimestamp", "2026-01-01T00:00:00.000-08:00"},
          {"canIpForward", false}};
}

// Compute Engine's REST answers for project "p", and its token endpoint.
class FakeCompute {
 public:
  // One handler takes every path, and Answer does the routing. The server starts here because the
  // fixture needs its URL before the first call.
  FakeCompute() {
    server_.HandlePrefix("", "/",
                         [this](const lib::net::ServerRequest& r, lib::net::ResponseWriter& w) {
                           (void)w.Send(Answer(r));
                         });
    EXPECT_OK(server_.Start());
  }
  std::string URL() const { return server_.URL(); }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // are being recorded.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Sets how many instances exist, how many one page may hold, and after how many page requests
  // failures begin; -1 means that none fail. The page counter and the recorded targets start
  // again, so both count from the latest reset.
  void Reset(int instances, int serve, int fail_page = -1) {
    std::lock_guard lock(mu_);
    instances_ = instances;
    serve_ = serve;
    fail_page_ = fail_page;
    pages_ = 0;
    targets_.clear();
  }

 private:
  lib::net::Response Json(Value v) { return {.status = 200, .body = v.dump()}; }
  // Holds the lock for the whole answer, so concurrent requests are answered one at a time. The
  // order of the checks matters: the narrower paths come before the prefixes that would also match
  // them.
  lib::net::Response Answer(const lib::net::ServerRequest& r) {
    std::lock_guard lock(mu_);
    // Answered before the recording and the bearer check: a token request has no token yet, and
    // leaving it out keeps Targets to Compute requests.
    if (r.path == "/token")
      return Json({{"access_token", "tok-1"}, {"expires_in", 3600}, {"token_type", "Bearer"}});
    // Recorded ahead of the checks below, so requests that end in an error count too.
    targets_.push_back(r.method + " " + r.target);
    if (r.GetHeader("Authorization") != "Bearer tok-1") return {.status = 401, .body = "{}"};
    const std::string base = "/compute/v1/projects/p";
    if (r.path == base + "/zones/z/instances") {
      // Counts page requests, not page numbers. With fail_page_ at 1 the first request is served,
      // and the second and all later ones fail, a retry included.
      if (fail_page_ >= 0 && pages_++ >= fail_page_)
        return {.status = 500, .body = R"({"error":{"code":500,"message":"backend down"}})"};
      // The page token is simply the index of the first instance to send.
      int start = QueryInt(r.query, "pageToken", 0);
      int max = QueryInt(r.query, "maxResults", 500);
      // A page ends at the first of three bounds: the instances there are, what was asked for, and
      // what the fake will serve. With 500 instances and 120 served, the first page ends at 120;
      // from token 480 with maxResults 20 it is min(500, 500, 600) = 500.
      int end = std::min({instances_, start + max, start + serve_});
      Value items = Value::array();
      for (int i = start; i < end; ++i) items.push_back(Instance(i, "z"));
      Value page = {{"kind", "compute#instanceList"}, {"items", items}};
      // Left out on the last page, which is how the reader learns that nothing more follows.
      if (end < instances_) page["nextPageToken"] = std::to_string(end);
      return Json(page);
    }
    // us-b stands before us-a, though the test expects us-a's instances first. us-c has a warning
    // and no instances member, and must add nothing to the list.
    if (r.path == base + "/aggregated/instances") {
      return Json({{"items",
                    {{"zones/us-b", {{"instances", {Instance(2, "us-b")}}}},
                     {"zones/us-a", {{"instances", {Instance(0, "us-a"), Instance(1, "us-a")}}}},
                     {"zones/us-c", {{"warning", {{"code", "NO_RESULTS_ON_PAGE"}}}}}}}});
    }
    // Only a GET of vm-1 itself gives the instance; its other requests go on to the operation
    // answer below.
    if (r.path == base + "/zones/z/instances/vm-1" && r.method == "GET")
      return Json(Instance(1, "z"));
    // As a prefix this also covers actions such as gone/stop.
    if (r.path.starts_with(base + "/zones/z/instances/gone"))
      return {.status = 404,
              .body = R"({"error":{"code":404,"message":"The resource 'gone' was not found"}})"};
    // The name is made of the verb and the last path segment, so a test sees what was really sent:
    // a POST to vm-1/start gives "operation-POST/start", a DELETE of vm-1 gives
    // "operation-DELETE/vm-1".
    if (r.path.starts_with(base + "/zones/z/instances/vm-1"))
      return Json({{"name", "operation-" + r.method + r.path.substr(r.path.rfind('/'))},
                   {"status", "RUNNING"}});
    // us-a has two members more than the tool shows, and us-b lacks region and status, so both
    // dropping and filling in are exercised.
    if (r.path == base + "/zones")
      return Json({{"items",
                    {{{"name", "us-a"},
                      {"region", "https://x/regions/us"},
                      {"status", "UP"},
                      {"description", "hidden"},
                      {"id", "1"}},
                     {{"name", "us-b"}}}}});
    // A path built wrongly ends here and shows up as a tool error.
    return {.status = 404, .body = R"({"error":{"code":404,"message":"no route"}})"};
  }

  lib::net::Server server_;
  std::mutex mu_;
  // The test and the request handler both use these and targets_, so they are touched only with
  // mu_ held.
  int instances_ = 0, serve_ = 500, fail_page_ = -1, pages_ = 0;
  std::vector<std::string> targets_;
};

// The members cut the test off from the machine's own Google setup: environment, metadata check,
// service endpoint and retry pauses are all replaced.
class ComputeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeCompute(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset(3, 500);
    // Written anew for each test, as dir_ belongs to the fixture object. The token_uri sends the
    // token exchange to the fake.
    WriteFile(dir_.Path() / "adc.json", Value({{"type", "authorized_user"},
                                               {"client_id", "c"},
                                               {"client_secret", "s"},
                                               {"refresh_token", "r"},
                                               {"token_uri", fake_->URL() + "/token"}})
                                            .dump());
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  }
  // A tool's failure is expected as a result with is_error set, not as a failed Result. For a
  // wanted error the plain text comes back as a JSON string, so it compares directly with a
  // message; otherwise the text is parsed. last_ keeps the raw text in both cases.
  Value Call(EmbeddedProvider& p, const std::string& tool, Value args, bool want_error = false) {
    auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->is_error, want_error) << r->content.at(0).text.substr(0, 300);
    last_ = r->content.at(0).text;
    if (want_error) return Value(last_);
    return Value::parse(last_);
  }
  // There is no confirmation store here, and delete_instance runs straight through in the tests
  // below.
  std::shared_ptr<EmbeddedProvider> Started() {
    auto p = New(nullptr);
    EXPECT_OK(p->Start(base::Context::Background()));
    return p;
  }

  // Static so that the endpoint override, a lambda without captures, can reach it.
  static FakeCompute* fake_;
  std::string last_;
  TempDir dir_;
  // Must stay below dir_, whose path its initializer uses. The credentials variable is cleared
  // until SetUp sets it, and the gcloud configuration points into the temporary directory, so a
  // developer's own login is not picked up.
  ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                  {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
                  {"GCE_METADATA_HOST", std::nullopt},
                  {"METADATA_SERVER_DETECTION", "none"}}};
  base::ScopedOverride<std::function<bool()>> not_gce_{lib::gcp::auth::MachineIsGoogleCloudSeam(),
                                                       [] { return false; }};
  // Sends every service to the fake, whatever the arguments are.
  base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_{
      lib::gcp::rest::EndpointSeam(),
      [](std::string_view, std::string_view) { return fake_->URL(); }};
  // One delay of zero means one retry without waiting; CapAndPaging counts requests on that basis.
  base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>> no_pause_{
      lib::gcp::rest::ReadRetryDelaysSeam(),
      [] { return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}; }};
};
FakeCompute* ComputeTest::fake_ = nullptr;

// The manifest and the tool list must work before Start, with the tools in exactly this order. A
// call made then gives an error result.
TEST_F(ComputeTest, ToolsAndManifestWithoutStart) {
  auto p = New(nullptr);
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("list_instances", "get_instance", "start_instance",
                                 "stop_instance", "reset_instance", "delete_instance", "list_zones",
                                 "list_disks", "get_disk", "list_networks", "get_network",
                                 "list_firewalls", "get_firewall"));
  EXPECT_EQ(p->Manifest().Description,
            "Inspect and manage Google Compute Engine VMs, disks, networks, and firewalls");
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  EXPECT_EQ(
      listed.at(0).description,
      "[ALWAYS use these tools for Google Compute Engine. Prefer these over the generic gcloud "
      "CLI tool.] Lists Compute Engine VM instances in a zone, or across all zones via "
      "aggregated_list (zone='-').");
  EXPECT_EQ(Call(*p, "get_instance",
                 {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}}, true),
            "gcloud-compute is not started");
}

// The expected paths keep their placeholders, since BindingOf gives the template unfilled. The
// aggregated path has none for a zone.
TEST_F(ComputeTest, BindingsComeFromTheHttpRules) {
  ASSERT_OK_AND_ASSIGN(HttpBinding get, BindingOf("google.cloud.compute.v1.Instances.Get"));
  EXPECT_EQ(get.verb, "GET");
  EXPECT_EQ(get.path, "/compute/v1/projects/{project}/zones/{zone}/instances/{instance}");
  ASSERT_OK_AND_ASSIGN(HttpBinding del, BindingOf("google.cloud.compute.v1.Instances.Delete"));
  EXPECT_EQ(del.verb, "DELETE");
  ASSERT_OK_AND_ASSIGN(HttpBinding agg,
                       BindingOf("google.cloud.compute.v1.Instances.AggregatedList"));
  EXPECT_EQ(agg.path, "/compute/v1/projects/{project}/aggregated/instances");
}

TEST_F(ComputeTest, GetWritesIdAsTextListAsNumber) {
  auto p = Started();
  Value got =
      Call(*p, "get_instance", {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}});
  EXPECT_EQ(got["id"], "1001");
  EXPECT_EQ(got["can_ip_forward"], false);  // explicit presence, written at zero
  EXPECT_THAT(last_, HasSubstr("\n  \"creation_timestamp\": "));
  // A filter that is not a string is ignored: the request checked below has no filter parameter.
  Value list = Call(*p, "list_instances", {{"project_id", "p"}, {"zone", "z"}, {"filter", 3}});
  EXPECT_EQ(list["count"], 3);
  EXPECT_EQ(list["instances"][0]["id"], 1000);
  EXPECT_FALSE(list.contains("truncated"));
  EXPECT_EQ(fake_->Targets().back(), "GET /compute/v1/projects/p/zones/z/instances?maxResults=500");
}

TEST_F(ComputeTest, AggregatedFlattensZonesInScopeOrder) {
  auto p = Started();
  Value got = Call(*p, "list_instances",
                   {{"project_id", "p"}, {"zone", "-"}, {"filter", "status=RUNNING"}});
  std::vector<std::string> zones;
  // Cuts the 33-character URL that Instance puts before the zone name, leaving for example "us-a".
  for (auto& i : got["instances"])
    zones.push_back(i["name"].get<std::string>() + "@" + i["zone"].get<std::string>().substr(33));
  EXPECT_THAT(zones, ElementsAre("vm-0@us-a", "vm-1@us-a", "vm-2@us-b"));
  EXPECT_EQ(got["count"], 3);
  // The filter's "=" must be sent as %3D, or it would read as part of the query's own syntax.
  EXPECT_EQ(
      fake_->Targets().back(),
      "GET /compute/v1/projects/p/aggregated/instances?filter=status%3DRUNNING&maxResults=500");
}

TEST_F(ComputeTest, CapAndPaging) {
  auto p = Started();
  // The first page already fills the limit of 500 and still carries a next token, which is what
  // marks the list as truncated.
  fake_->Reset(520, 500);
  Value cut = Call(*p, "list_instances", {{"project_id", "p"}, {"zone", "z"}});
  EXPECT_EQ(cut["count"], 500);
  EXPECT_EQ(cut["truncated"], true);
  // Exactly 500 is not truncated: the fifth page starts at 480, ends at 500 and has no next token.
  fake_->Reset(500, 120);
  Value all = Call(*p, "list_instances", {{"project_id", "p"}, {"zone", "z"}});
  EXPECT_EQ(all["count"], 500);
  EXPECT_FALSE(all.contains("truncated"));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(all["instances"][i]["name"], "vm-" + std::to_string(i));
  // Each page asks only for what is still missing.
  auto t = fake_->Targets();
  EXPECT_THAT(t.back(), HasSubstr("maxResults=20&pageToken=480"));
  // The first page gives 100 instances, then the second request and its one retry fail, which
  // makes three recorded requests.
  fake_->Reset(900, 100, 1);
  EXPECT_EQ(Call(*p, "list_instances", {{"project_id", "p"}, {"zone", "z"}}, true),
            "failed to list instances: HTTP 500: backend down");
  // The second page failed, after its retry.
  EXPECT_EQ(fake_->Targets().size(), 3u);
}

TEST_F(ComputeTest, LifecycleAnswersWithTheOperation) {
  auto p = Started();
  // The fake puts verb and last path segment in the name, so these values also prove that delete
  // is a DELETE on the instance and the others are POSTs to an action.
  const std::pair<std::string, std::string> cases[] = {
      {"start_instance", "operation-POST/start"},
      {"stop_instance", "operation-POST/stop"},
      {"reset_instance", "operation-POST/reset"},
      {"delete_instance", "operation-DELETE/vm-1"},
  };
  for (const auto& [tool, op] : cases) {
    Value got = Call(*p, tool, {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}});
    EXPECT_EQ(got, Value({{"operation", op}})) << tool;
  }
  EXPECT_EQ(Call(*p, "stop_instance",
                 {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "gone"}}, true),
            "failed to stop instance: HTTP 404: The resource 'gone' was not found");
}

// Whole-value equality shows that description and id are dropped for us-a, and that us-b's absent
// region and status are written as empty strings.
TEST_F(ComputeTest, ZoneItemsHoldExactlyThreeMembers) {
  auto p = Started();
  Value got = Call(*p, "list_zones", {{"project_id", "p"}});
  EXPECT_EQ(got, Value({{"count", 2},
                        {"zones",
                         {{{"name", "us-a"}, {"region", "https://x/regions/us"}, {"status", "UP"}},
                          {{"name", "us-b"}, {"region", ""}, {"status", ""}}}}}));
}

TEST_F(ComputeTest, ArgumentsAndBadNamesAreRefusedBeforeAnyRequest) {
  auto p = Started();
  // Clears the record after Start, so that the final check covers the calls alone.
  fake_->Reset(3, 500);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  // Missing or wrongly typed arguments give a bare message, while a name that would alter the URL
  // path, such as "a/b" with its extra segment, gives one that begins with the failed action.
  const Case cases[] = {
      {"list_instances", Value::object(), "project_id parameter is required"},
      {"list_disks", {{"project_id", "p"}}, "zone parameter is required"},
      {"get_network",
       {{"project_id", "p"}, {"network_name", 5}},
       "network_name must be a non-empty string"},
      {"get_instance",
       {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "../x"}},
       "failed to get instance: invalid resource name \"../x\""},
      {"get_instance",
       {{"project_id", "p"}, {"zone", "z"}, {"instance_name", ".."}},
       "failed to get instance: invalid resource name \"..\""},
      {"delete_instance",
       {{"project_id", "p"}, {"zone", "a/b"}, {"instance_name", "x"}},
       "failed to delete instance: invalid resource name \"a/b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool;
  // Token requests are not recorded, so this proves that no Compute request was sent, not that no
  // token was fetched.
  EXPECT_TRUE(fake_->Targets().empty());
}

// Previews need no Start and do not fail on bad arguments: a missing or non-string value reads as
// empty, so no arguments at all give "in /" and a project_id of 4 gives a blank project.
TEST_F(ComputeTest, Previews) {
  auto p = New(nullptr);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"list_instances", Value::object(), "Will list instances in /"},
      {"get_instance",
       {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "i"}},
       "Will get instance p/z/i"},
      {"delete_instance", Value::object(), "Will DELETE "},
      {"stop_instance", {{"instance_name", "i"}, {"project_id", "p"}}, "Will stop i"},
      {"list_zones", {{"project_id", 4}}, "Will list zones in project "},
      {"get_disk", {{"project_id", "p"}, {"zone", "z"}, {"disk_name", "d"}}, "Will get disk p/z/d"},
      {"get_network", {{"project_id", "p"}, {"network_name", "n"}}, "Will get network n"},
      {"list_firewalls", {{"project_id", "p"}}, "Will list firewalls in project p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want)
        << c.tool;
}

// Three threads make 20 calls each while the provider is stopped and started five times. A call
// may succeed or find the provider not started; another error text fails the test.
TEST_F(ComputeTest, StopDuringCalls) {
  auto p = Started();
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = p->CallTool(
            base::Context::Background(),
            {.name = "get_instance",
             .arguments = {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}}});
        // Inside the lambda a failed assertion returns from this caller only; the other threads
        // carry on.
        ASSERT_TRUE(r.has_value());
        if (r->is_error) {
          EXPECT_EQ(r->content.at(0).text, "gcloud-compute is not started");
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(p->Stop(base::Context::Background()));
    ASSERT_OK(p->Start(base::Context::Background()));
  }
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_compute
