/*
 * Runs the provider's tools against a fake HTTP API whose replies all come from one function,
 * Answer, and checks both the JSON handed back and the requests that were sent. A test describes
 * the service in a State, calls a tool through a started provider and then reads the fake's
 * request log. The log has to be cleared before a call whose requests are counted or looked up
 * from the front. Refused arguments must leave it empty. The manifest, the tool listing and the
 * previews are checked on a provider that was never started.
 */
#include "internal/embedded/gcloud_artifact_registry/artifact_registry.h"

#include <set>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_frame/fake_api.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_artifact_registry {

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

// The top-level keys of a JSON text, in the order written.
std::string got_keys(const std::string& text) {
  // Joins the keys with commas: {"count":0,"images":[]} gives "count,images", and an empty object
  // gives an empty string.
  std::string out;
  // An ordered value keeps the keys as written; a plain Value sorts them and would hide a change
  // of order.
  const json::OrderedValue v = json::OrderedValue::parse(text);
  for (const auto& item : v.items()) out += (out.empty() ? "" : ",") + item.key();
  return out;
}

constexpr char kRepo[] = "projects/p/locations/l/repositories/r";

// Has neither a score nor versions, so the tests can see what the flattening puts in their place:
// 0 and empty strings. The project is "pp" because the vulnerability list refuses an id of one
// character.
Value VulnOccurrence(int i, const std::string& kind = "VULNERABILITY") {
  return {
      {"name", "projects/pp/occurrences/o" + std::to_string(i)},
      {"kind", kind},
      {"resourceUri", "https://h/p/r/i@sha256:d"},
      {"vulnerability", {{"severity", "LOW"}, {"packageIssue", {{{"affectedPackage", "zlib"}}}}}}};
}

// Artifact Registry and Container Analysis for project "p": `items` of
// each list, at most `serve` per page whatever is asked; the occurrence
// page is `occurrences` with `occurrence_token`.
struct State {
  // Length of each list; items are named by index, from 0 to items - 1.
  int items = 3;
  // Lets a test make the service return fewer items than the page size asked for, which forces the
  // tool to read on.
  int serve = 1000;
  // Index, from 0, of the first list page that fails with HTTP 500; the pages after it fail too. A
  // negative value turns this off.
  int fail_page = -1;
  // List pages asked for so far, counted only while fail_page is on. Each new State starts again
  // from 0.
  int pages = 0;
  Value occurrences = Value::array();
  // When empty, the reply has no nextPageToken key at all.
  std::string occurrence_token;
};

// The suite template takes this class, its State and New as parameters; the class itself adds only
// the replies.
class ArtifactRegistryTest : public FakeApiSuite<ArtifactRegistryTest, State, &New> {
  // Answer is protected, so the base needs this to call it.
  friend FakeApiSuite;

 protected:
  static Reply Answer(const Request& r) {
    // Held for the whole reply, so that the page counter and the other fields of state_ are read
    // and changed in one step.
    std::lock_guard lock(mu_);
    const std::string repos = "/v1/projects/p/locations/l/repositories";
    const std::string repo = "/v1/" + std::string(kRepo);
    // Maps a list path to the JSON key of its array and the prefix of its item names: the first
    // repository is "projects/p/locations/l/repositories/r-0".
    const std::map<std::string, std::pair<std::string, std::string>> lists = {
        {repos, {"repositories", "projects/p/locations/l/repositories/r-"}},
        {repo + "/packages", {"packages", std::string(kRepo) + "/packages/pk-"}},
        {repo + "/packages/pk/versions",
         {"versions", std::string(kRepo) + "/packages/pk/versions/v-"}},
        {repo + "/dockerImages", {"dockerImages", std::string(kRepo) + "/dockerImages/img-"}},
    };
    if (auto it = lists.find(r.path); r.method == "GET" && it != lists.end()) {
      // With fail_page 1 the first request sees 0 >= 1 and is served, and the second sees 1 >= 1
      // and fails.
      if (state_.fail_page >= 0 && state_.pages++ >= state_.fail_page)
        return GoogleError(500, "INTERNAL", "boom");
      // A page token is simply the index of the next item in decimal; std::stoi would throw on
      // other text, so tests pass back only tokens of this form.
      int start = r.Param("pageToken").empty() ? 0 : std::stoi(r.Param("pageToken"));
      int size = r.Param("pageSize").empty() ? 50 : std::stoi(r.Param("pageSize"));
      // The page ends at the nearest of three limits. For 800 items, serve 300, start 300 and size
      // 200 that is min(800, 500, 600) = 500, so the token is "500".
      int end = std::min({state_.items, start + size, start + state_.serve});
      Value items = Value::array();
      for (int i = start; i < end; ++i) {
        Value item = {{"name", it->second.second + std::to_string(i)}};
        // Only repositories carry an enum, which the list test expects back as a number.
        if (r.path == repos) item["format"] = "DOCKER";
        items.push_back(item);
      }
      Value page = {{it->second.first, items}};
      // The last page has no token, which is how the reader knows to stop.
      if (end < state_.items) page["nextPageToken"] = std::to_string(end);
      return JsonReply(page);
    }
    // sizeBytes is a string because protobuf's JSON form writes 64-bit integers that way.
    if (r.method == "GET" && r.path == repo)
      return JsonReply({{"name", kRepo},
                        {"format", "DOCKER"},
                        {"mode", "STANDARD_REPOSITORY"},
                        {"createTime", "2026-01-02T03:04:05Z"},
                        {"sizeBytes", "1024"}});
    if (r.method == "GET" && r.path == repo + "/packages/pk")
      return JsonReply({{"name", std::string(kRepo) + "/packages/pk"}, {"displayName", "pk"}});
    // Both deletions answer with the same unfinished operation. No path here serves operations, so
    // a tool that polled for the end would get a 404.
    if (r.method == "DELETE" && (r.path == repo || r.path == repo + "/packages/pk/versions/v1"))
      return JsonReply({{"name", "projects/p/locations/l/operations/op-7"}, {"done", false}});
    // Filter and page size are ignored: the reply is whatever the State holds, and the tests check
    // the query text instead. Each page also names an unreachable location, which does not show up
    // in the tool's result.
    if (r.method == "GET" && r.path == "/v1/projects/pp/occurrences") {
      Value page = {{"occurrences", state_.occurrences}, {"unreachable", {"us-east1"}}};
      if (!state_.occurrence_token.empty()) page["nextPageToken"] = state_.occurrence_token;
      return JsonReply(page);
    }
    if (r.method == "GET" && r.path == "/v1/projects/pp/occurrences/o1")
      return JsonReply(VulnOccurrence(1));
    // The reply is named o9, not pkg, so a test can tell that the error quotes the name in the
    // record and not the one asked for.
    if (r.method == "GET" && r.path == "/v1/projects/pp/occurrences/pkg")
      return JsonReply(VulnOccurrence(9, "PACKAGE"));
    return GoogleError(404, "NOT_FOUND", "Requested entity was not found.");
  }
};

TEST_F(ArtifactRegistryTest, ToolsFlagsAndManifest) {
  auto p = New(nullptr);
  std::vector<std::string> names;
  for (const auto& t : p->Manifest().Meta.CLIConfig.Tools) names.push_back(t.Name);
  // The order counts too: the checks on listed.at(0) and listed.at(8) below rely on it.
  EXPECT_THAT(names, ElementsAre("list_repositories", "get_repository", "delete_repository",
                                 "list_packages", "get_package", "list_versions", "delete_version",
                                 "list_docker_images", "list_vulnerability_occurrences",
                                 "get_vulnerability_occurrence"));
  EXPECT_EQ(p->Manifest().Name, "Google Artifact Registry");
  ASSERT_OK_AND_ASSIGN(auto listed, p->ListTools(base::Context::Background()));
  for (const auto& t : listed) {
    // A missing annotation or hint counts as false.
    bool read_only = t.annotations && t.annotations->read_only_hint.value_or(false);
    bool destructive = t.annotations && t.annotations->destructive_hint.value_or(false);
    // Only the two vulnerability tools are marked read-only; the other list and get tools must not
    // claim it.
    EXPECT_EQ(read_only, t.name.find("vulnerability") != std::string::npos) << t.name;
    EXPECT_EQ(destructive, t.name.starts_with("delete_")) << t.name;
  }
  EXPECT_EQ(listed.at(0).input_schema["required"], Value({"project_id", "location"}));
  EXPECT_THAT(
      listed.at(8).input_schema["properties"]["resource_url"]["description"].get<std::string>(),
      ::testing::HasSubstr(
          "e.g. 'https://us-central1-docker.pkg.dev/PROJECT/REPO/IMAGE@sha256:DIGEST'."));
  // Before Start a call comes back as a tool error with this text.
  EXPECT_EQ(Call(*p, "get_repository", {{"name", kRepo}}, true),
            "gcloud-artifact-registry is not started");
}

TEST_F(ArtifactRegistryTest, ListsFollowTheConvention) {
  auto p = Started();
  struct Case {
    std::string tool;
    Value args;
    // Key of the array in the tool's result. It differs from the service's key for Docker images:
    // "images" here, "dockerImages" in the reply.
    std::string key;
    std::string path;
  };
  const Case tools[] = {
      {"list_repositories",
       {{"project_id", "p"}, {"location", "l"}},
       "repositories",
       "/v1/projects/p/locations/l/repositories"},
      {"list_packages", {{"parent", kRepo}}, "packages", "/v1/" + std::string(kRepo) + "/packages"},
      {"list_versions",
       {{"parent", std::string(kRepo) + "/packages/pk"}},
       "versions",
       "/v1/" + std::string(kRepo) + "/packages/pk/versions"},
      {"list_docker_images",
       {{"parent", kRepo}},
       "images",
       "/v1/" + std::string(kRepo) + "/dockerImages"},
  };
  for (const Case& t : tools) {
    // 700 asked: no page is cut, so the token continues right after the
    // 500th item.
    Set({.items = 800, .serve = 300});
    // Makes front() below the first request of this tool, not one left by the tool before it.
    fake_->Clear();
    Value args = t.args;
    args["page_size"] = 700;
    Value first = Call(*p, t.tool, args);
    EXPECT_EQ(first["count"], 500) << t.tool;
    EXPECT_EQ(first["next_page_token"], "500") << t.tool;
    // The 700 asked for is already cut to 500 in the first request. The service serves 300 of
    // them, so a second page supplies the other 200.
    EXPECT_EQ(fake_->Lines().front(), "GET " + t.path + "?pageSize=500") << t.tool;
    args["page_token"] = first["next_page_token"];
    // Items 500 to 799 fit in one served page of 300, so this call ends the list with an empty
    // token.
    Value rest = Call(*p, t.tool, args);
    EXPECT_EQ(rest["count"], 300);
    EXPECT_EQ(rest["next_page_token"], "");
    std::set<std::string> seen;
    for (const Value& i : first[t.key]) seen.insert(i["name"]);
    for (const Value& i : rest[t.key]) seen.insert(i["name"]);
    // 500 + 300 names are 800 distinct ones only if nothing was lost or repeated where the two
    // calls meet.
    EXPECT_EQ(seen.size(), 800u) << t.tool;

    Set({.items = 0});
    Value empty = Call(*p, t.tool, t.args);
    // An empty list is still an array, not null or a missing key.
    EXPECT_EQ(empty, Value({{"count", 0}, {"next_page_token", ""}, {t.key, Value::array()}}));
    std::string keys = got_keys(last_);  // ascending
    // "images" sorts before "next_page_token", while "packages", "repositories" and "versions"
    // sort after it.
    EXPECT_EQ(keys, t.key == "images" ? "count,images,next_page_token"
                                      : "count,next_page_token," + t.key);

    // The first 100 items arrive and the second page fails: the call must report the error and not
    // a partial list.
    Set({.items = 300, .serve = 100, .fail_page = 1});
    // Derives the wording from the tool name: "list_docker_images" becomes "list docker_images"
    // here, and the loop below turns the remaining underscores into spaces.
    std::string action =
        t.tool.substr(0, t.tool.find('_')) + " " + t.tool.substr(t.tool.find('_') + 1);
    for (char& c : action) c = c == '_' ? ' ' : c;
    EXPECT_EQ(Call(*p, t.tool, t.args, true), "failed to " + action + ": HTTP 500 INTERNAL: boom");
  }
  Set({.items = 1});
  Value repo =
      Call(*p, "list_repositories", {{"project_id", "p"}, {"location", "l"}})["repositories"][0];
  // DOCKER comes out as its enum number in a list, but by name from get_repository.
  EXPECT_EQ(repo["format"], 1);
  EXPECT_EQ(repo["FormatConfig"], nullptr);
  EXPECT_EQ(repo["ModeConfig"], nullptr);
}

TEST_F(ArtifactRegistryTest, GetsAndDeletions) {
  auto p = Started();
  Value repo = Call(*p, "get_repository", {{"name", kRepo}});
  EXPECT_EQ(repo["format"], "DOCKER");
  EXPECT_EQ(repo["create_time"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(repo["size_bytes"], "1024");
  EXPECT_EQ(
      Call(*p, "get_package", {{"name", std::string(kRepo) + "/packages/pk"}})["display_name"],
      "pk");
  // Only the operation's name is passed on; its "done" field is dropped.
  EXPECT_EQ(Call(*p, "delete_repository", {{"name", kRepo}}),
            Value({{"operation", "projects/p/locations/l/operations/op-7"}}));
  EXPECT_EQ(fake_->Lines().back(), "DELETE /v1/" + std::string(kRepo));
  EXPECT_EQ(Call(*p, "delete_version", {{"name", std::string(kRepo) + "/packages/pk/versions/v1"}}),
            Value({{"operation", "projects/p/locations/l/operations/op-7"}}));
  EXPECT_EQ(fake_->Lines().back(), "DELETE /v1/" + std::string(kRepo) + "/packages/pk/versions/v1");
  EXPECT_EQ(
      Call(*p, "get_repository", {{"name", "projects/p/locations/l/repositories/nope"}}, true),
      "failed to get repository: HTTP 404 NOT_FOUND: Requested entity was not found.");
  // Cleared so that the check at the end covers just the three refusals that follow.
  fake_->Clear();
  // The name lacks its locations part and is refused locally, yet with the prefix of a failed
  // call. The two argument errors after it have no such prefix.
  EXPECT_EQ(Call(*p, "delete_repository", {{"name", "projects/p/repositories/r"}}, true),
            "failed to delete repository: invalid resource name \"projects/p/repositories/r\"");
  EXPECT_EQ(Call(*p, "get_package", {{"name", 5}}, true), "name must be a non-empty string");
  EXPECT_EQ(Call(*p, "list_repositories", {{"project_id", "p"}}, true),
            "location parameter is required");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ArtifactRegistryTest, VulnerabilityListReadsOnePage) {
  auto p = Started();
  // The token is set for all the cases below, to show that it is handed to the caller and not
  // followed.
  Set({.occurrences = {VulnOccurrence(1), VulnOccurrence(2)}, .occurrence_token = "next-1"});
  const std::string kind = lib::gcp::rest::EscapeSegment("kind=\"VULNERABILITY\"");
  struct Case {
    Value args;
    std::string query;
  };
  // Page sizes of 0, -1 and 1e300 all fall back to 200, while 1001 is cut to 1000. A resource_url
  // that is empty or not a string adds nothing to the filter, and a space in a token is sent as
  // %20.
  const Case cases[] = {
      {Value::object(), "filter=" + kind + "&pageSize=200"},
      {{{"page_size", 0}, {"page_token", ""}}, "filter=" + kind + "&pageSize=200"},
      {{{"page_size", -1}}, "filter=" + kind + "&pageSize=200"},
      {{{"page_size", 1001}}, "filter=" + kind + "&pageSize=1000"},
      {{{"page_size", 1e300}}, "filter=" + kind + "&pageSize=200"},
      {{{"page_size", 5}, {"page_token", "tok 1"}},
       "filter=" + kind + "&pageSize=5&pageToken=tok%201"},
      {{{"resource_url", 42}}, "filter=" + kind + "&pageSize=200"},
      {{{"resource_url", ""}}, "filter=" + kind + "&pageSize=200"},
      {{{"resource_url", "https://h/p/r/i@sha256:d"}},
       "filter=" +
           lib::gcp::rest::EscapeSegment(
               "kind=\"VULNERABILITY\" AND resourceUrl=\"https://h/p/r/i@sha256:d\"") +
           "&pageSize=200"},
  };
  for (const Case& c : cases) {
    fake_->Clear();
    Value args = c.args;
    args["project_id"] = "pp";
    Value got = Call(*p, "list_vulnerability_occurrences", args);
    // One page only, whatever token the service gives.
    ASSERT_EQ(fake_->Requests().size(), 1u) << c.args;
    EXPECT_EQ(fake_->Requests()[0].Line(), "GET /v1/projects/pp/occurrences?" + c.query) << c.args;
    EXPECT_EQ(got["count"], 2);
    EXPECT_EQ(got["next_page_token"], "next-1");
  }
  EXPECT_EQ(got_keys(last_), "count,next_page_token,occurrences");
  Value first = Value::parse(last_)["occurrences"][0];
  EXPECT_EQ(first["packages"][0]["name"], "zlib");
  // The occurrence has no score, and the record shows that as 0.
  EXPECT_EQ(first["cvss_score"], 0);

  Set({.occurrences = Value::array()});
  EXPECT_EQ(Call(*p, "list_vulnerability_occurrences", {{"project_id", "pp"}}),
            Value({{"count", 0}, {"next_page_token", ""}, {"occurrences", Value::array()}}));

  // One occurrence of the wrong kind spoils the page, although the first is good; the message
  // names the bad one.
  Set({.occurrences = {VulnOccurrence(1), VulnOccurrence(2, "PACKAGE")}});
  EXPECT_EQ(Call(*p, "list_vulnerability_occurrences", {{"project_id", "pp"}}, true),
            "failed to list vulnerability occurrences: occurrence projects/pp/occurrences/o2 has "
            "kind \"PACKAGE\", "
            "not VULNERABILITY");
  // A null element is an error of its own, as it has no name to report.
  Set({.occurrences = {VulnOccurrence(1), nullptr}});
  EXPECT_EQ(Call(*p, "list_vulnerability_occurrences", {{"project_id", "pp"}}, true),
            "failed to list vulnerability occurrences: API returned a null occurrence");
  // "nope" has the form of a project id, so it passes the check and the 404 comes from the
  // service.
  EXPECT_EQ(Call(*p, "list_vulnerability_occurrences", {{"project_id", "nope"}}, true),
            "failed to list vulnerability occurrences: HTTP 404 NOT_FOUND: Requested entity was "
            "not found.");
}

TEST_F(ArtifactRegistryTest, VulnerabilityRefusalsBeforeAnyRequest) {
  auto p = Started();
  struct Case {
    std::string tool;
    Value args;
    std::string want;
  };
  const std::string bad_url =
      "resource_url must be an https URL with no spaces, quotes or backslashes";
  const std::string bad_name = "name must be 'projects/PROJECT/occurrences/ID'";
  const Case cases[] = {
      {"list_vulnerability_occurrences", Value::object(), "project_id parameter is required"},
      {"list_vulnerability_occurrences",
       {{"project_id", "My-Proj"}},
       "project_id \"My-Proj\" is not a valid GCP project ID"},
      {"list_vulnerability_occurrences",
       {{"project_id", "a"}},
       "project_id \"a\" is not a valid GCP project ID"},
      {"list_vulnerability_occurrences",
       {{"project_id", "p-"}},
       "project_id \"p-\" is not a valid GCP project ID"},
      {"list_vulnerability_occurrences",
       {{"project_id", "p\"/x"}},
       "project_id \"p\\\"/x\" is not a valid GCP project ID"},
      {"list_vulnerability_occurrences",
       {{"project_id", "pp"}, {"resource_url", "http://h/i"}},
       bad_url},
      {"list_vulnerability_occurrences",
       {{"project_id", "pp"}, {"resource_url", "https://h/i\" OR kind=\"x"}},
       bad_url},
      {"list_vulnerability_occurrences",
       {{"project_id", "pp"}, {"resource_url", "https://h/i\\"}},
       bad_url},
      {"list_vulnerability_occurrences",
       {{"project_id", "pp"}, {"resource_url", "https://h/é"}},
       bad_url},
      {"list_vulnerability_occurrences",
       {{"project_id", "pp"}, {"resource_url", "https://h/a b"}},
       bad_url},
      {"get_vulnerability_occurrence", Value::object(), "name parameter is required"},
      {"get_vulnerability_occurrence", {{"name", "projects/pp/occurrences/o1/x"}}, bad_name},
      {"get_vulnerability_occurrence", {{"name", "projects/P/occurrences/o1"}}, bad_name},
      {"get_vulnerability_occurrence", {{"name", "projects/pp/occurrences/../o1"}}, bad_name},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*p, c.tool, c.args, true), c.want) << c.args;
  // Not one of the refused calls may have reached the service.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ArtifactRegistryTest, GetVulnerabilityOccurrence) {
  auto p = Started();
  Value got = Call(*p, "get_vulnerability_occurrence", {{"name", "projects/pp/occurrences/o1"}});
  EXPECT_EQ(got["name"], "projects/pp/occurrences/o1");
  // The package issue gives no affected version, which is written as an empty string and not left
  // out.
  EXPECT_EQ(got["packages"][0]["affected_version"], "");
  // Our record's own key order, not sorted.
  EXPECT_EQ(got_keys(last_),
            "name,resource_uri,note_name,kind,create_time,update_time,severity,effective_severity,"
            "cvss_score,"
            "short_description,fix_available,packages");
  // A single get checks the kind as well, and quotes o9, the name found in the reply.
  EXPECT_EQ(
      Call(*p, "get_vulnerability_occurrence", {{"name", "projects/pp/occurrences/pkg"}}, true),
      "failed to get vulnerability occurrence: occurrence projects/pp/occurrences/o9 has kind "
      "\"PACKAGE\", not "
      "VULNERABILITY");
  EXPECT_EQ(
      Call(*p, "get_vulnerability_occurrence", {{"name", "projects/pp/occurrences/none"}}, true),
      "failed to get vulnerability occurrence: HTTP 404 NOT_FOUND: Requested entity was not "
      "found.");
}

// Previews need no started provider and send nothing to check: they are built from the arguments
// alone.
TEST_F(ArtifactRegistryTest, Previews) {
  auto p = New(nullptr);
  // Arguments are not validated here. A missing or non-string one is shown as empty text: no
  // project and no location give "in /", and a name of 3 gives "Will get package " with nothing
  // after it.
  const std::tuple<std::string, Value, std::string> cases[] = {
      {"list_repositories", {{"project_id", "p"}, {"location", "l"}}, "Will list AR repos in p/l"},
      {"list_repositories", Value::object(), "Will list AR repos in /"},
      {"get_repository", {{"name", "r"}}, "Will get repository r"},
      {"delete_repository", {{"name", "r"}}, "Will delete repository r (with ALL contents)"},
      {"list_packages", {{"parent", "r"}}, "Will list packages in r"},
      {"get_package", {{"name", 3}}, "Will get package "},
      {"list_versions", {{"parent", "pk"}}, "Will list versions in pk"},
      {"delete_version", {{"name", "v"}}, "Will delete version v"},
      {"list_docker_images", {{"parent", "r"}}, "Will list docker images in r"},
      {"list_vulnerability_occurrences",
       {{"project_id", "p"}},
       "Will list vulnerability occurrences in p"},
      {"list_vulnerability_occurrences",
       {{"project_id", "p"}, {"resource_url", "https://x"}},
       "Will list vulnerability occurrences in p for https://x"},
      {"get_vulnerability_occurrence", {{"name", "o"}}, "Will get vulnerability occurrence o"},
  };
  for (const auto& [tool, args, want] : cases)
    EXPECT_EQ(p->AsConfirmationInfo()->PreviewTool(base::Context::Background(), tool, args), want)
        << tool;
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_artifact_registry
