/*
 * Tests the kubeconfig library in two ways: against the kubectl found on PATH, and against fixed
 * expected values and error texts. The peer tests give both programs the same files, reduce both
 * results to one JSON shape or to sorted environment lines, and compare those, so a difference in
 * behaviour shows up as a difference in text. The remaining tests drive Parse, Load,
 * BuildClientConfig, InClusterConfig and RunExecPlugin directly, mostly with small documents
 * written inline. Files made during a test live in its own TempDir, while the merge fixtures are
 * shared and only read. The exec peer test also needs openssl and node, and a missing program
 * fails a peer test rather than skipping it.
 */
#include "lib/kubeconfig/kubeconfig.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/env.h"
#include "lib/kubeconfig/exec.h"
#include "lib/net/test_child.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::kubeconfig {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;
using Json = nlohmann::json;

const std::string kMerge = std::string(KESTROVA_TESTDATA_DIR) + "/merge";

// kubectl with these extra variables; its standard output, or the error.
Result<std::string> Kubectl(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
  // A kubectl that is not on PATH comes back as this function's error, which the callers'
  // ASSERT_OK_AND_ASSIGN turns into a test failure.
  ASSIGN_OR_RETURN(std::string kubectl, proc::LookPath("kubectl"));
  std::vector<std::string> full_env = proc::Environ();
  // Appended without replacing an inherited entry of the same name. The one caller that passes
  // KUBECONFIG has already set the same value in this process, so it does not matter which copy
  // kubectl takes.
  full_env.insert(full_env.end(), env.begin(), env.end());
  std::vector<std::string> argv = {"kubectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSIGN_OR_RETURN(proc::RunResult r,
                   proc::Run(base::Context::Background(),
                             {.path = kubectl, .args = argv, .env = full_env, .dir = kMerge}));
  // Carries kubectl's standard error, so a failed assertion shows its own explanation.
  if (!r.state.Success()) return base::Fail("kubectl: " + r.err.data);
  return r.out.data;
}

// The part before the last slash: "/m/a/config" gives "/m/a". Without a slash rfind returns npos
// and the whole string comes back.
std::string Dir(const std::string& file) { return file.substr(0, file.rfind('/')); }

// The merged view as kubectl prints it flattened, in the shape compared.
Json FromKubectl(const Json& view, const Config& ours) {
  // The three maps start as empty objects rather than null, so a view without entries equals what
  // FromOurs builds from an empty Config.
  Json out = {{"current", view.value("current-context", "")},
              {"clusters", Json::object()},
              {"users", Json::object()},
              {"contexts", Json::object()}};
  // A null list, as for a configuration with no clusters, loops zero times.
  for (const auto& c : view["clusters"]) {
    const Json& cl = c["cluster"];
    std::string ca;
    // The flattened view carries the CA inline as base64. It is decoded because FromOurs compares
    // the bytes.
    if (cl.contains("certificate-authority-data"))
      ca = *base::Base64Decode(cl["certificate-authority-data"].get<std::string>());
    out["clusters"][c["name"].get<std::string>()] = {
        {"server", cl.value("server", "")},
        {"insecure", cl.value("insecure-skip-tls-verify", false)},
        {"tls-server-name", cl.value("tls-server-name", "")},
        {"ca", ca}};
  }
  for (const auto& u : view["users"]) {
    std::string name = u["name"];
    const Json& us = u["user"];
    // kubectl prints paths as written; they count from the file they sit in.
    std::string base = ours.users.contains(name) ? Dir(ours.users.at(name).location_of_origin) : "";
    // Does for kubectl's output what ResolvePaths does for ours: with base "/m/c", "token" becomes
    // "/m/c/token", while empty and absolute paths stay as they are. A user that only kubectl
    // reports has an empty base, so the final comparison shows the difference instead of at()
    // throwing.
    auto rel = [&](const std::string& p) {
      return p.empty() || p[0] == '/' ? p : proc::CleanPath(base + "/" + p);
    };
    // Members kubectl omits get the empty value of their type, since FromOurs writes every one of
    // these keys even when it is unset.
    Json user = {{"token", us.value("token", "")},
                 {"tokenFile", rel(us.value("tokenFile", ""))},
                 {"as", us.value("as", "")},
                 {"as-groups", us.value("as-groups", Json::array())},
                 {"as-user-extra", us.value("as-user-extra", Json::object())}};
    // The key is added only when there is a plug-in, here and in FromOurs, so its mere presence is
    // compared too.
    if (us.contains("exec")) {
      const Json& e = us["exec"];
      std::string cmd = e["command"];
      // A bare command is a name to search for on PATH and must stay bare; only one with a slash
      // counts from the file's folder. A null env becomes [] to match the array FromOurs starts
      // with.
      user["exec"] = {{"command", cmd.find('/') == std::string::npos ? cmd : rel(cmd)},
                      {"args", e.value("args", Json::array())},
                      {"env", e["env"].is_null() ? Json::array() : e["env"]},
                      {"apiVersion", e.value("apiVersion", "")}};
    }
    out["users"][name] = user;
  }
  for (const auto& c : view["contexts"]) {
    const Json& cx = c["context"];
    out["contexts"][c["name"].get<std::string>()] = {{"cluster", cx.value("cluster", "")},
                                                     {"user", cx.value("user", "")},
                                                     {"namespace", cx.value("namespace", "")}};
  }
  return out;
}

// Builds the same keys as FromKubectl; a key added to one must be added to the other. Insertion
// order does not matter, because nlohmann::json keeps object keys sorted. The Config has to come
// from Load, not Parse, because CA and token file paths are used here as already resolved.
Json FromOurs(const Config& cfg) {
  Json out = {{"current", cfg.current_context},
              {"clusters", Json::object()},
              {"users", Json::object()},
              {"contexts", Json::object()}};
  for (const auto& [name, c] : cfg.clusters) {
    std::string ca = c.certificate_authority_data;
    // Inline data wins over the file, and the file is read only when there is no data. Kubectl's
    // --flatten does the matching inlining on its side.
    if (ca.empty() && !c.certificate_authority.empty()) ca = ReadFile(c.certificate_authority);
    out["clusters"][name] = {{"server", c.server},
                             {"insecure", c.insecure_skip_tls_verify},
                             {"tls-server-name", c.tls_server_name},
                             {"ca", ca}};
  }
  for (const auto& [name, u] : cfg.users) {
    // An empty vector converts to [] and an empty map to {}, the same defaults FromKubectl uses
    // for missing members.
    Json user = {{"token", u.token},
                 {"tokenFile", u.token_file},
                 {"as", u.impersonate},
                 {"as-groups", u.impersonate_groups},
                 {"as-user-extra", Json(u.impersonate_user_extra)}};
    if (u.exec) {
      Json env = Json::array();
      // Kept as a list of objects, not a map, so order and repeated names are part of the
      // comparison.
      for (const auto& v : u.exec->env) env.push_back({{"name", v.name}, {"value", v.value}});
      user["exec"] = {{"command", u.exec->command},
                      {"args", u.exec->args},
                      {"env", env},
                      {"apiVersion", u.exec->api_version}};
    }
    out["users"][name] = user;
  }
  for (const auto& [name, c] : cfg.contexts)
    out["contexts"][name] = {{"cluster", c.cluster}, {"user", c.user}, {"namespace", c.namespace_}};
  return out;
}

// Covers both orders of a and b, a missing file in the middle of a list, a file listed twice, and
// a list whose only file is missing. The last must give an empty configuration on both sides, not
// an error.
TEST(KubeconfigPeerTest, KubeconfigListMergesAsKubectlConfigViewMerge) {
  for (std::string list :
       {"a/config:b/config", "b/config:a/config", "c/config:a/config:missing/config:b/config",
        "b/config:c/config:b/config", "missing/config"}) {
    std::string abs_list;
    // Puts the fixture folder before each part. For "a/config:b/config" the first colon is at 8,
    // so the first part is "a/config" and start moves to 9. The next find returns npos, substr
    // takes the rest, "b/config", and the loop breaks.
    for (size_t start = 0; start <= list.size();) {
      size_t colon = list.find(':', start);
      std::string part = list.substr(start, colon == std::string::npos ? colon : colon - start);
      abs_list += (abs_list.empty() ? "" : ":") + kMerge + "/" + part;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    ScopedEnv env({{"KUBECONFIG", abs_list}});
    ASSERT_OK_AND_ASSIGN(Config ours, Load(DefaultLoadingRules()));
    // --flatten makes kubectl inline the certificate files, which FromKubectl relies on when it
    // decodes the CA.
    ASSERT_OK_AND_ASSIGN(std::string view,
                         Kubectl({"config", "view", "--merge", "--flatten", "-o", "json"},
                                 {"KUBECONFIG=" + abs_list}));
    // Compared as indented text rather than as JSON values, so that a failure prints a line by
    // line diff; `list` tells which turn failed.
    EXPECT_EQ(FromOurs(ours).dump(2), FromKubectl(Json::parse(view), ours).dump(2)) << list;
  }
}

// The environment lines a plug-in saw, sorted, without the shell's own.
std::vector<std::string> EnvLines(const std::string& text) {
  std::vector<std::string> out;
  // KUBERNETES_EXEC_INFO ends with a line break, so env prints an empty line after it. That line
  // is kept, and a break written by only one of the two programs would show as a difference.
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    // On a last line without a break nl is npos; the oversized length is clipped by substr to the
    // end of the text.
    std::string line = text.substr(start, nl - start);
    // The shell maintains the first two itself, and PLUGIN_ENV_OUT differs between the two runs on
    // purpose, as it names each run's output file.
    if (!line.starts_with("PWD=") && !line.starts_with("OLDPWD=") &&
        !line.starts_with("PLUGIN_ENV_OUT="))
      out.push_back(line);
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  // std::set_difference in the caller needs both lists sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one plug-in twice, first through kubectl and then through RunExecPlugin, and compares the
// two environments it recorded. Because provideClusterInfo is set, the compared
// KUBERNETES_EXEC_INFO line also covers the cluster details and the order of their members.
TEST(KubeconfigPeerTest, ExecPluginSeesWhatKubectlHandsIt) {
  TempDir dir;
  std::string key = (dir.Path() / "srv.key").string(), cert = (dir.Path() / "srv.crt").string();
  ASSERT_OK_AND_ASSIGN(std::string openssl, proc::LookPath("openssl"));
  // A self-signed certificate, valid for one day, lets the fake server speak TLS. The kubeconfig
  // below skips its verification.
  ASSERT_OK_AND_ASSIGN(
      proc::RunResult gen,
      proc::Run(base::Context::Background(),
                {.path = openssl,
                 .args = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                 .env = proc::Environ()}));
  ASSERT_TRUE(gen.state.Success()) << gen.err.data;
  net::TestChild server(
      {"node", std::string(KESTROVA_TESTDATA_DIR) + "/fake_apiserver.mjs", key, cert});
  // Waits for the server's first line, which holds the port; reading Output() sooner could find it
  // incomplete.
  ASSERT_TRUE(server.ReadUntil("\n")) << "node missing";
  // The port runs from index 10 to the line break: with the break at 15, the five characters 10 to
  // 14.
  std::string port = server.Output().substr(10, server.Output().find('\n') - 10);

  // The script records its environment in the file PLUGIN_ENV_OUT names, then prints a minimal
  // credential. It must be executable, since it is started directly through its #! line.
  WriteFile(
      dir.Path() / "plugin",
      "#!/bin/sh\nenv > \"$PLUGIN_ENV_OUT\"\necho '{\"apiVersion\":\"client.authentication.k8s.io/"
      "v1beta1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"plugin-token\"}}'\n");
  ::chmod((dir.Path() / "plugin").c_str(), 0755);
  std::string kubeconfig = (dir.Path() / "config").string();
  // "./plugin" is found only if it is resolved against this file's folder. HOME is set because it
  // is normally inherited as well, so the comparison also covers replacing a variable.
  WriteFile(
      kubeconfig,
      "current-context: x\nclusters:\n- name: k\n  cluster: {server: \"https://127.0.0.1:" + port +
          "\", insecure-skip-tls-verify: true, tls-server-name: kube.local}\n"
          "contexts:\n- name: x\n  context: {cluster: k, user: u}\nusers:\n- name: u\n"
          "  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
          "      command: ./plugin\n      provideClusterInfo: true\n      env:\n"
          "      - {name: PLUGIN_ENV_OUT, value: \"" +
          (dir.Path() / "env.kubectl").string() +
          "\"}\n      - {name: GOOGLE_APPLICATION_CREDENTIALS, value: /tmp/sa.json}\n"
          "      - {name: HOME, value: /plugin-home}\n");
  // An API request is what makes kubectl run the plug-in; `config view` would only print the
  // settings.
  ASSERT_OK_AND_ASSIGN(std::string version,
                       Kubectl({"--kubeconfig", kubeconfig, "get", "--raw", "/version"}));
  EXPECT_THAT(version, HasSubstr("v1.32.0"));
  // Shows that kubectl took the plug-in's token and sent it, so env.kubectl comes from a complete
  // exchange.
  ASSERT_TRUE(server.ReadUntil("auth Bearer plugin-token\n"));

  ASSERT_OK_AND_ASSIGN(Config cfg, Load({.explicit_path = kubeconfig}));
  ASSERT_OK_AND_ASSIGN(ClientConfig cc, BuildClientConfig(cfg));
  ASSERT_TRUE(cc.exec.has_value());
  // env[0] is PLUGIN_ENV_OUT, the first variable in the document above. Pointing it at a second
  // file keeps our run from overwriting what kubectl's run recorded; moving that entry in the
  // document would break this line.
  cc.exec->env[0].value = (dir.Path() / "env.ours").string();
  ASSERT_OK_AND_ASSIGN(ExecCredential cred,
                       RunExecPlugin(base::Context::Background(), *cc.exec, cc));
  EXPECT_EQ(cred.token, "plugin-token");
  auto theirs = EnvLines(ReadFile(dir.Path() / "env.kubectl"));
  auto ours = EnvLines(ReadFile(dir.Path() / "env.ours"));
  // One difference for each direction, so a failure says which side has the extra line. Repeats
  // count: a variable listed twice on one side and once on the other is left over.
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::back_inserter(only_theirs));
  EXPECT_THAT(only_ours, ::testing::IsEmpty());
  EXPECT_THAT(only_theirs, ::testing::IsEmpty());
  // Two lists that both lacked these variables would also show no difference, so their presence is
  // checked separately.
  EXPECT_THAT(ours, ::testing::Contains("GOOGLE_APPLICATION_CREDENTIALS=/tmp/sa.json"));
  EXPECT_THAT(ours, ::testing::Contains("HOME=/plugin-home"));
}

// Round trip of Write, read back once by Parse and once by kubectl. Many values are text that YAML
// would read as something else if written without quotes: "007" and "0123" as numbers, "yes" and
// "on" as booleans, "null" and "~" as null, "- ns" as a list item, and "ctx: #1" as a key with a
// comment.
TEST(KubeconfigPeerTest, WrittenConfigReadsBackInKubectlAsWritten) {
  Config cfg;
  cfg.current_context = "ctx: #1";
  cfg.clusters["prod"] = {.server = "https://10.0.0.1:6443",
                          .tls_server_name = "api.internal",
                          .insecure_skip_tls_verify = true,
                          .certificate_authority_data = "-----BEGIN CERTIFICATE-----\nx\n",
                          .proxy_url = "socks5://127.0.0.1:1080"};
  cfg.clusters["007"] = {.server = "https://[::1]:443", .certificate_authority = "/etc/ca.pem"};
  cfg.contexts["ctx: #1"] = {.cluster = "prod", .user = "yes", .namespace_ = "- ns"};
  cfg.contexts["plain"] = {.cluster = "007", .user = "tok"};
  // Has both an auth provider and a plug-in so that every part of the written form is exercised;
  // this configuration is never passed to BuildClientConfig. The extra key "empty" checks that a
  // key with no values is not dropped.
  cfg.users["yes"] = {
      .impersonate = "admin@x",
      .impersonate_uid = "42",
      .impersonate_groups = {"on", "a,b", "\"q\""},
      .impersonate_user_extra = {{"reason", {"line\nbreak", "tab\there"}}, {"empty", {}}},
      .auth_provider = AuthProvider{.name = "oidc", .config = {{"idp-issuer-url", "https://i"}}},
      .exec =
          ExecConfig{.command = "gke-gcloud-auth-plugin",
                     .args = {"--flag=1", "true", "~"},
                     .env = {{"GOOGLE_APPLICATION_CREDENTIALS", "/tmp/k s.json"}, {"EMPTY", ""}},
                     .api_version = "client.authentication.k8s.io/v1beta1",
                     .install_hint = "install: it",
                     .provide_cluster_info = true,
                     .interactive_mode = "Never"}};
  cfg.users["tok"] = {.client_certificate_data = "CERT",
                      .client_key_data = "KEY",
                      .token = "0123",
                      .username = "null",
                      .password = "p@ss: word #x"};
  // A user without any settings must still come back as an entry.
  cfg.users["bare"] = {};
  std::string text = Write(cfg);
  ASSERT_OK_AND_ASSIGN(Config back, Parse(text));
  // Compares every field, origins included; those are empty on both sides, as neither
  // configuration was loaded from a file.
  EXPECT_EQ(back, cfg) << text;

  TempDir dir;
  WriteFile(dir.Path() / "config", text);
  ASSERT_OK_AND_ASSIGN(
      std::string current,
      Kubectl({"--kubeconfig", (dir.Path() / "config").string(), "config", "current-context"}));
  EXPECT_EQ(current, "ctx: #1\n");
  // Without --raw kubectl would replace the tokens, passwords and key data checked below with
  // placeholders.
  ASSERT_OK_AND_ASSIGN(std::string view, Kubectl({"--kubeconfig", (dir.Path() / "config").string(),
                                                  "config", "view", "--raw", "-o", "json"}));
  Json v = Json::parse(view);
  Json users;
  // kubectl prints lists of named entries; indexing them by name keeps the checks independent of
  // their order.
  for (auto& u : v["users"]) users[u["name"].get<std::string>()] = u["user"];
  EXPECT_EQ(users["yes"]["as-groups"], Json({"on", "a,b", "\"q\""}));
  EXPECT_EQ(users["yes"]["as-user-extra"]["reason"], Json({"line\nbreak", "tab\there"}));
  EXPECT_EQ(users["yes"]["exec"]["env"][0]["value"], "/tmp/k s.json");
  EXPECT_EQ(users["yes"]["exec"]["args"], Json({"--flag=1", "true", "~"}));
  EXPECT_EQ(users["yes"]["exec"]["provideClusterInfo"], true);
  // Comparing with a string also checks the type: a token read as a number would not be equal.
  EXPECT_EQ(users["tok"]["token"], "0123");
  EXPECT_EQ(users["tok"]["username"], "null");
  EXPECT_EQ(users["tok"]["password"], "p@ss: word #x");
  // In memory the key is plain bytes, while the file form holds base64, so it is decoded before
  // comparing.
  EXPECT_EQ(*base::Base64Decode(users["tok"]["client-key-data"].get<std::string>()), "KEY");
  Json contexts;
  for (auto& c : v["contexts"]) contexts[c["name"].get<std::string>()] = c["context"];
  EXPECT_EQ(contexts["ctx: #1"]["namespace"], "- ns");
}

// Each document must fail in Parse itself. `want` is matched as a substring, which lets "yaml:
// line " stand for a message whose line number and details are not pinned down.
TEST(KubeconfigTest, DocumentsKubectlRefusesAreRefusedInItsWords) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      // Texts as kubectl 1.32 prints them for the same documents.
      {"users:\n- name: x\n  user: {token: 123}\n",
       "json: cannot unmarshal number into Go struct field AuthInfo.users.user.token of type "
       "string"},
      {"clusters:\n- name: x\n  cluster: {server: a, insecure-skip-tls-verify: \"yes\"}\n",
       "json: cannot unmarshal string into Go struct field "
       "Cluster.clusters.cluster.insecure-skip-tls-verify of type bool"},
      {"clusters:\n- name: x\n  cluster: {server: a, certificate-authority-data: \"!!!\"}\n",
       "illegal base64 data at input byte 0"},
      {"clusters:\n- name: x\n  cluster: {server: a}\n- name: x\n  cluster: {server: b}\n",
       "error converting *[]NamedCluster into *map[string]*api.Cluster: duplicate name \"x\" in "
       "list"},
      {"garbage: [\n", "yaml: line "},
      {"[1, 2]\n", "json: cannot unmarshal array into Go value of type v1.Config"},
      {"current-context: \"\xff\"\n", "yaml: invalid UTF-8 in document"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_THAT(cfg.error().Message(), HasSubstr(c.want));
  }
  // Empty documents are empty configurations.
  for (std::string empty : {"", "\n", "---\n", "~\n"}) {
    // "---" is a document with no content and "~" is YAML's null; both count as empty, just like
    // no text at all.
    ASSERT_OK_AND_ASSIGN(Config cfg, Parse(empty));
    EXPECT_TRUE(cfg.Empty());
  }
}

TEST(KubeconfigTest, LoadFailsForUnreadableFilesAndAnAbsentExplicitPath) {
  TempDir dir;
  WriteFile(dir.Path() / "bad", "garbage: [\n");
  // A good file in the list does not make up for a broken one: the whole load fails, and the
  // message names the file at fault.
  auto merged = Load({.precedence = {kMerge + "/a/config", (dir.Path() / "bad").string()}});
  ASSERT_FALSE(merged.has_value());
  EXPECT_THAT(
      merged.error().Message(),
      HasSubstr("error loading config file \"" + (dir.Path() / "bad").string() + "\": yaml: line"));
  // The same absence that is skipped in a precedence list is an error for an explicit path.
  auto explicit_missing = Load({.explicit_path = (dir.Path() / "none").string()});
  ASSERT_FALSE(explicit_missing.has_value());
  EXPECT_EQ(explicit_missing.error().Message(),
            "stat " + (dir.Path() / "none").string() + ": No such file or directory");
  // With an explicit path the precedence list is ignored, so b's cluster "only-b" must not appear.
  ASSERT_OK_AND_ASSIGN(Config only_a, Load({.explicit_path = kMerge + "/a/config",
                                            .precedence = {kMerge + "/b/config"}}));
  EXPECT_FALSE(only_a.clusters.contains("only-b"));
}

// The list order c, a, b matters here: c wins every name it shares with the other two, which the
// expectations on "only-b" below depend on.
TEST(KubeconfigTest, ClientConfigOfAContext) {
  ScopedEnv env(
      {{"KUBECONFIG", kMerge + "/c/config:" + kMerge + "/a/config:" + kMerge + "/b/config"}});
  ASSERT_OK_AND_ASSIGN(Config cfg, Load(DefaultLoadingRules()));

  ASSERT_OK_AND_ASSIGN(ClientConfig c, BuildClientConfig(cfg, {.context = "c"}));
  EXPECT_EQ(c.host, "https://c.example");
  EXPECT_EQ(c.tls_server_name, "c.internal");
  EXPECT_EQ(c.ca_pem, ReadFile(kMerge + "/a/ca.pem"));  // "../a/ca.pem" from c's folder
  // The token file's content and its path are both handed over, so a client can start at once and
  // re-read the file later.
  EXPECT_EQ(c.bearer_token, "file-token-c");
  EXPECT_EQ(c.bearer_token_file, kMerge + "/c/token");
  EXPECT_EQ(c.namespace_, "team-c");
  EXPECT_EQ(c.impersonate, (Impersonation{.user = "admin",
                                          .groups = {"ops", "yes"},
                                          .extra = {{"scopes", {"read", "write"}}}}));

  // The current context (b's) with its exec plug-in, found beside b.
  ASSERT_OK_AND_ASSIGN(ClientConfig cur, BuildClientConfig(cfg));
  EXPECT_EQ(cur.context, "from-b");
  EXPECT_EQ(cur.host, "https://from-c:443");  // c names only-b first
  ASSERT_TRUE(cur.exec.has_value());
  // The cluster came from c but the user from b, and the command is resolved against b: each entry
  // counts from its own file, not from the file that set the context.
  EXPECT_EQ(cur.exec->command, kMerge + "/b/plugin");
  EXPECT_EQ(cur.exec->args, std::vector<std::string>{"x"});

  // An unknown context yields two findings, which are joined in brackets; a single finding is
  // reported without them, as in the next test's table.
  auto missing = BuildClientConfig(cfg, {.context = "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "invalid configuration: [context was not found for specified context: nope, cluster "
            "has no server defined]");
  // The configuration has contents, so a wrong context name must not be taken for having no
  // configuration.
  EXPECT_FALSE(missing.error().Is(kErrEmptyConfig));
}

// Every document here parses; the errors come from BuildClientConfig. Each has exactly one fault,
// so the whole message can be compared without the bracketed list form.
TEST(KubeconfigTest, ChecksOfAContextAreKubectls) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"",
       "invalid configuration: no configuration has been provided, try setting "
       "KUBERNETES_MASTER environment variable"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: k}\nclusters:\n- name: k\n  "
       "cluster: {insecure-skip-tls-verify: true}\n",
       "invalid configuration: no server found for cluster \"k\""},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: k, user: u}\nclusters:\n- "
       "name: k\n  cluster: {server: https://k}\nusers:\n- name: u\n  user: {token: t, username: "
       "a}\n",
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one is allowed"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: k, user: u}\nclusters:\n- "
       "name: k\n  cluster: {server: https://k}\nusers:\n- name: u\n  user: {as-groups: [g]}\n",
       "invalid configuration: requesting uid, groups or user-extra for u without impersonating "
       "a user"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: k, user: u}\nclusters:\n- "
       "name: k\n  cluster: {server: https://k}\nusers:\n- name: u\n  user: {exec: {command: p}}\n",
       "invalid configuration: apiVersion must be specified for u to use exec authentication "
       "plugin"},
      {"current-context: x\ncontexts:\n- name: x\n  context: {cluster: k}\nclusters:\n- name: k\n  "
       "cluster: {server: https://k, certificate-authority: /nonexistent/ca}\n",
       "invalid configuration: unable to read certificate-authority /nonexistent/ca for k due to "
       "open /nonexistent/ca: No such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(Config cfg, Parse(c.doc));
    auto cc = BuildClientConfig(cfg);
    ASSERT_FALSE(cc.has_value()) << c.doc;
    EXPECT_EQ(cc.error().Message(), c.want);
  }
  ASSERT_OK_AND_ASSIGN(Config empty, Parse(""));
  // Callers tell this case apart by the error's identity, not its text, so Is() is checked as well
  // as the message in the table.
  EXPECT_TRUE(BuildClientConfig(empty).error().Is(kErrEmptyConfig));
}

TEST(KubeconfigTest, ReferencedFilesMustBeRegularAndAliasesCannotBlowUp) {
  TempDir dir;
  std::string fifo = (dir.Path() / "ca.fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears. Nothing ever writes to this
  // one, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_OK_AND_ASSIGN(Config cfg,
                       Parse("current-context: x\ncontexts:\n- name: x\n  context: {cluster: k}\n"
                             "clusters:\n- name: k\n  cluster: {server: https://k}\n"));
  // The path is set on the parsed Config directly, so the refusal has to come from
  // BuildClientConfig when it reads the file.
  for (std::string path : {fifo, dir.Path().string()}) {
    cfg.clusters["k"].certificate_authority = path;
    auto cc = BuildClientConfig(cfg);
    ASSERT_FALSE(cc.has_value()) << path;
    EXPECT_THAT(cc.error().Message(), HasSubstr("not a regular file")) << path;
  }
  // The folder does contain a file called config, yet naming the folder is refused rather than
  // looked into.
  WriteFile(dir.Path() / "config", "");
  auto as_dir = Load({.explicit_path = dir.Path().string()});
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_THAT(as_dir.error().Message(), HasSubstr("not a regular file"));

  // Names for one list of 1000 values, and a document that parses but whose
  // written form, aliases expanded, would pass the bound on what is read.
  auto fan = [](int aliases) {
    std::string doc = "x: &v [";
    for (int i = 0; i < 1000; ++i) doc += "aaaaaaaa,";
    doc += "]\nusers:\n- name: u\n  user:\n    as: a\n    as-user-extra:\n";
    for (int i = 0; i < aliases; ++i) doc += "      k" + std::to_string(i) + ": *v\n";
    return doc;
  };
  // The text holds 3,200,000 + 500,000 bytes of values and fits within the limit of 4,194,304.
  // Written out, the password repeats the username's 500,000, which makes 4,200,000 and passes it.
  // A single alias is enough, so this tests the size bound and not the alias count.
  const std::string wide = "users:\n- name: u\n  user:\n    token: " + std::string(3200000, 't') +
                           "\n    username: &n " + std::string(500000, 'n') +
                           "\n    password: *n\n";
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"a million strings", fan(1100), "yaml: document contains excessive aliasing"},
      {"a third of a million strings", fan(336), "yaml: document contains excessive aliasing"},
      {"written past the bound", wide,
       "kubeconfig exceeds 4194304 bytes once its aliases are expanded"},
  };
  for (const Case& c : cases) {
    auto blown = Parse(c.doc);
    ASSERT_FALSE(blown.has_value()) << c.name;
    EXPECT_EQ(blown.error().Message(), c.want) << c.name;
  }
  // Within the bounds, what parses reads back from its written form.
  ASSERT_OK_AND_ASSIGN(Config few, Parse(fan(20)));
  EXPECT_EQ(few.users["u"].impersonate_user_extra.size(), 20u);
  ASSERT_OK_AND_ASSIGN(Config again, Parse(Write(few)));
  EXPECT_EQ(again, few);
}

// One configuration is built twice with only the server's scheme changed. Over http the token is
// left out without an error; over https it is there, which shows that the user entry itself was
// sound.
TEST(KubeconfigTest, CredentialsGoOnlyToTLSServers) {
  ASSERT_OK_AND_ASSIGN(
      Config cfg,
      Parse("current-context: x\ncontexts:\n- name: x\n  context: {cluster: k, user: u}\n"
            "clusters:\n- name: k\n  cluster: {server: http://plain:8080}\nusers:\n- name: u\n"
            "  user: {token: secret}\n"));
  ASSERT_OK_AND_ASSIGN(ClientConfig cc, BuildClientConfig(cfg));
  EXPECT_EQ(cc.host, "http://plain:8080");
  EXPECT_EQ(cc.bearer_token, "");
  cfg.clusters["k"].server = "https://tls:6443";
  ASSERT_OK_AND_ASSIGN(ClientConfig tls, BuildClientConfig(cfg));
  EXPECT_EQ(tls.bearer_token, "secret");
}

TEST(KubeconfigTest, InClusterSettingsComeFromTheServiceAccountFolder) {
  TempDir root;
  // KESTROVA_TEST_ROOT moves the service-account folder under the TempDir. The host is explicitly
  // unset so the result is the same when the tests run inside a pod, and the port alone must not
  // count as being in a cluster.
  ScopedEnv env({{"KESTROVA_TEST_ROOT", root.Path().string()},
                 {"KUBERNETES_SERVICE_HOST", std::nullopt},
                 {"KUBERNETES_SERVICE_PORT", "443"}});
  auto none = InClusterConfig();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNotInCluster));

  env.Set("KUBERNETES_SERVICE_HOST", "fd00::1");
  auto sa = root.Path() / "var/run/secrets/kubernetes.io/serviceaccount";
  // The folder does not exist yet, so token and CA are both missing; the error names the token.
  auto no_token = InClusterConfig();
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().Message(),
            "open " + sa.string() + "/token: No such file or directory");

  std::filesystem::create_directories(sa);
  WriteFile(sa / "token", "pod-token");
  WriteFile(sa / "ca.crt", "-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE-----\n");
  ASSERT_OK_AND_ASSIGN(ClientConfig cc, InClusterConfig());
  EXPECT_EQ(cc.host, "https://[fd00::1]:443");
  EXPECT_EQ(cc.bearer_token, "pod-token");
  EXPECT_EQ(cc.bearer_token_file, (sa / "token").string());
  EXPECT_THAT(cc.ca_pem, HasSubstr("BEGIN CERTIFICATE"));
}

// Runs the plug-in without kubectl, so the environment, the cluster info and the failure paths are
// covered even where the peer tests cannot run. The same script path is rewritten for each case,
// and the execute bit set once at the start has to survive those rewrites.
TEST(KubeconfigTest, ExecPluginRunsWithItsEnvironmentAndClusterInfo) {
  TempDir dir;
  std::string plugin = (dir.Path() / "plugin").string();
  // The script writes env.txt beside itself, found through $0; that works because the command is a
  // full path.
  WriteFile(plugin,
            "#!/bin/sh\nenv > \"$(dirname \"$0\")/env.txt\"\n"
            "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":"
            "\"ExecCredential\",\"status\":{\"token\":\"from-plugin\"}}'\n");
  ::chmod(plugin.c_str(), 0755);
  ExecConfig exec{
      .command = plugin,
      .args = {"get-token"},
      .env = {{"GOOGLE_APPLICATION_CREDENTIALS", "/tmp/key.json"}, {"HOME", "/plugin-home"}},
      .api_version = "client.authentication.k8s.io/v1beta1",
      .provide_cluster_info = true};
  ClientConfig cluster{.host = "https://k:6443", .ca_pem = "CA"};
  ASSERT_OK_AND_ASSIGN(ExecCredential cred,
                       RunExecPlugin(base::Context::Background(), exec, cluster));
  EXPECT_EQ(cred.token, "from-plugin");
  std::string env = ReadFile(dir.Path() / "env.txt");
  EXPECT_THAT(env, HasSubstr("GOOGLE_APPLICATION_CREDENTIALS=/tmp/key.json\n"));
  EXPECT_THAT(env, HasSubstr("\nHOME=/plugin-home\n"));
  // Finding the new HOME is not enough: the inherited one must be gone, not merely listed earlier.
  EXPECT_THAT(env, ::testing::Not(HasSubstr("HOME=" + base::Getenv("HOME") + "\n")));
  auto info_at = env.find("KUBERNETES_EXEC_INFO=");
  ASSERT_NE(info_at, std::string::npos);
  // 21 is the length of "KUBERNETES_EXEC_INFO=". The JSON is on one line, so the next break ends
  // it: with info_at 100 and the break at 400, the 279 characters from 121 on are parsed.
  Json info = Json::parse(env.substr(info_at + 21, env.find('\n', info_at) - info_at - 21));
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://k:6443");
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], base::Base64Encode("CA"));
  EXPECT_EQ(info["spec"]["interactive"], false);

  // Valid JSON with a usable token, so only the apiVersion can be the reason for refusing it.
  WriteFile(plugin, "#!/bin/sh\necho '{\"apiVersion\":\"v1\",\"status\":{\"token\":\"t\"}}'\n");
  auto wrong = RunExecPlugin(base::Context::Background(), exec, cluster);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "exec plugin is configured to use API version client.authentication.k8s.io/v1beta1, "
            "plugin returned version v1");
  // `exec` replaces the shell with sleep, so stopping the plug-in stops the sleep itself and
  // leaves no child behind. The 100 ms limit ends it long before its 30 seconds are over.
  WriteFile(plugin, "#!/bin/sh\nexec sleep 30\n");
  auto hung =
      RunExecPlugin(base::Context::Background(), exec, cluster, std::chrono::milliseconds(100));
  ASSERT_FALSE(hung.has_value());
  // The stopped process did not succeed either; expecting the deadline here pins the order of
  // checks in RunExecPlugin, where an interruption is reported before an exit code.
  EXPECT_TRUE(hung.error().Is(base::kDeadlineExceeded)) << hung.error().Message();
  WriteFile(plugin, "#!/bin/sh\nexit 3\n");
  auto failed = RunExecPlugin(base::Context::Background(), exec, cluster);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "exec: executable " + plugin + " failed with exit code 3");
}

}  // namespace
}  // namespace kestrova::lib::kubeconfig
