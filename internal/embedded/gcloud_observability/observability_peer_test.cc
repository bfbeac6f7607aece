// The observability tools against the Node fake (test/gcp/ops_server.mjs),
// which the real client libraries are checked against too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/gcloud_observability/observability.h"
#include "lib/json/json.h"
#include "test/gcp/cc/fake_ops.h"

namespace kestrova::embedded::gcloud_observability {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
using ::testing::HasSubstr;

// The suite is given the provider's factory as a template argument; the tests use its Call, Text,
// Refused and fake_ to drive the provider and inspect the peer.
class ObservabilityPeerTest : public test::gcp::OpsPeerSuite<&New> {};

TEST_F(ObservabilityPeerTest, LogEntriesPageByPageWithPayloadsAsReceived) {
  // Five entries with a page size of 2 leave three for the second call, so the test sees both a
  // page with a token and a last page without one.
  ASSERT_TRUE(fake_->Patch(R"({"entries":5,"audit":true})"));
  std::string first =
      Text("list_log_entries",
           {{"resourceNames", {"projects/p"}}, {"pageSize", 2}, {"filter", "severity>=ERROR"}});
  // Member order and number text of a payload must survive: zeta stays before alpha, 1.50 keeps
  // its zero and the 23-digit integer is not rounded. The labels around it are sorted by key
  // instead. The comparison needs the raw text, as parsing would lose these differences.
  EXPECT_THAT(
      first,
      HasSubstr(
          "\"jsonPayload\": {\n        \"zeta\": \"\\u003cz\\u003e\",\n        \"alpha\": 1.50,\n"
          "        \"big\": 12345678901234567890123\n      },\n      \"labels\": {\n"
          "        \"alpha\": \"2\",\n        \"zeta\": \"1\"\n      },"));
  // The audit log's payload type is known to no one here; it comes back whole.
  EXPECT_THAT(first, HasSubstr("\"protoPayload\": {\n        \"@type\": "
                               "\"type.googleapis.com/google.cloud.audit.AuditLog\",\n"
                               "        \"methodName\": \"v1.compute.instances.delete\",\n        "
                               "\"resourceName\": \"x\"\n      },"));
  Value page = Value::parse(first);
  // The peer's token names the next entry, so after e0 and e1 it is "2" and the next page starts
  // at e2.
  ASSERT_EQ(page["nextPageToken"], "2");
  Value rest = Call(
      "list_log_entries",
      {{"resourceNames", {"projects/p"}}, {"pageSize", 500}, {"pageToken", page["nextPageToken"]}});
  ASSERT_EQ(rest["entries"].size(), 3u);
  EXPECT_EQ(rest["entries"][0]["insertId"], "e2");
  EXPECT_FALSE(rest.contains("nextPageToken"));
  // The last argument says that an error is expected; the service's own message must follow the
  // action's prefix.
  EXPECT_EQ(Call("list_log_entries", {{"resourceNames", {"projects/p"}}, {"filter", "bad"}}, true),
            "failed to list log entries: HTTP 400 INVALID_ARGUMENT: Unparseable filter: syntax "
            "error at line 1");
  auto sent = fake_->Requests();
  // Two good pages and the bad filter make three requests. The first body shows the default order
  // filled in and no pageToken key.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Value::parse(sent[0]["body"].get<std::string>()),
            Value({{"resourceNames", {"projects/p"}},
                   {"filter", "severity>=ERROR"},
                   {"orderBy", "timestamp asc"},
                   {"pageSize", 2}}));
  // The bad filter must be the only request the peer turned down, which shows that the two paging
  // calls met its checks.
  EXPECT_TRUE(Refused().size() == 1 && Refused()[0]["status"] == 400) << Value(Refused()).dump();
}

// Sends one well-formed call for each tool other than list_log_entries, which the test above
// covers, and then looks closely at a few replies.
TEST_F(ObservabilityPeerTest, EveryToolPassesTheServicesChecks) {
  const Value interval = {{"endTime", "2026-01-02T00:00:00Z"},
                          {"startTime", "2026-01-01T00:00:00Z"}};
  const std::pair<const char*, Value> calls[] = {
      {"list_log_names", {{"parent", "projects/p"}}},
      {"list_buckets", {{"parent", "projects/p/locations/-"}, {"pageSize", 2}}},
      {"list_views", {{"parent", "projects/p/locations/global/buckets/_Default"}}},
      {"list_sinks", {{"parent", "folders/f"}}},
      {"list_log_scopes", {{"parent", "projects/p/locations/global"}}},
      {"list_metric_descriptors", {{"name", "projects/p"}, {"filter", "metric.type : \"cpu\""}}},
      {"list_time_series",
       {{"name", "projects/p"},
        {"filter", "metric.type=\"x\""},
        {"interval", interval},
        {"aggregation", {{"alignmentPeriod", "60s"}, {"perSeriesAligner", "ALIGN_MEAN"}}}}},
      {"list_alert_policies", {{"name", "projects/p"}, {"orderBy", "name"}}},
      {"list_alerts", {{"parent", "projects/p"}, {"filter", "state=\"OPEN\""}}},
      {"list_traces", {{"projectId", "p"}, {"startTime", "2026-01-01T00:00:00Z"}}},
      {"get_trace", {{"projectId", "p"}, {"traceId", "t1"}}},
      {"list_group_stats", {{"projectName", "projects/p"}}},
  };
  // A non-empty object is enough here; whether the request was well formed is settled by the
  // Refused check after the loop.
  for (const auto& [tool, args] : calls) {
    Value got = Call(tool, args);
    EXPECT_TRUE(got.is_object() && !got.empty()) << tool;
  }
  // Has to come before the deliberately failing calls further down, which would add entries to the
  // list.
  EXPECT_EQ(Refused(), std::vector<Value>{});
  Value series =
      Call("list_time_series", {{"name", "projects/p"}, {"filter", "f"}, {"interval", interval}});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it has to stay a text on its way
  // through.
  EXPECT_EQ(series["timeSeries"][0]["points"][0]["value"],
            Value({{"int64Value", "9007199254740993"}}));
  // A zero measurement is data and must not be dropped along with empty fields.
  EXPECT_EQ(series["timeSeries"][0]["points"][1]["value"], Value({{"doubleValue", 0}}));
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}, {"traceId", "t1"}})["spans"][1],
            Value({{"name", "child"}, {"parentSpanId", "1"}, {"spanId", "2"}}));
  EXPECT_EQ(
      Call("list_time_series", {{"name", "projects/p"}, {"filter", "bad"}, {"interval", interval}},
           true),
      "failed to list time series: HTTP 400 INVALID_ARGUMENT: Field filter had an invalid value");
  EXPECT_EQ(Call("get_trace", {{"projectId", "p"}, {"traceId", "missing"}}, true),
            "failed to get trace: HTTP 404 NOT_FOUND: Trace not found");
  // With no items the reply has nothing left to show, so the text is an empty object and not an
  // empty list under a key.
  ASSERT_TRUE(fake_->Patch(R"({"items":0})"));
  EXPECT_EQ(Text("list_log_names", {{"parent", "projects/p"}}), "{}");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_observability
