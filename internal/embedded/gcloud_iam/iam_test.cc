/*
 * Runs the gcloud-iam tools against a fake IAM REST service and compares both the tool results and
 * the HTTP requests behind them. A test starts a provider, may set the fake's state, calls tools
 * by name and then reads the recorded requests. The fake computes its replies from that shared
 * state under the suite's mutex. Bodies of the POST routes are parsed strictly as the IAM request
 * messages, so a wrong field name turns into a 400 instead of passing unnoticed. The manifest and
 * preview tests work on a provider that was not started.
 */
#include "internal/embedded/gcloud_iam/iam.h"

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_iam {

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

// The loaded Api is released from its owner and never freed, so messages built from its
// descriptors cannot outlive it, even at process exit. Initialisation of the static happens once,
// also when several threads get here first.
const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kIAMDescriptorSet,
                                             gen::googleapis::kIAMDescriptorSetSize)
                         .release();
  return *api;
}

// True when the body parses strictly as the named message. An unknown type gives false, because m
// is tested before it is dereferenced.
bool BodyIs(const Request& r, const std::string& type) {
  auto m = Protos().New(type);
  return m && lib::gcp::protojson::ParseStrict(r.body, m->get()).has_value();
}

// What the fake serves. The defaults describe a small project that fits in one page and a listing
// that does not fail.
struct State {
  int accounts = 3;
  // Most accounts in one reply, whatever pageSize asks for; a value below pageSize forces the
  // provider to follow tokens.
  int serve = 1000;
  // Zero-based index of the first list request to fail; the later ones fail as well. A negative
  // value turns failures off.
  int fail_page = -1;
  // List requests seen so far, counted only while fail_page is zero or more.
  int pages = 0;
};

Value Account(int i) {
  std::string email = "sa" + std::to_string(i) + "@p.iam.gserviceaccount.com";
  return {
      {"name", "projects/p/serviceAccounts/" + email}, {"projectId", "p"},   {"email", email},
      {"uniqueId", std::to_string(100 + i)},           {"etag", "MDEyMw=="}, {"disabled", false}};
}

// The suite is given this class as a template argument so that it can reach the static Answer
// below without virtual calls.
class IamTest : public FakeApiSuite<IamTest, State, &New> {
  // Answer is protected, so the base class needs friendship to call it.
  friend FakeApiSuite;

 protected:
  // Routes on method and path, top to bottom, and ends in a 404 for whatever matched nothing. The
  // lock covers the whole call because state_ is shared with the test body and the list route also
  // changes it.
  static Reply Answer(const Request& raw) {
    std::lock_guard lock(mu_);
    // Paths arrive with "@" percent-encoded.
    Request r = raw;
    // Works on the copy, so raw keeps the path as it was sent. Each pass turns one "%40" into "@"
    // and cannot create another, so the loop ends.
    for (size_t at; (at = r.path.find("%40")) != std::string::npos;) r.path.replace(at, 3, "@");
    const std::string sa = "/v1/projects/p/serviceAccounts";
    if (r.method == "GET" && r.path == sa) {
      // With fail_page 1 the first list compares 0 >= 1 and is served; the second compares 1 >= 1
      // and gets the 500. The left-hand test comes first, so pages stays put while failures are
      // off.
      if (state_.fail_page >= 0 && state_.pages++ >= state_.fail_page)
        return GoogleError(500, "INTERNAL", "boom");
      // A page token is simply the decimal index of the next account, so "30" resumes at sa30.
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("pageSize").empty() ? 100 : std::stoi(r.Param("pageSize"));
      // The nearest of three limits ends the page. For 120 accounts, pageSize 50 and serve 30, the
      // first page is 0 to 29; a follow-up with pageSize 20 and token 30 covers 30 to 49.
      int end = std::min({state_.accounts, start + size, start + state_.serve});
      Value items = Value::array();
      for (int i = start; i < end; ++i) items.push_back(Account(i));
      Value page = {{"accounts", items}};
      // A token is sent only while accounts remain; its absence is what tells the provider that
      // the listing is complete.
      if (end < state_.accounts) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    if (r.method == "POST" && r.path == sa) {
      // Strict parsing rejects fields the message does not have, so this route also checks the
      // names the provider writes.
      if (!BodyIs(r, "google.iam.admin.v1.CreateServiceAccountRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      Value b = Value::parse(r.body);
      // The reply is account 9 whatever account_id was asked for, and only the display name is
      // echoed. A test that cares about the id has to look at the request body.
      Value out = Account(9);
      // value() throws on anything but an object, so the request must carry serviceAccount even if
      // it has no fields set.
      out["displayName"] = b["serviceAccount"].value("displayName", "");
      return JsonReply(out);
    }
    // Both the wildcard-project and the full name reach sa1. DELETE gets an empty object, as the
    // real call does, and other methods get the account.
    if (r.path == "/v1/projects/-/serviceAccounts/sa1@p.iam.gserviceaccount.com" ||
        r.path == sa + "/sa1@p.iam.gserviceaccount.com")
      return r.method == "DELETE" ? JsonReply(Value::object()) : JsonReply(Account(1));
    if (r.method == "GET" && r.path == sa + "/sa1@p.iam.gserviceaccount.com/keys")
      return JsonReply({{"keys", {{{"name", "k1"}, {"keyType", "USER_MANAGED"}}}}});
    if (r.method == "POST" && r.path == sa + "/sa1@p.iam.gserviceaccount.com:testIamPermissions") {
      if (!BodyIs(r, "google.iam.v1.TestIamPermissionsRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      Value held = Value::array();
      const Value asked = Value::parse(r.body);
      // The caller "holds" whatever begins with "iam.", so a mixed request shows that the result
      // is the granted subset and not an echo.
      for (const Value& perm : asked["permissions"])
        if (perm.get<std::string>().starts_with("iam.")) held.push_back(perm);
      return JsonReply({{"permissions", held}});
    }
    // The token is sent on each request, even one that already carries a token, so a tool that
    // followed role pages would never reach an end.
    if (r.method == "GET" && (r.path == "/v1/roles" || r.path == "/v1/projects/p/roles"))
      return JsonReply(
          {{"roles", {{{"name", "roles/viewer"}, {"stage", "GA"}}}}, {"nextPageToken", "t2"}});
    if (r.method == "GET" && r.path == "/v1/roles/viewer")
      return JsonReply(
          {{"name", "roles/viewer"}, {"title", "Viewer"}, {"stage", "GA"}, {"etag", "AA=="}});
    if (r.method == "POST" && r.path == "/v1/roles:queryGrantableRoles") {
      if (!BodyIs(r, "google.iam.admin.v1.QueryGrantableRolesRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      return JsonReply({{"roles", {{{"name", "roles/owner"}}}}});
    }
    return GoogleError(404, "NOT_FOUND", "Unknown service account");
  }
};

// No Start here: the manifest and the confirmation info are there as soon as New returns, and
// neither needs a confirmation store.
TEST_F(IamTest, ToolsAndSchemas) {
  auto p = New(nullptr);
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  // ElementsAre also fixes the order, which the indexes 8 and 6 below depend on: account tools are
  // registered first, then role tools.
  EXPECT_THAT(names, ElementsAre("list_service_accounts", "get_service_account",
                                 "create_service_account", "delete_service_account",
                                 "list_service_account_keys", "test_iam_permissions", "list_roles",
                                 "get_role", "query_grantable_roles"));
  const auto tools = p->Manifest().Meta.CLIConfig.Tools;
  EXPECT_THAT(
      tools[8].InputSchema["properties"]["full_resource_name"]["description"].get<std::string>(),
      HasSubstr("'//cloudresourcemanager.googleapis.com/projects/' prefix"));
  // list_roles has no mandatory argument, and its schema then leaves the "required" key out
  // altogether.
  EXPECT_FALSE(tools[6].InputSchema.contains("required"));
  // Creating counts as destructive just as deleting does; testing permissions changes nothing and
  // does not.
  EXPECT_TRUE(p->AsConfirmationInfo()->IsDestructive("create_service_account"));
  EXPECT_TRUE(p->AsConfirmationInfo()->IsDestructive("delete_service_account"));
  EXPECT_FALSE(p->AsConfirmationInfo()->IsDestructive("test_iam_permissions"));
}

TEST_F(IamTest, ListServiceAccountsPagesAndPlainItems) {
  auto p = Started();
  // Thirty per reply against a page_size of 50 makes the tool issue two requests for one result.
  Set({.accounts = 120, .serve = 30});
  Value got = Call(*p, "list_service_accounts", {{"project_id", "p"}, {"page_size", 50}});
  EXPECT_EQ(got["count"], 50);
  EXPECT_EQ(got["next_page_token"], "50");
  // Keys come out in snake_case, and "disabled": false is gone because the mapping drops fields at
  // their default value.
  EXPECT_EQ(got["service_accounts"][0],
            Value({{"name", "projects/p/serviceAccounts/sa0@p.iam.gserviceaccount.com"},
                   {"project_id", "p"},
                   {"unique_id", "100"},
                   {"email", "sa0@p.iam.gserviceaccount.com"},
                   {"etag", "MDEyMw=="}}));
  // The second request asks for the 20 still missing and not for 50 again, so the result stops
  // exactly at the limit and the service's own token "50" stays usable.
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("GET /v1/projects/p/serviceAccounts?pageSize=50",
                          "GET /v1/projects/p/serviceAccounts?pageSize=20&pageToken=30"));
  // Forgets the earlier requests, so that front() below is the first request of the next call.
  fake_->Clear();
  // A page_size of 5000 is cut to 1000 on the wire. The 120 accounts then arrive in four replies
  // of 30, the last one without a token.
  Value all = Call(*p, "list_service_accounts", {{"project_id", "p"}, {"page_size", 5000}});
  EXPECT_EQ(all["count"], 120);
  EXPECT_EQ(all["next_page_token"], "");
  EXPECT_EQ(fake_->Lines().front(), "GET /v1/projects/p/serviceAccounts?pageSize=1000");
  Set({.accounts = 0});
  // An empty project gives an empty array, not a null or a missing key, and a negative page_size
  // is no error.
  EXPECT_EQ(Call(*p, "list_service_accounts", {{"project_id", "p"}, {"page_size", -3}}),
            Value({{"count", 0}, {"next_page_token", ""}, {"service_accounts", Value::array()}}));
  // The first 100 accounts arrive and the second request fails. The tool then reports the error
  // alone and does not pass a partial list off as complete.
  Set({.accounts = 300, .serve = 100, .fail_page = 1});
  EXPECT_EQ(Call(*p, "list_service_accounts", {{"project_id", "p"}}, true),
            "failed to list service accounts: HTTP 500 INTERNAL: boom");
}

TEST_F(IamTest, SingleCallsAndBodies) {
  auto p = Started();
  EXPECT_EQ(
      Call(*p, "get_service_account", {{"name", "sa1@p.iam.gserviceaccount.com"}})["unique_id"],
      "101");
  // A bare e-mail goes to the wildcard project, and its "@" is percent-encoded in the path.
  EXPECT_EQ(fake_->Lines().back(),
            "GET /v1/projects/-/serviceAccounts/sa1%40p.iam.gserviceaccount.com");
  // The description is a number, not a string. It is treated as not given, so the body below has
  // no description and the call still succeeds.
  Value created = Call(
      *p, "create_service_account",
      {{"project_id", "p"}, {"account_id", "bot"}, {"display_name", "Bot"}, {"description", 4}});
  EXPECT_EQ(created["display_name"], "Bot");
  // The project appears in the URL only; the body holds just the remaining fields.
  EXPECT_EQ(Value::parse(fake_->Requests().back().body),
            Value({{"accountId", "bot"}, {"serviceAccount", {{"displayName", "Bot"}}}}));
  // The service answers a delete with an empty object, so this result is built by the tool, with
  // the name as the caller gave it.
  EXPECT_EQ(Call(*p, "delete_service_account",
                 {{"name", "projects/p/serviceAccounts/sa1@p.iam.gserviceaccount.com"}}),
            Value({{"deleted", "projects/p/serviceAccounts/sa1@p.iam.gserviceaccount.com"},
                   {"success", true}}));
  Call(*p, "delete_service_account",
       {{"name", "projects/p/serviceAccounts/sa1@p.iam.gserviceaccount.com"}});
  // Parsed values compare equal whatever their key order or spacing, so the raw text is checked
  // for "deleted" coming first and for the two-space indent.
  EXPECT_THAT(last_, ::testing::StartsWith("{\n  \"deleted\""));
  Value keys = Call(*p, "list_service_account_keys",
                    {{"name", "projects/p/serviceAccounts/sa1@p.iam.gserviceaccount.com"}});
  EXPECT_EQ(keys, Value({{"keys", {{{"name", "k1"}, {"key_type", "USER_MANAGED"}}}}}));
  // The 7 is dropped before sending, as the body check shows, and the fake then grants only the
  // "iam." entry.
  Value held = Call(*p, "test_iam_permissions",
                    {{"resource", "projects/p/serviceAccounts/sa1@p.iam.gserviceaccount.com"},
                     {"permissions", {7, "iam.serviceAccounts.get", "storage.buckets.list"}}});
  EXPECT_EQ(held, Value({{"permissions", {"iam.serviceAccounts.get"}}}));
  EXPECT_EQ(Value::parse(fake_->Requests().back().body),
            Value({{"permissions", {"iam.serviceAccounts.get", "storage.buckets.list"}}}));
  // A name containing "/" is passed on as given. The service's own 404 text ends up behind the
  // tool's "failed to" prefix.
  EXPECT_EQ(
      Call(*p, "get_service_account", {{"name", "projects/p/serviceAccounts/nobody@x"}}, true),
      "failed to get service account: HTTP 404 NOT_FOUND: Unknown service account");
}

TEST_F(IamTest, RolesAreOnePage) {
  auto p = Started();
  // The string "true" is not the boolean true, so showDeleted is not sent, and 12.9 is truncated
  // to 12.
  Value roles = Call(*p, "list_roles", {{"show_deleted", "true"}, {"page_size", 12.9}});
  EXPECT_EQ(roles, Value({{"roles", {{{"name", "roles/viewer"}, {"stage", "GA"}}}},
                          {"next_page_token", "t2"}}));
  EXPECT_EQ(fake_->Lines().back(), "GET /v1/roles?pageSize=12");
  // Without a page_size no pageSize parameter is sent, which leaves the page length to the
  // service.
  Call(*p, "list_roles", {{"parent", "projects/p"}, {"show_deleted", true}, {"page_token", "t2"}});
  EXPECT_EQ(fake_->Lines().back(), "GET /v1/projects/p/roles?pageToken=t2&showDeleted=true");
  EXPECT_EQ(Call(*p, "get_role", {{"name", "roles/viewer"}})["title"], "Viewer");
  // This method is a POST, so its paging fields travel in the body; 2500 is capped to 1000 there.
  Value grantable =
      Call(*p, "query_grantable_roles",
           {{"full_resource_name", "//cloudresourcemanager.googleapis.com/projects/p"},
            {"page_size", 2500}});
  EXPECT_EQ(grantable["roles"][0]["name"], "roles/owner");
  EXPECT_EQ(Value::parse(fake_->Requests().back().body),
            Value({{"fullResourceName", "//cloudresourcemanager.googleapis.com/projects/p"},
                   {"pageSize", 1000}}));
}

// Bad arguments must be caught locally: each case checks the exact message, and the end of the
// test checks that nothing was sent.
TEST_F(IamTest, RefusalsBeforeAnyRequest) {
  auto p = Started();
  // Starts the record afresh, so that the final check speaks only of the calls made here.
  fake_->Clear();
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  // A wrong type reads like an empty value, a missing key gets its own wording, and [1, 2] counts
  // as empty because it holds no strings. The last two cases pass the tools' argument checks and
  // are refused while the request is built, hence the "failed to" prefix: ".." is no valid
  // segment, and "a/b" is one segment too many.
  const Case cases[] = {
      {"list_service_accounts", {{"project_id", ""}}, "project_id must be a non-empty string"},
      {"list_service_accounts", {{"project_id", 5}}, "project_id must be a non-empty string"},
      {"create_service_account", {{"project_id", "p"}}, "account_id parameter is required"},
      {"test_iam_permissions", {{"permissions", {"a"}}}, "resource parameter is required"},
      {"test_iam_permissions",
       {{"resource", "r"}, {"permissions", Value::array()}},
       "permissions must be a non-empty array"},
      {"test_iam_permissions",
       {{"resource", "r"}, {"permissions", {1, 2}}},
       "permissions must be a non-empty array"},
      {"get_role",
       {{"name", "roles/../x"}},
       "failed to get role: invalid resource name \"roles/../x\""},
      {"delete_service_account",
       {{"name", "projects/p/serviceAccounts/a/b"}},
       "failed to delete service account: invalid resource name "
       "\"projects/p/serviceAccounts/a/b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool;
  EXPECT_TRUE(fake_->Requests().empty());
}

// Previews only format the arguments, without a running provider or the checks that Execute makes.
// The delete case without a name therefore ends in a space instead of an error.
TEST_F(IamTest, Previews) {
  auto p = New(nullptr);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"list_service_accounts", {{"project_id", "p"}}, "Will list service accounts in project p"},
      {"create_service_account",
       {{"project_id", "p"}, {"account_id", "a"}},
       "Will create service account a in project p"},
      {"delete_service_account", Value::object(), "Will delete service account "},
      {"list_roles", Value::object(), "Will list predefined IAM roles"},
      {"list_roles", {{"parent", "organizations/1"}}, "Will list IAM roles under organizations/1"},
      {"query_grantable_roles", {{"full_resource_name", "x"}}, "Will list grantable roles on x"},
      {"test_iam_permissions", {{"resource", "r"}}, "Will test IAM permissions on r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want)
        << c.tool;
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_iam
