/*
 * Runs the typed tools through the provider against the suite's fake API server and compares their
 * previews, result texts and the requests the server logged. Each test walks a table of cases, and
 * SCOPED_TRACE names the tool of a failing row. Counting requests depends on mark() being called
 * before the tool, because requests() returns only entries logged after the mark. The server is
 * reset before each test, so no test sees another's objects.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

class TypedToolsTest : public KubeToolsTest {};

// Each kind's row of delete_<kind>: the preview, the path the delete goes
// to (the kind's group and scope), and the refusal when the object is gone.
TEST_F(TypedToolsTest, DeleteOfEachKindReachesItsResource) {
  // None of the named objects is created, so every delete ends in the server's not-found answer.
  // That still proves the path, and it pins both ways of naming the object: quoted in the preview
  // but bare in the error for a namespace, "shop/web" in both for the rest.
  const struct {
    std::string tool;
    Json args;
    std::string preview;
    std::string path;
    std::string error;
  } kCases[] = {
      {"delete_namespace",
       {{"name", "shop"}},
       R"(Delete namespace "shop" and all its resources)",
       "/api/v1/namespaces/shop",
       R"(failed to delete namespace shop: namespaces "shop" not found)"},
      {"delete_pod",
       {{"namespace", "shop"}, {"name", "web"}},
       "Delete pod shop/web",
       "/api/v1/namespaces/shop/pods/web",
       R"(failed to delete pod shop/web: pods "web" not found)"},
      {"delete_deployment",
       {{"namespace", "shop"}, {"name", "web"}},
       "Delete deployment shop/web",
       "/apis/apps/v1/namespaces/shop/deployments/web",
       R"(failed to delete deployment shop/web: deployments.apps "web" not found)"},
      {"delete_service",
       {{"namespace", "shop"}, {"name", "web"}},
       "Delete service shop/web",
       "/api/v1/namespaces/shop/services/web",
       R"(failed to delete service shop/web: services "web" not found)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(preview(c.tool, c.args), c.preview);
    // Set anew for each row, so the count below covers this row's call alone.
    mark();
    Call r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
    // Exactly one request: the delete goes to the expected path and is not sent again after it
    // fails.
    EXPECT_EQ(requests("DELETE", c.path).size(), 1u);
  }
}

// Each kind's list_<plural>: the namespace it reads (pods default to
// "default"), the path the list goes to, and the refusal that names the
// kind when the server fails it.
TEST_F(TypedToolsTest, ListOfEachKindReachesItsResource) {
  // list_pods is called with no arguments to show its default reaching the preview, the path and
  // the error alike.
  const struct {
    std::string tool;
    Json args;
    std::string preview;
    std::string path;
    std::string error;
  } kCases[] = {
      {"list_pods", Json::object(), R"(List pods in namespace "default")",
       "/api/v1/namespaces/default/pods", "failed to list pods in default: etcd down"},
      {"list_deployments",
       {{"namespace", "shop"}},
       R"(List deployments in namespace "shop")",
       "/apis/apps/v1/namespaces/shop/deployments",
       "failed to list deployments in shop: etcd down"},
      {"list_services",
       {{"namespace", "shop"}},
       R"(List services in namespace "shop")",
       "/api/v1/namespaces/shop/services",
       "failed to list services in shop: etcd down"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(preview(c.tool, c.args), c.preview);
    mark();
    Call ok = call(c.tool, c.args);
    EXPECT_FALSE(ok.is_error) << ok.text;
    // Checked before the fault is added, so it counts only the healthy list.
    EXPECT_EQ(requests("GET", c.path).size(), 1u);
    // The fault comes after the successful call, so the same arguments give first a result and
    // then a failure. Each row has its own path, so a fault set for one kind does not touch the
    // next.
    ASSERT_OK(api_->AddFault(nlohmann::json{
        {"method", "GET"}, {"path", c.path}, {"status", 500}, {"message", "etcd down"}}
                                 .dump()));
    Call failed = call(c.tool, c.args);
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.text, c.error);
  }
  // Services have no default namespace, so the empty arguments that work for list_pods are refused
  // here.
  EXPECT_EQ(call("list_services", Json::object()).text, "missing required argument: namespace");
}

// A namespaced kind needs its namespace before anything is sent; a
// cluster-scoped one reads no namespace at all.
TEST_F(TypedToolsTest, ArgumentsAreCheckedBeforeAnyRequest) {
  // Covers the ways an argument can be refused: missing, of the wrong type (the number 3) and
  // present but empty.
  const struct {
    std::string tool;
    Json args;
    std::string error;
  } kCases[] = {
      {"get_pod", {{"name", "web"}}, "missing required argument: namespace"},
      {"delete_deployment", {{"namespace", "shop"}}, "missing required argument: name"},
      {"get_service", {{"namespace", 3}, {"name", "web"}}, "argument namespace must be a string"},
      {"delete_namespace", {{"name", ""}}, "argument name must not be empty"},
  };
  mark();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tool);
    Call r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
  }
  ASSERT_OK_AND_ASSIGN(nlohmann::json log, api_->Requests());
  // mark_ holds the size of the log when it was taken, so an equal size means that no request was
  // sent on any path, not just on the expected ones.
  EXPECT_EQ(log.size(), mark_) << log.dump();

  // The same namespace of 3 that get_service refuses is ignored for a node, and the call gets as
  // far as the server's not-found answer.
  Call node = call("get_node", {{"namespace", 3}, {"name", "nope"}});
  EXPECT_EQ(node.text, R"(failed to get node nope: nodes "nope" not found)");
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
