// A GoogleTest suite that shares one fake Google Cloud (test/gcp) among its
// tests and starts a fresh provider against it for each one.
//
//   class IamPeerTest : public test::gcp::ProviderPeerSuite<&gcloud_iam::New> {};
//   TEST_F(IamPeerTest, X) { ASSERT_TRUE(gcp_->Cloud(...)); json page = Call("list_roles", {}); }
#ifndef KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_
#define KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "test/gcp/cc/fake_gcp.h"

namespace kestrova::test::gcp {

// `kNew` builds the provider from a confirmation store (null here).
template <auto kNew>
class ProviderPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gcp_ = new FakeGcp(); }
  static void TearDownTestSuite() {
    delete gcp_;
    gcp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gcp_->Ready()) << "node test/gcp/server.mjs did not start";
    ASSERT_TRUE(gcp_->Reset());
    env_ = std::make_unique<FakeGcpEnvironment>(*gcp_);
    p_ = kNew(nullptr);
    auto started = p_->Start(lib::base::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  // The tool's answer parsed as JSON, or its text for an error answer.
  nlohmann::json Call(const std::string& tool, nlohmann::json args, bool want_error = false) {
    auto r = p_->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r || r->content.empty()) return nullptr;
    last_ = r->content.at(0).text;
    EXPECT_EQ(r->is_error, want_error) << last_.substr(0, 300);
    return want_error ? nlohmann::json(last_) : nlohmann::json::parse(last_, nullptr, false);
  }

  static inline FakeGcp* gcp_ = nullptr;
  std::unique_ptr<FakeGcpEnvironment> env_;
  std::shared_ptr<embedded::EmbeddedProvider> p_;
  std::string last_;  // the last answer's text
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_
