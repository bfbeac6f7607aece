/*
 * Follows the credentials from secret lookup to start-up options without a real secret store.
 * FetchClusterCredentials reads from TableAccessor, ClusterCredsMap shapes the result for each
 * provider, and ClusterCredsBootstrapOptions passes every entry to a callback. The first test has
 * both secrets; the second removes both, then only the key, and reads the warnings from a
 * LogCapture that must exist before the first fetch.
 */
#include "internal/clustercreds/clustercreds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::clustercreds {
namespace {

using lib::base::Fail;
using lib::base::Result;
using ::testing::HasSubstr;

// Answers from a table of references; anything else is not found.
class TableAccessor final : public secrets::SecretAccessor {
 public:
  explicit TableAccessor(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  Result<std::string> AccessSecret(const lib::base::Context&, std::string_view ref) override {
    // Recorded before the lookup, so a request that fails is listed too. The second test needs
    // this to show which secrets were asked for.
    asked.push_back(std::string(ref));
    auto it = table_.find(std::string(ref));
    // Repeats the reference, so the log check below can tell that the error text got through
    // whole.
    if (it == table_.end()) return Fail("rpc error: code = NotFound desc = no " + std::string(ref));
    return it->second;
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> table_;
};

// Two contexts and no current-context, so normalising has to choose one.
constexpr char kKubeconfig[] =
    "contexts:\n- name: prod\n  context: {cluster: c}\n- name: dev\n  context: {cluster: c}\n"
    "clusters:\n- name: c\n  cluster: {server: https://c}\n";

TEST(ClusterCredsTest, DefaultsAndTheNormalisedKubeconfig) {
  TableAccessor secrets(std::map<std::string, std::string>{
      {"projects/kestrova-infra/secrets/zaz-ezuze-redavavizo/versions/latest", kKubeconfig},
      {"projects/kestrova-infra/secrets/sre-agent-cluster-sa-key/versions/latest", "{\"k\":1}"}});
  auto creds = FetchClusterCredentials(lib::base::Context::Background(), secrets, "", "", "");
  // dev is chosen although prod is listed first.
  EXPECT_THAT(creds.kubeconfig, HasSubstr("current-context: dev\n"));
  EXPECT_EQ(creds.sa_key, "{\"k\":1}");
  auto map = ClusterCredsMap(creds.kubeconfig, creds.sa_key);
  // Comes before the loop because map[slug] would insert an empty entry for a missing provider.
  ASSERT_EQ(map.size(), 2u);
  for (const char* slug : {"kubernetes", "cnpg"}) {
    EXPECT_EQ(map[slug], (ProviderCreds{{"kubeconfig_inline", creds.kubeconfig},
                                        {"gcp_credentials_inline", "{\"k\":1}"}}));
  }
}

TEST(ClusterCredsTest, EachMissingPieceDegradesToLess) {
  lib::base::LogCapture log;
  TableAccessor nothing(std::map<std::string, std::string>{});
  auto none = FetchClusterCredentials(lib::base::Context::Background(), nothing, "p", "kc", "sa");
  EXPECT_EQ(none.kubeconfig, "");
  EXPECT_EQ(none.sa_key, "");
  // A single request: once the kubeconfig is missing, the key is not asked for.
  EXPECT_EQ(nothing.asked, std::vector<std::string>{"projects/p/secrets/kc/versions/latest"});
  // Shows both forms of a logged value: project=p stays bare, the error contains spaces and is
  // quoted.
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN cluster kubeconfig unavailable — Kubernetes tools limited to "
                        "in-cluster access project=p secret=kc error=\"fetch secret kc: rpc error: "
                        "code = NotFound desc = no projects/p/secrets/kc/versions/latest\""));
  EXPECT_TRUE(ClusterCredsMap(none.kubeconfig, none.sa_key).empty());
  int made = 0;
  // The options take the callback's return type, int here and std::string further down.
  auto opts = ClusterCredsBootstrapOptions(none.kubeconfig, none.sa_key,
                                           [&](std::string, ProviderCreds) { return ++made; });
  EXPECT_TRUE(opts.empty());

  // A kubeconfig that does not parse is used as it came; no key, no key entry.
  TableAccessor only_kc(
      std::map<std::string, std::string>{{"projects/p/secrets/kc/versions/latest", "clusters: ["}});
  auto partial =
      FetchClusterCredentials(lib::base::Context::Background(), only_kc, "p", "kc", "sa");
  EXPECT_EQ(partial.kubeconfig, "clusters: [");
  EXPECT_EQ(partial.sa_key, "");
  // The first part logged only the kubeconfig warning, so neither message checked from here on can
  // stem from it.
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN could not normalize kubeconfig current-context; using as-is error="));
  EXPECT_THAT(log.Text(), HasSubstr("WARN cluster SA key unavailable — gke-gcloud-auth-plugin will "
                                    "rely on ambient ADC project=p secret=sa error="));
  std::map<std::string, ProviderCreds> seen;
  auto options = ClusterCredsBootstrapOptions(partial.kubeconfig, partial.sa_key,
                                              [&](std::string slug, ProviderCreds c) {
                                                seen[slug] = c;
                                                return slug;
                                              });
  EXPECT_THAT(options, ::testing::UnorderedElementsAre("kubernetes", "cnpg"));
  // The comparison covers the whole map, so an empty gcp_credentials_inline entry would fail it.
  EXPECT_EQ(seen["cnpg"], (ProviderCreds{{"kubeconfig_inline", "clusters: ["}}));
}

}  // namespace
}  // namespace kestrova::clustercreds
