/*
 * Runs the security tools by name against a fake GitHub server and checks both sides of each call:
 * the request that reached the fake and the text the tool returned. The fake keeps a request log,
 * read through Requests(), and answers a path with a canned reply once AddFault has set one; Reset
 * clears the state between cases. Tests that loop over cases therefore reset first, add their
 * replies next and call the tool last. The final test needs no server, as it looks only at
 * previews, flags and registration order.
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

// Expected when a tool sets no media type of its own; Case::accept falls back to it.
constexpr char kDefaultAccept[] = "application/vnd.github.v3+json";
// Written out again rather than shared, since the constants in the implementation are local to its
// file. An accidental change there thus shows up as a failed comparison here.
constexpr char kAntiope[] = "application/vnd.github.antiope-preview+json";
constexpr char kLydian[] = "application/vnd.github.lydian-preview+json";
// Forty lowercase hex digits, the one form that expected_head_sha accepts.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef01234567";

// n copies of a two-byte letter.
std::string letters(size_t n) {
  // The byte length is 2n while the character count is n, so letters(280) tells a limit in
  // characters from one in bytes: it is 560 bytes long and must pass, and letters(281) must not.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "é";
  return s;
}

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class SecurityToolsTest : public TokenProviderTest {};

TEST_F(SecurityToolsTest, RequestsOfEachTool) {
  // An aggregate whose last two members may be left out: a row that stops after the URL expects no
  // body and the default media type. A row that needs only another media type must still give ""
  // for the body, as the check run rows do.
  struct Case {
    std::string tool;
    Json args;
    std::string method, url;
    std::string body;  // as sent; "" for none
    std::string accept = kDefaultAccept;
  } cases[] = {
      {"github_list_org_dependabot_alerts",
       {{"org", "acme"}},
       "GET",
       "/orgs/acme/dependabot/alerts?per_page=100&state=open"},
      {"github_list_org_dependabot_alerts",
       {{"org", "acme"},
        {"state", "dismissed"},
        {"severity", "high"},
        {"ecosystem", "npm"},
        {"per_page", 0},
        {"after", "Y3Vyc29yOnYyOpK0"}},
       "GET",
       "/orgs/acme/dependabot/"
       "alerts?after=Y3Vyc29yOnYyOpK0&ecosystem=npm&per_page=100&severity=high&state=dismissed"},
      {"github_list_org_dependabot_alerts",
       {{"org", "acme"}, {"severity", ""}, {"per_page", 100.9}, {"page", 3}},
       "GET",
       "/orgs/acme/dependabot/alerts?per_page=100&state=open"},
      {"github_list_check_runs", RepoWith({{"ref", "main"}}), "GET",
       "/repos/o/r/commits/main/check-runs?filter=latest&per_page=100", "", kAntiope},
      {"github_list_check_runs",
       RepoWith({{"ref", "feature/a b"},
                 {"filter", "all"},
                 {"check_name", "unit tests"},
                 {"per_page", 5},
                 {"page", 2}}),
       "GET",
       "/repos/o/r/commits/feature/a%20b/"
       "check-runs?check_name=unit+tests&filter=all&page=2&per_page=5",
       "", kAntiope},
      {"github_get_combined_status", RepoWith({{"ref", kSha}}), "GET",
       fmt::format("/repos/o/r/commits/{}/status?per_page=100", kSha)},
      {"github_get_combined_status", RepoWith({{"ref", "v1.0"}, {"page", 2}, {"per_page", 10}}),
       "GET", "/repos/o/r/commits/v1.0/status?page=2&per_page=10"},
      // The branch is one segment: its "/" escaped.
      {"github_get_branch_rules", RepoWith({{"branch", "release/1.x"}}), "GET",
       "/repos/o/r/rules/branches/release%2F1.x?per_page=100"},
      {"github_get_branch_protection", RepoWith({{"branch", "main"}}), "GET",
       "/repos/o/r/branches/main/protection"},
      {"github_dismiss_dependabot_alert",
       RepoWith({{"number", 4}, {"dismissed_reason", "tolerable_risk"}}), "PATCH",
       "/repos/o/r/dependabot/alerts/4",
       R"({"state":"dismissed","dismissed_reason":"tolerable_risk"})"},
      // 280 letters of two bytes each: within the limit, which counts letters.
      {"github_dismiss_dependabot_alert",
       RepoWith({{"number", 4.7},
                 {"dismissed_reason", "not_used"},
                 {"dismissed_comment", letters(280)}}),
       "PATCH", "/repos/o/r/dependabot/alerts/4",
       fmt::format(
           R"({{"state":"dismissed","dismissed_reason":"not_used","dismissed_comment":"{}"}})",
           letters(280))},
      {"github_dismiss_pull_review",
       RepoWith({{"number", 12}, {"review_id", 80}, {"message", "stale <review>"}}), "PUT",
       "/repos/o/r/pulls/12/reviews/80/dismissals", R"({"message":"stale \u003creview\u003e"})"},
      {"github_update_pull_branch", RepoWith({{"number", 12}, {"expected_head_sha", kSha}}), "PUT",
       "/repos/o/r/pulls/12/update-branch", fmt::format(R"({{"expected_head_sha":"{}"}})", kSha),
       kLydian},
  };
  for (const auto& c : cases) {
    // Clears the log, so that the single entry expected below belongs to this case and not to an
    // earlier one.
    ASSERT_OK(Fake().Reset());
    auto r = Call(*p_, c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args.dump() << ": " << r.text;
    auto log = Requests();
    // An assertion rather than an expectation, because the lines below index log[0]. It also
    // catches a tool that sends a second request.
    ASSERT_EQ(log.size(), 1u) << c.tool;
    EXPECT_EQ(log[0]["method"], c.method) << c.tool;
    // The raw URL is compared as sent, so escaping counts: the ref "feature/a b" keeps its slash
    // and gets %20, the branch "release/1.x" gets %2F, and the space in a query value becomes "+".
    // Query parameters are expected in name order.
    EXPECT_EQ(log[0]["raw_url"], c.url) << c.tool;
    EXPECT_EQ(log[0]["raw_body"], c.body) << c.tool;
    EXPECT_EQ(log[0]["headers"]["accept"], c.accept) << c.tool;
    // The fake notes its objections to a request in this list; an empty array means it had none,
    // and the dump in the message shows them otherwise.
    EXPECT_EQ(log[0]["problems"], json::Value::array()) << c.tool << " " << log[0].dump();
    EXPECT_TRUE(log[0].contains("operation")) << c.tool << " " << log[0].dump();
  }
}

// Each bad argument must give its exact message and stop before the network. The rows cover
// missing, wrongly typed, out of range and wrongly cased values, and path parts that would lead
// elsewhere.
TEST_F(SecurityToolsTest, RefusalsSendNothing) {
  const std::string badName =
      "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' or "
      "'..'";
  // Shared by the ref rows: "..", "./main", "a//b" and a climb in the middle such as
  // "heads/../../../user" are refused alike, since refArg checks each part and not just the whole.
  const std::string refDots = "ref must not contain '.', '..' or empty path segments";
  // Messages are compared in full, lists included, so adding a state, severity or reason to the
  // tools needs an edit here too. A number passed as the text "3" is refused with the same words
  // as a missing one.
  ExpectErrors(
      *p_,
      {
          {"github_list_org_dependabot_alerts", Json::object(), "org is required"},
          {"github_list_org_dependabot_alerts", {{"org", 5}}, "org is required"},
          {"github_list_org_dependabot_alerts", {{"org", "."}}, "org must not be '.' or '..'"},
          {"github_list_org_dependabot_alerts", {{"org", ".."}}, "org must not be '.' or '..'"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"state", "OPEN"}},
           "state must be one of [open dismissed fixed auto_dismissed]"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"severity", "urgent"}},
           "severity must be one of [low medium high critical]"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"per_page", 101}},
           "per_page must be between 1 and 100"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"per_page", -1}},
           "per_page must be between 1 and 100"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"per_page", "50"}},
           "per_page must be an integer"},
          {"github_list_org_dependabot_alerts",
           {{"org", "a"}, {"per_page", nullptr}},
           "per_page must be an integer"},
          {"github_list_check_runs",
           {{"repo", "r"}, {"ref", "main"}},
           "owner and repo are required"},
          {"github_list_check_runs", RepoWith({}), "ref is required"},
          {"github_list_check_runs", RepoWith({{"ref", "main"}, {"filter", "Latest"}}),
           "filter must be latest or all"},
          {"github_list_check_runs", RepoWith({{"ref", "main"}, {"page", -1}}),
           "page must not be negative"},
          {"github_list_check_runs", RepoWith({{"ref", ".."}}), refDots},
          {"github_list_check_runs", RepoWith({{"ref", "heads/../../../user"}}), refDots},
          {"github_get_combined_status", RepoWith({{"ref", "./main"}}), refDots},
          {"github_get_combined_status", RepoWith({{"ref", "a//b"}}), refDots},
          {"github_get_combined_status", RepoWith({{"ref", "main"}, {"per_page", 1000}}),
           "per_page must be between 1 and 100"},
          {"github_get_branch_rules", RepoWith({}), "branch is required"},
          {"github_get_branch_rules", RepoWith({{"branch", ".."}}),
           "branch must not be '.' or '..'"},
          {"github_get_branch_rules", RepoWith({{"branch", "main"}, {"page", -2}}),
           "page must not be negative"},
          {"github_get_branch_protection", RepoWith({{"branch", "."}}),
           "branch must not be '.' or '..'"},
          {"github_get_branch_protection",
           {{"owner", ".."}, {"repo", "r"}, {"branch", "main"}},
           badName},
          {"github_dismiss_dependabot_alert", RepoWith({{"dismissed_reason", "inaccurate"}}),
           "number is required and must be positive"},
          {"github_dismiss_dependabot_alert",
           RepoWith({{"number", "3"}, {"dismissed_reason", "inaccurate"}}),
           "number is required and must be positive"},
          {"github_dismiss_dependabot_alert", RepoWith({{"number", 3}}),
           "dismissed_reason is required and must be one of [fix_started inaccurate no_bandwidth "
           "not_used "
           "tolerable_risk]"},
          {"github_dismiss_dependabot_alert",
           RepoWith({{"number", 3}, {"dismissed_reason", "Inaccurate"}}),
           "dismissed_reason is required and must be one of [fix_started inaccurate no_bandwidth "
           "not_used "
           "tolerable_risk]"},
          {"github_dismiss_dependabot_alert",
           RepoWith({{"number", 3},
                     {"dismissed_reason", "inaccurate"},
                     {"dismissed_comment", letters(281)}}),
           "dismissed_comment must be at most 280 characters"},
          {"github_dismiss_pull_review", RepoWith({{"number", 1}, {"message", "m"}}),
           "review_id is required and must be positive"},
          {"github_dismiss_pull_review",
           RepoWith({{"number", 1}, {"review_id", 2}, {"message", ""}}), "message is required"},
          {"github_update_pull_branch", RepoWith({{"number", 1}, {"expected_head_sha", "0123456"}}),
           "expected_head_sha must be a full 40-character lowercase hex SHA"},
          {"github_update_pull_branch", RepoWith({{"number", 1}}), "expected_head_sha is required"},
          {"github_update_pull_branch", RepoWith({{"number", -1}, {"expected_head_sha", kSha}}),
           "number is required and must be positive"},
      });
  // Checked once for the whole table: if a single row had reached the server, the log would not be
  // empty.
  EXPECT_EQ(Requests().size(), 0u);
}

// Feeds the same Link header to four list tools. One of them reads the cursor from it and the
// other three read the page number, so each case states both expected values.
TEST_F(SecurityToolsTest, NextPageAndCursorFromTheLinkHeader) {
  const std::string base = Fake().PublicBase();
  // The cases separate the two readings. A next link with page=3 gives page 3 but no cursor; one
  // with after=Y3Vy%3D gives page 0 and the decoded cursor "Y3Vy=". A prev link alone, page=two,
  // or no header gives 0 and "".
  struct Case {
    std::string name;
    std::string link;  // "" for no Link header
    Json want_page;    // next_page of the check runs
    std::string want_cursor;
  } cases[] = {
      {"next with page",
       fmt::format(R"(<{0}x?per_page=2&page=3>; rel="next", <{0}x?page=9>; rel="last")", base), 3,
       ""},
      {"next with after", fmt::format(R"(<{}x?per_page=2&after=Y3Vy%3D>; rel="next")", base), 0,
       "Y3Vy="},
      {"only prev", fmt::format(R"(<{}x?page=1>; rel="prev")", base), 0, ""},
      {"non-numeric page", fmt::format(R"(<{}x?page=two>; rel="next")", base), 0, ""},
      {"none", "", 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    // The header is built through a JSON dump because the link text holds quotes that need
    // escaping inside the reply's definition. Without a link, an empty object is used, so the
    // format strings below stay the same.
    std::string headers = c.link.empty() ? "{}" : Json{{"link", c.link}}.dump();
    // Doubled braces are literal ones for fmt; only the last single pair is filled, with the
    // headers object.
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"path":"/orgs/acme/dependabot/alerts","status":200,"body":[],"headers":{}}})",
        headers)));
    // The run carries "app":null so that the output below also shows null members being dropped.
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"path":"/repos/o/r/commits/main/check-runs","status":200,"body":{{"total_count":7,"check_runs":[{{"id":1,"name":"ci","app":null}}]}},"headers":{}}})",
        headers)));
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"path":"/repos/o/r/commits/main/status","status":200,"body":{{"state":"pending","total_count":0,"statuses":[]}},"headers":{}}})",
        headers)));
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"path":"/repos/o/r/rules/branches/main","status":200,"body":[{{"type":"deletion"}}],"headers":{}}})",
        headers)));

    auto r = Call(*p_, "github_list_org_dependabot_alerts", {{"org", "acme"}});
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.text;
    // Parsed before comparing, so this checks the values and leaves the layout to the text
    // comparisons below.
    EXPECT_EQ(Json::parse(r.text),
              Json({{"alerts", Json::array()}, {"next_cursor", c.want_cursor}}))
        << c.name;

    r = Call(*p_, "github_list_check_runs", RepoWith({{"ref", "main"}}));
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.text;
    // Compares the whole text: two-space indent, the three members in name order, no "app" in the
    // run, and GitHub's total of 7 even though this page holds one run.
    EXPECT_EQ(r.text, fmt::format("{{\n  \"check_runs\": [\n    {{\n      \"id\": 1,\n      "
                                  "\"name\": \"ci\"\n    }}\n  ],"
                                  "\n  \"next_page\": {},\n  \"total_count\": 7\n}}",
                                  c.want_page.get<int>()))
        << c.name;

    r = Call(*p_, "github_get_combined_status", RepoWith({{"ref", "main"}}));
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.text;
    // The page number sits among GitHub's own members, sorted by name, and not in a wrapper around
    // them.
    EXPECT_EQ(
        r.text,
        fmt::format("{{\n  \"next_page\": {},\n  \"state\": \"pending\",\n  \"statuses\": [],\n  "
                    "\"total_count\": 0\n}}",
                    c.want_page.get<int>()))
        << c.name;

    r = Call(*p_, "github_get_branch_rules", RepoWith({{"branch", "main"}}));
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.text;
    // Here the answer is an array, so it goes under "rules" with next_page beside it.
    EXPECT_EQ(Json::parse(r.text),
              Json({{"next_page", c.want_page}, {"rules", {{{"type", "deletion"}}}}}))
        << c.name;
  }
}

// An answer of {} lacks both members the tool copies, so the result must consist of the defaults
// alone and still be a success.
TEST_F(SecurityToolsTest, CheckRunsPageWithoutRuns) {
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/repos/o/r/commits/main/check-runs","status":200,"body":{}})"));
  auto r = Call(*p_, "github_list_check_runs", RepoWith({{"ref", "main"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"check_runs\": [],\n  \"next_page\": 0,\n  \"total_count\": 0\n}");
}

// Covers the two tools that embed GitHub's body as text: what they keep, what they do with an
// empty body, and when they fail.
TEST_F(SecurityToolsTest, BranchBodiesPassThroughAsReceived) {
  // Member order and number texts as GitHub wrote them; only the layout changes.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/rules/branches/main","status":200,"body":"[{\"type\":\"required_status_checks\",\"parameters\":{\"required_status_checks\":[{\"context\":\"ci<1>\",\"integration_id\":1.50}],\"strict_required_status_checks_policy\":false}}]"})"));
  // The body above is set as a string, not as a JSON value, so the fake can send 1.50 and the
  // member order exactly as typed.
  auto r = Call(*p_, "github_get_branch_rules", RepoWith({{"branch", "main"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({
  "next_page": 0,
  "rules": [
    {
      "type": "required_status_checks",
      "parameters": {
        "required_status_checks": [
          {
            "context": "ci\u003c1\u003e",
            "integration_id": 1.50
          }
        ],
        "strict_required_status_checks_policy": false
      }
    }
  ]
})");
  // An empty body is an empty list of rules.
  ASSERT_OK(Fake().AddFault(R"({"path":"/repos/o/r/rules/branches/dev","status":200})"));
  // The reply has no body at all; the tool must put [] in its place, as an empty text could not
  // stand as a JSON member.
  r = Call(*p_, "github_get_branch_rules", RepoWith({{"branch", "dev"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"next_page\": 0,\n  \"rules\": []\n}");

  // A body that is not JSON cannot be embedded as it is.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/repos/o/r/rules/branches/html","status":200,"body":"<html>"})"));
  r = Call(*p_, "github_get_branch_rules", RepoWith({{"branch", "html"}}));
  EXPECT_TRUE(r.is_error);
  // Only the prefix is pinned; the rest is the JSON library's own wording.
  EXPECT_THAT(r.text, ::testing::StartsWith("json marshal: "));

  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/branches/main/protection","status":200,"body":"{\"url\":\"u\",\"enforce_admins\":{\"enabled\":true},\"allow_deletions\":{\"enabled\":false},\"required_linear_history\":{\"enabled\":1e0}}"})"));
  // The same promise for the protection object: 1e0 must not turn into 1, and "url" stays first
  // although the names are not in order.
  r = Call(*p_, "github_get_branch_protection", RepoWith({{"branch", "main"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({
  "protected": true,
  "protection": {
    "url": "u",
    "enforce_admins": {
      "enabled": true
    },
    "allow_deletions": {
      "enabled": false
    },
    "required_linear_history": {
      "enabled": 1e0
    }
  }
})");
}

// Separates the one 404 that is a normal answer from the failures that look like it. Reading too
// many errors as "not protected" would tell a caller that a branch is open when in truth it is
// missing or hidden.
TEST_F(SecurityToolsTest, BranchNotProtected) {
  // The recording's 404 "Branch not protected".
  auto r =
      Call(*p_, "github_get_branch_protection",
           {{"owner", "octokit-fixture-org"}, {"repo", "branch-protection"}, {"branch", "main"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"protected\": false\n}");
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  // Shows that the answer came from the recorded exchange and not from a reply made up for this
  // test.
  EXPECT_EQ(log[0]["recording"], "branch-protection#0");

  // A 404 with any other message is a failure.
  for (const char* message : {"Branch not found", "Not Found", "branch not protected"}) {
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().AddFault(fmt::format(
        R"({{"path":"/repos/o/r/branches/gone/protection","status":404,"body":{{"message":"{}"}}}})",
        message)));
    r = Call(*p_, "github_get_branch_protection", RepoWith({{"branch", "gone"}}));
    EXPECT_TRUE(r.is_error) << message;
    // The full text holds the operation, method, URL, status and GitHub's message. PublicBase ends
    // in a slash, so the path follows it directly.
    EXPECT_EQ(r.text,
              fmt::format("get branch protection: GET {}repos/o/r/branches/gone/protection: 404 {}",
                          Fake().PublicBase(), message));
  }
  // "Branch not protected" with another status is a failure as well.
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/branches/main/protection","status":403,"body":{"message":"Branch not protected"}})"));
  // The right message alone is not enough: with status 403 the result must be an error, so both
  // halves of the condition are tested.
  r = Call(*p_, "github_get_branch_protection", RepoWith({{"branch", "main"}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, ::testing::StartsWith("get branch protection: GET "));
}

// Runs against a recorded answer, which has more members than the short replies above, and checks
// that they are passed on with next_page added.
TEST_F(SecurityToolsTest, CombinedStatusRecording) {
  auto r = Call(*p_, "github_get_combined_status",
                {{"owner", "octokit-fixture-org"},
                 {"repo", "create-status"},
                 {"ref", "0000000000000000000000000000000000000001"}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0]["recording"].get<std::string>(), ::testing::StartsWith("create-status#"));
  auto out = Json::parse(r.text);
  EXPECT_EQ(out["state"], "failure");
  EXPECT_EQ(out["next_page"], 0);
  // Asserted before the size is read, so a wrong type stops the test with a clear message.
  ASSERT_TRUE(out["statuses"].is_array());
  EXPECT_EQ(out["statuses"].size(), 2u);
  EXPECT_EQ(out["sha"], "0000000000000000000000000000000000000001");
  // A map: members sorted.
  std::vector<std::string> keys;
  // The order test can only fail if parsing keeps the order of the text: a Json type that sorts
  // its members would make it pass for any output.
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.text.substr(0, 200);
}

// Three outcomes of the update: accepted with a message, accepted with an unreadable body, and
// refused because the head has moved.
TEST_F(SecurityToolsTest, UpdatePullBranchAccepted) {
  // GitHub's description answers 202 with its message and the pull's address.
  auto r = Call(*p_, "github_update_pull_branch",
                RepoWith({{"number", 12}, {"expected_head_sha", kSha}}));
  ASSERT_FALSE(r.is_error) << r.text;
  auto out = Json::parse(r.text);
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["message"], "Updating pull request branch.");
  EXPECT_EQ(out["url"], "https://github.com/repos/octocat/Hello-World/pulls/53");
  // The tool's output does not carry the status, so it is read from the fake's log: 202 means the
  // update was taken as a job.
  EXPECT_EQ(Requests()[0]["status"], 202);

  // An answer without a readable body still reads as accepted.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/pulls/13/update-branch","status":202,"body":"not json"})"));
  // A body that is not JSON must not turn the accepted update into an error. The message and url
  // then stay at their empty defaults instead of being left out.
  r = Call(*p_, "github_update_pull_branch",
           RepoWith({{"number", 13}, {"expected_head_sha", kSha}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"accepted\": true,\n  \"message\": \"\",\n  \"url\": \"\"\n}");

  // A moved head is GitHub's refusal.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/pulls/14/update-branch","status":422,"body":{"message":"expected head sha didn't match current head ref."}})"));
  // The SHA is well formed, so the tool's own check passes and the refusal has to come from the
  // server.
  r = Call(*p_, "github_update_pull_branch",
           RepoWith({{"number", 14}, {"expected_head_sha", kSha}}));
  EXPECT_TRUE(r.is_error);
  // GitHub's message is passed on after the status, so a caller can tell a moved head from other
  // failures.
  EXPECT_EQ(r.text,
            fmt::format(
                "update pull branch: PUT {}repos/o/r/pulls/14/update-branch: 422 expected head sha "
                "didn't match current head ref.",
                Fake().PublicBase()));
}

// With the same failure for each call, the texts differ only in the operation name, method and
// URL, which shows that each handler puts its own name in front of the error.
TEST_F(SecurityToolsTest, FailureTextsNameTheOperation) {
  // The path "*" makes this reply answer every request, so one setup serves all rows.
  ASSERT_OK(Fake().AddFault(R"({"path":"*","status":500,"body":{"message":"boom"}})"));
  const std::string base = Fake().PublicBase();
  // The URL in the message includes the query for the GET tools that send one; for PATCH and PUT
  // the body is not part of the text.
  ExpectErrors(
      *p_,
      {
          {"github_list_org_dependabot_alerts",
           {{"org", "acme"}},
           fmt::format("list org dependabot alerts: GET "
                       "{}orgs/acme/dependabot/alerts?per_page=100&state=open: 500 boom",
                       base)},
          {"github_list_check_runs", RepoWith({{"ref", "main"}}),
           fmt::format("list check runs: GET "
                       "{}repos/o/r/commits/main/check-runs?filter=latest&per_page=100: 500 boom",
                       base)},
          {"github_get_combined_status", RepoWith({{"ref", "main"}}),
           fmt::format(
               "get combined status: GET {}repos/o/r/commits/main/status?per_page=100: 500 boom",
               base)},
          {"github_get_branch_rules", RepoWith({{"branch", "main"}}),
           fmt::format(
               "get branch rules: GET {}repos/o/r/rules/branches/main?per_page=100: 500 boom",
               base)},
          {"github_dismiss_dependabot_alert",
           RepoWith({{"number", 1}, {"dismissed_reason", "inaccurate"}}),
           fmt::format("dismiss dependabot alert: PATCH {}repos/o/r/dependabot/alerts/1: 500 boom",
                       base)},
          {"github_dismiss_pull_review",
           RepoWith({{"number", 1}, {"review_id", 2}, {"message", "m"}}),
           fmt::format(
               "dismiss pull review: PUT {}repos/o/r/pulls/1/reviews/2/dismissals: 500 boom",
               base)},
      });
}

// Paths are built without a host or leading slash, so the same handler must work under a server
// whose API lives below /api/v3. One tool is enough to show the prefix in front of a path made by
// repoPath.
TEST_F(SecurityToolsTest, EnterpriseServer) {
  auto p = EnterpriseProvider();
  auto r = Call(*p, "github_list_check_runs", RepoWith({{"ref", "main"}}));
  EXPECT_FALSE(r.is_error) << r.text;
  ExpectEnterpriseRequests(
      {"/api/v3/repos/o/r/commits/main/check-runs?filter=latest&per_page=100"});
}

// Needs no fake server: previews and tool descriptions are available from a provider made without
// a token source or client.
TEST(SecurityToolsStaticTest, PreviewsFlagsAndOrder) {
  auto p = New(nullptr, std::nullopt);
  // Previews must work on arguments the handlers would refuse: a missing owner prints "/" for the
  // repository, the short head "abc" is shown as it is, and 3.9 is cut to #3.
  ExpectPreviews(
      *p, {
              {"github_list_org_dependabot_alerts",
               {{"org", "acme"}},
               "Will list Dependabot alerts for organization acme"},
              {"github_list_check_runs", {{"repo", "r"}}, "Will list check runs in /"},
              {"github_get_combined_status", RepoWith({}), "Will get the combined status in o/r"},
              {"github_get_branch_rules", RepoWith({}), "Will get branch rules in o/r"},
              {"github_get_branch_protection", RepoWith({}), "Will get branch protection in o/r"},
              {"github_dismiss_dependabot_alert",
               RepoWith({{"number", 3.9}, {"dismissed_reason", "inaccurate"}}),
               "Will dismiss Dependabot alert #3 in o/r (reason: inaccurate)"},
              {"github_dismiss_pull_review", RepoWith({{"number", 5}, {"review_id", 6}}),
               "Will dismiss review 6 on pull request #5 in o/r"},
              {"github_update_pull_branch", RepoWith({{"number", 5}, {"expected_head_sha", "abc"}}),
               "Will update the branch of pull request #5 in o/r (expected head abc)"},
          });

  auto tools = p->Tools();
  size_t at = ToolIndex(tools, "github_list_org_dependabot_alerts");
  // Guards the indexing below: the block has eight tools, and at + 8 is the tool that must follow
  // it.
  ASSERT_LT(at + 8, tools.size());
  // Pins where the block ends. A tool added to or removed from registerSecurityTools moves this
  // position, and the offsets in this test then have to change with it.
  EXPECT_EQ(tools[at + 8].Name, "github_get_file_contents");
  for (size_t i = 0; i < 8; ++i) {
    // The first five tools only read and the last three change something, so exactly one of the
    // two flags is expected on each: offsets 0 to 4 read-only, 5 to 7 destructive.
    EXPECT_EQ(tools[at + i].ReadOnly, i < 5) << tools[at + i].Name;
    EXPECT_EQ(tools[at + i].Destructive, i >= 5) << tools[at + i].Name;
  }
  // No owner or repo for the organisation's alerts.
  EXPECT_EQ(tools[at].InputSchema["required"], Json::array({"org"}));
  EXPECT_FALSE(tools[at].InputSchema["properties"].contains("owner"));
  // Offset 5 is the alert dismissal. Its list shows that ownerRepoSchema puts owner and repo ahead
  // of the tool's own required names, and that the comment stays optional.
  EXPECT_EQ(tools[at + 5].InputSchema["required"],
            Json::array({"owner", "repo", "number", "dismissed_reason"}));
}

}  // namespace
}  // namespace kestrova::embedded::github
