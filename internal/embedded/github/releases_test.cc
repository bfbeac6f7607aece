/*
 * Checks the four release tools from the outside: what each sends, what it refuses before sending,
 * how it words failures, and what its preview and schema say. Most tests call a tool by name
 * against a fake GitHub and then read the fake's request log. Faults added to the fake make chosen
 * paths fail, and resetting it between cases keeps the log to one call. The last test needs no
 * fake, since previews and tool definitions depend only on the arguments and the registration.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class ReleaseToolsTest : public TokenProviderTest {};

// Covers the request line and body of each tool, including the rounding and defaults of loosely
// typed arguments: per_page 99.9 goes out as 99, release_id 1.9 as 1, and per_page 0 adds no query
// at all.
TEST_F(ReleaseToolsTest, RequestsOfEachTool) {
  struct Case {
    std::string tool;
    Json args;
    std::string method, url;
    std::string body;  // as sent; "" for none
  } cases[] = {
      {"github_list_releases", RepoWith({}), "GET", "/repos/o/r/releases", ""},
      {"github_list_releases", RepoWith({{"per_page", 0}}), "GET", "/repos/o/r/releases", ""},
      {"github_list_releases", RepoWith({{"per_page", 99.9}}), "GET",
       "/repos/o/r/releases?per_page=99", ""},
      {"github_get_release", RepoWith({{"release_id", 1.9}}), "GET", "/repos/o/r/releases/1", ""},
      // Every member always present, in this order; "<" and ">" escaped as
      // GitHub's own clients send them.
      {"github_create_release", RepoWith({{"tag_name", "v1.0.0"}}), "POST", "/repos/o/r/releases",
       R"({"tag_name":"v1.0.0","target_commitish":"","name":"","body":"","draft":false,"prerelease":false})"},
      {"github_create_release",
       RepoWith({{"tag_name", "v2"},
                 {"target_commitish", "main"},
                 {"name", "Two"},
                 {"body", "notes <b>"},
                 {"draft", true},
                 {"prerelease", "yes"}}),
       "POST", "/repos/o/r/releases",
       R"({"tag_name":"v2","target_commitish":"main","name":"Two","body":"notes \u003cb\u003e","draft":true,"prerelease":false})"},
      {"github_delete_release", RepoWith({{"release_id", 7}}), "DELETE", "/repos/o/r/releases/7",
       ""},
  };
  for (const auto& c : cases) {
    // Clears what the previous case logged; without it the size check below would fail from the
    // second case on.
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
    auto log = Requests();
    // An ASSERT, because log[0] is read next and must exist. A failure here ends the whole test,
    // not just this case.
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], c.method) << c.tool;
    // The raw URL includes the query string, so this also shows that no stray parameter was added.
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
    EXPECT_EQ(log[0]["raw_body"], c.body) << c.tool;
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
    EXPECT_TRUE(log[0].contains("operation")) << c.tool << " " << log[0].dump();
  }
  ASSERT_OK(Fake().Reset());
  // The loop checks only the requests, so the confirmation text of a delete is checked here on its
  // own.
  auto r = Call(*p_, "github_delete_release", RepoWith({{"release_id", 7}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Release 7 deleted from o/r");
}

// releaseID refuses only 0, so -3 must travel to the service and come back as the service's own
// 404, not as a local "release_id is required".
TEST_F(ReleaseToolsTest, NegativeIdReachesGitHub) {
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/releases/-3","status":404,"body":{"message":"Not Found"}})"));
  auto r = Call(*p_, "github_get_release", RepoWith({{"release_id", -3}}));
  EXPECT_TRUE(r.is_error);
  // The message names the method, full URL and status. The base is followed directly by "repos",
  // so PublicBase must end in a slash.
  EXPECT_EQ(r.text, fmt::format("failed to get release: GET {}repos/o/r/releases/-3: 404 Not Found",
                                Fake().PublicBase()));
  // Exactly one request shows that the id was not refused locally and that the 404 was not
  // retried.
  EXPECT_EQ(Requests().size(), 1u);
}

// Each case breaks one argument and expects the exact refusal. The string "5" is not converted to
// a number, and 0.5 is cut to 0, so both read as a missing id. The last case has a valid id, so
// only its owner "." can be the cause.
TEST_F(ReleaseToolsTest, RefusalsSendNothing) {
  ExpectErrors(
      *p_,
      {
          {"github_list_releases", {{"repo", "r"}}, "owner and repo are required"},
          {"github_get_release", RepoWith({}), "release_id is required"},
          {"github_get_release", RepoWith({{"release_id", "5"}}), "release_id is required"},
          {"github_get_release", RepoWith({{"release_id", 0.5}}), "release_id is required"},
          {"github_create_release", RepoWith({}), "tag_name is required"},
          {"github_create_release", RepoWith({{"tag_name", ""}}), "tag_name is required"},
          {"github_delete_release", RepoWith({{"release_id", nullptr}}), "release_id is required"},
          {"github_delete_release",
           {{"owner", "."}, {"repo", "r"}, {"release_id", 1}},
           "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' "
           "or '..'"},
      });
  // Checked once after all the cases: a single request from any of them would fail it.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ReleaseToolsTest, ServiceFailures) {
  // The trailing * lets one fault cover both the collection path and the paths with an id, so all
  // four tools meet the same 403.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/releases*","status":403,"body":{"message":"Forbidden"}})"));
  // want holds one {} for the fake's base URL, which is known only at run time and filled in when
  // comparing.
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"github_list_releases", RepoWith({}),
       "failed to list releases: GET {}repos/o/r/releases: 403 Forbidden"},
      {"github_get_release", RepoWith({{"release_id", 2}}),
       "failed to get release: GET {}repos/o/r/releases/2: 403 Forbidden"},
      {"github_create_release", RepoWith({{"tag_name", "v"}}),
       "failed to create release: POST {}repos/o/r/releases: 403 Forbidden"},
      {"github_delete_release", RepoWith({{"release_id", 2}}),
       "failed to delete release: DELETE {}repos/o/r/releases/2: 403 Forbidden"},
  };
  // No reset is needed between these cases, because only the results are compared and the fault
  // has to stay in place.
  for (const auto& c : cases) {
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, fmt::format(fmt::runtime(c.want), Fake().PublicBase())) << c.tool;
  }
}

// On an enterprise server the same tool path must appear under /api/v3. One tool is enough here,
// as the handlers in this group build only relative paths.
TEST_F(ReleaseToolsTest, EnterpriseServer) {
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_create_release", RepoWith({{"tag_name", "v1"}}));
  EXPECT_FALSE(r.is_error) << r.text;
  ExpectEnterpriseRequests({"/api/v3/repos/o/r/releases"});
  EXPECT_EQ(Requests()[0]["method"], "POST");
}

// A plain TEST with no fixture: the provider is built from a null first argument and nullopt, and
// no tool is executed.
TEST(ReleaseToolsStaticTest, PreviewsSchemasAndFlags) {
  auto p = New(nullptr, std::nullopt);
  // Previews must work on incomplete or refused input too. An id of 12.7 shows as 12 and a missing
  // one as 0.
  ExpectPreviews(*p, {
                         {"github_list_releases", RepoWith({}), "Will list releases for o/r"},
                         {"github_get_release", RepoWith({{"release_id", 12.7}}),
                          "Will get release 12 from o/r"},
                         {"github_get_release", RepoWith({}), "Will get release 0 from o/r"},
                         {"github_create_release", RepoWith({{"tag_name", "v1 \"x\""}}),
                          "Will create release v1 \"x\" in o/r"},
                         // Printed as given, though Execute refuses it.
                         {"github_delete_release",
                          {{"owner", "."}, {"repo", "r"}, {"release_id", 3}},
                          "Will delete release 3 from ./r"},
                     });

  std::map<std::string, ToolDef> defs;
  // Indexed by name for the checks below. Looking up an unknown name with [] inserts an empty
  // definition, so a tool that was not registered shows up as a mismatch and not as a crash.
  for (const auto& t : p->Tools()) defs[t.Name] = t;
  // Parsing the expected text and dumping it again removes its line breaks and indentation. Member
  // order still counts, so the properties must stay in the order in which they were registered,
  // after owner and repo.
  EXPECT_EQ(json::OrderedValue(defs["github_create_release"].InputSchema).dump(),
            json::OrderedValue::parse(
                R"j({"properties":{"owner":{"type":"string","description":"Repository owner"},
                "repo":{"type":"string","description":"Repository name"},
                "tag_name":{"type":"string","description":"Tag name for the release"},
                "name":{"type":"string","description":"Release name"},
                "body":{"type":"string","description":"Release body/description"},
                "target_commitish":{"type":"string","description":"Commitish value that determines where the Git tag is created from"},
                "draft":{"type":"boolean","description":"Whether to create a draft release"},
                "prerelease":{"type":"boolean","description":"Whether to mark as a prerelease"}},
                "required":["owner","repo","tag_name"],"type":"object"})j")
                .dump());
  // The required list is an array, so its order matters: owner and repo first, then the tool's own
  // argument.
  EXPECT_EQ(defs["github_get_release"].InputSchema["required"],
            Json({"owner", "repo", "release_id"}));
  EXPECT_EQ(defs["github_delete_release"].InputSchema["properties"]["release_id"],
            Json({{"type", "integer"}, {"description", "Release ID"}}));
  EXPECT_EQ(defs["github_list_releases"].InputSchema["properties"]["per_page"],
            Json({{"type", "integer"}, {"description", "Number of results per page"}}));
  EXPECT_EQ(defs["github_list_releases"].Description, "List releases for a GitHub repository.");
  EXPECT_EQ(defs["github_get_release"].Description,
            "Get a release by ID from a GitHub repository.");
  EXPECT_EQ(defs["github_create_release"].Description,
            "Create a new release in a GitHub repository.");
  EXPECT_EQ(defs["github_delete_release"].Description,
            "Delete a release from a GitHub repository.");
  for (const char* n : {"github_list_releases", "github_get_release", "github_create_release",
                        "github_delete_release"}) {
    // The expected flag is derived from the name: a tool with neither _list_ nor _get_ in it must
    // be Destructive. That makes create and delete true, list and get false.
    EXPECT_EQ(defs[n].Destructive, std::string_view(n).find("_list_") == std::string_view::npos &&
                                       std::string_view(n).find("_get_") == std::string_view::npos)
        << n;
    // ReadOnly stays false even for list and get; marking them would need a change here.
    EXPECT_FALSE(defs[n].ReadOnly) << n;
  }
}

}  // namespace
}  // namespace kestrova::embedded::github
