/*
 * Checks the fake platform itself through FakePlatform: health and faults, token checks, and the
 * values handed to child processes. One instance serves the whole suite, held in static pointers
 * from SetUpTestSuite to TearDownTestSuite. Because the tests share it, each one is followed by a
 * Reset so its changes don't reach the next.
 */
#include "test/platform/cc/fake_platform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::test::platform {

namespace json = ::kestrova::lib::json;

namespace {

class FakePlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lib::testing::TempDir();
    auto pf = FakePlatform::Start(dir_->Path() / "platform");
    ASSERT_TRUE(pf.has_value()) << pf.error().Message();
    // Ownership passes from the unique_ptr to the raw static, which TearDownTestSuite deletes.
    pf_ = pf->release();
  }
  static void TearDownTestSuite() {
    // The fake goes before the folder, since its state folder lies inside dir_.
    delete pf_;
    delete dir_;
  }
  void TearDown() override { ASSERT_TRUE(pf_->Reset().has_value()); }

  static lib::testing::TempDir* dir_;
  static FakePlatform* pf_;
};
lib::testing::TempDir* FakePlatformTest::dir_ = nullptr;
FakePlatform* FakePlatformTest::pf_ = nullptr;

TEST_F(FakePlatformTest, HealthAndOutageSwitch) {
  const std::string health = pf_->OrgURL("acme") + "/api/policy/health";
  auto r = pf_->Fetch("GET", health);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(
      pf_->Admin("POST", "/faults", R"({"path":"/api/policy/health","status":503})").has_value());
  EXPECT_EQ(pf_->Fetch("GET", health)->status, 503);
  // Reset drops the fault, so the same URL that just gave 503 answers 200 again.
  ASSERT_TRUE(pf_->Reset().has_value());
  EXPECT_EQ(pf_->Fetch("GET", health)->status, 200);
}

TEST_F(FakePlatformTest, TokenReachesOrganisationServices) {
  auto token = pf_->ClientCredentialsToken();
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  const std::string url =
      pf_->OrgURL("acme") + "/api/registry/cli/sync-bundle?include_tools=false&contract=3";
  auto r = pf_->Fetch("GET", url, "", *token);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::Value::parse(r->body).at("version"), 3);
  // The same URL without a bearer gives 401, while the valid token used on another organisation's
  // host gives 403. The two statuses tell a missing login from a wrong organisation.
  EXPECT_EQ(pf_->Fetch("GET", url)->status, 401);
  EXPECT_EQ(pf_->Fetch("GET", pf_->OrgURL("globex") + "/api/registry/cli/sync-bundle", "", *token)
                ->status,
            403);
}

TEST_F(FakePlatformTest, EnvironmentNamesTheFake) {
  const auto env = pf_->Environment();
  EXPECT_EQ(env.at("KESTROVA_API_URL"), pf_->APIURL());
  EXPECT_EQ(env.at("KESTROVA_TEST_PLATFORM_MCP_DOMAIN"),
            "kestrova.localhost:" + std::to_string(pf_->Port()));
  EXPECT_EQ(env.at("KESTROVA_TEST_PLATFORM_CA_FILE"), pf_->CAFile());
  EXPECT_EQ(pf_->PolicyKeyID(), "local-dev");
  // Base64 writes 4 characters per started group of 3 bytes: 32 bytes make 11 groups, so 44
  // characters with padding.
  EXPECT_EQ(pf_->PolicyPublicKeyRaw().size(), 44u);  // base64 of 32 bytes
}

}  // namespace
}  // namespace kestrova::test::platform
