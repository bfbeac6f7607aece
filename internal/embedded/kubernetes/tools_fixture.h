// The fixture of the tool tests: one fake API server per suite, reset
// before each test, a provider on its kubeconfig, and kubectl on the same
// kubeconfig as the oracle.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/kubernetes.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/kubeapi/cc/fake_kubeapi.h"

namespace kestrova::embedded::kubernetes {

using lib::testing::TempDir;

struct Call {
  bool is_error = false;
  std::string text;
};

class KubeToolsTest : public ::testing::Test {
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
  void SetUp() override {
    ASSERT_OK(api_->Reset());
    p_ = New(nullptr, {{"kubeconfig_path", *kubeconfig_}});
  }
  Call call(const std::string& tool, const Json& args) {
    auto r = p_->CallTool(base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    return {r->is_error, r->content.front().text};
  }
  std::string kubectl(const std::string& args) {
    std::string cmd = "KUBECONFIG=" + *kubeconfig_ + " kubectl " + args + " 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    return out;
  }

  std::shared_ptr<KubernetesProvider> p_;
  static inline TempDir* dir_ = nullptr;
  static inline test::kubeapi::FakeKubeAPI* api_ = nullptr;
  static inline std::string* kubeconfig_ = nullptr;
};

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_
