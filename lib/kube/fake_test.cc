// The client against the fake API server over TLS, with each kind of user
// its kubeconfig describes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/kube/client.h"
#include "lib/kube/mapper.h"
#include "lib/kubeconfig/kubeconfig.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::lib::kube {
namespace {

using base::Result;
using test::kubeapi::FakeKubeAPI;

// The group is left unset because configmaps and nodes belong to Kubernetes' core API, which has
// no group name.
const GroupVersionResource kConfigMaps{.version = "v1", .resource = "configmaps"};
const GroupVersionResource kNodes{.version = "v1", .resource = "nodes"};

// One fake server and one kubeconfig serve the whole suite through the static pointers, and SetUp
// resets the server before each test. Tests that count requests, or create objects under fixed
// names such as c1, depend on that reset, so no test may rely on what another left behind.
class FakeAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The server is given a path under dir_ and writes the kubeconfig itself, so directory, server
    // and kubeconfig must come in this order.
    Result<std::unique_ptr<FakeKubeAPI>> api = FakeKubeAPI::Start(dir_->Path() / "kubeapi");
    ASSERT_TRUE(api.has_value()) << api.error().Message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    api_ = api->release();
    Result<std::string> path = api_->WriteKubeconfig(dir_->Path() / "config");
    ASSERT_TRUE(path.has_value());
    kubeconfig_ = new std::string(*path);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it was started in.
    delete api_;
    delete dir_;
    delete kubeconfig_;
  }
  void SetUp() override { ASSERT_OK(api_->Reset()); }

  // Goes the whole way from file to client: the kubeconfig is loaded again, the named context
  // selects the user, and the resulting config makes a new client that the caller owns.
  std::unique_ptr<Client> ClientFor(const std::string& context) {
    Result<kubeconfig::Config> cfg = kubeconfig::Load({.explicit_path = *kubeconfig_});
    EXPECT_TRUE(cfg.has_value());
    Result<kubeconfig::ClientConfig> cc = kubeconfig::BuildClientConfig(*cfg, {.context = context});
    EXPECT_TRUE(cc.has_value()) << cc.error().Message();
    Result<std::unique_ptr<Client>> c = Client::New(FromClientConfig(*cc));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  base::Context ctx_ = base::Context::Background();
  static testing::TempDir* dir_;
  static FakeKubeAPI* api_;
  static std::string* kubeconfig_;
};
testing::TempDir* FakeAPITest::dir_ = nullptr;
FakeKubeAPI* FakeAPITest::api_ = nullptr;
std::string* FakeAPITest::kubeconfig_ = nullptr;

TEST_F(FakeAPITest, EachUserReachesTheServer) {
  // The order matters, since the log is checked by position below.
  for (const char* context : {"token", "cert", "exec"}) {
    ASSERT_OK_AND_ASSIGN(json::Value node,
                         ClientFor(context)->Get(ctx_, {.gvr = kNodes, .name = "node-1"}));
    EXPECT_EQ(node["metadata"]["name"], "node-1") << context;
  }
  // Fetched before the refused request, so the log should hold one entry for each of the three
  // Gets; an extra request by the client would fail the count.
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["user"], "token-user");
  EXPECT_EQ(log[1]["user"], "cert-user");
  EXPECT_EQ(log[2]["user"], "exec-user");

  Result<json::Value> refused = ClientFor("basic")->Get(ctx_, {.gvr = kNodes, .name = "node-1"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrUnauthorized));
  EXPECT_EQ(refused.error().Message(), "Unauthorized");
}

TEST_F(FakeAPITest, TraversalNameLeavesNoRequest) {
  Result<json::Value> got =
      ClientFor("token")->Get(ctx_, {.gvr = kConfigMaps,
                                     .namespace_ = "default",
                                     .name = "../../../../api/v1/namespaces/kube-system/secrets"});
  // An error alone could have come from the server. The empty log is what shows that the client
  // refused the name before sending anything.
  ASSERT_FALSE(got.has_value());
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  EXPECT_TRUE(log.empty()) << log.dump();
}

TEST_F(FakeAPITest, ApplyConflictForceReplaceAndDelete) {
  auto client = ClientFor("token");
  const Target t{.gvr = kConfigMaps, .namespace_ = "default", .name = "c1"};
  json::Value cm = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "c1"}, {"namespace", "default"}}},
                    {"data", {{"a", "1"}}}};
  // No c1 exists yet, so this apply creates it and makes kestrova-cli the owner of .data.a, which
  // sets up the conflict below.
  ASSERT_OK_AND_ASSIGN(json::Value applied,
                       client->Apply(ctx_, t, cm, {.field_manager = "kestrova-cli"}));
  EXPECT_EQ(applied["metadata"]["managedFields"][0]["manager"], "kestrova-cli");
  cm["data"]["a"] = "2";
  // A field manager that tries to smuggle in force=true stays one manager.
  Result<json::Value> conflict = client->Apply(ctx_, t, cm, {.field_manager = "other&force=true"});
  // A forced apply would have taken the field over, so the conflict shows that "&force=true" was
  // not read as a request parameter.
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().Is(kErrConflict));
  EXPECT_EQ(conflict.error().Message(),
            R"(Apply failed with 1 conflict: conflict with "kestrova-cli": .data.a)");
  // A dry run changes nothing.
  ASSERT_OK(client->Apply(ctx_, t, cm, {.field_manager = "other", .force = true, .dry_run = true}));
  // This copy has a second use: its resourceVersion predates the forced apply, which makes it the
  // outdated object for the update below.
  ASSERT_OK_AND_ASSIGN(json::Value still, client->Get(ctx_, t));
  EXPECT_EQ(still["data"]["a"], "1");
  ASSERT_OK_AND_ASSIGN(json::Value forced,
                       client->Apply(ctx_, t, cm, {.field_manager = "other", .force = true}));
  EXPECT_EQ(forced["data"]["a"], "2");
  // A stale resourceVersion is the server's precondition.
  json::Value stale = still;
  stale["data"]["a"] = "3";
  Result<json::Value> replaced = client->Update(ctx_, t, stale, {.field_manager = "kestrova-cli"});
  ASSERT_FALSE(replaced.has_value());
  // The error kind is the same as for the apply conflict, though the cause is now an old version
  // and not field ownership; here the message tells them apart.
  EXPECT_TRUE(replaced.error().Is(kErrConflict));
  EXPECT_EQ(
      replaced.error().Message(),
      R"(Operation cannot be fulfilled on configmaps "c1": the object has been modified; please apply your changes to the latest version and try again)");
  ASSERT_OK(client->Delete(ctx_, t));
  Result<json::Value> gone = client->Get(ctx_, t);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrNotFound));
  EXPECT_EQ(gone.error().Message(), R"(configmaps "c1" not found)");
}

TEST_F(FakeAPITest, ListPagesWithContinue) {
  auto client = ClientFor("token");
  for (const char* name : {"a", "b", "c"}) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", name}, {"labels", {{"app", "x"}}}}}};
    ASSERT_OK(client->Create(ctx_, {.gvr = kConfigMaps, .namespace_ = "default"}, cm));
  }
  std::vector<std::string> names;
  std::string token;
  // Three objects at two per page should take two requests: a and b, then c. The cap of five in
  // the loop condition makes a token that never runs out fail the test instead of hanging it.
  int pages = 0;
  do {
    ASSERT_OK_AND_ASSIGN(
        json::Value page,
        client->List(ctx_, {.gvr = kConfigMaps, .namespace_ = "default"},
                     {.label_selector = "app=x", .limit = 2, .continue_token = token}));
    for (const auto& item : page["items"]) names.push_back(item["metadata"]["name"]);
    token = page["metadata"].value("continue", "");
    ++pages;
  } while (!token.empty() && pages < 5);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pages, 2);
}

TEST_F(FakeAPITest, CRDMadeAfterDiscoveryNeedsReset) {
  auto client = ClientFor("token");
  // The mapper's discovery goes through a raw pointer to the client, so the client is declared
  // first and destroyed last.
  Mapper mapper(ClientDiscovery(client.get()));
  // Besides checking the short name, this lookup makes the mapper run discovery before the new
  // type exists; the failed lookup of "wd" below depends on that.
  ASSERT_OK_AND_ASSIGN(GroupVersionResource deploy,
                       mapper.ResourceFor(ctx_, {.resource = "deploy"}));
  EXPECT_EQ(deploy, (GroupVersionResource{"apps", "v1", "deployments"}));
  json::Value crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                     {"kind", "CustomResourceDefinition"},
                     {"metadata", {{"name", "widgets.example.com"}}},
                     {"spec",
                      {{"group", "example.com"},
                       {"scope", "Namespaced"},
                       {"names",
                        {{"plural", "widgets"},
                         {"singular", "widget"},
                         {"kind", "Widget"},
                         {"shortNames", {"wd"}}}},
                       {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true}}}}}}};
  ASSERT_OK(client->Create(ctx_,
                           {.gvr = {.group = "apiextensions.k8s.io",
                                    .version = "v1",
                                    .resource = "customresourcedefinitions"}},
                           crd));
  Result<GroupVersionResource> stale = mapper.ResourceFor(ctx_, {.resource = "wd"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(kErrNoMatch));
  mapper.Reset();
  ASSERT_OK_AND_ASSIGN(GroupVersionResource wd, mapper.ResourceFor(ctx_, {.resource = "wd"}));
  EXPECT_EQ(wd, (GroupVersionResource{"example.com", "v1", "widgets"}));
  // A lookup by kind also carries the scope, here taken from "Namespaced" in the definition
  // created above.
  ASSERT_OK_AND_ASSIGN(RESTMapping m, mapper.MappingFor(ctx_, "example.com", "Widget", "v1"));
  EXPECT_TRUE(m.namespaced);
}

TEST_F(FakeAPITest, PartialDiscoveryKeepsTheRest) {
  // The fault must be in place before discovery runs. It breaks a single group version, so the
  // others can still answer.
  ASSERT_OK(api_->AddFault(R"({"method":"GET","path":"/apis/apps/v1","status":503})"));
  auto client = ClientFor("token");
  // Losing one group is not a failed Result: the lists that were read come back, with the error
  // beside them in partial.
  ASSERT_OK_AND_ASSIGN(DiscoveryResult found, ClientDiscovery(client.get())(ctx_));
  ASSERT_TRUE(found.partial.has_value());
  EXPECT_TRUE(found.partial->Is(kErrPartialDiscovery));
  EXPECT_TRUE(found.partial->Message().starts_with(
      "unable to retrieve the complete list of server APIs: apps/v1: "))
      << found.partial->Message();
  bool core = false;
  for (const APIResourceList& l : found.lists) core |= l.group.empty() && l.version == "v1";
  EXPECT_TRUE(core);
}

}  // namespace
}  // namespace kestrova::lib::kube
