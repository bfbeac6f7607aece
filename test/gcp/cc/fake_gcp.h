// Test-only: test/gcp/server.mjs (the fake Google Cloud APIs) run under node on
// 127.0.0.1 for the life of the object, and the environment that points a
// Google Cloud provider at it: its throwaway service-account key (token_uri
// is the fake's), its CA, no metadata server, every service endpoint the
// fake.
//
//   FakeGcp gcp;                    // ASSERT_TRUE(gcp.Ready());
//   FakeGcpEnvironment env(gcp);    // while it lives, providers talk to the fake
//   gcp.Patch(R"({"instances":{"z":520}})");
#ifndef KESTROVA_TEST_GCP_CC_FAKE_GCP_H_
#define KESTROVA_TEST_GCP_CC_FAKE_GCP_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/net/http_client.h"
#include "lib/net/test_child.h"
#include "lib/testing/testing.h"

namespace kestrova::test::gcp {

class FakeGcp {
 public:
  FakeGcp() {
    child_ = std::make_unique<lib::net::TestChild>(std::vector<std::string>{
        "node", (lib::testing::SourceDir() / "test/gcp/server.mjs").string(), "--state", dir_.Path().string()});
    if (!child_->Spawned()) return;
    // Key generation and the 4 MB proto take a few seconds, more on a busy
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

  // The admin interface; false when the fake refused.
  bool Reset() { return Admin("POST", "reset", "").has_value(); }
  bool Patch(const std::string& state) { return Admin("PATCH", "state", state).has_value(); }
  // Secret Manager, Resource Manager and IAM made afresh:
  // {"secrets", "organizations", "projects", "folders", "accounts", "serve", "failPage"}.
  bool Cloud(const std::string& state) { return Admin("PUT", "cloud", state).has_value(); }
  // BigQuery datasets with their tables: {"datasets": [{"dataset", "tables": [...]}]}.
  bool BigQuery(const std::string& state) { return Admin("PUT", "bigquery", state).has_value(); }
  // Requests since the last reset: {method, path, query, status}.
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

class FakeGcpEnvironment {
 public:
  explicit FakeGcpEnvironment(const FakeGcp& gcp)
      : env_({{"GOOGLE_APPLICATION_CREDENTIALS", gcp.KeyFile()},
              {"SSL_CERT_FILE", gcp.CAFile()},
              {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
              {"GCE_METADATA_HOST", std::nullopt},
              {"METADATA_SERVER_DETECTION", "none"}}),
        seam_(lib::gcp::rest::EndpointSeam(),
              [url = gcp.URL()](std::string_view, std::string_view) { return url; }) {}

 private:
  lib::testing::TempDir dir_;
  lib::testing::ScopedEnv env_;
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{lib::gcp::auth::MachineIsGoogleCloudSeam(),
                                                             [] { return false; }};
  lib::base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_;
  lib::base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>> no_pause_{
      lib::gcp::rest::ReadRetryDelaysSeam(),
      [] { return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}; }};
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_GCP_H_
