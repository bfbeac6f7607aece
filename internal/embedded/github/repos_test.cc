/*
 * Calls the repository and branch tools against a fake GitHub server, then checks both the text
 * handed back and the requests the fake logged. A test passes a tool name and JSON arguments to
 * Run and reads Requests() for the method, path, query, body or raw URL that went out. The log
 * grows with each call, so a loop that expects an exact count resets the fake at the start of a
 * pass. AddFault makes the fake answer a given path with a chosen status and body. The two static
 * tests at the end work on a provider built without a fake, because previews and schemas need no
 * request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;

// Both values are 40 lowercase hex digits, so they pass the from_sha format check. A shorter value
// would be refused before the behaviour under test is reached.
constexpr char kSha1[] = "0000000000000000000000000000000000000001";
constexpr char kSha2[] = "0000000000000000000000000000000000000002";

// A recording of @octokit/fixtures as the fake replays it.
json::Value recording(const std::string& scenario) {
  // The path starts at the source root rather than the working directory, so the test can run from
  // anywhere, provided the fixtures package is installed under test/peers.
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) +
                   "/test/peers/node_modules/@octokit/fixtures/scenarios/api.github.com/" +
                   scenario + "/normalized-fixture.json");
  return json::Value::parse(in);
}

// Removes null members from objects at any depth, in place. Null array elements and objects that
// end up empty stay: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
void dropNulls(json::Value& v) {
  if (v.is_object()) {
    // The loop header has no increment because erase already returns the next member; advancing
    // again after an erase would skip one.
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        it = v.erase(it);
      } else {
        dropNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    // Elements are taken by reference so that removals inside them change the caller's value and
    // not a copy.
    for (auto& e : v) dropNulls(e);
  }
}

class RepoToolsTest : public TokenProviderTest {};

TEST_F(RepoToolsTest, GetRepoMatchesTheRecording) {
  auto r = Run("github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  ASSERT_FALSE(r.is_error) << r.text;
  // A recording is an array of exchanges. Index 0 is the one the log names "get-repository#0"
  // below, and its "response" holds the expected body.
  json::Value want = recording("get-repository")[0]["response"];
  // URLs point at the host that answered.
  want = json::Value::parse([&] {
    std::string t = want.dump();
    for (size_t at; (at = t.find("https://api.github.com/")) != std::string::npos;) {
      t.replace(at, 23, Fake().PublicBase());
    }
    return t;
  }());
  // The tool leaves unset fields out where the recording has explicit nulls, so the expected value
  // must lose them before the two can be equal.
  dropNulls(want);
  EXPECT_EQ(json::Value::parse(r.text), want);
  // Comparing parsed values ignores whitespace, so the layout of the answer needs this separate
  // look at the raw text.
  EXPECT_THAT(r.text, HasSubstr("\n  \"id\": 1000,")) << "two-space indentation";
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["recording"], "get-repository#0");
}

// Creates and deletes the same branch. The log is read once at the end, so it holds the requests
// of both calls in order.
TEST_F(RepoToolsTest, GitRefsRecordingCreateAndDelete) {
  auto created = Run("github_create_branch", {{"owner", "octokit-fixture-org"},
                                              {"repo", "git-refs"},
                                              {"branch", "test"},
                                              {"from_sha", kSha2}});
  ASSERT_FALSE(created.is_error) << created.text;
  auto ref = json::Value::parse(created.text);
  EXPECT_EQ(ref["ref"], "refs/heads/test");
  EXPECT_EQ(ref["object"]["sha"], kSha2);
  EXPECT_EQ(ref["object"]["type"], "commit");
  EXPECT_TRUE(ref.contains("node_id"));
  EXPECT_TRUE(ref.contains("url"));

  auto deleted = Run("github_delete_branch",
                     {{"owner", "octokit-fixture-org"}, {"repo", "git-refs"}, {"branch", "test"}});
  EXPECT_FALSE(deleted.is_error) << deleted.text;
  EXPECT_EQ(deleted.text, "Branch \"test\" deleted from octokit-fixture-org/git-refs");
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u) << "from_sha reads no branch";
  // The number after "#" is the position of the exchange in its scenario, so the create and the
  // delete were answered by different recorded exchanges.
  EXPECT_EQ(log[0]["recording"], "git-refs#1");
  EXPECT_EQ(log[0]["body"], (json::Value{{"ref", "refs/heads/test"}, {"sha", kSha2}}));
  EXPECT_EQ(log[1]["recording"], "git-refs#4");
  EXPECT_EQ(log[1]["method"], "DELETE");
}

TEST_F(RepoToolsTest, ListReposPageSizeAndOrganisationFallback) {
  struct Case {
    // Held as JSON so that one table can carry numbers, text and null; null means the argument is
    // left out of the call. Missing, 0 and the text "50" give the default of 30, 12.9 is cut to
    // 12, and 150 is sent without an upper limit.
    Json per_page;
    std::string sent;
  } cases[] = {{nullptr, "30"},
               {0, "30"},
               {150, "150"},
               {12.9, "12"},
               {"50", "30"},
               // Clamped to 64 bits before truncation.
               {1e300, "9223372036854775807"}};
  for (const auto& c : cases) {
    // Without the reset the second pass would find two requests in the log and fail the count
    // below.
    ASSERT_OK(Fake().Reset());
    Json args = {{"owner", "octocat"}, {"type", "owner"}};
    if (!c.per_page.is_null()) args["per_page"] = c.per_page;
    auto r = Run("github_list_repos", args);
    EXPECT_FALSE(r.is_error) << r.text;
    auto log = Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/users/octocat/repos");
    // The whole query is compared, so an unexpected extra parameter fails the test as well as a
    // wrong value.
    EXPECT_EQ(log[0]["query"], (json::Value{{"per_page", c.sent}, {"type", "owner"}}));
  }

  ASSERT_OK(Fake().Reset());
  // A 404 from the user path is what sends the tool on to the organisation path, hence two
  // requests for one call.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/users/acme/repos","status":404,"body":{"message":"Not Found"}})"));
  auto org = Run("github_list_repos", {{"owner", "acme"}, {"sort", "pushed"}});
  EXPECT_FALSE(org.is_error) << org.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/orgs/acme/repos");
  // The second attempt carries the same sort and the same default page size as the first.
  EXPECT_EQ(log[1]["query"], (json::Value{{"per_page", "30"}, {"sort", "pushed"}}));
  ExpectSchemaClean();

  // The 404 on the user path is still in force, so the next call meets 404 first and then this
  // 500. The error text names the second URL, the one that failed last.
  ASSERT_OK(
      Fake().AddFault(R"({"path":"/orgs/acme/repos","status":500,"body":{"message":"boom"}})"));
  auto both = Run("github_list_repos", {{"owner", "acme"}});
  EXPECT_TRUE(both.is_error);
  EXPECT_EQ(both.text, fmt::format("failed to list repos for \"acme\": GET "
                                   "{}orgs/acme/repos?per_page=30: 500 boom",
                                   Fake().PublicBase()));
}

// A slash or question mark in the owner would otherwise start a new path segment or the query.
// They go out as %2F and %3F, which shows in raw_url, the URL before decoding.
TEST_F(RepoToolsTest, ListReposOwnerStaysOneSegment) {
  auto r = Run("github_list_repos", {{"owner", "a/b?c"}});
  auto log = Requests();
  // A lower bound is enough: an owner that is not found may cause the organisation request too,
  // and the first entry alone is checked.
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0]["raw_url"], "/users/a%2Fb%3Fc/repos?per_page=30");
}

// Empty description and org count as absent: the first case goes to /user/repos and its body has
// no description. The two flags are sent in both cases, and "yes" for auto_init becomes false
// because it is not a boolean.
TEST_F(RepoToolsTest, CreateRepoBodies) {
  struct Case {
    Json args;
    std::string path;
    json::Value body;
  } cases[] = {
      {{{"name", "x"}, {"description", ""}, {"org", ""}},
       "/user/repos",
       {{"name", "x"}, {"private", false}, {"auto_init", false}}},
      {{{"name", "x"},
        {"description", "d"},
        {"private", true},
        {"auto_init", "yes"},
        {"org", "acme"}},
       "/orgs/acme/repos",
       {{"name", "x"}, {"description", "d"}, {"private", true}, {"auto_init", false}}},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    auto r = Run("github_create_repo", c.args);
    EXPECT_FALSE(r.is_error) << r.text;
    // The fake answers with a fixed example, so the name differs from the "x" that was asked for;
    // what was sent is checked through the log instead.
    EXPECT_EQ(json::Value::parse(r.text)["name"], "Hello-World") << "the example answer";
    auto log = Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], c.path);
    EXPECT_EQ(log[0]["body"], c.body);
    ExpectSchemaClean();
  }
  // A name of the wrong type is treated like a missing one, not converted to "7".
  auto missing = Run("github_create_repo", {{"name", 7}});
  EXPECT_EQ(missing.text, "name is required");
}

TEST_F(RepoToolsTest, DeletesAnswerPlainText) {
  auto r = Run("github_delete_repo", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, "Repository o/r deleted");
  // A branch name with a slash and a blank shows both rules at once: the slash stays a separator
  // in the ref path, the blank becomes %20. The answer text prints the name unescaped.
  auto b = Run("github_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "feature/x y"}});
  EXPECT_FALSE(b.is_error) << b.text;
  EXPECT_EQ(b.text, "Branch \"feature/x y\" deleted from o/r");
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["raw_url"], "/repos/o/r/git/refs/heads/feature/x%20y") << "slashes kept";
  auto failed = Run("github_delete_repo", {{"owner", "octokit-fixture-org"}, {"repo", "r"}});
  // The fault is tied to the DELETE method and this one path, so other repositories keep their
  // normal answer.
  ASSERT_OK(Fake().AddFault(
      R"({"method":"DELETE","path":"/repos/o/gone","status":404,"body":{"message":"Not Found"}})"));
  auto gone = Run("github_delete_repo", {{"owner", "o"}, {"repo", "gone"}});
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text,
            fmt::format("failed to delete repo o/gone: DELETE {}repos/o/gone: 404 Not Found",
                        Fake().PublicBase()));
}

TEST_F(RepoToolsTest, ListBranchesKeepsBranchRecords) {
  auto r = Run("github_list_branches", {{"owner", "o"}, {"repo", "r"}, {"per_page", 5}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto list = json::Value::parse(r.text);
  ASSERT_TRUE(list.is_array());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(list.empty());
  for (const auto& b : list) {
    // The four names are the permitted members, not required ones: a missing "protection" passes,
    // while any further member fails.
    for (const auto& [k, v] : b.items()) {
      EXPECT_THAT((std::vector<std::string>{"name", "commit", "protected", "protection"}),
                  ::testing::Contains(k));
    }
  }
  EXPECT_EQ(Requests()[0]["query"], (json::Value{{"per_page", "5"}}));
  ExpectSchemaClean();
}

TEST_F(RepoToolsTest, GetBranchReturnsTheBodyAsReceived) {
  // The body is given as a JSON string, so its exact text can be chosen, including the two blanks
  // before "commit". They survive in the result, which a parse and fresh dump would not allow. In
  // contrast to the delete tool, the slash of the branch name is escaped to %2F here, because the
  // branch is a single path segment.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/branches/feature%2Fx","status":200,"body":"{\"name\":\"feature/x\",  \"commit\":{\"sha\":\"abc\"}}"})"));
  auto r = Run("github_get_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "feature/x"}});
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({"name":"feature/x",  "commit":{"sha":"abc"}})");
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["raw_url"], "/repos/o/r/branches/feature%2Fx");
}

TEST_F(RepoToolsTest, CreateBranchSources) {
  // Neither source given: main is read, its head commit branched from.
  auto r = Run("github_create_branch",
               {{"owner", "o"}, {"repo", "r"}, {"branch", "new"}, {"from_sha", ""}});
  EXPECT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  // The first request reads the source branch, the second creates the ref. An empty from_sha
  // counts as not given; a real one would skip the read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/repos/o/r/branches/main");
  EXPECT_EQ(log[1]["body"]["ref"], "refs/heads/new");
  // This value comes from the fake's answer to the first request, so it proves that the head
  // commit read there is passed on to the second.
  EXPECT_EQ(log[1]["body"]["sha"], "7fd1a60b01f91b314f59955a4e4d4e80d8edf11d")
      << "the example's head";
  ExpectSchemaClean();

  // A redirect of the source branch is not followed.
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/branches/old","status":301,"headers":{"location":"/repos/o/r/branches/main"}})"));
  auto moved = Run("github_create_branch",
                   {{"owner", "o"}, {"repo", "r"}, {"branch", "n"}, {"from_branch", "old"}});
  EXPECT_TRUE(moved.is_error);
  EXPECT_EQ(moved.text, fmt::format("failed to get source branch \"old\" in o/r: GET "
                                    "{}repos/o/r/branches/old: 301 Moved Permanently",
                                    Fake().PublicBase()));
  // One request means that neither the redirect target was read nor a ref created after the
  // failure.
  EXPECT_EQ(Requests().size(), 1u);

  // The order of the checks matters for the text. "ABC" together with from_branch reports the bad
  // SHA, so the format is checked first; the well-formed kSha1 gets past that and reaches the
  // conflict between the two sources.
  struct Refusal {
    Json args;
    std::string text;
  } refusals[] = {
      {{{"owner", "o"}, {"repo", "r"}}, "branch is required"},
      {{{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"from_sha", "ABC"}, {"from_branch", "x"}},
       "from_sha must be a full 40-character lowercase hex SHA"},
      {{{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"from_sha", kSha1}, {"from_branch", "x"}},
       "from_sha and from_branch are mutually exclusive"},
  };
  ASSERT_OK(Fake().Reset());
  for (const auto& c : refusals) {
    auto out = Run("github_create_branch", c.args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.text);
  }
  // The log was reset once before the loop, so this count covers every refusal in the table.
  EXPECT_EQ(Requests().size(), 0u);
}

// A URL resolver drops dot segments, which would move a request to another endpoint:
// refs/heads/a/../../../hooks under /repos/o/r/git resolves to /repos/o/r/git/hooks. The tools
// therefore refuse such names up front. The wording depends on the argument: single-segment names
// must not be a dot segment, a branch to delete is checked segment by segment, and owner and repo
// must keep to a fixed set of characters.
TEST_F(RepoToolsTest, DotSegmentsNeverReachTheService) {
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  } cases[] = {
      {"github_list_repos", {{"owner", ".."}}, "owner must not be '.' or '..'"},
      {"github_list_repos", {{"owner", "."}}, "owner must not be '.' or '..'"},
      {"github_create_repo", {{"name", "x"}, {"org", ".."}}, "org must not be '.' or '..'"},
      {"github_get_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", ".."}},
       "branch must not be '.' or '..'"},
      {"github_create_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"from_branch", "."}},
       "from_branch must not be '.' or '..'"},
      {"github_delete_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "a/../../../hooks"}},
       "branch must not contain '.', '..' or empty path segments"},
      {"github_delete_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "./x"}},
       "branch must not contain '.', '..' or empty path segments"},
      {"github_delete_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "a//b"}},
       "branch must not contain '.', '..' or empty path segments"},
      {"github_delete_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "a/"}},
       "branch must not contain '.', '..' or empty path segments"},
      {"github_get_repo",
       {{"owner", ".."}, {"repo", "r"}},
       "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' or "
       "'..'"},
      {"github_delete_repo",
       {{"owner", "o"}, {"repo", "a/b"}},
       "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' or "
       "'..'"},
      {"github_list_branches",
       {{"owner", "o"}, {"repo", "r\n"}},
       "owner and repo may only contain letters, digits, '.', '_' and '-', and must not be '.' or "
       "'..'"},
      {"github_get_repo", {{"owner", 5}, {"repo", "r"}}, "owner and repo are required"},
      {"github_list_repos", {{"owner", ""}}, "owner is required"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args.dump();
  }
  // Checked after the loop, so a request by any one of the cases would show here.
  EXPECT_EQ(Requests().size(), 0u);
  // Dots inside a name are fine.
  auto dotted =
      Run("github_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "v1.2/..x"}});
  // "..x" begins with two dots but is not equal to "..", so the segment check lets it through.
  EXPECT_FALSE(dotted.is_error) << dotted.text;
}

// Previews do not validate. An owner of ".." is printed as it is, a repo of 3 prints as nothing,
// which gives "../", and a from_branch of 1 falls back to "main".
TEST(RepoToolsStaticTest, PreviewsPrintTheArgumentsAsGiven) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string tool;
    Json args;
    std::string preview;
  } cases[] = {
      {"github_list_repos", {{"owner", "a\"b"}}, R"(List repositories for "a\"b")"},
      {"github_get_repo", {{"owner", ".."}, {"repo", 3}}, "Get repository ../"},
      {"github_create_repo", {{"name", "n"}, {"org", "o"}}, "Create repository o/n"},
      {"github_create_repo", {{"name", "n"}}, "Create repository n"},
      {"github_delete_repo", {{"owner", "o"}, {"repo", "r"}}, "Delete repository o/r"},
      {"github_list_branches", {{"owner", "o"}, {"repo", "r"}}, "List branches for o/r"},
      {"github_get_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}},
       R"(Get branch "b" in o/r)"},
      {"github_create_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"from_sha", "s"}},
       R"(Create branch "b" at s in o/r)"},
      {"github_create_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"from_branch", 1}},
       R"(Create branch "b" from "main" in o/r)"},
      {"github_delete_branch",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}},
       R"(Delete branch "b" from o/r)"},
  };
  auto fresh = New(nullptr, std::nullopt);
  for (const auto& c : cases)
    EXPECT_EQ(fresh->PreviewTool(ctx, c.tool, c.args), c.preview) << c.tool;
}

TEST(RepoToolsStaticTest, SchemasAndFlags) {
  auto fresh = New(nullptr, std::nullopt);
  std::vector<std::vector<std::string>> required;
  auto all = fresh->Tools();
  // Must stop the test when it fails, because the slice below takes eight entries from the start
  // and would run past the end of a shorter list.
  ASSERT_GE(all.size(), 8u);
  // The repository family comes first.
  for (const auto& t : std::vector<ToolDef>(all.begin(), all.begin() + 8)) {
    EXPECT_EQ(t.InputSchema["type"], "object") << t.Name;
    // Collected in registration order, so the comparison after the loop pins the order of the
    // tools along with their required arguments.
    required.push_back(t.InputSchema["required"].get<std::vector<std::string>>());
    // False for the reading tools too, so this flag does not tell them from the writing ones;
    // IsDestructive below does.
    EXPECT_FALSE(t.ReadOnly) << t.Name;
    for (const auto& [name, prop] : t.InputSchema["properties"].items()) {
      EXPECT_EQ(prop.size(), 2u) << t.Name << "." << name << ": only type and description";
    }
  }
  EXPECT_EQ(required, (std::vector<std::vector<std::string>>{{"owner"},
                                                             {"owner", "repo"},
                                                             {"name"},
                                                             {"owner", "repo"},
                                                             {"owner", "repo"},
                                                             {"owner", "repo", "branch"},
                                                             {"owner", "repo", "branch"},
                                                             {"owner", "repo", "branch"}}));
  // Creating counts as destructive here just as deleting does.
  for (std::string t : {"github_create_repo", "github_delete_repo", "github_create_branch",
                        "github_delete_branch"}) {
    EXPECT_TRUE(fresh->IsDestructive(t)) << t;
  }
  for (std::string t :
       {"github_list_repos", "github_get_repo", "github_list_branches", "github_get_branch"}) {
    EXPECT_FALSE(fresh->IsDestructive(t)) << t;
  }
  EXPECT_EQ(fresh->Tools()[0].InputSchema["properties"]["owner"]["description"],
            "Repository owner (user or org)");
}

}  // namespace
}  // namespace kestrova::embedded::github
