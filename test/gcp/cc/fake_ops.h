// Test-only: test/gcp/ops_server.mjs (the fake Logging, Monitoring, Trace,
// Error Reporting and Backup and DR APIs) run under node on 127.0.0.1 for
// the life of a suite, and a GoogleTest suite that starts a fresh provider
// against it for each test (as provider_peer_suite.h does for server.mjs).
//
//   class LoggingPeerTest : public test::gcp::OpsPeerSuite<&gcloud_observability::New> {};
//   TEST_F(LoggingPeerTest, X) { ASSERT_TRUE(ops_->Patch(R"({"entries":5})")); json page = Call(...); }
#ifndef KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
#define KESTROVA_TEST_GCP_CC_FAKE_OPS_H_

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "test/gcp/cc/fake_gcp.h"
#include "test/gcp/cc/node_fake.h"

namespace kestrova::test::gcp {

class FakeOps : public NodeFake {
 public:
  FakeOps() : NodeFake("test/gcp/ops_server.mjs", "gcp", kStateDir) {}

  bool Reset() { return Admin("POST", "reset", "").has_value(); }
  // {"entries", "items", "serve", "failPage", "audit"}
  bool Patch(const std::string& state) { return Admin("PATCH", "state", state).has_value(); }
  // Requests() since the last reset: {method, path, query, body, status}.
};

// `kNew` builds the provider from a confirmation store (null here).
template <auto kNew>
class OpsPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ops_ = new FakeOps(); }
  static void TearDownTestSuite() {
    delete ops_;
    ops_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ops_->Ready()) << "node test/gcp/ops_server.mjs did not start";
    ASSERT_TRUE(ops_->Reset());
    env_ = std::make_unique<FakeGcpEnvironment>(*ops_);
    p_ = kNew(nullptr);
    auto started = p_->Start(lib::base::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  // The tool's answer: its text.
  std::string Text(const std::string& tool, nlohmann::json args, bool want_error = false) {
    auto r = p_->CallTool(lib::base::Context::Background(), {.name = tool, .arguments = args});
    EXPECT_TRUE(r.has_value());
    if (!r || r->content.empty()) return "";
    EXPECT_EQ(r->is_error, want_error) << tool << ": " << r->content.at(0).text.substr(0, 300);
    return r->content.at(0).text;
  }
  // The answer parsed as JSON, or its text for an error answer.
  nlohmann::json Call(const std::string& tool, nlohmann::json args, bool want_error = false) {
    std::string text = Text(tool, std::move(args), want_error);
    return want_error ? nlohmann::json(text) : nlohmann::json::parse(text, nullptr, false);
  }
  // The requests of the fake that failed its checks (400 or 500 "fake: ").
  std::vector<nlohmann::json> Refused() {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : ops_->Requests()) {
      int status = r.value("status", 0);
      if (status == 400 || status == 500) out.push_back(r);
    }
    return out;
  }

  static inline FakeOps* ops_ = nullptr;
  std::unique_ptr<FakeGcpEnvironment> env_;
  std::shared_ptr<embedded::EmbeddedProvider> p_;
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
