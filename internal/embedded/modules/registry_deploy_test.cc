// The catalogue's argocd, docker and terraform skills run through the
// skills runtime against the registry's own providers: terraform on a real
// offline configuration, docker on the fake engine, argocd on the fake
// Argo CD. Shell and filesystem calls go to their real providers; the
// Kubernetes ones get an empty answer.
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/modules/registry.h"
#include "internal/embedded/skills/skills.h"
#include "internal/skills/runtime.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/argocd/cc/fake_argocd.h"
#include "test/dockerengine/cc/fake_engine.h"

namespace kestrova::embedded::modules {
namespace {

namespace testing = lib::testing;
using kestrova::skills::SkillDef;

// Resources a and b are applied in SetUp and c is left out, so the state starts with two of the
// three. That leaves c declared but unmanaged, as the import case needs, and gives the output "a"
// the value "alpha".
constexpr char kConfig[] = R"(resource "terraform_data" "a" { input = "alpha" }
resource "terraform_data" "b" { input = "beta" }
resource "terraform_data" "c" {}
output "a" { value = terraform_data.a.output }
)";

// Routes skill calls to the providers by slug. A slug with no provider gets an empty JSON object
// as a success, not an error, so a skill with Kubernetes steps can still run to its end.
class Dispatcher final : public kestrova::skills::ToolDispatcher {
 public:
  std::map<std::string, std::shared_ptr<EmbeddedProvider>> providers;
  std::vector<std::string> calls;  // "slug/tool"

  base::Result<mcp::CallToolResult> DispatchSkillToolCall(const base::Context& ctx,
                                                          const std::string& slug,
                                                          const std::string& tool,
                                                          mcp::Json args) override {
    // Recorded before the lookup, so calls that get the empty answer are listed as well.
    calls.push_back(slug + "/" + tool);
    auto it = providers.find(slug);
    if (it == providers.end()) return mcp::TextResult("{}");
    return it->second->CallTool(ctx, {.name = tool, .arguments = std::move(args)});
  }
};

// One skill run: its name in the catalogue, the inputs it is given and the check on what came
// back. The check is called only when the answer is a JSON object.
struct Case {
  std::string skill;
  Json inputs;
  // Checks the skill's answer; the calls it made are in `calls`.
  std::function<void(const Json& out, const std::vector<std::string>& calls)> check;
};

// Sets up a terraform directory with applied state, a fake Docker engine and a fake Argo CD, then
// builds and starts five providers against them. The test body fills skills_ before its first Run,
// because SetUp leaves it empty.
class DeploySkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tf_ = dir_.Path() / "infra";
    std::filesystem::create_directories(tf_);
    testing::WriteFile(tf_ / "main.tf", kConfig);
    std::filesystem::create_directories(dir_.Path() / "docker");
    ASSERT_OK_AND_ASSIGN(engine_,
                         test::dockerengine::FakeEngine::Start(dir_.Path() / "docker/docker.sock"));
    // The fake is started with the same token that the argocd row's credentials carry below;
    // change both together.
    ASSERT_OK_AND_ASSIGN(argo_, test::argocd::FakeArgoCD::Start("t0ken"));
    // Commands started from this process inherit these variables, while the docker provider gets
    // the same socket through its credentials. Both routes therefore end at the one fake engine.
    env_.Set("DOCKER_HOST", "unix://" + engine_->Socket());
    env_.Set("DOCKER_CONFIG", (dir_.Path() / "docker").string());

    auto store = NewConfirmationStore(std::chrono::hours(1));
    // Takes the context by value so that it can add the shared confirmation store to each caller's
    // settings. It resolves the row, builds and starts the provider, then registers it under its
    // slug.
    auto build = [&](const std::string& slug, Context c) {
      c.Confirm = store;
      auto d = Resolve(std::string(kRefPrefix) + slug);
      EXPECT_TRUE(d.has_value()) << slug;
      auto p = d->Factory(c);
      EXPECT_TRUE(p->Start(base::Context::Background()).has_value()) << slug;
      dispatcher_->providers[slug] = p;
    };
    build("terraform", {});
    build("docker", {.Credentials = {{"DOCKER_HOST", "unix://" + engine_->Socket()}}});
    const std::string url = argo_->URL();
    // This row gets its credentials from a callback instead of a map. The URL is captured by
    // value, so the callback stays valid after SetUp has returned.
    build("argocd", {.RefreshCredentials = [url] {
            return std::map<std::string, std::string>{{"server", url}, {"token", "t0ken"}};
          }});
    build("shell", {});
    build("filesystem", {.Credentials = {{"allowed_paths", dir_.Path().string()}}});

    // Leaves the state that the terraform cases read. The two targets keep terraform_data.c out of
    // it, and the && chain stops at the first command that fails. Output from init is dropped, so
    // a failure message shows mainly what apply printed.
    auto r = testing::RunCommand("cd '" + tf_.string() +
                                 "' && terraform init -input=false -no-color >/dev/null && "
                                 "terraform apply -auto-approve -input=false -no-color "
                                 "-target=terraform_data.a -target=terraform_data.b");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Runs one skill with a runtime made for that run, over whatever skills_ holds at the time. A
  // failed run, an answer without content and text that does not parse all come back as JSON null,
  // which makes the caller skip the case's check.
  Json Run(const SkillDef& s, const Json& inputs) {
    // Without this a case would also see the calls of the cases before it, and a check that a tool
    // was not called could fail for the wrong reason.
    dispatcher_->calls.clear();
    kestrova::skills::Runtime rt(dispatcher_, skills_);
    auto r = rt.Execute(base::Context::Background(), s, inputs);
    EXPECT_TRUE(r.has_value()) << s.Name << ": " << (r ? "" : r.error().Message());
    if (!r || r->content.empty()) return nullptr;
    EXPECT_FALSE(r->is_error) << s.Name << ": " << r->content[0].text;
    auto j = mcp::ParseJson(r->content[0].text);
    EXPECT_TRUE(j.has_value()) << s.Name << ": " << r->content[0].text;
    return j ? *j : Json();
  }

  testing::ScopedEnv env_{{{"TF_CLI_CONFIG_FILE", std::nullopt}}};
  testing::TempDir dir_;
  std::filesystem::path tf_;
  std::unique_ptr<test::dockerengine::FakeEngine> engine_;
  std::unique_ptr<test::argocd::FakeArgoCD> argo_;
  // Declared after the fakes and the directory, so the fixture lets go of its dispatcher before
  // they are destroyed.
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  std::map<std::string, SkillDef> skills_;
};

// Matches the whole "slug/tool" entry, such as "terraform/init"; a slug or a tool name alone never
// matches.
bool Called(const std::vector<std::string>& calls, const std::string& what) {
  return std::find(calls.begin(), calls.end(), what) != calls.end();
}

// Runs the cases in list order on one shared set of fakes and one terraform directory, so a case
// can depend on what an earlier one left behind: creating the Argo CD application "api" is what
// brings the later health check's total to 3. Keep that in mind when moving or adding a case.
TEST_F(DeploySkillsTest, EveryDeploySkillRunsToAResult) {
  auto loaded = kestrova::skills::LoadSkillsFromFS(skills::Catalogue());
  for (const auto& s : loaded.skills) skills_[s.Name] = s;
  const std::string wd = tf_.string();
  // For skills whose answer is not examined; Run still records a failure if the skill fails or its
  // text is not JSON.
  auto none = [](const Json&, const std::vector<std::string>&) {};
  const std::vector<Case> cases = {
      // terraform
      {"tf-backend-migration",
       {{"working_dir", wd}},
       [](const Json& o, auto& c) {
         EXPECT_TRUE(Called(c, "terraform/init"));
         EXPECT_TRUE(o.contains("migrated")) << o.dump();
       }},
      {"tf-destroy-targeted",
       {{"working_dir", wd}, {"targets", {"terraform_data.b"}}},
       [](const Json& o, auto&) {
         // One target is given, so the first planned change must be its deletion.
         EXPECT_EQ(o["plan"]["changes"][0]["action"], "delete") << o.dump();
       }},
      {"tf-drift-detection",
       {{"working_dir", wd}},
       [](const Json& o, auto&) { EXPECT_EQ(o["outputs"]["outputs"]["a"]["value"], "alpha"); }},
      {"tf-force-replace",
       {{"working_dir", wd}, {"address", "terraform_data.a"}},
       [](const Json& o, auto&) {
         // Each change is compared as a whole object, so an added or missing field breaks the
         // match, while further changes in the list are allowed.
         EXPECT_THAT(o["plan"]["changes"],
                     ::testing::Contains(Json({{"action", "replace"},
                                               {"address", "terraform_data.a"},
                                               {"resource_type", "terraform_data"}})))
             << o.dump();
       }},
      {"tf-import-resource",
       {{"working_dir", wd}, {"address", "terraform_data.c"}, {"id", "c-1"}},
       [](const Json& o, auto&) {
         // Works because c is in the configuration but SetUp never applied it, so its address is
         // still free in the state.
         EXPECT_EQ(o["imported"]["address"], "terraform_data.c") << o.dump();
       }},
      {"tf-init-upgrade",
       {{"working_dir", wd}},
       [](const Json& o, auto&) {
         EXPECT_THAT(o["init"]["output"].get<std::string>(), ::testing::HasSubstr("initialized"));
       }},
      {"tf-module-scaffold",
       {{"path", (dir_.Path() / "modules/net").string()}},
       [&](const Json& o, auto&) {
         EXPECT_EQ(o["files"].size(), 5u) << o.dump();
         // The answer's file count is backed by a look at the disk, which shows the scaffold was
         // written and not merely described.
         EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "modules/net/versions.tf"));
       }},
      {"tf-output-query",
       {{"working_dir", wd}, {"name", "a"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["outputs"]["output"]["value"], "alpha"); }},
      {"tf-plan-apply",
       {{"working_dir", wd}},
       [&](const Json& o, auto&) {
         EXPECT_EQ(o["plan_file"], "kestrova.tfplan");
         // The answer gives a bare file name; the plan itself lands in the working directory.
         EXPECT_TRUE(std::filesystem::exists(tf_ / "kestrova.tfplan"));
       }},
      {"tf-state-list-show",
       {{"working_dir", wd}},
       [](const Json& o, auto&) {
         EXPECT_THAT(o["resources"]["resources"], ::testing::Contains("terraform_data.a"));
       }},
      {"tf-state-move",
       {{"working_dir", wd}, {"source", "terraform_data.b"}, {"destination", "terraform_data.d"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["dry_run"], true) << o.dump(); }},
      {"tf-state-remove",
       {{"working_dir", wd}, {"address", "terraform_data.a"}},
       [](const Json& o, auto& c) {
         EXPECT_EQ(o["resource"]["resource"]["values"]["input"], "alpha") << o.dump();
         // Only the address is given, with no confirmation, so the skill may show the resource but
         // must stop before removing it.
         EXPECT_FALSE(Called(c, "terraform/remove_from_state"));
       }},
      {"tf-validate-fmt", {{"working_dir", wd}}, none},
      {"tf-workspace-management",
       {{"working_dir", wd}},
       [](const Json& o, auto&) { EXPECT_EQ(o["result"]["current"], "default"); }},
      // docker
      {"docker-compose-lifecycle", {{"working_dir", dir_.Path().string()}}, none},
      {"docker-compose-networking",
       {},
       [](const Json& o, auto&) { EXPECT_EQ(o["networks"].size(), 3u) << o.dump(); }},
      {"docker-compose-override", {{"working_dir", dir_.Path().string()}}, none},
      {"docker-container-inspect",
       {{"container", "web"}},
       [](const Json& o, auto&) {
         EXPECT_EQ(o["state"]["status"], "running");
         EXPECT_THAT(o["logs"]["stdout"].get<std::string>(), ::testing::HasSubstr("GET /api"));
       }},
      {"docker-container-logs",
       {{"container", "db"}},
       [](const Json& o, auto&) {
         // The message must be in the stderr field, which shows that the two streams are kept
         // apart.
         EXPECT_THAT(o["logs"]["stderr"].get<std::string>(),
                     ::testing::HasSubstr("FATAL: data directory missing"));
       }},
      {"docker-disk-usage-audit",
       {},
       [](const Json& o, auto&) { EXPECT_EQ(o["images"].size(), 2u); }},
      {"docker-healthcheck-config",
       {{"container", "web"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["configured"], "no health check configured"); }},
      {"docker-image-build",
       {{"tag", "app:2.0"}, {"context", dir_.Path().string()}},
       [](const Json& o, auto&) { EXPECT_EQ(o["images"].size(), 2u); }},
      {"docker-image-scan", {{"image", "nginx:1.25"}}, none},
      {"docker-image-tag-push",
       {{"source", "app:1.0"}, {"target", "registry.example.com/team/app:1.0"}},
       [](const Json& o, auto&) {
         EXPECT_EQ(o["tagged"]["tagged"], true);
         // A SHA-256 digest has 64 hex digits, hence the repeated character.
         EXPECT_EQ(o["pushed"]["digest"], "sha256:" + std::string(64, 'd')) << o.dump();
       }},
      {"docker-system-prune",
       {},
       [](const Json& o, auto&) {
         // The inputs are empty, so confirm is unset and the skill must only report.
         EXPECT_EQ(o["pruned"], "report only; set confirm to true to prune");
       }},
      {"docker-volume-management",
       {{"action", "create"}, {"name", "cache"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["result"]["Name"], "cache"); }},
      // argocd
      {"argocd-app-create",
       {{"name", "api"},
        {"repo_url", "https://git.example.com/x"},
        {"path", "api"},
        {"dest_namespace", "api"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["app"]["metadata"]["name"], "api") << o.dump(); }},
      {"argocd-app-diff",
       {{"name", "payments"}},
       [](const Json& o, auto&) {
         EXPECT_EQ(o["status"]["sync"], "OutOfSync");
         EXPECT_EQ(o["manifests"]["manifests"].size(), 3u);
       }},
      {"argocd-app-hard-refresh",
       {{"name", "guestbook"}},
       [](const Json&, auto& c) { EXPECT_TRUE(Called(c, "shell/shell_exec")); }},
      {"argocd-app-health-check",
       {},
       [](const Json& o, auto&) {
         // Created above: "api", not yet synced, also needs attention.
         EXPECT_EQ(o["total"], 3);
         // Tested with Contains because "api" is in the list too; an exact comparison would have
         // to name both applications.
         EXPECT_THAT(o["unhealthy"],
                     ::testing::Contains(Json(
                         {{"health", "Degraded"}, {"name", "payments"}, {"sync", "OutOfSync"}})));
       }},
      {"argocd-app-rollback",
       {{"name", "guestbook"}, {"id", 1}},
       [](const Json& o, auto&) {
         EXPECT_EQ(o["history"].size(), 2u);
         // History entry 1 stands for revision aaa111 in the fake, so the message shows that the
         // id was turned into the right revision.
         EXPECT_EQ(o["rollback"]["status"]["operationState"]["message"], "rolling back to aaa111");
       }},
      {"argocd-app-sync",
       {{"name", "guestbook"}},
       [](const Json& o, auto&) {
         EXPECT_EQ(o["sync"]["status"]["operationState"]["phase"], "Running") << o.dump();
       }},
      {"argocd-appset-manage", {}, none},
      {"argocd-auto-sync-toggle", {{"name", "guestbook"}, {"enabled", true}}, none},
      {"argocd-progressive-sync",
       {{"name", "shop"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["generated"]["items"].size(), 1u) << o.dump(); }},
      {"argocd-project-management",
       {{"name", "default"}},
       [](const Json& o, auto&) { EXPECT_EQ(o["unrestricted"], true); }},
      {"argocd-repo-credentials",
       {},
       [](const Json& o, auto&) { EXPECT_EQ(o["repos"]["items"].size(), 1u); }},
      {"argocd-sync-waves-setup",
       {{"name", "guestbook"}},
       [](const Json& o, auto&) {
         // A failed ASSERT inside a lambda returns from the lambda only. It protects the indexing
         // below, and the remaining cases still run.
         ASSERT_EQ(o["waves"].size(), 3u) << o.dump();
         // The list follows sync order: the PreSync phase comes first and the highest wave last.
         EXPECT_EQ(o["waves"][0]["phase"], "PreSync");
         EXPECT_EQ(o["waves"][2]["wave"], 1);
       }},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill);
    auto it = skills_.find(c.skill);
    // Ends the whole test, since the iterator is dereferenced below and a misspelt or removed
    // skill has nothing to run.
    ASSERT_NE(it, skills_.end());
    covered.insert(c.skill);
    Json out = Run(it->second, c.inputs);
    // Run gives null after a failure it has already recorded, and indexing into that would only
    // add noise. The skill counts as covered by then, so it is not reported a second time below.
    if (!out.is_object()) continue;
    c.check(out, dispatcher_->calls);
  }
  // The reverse check: a skill added to one of these three folders fails the test until it has a
  // case above. The folder is the path up to its first slash, so "docker/x" gives "docker".
  for (const auto& s : loaded.skills) {
    const std::string folder = s.SourcePath.substr(0, s.SourcePath.find('/'));
    if (folder == "argocd" || folder == "docker" || folder == "terraform") {
      EXPECT_TRUE(covered.contains(s.Name)) << s.Name << " is not run here";
    }
  }
}

// The four rows' manifests, built from an empty context: nothing is read or
// started to build them.
TEST(DeployRows, NamesKindsAndAuth) {
  struct Row {
    std::string slug, name, kind;
    bool auth;
  };
  // Only argocd declares that it needs authentication, and even that row must build its manifest
  // without credentials.
  const std::vector<Row> rows = {{"argocd", "ArgoCD", "custom", true},
                                 {"aws", "AWS CLI", "custom", false},
                                 {"docker", "Docker", "generic", false},
                                 {"terraform", "Terraform", "generic", false}};
  for (const Row& r : rows) {
    auto d = Resolve(std::string(kRefPrefix) + r.slug);
    ASSERT_TRUE(d.has_value()) << r.slug;
    // An internal-only row would be left out of Providers().
    EXPECT_FALSE(d->InternalOnly);
    auto p = d->Factory(Context{});
    embedded::Manifest m = p->Manifest();
    EXPECT_EQ(m.Name, r.name);
    EXPECT_EQ(m.Provider, r.kind) << r.slug;
    EXPECT_EQ(m.RequiresAuth, r.auth) << r.slug;
    // Shows that the factory only builds the provider; starting it is a separate step.
    EXPECT_EQ(p->Status().State, "stopped");
  }
}

}  // namespace
}  // namespace kestrova::embedded::modules
