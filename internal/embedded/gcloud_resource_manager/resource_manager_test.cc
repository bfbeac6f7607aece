#include "internal/embedded/gcloud_resource_manager/resource_manager.h"

#include <set>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_resource_manager {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::FakeApiSuite;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::JsonReply;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kResourceManagerDescriptorSet,
                                             gen::googleapis::kResourceManagerDescriptorSetSize)
                         .release();
  return *api;
}

struct State {
  int items = 3;     // projects, folders or organizations listed
  int serve = 1000;  // at most this many a page, whatever is asked
  int fail_page = -1;
  int pages = 0;
};

Value Item(const std::string& kind, int i) {
  Value v = {{"name", kind + "/" + std::to_string(1000 + i)},
             {"state", "ACTIVE"},
             {"createTime", "2026-01-02T03:04:05Z"},
             {"displayName", "n" + std::to_string(i)}};
  if (kind == "organizations" && i % 2 == 0) v["directoryCustomerId"] = "C" + std::to_string(i);
  return v;
}

class ResourceManagerTest : public FakeApiSuite<ResourceManagerTest, State, &New> {
  friend FakeApiSuite;

 protected:
  static Reply Answer(const Request& r) {
    std::lock_guard lock(mu_);
    for (std::string kind : {"projects", "folders", "organizations"}) {
      if (r.method == "GET" && (r.path == "/v3/" + kind || r.path == "/v3/" + kind + ":search")) {
        if (state_.fail_page >= 0 && state_.pages++ >= state_.fail_page)
          return GoogleError(503, "UNAVAILABLE", "try later");
        int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
        int size = r.Param("pageSize").empty() ? 100 : std::stoi(r.Param("pageSize"));
        int end = std::min({state_.items, start + size, start + state_.serve});
        Value items = Value::array();
        for (int i = start; i < end; ++i) items.push_back(Item(kind, i));
        Value page = {{kind, items}};
        if (end < state_.items) page["nextPageToken"] = std::to_string(end);
        return JsonReply(page);
      }
    }
    if (r.method == "GET" && r.path == "/v3/projects/p1") return JsonReply(Item("projects", 1));
    if (r.method == "POST" && r.path == "/v3/projects/p1:getIamPolicy") {
      auto m = Protos().New("google.iam.v1.GetIamPolicyRequest");
      if (!m || !lib::gcp::protojson::ParseStrict(r.body, m->get()))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      return JsonReply({{"version", 1},
                        {"bindings", {{{"role", "roles/owner"}, {"members", {"user:a@x.com"}}}}},
                        {"etag", "BwXk"}});
    }
    if (r.method == "GET" && r.path == "/v3/folders/7") return JsonReply(Item("folders", 7));
    if (r.method == "GET" && r.path == "/v3/organizations/2")
      return JsonReply(Item("organizations", 2));
    return GoogleError(403, "PERMISSION_DENIED", "The caller does not have permission");
  }
};

TEST_F(ResourceManagerTest, ToolsInOrderNoneFlagged) {
  auto p = New(nullptr);
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  std::vector<std::string> names;
  for (const auto& t : listed) {
    names.push_back(t.name);
    EXPECT_FALSE(t.annotations.has_value()) << t.name;
  }
  EXPECT_THAT(names, ElementsAre("list_projects", "search_projects", "get_project",
                                 "get_project_iam_policy", "list_folders", "search_folders",
                                 "get_folder", "search_organizations", "get_organization"));
  EXPECT_THAT(listed[0].description,
              ::testing::StartsWith(
                  "[ALWAYS use these tools to enumerate GCP projects/folders/organizations. "
                  "Prefer these over the generic gcloud CLI tool.] Lists"));
  EXPECT_EQ(p->Manifest().Description,
            "Enumerate and inspect GCP projects, folders, and organizations");
}

// 1,300 organizations, pages of 300 whatever is asked, page_size 800: each
// call holds at most 500, and following the tokens gives each one once.
TEST_F(ResourceManagerTest, SearchOrganizationsTokensYieldEachOnce) {
  auto p = Started();
  Set({.items = 1300, .serve = 300});
  std::multiset<std::string> seen;
  std::string token;
  int calls = 0;
  do {
    Value got = Call(*p, "search_organizations", {{"page_size", 800}, {"page_token", token}});
    EXPECT_LE(got["count"].get<int>(), 500);
    for (const Value& o : got["organizations"]) seen.insert(o["name"]);
    token = got["next_page_token"];
    ASSERT_LT(++calls, 10);
  } while (!token.empty());
  EXPECT_EQ(seen.size(), 1300u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1300u);
  EXPECT_EQ(fake_->Lines().front(), "GET /v3/organizations:search?pageSize=500");
  // Items are plain records: the oneof by its group.
  fake_->Clear();
  Set({.items = 2});
  Value two =
      Call(*p, "search_organizations", {{"query", "directoryCustomerId:C0"}, {"page_size", 50}});
  EXPECT_EQ(two["organizations"][0]["Owner"], Value({{"DirectoryCustomerId", "C0"}}));
  EXPECT_EQ(two["organizations"][1]["Owner"], nullptr);
  EXPECT_EQ(two["organizations"][0]["state"], 1);
  EXPECT_EQ(two["organizations"][0]["create_time"], Value({{"seconds", 1767323045}}));
  EXPECT_EQ(fake_->Lines().back(),
            "GET /v3/organizations:search?pageSize=50&query=directoryCustomerId%3AC0");
}

TEST_F(ResourceManagerTest, PageSizeClamps) {
  auto p = Started();
  struct Case {
    Value page_size;
    int items;
    int want_count;
    std::string first_line;
  };
  const Case cases[] = {
      {-5, 1200, 1000, "GET /v3/projects:search?pageSize=1000"},
      {2500, 1200, 1000, "GET /v3/projects:search?pageSize=1000"},
      {12.9, 30, 12, "GET /v3/projects:search?pageSize=12"},
      {"20", 30, 30, "GET /v3/projects:search?pageSize=1000"},
      {20, 60, 20, "GET /v3/projects:search?pageSize=20"},
  };
  for (const Case& c : cases) {
    fake_->Clear();
    Set({.items = c.items, .serve = 250});
    Value got = Call(*p, "search_projects", {{"page_size", c.page_size}});
    EXPECT_EQ(got["count"], c.want_count) << c.page_size;
    EXPECT_EQ(fake_->Lines().front(), c.first_line) << c.page_size;
    EXPECT_EQ(got["next_page_token"] != "", c.items > c.want_count) << c.page_size;
  }
  // The token of a cut list continues right after its last item.
  Set({.items = 60, .serve = 250});
  Value next = Call(*p, "search_projects", {{"page_size", 20}, {"page_token", "20"}});
  EXPECT_EQ(next["projects"][0]["name"], "projects/1020");
}

TEST_F(ResourceManagerTest, EmptyListAndSecondPageFailure) {
  auto p = Started();
  Set({.items = 0});
  Call(*p, "list_projects", Value::object());
  EXPECT_EQ(last_, "{\n  \"count\": 0,\n  \"next_page_token\": \"\",\n  \"projects\": []\n}");
  EXPECT_EQ(fake_->Lines().back(), "GET /v3/projects?pageSize=1000");
  Set({.items = 900, .serve = 100, .fail_page = 1});
  EXPECT_EQ(Call(*p, "list_folders", {{"parent", "organizations/1"}}, true),
            "failed to list folders: HTTP 503 UNAVAILABLE: try later");
  EXPECT_EQ(fake_->Lines().back(),
            "GET /v3/folders?parent=organizations%2F1&pageSize=900&pageToken=100");
}

TEST_F(ResourceManagerTest, SingleResourcesAreCanonical) {
  auto p = Started();
  Value project = Call(*p, "get_project", {{"name", "p1"}});
  EXPECT_EQ(project["state"], "ACTIVE");
  EXPECT_EQ(project["create_time"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(project["display_name"], "n1");
  Call(*p, "get_project", {{"name", "projects/p1"}});
  Value policy = Call(*p, "get_project_iam_policy", {{"resource", "p1"}});
  EXPECT_EQ(policy, Value({{"version", 1},
                           {"bindings", {{{"role", "roles/owner"}, {"members", {"user:a@x.com"}}}}},
                           {"etag", "BwXk"}}));
  EXPECT_EQ(Call(*p, "get_organization", {{"name", "organizations/2"}})["directory_customer_id"],
            "C2");
  EXPECT_EQ(Call(*p, "get_folder", {{"name", "folders/7"}})["name"], "folders/1007");
  EXPECT_THAT(fake_->Lines(), ElementsAre("GET /v3/projects/p1", "GET /v3/projects/p1",
                                          "POST /v3/projects/p1:getIamPolicy",
                                          "GET /v3/organizations/2", "GET /v3/folders/7"));
  EXPECT_EQ(
      Call(*p, "get_folder", {{"name", "folders/8"}}, true),
      "failed to get folder: HTTP 403 PERMISSION_DENIED: The caller does not have permission");
}

TEST_F(ResourceManagerTest, RefusalsBeforeAnyRequest) {
  auto p = Started();
  fake_->Clear();
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"list_folders", Value::object(), "parent parameter is required"},
      {"list_folders", {{"parent", 42}}, "parent must be a non-empty string"},
      {"list_folders", {{"parent", ""}}, "parent must be a non-empty string"},
      {"get_project", {{"name", nullptr}}, "name must be a non-empty string"},
      // "projects/" is below ten characters, so it gets the prefix again;
      // the empty last segment then matches no binding.
      {"get_project",
       {{"name", "projects/"}},
       "failed to get project: invalid resource name \"projects/projects/\""},
      {"get_project",
       {{"name", "../x"}},
       "failed to get project: invalid resource name \"projects/../x\""},
      {"get_folder", {{"name", "123"}}, "failed to get folder: invalid resource name \"123\""},
      {"get_organization",
       {{"name", "organizations/1/x"}},
       "failed to get organization: invalid resource name \"organizations/1/x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool;
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST(NormalizeProjectNameTest, Cases) {
  EXPECT_EQ(NormalizeProjectName("p1"), "projects/p1");
  EXPECT_EQ(NormalizeProjectName("projects/p1"), "projects/p1");
  EXPECT_EQ(NormalizeProjectName("projects/"), "projects/projects/");
  EXPECT_EQ(NormalizeProjectName("folders/1"), "projects/folders/1");
}

TEST_F(ResourceManagerTest, Previews) {
  auto p = New(nullptr);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"list_projects", Value::object(), "Will list all accessible projects"},
      {"list_projects", {{"parent", "folders/1"}}, "Will list projects under folders/1"},
      {"search_projects",
       {{"query", "labels.env=prod"}},
       "Will search projects with query=labels.env=prod"},
      {"get_project", {{"name", "p1"}}, "Will get project p1"},
      {"get_project_iam_policy", {{"resource", "p1"}}, "Will get IAM policy on p1"},
      {"list_folders", {{"parent", 3}}, "Will list folders under "},
      {"search_folders", Value::object(), "Will search folders with query="},
      {"get_folder", {{"name", "folders/1"}}, "Will get folder folders/1"},
      {"search_organizations", {{"query", "q"}}, "Will search organizations with query=q"},
      {"get_organization", {{"name", "organizations/1"}}, "Will get organization organizations/1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want)
        << c.tool;
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_resource_manager
