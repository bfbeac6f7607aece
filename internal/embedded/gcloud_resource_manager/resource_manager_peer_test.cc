// The Resource Manager tools against the Node fake (test/gcp), which the
// real client library is checked against too.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_resource_manager/resource_manager.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/provider_peer_suite.h"

namespace kestrova::embedded::gcloud_resource_manager {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

class ResourceManagerPeerTest : public test::gcp::ProviderPeerSuite<&New> {};

// page_size 800 over 1,300 organizations, pages of 300 at most: each call
// holds at most 500 and the tokens give every organization once.
TEST_F(ResourceManagerPeerTest, SearchOrganizationsThroughItsTokens) {
  ASSERT_TRUE(fake_->Cloud(R"({"organizations": 1300, "serve": 300})"));
  std::multiset<std::string> seen;
  std::string token;
  int calls = 0;
  do {
    Value got = Call("search_organizations", {{"page_size", 800}, {"page_token", token}});
    EXPECT_LE(got["count"].get<int>(), 500);
    for (const Value& o : got["organizations"]) seen.insert(o["name"]);
    token = got["next_page_token"];
    ASSERT_LT(++calls, 10);
  } while (!token.empty());
  EXPECT_EQ(seen.size(), 1300u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1300u);
}

TEST_F(ResourceManagerPeerTest, ProjectsAndPolicy) {
  EXPECT_EQ(Call("get_project", {{"name", "p1"}})["state"], "ACTIVE");
  Value policy = Call("get_project_iam_policy", {{"resource", "projects/p1"}});
  EXPECT_EQ(policy["etag"], "BwXk");
  EXPECT_EQ(policy["bindings"][0]["role"], "roles/owner");
  ASSERT_TRUE(fake_->Cloud(R"({"projects": 30, "serve": 10, "failPage": 1})"));
  EXPECT_EQ(Call("search_projects", {{"query", "labels.env=prod"}}, true),
            "failed to search projects: HTTP 500 INTERNAL: backend down");
  for (const Value& r : fake_->Requests()) {
    if (r["path"] != "/v3/projects:search" ||
        r["query"].get<std::string>().find("pageToken") == std::string::npos) {
      EXPECT_LT(r["status"].get<int>(), 400) << r.dump();
    }
  }
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_resource_manager
