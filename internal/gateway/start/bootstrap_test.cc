/*
 * Checks which publisher keys ManagedArtifactKeys places in the built-in store and which in the
 * managed one, over three pairs of environment and governance.
 */
#include <gtest/gtest.h>

#include "internal/artifact/trust.h"
#include "internal/gateway/start/bootstrap.h"

namespace kestrova::gateway {
namespace {

TEST(ManagedArtifactKeysTest, DevelopmentKeyOnlyLocallyAndNeverGoverned) {
  managedprefs::PublisherKey admin{.KeyID = "tenant:acme", .AllowedHosts = {"dl.example.com"}};
  admin.PublicKey.fill(7);
  struct Case {
    std::string environment;
    bool governed;
    bool dev_key;
  } cases[] = {{"local", false, true}, {"local", true, false}, {"prod", false, false}};
  for (const Case& c : cases) {
    ManagedTrustSources t = ManagedArtifactKeys(c.environment, {admin}, c.governed);
    // The development key needs both conditions: "local" with governed=true already drops it, as
    // "prod" does.
    EXPECT_EQ(t.Builtin->Lookup(artifact::kLocalDevKeyID).has_value(), c.dev_key)
        << c.environment << " governed=" << c.governed;
    EXPECT_TRUE(t.Builtin->Lookup(artifact::kPrimaryKeyID).has_value());
    auto pinned = t.Managed->Lookup("tenant:acme");
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->AllowedHosts, std::set<std::string>{"dl.example.com"});
    // The admin's key must be found in Managed alone, with its host list intact.
    EXPECT_FALSE(t.Builtin->Lookup("tenant:acme").has_value());
  }
}

}  // namespace
}  // namespace kestrova::gateway
