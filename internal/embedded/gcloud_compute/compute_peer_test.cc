// The compute tools against the Node fake of Compute Engine (test/gcp),
// which the real client library is checked against too, signed in with the
// fake's throwaway service-account key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_compute/compute.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "test/gcp/cc/provider_peer_suite.h"

namespace kestrova::embedded::gcloud_compute {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs this provider's New through the shared peer suite. The tests script the fake through fake_,
// and call tools through Call, whose last argument says that an error is wanted; last_ keeps the
// reply's raw text.
class ComputePeerTest : public test::gcp::ProviderPeerSuite<&New> {
 protected:
  // Gives the query strings of the recorded requests whose path equals the given one exactly, in
  // the order the fake lists them, so a test can check how each page was asked for.
  std::vector<std::string> Queries(const std::string& path) {
    std::vector<std::string> out;
    for (const Value& r : fake_->Requests())
      if (r["path"] == path) out.push_back(r["query"]);
    return out;
  }
};

const std::string kZoneList = "/compute/v1/projects/p/zones/z/instances";

// The same id is text in a single get and a number in a list: vm-1 gives "1001", while the list's
// first entry, vm-0, gives 1000.
TEST_F(ComputePeerTest, GetShowsIdAsTextListAsNumber) {
  Value got = Call("get_instance", {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}});
  EXPECT_EQ(got["id"], "1001");
  EXPECT_EQ(got["can_ip_forward"], false);
  // Looks at the raw text, since parsing would lose the line break and the two-space indent that
  // are checked here.
  EXPECT_THAT(last_, HasSubstr("\n  \"creation_timestamp\": \"2026-01-01T00:00:00.000-08:00\""));
  Value list = Call("list_instances", {{"project_id", "p"}, {"zone", "z"}});
  EXPECT_EQ(list["count"], 3);
  EXPECT_EQ(list["instances"][0]["id"], 1000);
  // A complete list leaves the member out rather than writing false.
  EXPECT_FALSE(list.contains("truncated"));
  EXPECT_EQ(
      Call("get_instance", {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-99"}}, true),
      "failed to get instance: HTTP 404: The resource 'projects/p/zones/z/instances/vm-99' was not "
      "found");
}

TEST_F(ComputePeerTest, CapTruncationAndShortPages) {
  // 520 instances are 20 more than kInstanceLimit, so the list stops at 500 and says that it was
  // cut.
  ASSERT_TRUE(fake_->Patch(R"({"instances": {"z": 520}})"));
  Value cut = Call("list_instances", {{"project_id", "p"}, {"zone", "z"}});
  EXPECT_EQ(cut["count"], 500);
  EXPECT_EQ(cut["truncated"], true);
  // Drops the request of the first list, which would otherwise be among those Queries returns and
  // break the exact match below.
  ASSERT_TRUE(fake_->Reset());
  // Pages of at most 120 whatever is asked: each asks for what is missing
  // and every instance comes once.
  ASSERT_TRUE(fake_->Patch(R"({"instances": {"z": 500}, "serve": 120})"));
  Value all = Call("list_instances", {{"project_id", "p"}, {"zone", "z"}});
  EXPECT_EQ(all["count"], 500);
  EXPECT_FALSE(all.contains("truncated"));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(all["instances"][i]["name"], "vm-" + std::to_string(i));
  // Each maxResults is 500 less what has come so far: 500 - 120 = 380, and so on to 500 - 480 =
  // 20. The page token is the index of the next instance.
  EXPECT_THAT(
      Queries(kZoneList),
      ElementsAre("maxResults=500", "maxResults=380&pageToken=120", "maxResults=260&pageToken=240",
                  "maxResults=140&pageToken=360", "maxResults=20&pageToken=480"));
}

// The first 100 instances were already read when the next page fails; they are dropped and the
// reply holds the error text alone.
TEST_F(ComputePeerTest, FailingSecondPageGivesOnlyTheError) {
  ASSERT_TRUE(fake_->Patch(R"({"instances": {"z": 900}, "serve": 100, "failPage": 1})"));
  EXPECT_EQ(Call("list_instances", {{"project_id", "p"}, {"zone", "z"}}, true),
            "failed to list instances: HTTP 500: backend down");
}

TEST_F(ComputePeerTest, AggregatedFlattensZonesInScopeOrder) {
  // The zones are given as us-b, us-a, us-c, but the result runs by zone name, and us-c, with no
  // instances, adds nothing. Names start again at vm-0 in each zone, so the zone is needed to tell
  // them apart.
  ASSERT_TRUE(fake_->Patch(R"({"instances": {"us-b": 1, "us-a": 2, "us-c": 0}})"));
  Value got = Call("list_instances", {{"project_id", "p"}, {"zone", "-"}});
  std::vector<std::string> seen;
  for (const Value& i : got["instances"]) {
    // The zone arrives as a URL; only the part after the last slash is kept.
    std::string zone = i["zone"];
    seen.push_back(i["name"].get<std::string>() + "@" + zone.substr(zone.rfind('/') + 1));
  }
  EXPECT_THAT(seen, ElementsAre("vm-0@us-a", "vm-1@us-a", "vm-0@us-b"));
}

TEST_F(ComputePeerTest, LifecycleZonesAndTheRest) {
  for (const auto& [tool, op] : std::vector<std::pair<std::string, std::string>>{
           {"start_instance", "operation-start-vm-1"},
           {"stop_instance", "operation-stop-vm-1"},
           {"reset_instance", "operation-reset-vm-1"},
           {"delete_instance", "operation-delete-vm-1"}}) {
    // Compares the whole reply, so a member besides the operation's name fails the test.
    EXPECT_EQ(Call(tool, {{"project_id", "p"}, {"zone", "z"}, {"instance_name", "vm-1"}}),
              Value({{"operation", op}}));
  }
  // An empty region is written as "" rather than left out, so both zones have the same three
  // members.
  EXPECT_EQ(Call("list_zones", {{"project_id", "p"}}),
            Value({{"count", 2},
                   {"zones",
                    {{{"name", "us-a"},
                      {"region", "https://compute.googleapis.com/compute/v1/projects/p/regions/us"},
                      {"status", "UP"}},
                     {{"name", "us-b"}, {"region", ""}, {"status", "DOWN"}}}}}));
  EXPECT_EQ(Call("list_disks", {{"project_id", "p"}, {"zone", "z"}})["disks"][0]["size_gb"], 10);
  // As with instance ids, the size is text in a single get and the number 10 in the list above.
  EXPECT_EQ(Call("get_disk", {{"project_id", "p"}, {"zone", "z"}, {"disk_name", "d-0"}})["size_gb"],
            "10");
  EXPECT_EQ(Call("list_networks", {{"project_id", "p"}})["count"], 1);
  EXPECT_EQ(Call("get_network", {{"project_id", "p"}, {"network_name", "net-0"}})["mtu"], 1460);
  EXPECT_EQ(
      Call("list_firewalls", {{"project_id", "p"}})["firewalls"][0]["allowed"][0]["I_p_protocol"],
      "tcp");
  EXPECT_EQ(Call("get_firewall", {{"project_id", "p"}, {"firewall_name", "fw-0"}})["direction"],
            "INGRESS");
  // The fake answered every request as compute.proto allows.
  for (const Value& r : fake_->Requests()) EXPECT_LT(r["status"].get<int>(), 400) << r.dump();
}

// Either name could climb out of its place in the URL path, so it is refused while the request is
// being built, and the fake must have recorded nothing.
TEST_F(ComputePeerTest, BadNamesSendNothing) {
  for (const char* name : {"../x", ".."}) {
    EXPECT_EQ(
        Call("get_instance", {{"project_id", "p"}, {"zone", "z"}, {"instance_name", name}}, true),
        std::string("failed to get instance: invalid resource name \"") + name + "\"");
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_compute
