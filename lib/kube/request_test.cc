/*
 * Checks the path and query builders by comparing whole strings, both for addresses that are built
 * and for refusals. The path tests run tables of a target and its expected text through
 * RequestPath, one table for targets that must succeed and one for targets that must fail. No
 * server is needed, since the functions under test only turn values into text.
 */
#include "lib/kube/request.h"

#include <gtest/gtest.h>

#include "lib/testing/status_matchers.h"

namespace kestrova::lib::kube {
namespace {

// The group is left empty, which selects the "/api/<version>" root; kDeployments has a group and
// so covers the "/apis/<group>/<version>" root.
const GroupVersionResource kPods{.version = "v1", .resource = "pods"};
const GroupVersionResource kDeployments{
    .group = "apps", .version = "v1", .resource = "deployments"};

TEST(RequestPathTest, BuildsCoreAndGroupPaths) {
  struct Case {
    Target target;
    std::string want;
  };
  const Case cases[] = {
      {{.gvr = kPods}, "/api/v1/pods"},
      {{.gvr = kPods, .namespace_ = "ns", .name = "web"}, "/api/v1/namespaces/ns/pods/web"},
      {{.gvr = kPods, .namespace_ = "ns", .name = "web", .subresource = "status"},
       "/api/v1/namespaces/ns/pods/web/status"},
      {{.gvr = kDeployments, .name = "api"}, "/apis/apps/v1/deployments/api"},
      {{.gvr = kDeployments, .namespace_ = "a", .name = "b", .subresource = "scale"},
       "/apis/apps/v1/namespaces/a/deployments/b/scale"},
      // Characters a segment may hold are escaped, not spliced.
      {{.gvr = kPods, .name = "a?b#c"}, "/api/v1/pods/a%3Fb%23c"},
  };
  // A refused target ends the test at that case, while a wrong path is reported and the loop goes
  // on.
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(std::string got, RequestPath(c.target));
    EXPECT_EQ(got, c.want);
  }
}

// The exact message is compared, so a change of wording fails here too. A segment with two
// problems lists both, "/" before "%". A subresource is judged part by part, yet the message
// quotes it whole, as "status/.." shows.
TEST(RequestPathTest, RefusesSegmentsThatLeaveTheirPlace) {
  struct Case {
    Target target;
    std::string want;
  };
  const Case cases[] = {
      {{.gvr = kPods, .namespace_ = "ns", .name = "../../../api/v1/namespaces/kube-system/secrets"},
       R"(invalid resource name "../../../api/v1/namespaces/kube-system/secrets": [may not contain '/'])"},
      {{.gvr = kPods, .name = ".."}, R"(invalid resource name "..": [may not be '..'])"},
      {{.gvr = kPods, .name = "."}, R"(invalid resource name ".": [may not be '.'])"},
      {{.gvr = kPods, .name = "a%2Fb"}, R"(invalid resource name "a%2Fb": [may not contain '%'])"},
      {{.gvr = kPods, .name = "a/%"},
       R"(invalid resource name "a/%": [may not contain '/' may not contain '%'])"},
      {{.gvr = kPods, .namespace_ = "..", .name = "x"},
       R"(invalid namespace "..": [may not be '..'])"},
      {{.gvr = kPods, .namespace_ = "a/b"}, R"(invalid namespace "a/b": [may not contain '/'])"},
      {{.gvr = kPods, .name = "x", .subresource = "status/.."},
       R"(invalid subresource "status/..": [may not be '..'])"},
      {{.gvr = kPods, .name = "x", .subresource = "a%2f"},
       R"(invalid subresource "a%2f": [may not contain '%'])"},
      {{.gvr = {.version = "v1", .resource = "pods/../secrets"}},
       R"(invalid resource "pods/../secrets": [may not contain '/'])"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RequestPath(c.target);
    // The path is read only when the assertion fails, which is just when a value exists to print.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(EncodeQueryTest, ValuesCannotAddParameters) {
  EXPECT_EQ(EncodeQuery({}), "");
  // Were "&" and "=" left bare, this one value would be read as two parameters, the second being
  // force=true.
  EXPECT_EQ(EncodeQuery({{"fieldManager", "kestrova-cli&force=true"}}),
            "?fieldManager=kestrova-cli%26force%3Dtrue");
  // A space is written as "+", and the pairs keep the order they were given in.
  EXPECT_EQ(EncodeQuery({{"labelSelector", "app in (a,b)"}, {"limit", "200"}}),
            "?labelSelector=app+in+%28a%2Cb%29&limit=200");
}

}  // namespace
}  // namespace kestrova::lib::kube
