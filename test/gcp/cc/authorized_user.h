// Test-only: the environment that points Google Cloud providers at a fake
// with plain credentials. While it lives, every service address is the
// fake's, the credentials are a throwaway authorized-user key whose token
// address is the fake's, no metadata server is asked, and (unless kept)
// retried reads do not pause.
//
//   AuthorizedUserEnvironment env(fake.URL(), fake.URL() + "/token");
#ifndef KESTROVA_TEST_GCP_CC_AUTHORIZED_USER_H_
#define KESTROVA_TEST_GCP_CC_AUTHORIZED_USER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/seam.h"
#include "lib/gcp/auth/auth.h"
#include "lib/gcp/rest/rest.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::test::gcp {

namespace json = ::kestrova::lib::json;

class AuthorizedUserEnvironment {
 public:
  enum RetryPauses { kNoRetryPauses, kKeepRetryPauses };
  AuthorizedUserEnvironment(const std::string& endpoint, const std::string& token_uri,
                            RetryPauses pauses = kNoRetryPauses)
      : seam_(lib::gcp::rest::EndpointSeam(),
              [endpoint](std::string_view, std::string_view) { return endpoint; }) {
    lib::testing::WriteFile(dir_.Path() / "adc.json", json::Value({{"type", "authorized_user"},
                                                                   {"client_id", "c"},
                                                                   {"client_secret", "s"},
                                                                   {"refresh_token", "r"},
                                                                   {"token_uri", token_uri}})
                                                          .dump());
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "adc.json").string());
    if (pauses == kNoRetryPauses) {
      no_pause_.emplace(lib::gcp::rest::ReadRetryDelaysSeam(), [] {
        return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
      });
    }
  }
  // Sends every later provider start to "no credentials".
  void DropCredentials() {
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_.Path() / "none.json").string());
  }

 private:
  lib::testing::TempDir dir_;
  lib::testing::ScopedEnv env_{{{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                                {"CLOUDSDK_CONFIG", (dir_.Path() / "gcloud").string()},
                                {"GCE_METADATA_HOST", std::nullopt},
                                {"METADATA_SERVER_DETECTION", "none"}}};
  lib::base::ScopedOverride<std::function<bool()>> not_gce_{
      lib::gcp::auth::MachineIsGoogleCloudSeam(), [] { return false; }};
  lib::base::ScopedOverride<std::function<std::string(std::string_view, std::string_view)>> seam_;
  std::optional<lib::base::ScopedOverride<std::function<std::vector<std::chrono::milliseconds>()>>>
      no_pause_;
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_AUTHORIZED_USER_H_
