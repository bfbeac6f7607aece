// The organisation and gist tools: neither family is bound to a repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

// Adds nothing to the token fixture; it gives these tests a suite name of their own.
class OrgAndGistToolsTest : public TokenProviderTest {};

TEST_F(OrgAndGistToolsTest, RequestsOfEachTool) {
  // The fields are filled by position. Cases without a request body leave the last one out, which
  // makes it an empty string, the same as the raw body of a request that has none.
  struct Case {
    std::string tool;
    Json args;
    std::string method, url;
    std::string body;  // as sent; "" for none
  } cases[] = {
      // Page sizes: only 0 (or absence) becomes 30.
      {"github_list_orgs", Json::object(), "GET", "/user/orgs?per_page=30"},
      {"github_list_orgs", {{"per_page", 0}}, "GET", "/user/orgs?per_page=30"},
      {"github_list_orgs", {{"per_page", 100}}, "GET", "/user/orgs?per_page=100"},
      {"github_get_org", {{"org", "acme"}}, "GET", "/orgs/acme"},
      {"github_list_teams",
       {{"org", "acme"}, {"per_page", 7.9}},
       "GET",
       "/orgs/acme/teams?per_page=7"},
      {"github_list_team_members",
       {{"org", "acme"}, {"team_slug", "core-devs"}},
       "GET",
       "/orgs/acme/teams/core-devs/members?per_page=30"},
      {"github_list_gists", Json::object(), "GET", "/gists?per_page=30"},
      {"github_list_gists",
       {{"username", "octocat"}, {"per_page", "5"}},
       "GET",
       "/users/octocat/gists?per_page=30"},
      {"github_get_gist",
       {{"gist_id", "aa5a315d61ae9438b18d"}},
       "GET",
       "/gists/aa5a315d61ae9438b18d"},
      // Files by name; an entry that is not a text is left out; "public"
      // only from a boolean.
      {"github_create_gist",
       {{"description", "notes <1>"},
        {"public", true},
        {"files", {{"z.txt", "last"}, {"a.md", "# first"}, {"n.bin", 42}}}},
       "POST",
       "/gists",
       R"({"description":"notes \u003c1\u003e","public":true,"files":{"a.md":{"content":"# first"},"z.txt":{"content":"last"}}})"},
      {"github_create_gist",
       {{"public", "true"}, {"files", {{"x.txt", "x"}}}},
       "POST",
       "/gists",
       R"({"description":"","public":false,"files":{"x.txt":{"content":"x"}}})"},
      {"github_delete_gist",
       {{"gist_id", "aa5a315d61ae9438b18d"}},
       "DELETE",
       "/gists/aa5a315d61ae9438b18d"},
  };
  // Each pass resets the fake, makes one call and reads one log entry, so the cases do not depend
  // on their order.
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
    auto log = Requests();
    // Has to stop the test before log[0] is read from an empty log.
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], c.method) << c.tool;
    // Shows two readings of page sizes that are easy to mix up: the number 7.9 is cut to 7, but
    // the text "5" is no number and falls back to 30.
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
    EXPECT_EQ(log[0]["raw_body"], c.body) << c.tool;
    EXPECT_EQ(log[0]["headers"]["accept"], "application/vnd.github.v3+json") << c.tool;
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
    EXPECT_TRUE(log[0].contains("operation")) << c.tool << " " << log[0].dump();
  }
  // A delete gives the agent a sentence instead of JSON, so it gets a check of its own. The reset
  // drops what the table left behind.
  ASSERT_OK(Fake().Reset());
  auto r = Call(*p_, "github_delete_gist", {{"gist_id", "abc"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Gist abc deleted successfully");
}

TEST_F(OrgAndGistToolsTest, ValuesGitHubBoundsAreSentAsGiven) {
  // A negative page size is GitHub's to refuse; an empty gist is GitHub's
  // to refuse.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/gists","method":"GET","status":422,"body":{"message":"Validation Failed"}})"));
  // Unlike 0, a value of -1 is not replaced. The request goes out as per_page=-1, and the 422 of
  // the fault above comes back inside the tool's message.
  auto r = Call(*p_, "github_list_gists", {{"per_page", -1}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            fmt::format("failed to list gists: GET {}gists?per_page=-1: 422 Validation Failed",
                        Fake().PublicBase()));
  // The fault is bound to GET, so this POST is turned down by the fake itself.
  r = Call(*p_, "github_create_gist", {{"files", {{"n", 1}}}});
  EXPECT_TRUE(r.is_error);
  // Only the start is compared, up to the status; the words after it are the fake's own.
  EXPECT_THAT(r.text, ::testing::StartsWith(fmt::format("failed to create gist: POST {}gists: 422 ",
                                                        Fake().PublicBase())));
  auto log = Requests();
  // There is no reset between the two calls, so the log holds both and log[1] is the create.
  ASSERT_EQ(log.size(), 2u);
  // The one entry, {"n": 1}, holds no text and is dropped. With no file left the files key is
  // missing altogether, rather than sent as {}.
  EXPECT_EQ(log[1]["raw_body"], R"({"description":"","public":false})");
}

TEST_F(OrgAndGistToolsTest, OrganizationRecording) {
  // The name has to be this one: the fake answers from a recording made for it, and the log entry
  // below names that recording.
  auto r = Call(*p_, "github_get_org", {{"org", "octokit-fixture-org"}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["recording"], "get-organization#0");
  auto out = Json::parse(r.text);
  EXPECT_EQ(out["login"], "octokit-fixture-org");
  // The address in the answer starts with the base of the fake, so the test compares with
  // PublicBase and not with a fixed host.
  EXPECT_EQ(out["url"], Fake().PublicBase() + "orgs/octokit-fixture-org");
}

TEST_F(OrgAndGistToolsTest, PathValuesStayOneSegment) {
  // A "/" is escaped inside its segment; "." and ".." are refused before
  // anything is sent, since a server would resolve them to another address.
  struct Refusal {
    // A refusal case holds the exact text the agent reads. The org ".." with a good team and the
    // team ".." with a good org show that both segments are checked. The numeric gist_id 12 counts
    // as missing.
    std::string tool;
    Json args;
    std::string want;
  } refusals[] = {
      {"github_get_gist", {{"gist_id", ".."}}, "gist_id must not be '.' or '..'"},
      {"github_delete_gist", {{"gist_id", "."}}, "gist_id must not be '.' or '..'"},
      {"github_list_gists", {{"username", ".."}}, "username must not be '.' or '..'"},
      {"github_get_org", {{"org", ".."}}, "org must not be '.' or '..'"},
      {"github_list_teams", {{"org", "."}}, "org must not be '.' or '..'"},
      {"github_list_team_members",
       {{"org", ".."}, {"team_slug", "t"}},
       "org must not be '.' or '..'"},
      {"github_list_team_members",
       {{"org", "acme"}, {"team_slug", ".."}},
       "team_slug must not be '.' or '..'"},
      {"github_get_gist", Json::object(), "gist_id is required"},
      {"github_delete_gist", {{"gist_id", 12}}, "gist_id is required"},
      {"github_get_org", {{"org", ""}}, "org is required"},
      {"github_list_teams", Json::object(), "org is required"},
      {"github_list_team_members", {{"org", "acme"}}, "org and team_slug are required"},
      {"github_list_team_members", {{"team_slug", "t"}}, "org and team_slug are required"},
  };
  for (const auto& c : refusals) {
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.text, c.want) << c.tool << " " << c.args.dump();
  }
  // Checked after the whole table: not one of the refused calls may have reached the fake.
  EXPECT_EQ(Requests().size(), 0u);

  ASSERT_OK(Fake().AddFault(R"({"path":"*","status":404,"body":{"message":"Not Found"}})"));
  // These values contain dots or slashes but are not "." or ".." as a whole, so they are sent with
  // escapes. "../users/x" becomes ..%2Fusers%2Fx and stays a single segment.
  struct Sent {
    std::string tool;
    Json args;
    std::string url;
  } sent[] = {
      {"github_get_gist", {{"gist_id", "../users/x"}}, "/gists/..%2Fusers%2Fx"},
      {"github_delete_gist", {{"gist_id", "a b?c"}}, "/gists/a%20b%3Fc"},
      {"github_list_gists", {{"username", "x/../y"}}, "/users/x%2F..%2Fy/gists?per_page=30"},
      {"github_list_team_members",
       {{"org", "a/b"}, {"team_slug", "c#d"}},
       "/orgs/a%2Fb/teams/c%23d/members?per_page=30"},
  };
  for (const auto& c : sent) {
    // Empties the log, so that log[0] is the request of this case.
    ASSERT_OK(Fake().Reset());
    // Set again on each pass, after the reset, so that every call in the table is answered with
    // 404.
    ASSERT_OK(Fake().AddFault(R"({"path":"*","status":404,"body":{"message":"Not Found"}})"));
    auto r = Call(*p_, c.tool, c.args);
    // The error is expected and comes from the fault; the case is about the address alone.
    EXPECT_TRUE(r.is_error) << c.tool;
    auto log = Requests();
    ASSERT_EQ(log.size(), 1u) << c.tool;
    // In a path a space is written %20, as in "a b?c", which becomes a%20b%3Fc. The raw form is
    // compared, since a decoded one would hide a slash that split the segment.
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
  }
}

TEST_F(OrgAndGistToolsTest, FailureTextsNameTheOperation) {
  // The star matches each path, so a single fault serves the whole table.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"*","status":403,"body":{"message":"Must have admin rights"}})"));
  // Ends in a slash, so the expected texts go on with "user/orgs" directly.
  const std::string base = Fake().PublicBase();
  // The organisation tools put the names they were given in front of the request, as in "members
  // of team acme/t". The gist tools name only the operation, and the id shows up just in the
  // address.
  ExpectErrors(
      *p_, {
               {"github_list_orgs", Json::object(),
                fmt::format(
                    "failed to list orgs: GET {}user/orgs?per_page=30: 403 Must have admin rights",
                    base)},
               {"github_get_org",
                {{"org", "acme"}},
                fmt::format("failed to get org acme: GET {}orgs/acme: 403 Must have admin rights",
                            base)},
               {"github_list_teams",
                {{"org", "acme"}},
                fmt::format("failed to list teams in acme: GET {}orgs/acme/teams?per_page=30: 403 "
                            "Must have admin rights",
                            base)},
               {"github_list_team_members",
                {{"org", "acme"}, {"team_slug", "t"}},
                fmt::format("failed to list members of team acme/t: GET "
                            "{}orgs/acme/teams/t/members?per_page=30: 403 Must "
                            "have admin rights",
                            base)},
               {"github_get_gist",
                {{"gist_id", "g"}},
                fmt::format("failed to get gist: GET {}gists/g: 403 Must have admin rights", base)},
               {"github_delete_gist",
                {{"gist_id", "g"}},
                fmt::format("failed to delete gist: DELETE {}gists/g: 403 Must have admin rights",
                            base)},
           });
}

TEST_F(OrgAndGistToolsTest, EnterpriseServer) {
  // A provider for a GitHub server of one's own, where the paths of the API begin with /api/v3.
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_list_teams", {{"org", "acme"}});
  EXPECT_FALSE(r.is_error) << r.text;
  r = Call(*p, "github_create_gist", {{"files", {{"a", "b"}}}});
  EXPECT_FALSE(r.is_error) << r.text;
  // Takes the requests of both calls in the order they were made. The team list shows that the
  // default page size of 30 applies here as well.
  ExpectEnterpriseRequests({"/api/v3/orgs/acme/teams?per_page=30", "/api/v3/gists"});
}

TEST(OrgAndGistToolsStaticTest, PreviewsSchemasAndOrder) {
  // Built without a token: what follows reads previews and registration data and sends nothing.
  auto p = New(nullptr, std::nullopt);
  // The page size is shown as it would be sent, so 0 reads as 30 and -3 stays. The text "true" for
  // public gives a secret gist, just as the request itself does. Missing arguments still give a
  // sentence, such as the one with an empty gist id.
  ExpectPreviews(
      *p, {
              {"github_list_orgs", Json::object(),
               "Will list organizations for the authenticated user (per_page: 30)"},
              {"github_list_orgs",
               {{"per_page", -3}},
               "Will list organizations for the authenticated user (per_page: -3)"},
              {"github_get_org", {{"org", "acme"}}, "Will get organization: acme"},
              {"github_list_teams",
               {{"org", "acme"}, {"per_page", 0}},
               "Will list teams in organization acme (per_page: 30)"},
              {"github_list_team_members",
               {{"org", "acme"}, {"team_slug", "t"}, {"per_page", 12}},
               "Will list members of team acme/t (per_page: 12)"},
              {"github_list_gists", Json::object(), "Will list gists for the authenticated user"},
              {"github_list_gists",
               {{"username", "oct\"cat"}},
               R"(Will list gists for user "oct\"cat")"},
              {"github_get_gist", {{"gist_id", "g1"}}, R"(Will get gist "g1")"},
              {"github_create_gist",
               {{"public", true}, {"description", "d"}},
               "Will create a public gist: d"},
              {"github_create_gist", {{"public", "true"}}, "Will create a secret gist"},
              {"github_delete_gist", Json::object(), R"(Will delete gist "")"},
          });

  auto tools = p->Tools();
  // The other tools are found by their distance from these two, so each family has to be
  // registered as one unbroken run of four.
  size_t orgs = ToolIndex(tools, "github_list_orgs"), gists = ToolIndex(tools, "github_list_gists");
  // Guards the reads at offset 4 below, which look at the first tool after each family.
  ASSERT_LT(orgs + 4, tools.size());
  ASSERT_LT(gists + 4, tools.size());
  // The neighbours on both sides pin where each family stands in the list. A tool registered
  // between the families and these names has to be entered here.
  EXPECT_EQ(tools[orgs - 1].Name, "github_delete_release");
  EXPECT_EQ(tools[orgs + 4].Name, "github_search_repos");
  EXPECT_EQ(tools[gists - 1].Name, "github_search_users");
  EXPECT_EQ(tools[gists + 4].Name, "github_list_org_dependabot_alerts");
  // Walks both families at once. The gist tools come as list, get, create, delete, so from offset
  // 2 on they write and must be destructive; the organisation tools only read.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(tools[orgs + i].Destructive) << tools[orgs + i].Name;
    EXPECT_EQ(tools[gists + i].Destructive, i >= 2) << tools[gists + i].Name;
    // The read-only flag stays unset even on the tools that only fetch.
    EXPECT_FALSE(tools[orgs + i].ReadOnly || tools[gists + i].ReadOnly);
  }
  // No "required" list where nothing is required.
  EXPECT_EQ(json::OrderedValue(tools[gists + 2].InputSchema).dump(),
            lib::testing::ReadFile(KESTROVA_TESTDATA_DIR "/create_gist_schema.json"));
  // Offset 3 is github_list_team_members, the one organisation tool that needs two arguments.
  EXPECT_EQ(tools[orgs + 3].InputSchema["required"], Json::array({"org", "team_slug"}));
  EXPECT_FALSE(tools[orgs].InputSchema.contains("required"));
}

}  // namespace
}  // namespace kestrova::embedded::github
