/*
 * Pins the exact text WriteReply produces for typed and untyped replies, and the bodies it
 * refuses. Tests that compare text go through Walk, which looks up the type by name, expects
 * success and returns the result; the test of bad replies calls WriteReply directly. The expected
 * strings spell out blanks and line breaks, so a change in indentation or member order fails them
 * just as a change in content does.
 */
#include "internal/embedded/gcloud_observability/reply.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::embedded::gcloud_observability {
namespace {

// The error is read only when the expectation fails, as gtest evaluates the streamed part only
// then. A failed walk yields an empty text, so the caller's comparison still runs.
std::string Walk(const std::string& body, const char* type) {
  auto got = WriteReply(body, ReplyType(type));
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.value_or("");
}

constexpr const char* kEntries = "google.logging.v2.ListLogEntriesResponse";

// Guards the typed tests below: a type that is not found does not make Walk fail, it only switches
// the walk to the untyped rules, and the cause would be harder to see.
TEST(ReplyTest, TypesAreFound) {
  ASSERT_NE(ReplyType(kEntries), nullptr);
  EXPECT_EQ(ReplyType("google.logging.v2.NoSuchType"), nullptr);
  EXPECT_EQ(ReplyType(""), nullptr);
}

TEST(ReplyTest, EmptyPagesAndEmptyMembers) {
  EXPECT_EQ(Walk("", kEntries), "{}");
  EXPECT_EQ(Walk(R"({"entries":[],"nextPageToken":""})", kEntries), "{}");
  // The entry's own empty labels map goes, while the resource's labels stay because a map value is
  // written whatever it holds. The null trace and the false traceSampled go as members without
  // content.
  EXPECT_EQ(Walk(R"({"entries":[{"logName":"","insertId":"a","labels":{},"severity":"","trace":null,
                      "traceSampled":false,"resource":{"type":"gce_instance","labels":{"zone":""}}}]})",
                 kEntries),
            "{\n  \"entries\": [\n    {\n      \"insertId\": \"a\",\n      \"resource\": {\n       "
            " \"labels\": {\n"
            "          \"zone\": \"\"\n        },\n        \"type\": \"gce_instance\"\n      }\n   "
            " }\n  ]\n}");
}

// jsonPayload is a Struct and protoPayload an Any, so both are copied: "zeta" stays before
// "alpha", and the empty list, the 0 and the empty status remain. The entry around them is sorted,
// which moves insertId from last to first. The digits of big exceed 64 bits and 1.50 keeps its
// final zero, so this fails if numbers are ever parsed and printed again.
TEST(ReplyTest, PayloadsKeepReceivedOrderWhileRecordsAreSorted) {
  const std::string body =
      R"({"nextPageToken":"t2","entries":[{"timestamp":"2026-01-02T03:04:05.123456789Z","jsonPayload":{"zeta":1,"alpha":{"y":[],"b":0,"a":""},"big":12345678901234567890123,"f":1.50},)"
      R"("protoPayload":{"@type":"type.googleapis.com/google.cloud.audit.AuditLog","methodName":"x<y>&z","status":{}},"insertId":"i1"}]})";
  EXPECT_EQ(
      Walk(body, kEntries),
      "{\n  \"entries\": [\n    {\n      \"insertId\": \"i1\",\n      \"jsonPayload\": {\n"
      "        \"zeta\": 1,\n        \"alpha\": {\n          \"y\": [],\n          \"b\": 0,\n"
      "          \"a\": \"\"\n        },\n        \"big\": 12345678901234567890123,\n"
      "        \"f\": 1.50\n      },\n      \"protoPayload\": {\n"
      "        \"@type\": \"type.googleapis.com/google.cloud.audit.AuditLog\",\n"
      "        \"methodName\": \"x\\u003cy\\u003e\\u0026z\",\n        \"status\": {}\n      },\n"
      "      \"timestamp\": \"2026-01-02T03:04:05.123456789Z\"\n    }\n  ],\n"
      "  \"nextPageToken\": \"t2\"\n}");
}

TEST(ReplyTest, SixtyFourBitTextsStayAndZeroesWithPresenceAreKept) {
  // A point whose value is 0 is still a value: oneof members have presence.
  const std::string series =
      R"({"timeSeries":[{"points":[{"interval":{"endTime":"2026-01-01T00:00:00Z"},"value":{"doubleValue":0}},)"
      R"({"value":{"int64Value":"9007199254740993"}},{"value":{"boolValue":false}}],"metricKind":"GAUGE"}],"unit":""})";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // show as a changed last digit. The false boolValue stays for the same reason as the 0
  // doubleValue.
  EXPECT_EQ(
      Walk(series, "google.monitoring.v3.ListTimeSeriesResponse"),
      "{\n  \"timeSeries\": [\n    {\n      \"metricKind\": \"GAUGE\",\n      \"points\": [\n      "
      "  {\n"
      "          \"interval\": {\n            \"endTime\": \"2026-01-01T00:00:00Z\"\n          },\n"
      "          \"value\": {\n            \"doubleValue\": 0\n          }\n        },\n        {\n"
      "          \"value\": {\n            \"int64Value\": \"9007199254740993\"\n          }\n     "
      "   },\n"
      "        {\n          \"value\": {\n            \"boolValue\": false\n          }\n        "
      "}\n      ]\n"
      "    }\n  ]\n}");
  // A 64-bit count of 0 travels as "0" and is as empty as any zero.
  EXPECT_EQ(
      Walk(
          R"({"errorGroupStats":[{"count":"0","affectedUsersCount":"17","numAffectedServices":0}]})",
          "google.devtools.clouderrorreporting.v1beta1.ListGroupStatsResponse"),
      "{\n  \"errorGroupStats\": [\n    {\n      \"affectedUsersCount\": \"17\"\n    }\n  ]\n}");
}

// Without a type, "a" and "c" are dropped as members, yet the list under "y" keeps all four
// elements, null and {} included.
TEST(ReplyTest, UntypedRepliesAndUnknownMembersFollowTheSameRules) {
  EXPECT_EQ(
      Walk(R"({"b":{"z":"","y":[1,"",null,{}]},"a":0,"c":null,"d":"<"})", ""),
      "{\n  \"b\": {\n    \"y\": [\n      1,\n      \"\",\n      null,\n      {}\n    ]\n  },\n"
      "  \"d\": \"\\u003c\"\n}");
  // Repeated names: the last counts.
  EXPECT_EQ(Walk(R"({"nextPageToken":"a","nextPageToken":"b"})", kEntries),
            "{\n  \"nextPageToken\": \"b\"\n}");
}

TEST(ReplyTest, BadRepliesAreErrors) {
  // "[]", "\"x\"" and "null" are valid JSON but not objects, so they fail the kind test; "{" and
  // the text with a trailing x already fail the syntax check.
  for (const char* bad : {"[]", "\"x\"", "{", R"({"a":1} x)", "null"}) {
    EXPECT_FALSE(WriteReply(bad, ReplyType(kEntries)).has_value()) << bad;
  }
  std::string deep;
  // Builds 65 nested objects. The innermost is reached at depth 64, the first depth refused.
  for (int i = 0; i < kMaxReplyDepth + 1; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < kMaxReplyDepth + 1; ++i) deep += "}";
  auto got = WriteReply(deep, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "reply nested deeper than 64");
  // The object takes depth 0 and the first list depth 1, so the 64th of these 65 lists is the one
  // refused. This covers the separate depth test for lists.
  std::string lists =
      "{\"a\":" + std::string(kMaxReplyDepth + 1, '[') + std::string(kMaxReplyDepth + 1, ']') + "}";
  EXPECT_FALSE(WriteReply(lists, nullptr).has_value());
  // Copied payloads are not walked: their depth is the JSON reader's to bound.
  std::string payload = R"({"entries":[{"jsonPayload":)" + deep + "}]}";
  // The same 65 levels that failed above pass here, because the declared Struct type sends them to
  // the copy. The type is essential: walked untyped, this payload would hit the limit.
  EXPECT_TRUE(WriteReply(payload, ReplyType(kEntries)).has_value());
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_observability
