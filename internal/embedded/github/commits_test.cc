/*
 * Runs the commit tools by name against a fake GitHub and checks the exact request, the result
 * text and the previews. The fixture's provider talks to the fake, whose request log is the
 * evidence: a good call leaves exactly one GET, and a refused call leaves none. Enterprise
 * addressing uses a provider of its own. Previews and schemas are checked on a provider built
 * without credentials, since they need no request.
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

// Any full-length hexadecimal id would do in the paths, but the enterprise test also expects the
// fake's answer to carry this one.
constexpr char kSHA[] = "6dcb09b5b57875f334f61aebed695e2e4193db5e";

// Adds nothing to its base; it only gives these tests their own suite name.
class CommitToolsTest : public TokenProviderTest {};

// Table of arguments and the exact raw URL each must produce. The rows cover values that vanish
// (0, "" and a path of the wrong type), a fraction cut to a whole number (250.7 becomes 250), and
// names that need escaping.
TEST_F(CommitToolsTest, RequestsOfEachTool) {
  struct Case {
    std::string tool;
    Json args;
    std::string url;
  } cases[] = {
      {"github_list_commits", RepoWith({}), "/repos/o/r/commits"},
      {"github_list_commits", RepoWith({{"per_page", 0}, {"sha", ""}, {"path", 3}}),
       "/repos/o/r/commits"},
      // Neither defaulted nor bounded here: GitHub applies its own.
      {"github_list_commits",
       RepoWith({{"per_page", 250.7}, {"sha", "main"}, {"path", "src/a b.cc"}}),
       "/repos/o/r/commits?path=src%2Fa+b.cc&per_page=250&sha=main"},
      {"github_get_commit", RepoWith({{"sha", kSHA}, {"per_page", 5}}),
       fmt::format("/repos/o/r/commits/{}", kSHA)},
      // A slash stays inside the one segment.
      {"github_get_commit", RepoWith({{"sha", "feature/x"}}), "/repos/o/r/commits/feature%2Fx"},
      {"github_get_commit", RepoWith({{"sha", "..."}}), "/repos/o/r/commits/..."},
      {"github_compare_commits", RepoWith({{"base", "main"}, {"head", "topic/a"}}),
       "/repos/o/r/compare/main...topic%2Fa"},
      {"github_compare_commits", RepoWith({{"base", ".."}, {"head", "."}}),
       "/repos/o/r/compare/......"},
  };
  for (const auto& c : cases) {
    // The log must start empty for every row, or the count of one request below would include
    // those of earlier rows.
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
    auto log = Requests();
    // An assertion that stops the test, because the lines below index log[0].
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], "GET") << c.tool;
    // The raw URL is compared, not a decoded one, so the difference between "/" and "%2F" stays
    // visible.
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
    EXPECT_EQ(log[0]["headers"]["accept"], "application/vnd.github.v3+json") << c.tool;
    // The fake notes its own objections to a request; an empty array means it had none.
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
    EXPECT_TRUE(log[0].contains("operation")) << c.tool << " " << log[0].dump();
  }
}

// Every row fails on its arguments alone. Sha 7 shows that a value of the wrong type counts as
// missing, and the last row that a bad owner is reported although base and head are fine.
TEST_F(CommitToolsTest, RefusalsSendNothing) {
  ExpectErrors(
      *p_,
      {
          {"github_list_commits", {{"owner", "o"}}, "owner and repo are required"},
          {"github_get_commit", RepoWith({}), "sha is required"},
          {"github_get_commit", RepoWith({{"sha", 7}}), "sha is required"},
          // Escaped or not, these would name another address.
          {"github_get_commit", RepoWith({{"sha", "."}}), "sha must not be '.' or '..'"},
          {"github_get_commit", RepoWith({{"sha", ".."}}), "sha must not be '.' or '..'"},
          {"github_compare_commits", RepoWith({{"base", "main"}}), "base and head are required"},
          {"github_compare_commits", RepoWith({{"head", "main"}, {"base", ""}}),
           "base and head are required"},
          {"github_compare_commits",
           {{"owner", ".."}, {"repo", "r"}, {"base", "a"}, {"head", "b"}},
           "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' "
           "or '..'"},
      });
  // Checked once after all rows, so a single request from any of them fails the test.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(CommitToolsTest, ServiceFailures) {
  // One wildcard fault covers the paths of all three tools, so the rows differ only in label and
  // address.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/repos/o/r/*","status":404,"body":{"message":"Not Found"}})"));
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"github_list_commits", RepoWith({}), "list commits: GET {}repos/o/r/commits: 404 Not Found"},
      {"github_get_commit", RepoWith({{"sha", "x"}}),
       "get commit: GET {}repos/o/r/commits/x: 404 Not Found"},
      {"github_compare_commits", RepoWith({{"base", "a"}, {"head", "b"}}),
       "compare commits: GET {}repos/o/r/compare/a...b: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    // The "{}" in each expected text stands for the fake's base address, known only at run time.
    // That base ends in a slash, which is why the rows continue with "repos". fmt::runtime is
    // needed because the format string is not a compile-time constant.
    EXPECT_EQ(r.text, fmt::format(fmt::runtime(c.want), Fake().PublicBase())) << c.tool;
  }
}

TEST_F(CommitToolsTest, EnterpriseServer) {
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_get_commit", RepoWith({{"sha", kSHA}}));
  EXPECT_FALSE(r.is_error) << r.text;
  // On an enterprise server the same relative path lands under /api/v3.
  ExpectEnterpriseRequests({fmt::format("/api/v3/repos/o/r/commits/{}", kSHA)});
  EXPECT_EQ(Json::parse(r.text)["sha"], kSHA);
}

TEST(CommitToolsStaticTest, PreviewsSchemasAndFlags) {
  // A provider without credentials is enough here: previews and definitions never ask for a
  // client.
  auto p = New(nullptr, std::nullopt);
  ExpectPreviews(
      *p, {
              {"github_list_commits", RepoWith({}), "Will list commits on o/r"},
              {"github_list_commits", RepoWith({{"sha", ""}}), "Will list commits on o/r"},
              {"github_list_commits", RepoWith({{"sha", "dev"}}),
               "Will list commits on o/r (ref: dev)"},
              {"github_get_commit", RepoWith({{"sha", "abc"}}), "Will get commit abc on o/r"},
              {"github_get_commit",
               {{"owner", "."}, {"repo", "r"}, {"sha", "abc"}},
               "Will get commit abc on /"},
              {"github_compare_commits", RepoWith({{"base", "a"}, {"head", "b"}}),
               "Will compare a...b on o/r"},
          });

  std::map<std::string, ToolDef> defs;
  // Copies the definitions into a map by name. A name that is not registered yields an empty
  // definition below, which then fails the comparisons.
  for (const auto& t : p->Tools()) defs[t.Name] = t;
  const auto& list = defs["github_list_commits"];
  EXPECT_EQ(list.Description, "List commits on a branch.");
  // Both sides are compared as text, so the order of the keys counts too. Parsing and dumping the
  // literal removes its line breaks and indentation.
  EXPECT_EQ(json::OrderedValue(list.InputSchema).dump(),
            json::OrderedValue::parse(
                R"j({"properties":{"owner":{"type":"string","description":"Repository owner"},
                "repo":{"type":"string","description":"Repository name"},
                "sha":{"type":"string","description":"Branch name, tag, or SHA to list commits from"},
                "path":{"type":"string","description":"Only commits containing this file path will be returned"},
                "per_page":{"type":"integer","description":"Number of results per page"}},
                "required":["owner","repo"],"type":"object"})j")
                .dump());
  // Owner and repo come first, followed by the names the tool itself requires; the array is
  // compared in that order.
  EXPECT_EQ(defs["github_get_commit"].InputSchema["required"], Json({"owner", "repo", "sha"}));
  EXPECT_EQ(defs["github_get_commit"].InputSchema["properties"]["sha"]["description"],
            "Commit SHA");
  EXPECT_EQ(defs["github_compare_commits"].InputSchema["required"],
            Json({"owner", "repo", "base", "head"}));
  EXPECT_EQ(defs["github_get_commit"].Description, "Get a specific commit by SHA.");
  EXPECT_EQ(defs["github_compare_commits"].Description, "Compare two commits.");
  for (const char* n : {"github_list_commits", "github_get_commit", "github_compare_commits"}) {
    EXPECT_FALSE(defs[n].Destructive) << n;
    // Pins the flag per tool: of the three, only the comparison is marked read-only.
    EXPECT_EQ(defs[n].ReadOnly, std::string_view(n) == "github_compare_commits") << n;
  }
}

}  // namespace
}  // namespace kestrova::embedded::github
