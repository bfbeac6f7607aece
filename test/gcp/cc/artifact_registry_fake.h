// Test-only: test/gcp/artifact_registry_server.mjs (the fake Artifact
// Registry and Container Analysis APIs) run under node on 127.0.0.1 for the
// life of the object, and the environment that points a provider at it: a
// throwaway authorized-user credential whose token address is the fake's,
// no metadata server, every service endpoint the fake.
//
//   ArtifactRegistryFake fake;            // ASSERT_TRUE(fake.Ready());
//   ArtifactRegistryFakeEnvironment env(fake);
//   fake.State(R"({"repos": 520, "serve": 150})");
#ifndef KESTROVA_TEST_GCP_CC_ARTIFACT_REGISTRY_FAKE_H_
#define KESTROVA_TEST_GCP_CC_ARTIFACT_REGISTRY_FAKE_H_

#include <chrono>
#include <memory>
#include <optional>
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

class ArtifactRegistryFake : public NodeFake {
 public:
  ArtifactRegistryFake() : NodeFake("test/gcp/artifact_registry_server.mjs", "artifact", kNoStateDir) {}

  // Replaces the fake's contents (see the server's header); false when it
  // refused.
  bool State(const std::string& state) { return Admin("PUT", "state", state).has_value(); }
  // Requests() since the last State: {method, path, query, status, problem}.
};

class ArtifactRegistryFakeEnvironment {
 public:
  explicit ArtifactRegistryFakeEnvironment(const ArtifactRegistryFake& fake)
      : seam_(lib::gcp::rest::EndpointSeam(), [url = fake.URL()](std::string_view, std::string_view) { return url; }) {
    lib::testing::WriteFile(dir_.Path() / "adc.json", nlohmann::json({{"type", "authorized_user"},
                                                                       {"client_id", "c"},
                                                                       {"client_secret", "s"},
                                                                       {"refresh_token", "r"},
                                                                       {"token_uri", fake.URL() + "/token"}})
                                                          .dump());
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
  }

 private:
  lib::testing::TempDir dir_;
  lib::testing::ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                                {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
                                {"GCE_METADATA_HOST", std::nullopt},
                                {"METADATA_SERVER_DETECTION", "none"}}};
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{lib::gcp::auth::MachineIsGoogleCloudSeam(),
                                                             [] { return false; }};
  lib::base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_;
  lib::base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>> no_pause_{
      lib::gcp::rest::ReadRetryDelaysSeam(),
      [] { return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}; }};
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_ARTIFACT_REGISTRY_FAKE_H_
