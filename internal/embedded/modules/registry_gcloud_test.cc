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
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tools.front().name, "list_instances");
  EXPECT_EQ(tools.back().name, "get_firewall");
  Manifest m = p->Manifest();
  EXPECT_EQ(m.Name, "Google Compute Engine");
  EXPECT_EQ(m.Meta.CLIConfig.Tools.size(), 13u);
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
  EXPECT_FALSE(p->Manifest().RequiresAuth);
}

}  // namespace
}  // namespace kestrova::embedded::modules
