/*
 * Pins down what the pull request tools send, refuse, report and preview. Most tests run a tool
 * through the fixture against a fake GitHub server and then read the server's request log, so they
 * check the actual method, URL, headers and body. The last test needs no server, since previews,
 * schemas and flags exist as soon as a provider is constructed. The fake keeps its log between
 * calls, so a test that expects an exact count for one call resets it first.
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

// Exactly 40 lowercase hex digits, the one form that the sha and commit_id checks accept.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef01234567";
// The Accept value expected when a tool sets none of its own.
constexpr char kDefaultAccept[] = "application/vnd.github.v3+json";
// Repeats the value from pulls.cc, where it is local to the file, so a change there has to be made
// here too.
constexpr char kCommentAccept[] =
    "application/vnd.github.squirrel-girl-preview, "
    "application/vnd.github.comfort-fade-preview+json";

// One tool call and the one request it must send.
struct Sent {
  std::string tool;
  Json args;
  std::string method;
  std::string url;  // path and query as sent
  // Null and an empty object differ: null demands an empty raw body, while Json::object() demands
  // that {} was sent.
  Json body;        // null: no body
  // The default lets a case leave this field out; only the review comment tools override it.
  std::string accept = kDefaultAccept;
};

class PullToolsTest : public TokenProviderTest {
 protected:
  // Runs the cases in order, each against a freshly reset server. A failed ASSERT leaves this
  // helper and skips the remaining cases, while a failed EXPECT lets the loop go on.
  void ExpectSent(const std::vector<Sent>& cases) {
    for (const auto& c : cases) {
      ASSERT_OK(Fake().Reset());
      auto r = Run(c.tool, c.args);
      // The fake has to answer with success, so a request it rejects shows up here with the tool,
      // its arguments and the error text.
      EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
      auto log = Requests();
      // Must stop on failure, because the checks below index log[0].
      ASSERT_EQ(log.size(), 1u) << c.tool;
      EXPECT_EQ(log[0]["method"], c.method) << c.tool;
      EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
      // Compares the raw text for a case without a body, so that even a literal null or {} would
      // fail.
      if (c.body.is_null()) {
        EXPECT_EQ(log[0]["raw_body"], "") << c.tool;
      } else {
        // The trip through text brings the expected body into the value type that the log is
        // compared in.
        EXPECT_EQ(log[0]["body"], json::Value::parse(c.body.dump())) << c.tool;
      }
      EXPECT_EQ(log[0]["headers"]["accept"], c.accept) << c.tool;
      // An empty list means that the server found nothing to object to in the request.
      EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
      EXPECT_TRUE(log[0].contains("operation")) << c.tool << " answered by the OpenAPI description";
    }
  }
};

TEST_F(PullToolsTest, RequestsOfEachTool) {
  const Json rn = {{"owner", "o"}, {"repo", "r"}, {"number", 7}};
  // Returns a copy of rn with the extra keys added, so the shared arguments stay unchanged from
  // case to case. A key present in both takes the extra value.
  auto with = [&](Json extra) {
    Json a = rn;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // Most writing tools appear once with the least they need and once with their options, which
  // shows which keys are left out and which are sent as defaults. Expected queries are in sorted
  // key order and escaped, so head u:f appears as head=u%3Af. The merge case with sha 12 shows
  // that a number is treated like an absent sha, giving the body {}. Position 4.6 arrives as 4.
  ExpectSent({
      {"github_list_pulls", {{"owner", "o"}, {"repo", "r"}}, "GET", "/repos/o/r/pulls", nullptr},
      {"github_list_pulls",
       {{"owner", "o"},
        {"repo", "r"},
        {"state", "all"},
        {"head", "u:f"},
        {"base", "main"},
        {"sort", "updated"},
        {"per_page", 20},
        {"page", 3}},
       "GET",
       "/repos/o/r/pulls?base=main&head=u%3Af&page=3&per_page=20&sort=updated&state=all",
       nullptr},
      {"github_get_pull", rn, "GET", "/repos/o/r/pulls/7", nullptr},
      {"github_create_pull",
       {{"owner", "o"}, {"repo", "r"}, {"title", "T"}, {"head", "f"}, {"base", "main"}},
       "POST",
       "/repos/o/r/pulls",
       {{"title", "T"}, {"head", "f"}, {"base", "main"}, {"body", ""}, {"draft", false}}},
      {"github_create_pull",
       {{"owner", "o"},
        {"repo", "r"},
        {"title", "T"},
        {"head", "f"},
        {"base", "main"},
        {"body", "B"},
        {"draft", true}},
       "POST",
       "/repos/o/r/pulls",
       {{"title", "T"}, {"head", "f"}, {"base", "main"}, {"body", "B"}, {"draft", true}}},
      {"github_update_pull", rn, "PATCH", "/repos/o/r/pulls/7", Json::object()},
      {"github_update_pull",
       with({{"title", "T"}, {"body", "B"}, {"state", "open"}, {"base", "main"}}),
       "PATCH",
       "/repos/o/r/pulls/7",
       {{"title", "T"}, {"body", "B"}, {"state", "open"}, {"base", "main"}}},
      // A pull request being closed keeps its base.
      {"github_update_pull",
       with({{"state", "closed"}, {"base", "main"}}),
       "PATCH",
       "/repos/o/r/pulls/7",
       {{"state", "closed"}}},
      {"github_merge_pull", rn, "PUT", "/repos/o/r/pulls/7/merge", Json::object()},
      {"github_merge_pull",
       with({{"commit_title", "T"},
             {"commit_message", "M"},
             {"merge_method", "squash"},
             {"sha", kSha}}),
       "PUT",
       "/repos/o/r/pulls/7/merge",
       {{"commit_message", "M"}, {"commit_title", "T"}, {"merge_method", "squash"}, {"sha", kSha}}},
      {"github_merge_pull", with({{"sha", 12}}), "PUT", "/repos/o/r/pulls/7/merge", Json::object()},
      {"github_list_pull_reviews", with({{"per_page", 5}, {"page", 2}}), "GET",
       "/repos/o/r/pulls/7/reviews?page=2&per_page=5", nullptr},
      {"github_create_pull_review",
       with({{"event", "APPROVE"}}),
       "POST",
       "/repos/o/r/pulls/7/reviews",
       {{"body", ""}, {"event", "APPROVE"}}},
      {"github_create_pull_review",
       with({{"event", "COMMENT"}, {"body", "b"}, {"commit_id", kSha}}),
       "POST",
       "/repos/o/r/pulls/7/reviews",
       {{"body", "b"}, {"event", "COMMENT"}, {"commit_id", kSha}}},
      {"github_list_pull_comments", with({{"per_page", 50}}), "GET",
       "/repos/o/r/pulls/7/comments?per_page=50", nullptr, kCommentAccept},
      // commit_id is not held to the SHA form; position 0 is left out.
      {"github_create_pull_comment",
       with({{"body", "c"}, {"commit_id", "abc"}, {"path", "a.go"}, {"position", 0}}),
       "POST",
       "/repos/o/r/pulls/7/comments",
       {{"body", "c"}, {"commit_id", "abc"}, {"path", "a.go"}},
       kCommentAccept},
      {"github_create_pull_comment",
       with({{"body", "c"}, {"commit_id", kSha}, {"path", "a.go"}, {"position", 4.6}}),
       "POST",
       "/repos/o/r/pulls/7/comments",
       {{"body", "c"}, {"commit_id", kSha}, {"path", "a.go"}, {"position", 4}},
       kCommentAccept},
      {"github_list_pull_files", with({{"per_page", 100}}), "GET",
       "/repos/o/r/pulls/7/files?per_page=100", nullptr},
  });
}

// Traces the number argument: 7.9 is cut to 7, and -3 is passed through because only zero counts
// as missing. The string "7" is not converted, 0.5 is cut to 0, and null holds no number, so these
// three are refused.
TEST_F(PullToolsTest, NumbersAndPagesAsGiven) {
  struct Case {
    Json number;
    std::string url;  // "" when refused
  } cases[] = {{7.9, "/repos/o/r/pulls/7"},
               {-3, "/repos/o/r/pulls/-3"},
               {"7", ""},
               {0.5, ""},
               {nullptr, ""}};
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    // The key is present in each case, even for null, so this covers bad values and not a missing
    // key.
    auto r = Run("github_get_pull", {{"owner", "o"}, {"repo", "r"}, {"number", c.number}});
    auto log = Requests();
    // A refusal has to show both in the text and in an empty log, which proves that the check ran
    // before the request.
    if (c.url.empty()) {
      EXPECT_EQ(r.text, "number is required") << c.number.dump();
      EXPECT_EQ(log.size(), 0u);
    } else {
      ASSERT_EQ(log.size(), 1u) << c.number.dump();
      EXPECT_EQ(log[0]["raw_url"], c.url);
    }
  }
  // per_page is not clamped.
  ASSERT_OK(Fake().Reset());
  // The result is ignored, since only the URL that was sent matters here.
  Run("github_list_pulls", {{"owner", "o"}, {"repo", "r"}, {"per_page", 500}});
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["raw_url"], "/repos/o/r/pulls?per_page=500");
}

// Each entry is a tool, its arguments and the exact error text. A missing base and an empty one
// give the same message. A sha is refused for upper-case digits as well as for its length. The
// review case with a bad commit_id and no event expects the event message, which fixes the order
// of those two checks.
TEST_F(PullToolsTest, RefusalsSendNothing) {
  ExpectErrors(*p_,
               {
                   {"github_list_pulls", {{"owner", "o"}}, "owner and repo are required"},
                   {"github_get_pull",
                    {{"owner", "o"}, {"repo", ".."}, {"number", 1}},
                    "owner and repo may only contain letters, digits, '.', '_' and '-', and must "
                    "not be '.' or "
                    "'..'"},
                   {"github_create_pull",
                    {{"owner", "o"}, {"repo", "r"}, {"title", "T"}, {"head", "f"}},
                    "title, head, and base are required"},
                   {"github_create_pull",
                    {{"owner", "o"}, {"repo", "r"}, {"title", "T"}, {"head", "f"}, {"base", ""}},
                    "title, head, and base are required"},
                   {"github_merge_pull",
                    {{"owner", "o"},
                     {"repo", "r"},
                     {"number", 1},
                     {"sha", "0123456789ABCDEF0123456789abcdef01234567"}},
                    "sha must be a full 40-character lowercase hex SHA"},
                   {"github_merge_pull",
                    {{"owner", "o"}, {"repo", "r"}, {"number", 1}, {"sha", "abc123"}},
                    "sha must be a full 40-character lowercase hex SHA"},
                   {"github_create_pull_review",
                    {{"owner", "o"}, {"repo", "r"}, {"number", 1}, {"commit_id", "bad"}},
                    "event is required"},
                   {"github_create_pull_review",
                    {{"owner", "o"},
                     {"repo", "r"},
                     {"number", 1},
                     {"event", "APPROVE"},
                     {"commit_id", "bad"}},
                    "commit_id must be a full 40-character lowercase hex SHA"},
                   {"github_create_pull_comment",
                    {{"owner", "o"}, {"repo", "r"}, {"number", 1}},
                    "body is required"},
                   {"github_create_pull_comment",
                    {{"owner", "o"}, {"repo", "r"}, {"body", "x"}},
                    "number is required"},
               });
  // Checked once after all calls, so a single request from any of them fails the test.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(PullToolsTest, ServiceFailuresNameTheOperation) {
  // The trailing * lets this one fault cover the list, the single pull request and the paths below
  // it. It serves the whole loop, so there is no reset between cases.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/repos/o/r/pulls*","status":500,"body":{"message":"boom"}})"));
  const Json rn = {{"owner", "o"}, {"repo", "r"}, {"number", 7}};
  struct Case {
    std::string tool;
    Json args;
    std::string prefix;
    // The braces are filled with the server's base address. No slash follows them, as the base
    // already ends in one.
    std::string method_url;
  } cases[] = {
      {"github_list_pulls", {{"owner", "o"}, {"repo", "r"}}, "list pulls", "GET {}repos/o/r/pulls"},
      {"github_get_pull", rn, "get pull", "GET {}repos/o/r/pulls/7"},
      {"github_update_pull", rn, "update pull", "PATCH {}repos/o/r/pulls/7"},
      {"github_merge_pull", rn, "merge pull", "PUT {}repos/o/r/pulls/7/merge"},
      {"github_list_pull_reviews", rn, "list reviews", "GET {}repos/o/r/pulls/7/reviews"},
      {"github_list_pull_comments", rn, "list comments", "GET {}repos/o/r/pulls/7/comments"},
      {"github_list_pull_files", rn, "list files", "GET {}repos/o/r/pulls/7/files"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    // The full text has three parts, as in "get pull: GET <base>repos/o/r/pulls/7: 500 boom": the
    // operation, the request, and the status with GitHub's message.
    EXPECT_EQ(r.text, c.prefix + ": " +
                          fmt::format(fmt::runtime(c.method_url), Fake().PublicBase()) +
                          ": 500 boom");
  }
}

// Shows how an answer is turned into result text: the keys keep the order GitHub sent, the indent
// is two spaces, and the null field extra is dropped. Sorted keys would put merged first, so the
// expected text would catch a loss of order.
TEST_F(PullToolsTest, ResultIsTheAnswer) {
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/pulls/7/merge","status":200,"body":{"sha":"s","merged":true,"message":"Pull Request successfully merged","extra":null}})"));
  auto r = Run("github_merge_pull", {{"owner", "o"}, {"repo", "r"}, {"number", 7}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text,
            "{\n  \"sha\": \"s\",\n  \"merged\": true,\n  \"message\": \"Pull Request successfully "
            "merged\"\n}");
}

// Uses plain TEST with a provider that has no confirmation store, no credentials and no Start
// call. This proves that listing and previewing tools depends on none of them.
TEST(PullToolsStaticTest, PreviewsSchemasAndFlags) {
  auto p = New(nullptr, std::nullopt);
  // The fractional number makes each preview show that it cuts 7.8 to 7, as the request does.
  const Json rn = {{"owner", "o"}, {"repo", "r"}, {"number", 7.8}};
  auto with = [&](Json extra) {
    Json a = rn;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // The repo ".." case shows both names blanked, giving "in /", although the owner alone is valid.
  // The list and merge cases without options expect the words "open" and "merge", which the
  // previews fill in. A sha of 5 is not a string, so the condition on the head is not mentioned.
  ExpectPreviews(
      *p,
      {
          {"github_list_pulls",
           {{"owner", "o"}, {"repo", "r"}},
           "Will list open pull requests in o/r"},
          {"github_list_pulls",
           {{"owner", "o"}, {"repo", "r"}, {"state", "all"}},
           "Will list all pull requests in o/r"},
          {"github_get_pull", rn, "Will get pull request #7 in o/r"},
          {"github_get_pull",
           {{"owner", "o"}, {"repo", ".."}, {"number", 1}},
           "Will get pull request #1 in /"},
          {"github_create_pull", with({{"title", "T"}, {"head", "f"}, {"base", "main"}}),
           "Will create pull request 'T' (f -> main) in o/r"},
          {"github_update_pull", rn, "Will update pull request #7 in o/r"},
          {"github_merge_pull", rn, "Will merge pull request #7 in o/r"},
          {"github_merge_pull", with({{"merge_method", "squash"}, {"sha", kSha}}),
           fmt::format("Will squash pull request #7 in o/r only if its head is {}", kSha)},
          {"github_merge_pull", with({{"sha", 5}}), "Will merge pull request #7 in o/r"},
          {"github_list_pull_reviews", rn, "Will list reviews on pull request #7 in o/r"},
          {"github_create_pull_review", with({{"event", "APPROVE"}}),
           "Will submit APPROVE review on pull request #7 in o/r"},
          {"github_list_pull_comments", rn, "Will list review comments on pull request #7 in o/r"},
          {"github_create_pull_comment", rn, "Will add a review comment on pull request #7 in o/r"},
          {"github_list_pull_files", rn, "Will list files changed in pull request #7 in o/r"},
      });

  // Collects the required list of each matching tool, so the comparison at the end checks the set
  // of tool names too.
  std::map<std::string, std::vector<std::string>> required;
  for (const auto& t : p->Tools()) {
    // Selects by name, then leaves out three tools that contain "pull" but are not registered by
    // registerPRTools. Another tool with "pull" in its name must be added either here or to the
    // expected map, or the test fails.
    if (!t.Name.starts_with("github_") || t.Name.find("pull") == std::string::npos ||
        t.Name == "github_revert_pull" || t.Name == "github_dismiss_pull_review" ||
        t.Name == "github_update_pull_branch") {
      continue;
    }
    required[t.Name] = t.InputSchema["required"].get<std::vector<std::string>>();
    EXPECT_EQ(t.InputSchema["type"], "object");
    // Holds for the list and get tools as well: none of the tools selected here sets ReadOnly.
    EXPECT_FALSE(t.ReadOnly) << t.Name;
    for (const auto& [name, prop] : t.InputSchema["properties"].items()) {
      // Prop takes a type and a description, and each property must hold exactly two entries, so
      // an added enum or default would fail here.
      EXPECT_EQ(prop.size(), 2u) << t.Name << "." << name;
    }
    // Derives the expected flag from the name, so a writing tool named without create, update or
    // merge would need a new term here.
    const bool writes = t.Name.find("create") != std::string::npos ||
                        t.Name.find("update") != std::string::npos ||
                        t.Name.find("merge") != std::string::npos;
    EXPECT_EQ(p->IsDestructive(t.Name), writes) << t.Name;
  }
  const std::vector<std::string> numbered = {"owner", "repo", "number"};
  // The lists compare in order: owner and repo come first, then the names in the order in which
  // registerPRTools gives them.
  EXPECT_EQ(required, (std::map<std::string, std::vector<std::string>>{
                          {"github_list_pulls", {"owner", "repo"}},
                          {"github_get_pull", numbered},
                          {"github_create_pull", {"owner", "repo", "title", "head", "base"}},
                          {"github_update_pull", numbered},
                          {"github_merge_pull", numbered},
                          {"github_list_pull_reviews", numbered},
                          {"github_create_pull_review", {"owner", "repo", "number", "event"}},
                          {"github_list_pull_comments", numbered},
                          {"github_create_pull_comment", {"owner", "repo", "number", "body"}},
                          {"github_list_pull_files", numbered}}));
}

}  // namespace
}  // namespace kestrova::embedded::github
