#include "internal/embedded/kubernetes/kubernetes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::embedded::kubernetes {
namespace {

using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;

std::string run(const std::string& cmd) { return lib::testing::RunCommand(cmd).out; }

nlohmann::json callJSON(KubernetesProvider& p, const std::string& tool, const Json& args,
                        bool* is_error = nullptr) {
  base::Result<mcp::CallToolResult> r =
      p.CallTool(base::Context::Background(), {.name = tool, .arguments = args});
  EXPECT_TRUE(r.has_value());
  if (is_error) *is_error = r->is_error;
  if (r->is_error) return r->content.front().text;
  return nlohmann::json::parse(r->content.front().text);
}

class KubernetesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto api = test::kubeapi::FakeKubeAPI::Start(dir_->Path() / "kubeapi");
    ASSERT_TRUE(api.has_value()) << api.error().Message();
    api_ = api->release();
    auto path = api_->WriteKubeconfig(dir_->Path() / "config");
    ASSERT_TRUE(path.has_value());
    kubeconfig_ = new std::string(*path);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete kubeconfig_;
    delete dir_;
  }
  static TempDir* dir_;
  static test::kubeapi::FakeKubeAPI* api_;
  static std::string* kubeconfig_;
};
TempDir* KubernetesTest::dir_ = nullptr;
test::kubeapi::FakeKubeAPI* KubernetesTest::api_ = nullptr;
std::string* KubernetesTest::kubeconfig_ = nullptr;

// The order of New's registrations; it grows as each group of tools lands.
TEST_F(KubernetesTest, ToolsInRegisterOrder) {
  auto p = New(nullptr, {});
  std::vector<std::string> names;
  for (const auto& t : p->Tools()) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_contexts",
                                             "list_namespaces",
                                             "get_namespace",
                                             "create_namespace",
                                             "delete_namespace",
                                             "list_pods",
                                             "get_pod",
                                             "get_pod_logs",
                                             "delete_pod",
                                             "run_pod",
                                             "exec_in_pod",
                                             "copy_from_pod",
                                             "copy_to_pod",
                                             "debug_pod",
                                             "list_deployments",
                                             "get_deployment",
                                             "create_deployment",
                                             "update_deployment",
                                             "delete_deployment",
                                             "scale_deployment",
                                             "restart_deployment",
                                             "list_services",
                                             "get_service",
                                             "create_service",
                                             "delete_service",
                                             "list_nodes",
                                             "get_node",
                                             "get_node_metrics",
                                             "cordon_node",
                                             "uncordon_node",
                                             "drain_node",
                                             "taint_node",
                                             "list_events",
                                             "get_resource",
                                             "list_resources",
                                             "apply_resource",
                                             "replace_resource",
                                             "delete_resource",
                                             "patch_resource",
                                             "label_resource",
                                             "annotate_resource",
                                             "set_image",
                                             "describe_resource",
                                             "list_object_events",
                                             "list_api_resources",
                                             "can_i",
                                             "rollout_status",
                                             "rollout_history",
                                             "rollout_undo",
                                             "rollout_pause",
                                             "rollout_resume",
                                             "scale_workload",
                                             "restart_workload",
                                             "trigger_cronjob",
                                             "suspend_cronjob",
                                             "resume_cronjob",
                                             "get_job_status",
                                             "port_forward_start",
                                             "port_forward_list",
                                             "port_forward_stop",
                                             "wait_for_condition",
                                             "get_pod_metrics"}));
  EXPECT_EQ(p->Slug(), "kubernetes");
  EXPECT_EQ(p->Name(), "Kubernetes");
  EXPECT_EQ(p->Status().State, provider::kStateStopped);
}

// The same kubeconfigs, merged from a KUBECONFIG list, as kubectl sees them.
TEST_F(KubernetesTest, ListContextsAgreesWithKubectl) {
  std::filesystem::path second = dir_->Path() / "second";
  WriteFile(second, R"(apiVersion: v1
kind: Config
clusters: [{name: other, cluster: {server: "https://127.0.0.1:2"}}]
users: [{name: u2, user: {token: t}}]
contexts:
- {name: aaa, context: {cluster: other, user: u2, namespace: team}}
- {name: token, context: {cluster: other, user: u2}}
current-context: aaa
)");
  ScopedEnv env({{"KUBECONFIG", *kubeconfig_ + ":" + second.string()}});
  auto p = New(nullptr, {});
  nlohmann::json got = callJSON(*p, "list_contexts", Json::object());
  nlohmann::json view = nlohmann::json::parse(run("kubectl config view -o json"));
  std::string current = run("kubectl config current-context");
  while (!current.empty() && current.back() == '\n') current.pop_back();
  EXPECT_EQ(got["current_context"], view["current-context"]);
  EXPECT_EQ(got["current_context"], current);
  nlohmann::json want = nlohmann::json::array();
  for (const auto& c : view["contexts"]) {
    nlohmann::json e = {
        {"name", c["name"]}, {"cluster", c["context"]["cluster"]}, {"user", c["context"]["user"]}};
    if (c["context"].contains("namespace")) e["namespace"] = c["context"]["namespace"];
    if (c["name"] == view["current-context"]) e["current"] = true;
    want.push_back(e);
  }
  EXPECT_EQ(got["contexts"], want);
  std::string names = run("kubectl config get-contexts -o name");
  std::string ours;
  for (const auto& c : got["contexts"]) ours += c["name"].get<std::string>() + "\n";
  EXPECT_EQ(ours, names);
  EXPECT_TRUE(got["hint"].get<std::string>().starts_with("Pass the chosen 'name'"));
}

TEST_F(KubernetesTest, ListContextsWithoutKubeconfig) {
  ScopedEnv env({{"KUBECONFIG", (dir_->Path() / "absent").string()}});
  nlohmann::json got = callJSON(*New(nullptr, {}), "list_contexts", Json::object());
  EXPECT_EQ(got["contexts"], nlohmann::json::array());
  EXPECT_EQ(got["current_context"], "");
  bool is_error = false;
  nlohmann::json missing =
      callJSON(*New(nullptr, {{"kubeconfig_path", (dir_->Path() / "absent").string()}}),
               "list_contexts", Json::object(), &is_error);
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(missing.get<std::string>().starts_with("failed to load kubeconfig: ")) << missing;
}

TEST_F(KubernetesTest, ConnectionsPerContextText) {
  std::filesystem::path cfg = dir_->Path() / "conns";
  std::filesystem::copy_file(*kubeconfig_, cfg, std::filesystem::copy_options::overwrite_existing);
  auto p = New(nullptr, {{"kubeconfig_path", cfg.string()}});
  ASSERT_OK(p->Start(base::Context::Background()));
  EXPECT_EQ(p->Status().State, provider::kStateRunning);
  ASSERT_OK_AND_ASSIGN(auto by_name, p->ConnFor("token"));
  ASSERT_OK_AND_ASSIGN(auto by_default, p->ConnFor(""));
  EXPECT_NE(by_name.get(), by_default.get());
  EXPECT_EQ(by_name->cfg.context, "token");
  EXPECT_EQ(by_default->cfg.context, "token");
  EXPECT_EQ(p->ConnCount(), 2u);
  // A missing context is never cached; once the file has it, it connects.
  EXPECT_FALSE(p->ConnFor("later").has_value());
  EXPECT_EQ(p->ConnCount(), 2u);
  std::string text = lib::testing::ReadFile(cfg);
  text.replace(text.find("contexts:\n"), 10,
               "contexts:\n- name: later\n  context: {cluster: fake, user: token-user}\n");
  WriteFile(cfg, text);
  ASSERT_OK(p->ConnFor("later"));
  EXPECT_EQ(p->ConnCount(), 3u);
}

TEST_F(KubernetesTest, FailedCredentialSourceStaysFailed) {
  auto p = New(nullptr, {{"kubeconfig_path", *kubeconfig_},
                         {"gcp_credentials_secret_ref", "projects/p/secrets/s"}});
  base::Status started = p->Start(base::Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(p->Status().State, provider::kStateError);
  EXPECT_EQ(p->Status().Error, started.error().Message());
  EXPECT_NE(started.error().Message().find("gcp_credentials_secret_ref"), std::string::npos)
      << started.error().Message();
  base::Result<std::shared_ptr<const Conn>> again = p->ConnFor("cert");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), started.error().Message());
  EXPECT_EQ(p->ConnCount(), 0u);
  ASSERT_OK(p->Stop(base::Context::Background()));
  EXPECT_EQ(p->Status().State, provider::kStateStopped);
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
