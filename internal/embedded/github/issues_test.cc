/*
 * Runs the six issue tools against a fake GitHub server and checks what goes over the wire, what
 * is refused beforehand and how failures read. The fixture tests call a tool by name, then read
 * the fake's request log. ExpectSent does this for a table of cases and resets the fake before
 * each one, so the log holds a single request. The last test needs no server: it builds a provider
 * without a token and looks at previews, schemas and flags only.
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

constexpr char kDefaultAccept[] = "application/vnd.github.v3+json";
// Written out again, because the constant in issues.cc sits in an unnamed namespace and cannot be
// reached from here. A change there has to be repeated here.
constexpr char kReactions[] = "application/vnd.github.squirrel-girl-preview";

// One call and the request it must cause. The cases are filled by position, so accept stays last:
// the writes leave it out and get the default media type.
struct Sent {
  std::string tool;
  Json args;
  std::string method;
  std::string url;
  Json body;  // null: no body
  std::string accept = kDefaultAccept;
};

class IssueToolsTest : public TokenProviderTest {
 protected:
  // The ASSERT lines return from this helper only. The first case that fails one ends the table,
  // while the calling test carries on.
  void ExpectSent(const std::vector<Sent>& cases) {
    for (const auto& c : cases) {
      // Clears the log of the case before; otherwise the size check below would see two requests
      // on the second pass.
      ASSERT_OK(Fake().Reset());
      auto r = Run(c.tool, c.args);
      EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
      auto log = Requests();
      // Has to stop the helper, since the lines below read log[0].
      ASSERT_EQ(log.size(), 1u) << c.tool;
      EXPECT_EQ(log[0]["method"], c.method) << c.tool;
      // The address is compared in its raw form, so escapes and the order of the query count.
      EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
      if (c.body.is_null()) {
        EXPECT_EQ(log[0]["raw_body"], "") << c.tool;
      } else {
        // Compared as text: a key left out and a null key differ.
        EXPECT_EQ(log[0]["raw_body"], c.body.dump()) << c.tool;
      }
      EXPECT_EQ(log[0]["headers"]["accept"], c.accept) << c.tool;
      // The fake notes its own objections to a request; the list must be there and empty.
      EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
      EXPECT_TRUE(log[0].contains("operation")) << c.tool;
    }
  }
};

TEST_F(IssueToolsTest, RequestsOfEachTool) {
  // The fraction is deliberate in every case built from it: 12.5 must reach the address as 12.
  const Json rn = {{"owner", "o"}, {"repo", "r"}, {"number", 12.5}};
  // Works on a copy of rn, so no case sees the extras of another. A key that rn has already would
  // be overwritten.
  auto with = [&](Json extra) {
    Json a = rn;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  const Json orr = {{"owner", "o"}, {"repo", "r"}};
  auto repo_with = [&](Json extra) {
    Json a = orr;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // The labels text " bug ,  help wanted " is trimmed to "bug,help wanted" and leaves as
  // bug%2Chelp+wanted. On create, 3 drops out of ["bug", 3, "ui"], and both [] and [1] leave their
  // key out. An update with a number alone sends {}, while a create without text still sends an
  // empty body.
  ExpectSent({
      {"github_list_issues", orr, "GET", "/repos/o/r/issues?state=open", nullptr, kReactions},
      {"github_list_issues",
       repo_with({{"state", "all"},
                  {"labels", " bug ,  help wanted "},
                  {"sort", "comments"},
                  {"per_page", 40}}),
       "GET", "/repos/o/r/issues?labels=bug%2Chelp+wanted&per_page=40&sort=comments&state=all",
       nullptr, kReactions},
      // Labels given as a list are no filter.
      {"github_list_issues", repo_with({{"labels", {"bug"}}}), "GET",
       "/repos/o/r/issues?state=open", nullptr, kReactions},
      {"github_get_issue", rn, "GET", "/repos/o/r/issues/12", nullptr, kReactions},
      {"github_create_issue",
       repo_with({{"title", "T"}}),
       "POST",
       "/repos/o/r/issues",
       {{"title", "T"}, {"body", ""}}},
      {"github_create_issue",
       repo_with({{"title", "T"},
                  {"body", "B"},
                  {"labels", {"bug", 3, "ui"}},
                  {"assignees", {"octocat"}}}),
       "POST",
       "/repos/o/r/issues",
       {{"title", "T"}, {"body", "B"}, {"labels", {"bug", "ui"}}, {"assignees", {"octocat"}}}},
      {"github_create_issue",
       repo_with({{"title", "T"}, {"labels", Json::array()}, {"assignees", {1}}}),
       "POST",
       "/repos/o/r/issues",
       {{"title", "T"}, {"body", ""}}},
      {"github_update_issue", rn, "PATCH", "/repos/o/r/issues/12", Json::object()},
      {"github_update_issue",
       with({{"title", "T"},
             {"body", "B"},
             {"state", "closed"},
             {"labels", {"a"}},
             {"assignees", {"u"}}}),
       "PATCH",
       "/repos/o/r/issues/12",
       {{"title", "T"},
        {"body", "B"},
        {"state", "closed"},
        {"labels", {"a"}},
        {"assignees", {"u"}}}},
      {"github_list_issue_comments", with({{"per_page", 5}}), "GET",
       "/repos/o/r/issues/12/comments?per_page=5", nullptr, kReactions},
      {"github_list_issue_comments", rn, "GET", "/repos/o/r/issues/12/comments", nullptr,
       kReactions},
      {"github_create_issue_comment",
       with({{"body", "hi"}}),
       "POST",
       "/repos/o/r/issues/12/comments",
       {{"body", "hi"}}},
  });
}

// Covers the ways a list argument can arrive at an update: [] is sent as [], ["x"] is sent as it
// is, and both [1, null] and the bare string "u" leave the key out, which makes the last body {}.
TEST_F(IssueToolsTest, UpdateClearsListsWithAnEmptyArray) {
  // GitHub clears labels and assignees only for []; null is refused by its
  // schema and clears nothing.
  ExpectSent({
      {"github_update_issue",
       {{"owner", "o"}, {"repo", "r"}, {"number", 3}, {"labels", Json::array()}},
       "PATCH",
       "/repos/o/r/issues/3",
       {{"labels", Json::array()}}},
      {"github_update_issue",
       {{"owner", "o"},
        {"repo", "r"},
        {"number", 3},
        {"assignees", Json::array()},
        {"labels", {"x"}}},
       "PATCH",
       "/repos/o/r/issues/3",
       {{"labels", {"x"}}, {"assignees", Json::array()}}},
      // A list without any text is left out: there is nothing to set.
      {"github_update_issue",
       {{"owner", "o"}, {"repo", "r"}, {"number", 3}, {"labels", {1, nullptr}}, {"assignees", "u"}},
       "PATCH",
       "/repos/o/r/issues/3",
       Json::object()},
  });
}

TEST_F(IssueToolsTest, RefusalsSendNothing) {
  // The number "12" is refused because it is a text, and 0 because it counts as missing. The
  // comment case with number 0 lacks a body too, yet the message names the number, which pins the
  // order of the two checks.
  ExpectErrors(*p_,
               {
                   {"github_list_issues", {{"repo", "r"}}, "owner and repo are required"},
                   {"github_get_issue",
                    {{"owner", "o"}, {"repo", "r"}, {"number", "12"}},
                    "number is required"},
                   {"github_create_issue",
                    {{"owner", "o"}, {"repo", "r"}, {"body", "b"}},
                    "title is required"},
                   {"github_update_issue", {{"owner", "o"}, {"repo", "r"}}, "number is required"},
                   {"github_create_issue_comment",
                    {{"owner", "o"}, {"repo", "r"}, {"number", 0}},
                    "number is required"},
                   {"github_create_issue_comment",
                    {{"owner", "o"}, {"repo", "r"}, {"number", 1}, {"body", ""}},
                    "body is required"},
               });
  // Counted once after the whole table, so a request from any of the cases would show.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(IssueToolsTest, ServiceFailures) {
  // The star lets one fault answer all six calls: /issues itself, /issues/4 and
  // /issues/4/comments. The loop below must not reset the fake, as the fault has to last through
  // the table.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/issues*","status":404,"body":{"message":"Not Found"}})"));
  const Json rn = {{"owner", "o"}, {"repo", "r"}, {"number", 4}};
  struct Case {
    std::string tool;
    Json args;
    // Holds {} where the address of the fake belongs, since that is known only at run time.
    std::string want;
  } cases[] = {
      {"github_list_issues",
       {{"owner", "o"}, {"repo", "r"}},
       "failed to list issues: GET {}repos/o/r/issues?state=open: 404 Not Found"},
      {"github_get_issue", rn, "failed to get issue: GET {}repos/o/r/issues/4: 404 Not Found"},
      {"github_create_issue",
       {{"owner", "o"}, {"repo", "r"}, {"title", "t"}},
       "failed to create issue: POST {}repos/o/r/issues: 404 Not Found"},
      {"github_update_issue", rn,
       "failed to update issue: PATCH {}repos/o/r/issues/4: 404 Not Found"},
      {"github_list_issue_comments", rn,
       "failed to list issue comments: GET {}repos/o/r/issues/4/comments: 404 Not Found"},
      {"github_create_issue_comment",
       {{"owner", "o"}, {"repo", "r"}, {"number", 4}, {"body", "b"}},
       "failed to create issue comment: POST {}repos/o/r/issues/4/comments: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    // fmt::runtime is needed because the format text comes from the table and cannot be checked at
    // compile time. The base ends in a slash, so "{}repos" joins up correctly.
    EXPECT_EQ(r.text, fmt::format(fmt::runtime(c.want), Fake().PublicBase())) << c.tool;
  }
}

TEST(IssueToolsStaticTest, PreviewsSchemasAndFlags) {
  // No token and no server are needed, since previews and schemas come from the arguments and the
  // registration alone.
  auto p = New(nullptr, std::nullopt);
  // Previews do not refuse. A missing number reads as #0, and the owner "." blanks both names,
  // which leaves a lone "/". The title with quotes and a line break must come out escaped.
  ExpectPreviews(
      *p,
      {
          {"github_list_issues", {{"owner", "o"}, {"repo", "r"}}, "Will list open issues for o/r"},
          {"github_list_issues",
           {{"owner", "o"}, {"repo", "r"}, {"state", "closed"}},
           "Will list closed issues for o/r"},
          {"github_get_issue",
           {{"owner", "o"}, {"repo", "r"}, {"number", 12.5}},
           "Will get issue #12 from o/r"},
          {"github_create_issue",
           {{"owner", "o"}, {"repo", "r"}, {"title", "a \"b\"\n"}},
           R"(Will create issue "a \"b\"\n" in o/r)"},
          {"github_update_issue",
           {{"owner", "o"}, {"repo", "r"}, {"number", 3}},
           "Will update issue #3 in o/r"},
          {"github_list_issue_comments",
           {{"owner", "o"}, {"repo", "r"}},
           "Will list comments on issue #0 in o/r"},
          {"github_create_issue_comment",
           {{"owner", "."}, {"repo", "r"}, {"number", 2}},
           "Will add a comment to issue #2 in /"},
      });

  std::map<std::string, Json> schemas;
  for (const auto& t : p->Tools()) {
    // Search tools are skipped even if their name contains "issue"; they would upset the count of
    // six below.
    if (t.Name.find("issue") == std::string::npos || t.Name.starts_with("github_search_")) continue;
    schemas[t.Name] = t.InputSchema;
    // Holds for the tools that only fetch as well: none of the six carries the read-only flag.
    EXPECT_FALSE(t.ReadOnly) << t.Name;
    // The expected flag is worked out from the name: with neither "list" nor "get" in it, as in
    // github_create_issue, a tool must be destructive. A new reading tool needs one of these words
    // in its name or a change here.
    EXPECT_EQ(p->IsDestructive(t.Name),
              t.Name.find("list") == std::string::npos && t.Name.find("get") == std::string::npos)
        << t.Name;
  }
  // Comes before the lookups because operator[] on the map adds a null schema for an unknown name
  // instead of failing.
  ASSERT_EQ(schemas.size(), 6u);
  // Arrays compare by position, so owner and repo have to come first and the tool's own names
  // after them.
  EXPECT_EQ(schemas["github_list_issues"]["required"], Json({"owner", "repo"}));
  EXPECT_EQ(schemas["github_create_issue"]["required"], Json({"owner", "repo", "title"}));
  EXPECT_EQ(schemas["github_create_issue_comment"]["required"],
            Json({"owner", "repo", "number", "body"}));
  EXPECT_EQ(schemas["github_update_issue"]["required"], Json({"owner", "repo", "number"}));
  EXPECT_EQ(schemas["github_list_issues"]["properties"]["state"]["enum"],
            Json({"open", "closed", "all"}));
  EXPECT_EQ(schemas["github_list_issues"]["properties"]["sort"]["enum"],
            Json({"created", "updated", "comments"}));
  EXPECT_EQ(schemas["github_update_issue"]["properties"]["state"]["enum"],
            Json({"open", "closed"}));
  EXPECT_EQ(schemas["github_update_issue"]["properties"]["labels"]["items"],
            Json({{"type", "string"}}));
  // Compares the whole property, so an added or missing member fails too.
  EXPECT_EQ(schemas["github_get_issue"]["properties"]["number"],
            Json({{"type", "integer"}, {"description", "Issue number"}}));
}

}  // namespace
}  // namespace kestrova::embedded::github
