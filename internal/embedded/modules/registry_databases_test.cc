// The database rows: postgresql takes the installation's configuration (a
// real server), cnpg the cluster credentials (the fake API server), and
// every cnpg skill of the catalogue runs through the skills runtime on the
// providers these rows build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/cnpg/cnpg_fixture.h"
#include "internal/embedded/modules/registry.h"
#include "internal/embedded/postgresql/testserver.h"
#include "internal/embedded/skills/skills.h"
#include "internal/skills/skill.h"
#include "internal/skills/runtime.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::modules {
namespace {

namespace json = ::kestrova::lib::json;

using lib::base::Result;
using ::testing::HasSubstr;

// Looks a row up by its full reference, so "cnpg" becomes "com.kestrova.cli.cnpg", and hands ctx
// to the row's factory. An unknown slug records a test failure and gives null.
std::shared_ptr<EmbeddedProvider> Build(const std::string& slug, const modules::Context& ctx) {
  auto d = Resolve(std::string(kRefPrefix) + slug);
  EXPECT_TRUE(d.has_value()) << slug;
  return d ? d->Factory(ctx) : nullptr;
}

// Calls a tool on the provider directly, without the skills runtime. A failed Result and a result
// marked is_error are both test failures here and both give JSON null, so a test that expects a
// refusal must use CallTool itself.
json::Value CallJSON(EmbeddedProvider& p, const std::string& tool, const Json& args) {
  auto r = p.CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
  if (!r || r->is_error) {
    // The reason sits in a different place for each kind of failure: a tool error carries it in
    // its first content item, a failed Result in its error.
    ADD_FAILURE() << tool << ": " << (r ? r->content.at(0).text : r.error().Message());
    return nullptr;
  }
  return json::Value::parse(r->content.at(0).text);
}

TEST(DatabaseRowsTest, PostgreSQLTakesTheConfiguration) {
  ASSERT_OK_AND_ASSIGN(auto pg, postgresql::TestServer::Start());
  auto p = Build(
      "postgresql",
      {.Configuration = {
           {"read_url", pg->URL("postgres", postgresql::TestServer::kPassword, "postgres")}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Slug(), "postgresql");
  EXPECT_EQ(p->Manifest().Name, "PostgreSQL");
  json::Value r = CallJSON(*p, "query", {{"sql", "SELECT current_user AS u"}});
  // Each row is an array of column values, so one row with one column is an array within an array.
  EXPECT_EQ(r["rows"], json::Value::parse(R"([["postgres"]])"));
  // No configuration: a clear refusal, no connection tried.
  auto bare = Build("postgresql", {});
  auto none = bare->CallTool(lib::base::Context::Background(),
                             {.name = "query", .arguments = {{"sql", "SELECT 1"}}});
  // The refusal arrives as a successful Result whose is_error is set, not as a failed Result. The
  // ASSERT must come first because the next lines dereference it.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_error);
  EXPECT_EQ(none->content.at(0).text, "read_url is not configured for this database");
}

// Stands between the skills runtime and the providers: the runtime names a slug and a tool, and
// the call goes to the provider added under that slug.
class Dispatcher final : public kestrova::skills::ToolDispatcher {
 public:
  // Adding a slug a second time replaces its provider.
  void Add(const std::string& slug, std::shared_ptr<EmbeddedProvider> p) { providers_[slug] = p; }
  Result<mcp::CallToolResult> DispatchSkillToolCall(const lib::base::Context& ctx,
                                                    const std::string& slug,
                                                    const std::string& tool, Json args) override {
    auto it = providers_.find(slug);
    if (it == providers_.end()) return lib::base::Fail("no provider " + slug);
    // Recorded only after the lookup succeeds, so a call to an unknown slug fails without leaving
    // an entry.
    calls.push_back(slug + "/" + tool);
    return it->second->CallTool(ctx, {.name = tool, .arguments = std::move(args)});
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, std::shared_ptr<EmbeddedProvider>> providers_;
};

// Gives each test its own seeded fake cluster, with cluster "pg" in namespace "db", and a runtime
// over the whole catalogue. GoogleTest builds a new fixture object for every test, so what one
// test changes in the cluster is not seen by the next; steps within one test do share it.
class CNPGSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = cnpg::CNPGFixture::Start(dir_.Path());
    // A fatal failure in SetUp keeps the test body from running, so tests may use f_ and rt_
    // without checking them for null.
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    f_ = std::move(*f);
    ASSERT_OK(f_->Seed());
    // The cnpg and kubernetes rows get the same kubeconfig, so a change made through one is
    // visible through the other. The shell row gets no credentials; its commands inherit
    // KUBECONFIG from env_.
    const std::map<std::string, std::string> creds = {{"kubeconfig_inline", f_->Kubeconfig()}};
    cnpg_ = Build("cnpg",
                  {.Confirm = NewConfirmationStore(std::chrono::hours(1)), .Credentials = creds});
    d_->Add("cnpg", cnpg_);
    d_->Add("kubernetes", Build("kubernetes", {.Credentials = creds}));
    d_->Add("shell", Build("shell", {}));
    auto loaded = kestrova::skills::LoadSkillsFromFS(skills::Catalogue());
    for (const auto& s : loaded.skills) all_[s.Name] = s;
    // Built last, when every provider has been added and all_ is filled.
    rt_ = std::make_unique<kestrova::skills::Runtime>(d_, all_);
  }
  // Runs one skill and returns its parsed answer. A name absent from the catalogue makes at()
  // throw. Failures are recorded with the skill's name and give JSON null, while a result marked
  // is_error is recorded but still parsed, so the caller's own checks run too.
  json::Value Run(const std::string& skill, const Json& in) {
    auto r = rt_->Execute(lib::base::Context::Background(), all_.at(skill), in);
    if (!r) {
      ADD_FAILURE() << skill << ": " << r.error().Message();
      return nullptr;
    }
    EXPECT_FALSE(r->is_error) << skill << ": " << r->content.at(0).text;
    auto v = json::Parse(r->content.at(0).text);
    EXPECT_TRUE(v.has_value()) << skill << ": " << r->content.at(0).text;
    return v ? *v : json::Value();
  }

  lib::testing::TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order and this one reads
  // dir_.Path(). Destruction runs in reverse, so the fake and the environment setting go before
  // the directory does.
  lib::testing::ScopedEnv env_{{{"KUBECONFIG", (dir_.Path() / "kubeconfig").string()}}};
  std::unique_ptr<cnpg::CNPGFixture> f_;
  std::shared_ptr<EmbeddedProvider> cnpg_;
  std::shared_ptr<Dispatcher> d_ = std::make_shared<Dispatcher>();
  std::map<std::string, kestrova::skills::SkillDef> all_;
  std::unique_ptr<kestrova::skills::Runtime> rt_;
};

// Answers every reference with the same value and keeps the references in the order they were
// asked for, so a test can tell which secret was read and how many times.
class RecordingAccessor final : public SecretAccessor {
 public:
  explicit RecordingAccessor(std::string value) : value_(std::move(value)) {}
  Result<std::string> AccessSecret(const lib::base::Context&, const std::string& ref) override {
    refs.push_back(ref);
    return value_;
  }
  std::vector<std::string> refs;

 private:
  std::string value_;
};

// The rows as the manifest tells them, and the cnpg row's accessor: a
// kubeconfig named by a secret reference is read through it.
TEST_F(CNPGSkillsTest, RowsDescribeThemselvesAndPassTheAccessor) {
  for (const auto& [slug, name] :
       {std::pair{"cnpg", "CloudNative-PG"}, {"postgresql", "PostgreSQL"}}) {
    auto m = Build(slug, {})->Manifest();
    EXPECT_EQ(m.Name, name);
    EXPECT_EQ(m.Provider, "custom");
    EXPECT_FALSE(m.RequiresAuth);
  }
  auto accessor = std::make_shared<RecordingAccessor>(f_->Kubeconfig());
  auto p = Build("cnpg", {.Credentials = {{"gcp_secret_ref", "projects/p/secrets/kc/versions/1"}},
                          .Accessor = accessor});
  json::Value list = CallJSON(*p, "list_clusters", {{"namespace", "db"}});
  EXPECT_EQ(list["count"], 1);
  // The fixture also sets KUBECONFIG, so the right count alone would not show where the kubeconfig
  // came from. The recorded list does, and comparing it whole also requires that the secret was
  // read exactly once.
  EXPECT_EQ(accessor->refs, std::vector<std::string>{"projects/p/secrets/kc/versions/1"});
}

TEST_F(CNPGSkillsTest, StatusSkillsReadTheCluster) {
  const Json pg = {{"name", "pg"}, {"namespace", "db"}};
  // The inputs choose the shape of the answer: with a namespace alone the skill lists under
  // "clusters", and with a name added it reports that one cluster under "status".
  json::Value list = Run("cnpg-cluster-status", {{"namespace", "db"}});
  EXPECT_EQ(list["clusters"]["count"], 1) << list.dump();
  json::Value st = Run("cnpg-cluster-status", pg);
  EXPECT_EQ(st["status"]["currentPrimary"], "pg-1") << st.dump();

  json::Value health = Run("oncall-db-health", {{"namespace", "db"}});
  // A healthy namespace must give an empty array, not null or a missing key; either of those would
  // compare unequal.
  EXPECT_EQ(health["unhealthy"], json::Value::array()) << health.dump();
  EXPECT_EQ(health["clusters"]["clusters"][0]["name"], "pg");

  json::Value wal = Run("cnpg-wal-archiving-check", pg);
  EXPECT_EQ(wal["archiving"]["condition"]["status"], "True") << wal.dump();
  EXPECT_EQ(wal["status"]["phase"], "Cluster in healthy state");

  json::Value mon = Run("cnpg-monitoring-setup", pg);
  // When the cluster has no monitoring section the skill puts a sentence where the section would
  // be.
  EXPECT_EQ(mon["monitoring"], "no monitoring section") << mon.dump();
  EXPECT_TRUE(mon["pod_monitors"].is_object()) << mon.dump();

  json::Value pool = Run("cnpg-connection-pooling", {{"namespace", "db"}});
  EXPECT_TRUE(pool["result"].is_object()) << pool.dump();
}

// The order of steps matters because they share one cluster. The restart expects the healthy phase
// beforehand, and the switchover leaves the phase at "Switchover in progress", so the restart has
// to come first.
TEST_F(CNPGSkillsTest, ChangingSkillsReachTheCluster) {
  const Json pg = {{"name", "pg"}, {"namespace", "db"}};
  json::Value backup = Run("cnpg-backup-trigger", pg);
  const std::string name = backup["backup"]["name"];
  // The name comes from the skill's answer and is then looked up in the fake, which shows that the
  // backup object was really created.
  ASSERT_OK_AND_ASSIGN(json::Value b, f_->Get("backups", name));
  EXPECT_EQ(b["spec"]["cluster"]["name"], "pg");

  json::Value restart = Run("cnpg-cluster-restart", pg);
  EXPECT_EQ(restart["before"]["phase"], "Cluster in healthy state") << restart.dump();
  ASSERT_OK_AND_ASSIGN(json::Value c, f_->Get("clusters", "pg"));
  EXPECT_TRUE(c["metadata"]["annotations"].contains("kubectl.kubernetes.io/restartedAt"));

  // Without an instance nothing is promoted and the answer says what to supply; the next run names
  // pg-3 and gets it back as the target primary.
  json::Value none = Run("cnpg-switchover", pg);
  EXPECT_EQ(none["promoted"], "no instance given; pick a replica from the status");
  json::Value sw =
      Run("cnpg-switchover", {{"name", "pg"}, {"namespace", "db"}, {"instance", "pg-3"}});
  EXPECT_EQ(sw["promoted"]["targetPrimary"], "pg-3") << sw.dump();
  EXPECT_EQ(sw["after"]["phase"], "Switchover in progress");

  json::Value restore = Run("cnpg-restore-pitr",
                            {{"source", "pg"}, {"new_name", "pg-restored"}, {"namespace", "db"}});
  // No dry_run input is passed, so this also pins that a restore is a dry run unless told
  // otherwise.
  EXPECT_EQ(restore["dry_run"], true) << restore.dump();
  EXPECT_EQ(restore["source"]["destinationPath"], "s3://backups/pg");
  EXPECT_FALSE(f_->Get("clusters", "pg-restored").has_value()) << "a dry run creates nothing";
}

// The skills that shell out to kubectl reach the same fake through the
// shell provider; each returns a result whatever the command printed.
TEST_F(CNPGSkillsTest, ShellSkillsReturnResults) {
  const Json pg = {{"name", "pg"}, {"namespace", "db"}};
  json::Value scale =
      Run("cnpg-cluster-scale", {{"name", "pg"}, {"namespace", "db"}, {"instances", 4}});
  EXPECT_EQ(scale["before"]["instances"], 3) << scale.dump();
  EXPECT_EQ(scale["scaled"]["exit_code"], 0) << scale.dump();
  // An exit code of 0 only says the command ended well. Reading the cluster back shows the count
  // really went from 3 to 4.
  ASSERT_OK_AND_ASSIGN(json::Value c, f_->Get("clusters", "pg"));
  EXPECT_EQ(c["spec"]["instances"], 4);
  json::Value hib =
      Run("cnpg-hibernate", {{"name", "pg"}, {"namespace", "db"}, {"hibernate", true}});
  EXPECT_EQ(hib["status"]["name"], "pg") << hib.dump();
  json::Value psql =
      Run("cnpg-psql-connect", {{"name", "pg"}, {"namespace", "db"}, {"query", "SELECT 1"}});
  EXPECT_EQ(psql["result"]["exit_code"], 0) << psql.dump();
  // The skill puts a read-only setting before the caller's query, so "SELECT 1" reaches psql as
  // two statements.
  EXPECT_EQ(psql["result"]["stdout"], "app: SET default_transaction_read_only = on; SELECT 1");
  json::Value bench = Run("cnpg-benchmark", pg);
  EXPECT_EQ(bench["status"]["currentPrimary"], "pg-1") << bench.dump();
  // The kubectl cnpg plugin is not installed here: the skill still returns
  // the shell's answer for each job.
  EXPECT_TRUE(bench["run"].contains("exit_code")) << bench.dump();
}

}  // namespace
}  // namespace kestrova::embedded::modules
