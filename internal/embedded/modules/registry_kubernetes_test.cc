/*
 * Resolves the kubernetes row, starts its provider against a fake API server with a kubeconfig
 * written for the test, and checks what list_contexts reports from that file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/modules/registry.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::embedded::modules {

namespace json = ::kestrova::lib::json;

namespace {

// The row hands the installation's credentials to the provider: the
// kubeconfig they name is the one Start connects with and list_contexts
// lists.
TEST(KubernetesRowTest, PassesTheInstallationsCredentials) {
  lib::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto fake, test::kubeapi::FakeKubeAPI::Start(dir.Path() / "kubeapi"));
  ASSERT_OK_AND_ASSIGN(std::string kubeconfig, fake->WriteKubeconfig(dir.Path() / "config"));
  // With KUBECONFIG given no value, the credentials map is the only place here that names the
  // test's kubeconfig.
  lib::testing::ScopedEnv env({{"KUBECONFIG", std::nullopt}});
  ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli.kubernetes"));
  EXPECT_FALSE(d.InternalOnly);
  auto p = d.Factory(
      Context{.Credentials = {{"kubeconfig_path", kubeconfig}, {"default_context", "cert"}}});
  ASSERT_EQ(p->Slug(), "kubernetes");
  ASSERT_OK(p->Start(base::Context::Background()));
  ASSERT_OK_AND_ASSIGN(auto r, p->CallTool(base::Context::Background(), {.name = "list_contexts"}));
  ASSERT_FALSE(r.is_error) << r.content.front().text;
  json::Value got = json::Value::parse(r.content.front().text);
  // The credentials ask for default_context "cert", yet "token" is expected: current_context is
  // not taken from that credential.
  EXPECT_EQ(got["current_context"], "token");
  EXPECT_EQ(got["contexts"].size(), 5u);
}

}  // namespace
}  // namespace kestrova::embedded::modules
