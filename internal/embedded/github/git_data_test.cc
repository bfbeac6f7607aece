/*
 * Exercises the GitHub tools for files, archives, commits, reverts and branch moves against a
 * local fake of the service, checking both the answer a caller gets and the requests that went
 * out. A typical test scripts the fake with a canned fault, GraphQL answer or archive, runs one
 * tool, then reads the request log, where order and length show which steps ran. The fake keeps
 * its script and log until it is reset, so tests with several cases reset it before scripting the
 * next one, and a zero count after a loop covers the whole loop. Recorded GitHub exchanges supply
 * expected values for the listing and the branch move. One test calls the archive host rule
 * directly, without the fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both values are 40 lowercase hex digits, the form the SHA checks demand, so a test that uses
// them gets past argument checking. They differ, so a mix-up of expected head and target commit
// would show.
constexpr char kSha1[] = "0000000000000000000000000000000000000001";
constexpr char kSha[] = "0123456789abcdef0123456789abcdef01234567";

// Compared with the sent query as one string, so a change in spacing alone fails the test. The
// pieces are joined by the compiler; the blank at the end of the first piece is part of the text.
constexpr char kCommitDoc[] =
    "mutation($input: CreateCommitOnBranchInput!) { createCommitOnBranch(input: $input) { commit { "
    "oid } } }";
// Unlike the commit mutation, which takes one input object, this one declares three separate
// variables. The id is the pull request's node id, which is why the revert tool must read the pull
// before it can send this.
constexpr char kRevertDoc[] =
    "mutation($id: ID!, $title: String!, $body: String!) { revertPullRequest(input: "
    "{pullRequestId: $id, title: $title, body: $body}) { revertPullRequest { url } } }";

// Loads a recorded scenario as an array of exchanges; callers read fields such as method, path,
// body and response from an element. The fixtures package must be installed under the source tree,
// because the path is built from the compile-time source directory.
json::Value recording(const std::string& scenario) {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) +
                   "/test/peers/node_modules/@octokit/fixtures/scenarios/api.github.com/" +
                   scenario + "/normalized-fixture.json");
  return json::Value::parse(in);
}

// The first line `cmd` prints.
std::string run(const std::string& cmd) {
  // A command that can't be started gives an empty string rather than a failure here. The caller
  // therefore has to test the length of what it got.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  // fgets returns at most one buffer at a time, so the output is gathered piece by piece until end
  // of file.
  char buf[4096];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  return out;
}

// Adds to the inherited provider and fake what these tests need beyond the text of a result: the
// complete tool result, host names with the fake's port, and a directory for archive files.
class GitDataTest : public TokenProviderTest {
 protected:
  // Returns the complete result, with every content item and its raw JSON, for tests that look
  // past the text and error flag which Run gives.
  mcp::CallToolResult Full(const Json& args) {
    auto r = p_->CallTool(base::Context::Background(),
                          {.name = "github_download_tarball", .arguments = args});
    // The message is evaluated only when the expectation fails, so error() isn't called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().Message();
    // A fatal assertion can't be used in a function that returns a value. After a failed call the
    // caller gets an empty result instead, so it must test the number of content items before
    // indexing them.
    return r ? *r : mcp::CallToolResult{};
  }
  // The port belongs to the name because the archive host rule compares it too. With the fake on
  // port 4000, "codeload" becomes codeload.ghfake.localhost:4000. The log's host field, by
  // contrast, is compared without a port.
  std::string Host(std::string_view name) const {
    return fmt::format("{}.ghfake.localhost:{}", name, Fake().Port());
  }
  // The fake is given the path of an archive file, not its bytes, so the directory has to live
  // until the download is over. As a fixture member it lasts for the whole test.
  lib::testing::TempDir dir_;
};

// ---- GraphQL ----------------------------------------------------------------

TEST_F(GitDataTest, CommitOnBranchSendsTheDocumentAndVariables) {
  // The answers form an array, here with one element for the one mutation expected.
  ASSERT_OK(Fake().GraphQLAnswers(
      R"([{"body":{"data":{"createCommitOnBranch":{"commit":{"oid":"abc123"}}}}}])"));
  // File content base64 may carry line breaks; it goes out as received.
  auto r = Run(
      "github_create_commit_on_branch",
      {{"owner", "o"},
       {"repo", "r"},
       {"branch", "feature/x"},
       {"expected_head_oid", kSha1},
       {"headline", "Add a"},
       {"additions",
        {{{"path", "a.txt"}, {"contents", "aGVs\nbG8="}}, {{"path", "empty"}, {"contents", ""}}}},
       {"deletions", {{{"path", "old.txt"}}}}});
  ASSERT_FALSE(r.is_error) << r.text;
  // The tool reduces the nested GraphQL reply to the oid alone and prints it indented by two
  // spaces; the comparison is on the exact text.
  EXPECT_EQ(r.text, "{\n  \"oid\": \"abc123\"\n}");
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/graphql");
  EXPECT_EQ(log[0]["host"], "api.ghfake.localhost");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[0]["body"]["query"], kCommitDoc);
  // Three details are held here: a body that wasn't given goes out as an empty string, an empty
  // file keeps its empty contents instead of losing the field, and the line break inside the
  // base64 survives. The \n in this raw string is a JSON escape, so parsing turns it into the same
  // line break as in the argument.
  EXPECT_EQ(log[0]["body"]["variables"], json::Value::parse(R"({"input": {
      "branch": {"repositoryNameWithOwner": "o/r", "branchName": "feature/x"},
      "expectedHeadOid": "0000000000000000000000000000000000000001",
      "message": {"headline": "Add a", "body": ""},
      "fileChanges": {"additions": [{"path": "a.txt", "contents": "aGVs\nbG8="},
                                    {"path": "empty", "contents": ""}],
                      "deletions": [{"path": "old.txt"}]}}})"));
  EXPECT_EQ(log[0]["problems"], json::Value::array());
}

// The Enterprise GraphQL endpoint sits beside the REST root, not below it: REST calls go under
// /api/v3, while this goes to /api/graphql. Appending to the REST base would produce a wrong path.
TEST_F(GitDataTest, EnterpriseGraphQLAddress) {
  auto p = EnterpriseProvider();
  ASSERT_OK(Fake().GraphQLAnswers(
      R"([{"body":{"data":{"createCommitOnBranch":{"commit":{"oid":"e1"}}}}}])"));
  auto r = Call(*p, "github_create_commit_on_branch",
                {{"owner", "o"},
                 {"repo", "r"},
                 {"branch", "main"},
                 {"expected_head_oid", kSha1},
                 {"headline", "h"},
                 {"body", "b"},
                 {"deletions", {{{"path", "x"}}}}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], "ghe.ghfake.localhost");
  EXPECT_EQ(log[0]["raw_url"], "/api/graphql");
  EXPECT_EQ(log[0]["body"]["variables"]["input"]["message"]["body"], "b");
  // With deletions only, the additions key is left out altogether rather than sent as an empty
  // list.
  EXPECT_FALSE(log[0]["body"]["variables"]["input"]["fileChanges"].contains("additions"));
  ExpectSchemaClean();
}

// Follows an installation token through two tool calls, once for the public service and once for
// Enterprise. The token must accompany both API requests and must be absent from the archive
// request.
TEST_F(GitDataTest, AppTokensReachGraphQLButNotTheArchiveHost) {
  const std::string key = lib::testing::ReadFile(Fake().AppKeyPKCS1());
  for (const bool enterprise : {false, true}) {
    // Starts each round with an empty log, since the entries are addressed by index below.
    ASSERT_OK(Fake().Reset());
    Credentials creds{{"app_id", std::to_string(Fake().AppID())},
                      {"private_key", key},
                      {"installation_id", std::to_string(Fake().InstallationID())}};
    // The base URL is the only credential that differs between the two rounds; without it the
    // provider talks to the public pair of hosts.
    if (enterprise) creds["base_url"] = Fake().EnterpriseURL();
    auto p = NewWithOptions(nullptr, creds, FakeOptions());
    ASSERT_OK(p->Start(base::Context::Background()));
    ASSERT_OK(Fake().GraphQLAnswers(
        R"([{"body":{"data":{"createCommitOnBranch":{"commit":{"oid":"a1"}}}}}])"));
    auto commit = Call(*p, "github_create_commit_on_branch",
                       {{"owner", "o"},
                        {"repo", "r"},
                        {"branch", "main"},
                        {"expected_head_oid", kSha1},
                        {"headline", "h"},
                        {"deletions", {{{"path", "x"}}}}});
    EXPECT_FALSE(commit.is_error) << commit.text;
    auto tarball =
        Call(*p, "github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
    EXPECT_FALSE(tarball.is_error) << tarball.text;
    auto log = Requests();
    // Four requests in order: the token exchange, the mutation, the tarball link and the archive
    // itself. The second tool call reuses the token from the first; a second exchange would make
    // it five.
    ASSERT_EQ(log.size(), 4u) << log.dump();
    EXPECT_EQ(log[0]["path"], fmt::format("{}/app/installations/{}/access_tokens",
                                          enterprise ? "/api/v3" : "", Fake().InstallationID()));
    EXPECT_EQ(log[1]["raw_url"], enterprise ? "/api/graphql" : "/graphql");
    // The prefix marks a GitHub installation token, which shows that the exchanged token is sent
    // and not the signed app credential.
    EXPECT_THAT(log[1]["headers"]["authorization"].get<std::string>(),
                ::testing::StartsWith("Bearer ghs_"));
    EXPECT_EQ(log[1]["problems"], json::Value::array());
    EXPECT_THAT(log[2]["headers"]["authorization"].get<std::string>(),
                ::testing::StartsWith("Bearer ghs_"));
    EXPECT_FALSE(log[3]["headers"].contains("authorization")) << log[3].dump();
  }
}

// Shows the order in which a reply is judged. A listed error beats a usable oid, and only the
// first message is reported. Null data and an empty oid end in the same text, so a success without
// a commit id is never passed on. An HTTP failure is reported with method, full address, status
// and the message from the body.
TEST_F(GitDataTest, CommitAnswers) {
  struct Case {
    // One answer object; the loop puts the brackets around it to make the array the fake takes.
    std::string answer;
    std::string want;
    bool is_error;
  } cases[] = {
      // Errors win over data.
      {R"({"body":{"data":{"createCommitOnBranch":{"commit":{"oid":"abc"}}},
           "errors":[{"message":"Expected branch to point to \"x\""},{"message":"second"}]}})",
       "create commit on branch: Expected branch to point to \"x\"", true},
      {R"({"body":{"data":{"createCommitOnBranch":{"commit":{"oid":""}}}}})",
       "create commit on branch: response has no commit oid", true},
      {R"({"body":{"data":null}})", "create commit on branch: response has no commit oid", true},
      {R"({"status":502,"body":{"message":"Server Error"}})",
       fmt::format("create commit on branch: POST https://api.ghfake.localhost:{}/graphql: 502 "
                   "Server Error",
                   Fake().Port()),
       true},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().GraphQLAnswers("[" + c.answer + "]"));
    auto r = Run("github_create_commit_on_branch", {{"owner", "o"},
                                                    {"repo", "r"},
                                                    {"branch", "main"},
                                                    {"expected_head_oid", kSha1},
                                                    {"headline", "h"},
                                                    {"deletions", {{{"path", "x"}}}}});
    EXPECT_EQ(r.is_error, c.is_error) << c.answer;
    EXPECT_EQ(r.text, c.want) << c.answer;
  }
}

TEST_F(GitDataTest, CommitArgumentsAreCheckedBeforeAnythingIsSent) {
  // Valid except that it names no file change, so the base alone already yields the "at least one"
  // refusal. Cases add or remove one thing, so the error can come from that thing only.
  const Json base = {{"owner", "o"},
                     {"repo", "r"},
                     {"branch", "main"},
                     {"expected_head_oid", kSha1},
                     {"headline", "h"}};
  // Works on a copy, so cases stay independent. A key that the base already has is replaced, which
  // is how the malformed head SHA gets in.
  auto with = [&](Json extra) {
    Json a = base;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  auto without = [&](const char* key) {
    Json a = base;
    a.erase(key);
    return a;
  };
  // In these nested braces the outer pair of a value makes the array and the next one the object,
  // so a single file takes three opening braces. Errors carry the element's index. "Y Q" is
  // refused at byte 1, the blank; "YQ" lacks its padding and is refused at byte 0, where its group
  // starts. The element 7 is no object and counts as having no path.
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {without("branch"), "branch is required"},
      {with({{"expected_head_oid", "ABC"}}),
       "expected_head_oid must be a full 40-character lowercase hex SHA"},
      {without("headline"), "headline is required"},
      {with({{"additions", Json::object()}}), "additions must be an array"},
      {with({{"additions", Json::array()}}), "at least one addition or deletion is required"},
      {base, "at least one addition or deletion is required"},
      {with({{"additions", {7}}}), "additions[0].path is required"},
      {with({{"additions",
              {{{"path", "a"}, {"contents", "YQ=="}}, {{"path", "b"}, {"contents", "Y Q"}}}}}),
       "additions[1].contents must be base64: illegal base64 data at input byte 1"},
      {with({{"additions", {{{"path", "a"}, {"contents", "YQ"}}}}}),
       "additions[0].contents must be base64: illegal base64 data at input byte 0"},
      {with({{"deletions", "x"}}), "deletions must be an array"},
      {with({{"deletions", {{{"path", ""}}}}}), "deletions[0].path is required"},
  };
  for (const auto& c : cases) {
    auto r = Run("github_create_commit_on_branch", c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text, c.want) << c.args.dump();
  }
  // The log isn't reset between cases, so this one count proves that none of the refused calls
  // sent a request.
  EXPECT_EQ(Requests().size(), 0u);
}

// A revert takes two requests: a REST read to turn the pull number into a node id, then the
// mutation that uses this id. The second half of the test covers a caller's own title and body and
// a reply with an empty url.
TEST_F(GitDataTest, RevertReadsThePullThenSendsTheMutation) {
  // A fault is also the way to script a successful REST answer: the status is 200 and the body
  // holds just the fields the tool needs.
  ASSERT_OK(Fake().AddFault(
      R"({"method":"GET","path":"/repos/o/r/pulls/7","status":200,"body":{"number":7,"node_id":"PR_kw7"}})"));
  ASSERT_OK(Fake().GraphQLAnswers(
      R"([{"body":{"data":{"revertPullRequest":{"revertPullRequest":{"url":"https://github.com/o/r/pull/8"}}}}}])"));
  // A fractional number is cut toward zero, so 7.9 reads pull 7.
  auto r = Run("github_revert_pull", {{"owner", "o"}, {"repo", "r"}, {"number", 7.9}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "{\n  \"url\": \"https://github.com/o/r/pull/8\"\n}");
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/repos/o/r/pulls/7");
  EXPECT_EQ(log[1]["body"]["query"], kRevertDoc);
  // Without a title or body, both default to "Revert #" and the truncated number.
  EXPECT_EQ(log[1]["body"]["variables"],
            (json::Value{{"id", "PR_kw7"}, {"title", "Revert #7"}, {"body", "Revert #7"}}));
  EXPECT_EQ(log[1]["problems"], json::Value::array());

  // The OpenAPI example pull request carries a node id.
  ASSERT_OK(Fake().Reset());
  // An empty url is treated as a failed revert, although the mutation did go out: the log below
  // still counts two requests.
  ASSERT_OK(Fake().GraphQLAnswers(
      R"([{"body":{"data":{"revertPullRequest":{"revertPullRequest":{"url":""}}}}}])"));
  auto empty = Run("github_revert_pull",
                   {{"owner", "o"}, {"repo", "r"}, {"number", 3}, {"title", "T"}, {"body", "B"}});
  EXPECT_EQ(empty.text, "revert pull: response has no pull request url");
  log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["body"]["variables"]["title"], "T");
  EXPECT_EQ(log[1]["body"]["variables"]["body"], "B");
  ExpectSchemaClean();
}

TEST_F(GitDataTest, RevertRefusals) {
  // The pull exists but has a null node id, so there is nothing to address the mutation to and the
  // tool must stop after the read.
  ASSERT_OK(Fake().AddFault(
      R"({"method":"GET","path":"/repos/o/r/pulls/5","status":200,"body":{"number":5,"node_id":null}})"));
  auto no_node = Run("github_revert_pull", {{"owner", "o"}, {"repo", "r"}, {"number", 5}});
  EXPECT_EQ(no_node.text, "pull #5 has no node_id");
  EXPECT_EQ(Requests().size(), 1u) << "no mutation without a node id";

  ASSERT_OK(Fake().AddFault(
      R"({"method":"GET","path":"/repos/o/r/pulls/6","status":404,"body":{"message":"Not Found"}})"));
  auto missing = Run("github_revert_pull", {{"owner", "o"}, {"repo", "r"}, {"number", 6}});
  // The prefix names the step and the pull, followed by method, address, status and the service's
  // own message.
  EXPECT_EQ(missing.text, fmt::format("get pull #6: GET {}repos/o/r/pulls/6: 404 Not Found",
                                      Fake().PublicBase()));

  // Clears the two reads made above, so that the zero count at the end speaks for the loop alone.
  ASSERT_OK(Fake().Reset());
  // Zero, a negative number, a number given as text and null all get the same refusal. Text isn't
  // converted, so "7" fails where 7.9 passed.
  for (Json n : {Json(0), Json(-2), Json("7"), Json(nullptr)}) {
    auto r = Run("github_revert_pull", {{"owner", "o"}, {"repo", "r"}, {"number", n}});
    EXPECT_EQ(r.text, "number is required and must be positive") << n.dump();
  }
  EXPECT_EQ(Requests().size(), 0u);
}

// ---- github_get_file_contents ---------------------------------------------

TEST_F(GitDataTest, ListingOfTheGetContentRecording) {
  // A path of "/" stands for the root of the repository and is answered by a listing, not a file.
  auto r = Run("github_get_file_contents",
               {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}, {"path", "/"}});
  ASSERT_FALSE(r.is_error) << r.text;
  // The expected listing is built from the recording itself. Each entry keeps five fields;
  // whatever else the service sends for an item is dropped by the tool.
  json::Value want_entries = json::Value::array();
  const json::Value rec = recording("get-content");
  for (const auto& item : rec[0]["response"]) {
    want_entries.push_back({{"name", item["name"]},
                            {"path", item["path"]},
                            {"type", item["type"]},
                            {"sha", item["sha"]},
                            {"size", item["size"]}});
  }
  // Without this guard an empty recording would match an empty listing and the test would prove
  // nothing.
  ASSERT_FALSE(want_entries.empty());
  // Both sides are parsed, so the order of keys and the indentation play no part in the
  // comparison.
  EXPECT_EQ(json::Value::parse(r.text), (json::Value{{"type", "dir"}, {"entries", want_entries}}));
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  // The fake names the recorded exchange it served. Number 0 is the same element the expected
  // entries were taken from.
  EXPECT_EQ(log[0]["recording"], "get-content#0");
}

TEST_F(GitDataTest, FileContentReplies) {
  // The first byte, 0x89, can't begin a UTF-8 sequence, so the tool has to hand this content back
  // as base64. The explicit length of 9 matches the size in the case below.
  const std::string binary = base::Base64Encode(std::string("\x89PNG\r\n\x1a\n\xff", 9));
  // The replies fall into four groups. Content that decodes to valid UTF-8 comes back as text,
  // other bytes as base64. A large file, symlink or submodule is reported as found but not inline,
  // with target or submodule URL where there is one. A 404 is a normal answer, found false, while
  // a 403 is an error. Content that can't be decoded is an error too.
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Size counts bytes, not characters: "hello wörld" has 11 characters but 12 bytes, since ö
    // takes two. The line breaks within the base64 are skipped when decoding.
    std::string want;  // JSON, or the error text
    bool is_error = false;
  } cases[] = {
      {"utf8 with line breaks", 200,
       R"({"type":"file","path":"d/a.txt","sha":"s1","size":12,"encoding":"base64","content":"aGVsbG8g\nd8O2cmxk\n"})",
       R"({"content":"hello wörld","encoding":"utf-8","path":"d/a.txt","sha":"s1","size":12,"type":"file"})"},
      {"binary", 200,
       R"({"type":"file","path":"i.png","sha":"s2","size":9,"encoding":"base64","content":")" +
           binary + R"("})",
       R"({"content":")" + binary +
           R"(","encoding":"base64","path":"i.png","sha":"s2","size":9,"type":"file"})"},
      {"no encoding: taken as it is", 200,
       R"({"type":"file","path":"p","sha":"s","size":1,"content":"x"})",
       R"({"content":"x","encoding":"utf-8","path":"p","sha":"s","size":1,"type":"file"})"},
      {"encoding none (over 1 MB)", 200,
       R"({"type":"file","path":"big","sha":"s3","size":2000000,"encoding":"none","content":""})",
       R"({"found":true,"inline":false,"path":"big","sha":"s3","size":2000000,"type":"file"})"},
      {"symlink", 200, R"({"type":"symlink","path":"l","sha":"s4","size":3,"target":"d/a.txt"})",
       R"({"found":true,"inline":false,"path":"l","sha":"s4","target":"d/a.txt","type":"symlink"})"},
      {"submodule", 200,
       R"({"type":"submodule","path":"m","sha":"s5","size":0,"submodule_git_url":"git://x/m.git"})",
       R"({"found":true,"inline":false,"path":"m","sha":"s5","submodule_git_url":"git://x/m.git","type":"submodule"})"},
      {"empty directory", 200, "[]", R"({"entries":[],"type":"dir"})"},
      {"404", 404, R"({"message":"Not Found"})", R"({"found":false})"},
      {"403", 403, R"({"message":"Resource not accessible by integration"})",
       fmt::format("get file contents: GET {}repos/o/r/contents/f: 403 Resource not accessible by "
                   "integration",
                   Fake().PublicBase()),
       true},
      {"unknown encoding", 200,
       R"({"type":"file","path":"f","sha":"s","size":1,"encoding":"rot13","content":"k"})",
       "decode file content: unsupported content encoding: rot13", true},
      {"missing content", 200,
       R"({"type":"file","path":"f","sha":"s","size":1,"encoding":"base64","content":null})",
       "decode file content: malformed response: base64 encoding of null content", true},
      {"bad base64", 200,
       R"({"type":"file","path":"f","sha":"s","size":1,"encoding":"base64","content":"*"})",
       "decode file content: illegal base64 data at input byte 0", true},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    // Doubled braces are fmt's escape for literal ones; the two single pairs take the status and
    // the reply body, which is inserted as raw JSON.
    ASSERT_OK(Fake().AddFault(
        fmt::format(R"({{"method":"GET","path":"/repos/o/r/contents/f","status":{},"body":{}}})",
                    c.status, c.body)));
    auto r = Run("github_get_file_contents", {{"owner", "o"}, {"repo", "r"}, {"path", "f"}});
    EXPECT_EQ(r.is_error, c.is_error) << c.name << ": " << r.text;
    // Error texts are compared letter for letter. Successful answers are parsed first, so their
    // key order is free.
    if (c.is_error) {
      EXPECT_EQ(r.text, c.want) << c.name;
    } else {
      EXPECT_EQ(json::Value::parse(r.text), json::Value::parse(c.want)) << c.name;
    }
  }
}

TEST_F(GitDataTest, FileContentsPathAndRef) {
  auto r = Run("github_get_file_contents",
               {{"owner", "o"}, {"repo", "r"}, {"path", "docs/a b#c.md"}, {"ref", "v1.0"}});
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  // Slashes stay as separators while each segment is escaped: a blank becomes %20 and # becomes
  // %23. An unescaped # would start a fragment, and the rest of the path and the ref would be
  // lost.
  EXPECT_EQ(log[0]["raw_url"], "/repos/o/r/contents/docs/a%20b%23c.md?ref=v1.0");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/vnd.github.v3+json");

  // Drops the request logged above, so the count after the loop covers the refused paths only.
  ASSERT_OK(Fake().Reset());
  for (const char* path : {"..", "../other/repo", "a/../../b", "a/..", "x..y"}) {
    // Two adjacent dots are enough for a refusal wherever they stand, even inside a name such as
    // "x..y" where they don't climb a directory.
    auto refused = Run("github_get_file_contents", {{"owner", "o"}, {"repo", "r"}, {"path", path}});
    EXPECT_TRUE(refused.is_error) << path;
    EXPECT_EQ(refused.text,
              "get file contents: path must not contain '..' due to auth vulnerability issue")
        << path;
  }
  EXPECT_EQ(Requests().size(), 0u) << "a path with '..' never reaches the service";
  // A path of the wrong type is handled like a missing one.
  EXPECT_EQ(Run("github_get_file_contents", {{"owner", "o"}, {"repo", "r"}, {"path", 7}}).text,
            "path is required");
}

// ---- github_download_tarball ----------------------------------------------

TEST(ArchiveHostTest, Rule) {
  // The public API host permits only its one paired archive host. An Enterprise host permits
  // itself and "codeload." in front of its name, where a leading "api." is dropped first:
  // api.ghe.example leads to codeload.ghe.example, not codeload.api.ghe.example. Letter case is
  // ignored. Ports must agree as written, so a link with :443 doesn't match an API host without a
  // port.
  struct Case {
    const char* api;
    const char* link;
    bool allowed;
  } cases[] = {
      {"api.github.com", "codeload.github.com", true},
      {"api.github.com", "api.github.com", false},
      {"api.github.com", "codeload.api.github.com", false},
      {"api.github.com", "evil.com", false},
      {"API.GitHub.com", "CodeLoad.github.COM", true},
      // Enterprise behind an "api." name.
      {"api.ghe.example", "api.ghe.example", true},
      {"api.ghe.example", "codeload.ghe.example", true},
      {"api.ghe.example", "codeload.api.ghe.example", false},
      {"api.ghe.example", "ghe.example", false},
      // Enterprise on its own name.
      {"ghe.example", "ghe.example", true},
      {"ghe.example", "codeload.ghe.example", true},
      {"ghe.example", "codeload.other.example", false},
      {"GHE.example", "codeload.ghe.EXAMPLE", true},
      // Ports are part of the host.
      {"ghe.example:8443", "codeload.ghe.example:8443", true},
      {"ghe.example:8443", "ghe.example:8443", true},
      {"ghe.example:8443", "codeload.ghe.example", false},
      {"ghe.example:8443", "ghe.example:9443", false},
      {"ghe.example", "ghe.example:443", false},
  };
  for (const auto& c : cases) {
    // The last two arguments are the public pair. If the API host equals the first of them, the
    // public rule applies; otherwise the Enterprise rule does.
    EXPECT_EQ(archiveHostAllowed(c.api, c.link, "api.github.com", "codeload.github.com"), c.allowed)
        << c.api << " -> " << c.link;
  }
  // The public pair from the seam, ports included.
  EXPECT_TRUE(archiveHostAllowed("api.fake:9", "codeload.fake:9", "api.fake:9", "codeload.fake:9"));
  EXPECT_FALSE(
      archiveHostAllowed("api.fake:9", "codeload.fake:8", "api.fake:9", "codeload.fake:9"));
  // The public API host may not serve archives itself, whereas an Enterprise host may.
  EXPECT_FALSE(archiveHostAllowed("api.fake:9", "api.fake:9", "api.fake:9", "codeload.fake:9"));
}

TEST_F(GitDataTest, TarballThroughTheRecordingShapedRedirect) {
  std::string bytes(200000, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Keeps one byte of each draw. Arbitrary bytes would be damaged by handling that treats the
  // archive as text.
  for (char& c : bytes) c = static_cast<char>(rng());
  const auto file = dir_.Path() / "archive.tar.gz";
  lib::testing::WriteFile(file, bytes);
  ASSERT_OK(Fake().SetArchive(fmt::format(R"({{"file":"{}"}})", file.string())));

  auto r = Full({{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  ASSERT_FALSE(r.is_error) << (r.content.empty() ? "" : r.content[0].text);
  // The archive comes first as a base64 resource, then a text item with the commit, digest and
  // size. The count is asserted because both items are indexed below.
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[0].type, "resource");
  const Json& res = r.content[0].raw["resource"];
  EXPECT_EQ(r.content[0].raw["type"], "resource");
  EXPECT_EQ(res["uri"], fmt::format("github://o/r/tarball/{}", kSha));
  EXPECT_EQ(res["mimeType"], "application/gzip");
  ASSERT_OK_AND_ASSIGN(std::string blob, base::Base64Decode(res["blob"].get<std::string>()));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 200000 bytes.
  EXPECT_TRUE(blob == bytes);
  // The digest is the one sha256sum computes over the served file.
  const std::string peer = run("sha256sum " + file.string()).substr(0, 64);
  // A missing or failing sha256sum shows up here as a short string, before it could be mistaken
  // for a wrong digest.
  ASSERT_EQ(peer.size(), 64u);
  EXPECT_EQ(r.content[1].type, "text");
  EXPECT_EQ(r.content[1].text,
            fmt::format(R"({{"sha":"{}","sha256":"{}","size_bytes":200000}})", kSha, peer));

  auto log = Requests();
  // The first request asks the API for a link and gets a redirect. The tool then fetches that link
  // with a separate request, which is what lets it leave out the API headers.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], fmt::format("/repos/o/r/tarball/{}", kSha));
  EXPECT_EQ(log[0]["status"], 302);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[1]["host"], "codeload.ghfake.localhost");
  EXPECT_EQ(log[1]["path"], fmt::format("/o/r/legacy.tar.gz/{}", kSha));
  // The archive host sees no credential and no header of the API client.
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << log[1].dump();
  EXPECT_FALSE(log[1]["headers"].contains("x-github-api-version")) << log[1].dump();
}

// Here the link leads back to the host the API itself uses. Sending the token would be easy to
// justify by host name, yet the archive request must still go without it.
TEST_F(GitDataTest, EnterpriseArchiveOnItsOwnHost) {
  auto p = EnterpriseProvider();
  ASSERT_OK(Fake().SetArchive(R"({"text":"ghe archive"})"));
  auto r = p->CallTool(base::Context::Background(),
                       {.name = "github_download_tarball",
                        .arguments = {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}}});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->is_error) << r->content[0].text;
  EXPECT_EQ(r->content[0].raw["resource"]["blob"], base::Base64Encode("ghe archive"));
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["host"], "ghe.ghfake.localhost");
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << "even on the API's own host";
}

// Each case answers the link request in a way the tool must refuse. The single logged request
// proves that the decision falls before anything is fetched.
TEST_F(GitDataTest, TarballLinkRefusals) {
  const std::string path = fmt::format("/repos/o/r/tarball/{}", kSha);
  struct Case {
    std::string fault;  // the link answer
    std::string want;
  } cases[] = {
      {fmt::format(R"("status":302,"headers":{{"location":"http://{}/o/r/x"}})", Host("codeload")),
       "refusing to download archive from non-https URL scheme \"http\""},
      {fmt::format(R"("status":302,"headers":{{"location":"https://u:p@{}/o/r/x"}})",
                   Host("codeload")),
       "refusing to download archive from a URL with embedded credentials"},
      {fmt::format(R"("status":302,"headers":{{"location":"https://@{}/o/r/x"}})",
                   Host("codeload")),
       "refusing to download archive from a URL with embedded credentials"},
      {fmt::format(R"("status":302,"headers":{{"location":"https://{}/o/r/x"}})", Host("api")),
       fmt::format("refusing to download archive from unexpected host \"{}\"", Host("api"))},
      {fmt::format(R"("status":302,"headers":{{"location":"https://{}/o/r/x"}})", Host("evil")),
       fmt::format("refusing to download archive from unexpected host \"{}\"", Host("evil"))},
      {fmt::format(
           R"("status":302,"headers":{{"location":"https://codeload.ghfake.localhost/o/r/x"}})"),
       "refusing to download archive from unexpected host \"codeload.ghfake.localhost\""},
      {R"("status":200,"body":{"message":"here"})", "get tarball link: unexpected status 200 OK"},
      {R"("status":302)", "get tarball link: unexpected status 302 Found"},
      {fmt::format(R"("status":301,"headers":{{"location":"https://{}/o/r/x"}})", Host("codeload")),
       "get tarball link: unexpected status 301 Moved Permanently"},
      {R"("status":404,"body":{"message":"Not Found"})",
       fmt::format("get tarball link: GET {}repos/o/r/tarball/{}: 404 Not Found",
                   Fake().PublicBase(), kSha)},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().AddFault(fmt::format(R"({{"path":"{}",{}}})", path, c.fault)));
    auto r = Run("github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
    EXPECT_TRUE(r.is_error) << c.fault;
    EXPECT_EQ(r.text, c.want) << c.fault;
    EXPECT_EQ(Requests().size(), 1u) << "nothing fetched after " << c.fault;
  }
}

TEST_F(GitDataTest, ArchiveHostRedirectIsNotFollowed) {
  // The new location names the permitted archive host, so the refusal can't be blamed on the host:
  // a redirect at this stage is refused as such.
  ASSERT_OK(Fake().SetArchive(
      fmt::format(R"({{"status":302,"headers":{{"location":"https://{}/elsewhere"}},"text":""}})",
                  Host("codeload"))));
  auto r = Run("github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "download tarball: unexpected status 302 Found");
  // The link and the first archive request; a third entry would mean the redirect had been
  // followed.
  EXPECT_EQ(Requests().size(), 2u);
}

// The limit is inclusive: 1000 bytes pass with max_bytes 1000 and 1001 fail.
TEST_F(GitDataTest, ArchiveSizeLimit) {
  struct Case {
    int64_t size;
    // A chunked reply announces no length, so the limit has to be applied while the body is read.
    // Both ways must end in the same message.
    bool chunked;
    bool ok;
  } cases[] = {{1000, false, true}, {1001, false, false}, {1000, true, true}, {1001, true, false}};
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    ASSERT_OK(Fake().SetArchive(
        fmt::format(R"({{"text":"{}","chunked":{}}})", std::string(c.size, 'z'), c.chunked)));
    auto r = Run("github_download_tarball",
                 {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}, {"max_bytes", 1000}});
    EXPECT_EQ(!r.is_error, c.ok) << c.size << " chunked=" << c.chunked << ": " << r.text;
    if (!c.ok) {
      EXPECT_EQ(r.text, "tarball exceeds max_bytes (1000)");
    }
  }
}

TEST_F(GitDataTest, MaxBytesArgument) {
  // An announced length over the limit is refused at the head, naming the
  // limit in force.
  struct Case {
    Json max_bytes;  // null: absent
    std::string want;
  } cases[] = {
      {Json(), "tarball exceeds max_bytes (33554432)"},
      {0, "tarball exceeds max_bytes (33554432)"},
      {67108864, "tarball exceeds max_bytes (67108864)"},
      {1.9, "tarball exceeds max_bytes (1)"},
      {67108865, "max_bytes 67108865 exceeds the hard cap of 67108864 bytes"},
      {1e300, "max_bytes 9223372036854775807 exceeds the hard cap of 67108864 bytes"},
      {-1, "max_bytes must be a non-negative integer"},
      {-0.5, "max_bytes must be a non-negative integer"},
      {"1000", "max_bytes must be a non-negative integer"},
      {true, "max_bytes must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(Fake().Reset());
    // The body has two bytes but announces 67108865, one more than the hard cap. Each accepted
    // limit is thus exceeded by the announcement alone, and the error reveals which limit was in
    // force.
    ASSERT_OK(Fake().SetArchive(R"({"text":"zz","content_length":67108865})"));
    Json args = {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}};
    // Null in the table means that the argument is left out. An explicit null is a different input
    // and is refused, so it has its own call after the loop.
    if (!c.max_bytes.is_null()) args["max_bytes"] = c.max_bytes;
    auto r = Run("github_download_tarball", args);
    EXPECT_TRUE(r.is_error) << args.dump();
    EXPECT_EQ(r.text, c.want) << args.dump();
  }
  auto null_given = Run("github_download_tarball",
                        {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}, {"max_bytes", nullptr}});
  EXPECT_EQ(null_given.text, "max_bytes must be a non-negative integer");
  // A branch name could point to another commit by the time of the download, so only a full SHA is
  // accepted.
  auto branch = Run("github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", "main"}});
  EXPECT_EQ(branch.text, "sha must be a full 40-character lowercase hex SHA");
}

TEST_F(GitDataTest, ArchiveFailuresShowNoURL) {
  const std::string secret = "token=SECRET123";
  // The link of a private repository carries a token.
  auto link = [&](std::string host) {
    // Scripts the API's redirect to the given host, with the token in the query. Any error text
    // that quoted the link would therefore contain it.
    return fmt::format(
        R"({{"path":"/repos/o/r/tarball/{}","status":302,"headers":{{"location":"https://{}/o/r/x?{}"}}}})",
        kSha, host, secret);
  };
  // Connection dropped before an answer.
  ASSERT_OK(Fake().AddFault(link(Host("codeload"))));
  // Matched by host, so the link request to the API still succeeds and only the archive connection
  // is dropped.
  ASSERT_OK(Fake().AddFault(R"({"host":"codeload.ghfake.localhost","drop":true})"));
  auto dropped = Run("github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  EXPECT_TRUE(dropped.is_error);
  // Only the prefix is compared, since the rest of the text comes from the transport. The checks
  // after it make sure that neither the query nor the link as a whole leaks into it.
  EXPECT_THAT(dropped.text, ::testing::StartsWith("download tarball: "));
  EXPECT_THAT(dropped.text, Not(HasSubstr("SECRET")));
  EXPECT_THAT(dropped.text, Not(HasSubstr("https://")));

  // Cut in the middle of the body.
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(link(Host("codeload"))));
  // Status and headers arrive before the cut, so the failure happens while reading. That is why
  // the prefix changes from "download tarball" to "read tarball".
  ASSERT_OK(Fake().AddFault(R"({"host":"codeload.ghfake.localhost","status":200,"cut":true})"));
  auto cut = Run("github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  EXPECT_TRUE(cut.is_error);
  EXPECT_THAT(cut.text, ::testing::StartsWith("read tarball: "));
  EXPECT_THAT(cut.text, Not(HasSubstr("SECRET")));
  EXPECT_THAT(cut.text, Not(HasSubstr("https://")));

  // Nothing listens on the archive host.
  Options o = FakeOptions();
  // The provider must regard this address as its public archive host. Otherwise the host rule
  // would refuse the link first and the failed connection would never be reached.
  o.public_archive_host = "127.0.0.1:1";
  auto p = NewWithOptions(nullptr, Credentials{{"token", "t"}}, o);
  ASSERT_OK(p->Start(base::Context::Background()));
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(link("127.0.0.1:1")));
  auto refused =
      Call(*p, "github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, ::testing::StartsWith("download tarball: "));
  EXPECT_THAT(refused.text, Not(HasSubstr("SECRET")));
  // The trailing slash matters: host and port by themselves may appear in a connection error, but
  // the path that follows them in the link may not.
  EXPECT_THAT(refused.text, Not(HasSubstr("127.0.0.1:1/")));
}

TEST_F(GitDataTest, SlowArchiveEndsAtTheLimitOrTheCallsDeadline) {
  // The answer waits 5 seconds, far beyond both 300 ms limits below. The fault stays in force for
  // the second download because nothing resets the fake in between.
  ASSERT_OK(Fake().AddFault(
      R"({"host":"codeload.ghfake.localhost","status":200,"body":"late","delay_ms":5000})"));
  Options o = FakeOptions();
  // Limits the archive fetch through the provider's options, while the call's background context
  // has no deadline of its own.
  o.archive_timeout = std::chrono::milliseconds(300);
  auto p = NewWithOptions(nullptr, Credentials{{"token", "t"}}, o);
  ASSERT_OK(p->Start(base::Context::Background()));
  auto limited =
      Call(*p, "github_download_tarball", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}});
  EXPECT_TRUE(limited.is_error);
  EXPECT_THAT(limited.text, ::testing::StartsWith("download tarball: "));
  // "timeout" here and "deadline" further down tell the two causes apart; the prefix is the same
  // for both.
  EXPECT_THAT(limited.text, HasSubstr("timeout"));

  // The call's own deadline ends it too.
  base::ScopedContext ctx(
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)));
  // Uses the fixture's provider, which didn't get the short limit set on p above, so that the
  // context's deadline is what ends the fetch.
  auto r = p_->CallTool(ctx.ctx(), {.name = "github_download_tarball",
                                    .arguments = {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}}});
  // Running out of time is delivered as an error result inside a successful call, not as a failure
  // of CallTool.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(r->content[0].text, ::testing::StartsWith("download tarball: "));
  EXPECT_THAT(r->content[0].text, HasSubstr("deadline"));
}

// ---- github_update_ref ----------------------------------------------------

TEST_F(GitDataTest, UpdateRefMatchesTheGitRefsRecordingPlusForce) {
  json::Value rec;
  // Looks for the PATCH exchange, the one that moves a ref; the scenario is searched by method
  // rather than by a fixed position.
  for (const auto& r : recording("git-refs")) {
    if (r["method"] == "patch") rec = r;
  }
  // Stops when the recording has no such exchange, since the arguments and the expected request
  // are taken from it.
  ASSERT_FALSE(rec.is_null());
  auto r = Run("github_update_ref", {{"owner", "octokit-fixture-org"},
                                     {"repo", "git-refs"},
                                     {"branch", "test"},
                                     {"sha", rec["body"]["sha"]}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["path"], rec["path"]);
  json::Value want = rec["body"];
  // The tool sends force even when the caller gave none. Spelling out false is the one difference
  // from the recorded body.
  want["force"] = false;
  EXPECT_EQ(log[0]["body"], want);
  ExpectSchemaClean();
  // The reference record, in its own order.
  auto out = json::OrderedValue::parse(r.text);
  // Keys are collected from an order-preserving parse, because comparing plain JSON values
  // wouldn't notice a changed order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("ref", "url", "object", "node_id"));
  std::vector<std::string> object_keys;
  for (const auto& [k, v] : out["object"].items()) object_keys.push_back(k);
  EXPECT_THAT(object_keys, ::testing::ElementsAre("type", "sha", "url"));
}

TEST_F(GitDataTest, UpdateRefBranchPathAndForce) {
  auto r =
      Run("github_update_ref",
          {{"owner", "o"}, {"repo", "r"}, {"branch", "feat/a b"}, {"sha", kSha}, {"force", true}});
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  // A slash in the branch name remains part of the ref path and only the blank is escaped.
  EXPECT_EQ(log[0]["raw_url"], "/repos/o/r/git/refs/heads/feat/a%20b");
  EXPECT_EQ(log[0]["body"], (json::Value{{"sha", kSha}, {"force", true}}));

  // Starts afresh, because the log is indexed from 0 again for the refused move.
  ASSERT_OK(Fake().Reset());
  ASSERT_OK(Fake().AddFault(
      R"({"method":"PATCH","path":"/repos/o/r/git/refs/heads/main","status":422,"body":{"message":"Update is not a fast forward"}})"));
  auto refused =
      Run("github_update_ref",
          {{"owner", "o"}, {"repo", "r"}, {"branch", "main"}, {"sha", kSha}, {"force", "true"}});
  // The error names the branch and repository ahead of the service's reply, so a rejected move can
  // be traced to its target.
  EXPECT_EQ(refused.text,
            fmt::format("update ref \"main\" in o/r: PATCH {}repos/o/r/git/refs/heads/"
                        "main: 422 Update is not a fast forward",
                        Fake().PublicBase()));
  log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"]["force"], false) << "force given as text is no force";
}

TEST_F(GitDataTest, UpdateRefRefusesBranchesTheServerWouldResolve) {
  // ".", ".." and empty parts are resolved away by the server: another
  // branch would move.
  for (const char* branch : {"..", "a/../main", ".", "a/./b", "a//b", "/main", "main/", "./main"}) {
    // For example, "a/../main" below heads/ would resolve to heads/main and move that branch.
    // Leading, trailing and doubled slashes create empty segments and fall under the same refusal.
    auto r = Run("github_update_ref",
                 {{"owner", "o"}, {"repo", "r"}, {"branch", branch}, {"sha", kSha}});
    EXPECT_TRUE(r.is_error) << branch;
    EXPECT_EQ(r.text, "branch must not contain '.', '..' or empty path segments") << branch;
  }
  // Counts over all the branch names above: each was refused before a request was made.
  EXPECT_EQ(Requests().size(), 0u);
  EXPECT_EQ(Run("github_update_ref", {{"owner", "o"}, {"repo", "r"}, {"sha", kSha}}).text,
            "branch is required");
  EXPECT_EQ(Run("github_update_ref", {{"owner", "o"}, {"repo", "r"}, {"branch", "m"}}).text,
            "sha is required");
}

// A preview is made from arguments that may be incomplete, so it fills gaps instead of failing.
// Missing or wrongly typed text becomes empty, a number given as text becomes 0, and 12.7 becomes
// 12. A repo of ".." blanks both owner and repo, leaving "/". Quotes in a headline are escaped,
// and force shows true only for a real boolean.
TEST_F(GitDataTest, Previews) {
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"github_get_file_contents",
       {{"owner", "o"}, {"repo", "r"}},
       "Will get file contents in o/r"},
      {"github_download_tarball",
       {{"owner", "o"}, {"repo", ".."}},
       "Will download a source tarball from /"},
      {"github_create_commit_on_branch",
       {{"owner", "o"},
        {"repo", "r"},
        {"headline", "fix \"x\""},
        {"branch", "main"},
        {"expected_head_oid", kSha1}},
       fmt::format("Will commit \"fix \\\"x\\\"\" to branch main in o/r (expected head {})",
                   kSha1)},
      {"github_create_commit_on_branch",
       {{"branch", 5}},
       "Will commit \"\" to branch  in / (expected head )"},
      {"github_revert_pull",
       {{"owner", "o"}, {"repo", "r"}, {"number", 12.7}},
       "Will open a revert of pull request #12 in o/r"},
      {"github_revert_pull",
       {{"owner", "o"}, {"repo", "r"}, {"number", "12"}},
       "Will open a revert of pull request #0 in o/r"},
      {"github_update_ref",
       {{"owner", "o"}, {"repo", "r"}, {"branch", "b"}, {"sha", "s"}, {"force", true}},
       "Will move branch b to s in o/r (force=true)"},
      {"github_update_ref",
       {{"owner", "o"}, {"repo", "r"}, {"force", "yes"}},
       "Will move branch  to  in o/r (force=false)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p_->PreviewTool(base::Context::Background(), c.tool, c.args), c.want) << c.tool;
  }
  for (const char* t :
       {"github_create_commit_on_branch", "github_revert_pull", "github_update_ref"}) {
    // These three tools change the repository, so they must be marked as destructive; a tool
    // missing from this set would pass as harmless to callers that rely on the mark.
    EXPECT_TRUE(p_->IsDestructive(t)) << t;
  }
}

}  // namespace
}  // namespace kestrova::embedded::github
