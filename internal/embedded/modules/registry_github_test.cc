/*
 * Resolves the github-local row, builds its provider against a fake GitHub server, and reads that
 * server's own request log to see which host, path and token one github_get_repo call really used.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/embedded/modules/registry.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/github/cc/fake_github.h"

namespace kestrova::embedded::modules {

namespace json = ::kestrova::lib::json;

namespace {

// The row hands the installation's credentials to the provider: given a
// token and an Enterprise base_url it calls that host with that token.
TEST(GitHubRowTest, PassesTheInstallationsCredentials) {
  lib::testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto fake, test::github::FakeGitHub::Start(dir.Path() / "github"));
  // GITHUB_TOKEN is given no value for the length of the test, so the token found in the log can
  // only have come from the credentials map. SSL_CERT_FILE names the fake's own CA.
  lib::testing::ScopedEnv env({{"SSL_CERT_FILE", fake->CAFile()}, {"GITHUB_TOKEN", std::nullopt}});
  ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli.github-local"));
  auto p = d.Factory(Context{
      .Credentials = {{"token", "installation-token"}, {"base_url", fake->EnterpriseURL()}}});
  ASSERT_EQ(p->Slug(), "github-local");
  ASSERT_OK(p->Start(base::Context::Background()));
  auto r = p->CallTool(base::Context::Background(),
                       {.name = "github_get_repo",
                        .arguments = {{"owner", "octokit-fixture-org"}, {"repo", "hello-world"}}});
  ASSERT_OK(r);
  EXPECT_FALSE(r->is_error) << r->content.front().text;
  ASSERT_OK_AND_ASSIGN(json::Value log, fake->Requests());
  // One entry in all means that Start sent nothing to the server, so log[0] is the tool's own
  // request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], "ghe.ghfake.localhost");
  EXPECT_EQ(log[0]["path"], "/api/v3/repos/octokit-fixture-org/hello-world");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer installation-token");
}

}  // namespace
}  // namespace kestrova::embedded::modules
