// A GoogleTest suite that shares one of test/gcp's HTTPS Node fakes among its
// tests and starts a fresh provider against it for each one.
//
//   class IamPeerTest : public test::gcp::ProviderPeerSuite<&gcloud_iam::New> {};
//   TEST_F(IamPeerTest, X) { ASSERT_TRUE(fake_->Cloud(...)); json page = Call("list_roles", {}); }
#ifndef KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_
#define KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "test/gcp/cc/fake_gcp.h"
#include "lib/json/json.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

// `Fake` is FakeGcp or FakeOps; `kNew` builds the provider from a
// confirmation store (null here).
template <typename Fake, auto kNew>
class NodeFakePeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new Fake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->Ready()) << "node " << fake_->Script() << " did not start";
    ASSERT_TRUE(fake_->Reset());
    env_ = std::make_unique<FakeGcpEnvironment>(*fake_);
    p_ = kNew(nullptr);
    auto started = p_->Start(lib::base::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  // The tool's answer: its text.
  std::string Text(const std::string& tool, json::Value args, bool want_error = false) {
    auto r = p_->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r || r->content.empty()) return "";
    last_ = r->content.at(0).text;
    EXPECT_EQ(r->is_error, want_error) << tool << ": " << last_.substr(0, 300);
    return last_;
  }
  // The answer parsed as JSON, or its text for an error answer.
  json::Value Call(const std::string& tool, json::Value args, bool want_error = false) {
    std::string text = Text(tool, std::move(args), want_error);
    return want_error ? json::Value(text) : json::Value::parse(text, nullptr, false);
  }

  static inline Fake* fake_ = nullptr;
  std::unique_ptr<FakeGcpEnvironment> env_;
  std::shared_ptr<embedded::EmbeddedProvider> p_;
  std::string last_;  // the last answer's text
};

// Over server.mjs.
template <auto kNew>
using ProviderPeerSuite = NodeFakePeerSuite<FakeGcp, kNew>;

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_PROVIDER_PEER_SUITE_H_
