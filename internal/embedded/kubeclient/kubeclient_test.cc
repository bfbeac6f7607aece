/*
 * Tests the choice of client settings, the credential sources and the kube_context helpers against
 * real files and processes. A fixture points TMPDIR, PATH and the cluster variables at a private
 * folder, where shell scripts stand in for gcloud and the exec plug-in and log what they were
 * given. Secrets come from a scripted fake whose replies are used up in order, so the order of
 * calls within a test matters. Error texts are often compared whole, so changing a message in the
 * code under test means changing it here as well. One test runs the real kubectl and needs it on
 * PATH.
 */
#include "internal/embedded/kubeclient/kubeclient.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/credsource.h"
#include "lib/base/env.h"
#include "lib/base/log.h"
#include "lib/kubeconfig/exec.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::kubeclient {
namespace {

using lib::base::Fail;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace kc = lib::kubeconfig;

// Leaves current-context out on purpose, so callers must name a context or get an error. prod is
// listed first while dev comes first in byte order, which lets a test tell the two orders apart.
// Only dev sets a namespace.
constexpr char kTwoContexts[] = R"(apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster: {server: "https://prod:6443"}
- name: dev
  cluster: {server: "https://dev:6443"}
contexts:
- name: prod
  context: {cluster: prod, user: gke}
- name: dev
  context: {cluster: dev, user: gke, namespace: sandbox}
users:
- name: gke
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: gke-gcloud-auth-plugin
      provideClusterInfo: true
)";

// Each call uses up the front reply, and one starting with "error:" becomes a failure carrying the
// rest of the text: "error:unavailable" fails with "unavailable".
class FakeSecrets final : public SecretAccessor {
 public:
  Result<std::string> AccessSecret(const Context&, std::string_view reference) override {
    // Recorded before the reply is chosen, so failed calls count too.
    refs.push_back(std::string(reference));
    if (replies.empty()) return Fail("no such secret");
    std::string r = replies.front();
    replies.erase(replies.begin());
    if (r.starts_with("error:")) return Fail(r.substr(6));
    return r;
  }
  std::vector<std::string> refs;
  std::vector<std::string> replies;
};

// Runs the kubectl found on PATH, so that the written kubeconfig is judged by its real reader.
// argv starts with the program name, as exec expects.
Result<std::string> Kubectl(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string kubectl, lib::proc::LookPath("kubectl"));
  std::vector<std::string> argv = {"kubectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSIGN_OR_RETURN(lib::proc::RunResult r,
                   lib::proc::Run(Context::Background(),
                                  {.path = kubectl, .args = argv, .env = lib::proc::Environ()}));
  // A non-zero exit becomes an error with stderr in it, so a failing assertion shows kubectl's own
  // complaint.
  if (!r.state.Success()) return Fail("kubectl: " + r.err.data);
  return r.out.data;
}

// Each test gets its own folder: tmp receives what the sources create, bin the fake programs, and
// root the files of a simulated pod.
class KubeclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "tmp");
    std::filesystem::create_directories(dir_.Path() / "bin");
    // The sources place their files under TMPDIR, so TempEntries sees just what this test left
    // behind.
    env_.Set("TMPDIR", (dir_.Path() / "tmp").string());
    // The in-cluster test puts the pod's service-account token under this root instead of the
    // machine's real /var/run.
    env_.Set("KESTROVA_TEST_ROOT", (dir_.Path() / "root").string());
  }
  // A gcloud that records its arguments and CLOUDSDK_CONFIG and exits `code`.
  void FakeGcloud(int code) {
    std::string path = (dir_.Path() / "bin/gcloud").string();
    // The script appends one line per run, so the log also counts the runs. It prints "activated"
    // before exiting, which lets a test check that gcloud's output reaches the error message.
    WriteFile(path, "#!/bin/sh\necho \"$* CLOUDSDK_CONFIG=$CLOUDSDK_CONFIG\" >> \"" +
                        (dir_.Path() / "gcloud.log").string() + "\"\necho activated\nexit " +
                        std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    // bin goes in front so the fake hides an installed gcloud, while the original PATH stays
    // behind it for sh and env.
    env_.Set("PATH", (dir_.Path() / "bin").string() + ":" + original_path_);
  }
  std::vector<std::string> GcloudRuns() const {
    std::vector<std::string> lines;
    // No log file means gcloud never ran, which is an empty list and not an error.
    if (!std::filesystem::exists(dir_.Path() / "gcloud.log")) return lines;
    std::string text = ReadFile(dir_.Path() / "gcloud.log");
    for (size_t start = 0; start < text.size();) {
      // echo ends each record with a newline, so the search finds one every time and start moves
      // past it.
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.Path() / "tmp"))
      out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make results
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string original_path_ = lib::base::Getenv("PATH");
  // Unsets the variables that would otherwise let the developer's kubeconfig or a surrounding pod
  // decide the outcome.
  ScopedEnv env_{{{"KUBECONFIG", std::nullopt},
                  {"KUBERNETES_SERVICE_HOST", std::nullopt},
                  {"KUBERNETES_SERVICE_PORT", std::nullopt}}};
};

// Walks the order of precedence: inline document before secret reference, and context argument
// before default_context.
TEST_F(KubeclientTest, SettingsComeFromTheFirstSourceTheCredentialsName) {
  auto ctx = Context::Background();
  FakeSecrets secrets;
  // There is a single reply. The two inline lookups must leave it untouched, or the by_ref lookup
  // further down would fail with "no such secret".
  secrets.replies = {kTwoContexts};

  // The inline document wins over a secret reference, whose accessor is not asked.
  Credentials both = {{"kubeconfig_inline", kTwoContexts},
                      {"gcp_secret_ref", "projects/p/secrets/k/versions/1"},
                      {"default_context", "dev"}};
  // The empty argument makes default_context choose dev; the namespace shows that the whole
  // context was applied, not just its cluster.
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig dev, RESTConfig(ctx, &both, "", &secrets));
  EXPECT_EQ(dev.host, "https://dev:6443");
  EXPECT_EQ(dev.namespace_, "sandbox");
  EXPECT_TRUE(secrets.refs.empty());
  // The same credentials with an explicit "prod" must override their default of dev.
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig prod, RESTConfig(ctx, &both, "prod", &secrets));
  EXPECT_EQ(prod.host, "https://prod:6443");

  Credentials by_ref = {{"gcp_secret_ref", "projects/p/secrets/k/versions/1"},
                        {"default_context", "prod"}};
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig from_secret, RESTConfig(ctx, &by_ref, "", &secrets));
  EXPECT_EQ(from_secret.host, "https://prod:6443");
  // The reference must reach the accessor unchanged, and only once.
  EXPECT_EQ(secrets.refs, std::vector<std::string>{"projects/p/secrets/k/versions/1"});

  // Each case fails and is compared by its complete message. The accessor is null throughout,
  // which is itself the cause of the first failure.
  struct Case {
    Credentials creds;
    std::string context;
    std::string want;
  } cases[] = {
      {by_ref, "", "gcp_secret_ref set but no SecretAccessor provided"},
      {{{"kubeconfig_inline", "clusters: 5"}},
       "",
       "parse kubeconfig: json: cannot unmarshal number into Go struct field Config.clusters of "
       "type []v1.NamedCluster"},
      {{{"kubeconfig_inline", kTwoContexts}},
       "qa",
       "invalid configuration: [context was not found for specified context: qa, cluster has no "
       "server defined]"},
      // The document names no current context of its own.
      {{{"kubeconfig_inline", kTwoContexts}},
       "",
       "invalid configuration: no configuration has been provided, try setting "
       "KUBERNETES_MASTER environment variable"},
  };
  for (const auto& c : cases) {
    auto r = RESTConfig(ctx, &c.creds, c.context, nullptr);
    // ASSERT stops before error() is read from a successful result, and the expected text
    // identifies the case.
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  FakeSecrets failing;
  // The fake strips "error:", so the expected message is the wrapping text followed by "permission
  // denied".
  failing.replies = {"error:permission denied"};
  auto denied = RESTConfig(ctx, &by_ref, "", &failing);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(),
            R"(fetch gcp_secret_ref "projects/p/secrets/k/versions/1": permission denied)");
}

// Goes down the fallback chain step by step. The environment is changed along the way, so the
// order of the blocks matters: the lookups that must find nothing come before the pod's files and
// variables are set up.
TEST_F(KubeclientTest, PathsAndTheEnvironmentThenInCluster) {
  auto ctx = Context::Background();
  std::string home = lib::base::Getenv("HOME");
  WriteFile(home + "/clusters.yaml", kTwoContexts);
  Credentials by_path = {{"kubeconfig", "~/clusters.yaml"}};
  // The leading ~ has to be expanded to HOME for the file to be found.
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig dev, RESTConfig(ctx, &by_path, "dev", nullptr));
  EXPECT_EQ(dev.host, "https://dev:6443");
  // kubeconfig_path wins although its file is missing and kubeconfig names a good one; the error
  // shows that there is no fallback between them.
  Credentials missing_path = {{"kubeconfig_path", "/nonexistent/config"},
                              {"kubeconfig", "~/clusters.yaml"}};
  auto missing = RESTConfig(ctx, &missing_path, "dev", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "stat /nonexistent/config: No such file or directory");

  // Nothing anywhere: the in-cluster failure is the cause.
  auto nothing = RESTConfig(ctx, nullptr, "", nullptr);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Message(),
            "no kubeconfig found: set KUBECONFIG, place config at ~/.kube/config, or run "
            "in-cluster: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
  // The cause can still be recognised by kind through the wrapping message, so callers need not
  // compare texts.
  EXPECT_TRUE(nothing.error().Is(kc::kErrNotInCluster));
  // A named context that no file defines is no missing configuration.
  auto named = RESTConfig(ctx, nullptr, "qa", nullptr);
  ASSERT_FALSE(named.has_value());
  EXPECT_THAT(named.error().Message(),
              StartsWith("kubeconfig context \"qa\": invalid configuration: ["));

  // Lays out the token path of a pod beneath KESTROVA_TEST_ROOT, then sets the two service
  // variables that the earlier failure named as missing.
  auto sa = dir_.Path() / "root/var/run/secrets/kubernetes.io/serviceaccount";
  std::filesystem::create_directories(sa);
  WriteFile(sa / "token", "pod-token");
  env_.Set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  env_.Set("KUBERNETES_SERVICE_PORT", "443");
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig pod, RESTConfig(ctx, nullptr, "", nullptr));
  // Host and port are joined into an https address, and the token is the content of the file
  // written above.
  EXPECT_EQ(pod.host, "https://10.0.0.1:443");
  EXPECT_EQ(pod.bearer_token, "pod-token");

  // KUBECONFIG comes before in-cluster settings.
  env_.Set("KUBECONFIG", home + "/clusters.yaml");
  // The pod settings are still in place, so reaching dev proves that KUBECONFIG takes precedence
  // over them.
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig env_dev, RESTConfig(ctx, nullptr, "dev", nullptr));
  EXPECT_EQ(env_dev.host, "https://dev:6443");
}

// Checks the rewritten kubeconfig by letting kubectl read it, not by comparing its text.
TEST_F(KubeclientTest, NormalisedKubeconfigNamesTheFirstContextForKubectl) {
  ASSERT_OK_AND_ASSIGN(std::string text, EnsureCurrentContext(kTwoContexts));
  WriteFile(dir_.Path() / "normalised", text);
  ASSERT_OK_AND_ASSIGN(std::string current,
                       Kubectl({"--kubeconfig", (dir_.Path() / "normalised").string(), "config",
                                "current-context"}));
  // dev precedes prod in byte order although the document lists prod first; the newline is
  // kubectl's.
  EXPECT_EQ(current, "dev\n");
  // The rest survives the rewrite as kubectl reads it.
  ASSERT_OK_AND_ASSIGN(
      std::string server,
      Kubectl({"--kubeconfig", (dir_.Path() / "normalised").string(), "config", "view", "-o",
               "jsonpath={.clusters[?(@.name==\"prod\")].cluster.server}"}));
  EXPECT_EQ(server, "https://prod:6443");

  // A document that already names its current context must keep it, even though prod is not first
  // in byte order.
  std::string named = std::string(kTwoContexts) + "current-context: prod\n";
  ASSERT_OK_AND_ASSIGN(std::string kept, EnsureCurrentContext(named));
  EXPECT_THAT(kept, HasSubstr("current-context: prod\n"));
  // An unclosed list is broken YAML. Only the start of the message is compared, leaving the
  // parser's line and wording open.
  auto bad = EnsureCurrentContext("clusters: [");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse kubeconfig: yaml: line"));
}

// Follows a key from the credentials to the plug-in's environment: file and folder are made,
// gcloud is run, the variables are applied to the chosen context, and Close cleans up.
TEST_F(KubeclientTest, ExecPluginGetsTheKeyFileAndThePrivateGcloudConfig) {
  FakeGcloud(0);
  auto ctx = Context::Background();
  Credentials creds = {{"kubeconfig_inline", kTwoContexts},
                       {"gcp_credentials_inline", R"({"type":"service_account"})"}};
  ASSERT_OK_AND_ASSIGN(auto source, NewCredentialSource(&creds, nullptr));
  // With a umask of 0 nothing is masked away, so the 0600 and 0700 modes checked below must come
  // from the calls that create the file and folder. The old mask is put back before the first
  // assertion, since a failing ASSERT would leave the test early.
  mode_t old_mask = ::umask(0);
  auto vars = source->ExecEnv(ctx);
  ::umask(old_mask);
  ASSERT_TRUE(vars.has_value()) << vars.error().Message();
  // The order counts: the key file comes first, and the gcloud folder is appended only after a
  // successful activation.
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_EQ((*vars)[0].name, "GOOGLE_APPLICATION_CREDENTIALS");
  EXPECT_EQ((*vars)[1].name, "CLOUDSDK_CONFIG");
  std::string key = (*vars)[0].value, cfg = (*vars)[1].value;
  EXPECT_THAT(key, StartsWith((dir_.Path() / "tmp/kestrova-gcp-sa-").string()));
  EXPECT_THAT(key, ::testing::EndsWith(".json"));
  EXPECT_THAT(cfg, StartsWith((dir_.Path() / "tmp/kestrova-gcloud-cfg-").string()));
  EXPECT_EQ(ReadFile(key), R"({"type":"service_account"})");
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compares the one logged run in full. $* leaves out the program name, so the line begins with
  // "auth", and it shows that gcloud saw the private folder in its own environment.
  EXPECT_EQ(GcloudRuns(), std::vector<std::string>{"auth activate-service-account --key-file " +
                                                   key + " --quiet CLOUDSDK_CONFIG=" + cfg});

  // The plug-in of the chosen context runs with both variables.
  ASSERT_OK_AND_ASSIGN(kc::ClientConfig rest, RESTConfig(ctx, &creds, "dev", nullptr));
  // Only the dev settings built here receive the variables; the kubeconfig text in creds is
  // unchanged.
  ApplyExecEnv(&rest, *vars);
  std::string plugin = (dir_.Path() / "bin/gke-gcloud-auth-plugin").string();
  // The fake plug-in dumps its environment to a file and answers with a minimal ExecCredential,
  // the JSON that a client expects on stdout.
  WriteFile(plugin, "#!/bin/sh\nenv > \"" + (dir_.Path() / "plugin.env").string() +
                        "\"\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                        "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"ya29.x\"}}'\n");
  ::chmod(plugin.c_str(), 0755);
  // The plug-in is found by its bare name through PATH, which FakeGcloud has already pointed at
  // bin.
  ASSERT_OK_AND_ASSIGN(kc::ExecCredential cred, kc::RunExecPlugin(ctx, *rest.exec, rest));
  EXPECT_EQ(cred.token, "ya29.x");
  std::string env = ReadFile(dir_.Path() / "plugin.env");
  EXPECT_THAT(env, HasSubstr("GOOGLE_APPLICATION_CREDENTIALS=" + key + "\n"));
  EXPECT_THAT(env, HasSubstr("CLOUDSDK_CONFIG=" + cfg + "\n"));
  // The kubeconfig sets provideClusterInfo, so the plug-in also receives the cluster as JSON in
  // its environment, and the server must be that of dev.
  EXPECT_THAT(env, HasSubstr("\"server\":\"https://dev:6443\""));

  // The same file and folder serve later calls; Close removes both.
  ASSERT_OK_AND_ASSIGN(auto again, source->ExecEnv(ctx));
  EXPECT_EQ(again, *vars);
  // Still one run after two ExecEnv calls, so the second was answered from the stored paths.
  EXPECT_EQ(GcloudRuns().size(), 1u);
  ASSERT_OK(source->Close());
  // Looks at the whole temporary folder, so a stray file of any name would be noticed.
  EXPECT_TRUE(TempEntries().empty());
}

// gcloud exits with 1, yet ExecEnv must succeed with the key file alone.
TEST_F(KubeclientTest, FailedActivationWarnsOnceAndKeepsTheKeyFile) {
  FakeGcloud(1);
  auto ctx = Context::Background();
  auto source = InlineSource(R"({"type":"service_account"})");
  // Must exist before ExecEnv runs, because the warning is written during that call.
  lib::base::LogCapture log;
  ASSERT_OK_AND_ASSIGN(auto vars, source->ExecEnv(ctx));
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].name, "GOOGLE_APPLICATION_CREDENTIALS");
  EXPECT_THAT(log.Text(), HasSubstr("could not activate cluster SA key into gcloud config; "
                                    "gke-gcloud-auth-plugin may fail to authenticate error="));
  // The message joins the exit status and the script's output, which is how gcloud's own words
  // reach the log.
  EXPECT_THAT(log.Text(),
              HasSubstr("gcloud auth activate-service-account: exit status 1: activated"));
  // Only the key file is left: the folder went with the failure.
  ASSERT_EQ(TempEntries().size(), 1u);
  EXPECT_THAT(TempEntries()[0], StartsWith("kestrova-gcp-sa-"));

  // The second call gives the same single variable without running gcloud again, since the attempt
  // is spent even though it failed.
  ASSERT_OK_AND_ASSIGN(auto second, source->ExecEnv(ctx));
  EXPECT_EQ(second, vars);
  EXPECT_EQ(GcloudRuns().size(), 1u) << "activation is tried once per source";
  ASSERT_OK(source->Close());
  EXPECT_TRUE(TempEntries().empty());
}

// The failures here are in fetching the key: an accessor error and then an empty secret. Neither
// may be remembered, so the third call succeeds on the same source.
TEST_F(KubeclientTest, KeyWritesThatFailAreTriedAgain) {
  FakeGcloud(0);
  auto ctx = Context::Background();
  FakeSecrets secrets;
  // One reply per ExecEnv call, in order: an error, an empty text, then a usable key.
  secrets.replies = {"error:unavailable", "", R"({"k":1})"};
  Credentials creds = {{"gcp_credentials_secret_ref", "projects/p/secrets/sa/versions/2"}};
  // Creating the source reads nothing yet, so the first reply is still there for the first
  // ExecEnv.
  ASSERT_OK_AND_ASSIGN(auto source, NewCredentialSource(&creds, &secrets));
  auto first = source->ExecEnv(ctx);
  ASSERT_FALSE(first.has_value());
  // The accessor's message arrives without added context.
  EXPECT_EQ(first.error().Message(), "unavailable");
  auto empty = source->ExecEnv(ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "credential source resolved to empty SA-JSON");
  // The empty key is refused before a file is created, so nothing has to be cleaned up.
  EXPECT_TRUE(TempEntries().empty());
  ASSERT_OK_AND_ASSIGN(auto vars, source->ExecEnv(ctx));
  // The text need not be a valid service account: ExecEnv writes the key without parsing it, and
  // the fake gcloud accepts anything.
  EXPECT_EQ(ReadFile(vars[0].value), R"({"k":1})");
  // Three calls to the accessor confirm that each failed attempt was followed by a new fetch.
  EXPECT_EQ(secrets.refs.size(), 3u);
  ASSERT_OK(source->Close());

  // With the same credentials but no accessor, creation itself fails and does not wait for
  // ExecEnv.
  auto unwired = NewCredentialSource(&creds, nullptr);
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(
      unwired.error().Message(),
      R"(gcp_credentials_secret_ref "projects/p/secrets/sa/versions/2" set but no SecretAccessor wired in)");
  // Null credentials select the machine's own credentials, which add no variables to the plug-in's
  // environment.
  ASSERT_OK_AND_ASSIGN(auto adc, NewCredentialSource(nullptr, nullptr));
  ASSERT_OK_AND_ASSIGN(auto none, adc->ExecEnv(ctx));
  EXPECT_TRUE(none.empty());
}

// Needs no files or environment, so it does without the fixture.
TEST(KubeContextTest, ArgumentAndSchemaProperty) {
  using Json = lib::json::OrderedValue;
  EXPECT_EQ(KubeContextFromArgs(Json{{"kube_context", "prod"}}), "prod");
  // A number is not turned into "5"; it counts as no context given.
  EXPECT_EQ(KubeContextFromArgs(Json{{"kube_context", 5}}), "");
  EXPECT_EQ(KubeContextFromArgs(Json::array()), "");
  Json props = {{"name", {{"type", "string"}}}};
  Json with = WithKubeContext(props);
  // The caller's object must stay as it was, since WithKubeContext works on a copy.
  EXPECT_FALSE(props.contains("kube_context"));
  EXPECT_EQ(with["name"], props["name"]);
  EXPECT_EQ(with["kube_context"], KubeContextProperty());
  EXPECT_THAT(KubeContextProperty()["description"].get<std::string>(),
              StartsWith("REQUIRED IN PRACTICE — the kubectl context name to target."));
  kc::ClientConfig no_exec;
  // Neither a config without an exec plug-in nor a null one may crash, and no exec section may be
  // created just to hold the variables.
  ApplyExecEnv(&no_exec, {{"A", "1"}});
  EXPECT_FALSE(no_exec.exec.has_value());
  ApplyExecEnv(nullptr, {{"A", "1"}});
}

}  // namespace
}  // namespace kestrova::embedded::kubeclient
