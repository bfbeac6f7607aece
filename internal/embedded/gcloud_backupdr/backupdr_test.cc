/*
 * Drives the provider's tools against an in-process fake of the service and checks both the
 * requests sent and the texts returned. Answer plays the service: it reads the shared State under
 * a mutex, serves pages, resources and operations, and rejects a write whose body does not parse
 * as its method's type. One FakeApi serves the whole suite, while each test gets its own provider,
 * a default State and an empty request log. Tests set the State first, call tools through Call or
 * CallJson, then compare the recorded requests or the reply.
 */
#include "internal/embedded/gcloud_backupdr/backupdr.h"

#include <mutex>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_backupdr {

namespace json = ::kestrova::lib::json;
namespace {

using gcloud_frame::testing::FakeApi;
using gcloud_frame::testing::GoogleError;
using gcloud_frame::testing::JsonReply;
using gcloud_frame::testing::Reply;
using gcloud_frame::testing::Request;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Loads the descriptor set on first use and keeps it for the life of the process. release() gives
// up ownership, so nothing destroys the set while messages built from it may still exist.
const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kBackupDRDescriptorSet,
                                             gen::googleapis::kBackupDRDescriptorSetSize)
                         .release();
  return *api;
}

// These are built in declaration order, each from the one above, so reordering them would read a
// string before it is constructed.
const std::string kLoc = "projects/p/locations/us-central1";
const std::string kVault = kLoc + "/backupVaults/v1";
const std::string kSource = kVault + "/dataSources/d1";

// Backup and DR for one location: `items` of each kind, at most `serve` a
// page whatever is asked, page `fail_page` (from 0) failing.
struct State {
  // Three items fit in one page, so by default a list tool sends a single request.
  int items = 3;
  // Above the 500 items a list call asks for at most, so by default the page size requested
  // decides where a page ends.
  int serve = 1000;
  // A negative number means that no page fails.
  int fail_page = -1;
  // Counts listing requests since the last Set, and only while fail_page is not negative.
  int pages = 0;
};
// Guards state, which the tests replace through Set and Answer both reads and changes.
std::mutex mu;
State state;

// The body must read strictly as the method's body type, as the service
// would insist.
bool BodyIs(const Request& r, const std::string& type) {
  // An unknown type name yields no message and counts as a bad body, just like a body that fails
  // the strict parse.
  auto m = Protos().New("google.cloud.backupdr.v1." + type);
  return m && lib::gcp::protojson::ParseStrict(r.body, m->get()).has_value();
}

// Builds the reply to a started operation. It has no "done" field, and its metadata names its own
// type in "@type", which lets a caller pass a type the descriptors do not hold.
Reply Operation(const std::string& id,
                const std::string& metadata_type = "google.cloud.backupdr.v1.OperationMetadata") {
  return JsonReply(
      {{"name", kLoc + "/operations/" + id},
       {"metadata", {{"@type", "type.googleapis.com/" + metadata_type}, {"verb", "create"}}}});
}

// Answers one request by trying the listings first, then the few resources with fixed contents,
// then a plain echo for other GETs, then deletes and writes. The order matters: the echo matches
// every GET, so a special resource has to be handled above it.
Reply Answer(const Request& r) {
  // Held for the whole call, because a listing reads several fields of state and may advance its
  // page counter.
  std::lock_guard lock(mu);
  const std::string v1 = "/v1/";
  struct Listing {
    std::string path, key;
  };
  // Each path is tied to the reply field that holds its items. Only these exact parents are
  // listed; a GET under another parent falls through to the echo below.
  const Listing lists[] = {
      {kLoc + "/backupVaults", "backupVaults"},
      {kLoc + "/backupPlans", "backupPlans"},
      {kLoc + "/backupPlanAssociations", "backupPlanAssociations"},
      {kLoc + "/dataSourceReferences:fetchForResourceType", "dataSourceReferences"},
      {kVault + "/dataSources", "dataSources"},
      {kSource + "/backups", "backups"}};
  for (const Listing& l : lists) {
    if (r.method != "GET" || r.path != v1 + l.path) continue;
    // The counter is compared before it is raised. With fail_page 1 the first request sees 0 and
    // passes, the second sees 1 and fails, and later ones keep failing until Set resets the
    // counter.
    if (state.fail_page >= 0 && state.pages++ >= state.fail_page)
      return GoogleError(500, "INTERNAL", "boom");
    // A page token is simply the offset of the next item in decimal, which lets tests predict it.
    int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
    // A request without pageSize gets 50 items, so a tool that forgot to send one would show up as
    // a short page.
    int size = r.Param("pageSize").empty() ? 50 : std::stoi(r.Param("pageSize"));
    // The smallest bound wins. With 1200 items, start 480, size 20 and serve 120 the candidates
    // are 1200, 500 and 600, so the page ends at 500.
    int end = std::min({state.items, start + size, start + state.serve});
    Value items = Value::array();
    for (int i = start; i < end; ++i) {
      char id[16];
      // Zero padding gives names of equal width, such as x-0499, and 16 bytes hold the result for
      // the full range of a 32-bit int.
      snprintf(id, sizeof id, "x-%04d", i);
      Value item = {{"name", kLoc + "/" + id}};
      // The states 0 to 4 by name, then one the enum has no name for.
      if (l.key == "backupVaults") item["state"] = i % 6 == 5 ? Value(99) : Value(i % 6);
      items.push_back(item);
    }
    Value page = {{l.key, items}};
    // The token is left out on the last page, which is how the caller learns that nothing follows.
    if (end < state.items) page["nextPageToken"] = std::to_string(end);
    return JsonReply(page);
  }
  // A finished operation, whose metadata and response are both typed by "@type". Reading it back
  // exercises the decoding of nested messages with their own types.
  if (r.method == "GET" && r.path == v1 + kLoc + "/operations/op-1")
    return JsonReply({{"name", kLoc + "/operations/op-1"},
                      {"done", true},
                      {"metadata",
                       {{"@type", "type.googleapis.com/google.cloud.backupdr.v1.OperationMetadata"},
                        {"verb", "create"},
                        {"createTime", "2026-01-02T03:04:05Z"}}},
                      {"response",
                       {{"@type", "type.googleapis.com/google.cloud.backupdr.v1.BackupVault"},
                        {"name", kVault},
                        {"state", "ACTIVE"}}}});
  // The stored size is larger than 32 bits can hold and travels as a string, the JSON form of
  // 64-bit integers in protobuf.
  if (r.method == "GET" && r.path == v1 + kVault)
    return JsonReply({{"name", kVault},
                      {"state", "ACTIVE"},
                      {"createTime", "2026-01-02T03:04:05Z"},
                      {"backupMinimumEnforcedRetentionDuration", "86400s"},
                      {"totalStoredBytes", "12345678901234"}});
  // Carries an error status whose details hold a further typed message, so decoding has to resolve
  // a type nested several levels down.
  if (r.method == "GET" && r.path == v1 + kLoc + "/backupPlanAssociations/failed")
    return JsonReply({{"name", kLoc + "/backupPlanAssociations/failed"},
                      {"state", "ACTIVE"},
                      {"rulesConfigInfo",
                       {{{"ruleId", "daily"},
                         {"lastBackupState", "FAILED"},
                         {"lastBackupError",
                          {{"code", 9},
                           {"message", "disk busy"},
                           {"details",
                            {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                              {"reason", "DISK_BUSY"},
                              {"domain", "backupdr.googleapis.com"}}}}}}}}}});
  // Any other GET succeeds and echoes the resource name, the path without its four leading
  // characters "/v1/". A GET therefore never ends in the 404 below.
  if (r.method == "GET") return JsonReply({{"name", r.path.substr(4)}});
  // Every DELETE is accepted whatever its path, so the path has to be checked on the recorded
  // request line.
  if (r.method == "DELETE") return Operation("op-del");
  // Writes: each body must be its method's.
  const std::pair<std::string, std::string> writes[] = {
      {"POST " + v1 + kLoc + "/backupVaults", "BackupVault"},
      {"POST " + v1 + kLoc + "/backupPlans", "BackupPlan"},
      {"PATCH " + v1 + kLoc + "/backupPlans/bp1", "BackupPlan"},
      {"POST " + v1 + kLoc + "/backupPlanAssociations", "BackupPlanAssociation"},
      {"POST " + v1 + kLoc + "/backupPlanAssociations/a1:triggerBackup", "TriggerBackupRequest"},
      {"POST " + v1 + kSource + "/backups/b1:restore", "RestoreBackupRequest"},
  };
  // Method and path must match a row exactly. A trigger on association a1 is known, while one on
  // a9 runs out of rows and gets the 404.
  for (const auto& [line, type] : writes) {
    if (r.method + " " + r.path != line) continue;
    // The type in the message tells which method's body was malformed when a test fails.
    if (!BodyIs(r, type)) return GoogleError(400, "INVALID_ARGUMENT", "bad body for " + type);
    // A metadata type this program has never seen must not hide the name.
    return type == "BackupPlan" ? Operation("op-plan", "google.cloud.backupdr.v2.FutureMetadata")
                                : Operation("op-w");
  }
  // Echoes the method and path, and a test below compares this text in full.
  return GoogleError(404, "NOT_FOUND", "no " + r.method + " " + r.path);
}

// Holds the shared fake and one provider per test, with helpers that call a tool and check whether
// it succeeded.
class BackupDRTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, which is needed because the member fx_
  // dereferences fake_ in its initializer.
  static void SetUpTestSuite() { fake_ = new FakeApi(Answer); }
  static void TearDownTestSuite() { delete fake_; }
  // State and request log outlive a single test, so both are reset before the provider starts.
  // Without this, a failing page or an old request would leak into the next test.
  void SetUp() override {
    Set({});
    fake_->Clear();
    ASSERT_OK(p_->Start(base::Context::Background()));
  }
  // Replaces the whole State, so fields left out return to their defaults. Set({.items = 1200})
  // also restores serve to 1000, turns page failures off and zeroes the page counter.
  static void Set(State s) {
    std::lock_guard lock(mu);
    state = s;
  }

  // Separates two kinds of failure. The call itself must always yield a result, while a tool's own
  // failure arrives as a result with is_error set, and want_error says which outcome is expected.
  // The text is returned either way so that the caller can compare it.
  std::string Call(const std::string& tool, Value args, bool want_error = false) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    // The reply is cut to 400 characters in the failure message, as a full list could be very
    // long.
    EXPECT_EQ(r->is_error, want_error)
        << tool << " " << args.dump() << ": " << r->content.at(0).text.substr(0, 400);
    return r->content.at(0).text;
  }
  // For successful calls whose text is a JSON document; an error result already fails the check
  // inside Call.
  Value CallJson(const std::string& tool, Value args) {
    return Value::parse(Call(tool, std::move(args)));
  }

  static FakeApi* fake_;
  // Declared ahead of p_, so it is set up before the provider is made and torn down after the
  // provider is gone.
  gcloud_frame::testing::FakeApiFixture fx_{*fake_};
  // Built without a confirmation store. The destructive tools called below then run at once and
  // send their requests.
  std::shared_ptr<EmbeddedProvider> p_ = New(nullptr);
};
FakeApi* BackupDRTest::fake_ = nullptr;

// Checks the manifest of a provider that was never started, then what a stopped provider and one
// without credentials report.
TEST_F(BackupDRTest, ToolsInOrderWithTheirFlags) {
  auto fresh = New(nullptr);
  EXPECT_EQ(fresh->Status().State, "stopped");
  std::vector<std::string> names, destructive;
  for (const auto& t : fresh->Manifest().Meta.CLIConfig.Tools) {
    names.push_back(t.Name);
    if (t.Destructive) destructive.push_back(t.Name);
    // Even the list and get tools leave ReadOnly unset, so in this manifest only the Destructive
    // flag tells tools apart.
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
  // The order is part of the check, and the indexes used below rely on it: 2 is
  // create_backup_vault, 6 create_backup_plan, 19 restore_backup and 23
  // find_protectable_resources.
  EXPECT_THAT(names, ElementsAre("list_backup_vaults", "get_backup_vault", "create_backup_vault",
                                 "delete_backup_vault", "list_backup_plans", "get_backup_plan",
                                 "create_backup_plan", "update_backup_plan", "delete_backup_plan",
                                 "list_backup_plan_associations", "get_backup_plan_association",
                                 "create_backup_plan_association", "delete_backup_plan_association",
                                 "trigger_backup", "list_datasources", "get_datasource",
                                 "list_backups", "get_backup", "delete_backup", "restore_backup",
                                 "csql_restore", "get_backupdr_operation", "get_csql_operation",
                                 "find_protectable_resources"));
  // Creating, updating and triggering count as destructive along with deleting and restoring; the
  // tools left out are the lists, the gets and the search.
  EXPECT_THAT(destructive,
              ElementsAre("create_backup_vault", "delete_backup_vault", "create_backup_plan",
                          "update_backup_plan", "delete_backup_plan",
                          "create_backup_plan_association", "delete_backup_plan_association",
                          "trigger_backup", "delete_backup", "restore_backup", "csql_restore"));
  auto tools = fresh->Manifest().Meta.CLIConfig.Tools;
  // Pins the length of the whole description, so an edit outside the quoted part fails here too if
  // it changes the length.
  EXPECT_EQ(tools[6].Description.size(), 362u);
  EXPECT_THAT(tools[6].Description,
              HasSubstr("(https://cloud.google.com/backup-disaster-recovery/docs/reference/rest/v1/"
                        "projects.locations.backupPlans/create) for the JSON shape."));
  EXPECT_THAT(
      tools[19].Description,
      HasSubstr("See https://cloud.google.com/backup-disaster-recovery/docs/reference/rest/v1/"
                "projects.locations.backupVaults.dataSources.backups/restore for the schema."));
  EXPECT_EQ(tools[23].InputSchema["properties"]["resource_type"]["description"],
            "Required. Resource type, e.g. 'compute.googleapis.com/Instance' or "
            "'sqladmin.googleapis.com/Instance'.");
  // The description argument is missing from this list, which makes it the optional one.
  EXPECT_EQ(tools[2].InputSchema["required"],
            Value({"project_id", "location", "backup_vault_name", "minimum_retention_days"}));
  // After Stop a call still returns a result, with the refusal as its error text, and does not
  // fail as a call.
  ASSERT_OK(p_->Stop(base::Context::Background()));
  EXPECT_EQ(Call("get_backup", {{"name", kSource + "/backups/b1"}}, true),
            "gcloud-backupdr is not started");
  // The provider stopped above is started again, now without credentials. Start must return the
  // error, and the status must turn to "error" and not stay at "stopped".
  fx_.DropCredentials();
  auto failed = p_->Start(base::Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(p_->Status().State, "error");
  // Only the start of the message is fixed; the cause that follows the last colon is left open.
  EXPECT_THAT(
      failed.error().Message(),
      HasSubstr("service-account key path (resolve Google application default credentials: "));
}

// Each tool sends its method's request: the line, and the body (checked
// against the method's body type by the fake).
TEST_F(BackupDRTest, EachToolSendsItsRequest) {
  // One tool call with the request it must produce, where line joins the method, the path and the
  // query.
  struct Case {
    const char* tool;
    Value args;
    std::string line;
    Value body;  // null: none
  };
  // Serves as both input and expectation. The parent and the plan id must move into the URL,
  // leaving the backupPlan object as the body.
  const Value plan = {
      {"parent", kLoc},
      {"backupPlanId", "bp1"},
      {"backupPlan",
       {{"backupVault", kVault}, {"resourceType", "compute.googleapis.com/Instance"}}}};
  // The name turns into the path, so the expected body holds only the target environment.
  const Value restore = {
      {"name", kSource + "/backups/b1"},
      {"computeInstanceTargetEnvironment", {{"project", "p"}, {"zone", "us-central1-a"}}}};
  // Several rows pin details that are easy to lose. The association list is given order_by but
  // must not send it. The update takes the plan's name out of the body and into the path, and
  // writes the comma of its mask as %2C. The slash in a resource type becomes %2F inside the
  // query. Lists without a page_size ask for 500.
  const Case cases[] = {
      {"list_backup_vaults",
       {{"project_id", "p"}, {"location", "us-central1"}, {"filter", "f"}, {"order_by", "o"}},
       "GET /v1/" + kLoc + "/backupVaults?pageSize=500&filter=f&orderBy=o",
       nullptr},
      {"get_backup_vault", {{"name", kVault}}, "GET /v1/" + kVault, nullptr},
      {"create_backup_vault",
       {{"project_id", "p"},
        {"location", "us-central1"},
        {"backup_vault_name", "v2"},
        {"minimum_retention_days", 30},
        {"description", "nightly"}},
       "POST /v1/" + kLoc + "/backupVaults?backupVaultId=v2",
       {{"description", "nightly"}, {"backupMinimumEnforcedRetentionDuration", "2592000s"}}},
      {"delete_backup_vault",
       {{"name", kVault}, {"force", true}},
       "DELETE /v1/" + kVault + "?force=true",
       nullptr},
      {"list_backup_plans",
       {{"project_id", "p"}, {"location", "us-central1"}, {"page_size", 7}},
       "GET /v1/" + kLoc + "/backupPlans?pageSize=7",
       nullptr},
      {"get_backup_plan",
       {{"name", kLoc + "/backupPlans/bp1"}},
       "GET /v1/" + kLoc + "/backupPlans/bp1",
       nullptr},
      {"create_backup_plan",
       {{"request_json", plan.dump()}},
       "POST /v1/" + kLoc + "/backupPlans?backupPlanId=bp1",
       plan["backupPlan"]},
      {"update_backup_plan",
       {{"request_json",
         R"({"backup_plan":{"name":")" + kLoc +
             R"(/backupPlans/bp1","description":"d"},"update_mask":"description,backupRules"})"}},
       "PATCH /v1/" + kLoc + "/backupPlans/bp1?updateMask=description%2CbackupRules",
       {{"description", "d"}}},
      {"delete_backup_plan",
       {{"name", kLoc + "/backupPlans/bp1"}},
       "DELETE /v1/" + kLoc + "/backupPlans/bp1",
       nullptr},
      {"list_backup_plan_associations",
       {{"project_id", "p"}, {"location", "us-central1"}, {"filter", "f"}, {"order_by", "o"}},
       "GET /v1/" + kLoc + "/backupPlanAssociations?pageSize=500&filter=f",
       nullptr},
      {"get_backup_plan_association",
       {{"name", kLoc + "/backupPlanAssociations/a1"}},
       "GET /v1/" + kLoc + "/backupPlanAssociations/a1",
       nullptr},
      {"create_backup_plan_association",
       {{"request_json",
         Value({{"parent", kLoc},
                {"backup_plan_association_id", "a2"},
                {"backup_plan_association", {{"resource", "r"}, {"backup_plan", "bp"}}}})
             .dump()}},
       "POST /v1/" + kLoc + "/backupPlanAssociations?backupPlanAssociationId=a2",
       {{"resource", "r"}, {"backupPlan", "bp"}}},
      {"delete_backup_plan_association",
       {{"name", kLoc + "/backupPlanAssociations/a1"}},
       "DELETE /v1/" + kLoc + "/backupPlanAssociations/a1",
       nullptr},
      {"trigger_backup",
       {{"name", kLoc + "/backupPlanAssociations/a1"}, {"rule_id", "daily"}, {"request_id", "r-1"}},
       "POST /v1/" + kLoc + "/backupPlanAssociations/a1:triggerBackup",
       {{"ruleId", "daily"}, {"requestId", "r-1"}}},
      {"list_datasources",
       {{"parent", kVault}, {"order_by", "name"}},
       "GET /v1/" + kVault + "/dataSources?pageSize=500&orderBy=name",
       nullptr},
      {"get_datasource", {{"name", kSource}}, "GET /v1/" + kSource, nullptr},
      {"list_backups",
       {{"parent", kSource}, {"page_size", 50}, {"filter", "f"}},
       "GET /v1/" + kSource + "/backups?pageSize=50&filter=f",
       nullptr},
      {"get_backup",
       {{"name", kSource + "/backups/b1"}},
       "GET /v1/" + kSource + "/backups/b1",
       nullptr},
      {"delete_backup",
       {{"name", kSource + "/backups/b1"}},
       "DELETE /v1/" + kSource + "/backups/b1",
       nullptr},
      {"restore_backup",
       {{"request_json", restore.dump()}},
       "POST /v1/" + kSource + "/backups/b1:restore",
       {{"computeInstanceTargetEnvironment", {{"project", "p"}, {"zone", "us-central1-a"}}}}},
      {"csql_restore",
       {{"request_json", restore.dump()}},
       "POST /v1/" + kSource + "/backups/b1:restore",
       {{"computeInstanceTargetEnvironment", {{"project", "p"}, {"zone", "us-central1-a"}}}}},
      {"get_backupdr_operation",
       {{"name", kLoc + "/operations/op-1"}},
       "GET /v1/" + kLoc + "/operations/op-1",
       nullptr},
      {"get_csql_operation",
       {{"name", kLoc + "/operations/op-1"}},
       "GET /v1/" + kLoc + "/operations/op-1",
       nullptr},
      {"find_protectable_resources",
       {{"project_id", "p"},
        {"location", "us-central1"},
        {"resource_type", "sqladmin.googleapis.com/Instance"}},
       "GET /v1/" + kLoc +
           "/dataSourceReferences:fetchForResourceType?resourceType=sqladmin.googleapis.com%"
           "2FInstance&pageSize=500",
       nullptr},
  };
  // Collects distinct tool names, so two rows for one tool count once.
  std::set<std::string> covered;
  for (const Case& c : cases) {
    // Clearing before each row makes the log hold the requests of this one call.
    fake_->Clear();
    Call(c.tool, c.args);
    auto sent = fake_->Requests();
    // Exactly one request is allowed. Even the lists need no second page, as the default three
    // items fit in the first.
    ASSERT_EQ(sent.size(), 1u) << c.tool;
    EXPECT_EQ(sent[0].Line(), c.line) << c.tool;
    // A null body means that the request must carry no bytes at all, not an empty object.
    if (c.body.is_null()) {
      EXPECT_EQ(sent[0].body, "") << c.tool;
    } else {
      // Compared as parsed values, so spacing and key order in the body do not matter.
      EXPECT_EQ(Value::parse(sent[0].body), c.body) << c.tool;
    }
    covered.insert(c.tool);
  }
  // Matches the 24 names in the manifest test. A new tool needs a row above and a higher number
  // here.
  EXPECT_EQ(covered.size(), 24u);
}

// Checks how replies are turned into text, from single resources and started operations to nested
// typed messages, and then how odd resource names are treated.
TEST_F(BackupDRTest, OutputsOfGetsStartsAndOperations) {
  // A single message: enums by name, timestamps and durations as texts,
  // 64-bit integers as texts.
  EXPECT_EQ(Call("get_backup_vault", {{"name", kVault}}),
            "{\n  \"name\": \"" + kVault +
                "\",\n  \"create_time\": \"2026-01-02T03:04:05Z\",\n"
                "  \"backup_minimum_enforced_retention_duration\": \"86400s\",\n  \"state\": "
                "\"ACTIVE\",\n"
                "  \"total_stored_bytes\": \"12345678901234\"\n}");
  // A started operation is reduced to its name; the metadata that the fake also sends does not
  // appear.
  EXPECT_EQ(CallJson("delete_backup", {{"name", kSource + "/backups/b1"}}),
            Value({{"operation", kLoc + "/operations/op-del"}}));
  // The fake gives this operation a metadata type that the loaded descriptors do not know, yet its
  // name must come through. The request also has no backupPlan, so what is sent must still parse
  // as a BackupPlan.
  EXPECT_EQ(CallJson("create_backup_plan",
                     {{"request_json", Value({{"parent", kLoc}, {"backupPlanId", "bp1"}}).dump()}}),
            Value({{"operation", kLoc + "/operations/op-plan"}}));
  std::string op = Call("get_backupdr_operation", {{"name", kLoc + "/operations/op-1"}});
  // Compared as raw text, so the two tools must agree in layout as well as in content.
  EXPECT_EQ(op, Call("get_csql_operation", {{"name", kLoc + "/operations/op-1"}}));
  Value parsed = Value::parse(op);
  EXPECT_EQ(parsed["done"], true);
  // The "@type" key survives in the output, while the fields beside it switch to snake_case, as
  // create_time shows.
  EXPECT_EQ(parsed["metadata"]["@type"],
            "type.googleapis.com/google.cloud.backupdr.v1.OperationMetadata");
  EXPECT_EQ(parsed["metadata"]["create_time"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(parsed["response"]["state"], "ACTIVE");
  EXPECT_THAT(op, HasSubstr("\n  \"name\": \""));
  // A status with typed details is read and written whole.
  Value failed = Value::parse(
      Call("get_backup_plan_association", {{"name", kLoc + "/backupPlanAssociations/failed"}}));
  EXPECT_EQ(failed["state"], "ACTIVE");
  EXPECT_EQ(failed["rules_config_info"][0]["last_backup_state"], "FAILED");
  // The innermost detail keeps its type and both of its fields, so nothing is dropped on the way
  // through the nested status.
  EXPECT_EQ(failed["rules_config_info"][0]["last_backup_error"]["details"][0],
            Value({{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                   {"reason", "DISK_BUSY"},
                   {"domain", "backupdr.googleapis.com"}}));
  // The log is emptied so that the check below can prove that a refused name sent nothing. Taken
  // as a path, the name would step out of operations and lead to a vault.
  fake_->Clear();
  EXPECT_EQ(
      Call("get_backupdr_operation", {{"name", kLoc + "/operations/../backupVaults/v1"}}, true),
      "failed to get operation: invalid resource name \"" + kLoc +
          "/operations/../backupVaults/v1\"");
  EXPECT_TRUE(fake_->Requests().empty());
  // A query cannot be smuggled in: the text stays inside its segment.
  Call("get_backup", {{"name", kSource + "/backups/b1?view=FULL"}});
  // The question mark and the equals sign are escaped to %3F and %3D. The single line also
  // confirms that the refused call before it left no request.
  EXPECT_THAT(fake_->Lines(), ElementsAre("GET /v1/" + kSource + "/backups/b1%3Fview%3DFULL"));
  // No fixed reply exists for this plan, so the fake's echo answers and the name is the part that
  // can be checked.
  EXPECT_EQ(Call("get_backup_plan", {{"name", kLoc + "/backupPlans/none"}}, false).find("none") !=
                std::string::npos,
            true);
}

// Shows that the size of a list is bounded, that short pages are joined, and that the returned
// token continues without a gap.
TEST_F(BackupDRTest, ListsCapTheirPagesAndContinue) {
  struct Case {
    Value page_size;
    int sent_first;  // pageSize of the first request
    int count;
  };
  // Null stands for leaving page_size out. Zero, a negative number and a string all fall back to
  // 500, a fraction is cut down so that 2.9 asks for 2, and larger values are held at 500.
  const Case cases[] = {
      {nullptr, 500, 500}, {0, 500, 500},   {-5, 500, 500},  {"10", 500, 500}, {250, 250, 250},
      {2.9, 2, 2},         {499, 499, 499}, {500, 500, 500}, {700, 500, 500},  {5000, 500, 500},
  };
  // The fake never gives more than 120 items at once, so the larger sizes below can only be met by
  // following page tokens.
  Set({.items = 1200, .serve = 120});
  for (const Case& c : cases) {
    fake_->Clear();
    Value args = {{"project_id", "p"}, {"location", "us-central1"}};
    // A null row must omit the key altogether, as sending null would be a different input.
    if (!c.page_size.is_null()) args["page_size"] = c.page_size;
    Value got = CallJson("list_backup_plans", args);
    EXPECT_EQ(got["count"], c.count) << c.page_size;
    EXPECT_EQ(got["plans"].size(), size_t(c.count));
    // The token has to equal the count. For 500, four pages reach 480, and the fifth must ask for
    // no more than the missing 20. Asking for a full page there would move the token to 600, and
    // the next call would skip 100 items.
    EXPECT_EQ(got["next_page_token"], std::to_string(c.count)) << c.page_size;
    // Looks at the first request alone, since later requests of the same call may ask for less.
    EXPECT_EQ(fake_->Requests().front().Param("pageSize"), std::to_string(c.sent_first))
        << c.page_size;
  }
  // page_size 700: the next call starts at item 501.
  Set({.items = 1200});
  Value first = CallJson("list_backups", {{"parent", kSource}, {"page_size", 700}});
  Value next =
      CallJson("list_backups",
               {{"parent", kSource}, {"page_size", 700}, {"page_token", first["next_page_token"]}});
  // The last item of one call and the first of the next are neighbours, so nothing is lost or
  // repeated at the cut.
  EXPECT_EQ(first["backups"].back()["name"], kLoc + "/x-0499");
  EXPECT_EQ(next["backups"].front()["name"], kLoc + "/x-0500");

  // With no items the array is written as empty and the token as an empty string, so callers find
  // the same keys as in a full reply.
  Set({.items = 0});
  EXPECT_EQ(Call("list_datasources", {{"parent", kVault}}),
            "{\n  \"count\": 0,\n  \"datasources\": [],\n  \"next_page_token\": \"\"\n}");
  // The first 100 items arrive and the second page fails. The error replaces the whole result, so
  // a caller cannot mistake a partial list for a complete one.
  Set({.items = 300, .serve = 100, .fail_page = 1});
  EXPECT_EQ(Call("find_protectable_resources",
                 {{"project_id", "p"},
                  {"location", "us-central1"},
                  {"resource_type", "compute.googleapis.com/Instance"}},
                 true),
            "failed to find protectable resources: HTTP 500 INTERNAL: boom");
}

// Vault list entries wrap the vault with its name and a readable state, and this test compares the
// wrapper with the vault inside.
TEST_F(BackupDRTest, VaultItemsShowTheStateByName) {
  // Six items are the fewest that run through the fake's whole cycle of states, 0 to 4 and then
  // 99.
  Set({.items = 6});
  Value got = CallJson("list_backup_vaults", {{"project_id", "p"}, {"location", "us-central1"}});
  ASSERT_EQ(got["count"], 6);
  // Indexed by item number. The last state has no name in the enum, so its number is shown as
  // text.
  const char* states[] = {"STATE_UNSPECIFIED", "CREATING", "ACTIVE", "DELETING", "ERROR", "99"};
  for (int i = 0; i < 6; ++i) {
    const Value& item = got["vaults"][i];
    EXPECT_EQ(item["state"], states[i]) << i;
    EXPECT_EQ(item["name"], item["vault"]["name"]);
    // State 0 is the field's default value and is left out of the inner vault, while the wrapper
    // still spells it out.
    if (i == 0) {
      EXPECT_FALSE(item["vault"].contains("state"));
    } else {
      EXPECT_EQ(item["vault"]["state"], i == 5 ? 99 : i);  // the plain form: the number
    }
  }
  // Checks the layout as text: keys in alphabetical order and two spaces per level. The State
  // still holds six items, so a page of one leaves the token "1".
  EXPECT_THAT(
      Call("list_backup_vaults",
           {{"project_id", "p"}, {"location", "us-central1"}, {"page_size", 1}}),
      HasSubstr("{\n  \"count\": 1,\n  \"next_page_token\": \"1\",\n  \"vaults\": [\n    {\n"
                "      \"name\": \"" +
                kLoc +
                "/x-0000\",\n      \"state\": \"STATE_UNSPECIFIED\",\n"
                "      \"vault\": {\n"));
}

// Feeds the tools bad arguments and checks the exact wording, and that no request leaves the
// provider for them.
TEST_F(BackupDRTest, ArgumentRefusals) {
  struct Case {
    const char* tool;
    Value args;
    std::string text;
  };
  // Valid except for the missing retention, so it also serves as a case of its own.
  const Value vault = {{"project_id", "p"}, {"location", "l"}, {"backup_vault_name", "v"}};
  // Works on a copy, so one row's extra argument does not carry over to the next row.
  auto with = [&](Value extra) {
    Value a = vault;
    a.update(extra);
    return a;
  };
  // A missing argument and an empty or mistyped one have different messages, except for the
  // retention, where all of these read the same. The vault name is checked before the retention,
  // as the row with both wrong shows. 0.5 is cut to 0 and refused. 106752 is the first count past
  // the limit: 9223372800 seconds in nanoseconds exceed a signed 64-bit integer. 1e300 gets the
  // same message as that one.
  const Case cases[] = {
      {"list_backup_vaults", Value::object(), "project_id parameter is required"},
      {"list_backup_vaults",
       {{"project_id", "p"}, {"location", ""}},
       "location must be a non-empty string"},
      {"list_backup_plan_associations", {{"project_id", "p"}}, "location parameter is required"},
      {"find_protectable_resources",
       {{"project_id", "p"}, {"location", "l"}},
       "resource_type parameter is required"},
      {"create_backup_vault",
       {{"project_id", "p"}, {"location", "l"}, {"minimum_retention_days", 0}},
       "backup_vault_name parameter is required"},
      {"create_backup_vault", vault, "minimum_retention_days must be a positive integer"},
      {"create_backup_vault", with({{"minimum_retention_days", 0}}),
       "minimum_retention_days must be a positive integer"},
      {"create_backup_vault", with({{"minimum_retention_days", -3}}),
       "minimum_retention_days must be a positive integer"},
      {"create_backup_vault", with({{"minimum_retention_days", 0.5}}),
       "minimum_retention_days must be a positive integer"},
      {"create_backup_vault", with({{"minimum_retention_days", "30"}}),
       "minimum_retention_days must be a positive integer"},
      {"create_backup_vault", with({{"minimum_retention_days", 106752}}),
       "minimum_retention_days must be a positive integer of at most 106751 days"},
      {"create_backup_vault", with({{"minimum_retention_days", 1e300}}),
       "minimum_retention_days must be a positive integer of at most 106751 days"},
      {"trigger_backup", {{"name", "n"}, {"rule_id", 5}}, "rule_id must be a non-empty string"},
      {"list_datasources", {{"parent", nullptr}}, "parent must be a non-empty string"},
      {"get_backup", Value::object(), "name parameter is required"},
      {"create_backup_plan", Value::object(), "request_json parameter is required"},
      {"create_backup_plan", {{"request_json", ""}}, "request_json must be a non-empty string"},
      {"restore_backup",
       {{"request_json", {{"name", "x"}}}},
       "request_json must be a non-empty string"},
      {"create_backup_plan",
       {{"request_json", R"({"parent":"p","planId":"x"})"}},
       "invalid request_json: "},
      {"update_backup_plan",
       {{"request_json", R"({"backup_plan":{}} {})"}},
       "invalid request_json: "},
      {"create_backup_plan_association", {{"request_json", "[1]"}}, "invalid request_json: "},
      // Nothing to place in the path: refused before any request.
      {"create_backup_plan",
       {{"request_json", "{}"}},
       "failed to create backup plan: invalid resource name \"\""},
      {"delete_backup_vault",
       {{"name", kLoc + "/backupVaults/../../x"}},
       "failed to delete backup vault: invalid resource name \"" + kLoc +
           "/backupVaults/../../x\""},
      // A dot, two dots or nothing in a one-segment place, the segment count kept.
      {"get_backup_vault",
       {{"name", "projects/p/locations/../backupVaults/v"}},
       "failed to get backup vault: invalid resource name "
       "\"projects/p/locations/../backupVaults/v\""},
      {"get_backup_vault",
       {{"name", "projects/p/locations/./backupVaults/v"}},
       "failed to get backup vault: invalid resource name "
       "\"projects/p/locations/./backupVaults/v\""},
      {"get_backup_vault",
       {{"name", "projects/p/locations//backupVaults/v"}},
       "failed to get backup vault: invalid resource name "
       "\"projects/p/locations//backupVaults/v\""},
      {"create_backup_plan",
       {{"request_json", R"({"parent":"projects/../locations/l","backupPlanId":"x"})"}},
       "failed to create backup plan: invalid resource name \"projects/../locations/l\""},
  };
  for (const Case& c : cases) {
    std::string got = Call(c.tool, c.args, true);
    // An expected text that ends in a colon and a space is only a prefix. What follows comes from
    // the parser, so the test asks only that something does.
    if (c.text.ends_with(": ")) {
      EXPECT_THAT(got, ::testing::StartsWith(c.text)) << c.tool << " " << c.args.dump();
      EXPECT_GT(got.size(), c.text.size());
    } else {
      EXPECT_EQ(got, c.text) << c.tool << " " << c.args.dump();
    }
  }
  // Checked once after the loop, because nothing clears the log between rows and a request from
  // one of them would still be in it.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Checks how days become a duration, which values of force count, and that request_json takes
// either spelling of a field.
TEST_F(BackupDRTest, RetentionForceAndBothFieldNames) {
  struct Retention {
    Value days;
    std::string sent;
  };
  // The days are cut to a whole number and multiplied by 86400, so 1.9 becomes one day, or 86400s.
  // The largest accepted value, 106751, gives 9223286400s.
  for (const Retention& r :
       {Retention{30, "2592000s"}, Retention{1.9, "86400s"}, Retention{106751, "9223286400s"}}) {
    fake_->Clear();
    Call("create_backup_vault", {{"project_id", "p"},
                                 {"location", "us-central1"},
                                 {"backup_vault_name", "v"},
                                 {"minimum_retention_days", r.days},
                                 {"description", ""}});
    Value body = Value::parse(fake_->Requests().at(0).body);
    // The whole body is compared, which shows that an empty description is left out and that the
    // vault's id is not repeated there.
    EXPECT_EQ(body, Value({{"backupMinimumEnforcedRetentionDuration", r.sent}})) << r.days;
  }
  // Only the boolean true may force a deletion. The string "true" and the number 1 are treated
  // like false, and the query parameter is then not sent at all.
  for (Value force : {Value("true"), Value(false), Value(1)}) {
    fake_->Clear();
    Call("delete_backup_vault", {{"name", kVault}, {"force", force}});
    EXPECT_EQ(fake_->Requests().at(0).Line(), "DELETE /v1/" + kVault) << force;
  }
  // Cleared once for the two calls that follow, so that their requests can be compared side by
  // side.
  fake_->Clear();
  Call("create_backup_plan",
       {{"request_json", Value({{"parent", kLoc}, {"backup_plan_id", "snake"}}).dump()}});
  Call("create_backup_plan",
       {{"request_json", Value({{"parent", kLoc}, {"backupPlanId", "camel"}}).dump()}});
  auto sent = fake_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Both spellings end up in the same camelCase query parameter.
  EXPECT_EQ(sent[0].Param("backupPlanId"), "snake");
  EXPECT_EQ(sent[1].Param("backupPlanId"), "camel");
  // The fake knows no association a9, so the trigger ends in its 404, and the tool puts its own
  // prefix before that message.
  EXPECT_EQ(Call("trigger_backup",
                 {{"name", kLoc + "/backupPlanAssociations/a9"}, {"rule_id", "r"}}, true),
            "failed to trigger backup: HTTP 404 NOT_FOUND: no POST /v1/" + kLoc +
                "/backupPlanAssociations/a9:triggerBackup");
}

// Checks the sentence shown for a tool before it runs, including for arguments that the tool
// itself would refuse.
TEST_F(BackupDRTest, Previews) {
  struct Case {
    const char* tool;
    Value args;
    std::string text;
  };
  // A preview does not validate. Missing arguments leave gaps, as in "p/l" shrinking to "/", and a
  // name of the wrong type counts as missing. An absent retention reads 0d, and 7.9 is cut to 7d,
  // the same rounding that the real call uses.
  const Case cases[] = {
      {"list_backup_vaults",
       {{"project_id", "p"}, {"location", "l"}},
       "Will list backup vaults in p/l"},
      {"list_backup_plans", Value::object(), "Will list backup plans in /"},
      {"create_backup_vault",
       {{"backup_vault_name", "v"}, {"project_id", "p"}, {"location", "l"}},
       "Will create backup vault v in p/l (retention=0d)"},
      {"create_backup_vault",
       {{"minimum_retention_days", 7.9}},
       "Will create backup vault  in / (retention=7d)"},
      {"delete_backup_vault", {{"name", 3}}, "Will delete backup vault "},
      {"create_backup_plan", Value::object(), "Will create a backup plan from request_json"},
      {"find_protectable_resources",
       {{"resource_type", "t"}, {"project_id", "p"}, {"location", "l"}},
       "Will find protectable t in p/l"},
      {"trigger_backup", {{"name", "a1"}}, "Will trigger backup on a1 (rule=)"},
      {"list_backups", {{"parent", "d"}}, "Will list backups under d"},
      {"csql_restore", Value::object(), "Will restore a Cloud SQL backup from request_json"},
      {"get_csql_operation", {{"name", "o"}}, "Will get operation o"},
      {"list_backup_plan_associations",
       {{"location", "l"}},
       "Will list backup plan associations in /l"},
  };
  // The text comes from the provider's confirmation interface and not from CallTool, so the
  // wording is tested apart from running the tool.
  for (const Case& c : cases)
    EXPECT_EQ(p_->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.text)
        << c.tool;
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_backupdr
