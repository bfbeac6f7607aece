// The argocd tools against the fake Argo CD API, and argocd-mcp (a real
// client of that API) reading the same fake.
#include "internal/embedded/argocd/argocd.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/argocd/cc/fake_argocd.h"

namespace kestrova::embedded::argocd {
namespace {

namespace testing = lib::testing;
using test::argocd::FakeArgoCD;
using ::testing::HasSubstr;

constexpr char kToken[] = "t0ken";

struct Called {
  bool is_error = false;
  std::string text;
  Json json;
};

Called CallOn(ArgoCDProvider& p, const std::string& tool, Json args) {
  auto r = p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
  EXPECT_TRUE(r.has_value());
  if (!r.has_value() || r->content.empty()) return {.is_error = true};
  Called c{.is_error = r->is_error, .text = r->content[0].text};
  if (auto j = mcp::ParseJson(c.text)) c.json = *j;
  return c;
}

class FakeAccessor final : public SecretAccessor {
 public:
  base::Result<std::string> AccessSecret(const base::Context&, const std::string& ref) override {
    ++reads;
    if (ref == "projects/p/secrets/argocd-token") return std::string(kToken);
    return base::Fail("secret " + ref + " not found");
  }
  std::atomic<int> reads = 0;
};

class ArgoCDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(argo_, FakeArgoCD::Start(kToken));
    creds_ = {{"server", argo_->URL()}, {"token", kToken}};
    provider_ = New(
        NewConfirmationStore(std::chrono::hours(1)),
        [this] {
          ++refreshes_;
          return creds_;
        },
        accessor_);
  }
  Called Call(const std::string& tool, Json args = Json::object()) {
    return CallOn(*provider_, tool, std::move(args));
  }

  std::unique_ptr<FakeArgoCD> argo_;
  Credentials creds_;
  std::atomic<int> refreshes_ = 0;
  std::shared_ptr<FakeAccessor> accessor_ = std::make_shared<FakeAccessor>();
  std::shared_ptr<ArgoCDProvider> provider_;
};

TEST_F(ArgoCDTest, ConstructionReadsNoCredentials) {
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(accessor_->reads, 0);
  EXPECT_TRUE(argo_->Requests().empty());
  EXPECT_EQ(provider_->Status().State, "stopped");
  ASSERT_FALSE(Call("argocd_list_projects").is_error);
  EXPECT_EQ(refreshes_, 1) << "the refresher is asked at each call";
}

TEST_F(ArgoCDTest, ApplicationsGetListSyncRollbackAndManifests) {
  Called list = Call("argocd_list_applications");
  ASSERT_FALSE(list.is_error) << list.text;
  ASSERT_EQ(list.json["items"].size(), 2u);
  Called byProject = Call("argocd_list_applications", {{"project", "payments"}});
  ASSERT_EQ(byProject.json["items"].size(), 1u);
  EXPECT_EQ(byProject.json["items"][0]["metadata"]["name"], "payments");
  Called bySet = Call("argocd_list_applications",
                      {{"selector", "argocd.argoproj.io/application-set-name=shop"}});
  ASSERT_EQ(bySet.json["items"].size(), 1u);

  Called get = Call("argocd_get_application", {{"name", "guestbook"}});
  ASSERT_FALSE(get.is_error) << get.text;
  EXPECT_EQ(get.json["status"]["health"]["status"], "Healthy");
  EXPECT_EQ(get.json["status"]["history"].size(), 2u);
  Called missing = Call("argocd_get_application", {{"name", "nope"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "argo cd: applications.argoproj.io \"nope\" not found (HTTP 404)");

  Called sync = Call("argocd_sync_application",
                     {{"name", "guestbook"}, {"revision", "abc123"}, {"prune", true}});
  ASSERT_FALSE(sync.is_error) << sync.text;
  EXPECT_EQ(sync.json["status"]["operationState"]["phase"], "Running");
  EXPECT_EQ(
      argo_->Requests().back(),
      R"(POST /api/v1/applications/guestbook/sync {"prune":true,"dryRun":false,"revision":"abc123"})");

  Called rollback = Call("argocd_rollback_application", {{"name", "guestbook"}, {"id", 1}});
  ASSERT_FALSE(rollback.is_error) << rollback.text;
  EXPECT_EQ(rollback.json["status"]["operationState"]["message"], "rolling back to aaa111");
  Called asText = Call("argocd_rollback_application", {{"name", "guestbook"}, {"id", "2"}});
  EXPECT_FALSE(asText.is_error) << asText.text;
  Called unknown = Call("argocd_rollback_application", {{"name", "guestbook"}, {"id", 9}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_THAT(unknown.text, HasSubstr("does not have deployment with id 9"));
  Called badId = Call("argocd_rollback_application", {{"name", "guestbook"}, {"id", "two"}});
  EXPECT_EQ(badId.text, "argument id must be a history id (a whole number)");

  Called manifests = Call("argocd_get_application_manifests", {{"name", "guestbook"}});
  ASSERT_FALSE(manifests.is_error) << manifests.text;
  ASSERT_EQ(manifests.json["manifests"].size(), 3u);
  EXPECT_EQ(manifests.json["manifests"][1]["metadata"]["annotations"]["argocd.argoproj.io/hook"],
            "PreSync");
}

TEST_F(ArgoCDTest, CreateProjectsAndRepositories) {
  Called created = Call("argocd_create_application", {{"name", "api"},
                                                      {"repo_url", "https://git.example.com/x"},
                                                      {"path", "api"},
                                                      {"dest_namespace", "api"}});
  ASSERT_FALSE(created.is_error) << created.text;
  EXPECT_EQ(created.json["spec"]["project"], "default");
  EXPECT_EQ(created.json["spec"]["source"]["targetRevision"], "HEAD");
  EXPECT_EQ(created.json["spec"]["destination"]["server"], "https://kubernetes.default.svc");
  EXPECT_EQ(Call("argocd_list_applications").json["items"].size(), 3u);

  Called project = Call("argocd_get_project", {{"name", "payments"}});
  EXPECT_EQ(project.json["spec"]["sourceRepos"], Json({"https://git.example.com/deploy.git"}));
  EXPECT_EQ(Call("argocd_list_projects").json["items"].size(), 2u);

  ASSERT_FALSE(
      Call("argocd_add_repo", {{"repo_url", "https://charts.example.com"}, {"type", "helm"}})
          .is_error);
  Called repos = Call("argocd_list_repos");
  ASSERT_EQ(repos.json["items"].size(), 2u);
  EXPECT_EQ(repos.json["items"][1]["type"], "helm");
  EXPECT_EQ(Call("argocd_add_repo", {{"repo_url", "x"}, {"type", "oci"}}).text,
            "argument type must be git or helm");
}

// argocd-mcp, a real client of the API, reads the fake as we do.
TEST_F(ArgoCDTest, RealClientAgrees) {
  // Read before the client's sync changes the application.
  const Json ourApp = Call("argocd_get_application", {{"name", "guestbook"}}).json;
  const Json ourProject = Call("argocd_get_project", {{"name", "payments"}}).json;
  const std::string script = (testing::SourceDir() / "test/argocd/check_client.mjs").string();
  auto run = testing::RunCommand("node '" + script + "' '" + argo_->URL() + "' " + kToken);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_OK_AND_ASSIGN(Json theirs, mcp::ParseJson(run.out));

  std::vector<std::string> names;
  for (const Json& a : theirs["list"]["items"]) names.push_back(a["metadata"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"guestbook", "payments"}));
  ASSERT_EQ(theirs["search"]["items"].size(), 1u);
  EXPECT_EQ(theirs["get"], ourApp);
  EXPECT_EQ(theirs["project"], ourProject);
  EXPECT_TRUE(theirs["missing"].contains("error") || theirs["missing"].contains("message"))
      << theirs["missing"].dump();
  // Both clients send the same sync request.
  std::vector<std::string> syncs;
  for (const std::string& r : argo_->Requests())
    if (r.starts_with("POST /api/v1/applications/guestbook/sync")) syncs.push_back(r);
  ASSERT_EQ(syncs.size(), 1u);
  Json theirBody = *mcp::ParseJson(syncs[0].substr(syncs[0].find(' ', 5) + 1));
  ASSERT_FALSE(Call("argocd_sync_application",
                    {{"name", "guestbook"}, {"revision", "abc123"}, {"prune", true}})
                   .is_error);
  const std::string ours = argo_->Requests().back();
  Json ourBody = *mcp::ParseJson(ours.substr(ours.find(' ', 5) + 1));
  EXPECT_EQ(ourBody["revision"], theirBody["revision"]);
  EXPECT_EQ(ourBody["prune"], theirBody["prune"]);
  EXPECT_EQ(theirs["sync"]["status"]["operationState"]["phase"], "Running");
}

TEST_F(ArgoCDTest, TokenProblemsAreClearAndNeverRetried) {
  creds_ = {{"server", argo_->URL()}};
  Called none = Call("argocd_list_applications");
  EXPECT_TRUE(none.is_error);
  EXPECT_THAT(none.text, HasSubstr("no Argo CD token"));
  EXPECT_TRUE(argo_->Requests().empty());

  creds_ = {{"server", argo_->URL()}, {"token", "stale"}};
  Called rejected = Call("argocd_get_application", {{"name", "guestbook"}});
  EXPECT_TRUE(rejected.is_error);
  EXPECT_EQ(rejected.text,
            "Argo CD rejected the token (HTTP 401): no session information; sign in again or "
            "renew the token");
  EXPECT_EQ(argo_->Requests().size(), 1u) << "a 401 is not retried";

  creds_ = {{"server", argo_->URL()}, {"token_ref", "projects/p/secrets/argocd-token"}};
  EXPECT_FALSE(Call("argocd_list_projects").is_error);
  EXPECT_EQ(accessor_->reads, 1);
  creds_ = {{"server", argo_->URL()}, {"token_ref", "projects/p/secrets/gone"}};
  EXPECT_THAT(Call("argocd_list_projects").text,
              HasSubstr("read the Argo CD token: secret projects/p/secrets/gone not found"));
}

TEST_F(ArgoCDTest, RefusesUnsafeServersNamesAndContexts) {
  creds_ = {{"server", "http://argocd.example.com"}, {"token", kToken}};
  EXPECT_EQ(Call("argocd_list_projects").text,
            "refusing to send the Argo CD token over plain http to \"argocd.example.com\"; use "
            "https");
  creds_ = {{"server", argo_->URL()}, {"token", kToken}};
  for (std::string bad : {"../projects/default", "guestbook?refresh=hard", "Guestbook", "-x"}) {
    Called r = Call("argocd_get_application", {{"name", bad}});
    EXPECT_TRUE(r.is_error) << bad;
    EXPECT_THAT(r.text, HasSubstr("is not an Argo CD name")) << bad;
  }
  Called other = Call("argocd_list_applications", {{"argocd_context", "prod"}});
  EXPECT_EQ(other.text, "argocd context \"prod\" is not configured for this installation");
  EXPECT_TRUE(argo_->Requests().empty());
  creds_["context"] = "prod";
  EXPECT_FALSE(Call("argocd_list_applications", {{"argocd_context", "prod"}}).is_error);
}

TEST(ArgoCDEndpoint, ServerForms) {
  FakeAccessor accessor;
  auto ep = ResolveEndpoint(base::Context::Background(),
                            {{"server", "argocd.example.com/"}, {"token", "t"}}, &accessor);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->base, "https://argocd.example.com");
  EXPECT_FALSE(ep->insecure);
  EXPECT_FALSE(ResolveEndpoint(base::Context::Background(), {{"token", "t"}}, &accessor));
  EXPECT_FALSE(ResolveEndpoint(base::Context::Background(), {{"server", "ftp://x"}, {"token", "t"}},
                               &accessor));
  auto local = ResolveEndpoint(
      base::Context::Background(),
      {{"server", "http://localhost:8080"}, {"token", "t"}, {"insecure", "true"}}, &accessor);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->insecure);
  EXPECT_FALSE(ResolveEndpoint(base::Context::Background(),
                               {{"server", "argocd.example.com"}, {"token_ref", "r"}}, nullptr));
}

// Plain http carries the token only to loopback, judged on the host libcurl
// connects to: user information before a loopback-looking part, or any at
// all, is refused.
TEST(ArgoCDEndpoint, PlainHttpOnlyToTheLoopbackHostCurlConnectsTo) {
  FakeAccessor accessor;
  const std::string plain = "refusing to send the Argo CD token over plain http to ";
  struct Case {
    std::string server;
    std::string refusal;  // a part of the text; "" when admitted
  } cases[] = {
      {"http://127.0.0.1:80@evil.example", "holds user information"},
      {"http://127.0.0.1@evil.example", "holds user information"},
      {"http://user:pw@127.0.0.1:8080", "holds user information"},
      {"https://token@argocd.example.com", "holds user information"},
      {"http://localhost:8080@evil.example:80", "holds user information"},
      {"http://evil.example#@127.0.0.1", plain + "\"evil.example\""},
      {"http://evil.example?@127.0.0.1", plain + "\"evil.example\""},
      {"http://127.0.0.1.evil.example", plain + "\"127.0.0.1.evil.example\""},
      {"http://localhost.evil.example:8080", plain + "\"localhost.evil.example\""},
      {"http://[::1].evil.example", "is not a usable URL"},
      {"HTTP://argocd.example.com", plain + "\"argocd.example.com\""},
      {"http://127.0.0.1:8080", ""},
      {"http://LOCALHOST:8080/", ""},
      {"http://[::1]:8080", ""},
      {"http://2130706433:8080", ""},
      {"https://argocd.example.com", ""},
  };
  for (const Case& c : cases) {
    auto ep = ResolveEndpoint(base::Context::Background(), {{"server", c.server}, {"token", "t"}},
                              &accessor);
    if (c.refusal.empty()) {
      EXPECT_TRUE(ep.has_value()) << c.server << ": " << ep.error().Message();
      continue;
    }
    ASSERT_FALSE(ep.has_value()) << c.server;
    EXPECT_THAT(ep.error().Message(), HasSubstr(c.refusal)) << c.server;
  }
}

TEST_F(ArgoCDTest, ToolFlags) {
  std::map<std::string, std::pair<bool, bool>> flags;
  for (const ToolDef& t : provider_->Tools()) flags[t.Name] = {t.Destructive, t.ReadOnly};
  EXPECT_EQ(flags, (std::map<std::string, std::pair<bool, bool>>{
                       {"argocd_list_applications", {false, true}},
                       {"argocd_get_application", {false, true}},
                       {"argocd_create_application", {true, false}},
                       {"argocd_sync_application", {true, false}},
                       {"argocd_rollback_application", {true, false}},
                       {"argocd_get_application_manifests", {false, true}},
                       {"argocd_get_project", {false, true}},
                       {"argocd_list_projects", {false, true}},
                       {"argocd_list_repos", {false, true}},
                       {"argocd_add_repo", {true, false}},
                   }));
}

}  // namespace
}  // namespace kestrova::embedded::argocd
