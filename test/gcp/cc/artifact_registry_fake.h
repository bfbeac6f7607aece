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

#include <string>

#include "test/gcp/cc/authorized_user.h"
#include "test/gcp/cc/node_fake.h"

namespace kestrova::test::gcp {

class ArtifactRegistryFake : public NodeFake {
 public:
  ArtifactRegistryFake()
      : NodeFake("test/gcp/artifact_registry_server.mjs", "artifact", kNoStateDir) {}

  // Replaces the fake's contents (see the server's header); false when it
  // refused.
  bool State(const std::string& state) { return Admin("PUT", "state", state).has_value(); }
  // Requests() since the last State: {method, path, query, status, problem}.
};

class ArtifactRegistryFakeEnvironment : public AuthorizedUserEnvironment {
 public:
  explicit ArtifactRegistryFakeEnvironment(const ArtifactRegistryFake& fake)
      : AuthorizedUserEnvironment(fake.URL(), fake.URL() + "/token") {}
};

}  // namespace kestrova::test::gcp

#endif  // KESTROVA_TEST_GCP_CC_ARTIFACT_REGISTRY_FAKE_H_
