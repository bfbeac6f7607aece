/*
 * Runs the Secret Manager provider against a fake of the HTTP API. Most tests start a provider,
 * call tools by name and compare the result with what they expect, often along with the request
 * lines or bodies the fake recorded. `Answer` plays the service and derives its replies from the
 * request and the shared `state_`, under a lock because one test calls from several threads. Page
 * tokens are plain offsets, so the paging tests can predict the requests. The manifest and preview
 * tests use a provider that was never started successfully.
 */
#include "internal/embedded/gcloud_secret_manager/secret_manager.h"

#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gen/googleapis/descriptors.h"
#include "internal/embedded/gcloud_frame/api.h"
#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/protojson/protojson.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_secret_manager {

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

// The first call loads the descriptors and gives up ownership, so the object is never freed and
// the reference stays valid until the process ends.
const gcloud_frame::Api& Protos() {
  static auto* api = gcloud_frame::Api::Load(gen::googleapis::kSecretManagerDescriptorSet,
                                             gen::googleapis::kSecretManagerDescriptorSetSize)
                         .release();
  return *api;
}

// A body must parse strictly as the method's body type, or the fake answers
// 400 as the service would.
bool BodyIs(const Request& r, const std::string& type) {
  auto m = Protos().New(type);
  return m && lib::gcp::protojson::ParseStrict(r.body, m->get()).has_value();
}

// `i` is padded to at least three digits, so 1 gives `projects/p/secrets/s-001`. Listing and
// single lookup share this data.
Value Secret(int i) {
  char name[64];
  snprintf(name, sizeof name, "projects/p/secrets/s-%03d", i);
  return {{"name", name},
          {"createTime", "2026-01-02T03:04:05.500Z"},
          {"replication", {{"automatic", Value::object()}}},
          {"labels", {{"team", "core"}}}};
}

// Secret Manager for project "p": `secrets` secrets, at most `serve` per
// page whatever is asked, page `fail_page` (from 0) failing.
struct State {
  int secrets = 3;
  int serve = 1000;
  // A negative value turns failures off. With 1, the first listing request succeeds and the second
  // and later ones fail.
  int fail_page = -1;
  // Counts listing requests, but only while `fail_page` is zero or more, since the check in
  // `Answer` short-circuits.
  int pages = 0;
};

// The base reaches the protected `Answer` through the friend declaration. `state_` and `mu_` are
// inherited and must be static, as `Answer` is.
class SecretManagerTest : public FakeApiSuite<SecretManagerTest, State, &New> {
  friend FakeApiSuite;

 protected:
  // Routes are tried from top to bottom, and a request that matches none ends in the 404. Versions
  // are listed for `s-000` only, while `s-001` serves lookup, access, deletion and version
  // changes.
  static Reply Answer(const Request& r) {
    std::lock_guard lock(mu_);
    const std::string base = "/v1/projects/p/secrets";
    const std::string names = "projects/p/secrets";
    if (r.method == "GET" && (r.path == base || r.path == base + "/s-000/versions")) {
      if (state_.fail_page >= 0 && state_.pages++ >= state_.fail_page)
        return GoogleError(500, "INTERNAL", "boom");
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("pageSize").empty() ? 25000 : std::stoi(r.Param("pageSize"));
      // The smallest limit wins. With 520 secrets, `serve` 120, start 480 and size 20 the
      // candidates are 520, 500 and 600, so the page ends at 500.
      int end = std::min({state_.secrets, start + size, start + state_.serve});
      Value items = Value::array();
      for (int i = start; i < end; ++i) {
        Value s = Secret(i);
        if (r.path != base)
          s = {{"name", names + "/s-000/versions/" + std::to_string(i + 1)}, {"state", "ENABLED"}};
        items.push_back(s);
      }
      Value page = {{r.path == base ? "secrets" : "versions", items}};
      // A token is sent only if items remain. A page that ends exactly at the last item has none,
      // which the 500-item case relies on.
      if (end < state_.secrets) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    if (r.method == "GET" && r.path == base + "/s-001") return JsonReply(Secret(1));
    // `latest` is asked for but the reply names version 7, so a test can tell whether the tool
    // reports the resolved name.
    if (r.method == "GET" && r.path == base + "/s-001/versions/latest:access")
      return JsonReply(
          {{"name", names + "/s-001/versions/7"},
           {"payload", {{"data", "aGk/"}, {"dataCrc32c", "1"}}}});  // "hi?" -> bytes below
    if (r.method == "GET" && r.path == base + "/bin/versions/1:access")
      return JsonReply(
          {{"name", names + "/bin/versions/1"}, {"payload", {{"data", "Yf9i"}}}});  // a\xffb
    if (r.method == "POST" && r.path == base) {
      // The HTTP body of a create call is the bare secret, and its ID travels in the query as
      // `secretId`. That is why the type checked is `Secret` and not the create request.
      if (!BodyIs(r, "google.cloud.secretmanager.v1.Secret"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      Value s = Value::parse(r.body);
      s["name"] = names + "/" + r.Param("secretId");
      return JsonReply(s);
    }
    if (r.method == "DELETE" && r.path == base + "/s-001") return JsonReply(Value::object());
    if (r.method == "POST" && r.path == base + "/s-001:addVersion") {
      if (!BodyIs(r, "google.cloud.secretmanager.v1.AddSecretVersionRequest"))
        return GoogleError(400, "INVALID_ARGUMENT", "bad body");
      return JsonReply({{"name", names + "/s-001/versions/2"}, {"state", "ENABLED"}});
    }
    for (const char* verb : {"disable", "enable", "destroy"}) {
      if (r.method == "POST" && r.path == base + "/s-001/versions/1:" + verb) {
        // Turns the verb into its request type: `disable` gives `D` plus `isable`, hence
        // `DisableSecretVersionRequest`.
        std::string type = std::string("google.cloud.secretmanager.v1.") + char(toupper(verb[0])) +
                           (verb + 1) + "SecretVersionRequest";
        if (!BodyIs(r, type)) return GoogleError(400, "INVALID_ARGUMENT", "bad body");
        return JsonReply({{"name", names + "/s-001/versions/1"}, {"state", "DISABLED"}});
      }
    }
    return GoogleError(404, "NOT_FOUND", "Secret [" + r.path + "] not found");
  }
};

TEST_F(SecretManagerTest, ToolsFlagsAndStartWithoutCredentials) {
  auto p = New(nullptr);
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  EXPECT_THAT(names,
              ElementsAre("list_secrets", "get_secret", "create_secret", "delete_secret",
                          "list_secret_versions", "get_secret_version", "access_secret_version",
                          "add_secret_version", "disable_secret_version", "enable_secret_version",
                          "destroy_secret_version"));
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  for (const auto& t : listed) {
    bool read_only = t.annotations && t.annotations->read_only_hint.value_or(false);
    // The hint is expected on `access_secret_version` and on no other tool; an absent annotation
    // counts as false.
    EXPECT_EQ(read_only, t.name == "access_secret_version") << t.name;
  }
  // Index 6 is `access_secret_version` in the order checked above, so a tool registered before it
  // would shift this lookup.
  EXPECT_THAT(listed.at(6).description, HasSubstr("`payload_base64`"));
  EXPECT_EQ(Call(*p, "get_secret", {{"name", "projects/p/secrets/s-001"}}, true),
            "gcloud-secret-manager is not started");
  fx_.DropCredentials();
  auto st = p->Start(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_THAT(
      st.error().Message(),
      HasSubstr("GOOGLE_APPLICATION_CREDENTIALS to a service-account key path (resolve Google "
                "application default credentials: "));
}

TEST_F(SecretManagerTest, ListCapsAtFiveHundredAndItsTokenContinues) {
  auto p = Started();
  // The page sizes asked for run 500, 380, 260, 140 and 20: each page brings 120 items until 480
  // are in and only 20 are wanted.
  Set({.secrets = 520, .serve = 120});
  Value first = Call(*p, "list_secrets", {{"project_id", "p"}});
  EXPECT_EQ(first["count"], 500);
  EXPECT_EQ(first["next_page_token"], "500");
  // No page was cut: each asked only for what was still missing.
  std::vector<std::string> lines = fake_->Lines();
  EXPECT_EQ(lines.front(), "GET /v1/projects/p/secrets?pageSize=500");
  EXPECT_EQ(lines.back(), "GET /v1/projects/p/secrets?pageSize=20&pageToken=480");
  Value rest =
      Call(*p, "list_secrets", {{"project_id", "p"}, {"page_token", first["next_page_token"]}});
  EXPECT_EQ(rest["count"], 20);
  EXPECT_FALSE(rest.contains("next_page_token"));
  // Counts alone would not show an overlap. 520 distinct names prove that the two calls neither
  // repeat nor skip a secret.
  std::set<std::string> seen;
  for (const Value& s : first["secrets"]) seen.insert(s["name"]);
  for (const Value& s : rest["secrets"]) seen.insert(s["name"]);
  EXPECT_EQ(seen.size(), 520u);

  // The total equals the cap, so the list is full but complete and no token may appear. The
  // `page_token` of 7 is a number, not text, and is ignored: taken as an offset it would leave 493
  // items.
  Set({.secrets = 500, .serve = 120});
  Value exact =
      Call(*p, "list_secret_versions", {{"parent", "projects/p/secrets/s-000"}, {"page_token", 7}});
  EXPECT_EQ(exact["count"], 500);
  EXPECT_FALSE(exact.contains("next_page_token"));
  EXPECT_EQ(exact["versions"][0]["state"], 1);  // a list item: the enum by number

  Set({.secrets = 0});
  EXPECT_EQ(Call(*p, "list_secrets", {{"project_id", "p"}}),
            Value({{"count", 0}, {"secrets", Value::array()}}));
}

// The first page of 100 items arrives, then the second request fails. The tool reports the error
// alone, not a partial list that could pass for a full one.
TEST_F(SecretManagerTest, FailingSecondPageDropsTheFirst) {
  auto p = Started();
  Set({.secrets = 300, .serve = 100, .fail_page = 1});
  EXPECT_EQ(Call(*p, "list_secrets", {{"project_id", "p"}, {"filter", "labels.team=core"}}, true),
            "failed to list secrets: HTTP 500 INTERNAL: boom");
  EXPECT_EQ(fake_->Lines().front(),
            "GET /v1/projects/p/secrets?pageSize=500&filter=labels.team%3Dcore");
}

// A single resource is rendered as canonical protobuf JSON with snake_case keys, a list item as a
// plain structure. Both are compared on `s-001`, so the differences come from the rendering alone.
TEST_F(SecretManagerTest, GetIsCanonicalListItemsArePlain) {
  auto p = Started();
  Value got = Call(*p, "get_secret", {{"name", "projects/p/secrets/s-001"}});
  EXPECT_EQ(got["create_time"], "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(got["replication"], Value({{"automatic", Value::object()}}));
  EXPECT_THAT(last_, HasSubstr("\n  \"name\": \"projects/p/secrets/s-001\""));
  Value list = Call(*p, "list_secrets", {{"project_id", "p"}});
  Value item = list["secrets"][1];
  // The same instant as above: 2026-01-02 03:04:05 UTC is 1767323045 seconds after the epoch, and
  // the half second becomes 500000000 nanoseconds.
  EXPECT_EQ(item["create_time"], Value({{"seconds", 1767323045}, {"nanos", 500000000}}));
  EXPECT_EQ(item["replication"], Value({{"Replication", {{"Automatic", Value::object()}}}}));
  EXPECT_EQ(item["Expiration"], nullptr);
  EXPECT_EQ(
      Call(*p, "get_secret", {{"name", "projects/p/secrets/nope"}}, true),
      "failed to get secret: HTTP 404 NOT_FOUND: Secret [/v1/projects/p/secrets/nope] not found");
}

// Each case pairs tool arguments with the exact body expected. Entries of the wrong type are
// dropped one by one: the label value 2 and the location 7 vanish while their neighbours stay.
// Once `user_managed_locations` is present, even as null, text or an empty array, replication is
// user-managed.
TEST_F(SecretManagerTest, CreateSendsLabelsAndReplication) {
  auto p = Started();
  struct Case {
    Value args;
    Value body;
  };
  const Case cases[] = {
      {{{"labels", {{"team", "core"}, {"tier", 2}}}},
       {{"labels", {{"team", "core"}}}, {"replication", {{"automatic", Value::object()}}}}},
      {{{"user_managed_locations", {"us-east1", 7, "us-central1"}}},
       {{"replication",
         {{"userManaged",
           {{"replicas", {{{"location", "us-east1"}}, {{"location", "us-central1"}}}}}}}}}},
      {{{"user_managed_locations", Value::array()}},
       {{"replication", {{"userManaged", Value::object()}}}}},
      {{{"user_managed_locations", "us-east1"}},
       {{"replication", {{"userManaged", Value::object()}}}}},
      {{{"labels", "team=core"}, {"user_managed_locations", nullptr}},
       {{"replication", {{"userManaged", Value::object()}}}}},
  };
  for (const Case& c : cases) {
    fake_->Clear();
    Value args = c.args;
    args["project_id"] = "p";
    args["secret_id"] = "new";
    Value got = Call(*p, "create_secret", args);
    EXPECT_EQ(got["name"], "projects/p/secrets/new");
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Line(), "POST /v1/projects/p/secrets?secretId=new");
    EXPECT_EQ(Value::parse(reqs[0].body), c.body) << c.args.dump();
  }
}

TEST_F(SecretManagerTest, AccessGivesBase64AndBestEffortText) {
  auto p = Started();
  Value got =
      Call(*p, "access_secret_version", {{"name", "projects/p/secrets/s-001/versions/latest"}});
  // The name comes from the reply, so `latest` has turned into version 7.
  EXPECT_EQ(got, Value({{"name", "projects/p/secrets/s-001/versions/7"},
                        {"payload_base64", "aGk/"},
                        {"payload_text", "hi?"}}));
  Value bin = Call(*p, "access_secret_version", {{"name", "projects/p/secrets/bin/versions/1"}});
  EXPECT_EQ(bin["payload_base64"], "Yf9i");
  // The byte 0xFF is not valid UTF-8 and shows up as U+FFFD, encoded EF BF BD. The literal is
  // split because `b` is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(bin["payload_text"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(SecretManagerTest, VersionChangesAndDelete) {
  auto p = Started();
  Value added = Call(*p, "add_secret_version",
                     {{"parent", "projects/p/secrets/s-001"}, {"payload", "s3cr3t"}});
  EXPECT_EQ(added["state"], "ENABLED");
  // The text `s3cr3t` goes out base64-encoded, as protobuf JSON does for bytes fields. The parent
  // is in the path and must not be repeated in the body.
  EXPECT_EQ(Value::parse(fake_->Requests().back().body),
            Value({{"payload", {{"data", "czNjcjN0"}}}}));
  for (const char* tool :
       {"disable_secret_version", "enable_secret_version", "destroy_secret_version"}) {
    Value got = Call(*p, tool, {{"name", "projects/p/secrets/s-001/versions/1"}});
    EXPECT_EQ(got["name"], "projects/p/secrets/s-001/versions/1") << tool;
  }
  EXPECT_EQ(
      Call(*p, "disable_secret_version", {{"name", "projects/p/secrets/s-001/versions/9"}}, true),
      "failed to disable: HTTP 404 NOT_FOUND: Secret "
      "[/v1/projects/p/secrets/s-001/versions/9:disable] not found");
  EXPECT_EQ(Call(*p, "delete_secret", {{"name", "projects/p/secrets/s-001"}}),
            Value({{"deleted", "projects/p/secrets/s-001"}, {"success", true}}));
  EXPECT_EQ(fake_->Lines().back(), "DELETE /v1/projects/p/secrets/s-001");
}

// Bad arguments must be caught locally. An absent argument, a value that is empty or not text, and
// a malformed resource name each have their own message.
TEST_F(SecretManagerTest, RefusalsBeforeAnyRequest) {
  auto p = Started();
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"create_secret", Value::object(), "project_id parameter is required"},
      {"create_secret", {{"project_id", "p"}}, "secret_id parameter is required"},
      {"add_secret_version",
       {{"parent", "projects/p/secrets/s"}, {"payload", ""}},
       "payload must be a non-empty string"},
      {"get_secret", {{"name", 3}}, "name must be a non-empty string"},
      {"get_secret",
       {{"name", "projects/p/secrets/../x"}},
       "failed to get secret: invalid resource name \"projects/p/secrets/../x\""},
      {"get_secret",
       {{"name", "projects/p/secrets/a/b"}},
       "failed to get secret: invalid resource name \"projects/p/secrets/a/b\""},
      {"delete_secret", {{"name", "projects/p/secrets/s-001?x=1"}}, ""},
      {"get_secret_version",
       {{"name", "projects/p/secrets/s/versions/.."}},
       "failed to get secret version: invalid resource name \"projects/p/secrets/s/versions/..\""},
      {"list_secrets",
       {{"project_id", "p/../q"}},
       "failed to list secrets: invalid resource name \"projects/p/../q\""},
  };
  for (const Case& c : cases) {
    // An empty `want` marks the delete case, which no local check refuses; it is sent separately
    // after the loop.
    if (c.want.empty()) continue;
    EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.tool;
  }
  EXPECT_TRUE(fake_->Requests().empty());
  // A "?" is encoded into the segment: the service sees a name, not a query.
  Call(*p, "delete_secret", {{"name", "projects/p/secrets/s-001?x=1"}}, true);
  EXPECT_EQ(fake_->Lines().back(), "DELETE /v1/projects/p/secrets/s-001%3Fx%3D1");
}

// Previews need neither a started provider nor complete arguments: an absent or non-text value
// prints as empty, hence the double spaces. The payload size is in bytes, so `héllo` counts 6
// because `é` takes two in UTF-8.
TEST_F(SecretManagerTest, Previews) {
  auto p = New(nullptr);
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const Case cases[] = {
      {"list_secrets", {{"project_id", "p"}}, "Will list secrets in project p"},
      {"delete_secret", Value::object(), "Will delete secret  (and ALL versions)"},
      {"create_secret", Value::object(), "Will create secret  in project "},
      {"add_secret_version", Value::object(), "Will add a new version (0 bytes) to "},
      {"add_secret_version",
       {{"parent", "s"}, {"payload", "héllo"}},
       "Will add a new version (6 bytes) to s"},
      {"access_secret_version", {{"name", 4}}, "Will read secret payload for "},
      {"destroy_secret_version", {{"name", "v"}}, "Will destroy secret version v"},
      {"list_secret_versions", {{"parent", "s"}}, "Will list versions for s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), c.tool, c.args),
              c.want)
        << c.tool;
}

// Three threads make 20 calls each while the provider is stopped and started five times. A call
// may win or lose that race, but `CallTool` itself must succeed, and an error result must be the
// not-started one.
TEST_F(SecretManagerTest, StopDuringCalls) {
  auto p = Started();
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = p->CallTool(
            base::Context::Background(),
            {.name = "get_secret", .arguments = {{"name", "projects/p/secrets/s-001"}}});
        ASSERT_TRUE(r.has_value());
        if (r->is_error) {
          EXPECT_EQ(r->content.at(0).text, "gcloud-secret-manager is not started");
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(p->Stop(base::Context::Background()));
    ASSERT_OK(p->Start(base::Context::Background()));
  }
  // The threads hold `p` by reference, so they must end before it goes out of scope.
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_secret_manager
