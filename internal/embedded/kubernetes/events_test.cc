#include <time.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

using nlohmann::json;

struct Ev {
  std::string name;
  std::string ns = "default";
  std::string kind = "Pod";
  std::string object = "web";
  std::string uid = "uid-web";
  std::string type = "Normal";
  std::string reason = "Pulled";
  std::string last;        // lastTimestamp
  std::string event_time;  // eventTime
  std::string created;     // metadata.creationTimestamp
};

json event(const Ev& e) {
  json ev = {{"apiVersion", "v1"},
             {"kind", "Event"},
             {"metadata", {{"name", e.name}, {"namespace", e.ns}}},
             {"involvedObject",
              {{"apiVersion", "v1"},
               {"kind", e.kind},
               {"name", e.object},
               {"namespace", e.ns},
               {"uid", e.uid}}},
             {"reason", e.reason},
             {"message", e.name + " happened"},
             {"type", e.type},
             {"count", 3},
             {"source", {{"component", "kubelet"}, {"host", "node-1"}}}};
  if (!e.last.empty()) ev["lastTimestamp"] = e.last;
  if (!e.event_time.empty())
    ev["eventTime"] = e.event_time, ev["reportingComponent"] = "kubelet",
    ev["reportingInstance"] = "node-1", ev["action"] = "Run";
  if (!e.created.empty()) ev["metadata"]["creationTimestamp"] = e.created;
  return ev;
}

// "lastSeen" is in the local zone; pinned to one east of UTC.
class EventToolsTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    tz_.emplace(std::map<std::string, std::optional<std::string>>{{"TZ", "Europe/Berlin"}});
    tzset();
    KubeToolsTest::SetUp();
    ASSERT_NE(kubectl("create namespace shop").find("created"), std::string::npos);
  }
  // The zone goes back before the next test, and the C library reads it
  // again.
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<lib::testing::ScopedEnv> tz_;

  void add(const std::vector<Ev>& evs) {
    json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
    for (const Ev& e : evs) list["items"].push_back(event(e));
    ASSERT_NE(create(list).find("created"), std::string::npos);
  }
  json result(const std::string& tool, const Json& args) {
    Call r = call(tool, args);
    EXPECT_FALSE(r.is_error) << r.text;
    return r.is_error ? json() : json::parse(r.text);
  }
  static std::vector<std::string> messages(const json& items) {
    std::vector<std::string> out;
    for (const json& i : items) out.push_back(i.value("message", ""));
    return out;
  }
};

// What `kubectl events` lists, newest first (kubectl itself prints oldest
// first), row by row.
TEST_F(EventToolsTest, ListEventsHoldsWhatKubectlEventsLists) {
  add({{.name = "a", .reason = "Scheduled", .last = "2025-03-04T10:00:00Z"},
       {.name = "b",
        .type = "Warning",
        .reason = "BackOff",
        .event_time = "2025-03-04T12:00:00.250000Z"},
       {.name = "c",
        .kind = "Deployment",
        .object = "api",
        .uid = "uid-api",
        .reason = "ScalingReplicaSet",
        .last = "2025-03-04T11:00:00Z"},
       {.name = "d",
        .ns = "shop",
        .object = "cart",
        .uid = "uid-cart",
        .last = "2025-03-04T09:00:00Z"}});
  for (const std::string& scope : {std::string("-n default"), std::string("-A")}) {
    json theirs = json::parse(kubectl("events " + scope + " -o json"));
    std::vector<std::string> want = messages(theirs["items"]);
    std::reverse(want.begin(), want.end());
    Json args = Json::object();
    if (scope == "-n default") args["namespace"] = "default";
    json ours = result("list_events", args);
    EXPECT_EQ(messages(ours["items"]), want) << scope;
    ASSERT_EQ(ours["items"].size(), theirs["items"].size());
    for (size_t i = 0; i < want.size(); ++i) {
      const json& t = theirs["items"][want.size() - 1 - i];
      const json& o = ours["items"][i];
      EXPECT_EQ(o["object"], t["involvedObject"]["kind"].get<std::string>() + "/" +
                                 t["involvedObject"]["name"].get<std::string>());
      EXPECT_EQ(o["namespace"], t["metadata"]["namespace"]);
      EXPECT_EQ(o["reason"], t["reason"]);
      EXPECT_EQ(o["type"], t["type"]);
      EXPECT_EQ(o["count"], t["count"]);
      EXPECT_EQ(o["source"], "kubelet");
    }
  }
  // The Warning event's only time is its eventTime, with its fraction.
  json ours = result("list_events", {{"namespace", "default"}});
  EXPECT_EQ(ours["items"][0]["lastSeen"], "2025-03-04 13:00:00.25 +0100 CET");
  EXPECT_EQ(ours["items"][1]["lastSeen"], "2025-03-04 12:00:00 +0100 CET");
  EXPECT_EQ(ours["matched"], 3);
  EXPECT_EQ(ours["truncated"], false);

  // kubectl's --for and --types against our involved_object and type.
  json theirs = json::parse(kubectl("events -n default --for pod/web --types=Warning -o json"));
  ours = result("list_events",
                {{"namespace", "default"}, {"involved_object", "web"}, {"type", "Warning"}});
  EXPECT_EQ(messages(ours["items"]), messages(theirs["items"]));
  EXPECT_EQ(messages(ours["items"]), std::vector<std::string>{"b happened"});
}

TEST_F(EventToolsTest, SelectorsReachTheServerJoinedInOrder) {
  add({{.name = "x",
        .object = "web-1",
        .type = "Warning",
        .reason = "BackOff",
        .last = "2025-03-04T10:00:00Z"},
       {.name = "y", .object = "web-1", .reason = "BackOff", .last = "2025-03-04T10:00:01Z"},
       {.name = "z",
        .object = "web-2",
        .type = "Warning",
        .reason = "BackOff",
        .last = "2025-03-04T10:00:02Z"}});
  mark();
  json ours = result("list_events", {{"namespace", "default"},
                                     {"field_selector", "reason=BackOff"},
                                     {"involved_object", "web-1"},
                                     {"type", "Warning"}});
  EXPECT_EQ(messages(ours["items"]), std::vector<std::string>{"x happened"});
  std::vector<json> gets = requests("GET", "/api/v1/namespaces/default/events");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["query"],
            "fieldSelector=reason%3DBackOff%2CinvolvedObject.name%3Dweb-1%2Ctype%3DWarning");

  EXPECT_EQ(call("list_events", {{"type", "warning"}}).text,
            "argument type must be Normal or Warning (got \"warning\")");
  Call bad = call("list_events", {{"field_selector", "spec.nothing=1"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "failed to list events: field label not supported: spec.nothing");
  EXPECT_EQ(preview("list_events", {{"namespace", "shop"}}), "List events in namespace \"shop\"");
  EXPECT_EQ(preview("list_events", {{"namespace", 7}}), "List events across all namespaces");
}

// Equal times keep the server's order (by name here); an event without
// last timestamp or event time sorts by its creation time, and one with no
// time at all goes last without "lastSeen".
TEST_F(EventToolsTest, SortsNewestFirstAndStably) {
  add({{.name = "t1-a", .last = "2025-03-04T10:00:00Z"},
       {.name = "t1-b", .last = "2025-03-04T10:00:00Z"},
       {.name = "t2", .event_time = "2025-03-04T10:00:00.000001Z"},
       {.name = "t0", .created = "2025-03-04T09:59:59Z"}});
  json ours = result("list_events", {{"namespace", "default"}});
  // The fake stamps a creation time on every object it stores, so one with
  // none at all can only be shown on the sort itself.
  EXPECT_EQ(messages(ours["items"]), (std::vector<std::string>{"t2 happened", "t1-a happened",
                                                               "t1-b happened", "t0 happened"}));
  EXPECT_EQ(ours["items"][3]["lastSeen"], "2025-03-04 10:59:59 +0100 CET");

  std::vector<lib::json::Value> evs = {
      lib::json::Value::parse(R"({"message": "none"})"),
      lib::json::Value::parse(R"({"message": "old", "lastTimestamp": "2025-01-01T00:00:00Z"})"),
      lib::json::Value::parse(R"({"message": "zero", "lastTimestamp": "0001-01-01T00:00:00Z"})"),
      lib::json::Value::parse(R"({"message": "new", "eventTime": "2025-02-01T00:00:00.000000Z"})")};
  SortEventsNewestFirst(evs);
  std::vector<std::string> order;
  for (const auto& e : evs) order.push_back(e["message"]);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "old", "none", "zero"}));
  EXPECT_FALSE(EventLastSeen(evs[2]).has_value());
}

TEST_F(EventToolsTest, LimitsAndFullOutput) {
  std::vector<Ev> evs;
  for (int i = 0; i < 5; ++i)
    evs.push_back(
        {.name = "e" + std::to_string(i), .last = fmt::format("2025-03-04T10:00:0{}Z", i)});
  add(evs);
  struct Case {
    Json limit;
    size_t returned;
  };
  for (const Case& c : {Case{2, 2}, Case{0, 5}, Case{-3, 5}, Case{"2", 5}, Case{2.9, 2}}) {
    json ours = result("list_events", {{"namespace", "default"}, {"limit", c.limit}});
    EXPECT_EQ(ours["items"].size(), c.returned) << c.limit.dump();
    EXPECT_EQ(ours["matched"], 5);
    EXPECT_EQ(ours["truncated"], c.returned < 5) << c.limit.dump();
  }
  json full = result("list_events", {{"namespace", "default"}, {"output", "FULL"}, {"limit", 1}});
  ASSERT_EQ(full["items"].size(), 1u);
  const json& one = full["items"][0];
  EXPECT_EQ(one["metadata"]["name"], "e4");
  EXPECT_EQ(one["involvedObject"]["uid"], "uid-web");
  EXPECT_FALSE(one["metadata"].contains("managedFields"));
  EXPECT_FALSE(one.contains("kind"));
}

// Events follow the object's UID: after a delete and a create under the
// same name only the new object's events show, where `kubectl events
// --for` (by kind and name) still shows the old ones.
TEST_F(EventToolsTest, ObjectEventsFollowTheUID) {
  auto podUID = [this](const std::string& name) {
    return json::parse(kubectl("get pod " + name + " -n default -o json"))["metadata"]["uid"]
        .get<std::string>();
  };
  const json pod = {{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata", {{"name", "web"}, {"namespace", "default"}}},
                    {"spec", {{"containers", {{{"name", "c"}, {"image", "nginx"}}}}}}};
  ASSERT_NE(create(pod).find("created"), std::string::npos);
  const std::string old_uid = podUID("web");
  add({{.name = "old-1", .uid = old_uid, .last = "2025-03-04T10:00:00Z"},
       {.name = "old-2", .uid = old_uid, .last = "2025-03-04T10:00:01Z"}});
  ASSERT_NE(kubectl("delete pod web -n default --wait=false").find("deleted"), std::string::npos);
  ASSERT_NE(create(pod).find("created"), std::string::npos);
  const std::string new_uid = podUID("web");
  ASSERT_NE(old_uid, new_uid);
  add({{.name = "new-1",
        .uid = new_uid,
        .type = "Warning",
        .reason = "BackOff",
        .last = "2025-03-04T11:00:00Z"},
       {.name = "other", .object = "api", .uid = "uid-api", .last = "2025-03-04T12:00:00Z"}});

  EXPECT_EQ(json::parse(kubectl("events -n default --for pod/web -o json"))["items"].size(), 3u);
  json ours =
      result("list_object_events", {{"resource", "po"}, {"namespace", "default"}, {"name", "web"}});
  ASSERT_EQ(ours["items"].size(), 1u);
  EXPECT_EQ(ours["items"][0], json({{"type", "Warning"},
                                    {"reason", "BackOff"},
                                    {"message", "new-1 happened"},
                                    {"count", 3},
                                    {"source", "kubelet"},
                                    {"lastSeen", "2025-03-04 12:00:00 +0100 CET"}}));
  EXPECT_EQ(ours["matched"], 1);

  EXPECT_EQ(call("list_object_events", {{"resource", "pod"}, {"name", "web"}}).text,
            "pods is namespaced: argument namespace is required");
  EXPECT_EQ(
      call("list_object_events", {{"resource", "pod"}, {"namespace", "default"}, {"name", "gone"}})
          .text,
      "failed to get pods default/gone: pods \"gone\" not found");
  EXPECT_EQ(call("list_object_events", {{"resource", "pod"}, {"namespace", "default"}}).text,
            "missing required argument: name");
  EXPECT_EQ(
      preview(
          "list_object_events",
          {{"resource", "pod"}, {"namespace", "shop"}, {"name", "web"}, {"kube_context", "prod"}}),
      "List events about pod shop/web");
}

// A cluster-scoped object's events are searched in every namespace, and a
// namespace given for it is ignored; 250 events give the 200 newest.
TEST_F(EventToolsTest, ClusterScopedObjectsAndTheDefaultLimit) {
  const std::string uid = json::parse(kubectl("get node node-1 -o json"))["metadata"]["uid"];
  std::vector<Ev> evs;
  for (int i = 0; i < 250; ++i)
    evs.push_back({.name = fmt::format("n{:03}", i),
                   .ns = i % 2 ? "default" : "shop",
                   .kind = "Node",
                   .object = "node-1",
                   .uid = uid,
                   .last = fmt::format("2025-03-04T10:{:02}:{:02}Z", i / 60, i % 60)});
  add(evs);
  mark();
  json ours = result("list_object_events",
                     {{"resource", "nodes"}, {"namespace", "shop"}, {"name", "node-1"}});
  EXPECT_EQ(ours["returned"], 200);
  EXPECT_EQ(ours["matched"], 250);
  EXPECT_EQ(ours["truncated"], true);
  EXPECT_EQ(ours["items"][0]["message"], "n249 happened");
  EXPECT_EQ(ours["items"][199]["message"], "n050 happened");
  // One list of every namespace, by UID, unpaged.
  std::vector<json> gets = requests("GET", "/api/v1/events");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["query"], "fieldSelector=involvedObject.uid%3D" + uid);
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
