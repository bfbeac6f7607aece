// The fixture of the tool tests: one fake API server per suite, reset
// before each test, a provider on its kubeconfig, and kubectl on the same
// kubeconfig as the oracle.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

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

// What kubectl's typed client writes and our JSON leaves out (nulls, empty
// objects and lists) gone, so the two compare equal.
inline nlohmann::json Semantic(nlohmann::json v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, m] : v.items()) {
      nlohmann::json s = Semantic(m);
      if (s.is_null() || ((s.is_object() || s.is_array()) && s.empty())) continue;
      out[k] = s;
    }
    return out;
  }
  if (v.is_array())
    for (nlohmann::json& e : v) e = Semantic(e);
  return v;
}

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
  // `bin`: one of the versions under /usr/lib/google-cloud-sdk/bin.
  std::string kubectl(const std::string& args, const std::string& bin = "kubectl") {
    return lib::testing::RunCommand("KUBECONFIG=" + *kubeconfig_ + " " + bin + " " + args + " 2>&1")
        .out;
  }

  // kubectl create of one object given as JSON.
  std::string create(const nlohmann::json& obj) {
    const std::filesystem::path f = dir_->Path() / "obj.json";
    lib::testing::WriteFile(f, obj.dump());
    return kubectl("create --validate=false -f " + f.string());
  }
  // The requests of one method and path since the last mark().
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    auto log = api_->Requests();
    EXPECT_TRUE(log.has_value());
    for (const nlohmann::json& e : *log)
      if (e["seq"].get<size_t>() > mark_ && e["method"] == method && e["path"] == path)
        out.push_back(e);
    return out;
  }
  void mark() {
    auto log = api_->Requests();
    ASSERT_TRUE(log.has_value());
    mark_ = log->size();
  }
  std::string preview(const std::string& tool, const Json& a) {
    return p_->PreviewTool(base::Context::Background(), tool, a);
  }

  size_t mark_ = 0;
  std::shared_ptr<KubernetesProvider> p_;
  static inline TempDir* dir_ = nullptr;
  static inline test::kubeapi::FakeKubeAPI* api_ = nullptr;
  static inline std::string* kubeconfig_ = nullptr;
};

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_TOOLS_FIXTURE_H_
