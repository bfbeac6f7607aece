/*
 * Sends searches through the four search tools to a fake GitHub server and checks the one GET each
 * should cause, the JSON handed back and the error texts. Call runs a tool on the inherited
 * provider p_, and Requests() then shows what the fake received, with the query already decoded.
 * Expected values are written out in the tests rather than read from the tool table, so a changed
 * path, header or description shows up as a failure. The final test needs no fake, since it reads
 * previews and definitions alone.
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

// Expected for code and user search, whose table entries have an empty accept and so leave the
// choice to the client.
constexpr char kDefaultAccept[] = "application/vnd.github.v3+json";
constexpr char kMercy[] = "application/vnd.github.mercy-preview+json";
constexpr char kSquirrelGirl[] = "application/vnd.github.squirrel-girl-preview";

class SearchToolsTest : public TokenProviderTest {};

TEST_F(SearchToolsTest, RequestsOfEachTool) {
  struct Case {
    std::string tool;
    Json args;
    std::string path;
    // Values are strings even for numbers, because that is how a URL carries them: 250 is expected
    // as "250", 12.9 as "12". A per_page of "5" is text, not a number, so it is not sent.
    Json query;  // as the fake decoded it
    std::string accept;
  } cases[] = {
      {"github_search_repos",
       {{"query", "tetris language:assembly"}},
       "/search/repositories",
       {{"q", "tetris language:assembly"}},
       kMercy},
      {"github_search_repos",
       {{"query", "x"}, {"sort", "stars"}, {"order", "asc"}, {"per_page", 250}},
       "/search/repositories",
       {{"q", "x"}, {"sort", "stars"}, {"order", "asc"}, {"per_page", "250"}},
       kMercy},
      {"github_search_issues",
       {{"query", "x"}, {"sort", "comments"}, {"order", "desc"}, {"per_page", 12.9}},
       "/search/issues",
       {{"q", "x"}, {"sort", "comments"}, {"order", "desc"}, {"per_page", "12"}},
       kSquirrelGirl},
      // Empty texts, 0 and values of another type send nothing.
      {"github_search_issues",
       {{"query", "x"}, {"sort", ""}, {"order", 1}, {"per_page", 0}},
       "/search/issues",
       {{"q", "x"}},
       kSquirrelGirl},
      {"github_search_code",
       {{"query", "addClass in:file language:js repo:jquery/jquery"}, {"per_page", "5"}},
       "/search/code",
       {{"q", "addClass in:file language:js repo:jquery/jquery"}},
       kDefaultAccept},
      {"github_search_users",
       {{"query", "tom repos:>42 followers:>1000"}, {"sort", "joined"}},
       "/search/users",
       {{"q", "tom repos:>42 followers:>1000"}, {"sort", "joined"}},
       kDefaultAccept},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one logged request, which holds only if the log starts empty.
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << ": " << r.text;
    auto log = Requests();
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], "GET") << c.tool;
    EXPECT_EQ(log[0]["path"], c.path) << c.tool;
    // The query is compared as a whole, so a parameter sent for an empty or mistyped argument
    // would fail here.
    EXPECT_EQ(log[0]["query"], c.query) << c.tool << " " << log[0]["raw_url"];
    EXPECT_EQ(log[0]["headers"]["accept"], c.accept) << c.tool;
    EXPECT_EQ(log[0]["raw_body"], "") << c.tool;
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
  }
}

TEST_F(SearchToolsTest, IssueSearchRecordingIsServed) {
  // The recorded request sent its query as one encoded value; the fake
  // serves the recording only when the decoded values agree.
  auto r = Call(*p_, "github_search_issues",
                {{"query", "sesame repo:octokit-fixture-org/search-issues"}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["recording"], "search-issues#0");
  EXPECT_EQ(log[0]["headers"]["accept"], kSquirrelGirl);
  auto out = Json::parse(r.text);
  EXPECT_EQ(out["total_count"], 2);
  EXPECT_EQ(out["incomplete_results"], false);
  // Stops the test on a wrong size, because the lines below index into the list.
  ASSERT_EQ(out["items"].size(), 2u);
  EXPECT_EQ(out["items"][0]["title"], "Sesame seeds split without a pop!");
  // Nulls of GitHub's answer are left out, as unset fields.
  EXPECT_FALSE(out["items"][0].contains("assignee"));
  // Members in the search result's own order, two-space indented.
  EXPECT_TRUE(r.text.starts_with(
      "{\n  \"total_count\": 2,\n  \"incomplete_results\": false,\n  \"items\": [\n    {"))
      << r.text.substr(0, 80);
}

TEST_F(SearchToolsTest, SortAndOrderAreLeftToGitHub) {
  // Neither checked nor clamped here: GitHub refuses what it does not know.
  auto r =
      Call(*p_, "github_search_issues", {{"query", "x"}, {"sort", "bogus"}, {"order", "sideways"}});
  EXPECT_TRUE(r.is_error);
  // Just the start is compared, leaving the wording after the status to the fake. The URL lists
  // its parameters by name, order before q before sort, although search() adds q first.
  EXPECT_THAT(r.text, ::testing::StartsWith(fmt::format(
                          "search issues: GET {}search/issues?order=sideways&q=x&sort=bogus: 422 ",
                          Fake().PublicBase())));
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["query"], Json({{"q", "x"}, {"sort", "bogus"}, {"order", "sideways"}}));
}

TEST_F(SearchToolsTest, QueryReachesGitHubAsOneValue) {
  // Blanks, quotes, "&", "=", "#" and "+" stay inside q.
  const std::string query = R"(a&b=c #d +e is:open label:"help wanted" 名前)";
  // Left unescaped, this text would break apart: q would end at "a", a second parameter b would
  // begin, "#" would cut off the rest and "+" would be read as a blank.
  auto r = Call(*p_, "github_search_code", {{"query", query}});
  EXPECT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["query"], Json({{"q", query}})) << log[0]["raw_url"];
  // The preview joins the tool's prefix and the query as typed, with no URL escaping.
  EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "github_search_code", {{"query", query}}),
            "Will search GitHub code for: " + query);
}

// Five argument sets times four tools make twenty calls. A missing, empty or non-string query
// reaches search() as empty text, and it returns before asking for a client, so nothing can be
// sent.
TEST_F(SearchToolsTest, RefusalsSendNothing) {
  for (const Json& args : {Json::object(), Json{{"query", ""}}, Json{{"query", 42}},
                           Json{{"query", nullptr}}, Json{{"query", {"a"}}}}) {
    for (const char* tool : {"github_search_repos", "github_search_issues", "github_search_code",
                             "github_search_users"}) {
      auto r = Call(*p_, tool, args);
      EXPECT_TRUE(r.is_error) << tool << " " << args.dump();
      EXPECT_EQ(r.text, "query is required") << tool << " " << args.dump();
    }
  }
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(SearchToolsTest, RateLimitedSearchFailsAfterOneRequest) {
  // The reset header holds Unix seconds, which the error text shows as a UTC time in brackets
  // after GitHub's message. The documentation_url of the body is left out of it.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/search/issues","status":403,"headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":"1767225600"},)"
      R"("body":{"message":"API rate limit exceeded for user ID 1.","documentation_url":"https://docs.github.com/rest"}})"));
  auto r = Call(*p_, "github_search_issues", {{"query", "is:pr"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            fmt::format("search issues: GET {}search/issues?q=is%3Apr: 403 API rate limit exceeded "
                        "for user ID 1. [rate reset at 2026-01-01T00:00:00Z]",
                        Fake().PublicBase()));
  EXPECT_EQ(Requests().size(), 1u) << "nothing is retried";
}

TEST_F(SearchToolsTest, FailureTextsNameTheSearch) {
  // The wildcard lets one fault serve all four paths, and it stays in force for the whole loop
  // because the fake is not reset between cases.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/search/*","status":422,"body":{"message":"Validation Failed","errors":[{"resource":"Search","field":"q","code":"invalid"}]}})"));
  struct Case {
    std::string tool, path, what;
  } cases[] = {
      {"github_search_repos", "repositories", "search repos"},
      {"github_search_issues", "issues", "search issues"},
      {"github_search_code", "code", "search code"},
      {"github_search_users", "users", "search users"},
  };
  for (const auto& c : cases) {
    auto r = Call(*p_, c.tool, {{"query", "q"}});
    EXPECT_TRUE(r.is_error) << c.tool;
    // Doubled braces are fmt's way to print a single one, so the text ends in [{Resource:Search
    // Field:q Code:invalid Message:}]. Message is empty because the fault gives none.
    EXPECT_EQ(
        r.text,
        fmt::format("{}: GET {}search/{}?q=q: 422 Validation Failed [{{Resource:Search Field:q "
                    "Code:invalid Message:}}]",
                    c.what, Fake().PublicBase(), c.path))
        << c.tool;
  }
}

TEST_F(SearchToolsTest, EnterpriseServer) {
  // A separate provider is used in place of p_, as the server address belongs to the provider and
  // not to the call.
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_search_users", {{"query", "octocat"}, {"per_page", 3}});
  EXPECT_FALSE(r.is_error) << r.text;
  // On an enterprise server the API lies under /api/v3. per_page comes before q because parameters
  // are sent sorted by name.
  ExpectEnterpriseRequests({"/api/v3/search/users?per_page=3&q=octocat"});
}

TEST(SearchToolsStaticTest, PreviewsSchemasAndOrder) {
  auto p = New(nullptr, std::nullopt);
  // A preview does not refuse a bad query: with 3 or no query at all it prints the bare prefix.
  ExpectPreviews(
      *p, {
              {"github_search_repos", {{"query", "x"}}, "Will search GitHub repositories for: x"},
              {"github_search_issues",
               {{"query", "is:open \"a b\""}},
               "Will search GitHub issues and pull requests for: is:open \"a b\""},
              {"github_search_code", {{"query", 3}}, "Will search GitHub code for: "},
              {"github_search_users", Json::object(), "Will search GitHub users for: "},
          });

  // The four schemas differ only in the sort description, so that is the one parameter. The order
  // of the properties counts, since the schemas are compared below as dumped text.
  auto schema = [](std::string sort) {
    return Json::parse(fmt::format(
        R"j({{"properties":{{
          "query":{{"type":"string","description":"Search query using GitHub search syntax"}},
          "sort":{{"type":"string","description":"{}"}},
          "order":{{"type":"string","description":"Sort order (asc, desc)"}},
          "per_page":{{"type":"integer","description":"Number of results per page"}}}},
          "required":["query"],"type":"object"}})j",
        sort));
  };
  // Listed in registration order, because the loop below matches entry i with the tool i places
  // after the first search tool.
  struct Def {
    std::string name, description;
    Json schema;
  } want[] = {
      {"github_search_repos", "Search GitHub repositories using GitHub search syntax.",
       schema("Sort field (stars, forks, updated)")},
      {"github_search_issues", "Search GitHub issues and pull requests using GitHub search syntax.",
       schema("Sort field (created, updated, comments)")},
      {"github_search_code", "Search code on GitHub using GitHub search syntax.",
       schema("Sort field (indexed)")},
      {"github_search_users", "Search GitHub users using GitHub search syntax.",
       schema("Sort field (followers, repositories, joined)")},
  };
  auto tools = p->Tools();
  size_t at = ToolIndex(tools, "github_search_repos");
  // Guards the reads up to tools[at + 4], the first tool after the four search tools; a failure
  // ends the test before them.
  ASSERT_LT(at + 4, tools.size());
  // After the organisation family, before the gist family.
  EXPECT_EQ(tools[at - 1].Name, "github_list_team_members");
  EXPECT_EQ(tools[at + 4].Name, "github_list_gists");
  for (size_t i = 0; i < 4; ++i) {
    const auto& t = tools[at + i];
    EXPECT_EQ(t.Name, want[i].name);
    EXPECT_EQ(t.Description, want[i].description) << t.Name;
    // Property order as listed: the schema is sent as it is kept.
    EXPECT_EQ(json::OrderedValue(t.InputSchema).dump(), json::OrderedValue(want[i].schema).dump())
        << t.Name;
    // registerSearchTools sets neither flag, so both are expected to be false. Searches are thus
    // not marked read-only although they only send GETs.
    EXPECT_FALSE(t.Destructive) << t.Name;
    EXPECT_FALSE(t.ReadOnly) << t.Name;
  }
}

}  // namespace
}  // namespace kestrova::embedded::github
