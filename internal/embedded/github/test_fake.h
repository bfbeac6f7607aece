// One fake GitHub for the whole test binary, reset before each test that
// uses it, and the small helpers the provider's tests share.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GITHUB_TEST_FAKE_H_
#define KESTROVA_INTERNAL_EMBEDDED_GITHUB_TEST_FAKE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/embedded/github/github.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"
#include "test/github/cc/fake_github.h"

namespace kestrova::embedded::github {

namespace json = ::kestrova::lib::json;

// The running fake; started at its first use.
test::github::FakeGitHub& Fake();

// A tool, its arguments and the text its call or preview must give.
struct ToolCase {
  std::string tool;
  Json args;
  std::string want;
};
// Each case's preview must be `want`.
void ExpectPreviews(const GitHubProvider& p, const std::vector<ToolCase>& cases);
// Where `name` stands in `tools`; tools.size() when it is not there.
size_t ToolIndex(const std::vector<ToolDef>& tools, std::string_view name);

// A suite whose tests each start from a reset fake.
class FakeGitHubTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Options pointing the provider's public service at the fake.
  Options FakeOptions() const;
  // Requests the fake saw since the reset.
  json::Value Requests() const;
  std::shared_ptr<GitHubProvider> TokenProvider(std::string token = "tok-1");
  // Calls a tool; the result's one text and its error flag.
  struct Outcome {
    std::string text;
    bool is_error = false;
  };
  Outcome Call(GitHubProvider& p, const std::string& tool, const Json& args);

  // Each call must end in an error result with the text `want`.
  void ExpectErrors(GitHubProvider& p, const std::vector<ToolCase>& cases);

  // A provider signed in with token "t" against the fake's Enterprise address.
  std::shared_ptr<GitHubProvider> EnterpriseProvider();
  // The fake saw exactly `raw_urls`, in order, each under token "t" and
  // passing the fake's checks.
  void ExpectEnterpriseRequests(const std::vector<std::string>& raw_urls);
};

// The fake and a provider signed in with a token, for each test.
class TokenProviderTest : public FakeGitHubTest {
 protected:
  void SetUp() override;
  Outcome Run(const std::string& tool, const Json& args) { return Call(*p_, tool, args); }
  // Every request the fake checked passed its OpenAPI or GraphQL checks.
  void ExpectSchemaClean();

  std::shared_ptr<GitHubProvider> p_;
};

// {"owner": "o", "repo": "r"} with the members of `extra`.
Json RepoWith(Json extra);

}  // namespace kestrova::embedded::github

#endif  // KESTROVA_INTERNAL_EMBEDDED_GITHUB_TEST_FAKE_H_
