// The Secret Manager tools against the Node fake (test/gcp), which the real
// client library is checked against too.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_secret_manager/secret_manager.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/provider_peer_suite.h"

namespace kestrova::embedded::gcloud_secret_manager {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

class SecretManagerPeerTest : public test::gcp::ProviderPeerSuite<&New> {};

TEST_F(SecretManagerPeerTest, CreateAddAccessDisable) {
  Value created =
      Call("create_secret", {{"project_id", "p"},
                             {"secret_id", "db"},
                             {"labels", {{"team", "core"}, {"tier", 2}}},
                             {"user_managed_locations", {"us-east1", 7, "us-central1"}}});
  EXPECT_EQ(created["labels"], Value({{"team", "core"}}));
  EXPECT_EQ(created["replication"]["user_managed"]["replicas"],
            Value::parse(R"([{"location":"us-east1"},{"location":"us-central1"}])"));
  EXPECT_EQ(Call("add_secret_version",
                 {{"parent", "projects/p/secrets/db"}, {"payload", "pa\xffss"}})["state"],
            "ENABLED");
  Value got = Call("access_secret_version", {{"name", "projects/p/secrets/db/versions/latest"}});
  EXPECT_EQ(got["name"], "projects/p/secrets/db/versions/1");
  EXPECT_EQ(got["payload_base64"], "cGH/c3M=");
  EXPECT_EQ(got["payload_text"], "pa\xEF\xBF\xBDss");
  EXPECT_EQ(Call("disable_secret_version", {{"name", "projects/p/secrets/db/versions/1"}})["state"],
            "DISABLED");
  EXPECT_EQ(Call("delete_secret", {{"name", "projects/p/secrets/db"}}),
            Value({{"deleted", "projects/p/secrets/db"}, {"success", true}}));
  EXPECT_EQ(Call("get_secret", {{"name", "projects/p/secrets/db"}}, true),
            "failed to get secret: HTTP 404 NOT_FOUND: Secret [projects/p/secrets/db] not found or "
            "has no versions.");
  // Every request passed the fake's checks against the protos but the 404.
  for (const Value& r : fake_->Requests()) {
    if (r["status"] != 404) {
      EXPECT_LT(r["status"].get<int>(), 400) << r.dump();
    }
  }
}

TEST_F(SecretManagerPeerTest, CapTokenAndSecondPageFailure) {
  ASSERT_TRUE(fake_->Cloud(R"({"secrets": 520, "serve": 150})"));
  Value first = Call("list_secrets", {{"project_id", "p"}});
  EXPECT_EQ(first["count"], 500);
  ASSERT_TRUE(first.contains("next_page_token"));
  Value rest =
      Call("list_secrets", {{"project_id", "p"}, {"page_token", first["next_page_token"]}});
  EXPECT_EQ(rest["count"], 20);
  EXPECT_FALSE(rest.contains("next_page_token"));
  std::set<std::string> names;
  for (const Value& s : first["secrets"]) names.insert(s["name"]);
  for (const Value& s : rest["secrets"]) names.insert(s["name"]);
  EXPECT_EQ(names.size(), 520u);
  ASSERT_TRUE(fake_->Cloud(R"({"secrets": 300, "serve": 100, "failPage": 1})"));
  EXPECT_EQ(Call("list_secrets", {{"project_id", "p"}}, true),
            "failed to list secrets: HTTP 500 INTERNAL: backend down");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_secret_manager
