// The provider against the fake Kubernetes API server, with a cluster as
// the operator leaves it (cnpg_fixture.h).
#include "internal/embedded/cnpg/cnpg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/cnpg/cnpg_fixture.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::cnpg {
namespace {

using lib::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the provider's tools end to end and checks both the answer and what reached the fake API
// server. Call turns a failed call and a tool result alike into an Out, so a test reads one shape
// for refusals and successes. One server and one temporary directory serve the whole suite, while
// SetUp seeds the server and builds a provider before each test. PG supplies the arguments that
// name the seeded cluster db/pg. Tests about refusals also look at the request log, because an
// error text alone does not show that nothing was sent.
struct Out {
  bool is_error = true;
  std::string text;
  // Stays null when the text is not JSON, as with a plain refusal message; check is_error before
  // reading members.
  Value value;
};

class CNPGTest : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed ASSERT returns from here with f_ still null, and deleting a
  // null pointer in TearDownTestSuite does nothing.
  static void SetUpTestSuite() {
    dir_ = new lib::testing::TempDir();
    auto f = CNPGFixture::Start(dir_->Path());
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    // The raw static pointer takes over ownership from the smart pointer; TearDownTestSuite is
    // what frees it.
    f_ = f->release();
  }
  static void TearDownTestSuite() {
    // The fixture was started on the directory, so it goes first and the directory after it.
    delete f_;
    delete dir_;
  }
  void SetUp() override {
    // The server outlives a single test, and some tests patch the cluster or create backups, so
    // each one seeds before it asks anything.
    ASSERT_OK(f_->Seed());
    // The cluster credentials' inline kubeconfig, as a headless gateway
    // hands them over.
    p_ = New(nullptr, {{"kubeconfig_inline", f_->Kubeconfig()}}, nullptr);
  }
  // An error can arrive in two ways: as a failed Result, where only the message is kept, or as a
  // result flagged is_error, whose text may still be JSON. A psql failure is of the second kind,
  // so its exit code and stderr can be read from value.
  Out Call(const std::string& tool, const Json& args) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    if (!r) return {true, r.error().Message(), nullptr};
    Out o{r->is_error, r->content.at(0).text, nullptr};
    // Text that does not parse is no failure here; value is left null and the test judges the
    // text.
    auto v = lib::json::Parse(o.text);
    if (v) o.value = *v;
    return o;
  }
  // Arguments for cluster db/pg with extra laid over them. A key in extra wins, so a test could
  // replace name or namespace as well as add to them.
  static Json PG(Json extra = Json::object()) {
    Json a = {{"name", "pg"}, {"namespace", "db"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Static because gtest constructs a new fixture object for each test, while the directory and
  // the server are shared by all of them.
  static lib::testing::TempDir* dir_;
  static CNPGFixture* f_;
  // Built anew in SetUp; a test that needs other credentials assigns its own provider here, and
  // Call then uses that one.
  std::shared_ptr<CNPGProvider> p_;
};

lib::testing::TempDir* CNPGTest::dir_ = nullptr;
CNPGFixture* CNPGTest::f_ = nullptr;

// Compares the full set of tools, so adding, dropping or renaming one fails here until its flags
// are stated. The pair is {ReadOnly, Destructive}. run_sql counts as changing whatever its query
// says, so even a SELECT is treated that way.
TEST_F(CNPGTest, OnlyTheChangingToolsAreDestructive) {
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const auto& t : p_->Tools()) seen[t.Name] = {t.ReadOnly, t.Destructive};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{
                      {"create_backup", {false, true}},
                      {"get_cluster_certificates", {true, false}},
                      {"get_cluster_logs", {true, false}},
                      {"get_cluster_status", {true, false}},
                      {"list_backups", {true, false}},
                      {"list_clusters", {true, false}},
                      {"promote_replica", {false, true}},
                      {"restart_cluster", {false, true}},
                      {"run_sql", {false, true}}}));
  // No kube_context is given, yet the preview still names the context and marks it as the default.
  EXPECT_EQ(
      p_->PreviewTool(base::Context::Background(), "promote_replica", PG({{"instance", "pg-2"}})),
      "Switch over cluster db/pg in kube context token (the default) to instance pg-2");
}

TEST_F(CNPGTest, ListAndStatus) {
  // One cluster is expected with and without a namespace, so both calls must give the same list.
  for (const Json& args : {Json::object(), Json{{"namespace", "db"}}}) {
    Out list = Call("list_clusters", args);
    ASSERT_FALSE(list.is_error) << list.text;
    EXPECT_EQ(list.value, Value::parse(R"({"count":1,"clusters":[{"name":"pg","namespace":"db",
      "instances":3,"readyInstances":3,"phase":"Cluster in healthy state","currentPrimary":"pg-1"}]})"));
  }
  Out st = Call("get_cluster_status", PG());
  ASSERT_FALSE(st.is_error) << st.text;
  EXPECT_EQ(st.value["phase"], "Cluster in healthy state");
  EXPECT_EQ(st.value["currentPrimary"], "pg-1");
  EXPECT_EQ(st.value["image"], "ghcr.io/cloudnative-pg/postgresql:16.4");
  EXPECT_EQ(st.value["instancesStatus"], Value::parse(R"([
      {"name":"pg-1","role":"primary","ready":true,"phase":"Running","node":"node-1"},
      {"name":"pg-2","role":"replica","ready":true,"phase":"Running","node":"node-1"},
      {"name":"pg-3","role":"replica","ready":true,"phase":"Running","node":"node-1"}])"));
  EXPECT_EQ(st.value["continuousArchiving"]["status"], "True");
  EXPECT_EQ(st.value["lastSuccessfulBackup"], "2026-12-27T00:00:00Z");

  // The error has to carry both parts: which cluster was asked for, and the reason the lookup
  // failed.
  Out missing = Call("get_cluster_status", {{"name", "nope"}, {"namespace", "db"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, HasSubstr("failed to get cluster db/nope: "));
  EXPECT_THAT(missing.text, HasSubstr("not found"));
  // A cluster name without a namespace is refused by argument name rather than looked up in some
  // default namespace.
  Out no_ns = Call("get_cluster_status", {{"name", "pg"}});
  EXPECT_TRUE(no_ns.is_error);
  EXPECT_EQ(no_ns.text, "missing required argument: namespace");
}

// kube_context picks the cluster; a context that is not there, or whose
// server does not answer, is a clear tool error.
TEST_F(CNPGTest, KubeContextChoosesTheConnection) {
  EXPECT_FALSE(Call("list_clusters", {{"kube_context", "cert"}}).is_error);
  // An unknown context fails while the client is being made, hence the "k8s client: " prefix; the
  // text must also repeat the name that was asked for.
  Out none = Call("list_clusters", {{"kube_context", "nope"}});
  EXPECT_TRUE(none.is_error);
  EXPECT_THAT(none.text, HasSubstr("k8s client: "));
  EXPECT_THAT(none.text, HasSubstr("nope"));
  // Here the context exists and the client can be made, so the failure shows up at the first
  // request and is worded as a failed read of the cluster.
  Out down = Call("get_cluster_status", PG({{"kube_context", "broken"}}));
  EXPECT_TRUE(down.is_error);
  EXPECT_THAT(down.text, HasSubstr("failed to get cluster db/pg: "));
}

TEST_F(CNPGTest, RestartAnnotatesTheCluster) {
  Out r = Call("restart_cluster", PG());
  ASSERT_FALSE(r.is_error) << r.text;
  ASSERT_OK_AND_ASSIGN(Value c, f_->Get("clusters", "pg"));
  // A missing annotation reads as an empty string. The equality ties the stored time to the one in
  // the answer, and the check for empty rules out two blanks that happen to match.
  const std::string at =
      c["metadata"]["annotations"].value("kubectl.kubernetes.io/restartedAt", "");
  EXPECT_EQ(at, r.value["restartedAt"]);
  EXPECT_FALSE(at.empty());
  // The instance count must survive, which shows that the patch adds the annotation without
  // replacing the spec.
  EXPECT_EQ(c["spec"]["instances"], 3);
  EXPECT_EQ(f_->Requests("PATCH", "/clusters/pg"), 1);
}

// The refused cases run first, so that the count of zero patches covers them alone; the accepted
// switchover then adds its own patch.
TEST_F(CNPGTest, PromoteSetsTheTargetPrimary) {
  struct Case {
    std::string instance;
    std::string want_error;
  } refused[] = {
      {"pg-1", "pg-1 is already the primary of cluster db/pg"},
      {"pg-9", "pg-9 is not an instance of cluster db/pg"},
  };
  // pg-1 is the current primary and pg-9 is not among the three instances, so each gets its own
  // message.
  for (const auto& c : refused) {
    Out r = Call("promote_replica", PG({{"instance", c.instance}}));
    EXPECT_TRUE(r.is_error) << c.instance;
    EXPECT_EQ(r.text, c.want_error);
  }
  EXPECT_EQ(f_->Requests("PATCH", "/clusters/pg"), 0);

  Out r = Call("promote_replica", PG({{"instance", "pg-2"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.value["previousPrimary"], "pg-1");
  ASSERT_OK_AND_ASSIGN(Value c, f_->Get("clusters", "pg"));
  // The switchover is requested through three status fields: the target, the phase and the reason.
  // The old primary is reported in the answer only.
  EXPECT_EQ(c["status"]["targetPrimary"], "pg-2");
  EXPECT_EQ(c["status"]["phase"], "Switchover in progress");
  EXPECT_EQ(c["status"]["phaseReason"], "Switching over to pg-2");
  // The change must go to the status subresource: with that subresource enabled, Kubernetes
  // ignores status changes sent to the main resource.
  EXPECT_EQ(f_->Requests("PATCH", "/clusters/pg/status"), 1);
}

TEST_F(CNPGTest, BackupsAreRequestedAndListed) {
  // An unknown method is refused with the list of valid ones, and the count below shows that no
  // backup object was posted.
  Out bad = Call("create_backup", PG({{"method", "tape"}}));
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "method must be one of [barmanObjectStore volumeSnapshot plugin]");
  EXPECT_EQ(f_->Requests("POST", "/backups"), 0);

  Out r = Call("create_backup", PG({{"method", "volumeSnapshot"}, {"target", "prefer-standby"}}));
  ASSERT_FALSE(r.is_error) << r.text;
  // The name is generated from the cluster's name and fourteen digits, so the test takes it from
  // the answer and uses it to fetch the stored object.
  const std::string name = r.value["name"];
  EXPECT_THAT(name, ::testing::MatchesRegex("pg-[0-9]{14}"));
  ASSERT_OK_AND_ASSIGN(Value b, f_->Get("backups", name));
  EXPECT_EQ(
      b["spec"],
      Value::parse(
          R"({"cluster":{"name":"pg"},"method":"volumeSnapshot","target":"prefer-standby"})"));

  Out list = Call("list_backups", {{"namespace", "db"}, {"cluster", "pg"}});
  ASSERT_FALSE(list.is_error) << list.text;
  // Two entries: the backup just created, which must come first, and a completed one that was
  // there before.
  ASSERT_EQ(list.value["backups"].size(), 2u);
  EXPECT_EQ(list.value["backups"][0]["name"], name);
  EXPECT_EQ(list.value["backups"][1]["phase"], "completed");
  EXPECT_EQ(list.value["scheduledBackups"][0]["schedule"], "0 0 0 * * *");
  // Filtering by a cluster without backups gives an empty list, which shows that the cluster
  // argument narrows the result and not just the namespace.
  Out other = Call("list_backups", {{"namespace", "db"}, {"cluster", "other"}});
  EXPECT_TRUE(other.value["backups"].empty());
}

TEST_F(CNPGTest, CertificatesShowDatesNeverKeys) {
  Out r = Call("get_cluster_certificates", PG());
  ASSERT_FALSE(r.is_error) << r.text;
  // One entry per role, in the order the tool lists them: server CA, server TLS, client CA,
  // replication. The indexes below rely on that order.
  ASSERT_EQ(r.value["secrets"].size(), 4u);
  const Value& server = r.value["secrets"][1];
  EXPECT_EQ(server["role"], "serverTLSSecret");
  EXPECT_EQ(server["secret"], "pg-server");
  const Value& cert = server["certificates"][0];
  EXPECT_EQ(cert["key"], "tls.crt");
  EXPECT_EQ(cert["subject"], "CN=pg-server");
  EXPECT_EQ(cert["dnsNames"], Value({"pg-rw", "pg-rw.db.svc"}));
  EXPECT_EQ(cert["expired"], false);
  // Days are whole hours divided by 24 and rounded down, so a certificate with 30 days less one
  // second left has 719 hours and shows 29. The range allows for the time between making the
  // certificate and reading it.
  EXPECT_THAT(cert["expiresInDays"].get<int>(),
              ::testing::AllOf(::testing::Ge(29), ::testing::Le(30)));
  // The CA secret's first entry is ca.crt, so a member the secret does not hold is left out rather
  // than listed as an error.
  EXPECT_EQ(r.value["secrets"][0]["certificates"][0]["key"], "ca.crt");
  // Three ways a key could leak are checked: its base64 form as stored in the secret, the decoded
  // PEM header, and the name of the secret's member.
  EXPECT_THAT(r.text, Not(HasSubstr(f_->ServerKeyB64().substr(0, 40))));
  EXPECT_THAT(r.text, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(r.text, Not(HasSubstr("tls.key")));
}

TEST_F(CNPGTest, LogsOfEveryInstanceOrOne) {
  // With one line per instance, the "starting" line drops out and the last line remains, so the
  // tail is counted from the end of the log.
  Out all = Call("get_cluster_logs", PG({{"tail_lines", 1}}));
  ASSERT_FALSE(all.is_error) << all.text;
  ASSERT_EQ(all.value["instances"].size(), 3u);
  EXPECT_EQ(all.value["instances"][0]["log"], "ready pg-1\n");
  EXPECT_EQ(all.value["instances"][2]["role"], "replica");
  // Without tail_lines the default is well above the two lines of this log, so both come back,
  // oldest first.
  Out one = Call("get_cluster_logs", PG({{"instance", "pg-2"}}));
  ASSERT_EQ(one.value["instances"].size(), 1u);
  EXPECT_EQ(one.value["instances"][0]["log"], "starting pg-2\nready pg-2\n");
  // Zero lies just below the valid range and is refused rather than taken as "no lines" or "no
  // limit".
  Out bad = Call("get_cluster_logs", PG({{"tail_lines", 0}}));
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "tail_lines must be from 1 to 5000");
}

// psql runs from an argument vector: the SQL reaches it as one word, quotes
// and semicolons included, and no shell sees it.
TEST_F(CNPGTest, SQLRunsWithPsqlInTheChosenInstance) {
  // Holds a quoted semicolon, a second statement and a dollar-quoted apostrophe, each of which a
  // shell or a naive splitter would break.
  const std::string sql = "SELECT 'a; b' AS x; SELECT $$it's$$";
  Out r = Call("run_sql", PG({{"query", sql}}));
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.value["pod"], "pg-1");
  EXPECT_EQ(r.value["exit_code"], 0);
  // The fake psql answers with the database and the SQL it received, so equality shows that the
  // text arrived unchanged and that the default database is app.
  EXPECT_EQ(r.value["stdout"], "app: " + sql + "\n");
  ASSERT_OK_AND_ASSIGN(Value log, f_->API().Requests());
  std::string query;
  for (const auto& e : log) {
    // Keeps the last matching exec, which here is the call above.
    if (e.value("path", "") == "/api/v1/namespaces/db/pods/pg-1/exec") query = e.value("query", "");
  }
  // In the exec request each word of the command is its own parameter, and %3D is an encoded
  // equals sign. -X keeps psql from reading a startup file, and ON_ERROR_STOP makes a failing
  // statement end the run with a nonzero exit.
  EXPECT_THAT(query, HasSubstr("command=psql&command=-X&command=-v&command=ON_ERROR_STOP%3D1&"
                               "command=-d&command=app&command=-c&command=SELECT"));
  EXPECT_THAT(query, HasSubstr("container=postgres"));

  // role picks the pod and database the -d argument; both differ from the defaults, so neither can
  // pass by accident.
  Out replica =
      Call("run_sql", PG({{"query", "SELECT 1"}, {"role", "replica"}, {"database", "shop"}}));
  ASSERT_FALSE(replica.is_error) << replica.text;
  EXPECT_EQ(replica.value["pod"], "pg-2");
  EXPECT_EQ(replica.value["stdout"], "shop: SELECT 1\n");

  // A failing statement is a tool error that still carries JSON, so the caller sees psql's exit
  // code and its own message.
  Out failed = Call("run_sql", PG({{"query", "SELECT * FROM missing"}}));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.value["exit_code"], 1);
  EXPECT_THAT(failed.value["stderr"].get<std::string>(),
              HasSubstr("relation \"missing\" does not exist"));
}

// psql -c takes a text that begins with a backslash for one of its own
// commands; such a query never reaches the pod, and SQL with a backslash
// further on still runs.
TEST_F(CNPGTest, BackslashCommandsAreRefusedBeforeTheExec) {
  // Leading blanks are skipped before the check, form feed and vertical tab included, and a lone
  // backslash is refused too. In the last two cases the first character is S, so the backslash
  // further on does not matter.
  struct Case {
    std::string query;
    bool refused;
  } cases[] = {
      {"\\! id", true},           {"   \\! id", true},
      {"\n\t\r\f\v\\! id", true}, {"\\copy t to '/tmp/x'", true},
      {"\\c postgres", true},     {"\\", true},
      {"SELECT '\\! id'", false}, {"SELECT 1; -- \\! id", false},
  };
  // Counts exec requests by the end of the path, whatever the HTTP method. An unreadable log
  // counts as zero.
  auto execs = [&]() {
    size_t n = 0;
    auto log = f_->API().Requests();
    if (log) {
      for (const auto& e : *log) n += e.value("path", "").ends_with("/exec") ? 1 : 0;
    }
    return n;
  };
  for (const Case& c : cases) {
    // Cases share one server, so each compares with the count just before its own call instead of
    // with a fixed total.
    const size_t before = execs();
    Out r = Call("run_sql", PG({{"query", c.query}}));
    EXPECT_EQ(r.is_error, c.refused) << c.query << ": " << r.text;
    if (c.refused) {
      EXPECT_EQ(r.text,
                "query begins with a backslash, which psql reads as one of its own commands; give "
                "SQL")
          << c.query;
      EXPECT_EQ(execs(), before) << c.query;
    } else {
      // Exactly one more exec shows that the accepted query was really sent and was not run twice.
      EXPECT_EQ(execs(), before + 1) << c.query;
    }
  }
}

TEST_F(CNPGTest, SQLPreviewNamesWhereTheQueryRuns) {
  struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"query", "DELETE FROM t"}},
       "Run SQL on cluster db/pg in kube context token (the default), role primary, database app: "
       "DELETE FROM t"},
      {{{"query", "SELECT 1"}, {"role", "replica"}, {"database", "shop"}, {"kube_context", "cert"}},
       "Run SQL on cluster db/pg in kube context cert, role replica, database shop: SELECT 1"},
      {{{"query", "SELECT 1"}, {"instance", "pg-2"}, {"role", "primary"}},
       "Run SQL on cluster db/pg in kube context token (the default), instance pg-2, database app: "
       "SELECT 1"},
      // What a terminal would draw otherwise is shown escaped, in every part.
      {{{"query", "DELETE FROM t\r-- WHERE id = 1 \u202e\x1b[8m"}, {"database", "app\u2066"}},
       "Run SQL on cluster db/pg in kube context token (the default), role primary, database "
       "app\\u{2066}: DELETE FROM t\\u{000D}-- WHERE id = 1 \\u{202E}\\u{001B}[8m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p_->PreviewTool(base::Context::Background(), "run_sql", PG(c.extra)), c.want);
  }
}

// Every change's preview names the kube context the approved call runs
// on, so the same call on staging and on prod reads apart; without
// kube_context it names the one the credentials choose (here the
// kubeconfig's current context, or the credentials' default_context).
TEST_F(CNPGTest, PreviewsNameTheKubeContext) {
  // default_context names cert although the kubeconfig's own current context is token, so the two
  // sources of a default can be told apart.
  auto withDefault =
      New(nullptr, {{"kubeconfig_inline", f_->Kubeconfig()}, {"default_context", "cert"}}, nullptr);
  // The open bracket makes this invalid YAML, so no context can be read from it.
  auto unreadable = New(nullptr, {{"kubeconfig_inline", "clusters: [\n"}}, nullptr);
  const struct Case {
    std::string tool;
    Json extra;
  } tools[] = {
      {"run_sql", {{"query", "DELETE FROM t"}}},
      {"restart_cluster", Json::object()},
      {"create_backup", Json::object()},
      {"promote_replica", {{"instance", "pg-2"}}},
  };
  // These are the four tools that the first test marks as destructive; a new one belongs in this
  // table as well.
  for (const Case& t : tools) {
    // Joins the context arguments with the tool's own; PG then adds the cluster's name and
    // namespace.
    auto preview = [&](CNPGProvider& p, Json extra) {
      for (auto& [k, v] : t.extra.items()) extra[k] = v;
      return p.PreviewTool(base::Context::Background(), t.tool, PG(extra));
    };
    const std::string staging = preview(*p_, {{"kube_context", "cert"}});
    const std::string prod = preview(*p_, {{"kube_context", "token"}});
    EXPECT_NE(staging, prod) << t.tool;
    EXPECT_THAT(staging, HasSubstr("cluster db/pg in kube context cert")) << t.tool;
    EXPECT_THAT(prod, HasSubstr("cluster db/pg in kube context token")) << t.tool;
    EXPECT_THAT(preview(*p_, Json::object()),
                HasSubstr("cluster db/pg in kube context token (the default)"))
        << t.tool;
    // This context does not exist, yet the preview still shows its name, with the direction
    // override escaped so that it cannot reorder the line on screen.
    EXPECT_THAT(preview(*p_, {{"kube_context", "st\u202egnigats"}}),
                HasSubstr("cluster db/pg in kube context st\\u{202E}gnigats"))
        << t.tool;
    EXPECT_THAT(preview(*withDefault, Json::object()),
                HasSubstr("cluster db/pg in kube context cert (the default)"))
        << t.tool;
    // An unreadable kubeconfig still yields a preview, one that says the default cannot be named
    // instead of leaving it out.
    EXPECT_THAT(preview(*unreadable, Json::object()),
                HasSubstr("cluster db/pg in the default kube context, which cannot be read: "))
        << t.tool;
  }
}

// run_sql runs on the context its preview names: as the user of the named
// context, or of the credentials' default one.
TEST_F(CNPGTest, SQLRunsOnTheNamedContext) {
  // The user of the latest exec in the log, or empty if there was none. The fake server records
  // who asked, which shows the context that was really used.
  auto execUser = [&]() {
    std::string user;
    auto log = f_->API().Requests();
    if (log) {
      for (const auto& e : *log) {
        if (e.value("path", "").ends_with("/exec")) user = e.value("user", "");
      }
    }
    return user;
  };
  Out cert = Call("run_sql", PG({{"query", "SELECT 1"}, {"kube_context", "cert"}}));
  ASSERT_FALSE(cert.is_error) << cert.text;
  EXPECT_EQ(cert.value["stdout"], "app: SELECT 1\n");
  EXPECT_EQ(execUser(), "cert-user");
  Out token = Call("run_sql", PG({{"query", "SELECT 1"}}));
  ASSERT_FALSE(token.is_error) << token.text;
  EXPECT_EQ(execUser(), "token-user");
  // Same kubeconfig and same call as before; only default_context differs, and it must win over
  // the current context, token.
  p_ =
      New(nullptr, {{"kubeconfig_inline", f_->Kubeconfig()}, {"default_context", "cert"}}, nullptr);
  Out fallback = Call("run_sql", PG({{"query", "SELECT 1"}}));
  ASSERT_FALSE(fallback.is_error) << fallback.text;
  EXPECT_EQ(execUser(), "cert-user");
  EXPECT_THAT(p_->PreviewTool(base::Context::Background(), "run_sql", PG({{"query", "SELECT 1"}})),
              HasSubstr("in kube context cert (the default)"));
}

// Once a preview has named the default context, the approved call runs
// there, though the kubeconfig's current context moves in between.
TEST_F(CNPGTest, DefaultContextIsTheOneThePreviewNamed) {
  const std::string path = (dir_->Path() / "moving-kubeconfig").string();
  const std::string kubeconfig = f_->Kubeconfig();
  const std::string current = "current-context: token";
  // Without this check a fixture that worded the line differently would make the replace below
  // throw on npos instead of failing with a clear message.
  ASSERT_NE(kubeconfig.find(current), std::string::npos);
  lib::testing::WriteFile(path, kubeconfig);
  p_ = New(nullptr, {{"kubeconfig_path", path}}, nullptr);
  const Json args = PG({{"query", "SELECT 1"}});
  // This preview must come before the file changes: it is what fixes token as the default for this
  // provider.
  EXPECT_THAT(p_->PreviewTool(base::Context::Background(), "run_sql", args),
              HasSubstr("in kube context token (the default)"));
  std::string moved = kubeconfig;
  moved.replace(moved.find(current), current.size(), "current-context: cert");
  // Rewrites the same path, so a provider that read the file again for the call would end up on
  // cert.
  lib::testing::WriteFile(path, moved);
  Out r = Call("run_sql", args);
  ASSERT_FALSE(r.is_error) << r.text;
  std::string user;
  ASSERT_OK_AND_ASSIGN(Value log, f_->API().Requests());
  for (const auto& e : log) {
    if (e.value("path", "").ends_with("/exec")) user = e.value("user", "");
  }
  // Still the token user, although the file on disk now names cert.
  EXPECT_EQ(user, "token-user");
  // A provider that showed nothing yet reads the kubeconfig as it is now.
  p_ = New(nullptr, {{"kubeconfig_path", path}}, nullptr);
  EXPECT_THAT(p_->PreviewTool(base::Context::Background(), "run_sql", args),
              HasSubstr("in kube context cert (the default)"));
}

// psql gets each word as a C string, which a NUL would end: the text that
// ran would be shorter than the one approved. Such a call never reaches
// the pod.
TEST_F(CNPGTest, TextWithANulIsRefusedBeforeTheExec) {
  // The length is given because a string built from the bare literal would stop at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // Offsets count from zero: "DELETE FROM notes" has 17 characters, so its NUL is at 17, and the
  // one after "app" is at 3.
  const struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"query", "DELETE FROM notes" + nul + " WHERE body = 'drop-me'"}},
       "query holds a NUL byte at offset 17"},
      {{{"query", "SELECT 1"}, {"database", "app" + nul + "x"}},
       "database holds a NUL byte at offset 3"},
      {{{"query", "SELECT 1"}, {"instance", "pg-1" + nul}}, "instance holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Out r = Call("run_sql", PG(c.extra));
    EXPECT_TRUE(r.is_error) << c.want;
    EXPECT_THAT(r.text, HasSubstr(c.want));
  }
  // Both methods are counted, since an exec can be opened with either GET or POST.
  EXPECT_EQ(f_->Requests("GET", "/exec") + f_->Requests("POST", "/exec"), 0);
  // Not even a pod lookup happened, so the refusal comes before the instance is resolved.
  EXPECT_EQ(f_->Requests("GET", "/pods"), 0);
}

}  // namespace
}  // namespace kestrova::embedded::cnpg
