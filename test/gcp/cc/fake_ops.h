// Test-only: test/gcp/ops_server.mjs (the fake Logging, Monitoring, Trace,
// Error Reporting and Backup and DR APIs) run under node on 127.0.0.1 for
// the life of a suite, and a GoogleTest suite that starts a fresh provider
// against it for each test (as provider_peer_suite.h does for server.mjs).
//
//   class LoggingPeerTest : public test::gcp::OpsPeerSuite<&gcloud_observability::New> {};
//   TEST_F(LoggingPeerTest, X) { ASSERT_TRUE(ops_->Patch(R"({"entries":5})")); json page = Call(...); }
#ifndef KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
#define KESTROVA_TEST_GCP_CC_FAKE_OPS_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/embedded.h"
#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/net/http_client.h"
#include "lib/net/test_child.h"
#include "lib/testing/testing.h"

namespace kestrova::test::gcp {

class FakeOps {
 public:
  FakeOps() {
    child_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
        "node", (lib::testing::SourceDir() / "test/gcp/ops_server.mjs").string(), "--state", dir_.Path().string()});
    if (!child_->Spawned()) return;
    // Key generation and the protos take a few seconds, more on a busy
    // machine: up to a minute.
    bool up = false;
    for (int i = 0; i < 6 && !up; ++i) up = child_->ReadUntil("}\n");
    if (!up) return;
    std::string out = child_->Output();
    auto start = out.find("gcp ready ");
    if (start == std::string::npos) return;
    ready_ = nlohmann::json::parse(out.substr(start + 10, out.find('\n', start) - start - 10), nullptr, false);
    client_ = std::make_unique<lib::net::Client>(lib::net::ClientOptions{.ca_file = CAFile()});
  }
  bool Ready() const { return ready_.is_object(); }
  std::string URL() const { return ready_.value("url", ""); }
  std::string CAFile() const { return ready_.value("ca_file", ""); }
  std::string KeyFile() const { return ready_.value("sa_key_file", ""); }

  bool Reset() { return Admin("POST", "reset", "").has_value(); }
  // {"entries", "items", "serve", "failPage", "audit"}
  bool Patch(const std::string& state) { return Admin("PATCH", "state", state).has_value(); }
  // Requests since the last reset: {method, path, query, body, status}.
  nlohmann::json Requests() {
    auto body = Admin("GET", "requests", "");
    return body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  }

 private:
  std::optional<std::string> Admin(const std::string& method, const std::string& path, const std::string& body) {
    if (!client_) return std::nullopt;
    lib::net::Request req{.method = method, .url = URL() + "/__admin/" + path,
                          .headers = {{"X-Gcp-Admin", ready_.value("admin_token", "")},
                                      {"Content-Type", "application/json"}},
                          .body = body};
    auto r = client_->Do(lib::base::Context::Background(), req);
    if (!r || r->status >= 300) return std::nullopt;
    return r->body;
  }

  lib::testing::TempDir dir_;
  std::unique_ptr<lib::net::TestChild> child_;
  nlohmann::json ready_;
  std::unique_ptr<lib::net::Client> client_;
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
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"GOOGLE_APPLICATION_CREDENTIALS", ops_->KeyFile()},
        {"SSL_CERT_FILE", ops_->CAFile()},
        {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
        {"GCE_METADATA_HOST", std::nullopt},
        {"METADATA_SERVER_DETECTION", "none"}});
    seam_.emplace(lib::gcp::rest::EndpointSeam(), [url = ops_->URL()](std::string_view, std::string_view) { return url; });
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
  lib::testing::TempDir dir_;
  std::optional<lib::testing::ScopedEnv> env_;
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{lib::gcp::auth::MachineIsGoogleCloudSeam(),
                                                             [] { return false; }};
  std::optional<lib::base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>>> seam_;
  lib::base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>> no_pause_{
      lib::gcp::rest::ReadRetryDelaysSeam(),
      [] { return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}; }};
  std::shared_ptr<embedded::EmbeddedProvider> p_;
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_OPS_H_
