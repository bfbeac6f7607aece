// The IAM tools against the Node fake (test/gcp), which the real IAM client
// is checked against too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_iam/iam.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/provider_peer_suite.h"

namespace kestrova::embedded::gcloud_iam {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// The suite takes New as a template argument and supplies Call and fake_, so the tests name a tool
// and its arguments and get the parsed result back.
class IamPeerTest : public test::gcp::ProviderPeerSuite<&New> {};

TEST_F(IamPeerTest, AccountsRolesAndCreate) {
  ASSERT_TRUE(fake_->Cloud(R"({"accounts": 120, "serve": 40})"));
  // With 120 accounts a page_size of 50 stops at 50 and hands back the token to resume from;
  // without page_size the next call gathers all 120 and ends with an empty token.
  Value page = Call("list_service_accounts", {{"project_id", "p"}, {"page_size", 50}});
  EXPECT_EQ(page["count"], 50);
  EXPECT_EQ(page["next_page_token"], "50");
  Value all = Call("list_service_accounts", {{"project_id", "p"}});
  EXPECT_EQ(all["count"], 120);
  EXPECT_EQ(all["next_page_token"], "");
  EXPECT_EQ(Call("get_service_account", {{"name", "sa3@p.iam.gserviceaccount.com"}})["unique_id"],
            "103");
  Value created = Call("create_service_account",
                       {{"project_id", "p"}, {"account_id", "bot"}, {"display_name", "Bot"}});
  EXPECT_EQ(created["email"], "bot@p.iam.gserviceaccount.com");
  EXPECT_EQ(created["display_name"], "Bot");
  // Roles are not gathered across pages as accounts are: the service's token comes straight
  // through for the caller to use.
  Value roles = Call("list_roles", Value::object());
  EXPECT_EQ(roles["next_page_token"], "more");
  EXPECT_EQ(roles["roles"][0]["stage"], "GA");
  // Checks the status of each recorded request too, since a result can look right although a call
  // behind it was rejected.
  for (const Value& r : fake_->Requests()) EXPECT_LT(r["status"].get<int>(), 400) << r.dump();
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_iam
