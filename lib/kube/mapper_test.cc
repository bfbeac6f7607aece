/*
 * Tests the mapper on a fixed discovery result, the client-backed discovery against a local HTTP
 * server, and the parsing of resource arguments. The mapper tests pass in a lambda for discovery,
 * which lets them count reads and make one fail without a cluster. The server test feeds documents
 * with members of the wrong type and checks which entries survive. Expected names and messages are
 * compared exactly, so changes in wording or priority show up here.
 */
#include "lib/kube/mapper.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/kube/client.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::lib::kube {
namespace {

using base::Result;

// Two groups both serving "widgets": the one listed first wins.
DiscoveryResult twoGroups() {
  // The order of the lists carries the meaning: v2 of a.example.com stands before v1 and so plays
  // the preferred version. The widgets of b.example.com leave namespaced at its default of false.
  return DiscoveryResult{
      .lists = {
          {.group = "",
           .version = "v1",
           .resources =
               {{.name = "pods",
                 .singular = "pod",
                 .kind = "Pod",
                 .namespaced = true,
                 .short_names = {"po"}},
                {.name = "nodes", .singular = "node", .kind = "Node", .short_names = {"no"}}}},
          {.group = "apps",
           .version = "v1",
           .resources = {{.name = "deployments",
                          .singular = "deployment",
                          .kind = "Deployment",
                          .namespaced = true,
                          .short_names = {"deploy"}}}},
          {.group = "a.example.com",
           .version = "v2",
           .resources =
               {{.name = "widgets", .singular = "widget", .kind = "Widget", .namespaced = true}}},
          {.group = "a.example.com",
           .version = "v1",
           .resources =
               {{.name = "widgets", .singular = "widget", .kind = "Widget", .namespaced = true}}},
          {.group = "b.example.com",
           .version = "v1",
           .resources = {{.name = "widgets", .singular = "widget", .kind = "Widget"}}},
      }};
}

TEST(MapperTest, ResourceForNamesAsKubectl) {
  Mapper m([](const base::Context&) -> Result<DiscoveryResult> { return twoGroups(); });
  base::Context ctx = base::Context::Background();
  struct Case {
    GroupVersionResource partial;
    GroupVersionResource want;
  };
  // The rows for pods take each kind of name in turn: plural, singular, kind and short name.
  // DEPLOYMENT shows that letter case does not matter.
  const Case cases[] = {
      {{.resource = "pods"}, {"", "v1", "pods"}},
      {{.resource = "pod"}, {"", "v1", "pods"}},
      {{.resource = "Pod"}, {"", "v1", "pods"}},
      {{.resource = "po"}, {"", "v1", "pods"}},
      {{.resource = "deploy"}, {"apps", "v1", "deployments"}},
      {{.resource = "DEPLOYMENT"}, {"apps", "v1", "deployments"}},
      {{.group = "apps", .resource = "deployments"}, {"apps", "v1", "deployments"}},
      // Group order, then the preferred version.
      {{.resource = "widgets"}, {"a.example.com", "v2", "widgets"}},
      {{.version = "v1", .resource = "widget"}, {"a.example.com", "v1", "widgets"}},
      {{.group = "b.example.com", .resource = "widgets"}, {"b.example.com", "v1", "widgets"}},
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(GroupVersionResource got, m.ResourceFor(ctx, c.partial));
    EXPECT_EQ(got, c.want) << c.partial.resource;
  }
  // pods exists only in the core group, so naming apps must rule it out and not fall back to the
  // other group. The empty version leaves the slash in "apps/" with nothing after it.
  Result<GroupVersionResource> none = m.ResourceFor(ctx, {.group = "apps", .resource = "pods"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNoMatch));
  EXPECT_EQ(none.error().Message(), "no matches for apps/, Resource=pods");

  // A short name must work here too, since KindFor first resolves its argument through
  // ResourceFor.
  ASSERT_OK_AND_ASSIGN(GroupVersionKind kind, m.KindFor(ctx, {.resource = "po"}));
  EXPECT_EQ(kind, (GroupVersionKind{"", "v1", "Pod"}));
  ASSERT_OK_AND_ASSIGN(RESTMapping mapping, m.MappingFor(ctx, "apps", "Deployment", "v1"));
  EXPECT_TRUE(mapping.namespaced);
  // An empty version takes the first list of the group. Node is scoped to the cluster, so this
  // also shows that the flag is copied from the resource and not simply set.
  ASSERT_OK_AND_ASSIGN(RESTMapping node, m.MappingFor(ctx, "", "Node", ""));
  EXPECT_FALSE(node.namespaced);
  // The group exists and the kind does not. With a version given, the message joins both as
  // "apps/v1".
  Result<RESTMapping> nokind = m.MappingFor(ctx, "apps", "Gadget", "v1");
  ASSERT_FALSE(nokind.has_value());
  EXPECT_EQ(nokind.error().Message(), R"(no matches for kind "Gadget" in version "apps/v1")");
  EXPECT_TRUE(nokind.error().Is(kErrNoMatch));
}

TEST(MapperTest, DiscoveryIsReadOnceUntilReset) {
  std::atomic<int> reads = 0;
  // The lambda counts its calls, so reads is the number of times discovery was really asked.
  Mapper m([&](const base::Context&) -> Result<DiscoveryResult> {
    ++reads;
    return twoGroups();
  });
  base::Context ctx = base::Context::Background();
  ASSERT_OK(m.ResourceFor(ctx, {.resource = "pods"}));
  // A different name than before, answered from the tables that the first lookup stored.
  ASSERT_OK(m.ResourceFor(ctx, {.resource = "nodes"}));
  EXPECT_EQ(reads, 1);
  m.Reset();
  // After Reset the same question has to go back to discovery, which brings the count to 2.
  ASSERT_OK(m.ResourceFor(ctx, {.resource = "pods"}));
  EXPECT_EQ(reads, 2);
}

TEST(MapperTest, FailedDiscoveryIsNotKept) {
  std::atomic<int> reads = 0;
  Mapper m([&](const base::Context&) -> Result<DiscoveryResult> {
    // Just the first read fails; later ones succeed.
    if (++reads == 1) return base::Fail("connection refused");
    return twoGroups();
  });
  base::Context ctx = base::Context::Background();
  ASSERT_FALSE(m.ResourceFor(ctx, {.resource = "pods"}).has_value());
  // No Reset is needed between the two calls: a failed read stores nothing, so this lookup reads
  // again and the count reaches 2.
  ASSERT_OK(m.ResourceFor(ctx, {.resource = "pods"}));
  EXPECT_EQ(reads, 2);
}

// A server's members of the wrong type read as absent: the resource or
// group they belong to is skipped or kept without them, never an abort.
TEST(ClientDiscoveryTest, MembersOfTheWrongTypeReadAsAbsent) {
  net::Server server;
  // One handler serves every path, and a path without a body of its own gets an empty object,
  // which holds no resources.
  server.HandlePrefix(
      "", "/", net::Reply([](const net::ServerRequest& r) {
        std::string body = "{}";
        if (r.path == "/api") body = R"({"versions":["v1"]})";
        // The entry named 7 has no usable name and is dropped. The pods entry is kept with an
        // empty singular and kind, and its namespaced stays false because "true" is a string
        // there.
        if (r.path == "/api/v1")
          body = R"({"resources":[{"name":7,"kind":"Pod"},
                              {"name":"pods","singularName":["pod"],"kind":{"k":1},"namespaced":"true"},
                              {"name":"nodes","singularName":"node","kind":"Node","namespaced":false}]})";
        // For apps the preferred version is a number and the first listed version is an array.
        // Both read as absent, which leaves v1 from the second entry.
        if (r.path == "/apis")
          body = R"({"groups":[{"name":5,"versions":[{"version":"v1"}]},
                           {"name":"apps","preferredVersion":{"version":1},"versions":[{"version":["v1"]},{"version":"v1"}]}]})";
        if (r.path == "/apis/apps/v1")
          body = R"({"resources":[{"name":"deployments","kind":"Deployment","namespaced":true}]})";
        return net::Response{
            .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
      }));
  ASSERT_OK(server.Start());
  Result<std::unique_ptr<Client>> client = Client::New({.host = server.URL()});
  ASSERT_OK(client);
  Result<DiscoveryResult> got = ClientDiscovery(client->get())(base::Context::Background());
  ASSERT_OK(got);
  // Checked with ASSERT because the code below indexes the first list and takes the last one.
  ASSERT_GE(got->lists.size(), 2u);
  const APIResourceList& core = got->lists[0];
  // Two of the three entries remain, so index 0 is pods and index 1 is nodes.
  ASSERT_EQ(core.resources.size(), 2u);
  EXPECT_EQ(core.resources[0].name, "pods");
  EXPECT_EQ(core.resources[0].singular, "");
  EXPECT_EQ(core.resources[0].kind, "");
  EXPECT_FALSE(core.resources[0].namespaced);
  EXPECT_EQ(core.resources[1].kind, "Node");
  // apps is the last group in the answer for /apis, so its list comes last.
  const APIResourceList& apps = got->lists.back();
  EXPECT_EQ(apps.group, "apps");
  EXPECT_EQ(apps.version, "v1");
  ASSERT_EQ(apps.resources.size(), 1u);
  EXPECT_TRUE(apps.resources[0].namespaced);
}

TEST(ParseResourceArgTest, KubectlRules) {
  // group and resource are expected in each row, and full only where the argument has at least two
  // dots.
  struct Case {
    std::string arg;
    std::optional<GroupVersionResource> full;
    std::string group, resource;
  };
  // In the last two rows the version appears twice: as its own part in full, and at the start of
  // group, because the second split happens at the first dot alone.
  const Case cases[] = {
      {"pods", std::nullopt, "", "pods"},
      {"deployments.apps", std::nullopt, "apps", "deployments"},
      {"deployments.v1.apps", GroupVersionResource{"apps", "v1", "deployments"}, "v1.apps",
       "deployments"},
      {"widgets.v1.a.example.com", GroupVersionResource{"a.example.com", "v1", "widgets"},
       "v1.a.example.com", "widgets"},
  };
  for (const Case& c : cases) {
    ResourceArg got = ParseResourceArg(c.arg);
    EXPECT_EQ(got.full, c.full) << c.arg;
    EXPECT_EQ(got.group, c.group) << c.arg;
    EXPECT_EQ(got.resource, c.resource) << c.arg;
  }
}

}  // namespace
}  // namespace kestrova::lib::kube
