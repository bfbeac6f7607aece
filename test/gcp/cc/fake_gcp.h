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
#include "lib/testing/testing.h"
#include "test/gcp/cc/node_fake.h"

namespace kestrova::test::gcp {

class FakeGcp : public NodeFake {
 public:
  FakeGcp() : NodeFake("test/gcp/server.mjs", "gcp", kStateDir) {}

  // The admin interface; false when the fake refused.
  bool Reset() { return Admin("POST", "reset", "").has_value(); }
  bool Patch(const std::string& state) { return Admin("PATCH", "state", state).has_value(); }
  // Secret Manager, Resource Manager and IAM made afresh:
  // {"secrets", "organizations", "projects", "folders", "accounts", "serve", "failPage"}.
  bool Cloud(const std::string& state) { return Admin("PUT", "cloud", state).has_value(); }
  // BigQuery datasets with their tables: {"datasets": [{"dataset", "tables": [...]}]}.
  bool BigQuery(const std::string& state) { return Admin("PUT", "bigquery", state).has_value(); }
  // Requests() since the last reset: {method, path, query, status}.
};

// While it lives, providers talk to `gcp` (this fake or FakeOps).
class FakeGcpEnvironment {
 public:
  explicit FakeGcpEnvironment(const NodeFake& gcp)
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
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{
      lib::gcp::auth::MachineIsGoogleCloudSeam(), [] { return false; }};
  lib::base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_;
  lib::base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>> no_pause_{
      lib::gcp::rest::ReadRetryDelaysSeam(),
      [] { return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}; }};
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_FAKE_GCP_H_
