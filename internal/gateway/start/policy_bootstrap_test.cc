#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/gateway/start/binding.h"
#include "internal/gateway/start/policy_bootstrap.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

using lib::base::Context;
using lib::base::Result;

std::string Token(const nlohmann::json& claims) {
  return "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims.dump(), lib::base::kBase64RawURL) +
         ".sig";
}

TEST(OrgSlugFromJWTTest, Claims) {
  // 20 bytes of claims: unpadded base64 needs "=" appended to decode.
  std::string unpadded = Token({{"organization_name", "acme"}});
  ASSERT_NE(unpadded.find('.'), std::string::npos);
  EXPECT_EQ(OrgSlugFromJWT(unpadded).value_or(""), "acme");
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"one part", "abc", "malformed JWT"},
      {"no claim", Token({{"sub", "u"}}), "no organization_name claim in token"},
      {"empty claim", Token({{"organization_name", ""}}), "no organization_name claim in token"},
  };
  for (const Case& c : cases) {
    auto got = OrgSlugFromJWT(c.token);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(PolicyTokenFuncTest, HarnessFetchesAreBounded) {
  std::optional<lib::base::SteadyTime> seen;
  PlatformTokenFunc token =
      PolicyTokenFunc(nullptr, [&](const Context& ctx) -> Result<std::string> {
        seen = ctx.Deadline();
        return std::string("agent-token");
      });
  const auto before = std::chrono::steady_clock::now();
  ASSERT_OK_AND_ASSIGN(std::string t, token(Context::Background()));
  EXPECT_EQ(t, "agent-token");
  ASSERT_TRUE(seen.has_value());  // a hanging refresh cannot stall a call
  EXPECT_LE(*seen, before + kBindingTokenTimeout + std::chrono::seconds(1));
}

TEST(PolicySetupTest, RegisteredIDsAndBundleCache) {
  cache::ConfigBundle b{.PrincipalScope = "s",
                        .Version = 3,
                        .Servers = {{.ID = "id-1", .Slug = "one"}, {.Slug = "no-id"}}};
  EXPECT_EQ(RegisteredServerIDs(b), (policy::RegisteredIDs{{"one", "id-1"}}));
  EXPECT_TRUE(PolicyBundleCacheOff(false, b));
  b.Version = 2;
  EXPECT_FALSE(PolicyBundleCacheOff(false, b));
  EXPECT_TRUE(PolicyBundleCacheOff(true, b));
}

TEST(BootstrapPolicyTest, NoTokenNoPolicy) {
  lib::testing::TempDir dir;
  auto auth = auth::NewAuthManager({.RealmURL = "https://auth.invalid/realm",
                                    .ClientID = "kestrova-cli",
                                    .CredPath = (dir.Path() / "creds").string()});
  config::Config cfg;
  auto got = BootstrapPolicy(Context::Background(), cfg, *auth, {}, nullptr, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().Message().starts_with("cannot build policy URL: failed to get access token: "))
      << got.error().Message();
}

}  // namespace
}  // namespace kestrova::gateway
