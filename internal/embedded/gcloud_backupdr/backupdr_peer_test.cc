// The Backup and DR tools against the Node fake (test/gcp/ops_server.mjs),
// which the real client library is checked against too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_backupdr/backupdr.h"
#include "lib/json/json.h"
#include "test/gcp/cc/fake_ops.h"

namespace kestrova::embedded::gcloud_backupdr {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// Each path extends the one before it, so a backup's name carries its data source, vault and
// location. Initialization follows declaration order within the file, so kLoc has to stay first.
const std::string kLoc = "projects/p/locations/us-central1";
const std::string kVault = kLoc + "/backupVaults/v1";
const std::string kBackup = kVault + "/dataSources/d1/backups/b1";

// The suite is parameterized on the address of New, so the provider under test is built by the
// same factory that callers use. Call gives back the parsed result, or the error text when its
// last argument is true.
class BackupDRPeerTest : public test::gcp::OpsPeerSuite<&New> {};

// Follows operation names from the tools that start them to the tools that read them, then sends
// the remaining writes and checks that the fake refused none of them.
TEST_F(BackupDRPeerTest, StartedOperationsAreReadBack) {
  Value op = Call("create_backup_vault", {{"project_id", "p"},
                                          {"location", "us-central1"},
                                          {"backup_vault_name", "v9"},
                                          {"minimum_retention_days", 30},
                                          {"description", "nightly"}});
  // The exact name op-1 is expected, so this has to stay the first operation the test starts.
  ASSERT_EQ(op, Value({{"operation", kLoc + "/operations/op-1"}}));
  // Both tools read the same operation by the same name, and each has to show the finished vault.
  for (const char* tool : {"get_backupdr_operation", "get_csql_operation"}) {
    Value got = Call(tool, {{"name", op["operation"]}});
    EXPECT_EQ(got["done"], true) << tool;
    EXPECT_EQ(got["response"]["name"], kLoc + "/backupVaults/v9");
    EXPECT_EQ(got["response"]["description"], "nightly");
    // Thirty days of 86400 seconds make 2592000s. The reply is read with snake_case keys, unlike
    // the camelCase of the REST interface.
    EXPECT_EQ(got["response"]["backup_minimum_enforced_retention_duration"], "2592000s");
    EXPECT_EQ(got["metadata"]["verb"], "create");
  }
  // The rows follow a life cycle: the plan is created, changed, associated and triggered, and the
  // association is deleted before its plan. The first row spells its request_json keys in
  // snake_case and the later ones in camelCase, since both spellings must be accepted.
  const std::pair<const char*, Value> starts[] = {
      {"create_backup_plan",
       {{"request_json", Value({{"parent", kLoc},
                                {"backup_plan_id", "bp1"},
                                {"backup_plan",
                                 {{"backup_vault", kVault},
                                  {"resource_type", "compute.googleapis.com/Instance"},
                                  {"backup_rules",
                                   {{{"rule_id", "daily"},
                                     {"backup_retention_days", 7},
                                     {"standard_schedule",
                                      {{"recurrence_type", "DAILY"}, {"time_zone", "UTC"}}}}}}}}})
                             .dump()}}},
      {"update_backup_plan",
       {{"request_json",
         Value({{"backupPlan", {{"name", kLoc + "/backupPlans/bp1"}, {"description", "d"}}},
                {"updateMask", "description"}})
             .dump()}}},
      {"create_backup_plan_association",
       {{"request_json", Value({{"parent", kLoc},
                                {"backupPlanAssociationId", "a1"},
                                {"backupPlanAssociation",
                                 {{"resource", "projects/p/zones/z/instances/vm"},
                                  {"backupPlan", kLoc + "/backupPlans/bp1"},
                                  {"resourceType", "compute.googleapis.com/Instance"}}}})
                             .dump()}}},
      {"trigger_backup", {{"name", kLoc + "/backupPlanAssociations/a1"}, {"rule_id", "daily"}}},
      {"restore_backup",
       {{"request_json",
         Value({{"name", kBackup},
                {"computeInstanceTargetEnvironment", {{"project", "p"}, {"zone", "z"}}}})
             .dump()}}},
      {"csql_restore",
       {{"request_json",
         Value({{"name", kBackup},
                {"computeInstanceTargetEnvironment", {{"project", "p"}, {"zone", "z"}}}})
             .dump()}}},
      {"delete_backup", {{"name", kBackup}}},
      {"delete_backup_plan_association", {{"name", kLoc + "/backupPlanAssociations/a1"}}},
      {"delete_backup_plan", {{"name", kLoc + "/backupPlans/bp1"}}},
      {"delete_backup_vault", {{"name", kVault}, {"force", true}}},
  };
  // Only the presence of an operation name is checked here, and a failure prints the whole reply.
  for (const auto& [tool, args] : starts) {
    Value got = Call(tool, args);
    EXPECT_TRUE(got.contains("operation")) << tool << ": " << got.dump();
  }
  // Read ahead of the lookup of op-99 below, which is meant to fail, so that it covers just the
  // calls that should have been accepted.
  EXPECT_EQ(Refused(), std::vector<Value>{});
  auto sent = fake_->Requests();
  // restore_backup and csql_restore sent the same request.
  std::vector<Value> restores;
  // The suffix picks out the two restore calls whatever their position among the recorded
  // requests.
  for (const Value& r : sent)
    if (r["path"].get<std::string>().ends_with(":restore")) restores.push_back(r);
  // An assertion rather than an expectation, because the lines below index both elements.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0]["body"], restores[1]["body"]);
  EXPECT_EQ(restores[0]["query"], restores[1]["query"]);
  // The error text joins the tool's own prefix, the HTTP status, the status name and the service's
  // message.
  EXPECT_EQ(Call("get_backupdr_operation", {{"name", kLoc + "/operations/op-99"}}, true),
            "failed to get operation: HTTP 404 NOT_FOUND: Operation " + kLoc +
                "/operations/op-99 not found");
}

// Covers the paging of lists, the shape of single resources, and the errors of both.
TEST_F(BackupDRPeerTest, ListsAndGets) {
  // With 120 items served a page, a list of 500 has to be gathered from several pages: four full
  // ones reach 480 and a fifth supplies the last 20.
  ASSERT_TRUE(fake_->Patch(R"({"items":1200,"serve":120})"));
  Value first = Call("list_backup_vaults",
                     {{"project_id", "p"}, {"location", "us-central1"}, {"page_size", 700}});
  // The requested 700 is cut to kListLimit.
  EXPECT_EQ(first["count"], 500);
  // The state beside the vault is a name, while the one inside the vault is the enum's number, so
  // item 2 shows ACTIVE outside and 2 inside.
  EXPECT_EQ(first["vaults"][0]["state"], "STATE_UNSPECIFIED");
  EXPECT_EQ(first["vaults"][2]["state"], "ACTIVE");
  EXPECT_EQ(first["vaults"][2]["vault"]["state"], 2);
  EXPECT_EQ(first["vaults"][2]["vault"]["backup_count"], 2);
  // Passing the returned token back must resume right after the last item delivered. Items count
  // from 0, so the second call begins at x-0500.
  Value next = Call("list_backup_vaults", {{"project_id", "p"},
                                           {"location", "us-central1"},
                                           {"page_size", 700},
                                           {"page_token", first["next_page_token"]}});
  EXPECT_EQ(next["vaults"][0]["name"], kLoc + "/backupVaults/x-0500");
  // Three is far below what the fake serves in a page, so these rows show that a small page_size
  // is honoured and not raised to the limit.
  const std::pair<const char*, Value> lists[] = {
      {"list_backup_plans",
       {{"project_id", "p"},
        {"location", "us-central1"},
        {"page_size", 3},
        {"filter", "state=ACTIVE"}}},
      {"list_backup_plan_associations",
       {{"project_id", "p"}, {"location", "us-central1"}, {"page_size", 3}}},
      {"list_datasources", {{"parent", kVault}, {"page_size", 3}, {"order_by", "name"}}},
      {"list_backups", {{"parent", kVault + "/dataSources/d1"}, {"page_size", 3}}},
      {"find_protectable_resources",
       {{"project_id", "p"},
        {"location", "us-central1"},
        {"resource_type", "sqladmin.googleapis.com/Instance"},
        {"page_size", 3}}},
  };
  for (const auto& [tool, args] : lists) {
    Value got = Call(tool, args);
    EXPECT_EQ(got["count"], 3) << tool;
    // The fake's token is the offset of the next item, so three delivered items give "3".
    EXPECT_EQ(got["next_page_token"], "3") << tool;
  }
  // A single get returns the message itself, with its state as a name and its time as text, with
  // no wrapper as in the vault list.
  for (const auto& [tool, name] : std::vector<std::pair<const char*, std::string>>{
           {"get_backup_vault", kVault},
           {"get_backup_plan", kLoc + "/backupPlans/bp1"},
           {"get_backup_plan_association", kLoc + "/backupPlanAssociations/a1"},
           {"get_datasource", kVault + "/dataSources/d1"},
           {"get_backup", kBackup}}) {
    Value got = Call(tool, {{"name", name}});
    EXPECT_EQ(got["name"], name) << tool;
    EXPECT_EQ(got["state"], "ACTIVE") << tool;
    EXPECT_EQ(got["create_time"], "2026-01-02T03:04:05Z") << tool;
  }
  EXPECT_EQ(Refused(), std::vector<Value>{});
  EXPECT_EQ(Call("get_backup", {{"name", kVault + "/dataSources/d1/backups/missing"}}, true),
            "failed to get backup: HTTP 404 NOT_FOUND: Resource '" + kVault +
                "/dataSources/d1/backups/missing' was not found");
  // The first page of 100 succeeds and the second fails. The call must then report the error and
  // not return the 100 items already gathered.
  ASSERT_TRUE(fake_->Patch(R"({"items":300,"serve":100,"failPage":1})"));
  EXPECT_EQ(Call("list_backups", {{"parent", kVault + "/dataSources/d1"}}, true),
            "failed to list backups: HTTP 500 INTERNAL: backend down");
  // A failPage of -1 turns the failure off again. An empty list still carries its three keys, with
  // an empty array and an empty token.
  ASSERT_TRUE(fake_->Patch(R"({"items":0,"failPage":-1})"));
  EXPECT_EQ(Call("list_datasources", {{"parent", kVault}}),
            Value({{"count", 0}, {"datasources", Value::array()}, {"next_page_token", ""}}));
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_backupdr
