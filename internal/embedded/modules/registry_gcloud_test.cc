/*
 * Checks what the Google Cloud rows say about themselves before anything is started. Each test
 * resolves a reference, builds the provider from an empty context and compares its slug, state,
 * tool list and manifest with fixed values. Tool counts and the order of the first tool are
 * pinned, so adding or reordering tools in a provider means updating the numbers here.
 */
#include <gtest/gtest.h>

#include "internal/embedded/modules/registry.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::modules {
namespace {

// The command line builds providers from an empty context to read their
// manifests: the row must give the whole tool list without starting.
TEST(GcloudComputeRowTest, ListsItsToolsAndManifestWithoutStarting) {
  ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli.gcloud-compute"));
  EXPECT_EQ(d.Slug, "gcloud-compute");
  auto p = d.Factory(Context{});
  ASSERT_EQ(p->Slug(), "gcloud-compute");
  EXPECT_EQ(p->Status().State, "stopped");
  ASSERT_OK_AND_ASSIGN(auto tools, p->ListTools(base::Context::Background()));
  // Must be an ASSERT, because front() and back() are undefined on an empty list.
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tools.front().name, "list_instances");
  EXPECT_EQ(tools.back().name, "get_firewall");
  Manifest m = p->Manifest();
  EXPECT_EQ(m.Name, "Google Compute Engine");
  // The manifest carries its own tool list, which has to agree with the 13 from ListTools.
  EXPECT_EQ(m.Meta.CLIConfig.Tools.size(), 13u);
  // The provider has not been started, and its URL carries port 0.
  EXPECT_EQ(m.URL, "http://127.0.0.1:0/embedded/gcloud-compute");
}

TEST(GcloudRowTest, OneDestructiveToolWithoutStarting) {
  ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli.gcloud"));
  EXPECT_EQ(d.Slug, "gcloud");
  auto p = d.Factory(Context{});
  ASSERT_EQ(p->Slug(), "gcloud");
  EXPECT_EQ(p->Status().State, "stopped");
  ASSERT_OK_AND_ASSIGN(auto tools, p->ListTools(base::Context::Background()));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "run_gcloud_command");
  EXPECT_EQ(p->Manifest().Name, "gcloud CLI");
  // Unlike the client-library rows below, this one does not ask for authentication.
  EXPECT_FALSE(p->Manifest().RequiresAuth);
}

// The client-library rows: slug, tool count, first tool, display name.
TEST(GcloudClientRowsTest, ToolsAndManifestsWithoutStarting) {
  struct Row {
    std::string slug;
    size_t tools;
    std::string first;
    std::string name;
  };
  const Row rows[] = {
      {"gcloud-artifact-registry", 10, "list_repositories", "Google Artifact Registry"},
      {"gcloud-backupdr", 24, "list_backup_vaults", "Google Cloud Backup and DR"},
      {"gcloud-bigquery", 11, "list_datasets", "Google BigQuery"},
      {"gcloud-iam", 9, "list_service_accounts", "Google Cloud IAM"},
      {"gcloud-observability", 13, "list_log_entries", "Google Cloud Observability"},
      {"gcloud-pubsub", 10, "list_topics", "Google Cloud Pub/Sub"},
      {"gcloud-resource-manager", 9, "list_projects", "Google Cloud Resource Manager"},
      {"gcloud-secret-manager", 11, "list_secrets", "Google Secret Manager"},
      {"gcloud-storage", 21, "list_buckets", "Google Cloud Storage"},
  };
  // The ASSERTs end the test at the first row that fails them, so later rows are then not checked.
  for (const Row& r : rows) {
    ASSERT_OK_AND_ASSIGN(Descriptor d, Resolve("com.kestrova.cli." + r.slug));
    auto p = d.Factory(Context{});
    ASSERT_EQ(p->Slug(), r.slug);
    EXPECT_EQ(p->Status().State, "stopped");
    ASSERT_OK_AND_ASSIGN(auto tools, p->ListTools(base::Context::Background()));
    ASSERT_EQ(tools.size(), r.tools) << r.slug;
    EXPECT_EQ(tools.front().name, r.first);
    EXPECT_EQ(p->Manifest().Name, r.name);
    EXPECT_TRUE(p->Manifest().RequiresAuth);
    EXPECT_EQ(p->Manifest().URL, "http://127.0.0.1:0/embedded/" + r.slug);
  }
}

}  // namespace
}  // namespace kestrova::embedded::modules
