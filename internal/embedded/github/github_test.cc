/*
 * Drives the provider through its public interface, and in a few places its client and its
 * credential resolution directly, against a fake GitHub server. A typical test builds a provider
 * from fake options, calls Start to resolve credentials and build the client, sends a request
 * through a tool or client(), and then reads the fake's request log to see what went over the
 * wire. The fixture keeps the machine's own gh sign-in and token variables out of the result. The
 * log grows during a test, so tests that count requests in a second phase reset the fake first.
 * Client pointers are read after Start, because they are null before it succeeds.
 */
#include "internal/embedded/github/github.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/embedded/github/internal.h"
#include "internal/embedded/github/test_fake.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

namespace {

using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// What Start returns when no source yields a token. The provider's status keeps just the part
// before the first colon, "GitHub credentials not configured", so the two texts are checked
// separately.
constexpr char kMissing[] =
    "GitHub credentials not configured: set GITHUB_TOKEN, run 'gh auth login', provide platform "
    "credentials, or configure a GitHub App (app_id, private_key, installation_id or org)";

base::Context bg() { return base::Context::Background(); }

// Makes a script that can take the place of gh. The mode bits are needed because a plainly written
// file can't be executed. The file lives in the caller's directory, which must therefore still
// exist when Start runs it.
std::string executable(const std::filesystem::path& p, const std::string& text) {
  WriteFile(p, text);
  chmod(p.c_str(), 0755);
  return p.string();
}

// Gives gh a configuration directory of its own, empty until GhSignedIn fills it, so that results
// don't depend on who is signed in on the machine.
class ProviderTest : public FakeGitHubTest {
 protected:
  // A gh sign-in for the public host and for the fake's Enterprise host.
  void GhSignedIn() {
    // The two hosts carry different tokens, so the Authorization header alone shows for which host
    // gh was asked.
    WriteFile(gh_config_.Path() / "hosts.yml",
              "github.com:\n    oauth_token: gho_public\n    user: u\n"
              "ghe.ghfake.localhost:\n    oauth_token: gho_enterprise\n    user: u\n");
  }
  // Uses the gh installed at a fixed path, so the tests that call this need one there. It reads
  // the sign-in through GH_CONFIG_DIR; the other options stay those of the fake.
  Options RealGh() {
    Options o = FakeOptions();
    o.look_path = [](std::string_view) -> base::Result<std::string> {
      return std::string("/usr/bin/gh");
    };
    return o;
  }
  // Reads the newest log entry, which after a redirect is the last hop. The two placeholder texts
  // keep "nothing was sent" apart from "sent without the header" when an expectation fails.
  std::string LastAuthorization() {
    auto log = Requests();
    if (log.empty()) return "(no request)";
    return log.back()["headers"].value("authorization", "(none)");
  }
  // Must stay declared before env_: members are initialised in declaration order and env_ reads
  // this path. Destruction runs the other way round, so the directory outlasts the variable that
  // points to it.
  TempDir gh_config_;
  // gh prefers GH_TOKEN, GITHUB_TOKEN and, for Enterprise hosts, GH_ENTERPRISE_TOKEN to its stored
  // sign-in. If one of them leaked in from the caller's shell, it would hide the tokens of
  // hosts.yml.
  ScopedEnv env_{{{"GH_CONFIG_DIR", gh_config_.Path().string()},
                  {"GH_TOKEN", std::nullopt},
                  {"GITHUB_TOKEN", std::nullopt},
                  {"GH_ENTERPRISE_TOKEN", std::nullopt}}};
};

TEST_F(ProviderTest, MissingCredentialsFailEveryStartWithoutRunningGhAgain) {
  TempDir bin;
  const std::string runs = (bin.Path() / "runs").string();
  Options o = FakeOptions();
  // Appends one line per run and then fails, so the length of the runs file is the number of times
  // gh was started.
  const std::string gh =
      executable(bin.Path() / "gh", fmt::format("#!/bin/sh\necho x >> {}\nexit 1\n", runs));
  o.look_path = [gh](std::string_view) -> base::Result<std::string> { return gh; };
  auto p = NewWithOptions(nullptr, std::nullopt, o);
  EXPECT_EQ(p->Status().State, "stopped");
  // The first pass resolves and fails; the second must report the same error and status from the
  // stored outcome, without adding a line to the runs file.
  for (int i = 0; i < 2; ++i) {
    auto st = p->Start(bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kMissing);
    EXPECT_EQ(p->Status().State, "error");
    EXPECT_EQ(p->Status().Error, "GitHub credentials not configured");
  }
  EXPECT_EQ(ReadFile(runs), "x\n") << "gh runs at the first Start only";
  EXPECT_EQ(p->client(), nullptr);
}

// A signed-in gh supplies the token; a gh without a sign-in and a gh that can't be found both end
// in the same message, so callers can't tell those two apart.
TEST_F(ProviderTest, RealGhTokenNoneAndAbsent) {
  GhSignedIn();
  auto signed_in = NewWithOptions(nullptr, std::nullopt, RealGh());
  ASSERT_OK(signed_in->Start(bg()));
  EXPECT_FALSE(Call(*signed_in, "github_get_repo",
                    {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}})
                   .is_error);
  EXPECT_EQ(LastAuthorization(), "Bearer gho_public");

  TempDir empty;
  // Covers GH_CONFIG_DIR for the rest of the test. The provider above has already resolved its
  // token, so the change affects just the providers started from here on.
  ScopedEnv no_login({{"GH_CONFIG_DIR", empty.Path().string()}});
  auto none = NewWithOptions(nullptr, std::nullopt, RealGh());
  EXPECT_EQ(none->Start(bg()).error().Message(), kMissing);
  auto absent = NewWithOptions(nullptr, std::nullopt, FakeOptions());
  EXPECT_EQ(absent->Start(bg()).error().Message(), kMissing);
}

// The script prints a token at once and then hangs. Output that arrived before the limit doesn't
// count: a run that hasn't ended in time yields no token.
TEST_F(ProviderTest, GhSlowerThanItsLimitGivesNoToken) {
  TempDir bin;
  Options o = FakeOptions();
  // With exec the sleep takes over the shell's process. A separate child could hold the output
  // pipe open after the shell itself had been ended.
  const std::string gh = executable(bin.Path() / "gh", "#!/bin/sh\necho gho_late\nexec sleep 30\n");
  o.look_path = [gh](std::string_view) -> base::Result<std::string> { return gh; };
  // Far below the script's 30 seconds and short enough to keep the test quick.
  o.gh_time_limit = std::chrono::milliseconds(200);
  auto p = NewWithOptions(nullptr, std::nullopt, o);
  EXPECT_EQ(p->Start(bg()).error().Message(), kMissing);
}

// The credentials name a server but no token, so the token has to come from gh, asked for the host
// of base_url. Both sign-ins exist, which makes a question for the wrong host show up as
// gho_public.
TEST_F(ProviderTest, EnterpriseGhTokenIsAskedForThatHost) {
  GhSignedIn();
  auto p = NewWithOptions(nullptr, Credentials{{"base_url", Fake().EnterpriseURL()}}, RealGh());
  ASSERT_OK(p->Start(bg()));
  // The REST base ends in a slash because request paths such as "repos/o/r" are appended to it.
  // The GraphQL address isn't below it: "/api/v3/" gives way to "/api/graphql".
  EXPECT_EQ(p->apiBase(), Fake().EnterpriseURL() + "/api/v3/");
  EXPECT_EQ(p->graphQLURL(), Fake().EnterpriseURL() + "/api/graphql");
  auto r = Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  EXPECT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], "ghe.ghfake.localhost");
  EXPECT_EQ(log[0]["path"], "/api/v3/repos/octokit-fixture-org/hello-world");
  EXPECT_EQ(LastAuthorization(), "Bearer gho_enterprise")
      << "the public service's token must not go to the Enterprise host";
}

// Eight threads race into Start on one provider. All must succeed although gh runs once, so the
// threads that lose the race have to wait for the shared outcome and not return early.
TEST_F(ProviderTest, ConcurrentStartsBuildOnce) {
  TempDir bin;
  const std::string runs = (bin.Path() / "runs").string();
  Options o = FakeOptions();
  const std::string gh =
      executable(bin.Path() / "gh", fmt::format("#!/bin/sh\necho x >> {}\necho gho_once\n", runs));
  o.look_path = [gh](std::string_view) -> base::Result<std::string> { return gh; };
  auto p = NewWithOptions(nullptr, std::nullopt, o);
  std::vector<std::thread> threads;
  std::vector<int> ok(8);  // not vector<bool>: its bits share bytes across threads
  for (size_t i = 0; i < ok.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread writes its own element and the vector is never resized, so the writes need no
    // lock.
    threads.emplace_back([&, i] { ok[i] = p->Start(bg()).has_value(); });
  }
  // Joining comes before the checks: it makes the threads' writes to ok visible here and ensures
  // that no gh run is still to come.
  for (auto& t : threads) t.join();
  for (int b : ok) EXPECT_TRUE(b);
  EXPECT_EQ(ReadFile(runs), "x\n");
  EXPECT_EQ(p->Status().State, "running");
}

// GitHub answers 202 while it is still computing a result. The client hands this back as a success
// with accepted set and the body unchanged, leaving it to the caller to ask again.
TEST_F(ProviderTest, AcceptedAnswersAreNotErrors) {
  auto p = TokenProvider();
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r/stats/contributors","status":202,"body":{"note":"computing"}})"));
  ASSERT_OK_AND_ASSIGN(gh::Response res,
                       p->client()->Do(bg(), {.path = "repos/o/r/stats/contributors"}));
  EXPECT_TRUE(res.accepted);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"note":"computing"})");
}

// A token in the map comes before GITHUB_TOKEN. An empty one counts as absent, so in the second
// case "env-tok" is sent and not an empty bearer value.
TEST_F(ProviderTest, TokenSourcesInOrder) {
  struct Case {
    std::string name;
    std::optional<Credentials> creds;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"map wins", Credentials{{"token", "map-tok"}}, "env-tok", "Bearer map-tok"},
      {"empty map token falls through", Credentials{{"token", ""}}, "env-tok", "Bearer env-tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log between cases. Otherwise a case that sent nothing would be judged by the
    // header of the case before it.
    ASSERT_OK(Fake().Reset());
    Options o = FakeOptions();
    o.lookup_env = [env = c.env](std::string_view name) -> std::optional<std::string> {
      return name == "GITHUB_TOKEN" ? env : std::nullopt;
    };
    auto p = NewWithOptions(nullptr, c.creds, o);
    ASSERT_OK(p->Start(bg()));
    Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
    EXPECT_EQ(LastAuthorization(), c.want);
  }
}

// Calls the resolution step directly, so no provider or Start is involved. The token " sp " keeps
// both spaces; app_id is treated differently, as AppModeOnTheProvider shows with " 42 ".
TEST_F(ProviderTest, MapValuesAreTakenUntrimmed) {
  ghConfig c =
      resolveConfig(Credentials{{"token", " sp "}, {"base_url", " https://x "}}, FakeOptions());
  EXPECT_EQ(c.Token, " sp ");
  EXPECT_EQ(c.BaseURL, " https://x ");
}

// The fake logs header names in lower case, hence the spelling of the keys. "tok-1" is the token
// with which TokenProvider() signs in.
TEST_F(ProviderTest, DefaultHeadersOnEveryRequest) {
  auto p = TokenProvider();
  Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["accept"], "application/vnd.github.v3+json");
  EXPECT_EQ(log[0]["headers"]["x-github-api-version"], "2022-11-28");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "kestrova");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
}

// Start accepts such a token, as the value isn't checked there. The refusal comes when the request
// is put together, before anything is sent, because a line break would end the header and begin
// another.
TEST_F(ProviderTest, TokenWithLineBreaksIsNeverSent) {
  // The explicit length of 5 is needed for the last token: built from the bare literal, the string
  // would stop at the NUL and be the harmless "tok".
  for (std::string token :
       {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("tok\0x", 5)}) {
    auto p = NewWithOptions(nullptr, Credentials{{"token", token}}, FakeOptions());
    ASSERT_OK(p->Start(bg()));
    auto r = Call(*p, "github_get_repo", {{"owner", "o"}, {"repo", "r"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "failed to get repo o/r: invalid header value for \"Authorization\"");
  }
  EXPECT_EQ(Requests().size(), 0u);
}

// Stop changes the state but keeps the built client. The same pointer after the second Start shows
// that nothing was rebuilt, so pointers taken before a Stop still match.
TEST_F(ProviderTest, StopThenStartKeepsTheClient) {
  auto p = TokenProvider();
  const auto* client = p->client();
  ASSERT_NE(client, nullptr);
  ASSERT_OK(p->Stop(bg()));
  EXPECT_EQ(p->Status().State, "stopped");
  ASSERT_OK(p->Start(bg()));
  EXPECT_EQ(p->Status().State, "running");
  EXPECT_EQ(p->client(), client);
}

// App settings are checked in Start without contacting GitHub, as the empty log at the end
// confirms.
TEST_F(ProviderTest, ConfigurationRefusals) {
  // A usable key, so that each row that carries it fails for its one bad or absent value and not
  // for the key. A key of white space counts as missing, whereas "junk" gets as far as the PEM
  // parser.
  const std::string key = ReadFile(Fake().AppKeyPKCS1());
  struct Case {
    Credentials creds;
    std::string status;
  } cases[] = {
      {{{"app_id", "0"}, {"private_key", key}, {"org", "o"}}, "app_id must be a positive integer"},
      {{{"app_id", "-3"}, {"private_key", key}, {"org", "o"}}, "app_id must be a positive integer"},
      {{{"app_id", "x"}, {"private_key", key}, {"org", "o"}}, "app_id must be a positive integer"},
      {{{"app_id", "42"}, {"private_key", "  \n"}, {"org", "o"}},
       "private_key is required with app_id"},
      {{{"app_id", "42"}, {"private_key", "junk"}, {"org", "o"}},
       "GitHub App private key is not valid PEM"},
      {{{"app_id", "42"}, {"private_key", key}, {"installation_id", "0"}},
       "installation_id must be a positive integer"},
      {{{"app_id", "42"}, {"private_key", key}}, "GitHub App mode needs installation_id or org"},
      {{{"app_id", "42"}, {"private_key", key}, {"org", ".."}}, "org must not be '.' or '..'"},
  };
  for (const auto& c : cases) {
    auto p = NewWithOptions(nullptr, c.creds, FakeOptions());
    auto st = p->Start(bg());
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().Message(), "GitHub App configuration invalid: " + c.status);
    // The status carries the whole message here, prefix included. That differs from missing
    // credentials, where it is cut at the colon, and from a bad server URL below, where the prefix
    // is left out.
    EXPECT_EQ(p->Status().Error, "GitHub App configuration invalid: " + c.status);
  }
  // "://ghe" has nothing in front of the colon, so parsing fails for want of a scheme even though
  // the token is present.
  auto bad_url =
      NewWithOptions(nullptr, Credentials{{"token", "t"}, {"base_url", "://ghe"}}, FakeOptions());
  auto st = bad_url->Start(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "GitHub Enterprise URL: parse \"://ghe\": missing protocol scheme");
  EXPECT_EQ(bad_url->Status().Error, "parse \"://ghe\": missing protocol scheme");
  EXPECT_EQ(Requests().size(), 0u);
}

// With app_id present the provider acts as the App: the plain token in the map isn't used, and the
// repository request carries a minted "ghs_" token. The PKCS#8 key complements the PKCS#1 key of
// the other App tests.
TEST_F(ProviderTest, AppModeOnTheProvider) {
  const std::string key = ReadFile(Fake().AppKeyPKCS8());
  // Surrounding white space of the id is removed; with both an installation
  // id and an org the id wins and nothing is looked up.
  auto p = NewWithOptions(nullptr,
                          Credentials{{"app_id", " 42 "},
                                      {"private_key", key},
                                      {"installation_id", std::to_string(Fake().InstallationID())},
                                      {"org", "someone-else"},
                                      {"token", "ignored"}},
                          FakeOptions());
  ASSERT_OK(p->Start(bg()));
  auto r = Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  EXPECT_FALSE(r.is_error) << r.text;
  auto log = Requests();
  // One call, two requests: first the minting of an installation token, then the repository
  // request that uses it. An organisation lookup would have added a third.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"],
            fmt::format("/app/installations/{}/access_tokens", Fake().InstallationID()));
  EXPECT_THAT(log[1]["headers"]["authorization"].get<std::string>(),
              ::testing::StartsWith("Bearer ghs_"));

  // A revoked token answers 401, which drops it; the next call mints anew.
  ASSERT_OK(Fake().RevokeTokens());
  r = Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  // The call that meets the 401 fails and isn't repeated with a new token; recovery begins with
  // the call after it.
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, HasSubstr(": 401 Bad credentials"));
  r = Call(*p, "github_get_repo", {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}});
  EXPECT_FALSE(r.is_error) << r.text;
  int mints = 0;
  // The repository reads are GETs, so counting POSTs counts mints: one for the first call and one
  // after the revocation. The comparison adds 0 or 1 per entry.
  for (const auto& e : Requests()) mints += e["method"] == "POST";
  EXPECT_EQ(mints, 2);
}

// With just an org the installation is looked up at the first request, so Start succeeds even
// though nobody installed the App.
TEST_F(ProviderTest, AppFailureReachesTheToolWithMethodAndAddress) {
  auto p = NewWithOptions(nullptr,
                          Credentials{{"app_id", "42"},
                                      {"private_key", ReadFile(Fake().AppKeyPKCS1())},
                                      {"org", "nobody-installed-it"}},
                          FakeOptions());
  ASSERT_OK(p->Start(bg()));
  auto r = Call(*p, "github_get_repo", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_TRUE(r.is_error);
  // The parts run from the outside in: the tool's prefix, the request that couldn't be made, then
  // the cause. "Get" with a quoted address marks a request that failed on the way; an error answer
  // from GitHub itself reads "GET" with the address unquoted.
  EXPECT_EQ(r.text,
            fmt::format("failed to get repo o/r: Get \"{}repos/o/r\": looking up the GitHub "
                        "App installation for org \"nobody-installed-it\": HTTP 404: Not Found",
                        Fake().PublicBase()));
}

// ---- The REST client against the recordings ----------------------------------

TEST_F(ProviderTest, ClientFollowsTheRenameRecordingsRedirects) {
  auto p = TokenProvider();
  const gh::Client& c = *p->client();
  ASSERT_OK_AND_ASSIGN(auto repo,
                       c.DoJSON(bg(), {.path = "repos/octokit-fixture-org/rename-repository"}));
  EXPECT_EQ(repo["id"], 1000);
  // Sent to the old name again, this time with a body, because the redirect of a write must lose
  // neither the method nor the content.
  ASSERT_OK_AND_ASSIGN(
      auto patched,
      c.DoJSON(bg(), {.method = "PATCH",
                      .path = "repos/octokit-fixture-org/rename-repository",
                      .body = json::OrderedValue{{"name", "rename-repository-newname"},
                                                 {"description", "test description"}}}));
  EXPECT_EQ(patched["id"], 1000);
  auto log = Requests();
  // Two calls make four entries: 301 and its GET, then 307 and its PATCH. The token goes along on
  // the second hop because the target is on the same host.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["status"], 301);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["path"], "/repositories/1000");
  EXPECT_EQ(log[2]["status"], 307);
  EXPECT_EQ(log[3]["method"], "PATCH") << "307 repeats the method";
  EXPECT_EQ(log[3]["path"], "/repositories/1000");
  EXPECT_EQ(log[3]["body"], log[2]["body"]) << "and the body";
  EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer tok-1");
}

TEST_F(ProviderTest, ErrorsRecordingAndRateLimitAfterOneRequest) {
  auto p = TokenProvider();
  const gh::Client& c = *p->client();
  auto r = c.DoJSON(bg(), {.method = "POST",
                           .path = "repos/octokit-fixture-org/errors/labels",
                           .body = json::OrderedValue{{"name", "foo"}, {"color", "invalid"}}});
  ASSERT_FALSE(r);
  // Each entry of the answer's error list is printed with its four fields, an absent message
  // staying empty. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(r.error().Message(),
            fmt::format("POST {}repos/octokit-fixture-org/errors/labels: 422 Validation Failed "
                        "[{{Resource:Label Field:color Code:invalid Message:}}]",
                        Fake().PublicBase()));
  ASSERT_NE(gh::AsErrorResponse(r.error()), nullptr);
  EXPECT_EQ(gh::AsErrorResponse(r.error())->status, 422);
  EXPECT_EQ(Requests().size(), 1u);

  // Clears the log, so the count of one at the end refers to the rate-limited call alone.
  ASSERT_OK(Fake().Reset());
  // The reset header is in Unix seconds; 1767225600 comes out as midnight UTC in the message. The
  // remaining count of 0 accompanies the 403.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/r","status":403,"headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":"1767225600"},)"
      R"("body":{"message":"API rate limit exceeded for installation ID 1.","documentation_url":"https://docs.github.com/rest"}})"));
  auto limited = Call(*p, "github_get_repo", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_EQ(limited.text,
            fmt::format("failed to get repo o/r: GET {}repos/o/r: 403 API rate limit exceeded for "
                        "installation ID 1. [rate reset at 2026-01-01T00:00:00Z]",
                        Fake().PublicBase()));
  EXPECT_EQ(Requests().size(), 1u) << "nothing is retried";
}

// The archive request is redirected to another host. The client follows it but leaves out the
// Authorization header, since the token is meant for the API host.
TEST_F(ProviderTest, RedirectsKeepTheCredentialOnTheAPIHost) {
  auto p = TokenProvider();
  ASSERT_OK(Fake().AddFault(fmt::format(
      R"({{"path":"/repos/o/r/tarball/main","status":302,"headers":{{"location":"https://{}/o/r/legacy.tar.gz/main"}}}})",
      Fake().ArchiveHost())));
  ASSERT_OK_AND_ASSIGN(gh::Response res, p->client()->Do(bg(), {.path = "repos/o/r/tarball/main"}));
  // The archive host's answer contains the path it was asked for, so the body proves that the
  // second hop was made and returned.
  EXPECT_EQ(res.body, "archive /o/r/legacy.tar.gz/main");
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(log[1]["host"], "codeload.ghfake.localhost");
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << "no token for the archive host";
}

TEST_F(ProviderTest, RedirectLoopAndOversizedAnswerEndTheRequest) {
  auto p = TokenProvider();
  // The address redirects to itself. Thirty repeats are more than the client will follow, so it is
  // the client's own limit that ends the loop.
  ASSERT_OK(Fake().AddFault(
      R"({"path":"/repos/o/loop","status":302,"headers":{"location":"/repos/o/loop"},"times":30})"));
  auto loop = p->client()->Do(bg(), {.path = "repos/o/loop"});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(),
            fmt::format("Get \"{}repos/o/loop\": stopped after 10 redirects", Fake().PublicBase()));
  // The first request plus ten followed redirects; the eleventh answer is a redirect too and isn't
  // followed.
  EXPECT_EQ(Requests().size(), 11u);

  // One byte above the limit. The status is 200, so the size alone turns the answer into an error.
  ASSERT_OK(Fake().AddFault(fmt::format(R"({{"path":"/repos/o/big","status":200,"body_bytes":{}}})",
                                        gh::kMaxResponseBytes + 1)));
  auto big = Call(*p, "github_get_repo", {{"owner", "o"}, {"repo", "big"}});
  EXPECT_TRUE(big.is_error);
  EXPECT_THAT(big.text, HasSubstr("response body too large"));
}

// Needs neither the fixture nor a Start: the manifest has to be complete on a provider that has
// just been built without credentials.
TEST(ProviderStaticTest, ManifestAndToolOrder) {
  auto p = New(nullptr, std::nullopt);
  embedded::Manifest m = p->Manifest();
  EXPECT_EQ(m.Slug, "github-local");
  EXPECT_EQ(m.Name, "GitHub (Local)");
  EXPECT_EQ(m.Description,
            "Full GitHub API access for repos, issues, PRs, actions, releases, and more");
  EXPECT_EQ(m.URL, "http://127.0.0.1:0/embedded/github-local");
  EXPECT_EQ(m.Provider, "generic");
  EXPECT_EQ(m.Protocol, "mcp");
  EXPECT_EQ(m.Source, "embedded");
  EXPECT_TRUE(m.Public);
  EXPECT_TRUE(m.RequiresAuth);
  EXPECT_EQ(m.Meta.CLIConfig.Type, "local_mcp");
  EXPECT_EQ(m.Deployment.Core, (std::vector<std::string>{"local", "ci", "dev"}));
  EXPECT_EQ(m.Deployment.Trial, (std::vector<std::string>{"local", "ci", "dev"}));
  std::vector<std::string> names;
  for (const auto& t : m.Meta.CLIConfig.Tools) names.push_back(t.Name);
  // The families in the order New registers them.
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "github_list_repos", "github_get_repo", "github_create_repo", "github_delete_repo",
          "github_list_branches", "github_get_branch", "github_create_branch",
          "github_delete_branch",
          // issues
          "github_list_issues", "github_get_issue", "github_create_issue", "github_update_issue",
          "github_list_issue_comments", "github_create_issue_comment",
          // pull requests
          "github_list_pulls", "github_get_pull", "github_create_pull", "github_update_pull",
          "github_merge_pull", "github_list_pull_reviews", "github_create_pull_review",
          "github_list_pull_comments", "github_create_pull_comment", "github_list_pull_files",
          // commits, Actions, then releases
          "github_list_commits", "github_get_commit", "github_compare_commits",
          "github_list_workflows", "github_list_workflow_runs", "github_get_workflow_run",
          "github_list_workflow_run_jobs", "github_download_workflow_logs",
          "github_trigger_workflow", "github_cancel_workflow_run", "github_rerun_workflow",
          "github_list_releases", "github_get_release", "github_create_release",
          "github_delete_release",
          // organisations
          "github_list_orgs", "github_get_org", "github_list_teams", "github_list_team_members",
          // search
          "github_search_repos", "github_search_issues", "github_search_code",
          "github_search_users",
          // gists
          "github_list_gists", "github_get_gist", "github_create_gist", "github_delete_gist",
          // security, checks and branch protection
          "github_list_org_dependabot_alerts", "github_list_check_runs",
          "github_get_combined_status", "github_get_branch_rules", "github_get_branch_protection",
          "github_dismiss_dependabot_alert", "github_dismiss_pull_review",
          "github_update_pull_branch",
          // git data
          "github_get_file_contents", "github_download_tarball", "github_create_commit_on_branch",
          "github_revert_pull", "github_update_ref"}));
  // Reading the manifest must leave the provider as it was built, not started.
  EXPECT_EQ(p->Status().State, "stopped");
}

}  // namespace
}  // namespace kestrova::embedded::github
