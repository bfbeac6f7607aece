/*
 * Feeds small REST replies to the record functions and compares the results with what a client
 * record must hold: key order, units, defaults and number conversion. The fixture's cases check a
 * record's whole key list first, then pick single members or compare the dump of a part, which
 * pins names, order and values together. They run under a fixed time zone, since the expected
 * local times carry its offset. The remaining cases run without the fixture and go after edge
 * input: overflow, unreadable numbers, times out of range and malformed intervals.
 */
#include "internal/embedded/gcloud_bigquery/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace kestrova::embedded::gcloud_bigquery::records {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// Times in milliseconds are shown in the local zone; pin it.
class RecordsTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so tz_ is already in place here. tzset makes the C
  // library read TZ again; a zone it took up earlier in the process could otherwise stay in use.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  // The January instants used below fall in winter time, hence the +01:00 in the expected texts.
  lib::testing::ScopedEnv tz_{{{"TZ", "Europe/Berlin"}}};
};

// Key names in the order the object holds them, so that comparing with a literal list catches a
// moved, a missing and an extra member alike.
std::vector<std::string> Keys(const OJ& v) {
  std::vector<std::string> out;
  for (const auto& [k, e] : v.items()) out.push_back(k);
  return out;
}

TEST_F(RecordsTest, JobStatisticsByKind) {
  // The int64 members stand as texts and many members are absent, so one reply exercises both the
  // conversions and the defaults.
  OJ q = JobStatistics(Value::parse(R"({
    "creationTime": "1767225600500", "totalSlotMs": "7", "finalExecutionDurationMs": "3",
    "reservationUsage": [{"name": "r1", "slotMs": "9"}], "reservation_id": "res",
    "scriptStatistics": {"evaluationKind": "STATEMENT", "stackFrames": [{"startLine": 1, "text": "SELECT 1"}]},
    "sessionInfo": {"sessionId": "s1"}, "completionRatio": 0.25,
    "query": {"totalBytesBilled": "10485760", "undeclaredQueryParameters": [{"name": "x"}],
              "dmlStats": {"insertedRowCount": "4"}, "timeline": [{"elapsedMs": "12", "totalSlotMs": "5"}],
              "ddlTargetRoutine": {"projectId": "p", "datasetId": "d", "routineId": "f"},
              "queryPlan": [{"id": "3", "inputStages": ["1", "2"], "startMs": "1767225600000",
                             "computeMsMax": "4", "computeRatioMax": 1, "steps": [{"kind": "READ", "substeps": ["a"]}]}],
              "performanceInsights": {"avgPreviousExecutionMs": "2",
                 "stagePerformanceStandaloneInsights": [{"stageId": "5", "slotContention": true,
                   "partitionSkew": {"skewSources": [{"stageId": "6"}]}}]}}})"));
  // Members the reply lacks, such as ParentJobID and Edition, must be listed too: absence changes
  // a value, not the shape of the record.
  EXPECT_EQ(Keys(q), (std::vector<std::string>{
                         "CreationTime", "StartTime", "EndTime", "TotalBytesProcessed", "Details",
                         "TotalSlotDuration", "ReservationUsage", "ReservationID", "NumChildJobs",
                         "ParentJobID", "ScriptStatistics", "TransactionInfo", "SessionInfo",
                         "FinalExecutionDuration", "Edition", "CompletionRatio"}));
  // 1767225600500 ms is 2026-01-01T00:00:00.5 in UTC, one hour later on the pinned clock. The half
  // second prints as .5, without trailing zeros.
  EXPECT_EQ(q["CreationTime"], "2026-01-01T01:00:00.5+01:00");
  // The reply has no startTime. The zero time keeps its UTC form and is not moved to the local
  // zone.
  EXPECT_EQ(q["StartTime"], "0001-01-01T00:00:00Z");
  // 7 ms times 1,000,000 gives nanoseconds.
  EXPECT_EQ(q["TotalSlotDuration"], 7'000'000);
  EXPECT_EQ(q["FinalExecutionDuration"], 3'000'000);
  // SlotMillis comes before Name although the reply has them the other way round. It stays in
  // milliseconds and only turns from text to number.
  EXPECT_EQ(q["ReservationUsage"].dump(), R"([{"SlotMillis":9,"Name":"r1"}])");
  EXPECT_EQ(q["ReservationID"], "res");
  // Only startLine and text are given; the absent numbers read as 0 and the absent procedure id as
  // an empty text.
  EXPECT_EQ(
      q["ScriptStatistics"]["StackFrames"][0].dump(),
      R"({"StartLine":1,"StartColumn":0,"EndLine":0,"EndColumn":0,"ProcedureID":"","Text":"SELECT 1"})");
  // An absent nested object is null, where an absent number is 0.
  EXPECT_TRUE(q["TransactionInfo"].is_null());
  EXPECT_EQ(q["SessionInfo"].dump(), R"({"SessionID":"s1"})");
  EXPECT_EQ(q["CompletionRatio"], 0.25);
  const OJ& d = q["Details"];
  // Details has a fixed key list of its own, here the one for a reply with a "query" member.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"BIEngineStatistics",
                                               "BillingTier",
                                               "CacheHit",
                                               "StatementType",
                                               "TotalBytesBilled",
                                               "TotalBytesProcessed",
                                               "TotalBytesProcessedAccuracy",
                                               "QueryPlan",
                                               "NumDMLAffectedRows",
                                               "DMLStats",
                                               "Timeline",
                                               "ReferencedTables",
                                               "Schema",
                                               "SlotMillis",
                                               "TotalServicesSkuSlotMillis",
                                               "UndeclaredQueryParameterNames",
                                               "DDLTargetTable",
                                               "DDLOperationPerformed",
                                               "DDLTargetRoutine",
                                               "ExportDataStatistics",
                                               "PerformanceInsights"}));
  EXPECT_EQ(d["TotalBytesBilled"], 10485760);
  // Each parameter object is reduced to its name, so this is a list of texts.
  EXPECT_EQ(d["UndeclaredQueryParameterNames"].dump(), R"(["x"])");
  EXPECT_EQ(d["DMLStats"].dump(),
            R"({"InsertedRowCount":4,"DeletedRowCount":0,"UpdatedRowCount":0})");
  // Two units meet in one record: elapsedMs 12 becomes 12,000,000 ns in Elapsed, while totalSlotMs
  // 5 stays in milliseconds under SlotMillis.
  EXPECT_EQ(
      d["Timeline"].dump(),
      R"([{"ActiveUnits":0,"CompletedUnits":0,"Elapsed":12000000,"PendingUnits":0,"SlotMillis":5}])");
  EXPECT_EQ(d["DDLTargetRoutine"].dump(), R"({"ProjectID":"p","DatasetID":"d","RoutineID":"f"})");
  // An absent list is null, not an empty list.
  EXPECT_TRUE(d["ReferencedTables"].is_null());
  const OJ& stage = d["QueryPlan"][0];
  // A stage given with only a few members still carries all its averages, maxima and ratios.
  EXPECT_EQ(Keys(stage), (std::vector<std::string>{"CompletedParallelInputs",
                                                   "ComputeAvg",
                                                   "ComputeMax",
                                                   "ComputeRatioAvg",
                                                   "ComputeRatioMax",
                                                   "EndTime",
                                                   "ID",
                                                   "InputStages",
                                                   "Name",
                                                   "ParallelInputs",
                                                   "ReadAvg",
                                                   "ReadMax",
                                                   "ReadRatioAvg",
                                                   "ReadRatioMax",
                                                   "RecordsRead",
                                                   "RecordsWritten",
                                                   "ShuffleOutputBytes",
                                                   "ShuffleOutputBytesSpilled",
                                                   "StartTime",
                                                   "Status",
                                                   "Steps",
                                                   "WaitAvg",
                                                   "WaitMax",
                                                   "WaitRatioAvg",
                                                   "WaitRatioMax",
                                                   "WriteAvg",
                                                   "WriteMax",
                                                   "WriteRatioAvg",
                                                   "WriteRatioMax"}));
  EXPECT_EQ(stage["ID"], 3);
  // Stage ids turn from texts into numbers here just as in ID, so the two can be matched with each
  // other.
  EXPECT_EQ(stage["InputStages"].dump(), "[1,2]");
  EXPECT_EQ(stage["ComputeMax"], 4'000'000);
  // A ratio is passed on unscaled. JSON numbers compare by value, so this holds whether the 1 is
  // kept as an integer or as a float.
  EXPECT_EQ(stage["ComputeRatioMax"], 1.0);
  EXPECT_EQ(stage["StartTime"], "2026-01-01T01:00:00+01:00");
  EXPECT_EQ(stage["Steps"].dump(), R"([{"Kind":"READ","Substeps":["a"]}])");
  const OJ& pi = d["PerformanceInsights"];
  EXPECT_EQ(pi["AvgPreviousExecution"], 2'000'000);
  EXPECT_EQ(
      Keys(pi["StagePerformanceStandaloneInsights"][0]),
      (std::vector<std::string>{"StageID", "BIEngineReasons", "HighCardinalityJoins",
                                "SlotContention", "InsufficientShuffleQuota", "PartitionSkew"}));
  // The conversion reaches down to the innermost id: the text "6" comes out as the number 6.
  EXPECT_EQ(pi["StagePerformanceStandaloneInsights"][0]["PartitionSkew"].dump(),
            R"({"SkewSources":[{"StageID":6}]})");

  // The member present in the reply decides the form of Details. With "load" it is four counters,
  // and the two the reply leaves out are 0.
  EXPECT_EQ(
      JobStatistics(Value::parse(R"({"load": {"inputFiles": "2", "outputRows": "9"}})"))["Details"]
          .dump(),
      R"({"InputFileBytes":0,"InputFiles":2,"OutputBytes":0,"OutputRows":9})");
  EXPECT_EQ(JobStatistics(
                Value::parse(R"({"extract": {"destinationUriFileCounts": ["3", "1"]}})"))["Details"]
                .dump(),
            R"({"DestinationURIFileCounts":[3,1]})");
  // A copy job has no details record, so Details is null even though its "copy" object is there.
  EXPECT_TRUE(JobStatistics(Value::parse(R"({"copy": {}})"))["Details"].is_null());
  EXPECT_EQ(JobError(Value::parse(R"({"reason": "r", "message": "m", "location": "l"})")).dump(),
            R"({"Location":"l","Message":"m","Reason":"r"})");
}

// The source unit depends on the member, milliseconds for an expiration and hours for time travel,
// but both come out in nanoseconds.
TEST_F(RecordsTest, DatasetKeysInRecordOrderWithConvertedUnits) {
  tzset();
  OJ d = Dataset(Value::parse(R"({
    "datasetReference": {"projectId": "p", "datasetId": "d"},
    "friendlyName": "Friendly", "location": "EU", "id": "p:d", "etag": "e1",
    "defaultTableExpirationMs": "3600000", "maxTimeTravelHours": "168",
    "creationTime": "1767225600500", "labels": {"b": "2", "a": "1"},
    "access": [{"role": "OWNER", "userByEmail": "u@x.com"},
               {"view": {"projectId": "p", "datasetId": "d2", "tableId": "v"}}],
    "tags": [{"tagKey": "k", "tagValue": "v"}]})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "Name", "Description", "Location", "DefaultTableExpiration", "Labels", "Access",
                "DefaultEncryptionConfig", "DefaultPartitionExpiration", "DefaultCollation",
                "ExternalDatasetReference", "MaxTimeTravel", "StorageBillingModel", "CreationTime",
                "LastModifiedTime", "FullID", "Tags", "IsCaseInsensitive", "ETag"}));
  // Name is the friendly name; the id in datasetReference does not fill it.
  EXPECT_EQ(d["Name"], "Friendly");
  EXPECT_EQ(d["DefaultTableExpiration"], 3'600'000'000'000LL);
  // 168 hours times 3,600,000,000,000 ns is 604,800,000,000,000 ns.
  EXPECT_EQ(d["MaxTimeTravel"], 168LL * 3'600'000'000'000LL);
  EXPECT_EQ(d["CreationTime"], "2026-01-01T01:00:00.5+01:00");
  EXPECT_EQ(d["LastModifiedTime"], "0001-01-01T00:00:00Z");
  // Labels come out in key order, a before b, though the reply lists b first.
  EXPECT_EQ(d["Labels"].dump(), R"({"a":"1","b":"2"})");
  // EntityType is a number derived from which member the access entry has: userByEmail gives 3
  // and, in the next entry, view gives 5. The user's text goes into Entity, the view's reference
  // into View.
  EXPECT_EQ(d["Access"][0]["EntityType"], 3);
  EXPECT_EQ(d["Access"][0]["Entity"], "u@x.com");
  EXPECT_EQ(d["Access"][1]["EntityType"], 5);
  EXPECT_EQ(d["Access"][1]["View"].dump(), R"({"ProjectID":"p","DatasetID":"d2","TableID":"v"})");
  EXPECT_TRUE(d["DefaultEncryptionConfig"].is_null());
  EXPECT_EQ(d["FullID"], "p:d");
}

TEST_F(RecordsTest, TableRecord) {
  tzset();
  OJ t = Table(Value::parse(R"({
    "type": "TABLE", "numRows": "18446744073709551615", "numBytes": "12",
    "view": {"query": "SELECT 1", "useLegacySql": true},
    "schema": {"fields": [
      {"name": "a", "type": "STRING", "mode": "REQUIRED"},
      {"name": "r", "type": "STRUCT", "mode": "REPEATED", "fields": [{"name": "x", "type": "INTEGER"}]},
      {"name": "n", "type": "NUMERIC", "precision": "10", "scale": "2"}]},
    "timePartitioning": {"type": "DAY", "expirationMs": "1000"},
    "maxStaleness": "0-0 1 2:3:4.5",
    "snapshotDefinition": {"snapshotTime": "2026-01-02T03:04:05.25Z"}})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // The list is the same whatever the table's type, so this plain table carries the view, snapshot
  // and external data members as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name",
                                            "Location",
                                            "Description",
                                            "Schema",
                                            "MaterializedView",
                                            "ViewQuery",
                                            "UseLegacySQL",
                                            "UseStandardSQL",
                                            "TimePartitioning",
                                            "RangePartitioning",
                                            "RequirePartitionFilter",
                                            "Clustering",
                                            "ExpirationTime",
                                            "Labels",
                                            "ExternalDataConfig",
                                            "EncryptionConfig",
                                            "FullID",
                                            "Type",
                                            "CreationTime",
                                            "LastModifiedTime",
                                            "NumBytes",
                                            "NumLongTermBytes",
                                            "NumRows",
                                            "SnapshotDefinition",
                                            "CloneDefinition",
                                            "StreamingBuffer",
                                            "ETag",
                                            "DefaultCollation",
                                            "TableConstraints",
                                            "MaxStaleness",
                                            "ResourceTags",
                                            "BigLakeConfiguration"}));
  // This is the largest uint64 and does not fit an int64, so the row count has to be read and held
  // unsigned on the whole way.
  EXPECT_EQ(t["NumRows"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(t["NumBytes"], 12);
  EXPECT_EQ(t["ViewQuery"], "SELECT 1");
  EXPECT_EQ(t["UseLegacySQL"], true);
  EXPECT_EQ(t["ExpirationTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(t["TimePartitioning"]["Expiration"], 1'000'000'000);
  // The clock parts may have a single digit, and the fraction .5 is scaled to 500,000,000
  // nanoseconds.
  EXPECT_EQ(
      t["MaxStaleness"].dump(),
      R"({"Years":0,"Months":0,"Days":1,"Hours":2,"Minutes":3,"Seconds":4,"SubSecondNanos":500000000})");
  // This time arrives as RFC 3339 text, not as milliseconds, and keeps its UTC form instead of
  // moving to the local zone.
  EXPECT_EQ(t["SnapshotDefinition"]["SnapshotTime"], "2026-01-02T03:04:05.25Z");
  const OJ& s = t["Schema"];
  // An ASSERT, so that a list that is too short ends the test before s[0] to s[2] are read.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["Required"], true);
  EXPECT_EQ(s[0]["Repeated"], false);
  EXPECT_TRUE(s[0]["Schema"].is_null());
  // STRUCT is another name for RECORD, and the record uses the latter.
  EXPECT_EQ(s[1]["Type"], "RECORD");
  EXPECT_EQ(s[1]["Repeated"], true);
  EXPECT_EQ(s[1]["Schema"][0]["Name"], "x");
  EXPECT_EQ(s[2]["Precision"], 10);
  EXPECT_EQ(s[2]["Scale"], 2);
  // A column record has 15 members no matter how few the reply sets; this one sets five.
  EXPECT_EQ(s[2].size(), 15u);
  EXPECT_TRUE(t["Clustering"].is_null());
  EXPECT_TRUE(t["Labels"].is_null());
}

// A text must be a number to its end, so "12x" gives 0 and not 12. A JSON float is cut toward
// zero, 2.9 to 2 and -2.9 to -2, while 1e30 and the largest uint64 lie beyond int64 and give 0,
// not a wrapped number. Null gives 0 too.
TEST(RecordsNumbers, Int64FormsAndOverflow) {
  struct Case {
    Value in;
    int64_t want;
  } cases[] = {
      {"42", 42},       {"-7", -7},
      {"12x", 0},       {"99999999999999999999", 0},  // beyond int64: 0, not clamped
      {Value(2.9), 2},  {Value(-2.9), -2},
      {Value(1e30), 0}, {Value(18446744073709551615ull), 0},
      {Value(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Int64(c.in), c.want) << c.in.dump();
}

TEST(RecordsNumbers, TimesOutsideTheClockAreUnset) {
  // The two int64 limits do parse as numbers, but they lie too far from the epoch to be shown as
  // times. The text "0" means unset and "x" is unreadable, and all four end at the zero time.
  for (const char* ms : {"9223372036854775807", "-9223372036854775808", "0", "x"})
    EXPECT_EQ(Dataset(Value{{"creationTime", ms}})["CreationTime"], "0001-01-01T00:00:00Z") << ms;
  EXPECT_EQ(
      Dataset(Value{{"creationTime", "1000"}})["CreationTime"].get<std::string>().substr(0, 4),
      "1970");
}

// This many milliseconds times 1,000,000 does not fit an int64. A duration then stops at the
// largest value instead of wrapping, unlike an overflowing text in Int64, which gives 0.
TEST(RecordsNumbers, DurationSaturates) {
  OJ d = Dataset(Value{{"defaultTableExpirationMs", "9223372036854775807"}});
  EXPECT_EQ(d["DefaultTableExpiration"].get<int64_t>(), INT64_MAX);
}

TEST(RecordsNumbers, BadIntervalIsNull) {
  // The first text lacks whole parts, the second has letters for digits, and the third has ten
  // fraction digits, one more than nanoseconds can hold.
  for (const char* s : {"1 2", "a-b c d:e:f", "0-0 0 0:0:0.1234567890"}) {
    OJ t = Table(Value{{"maxStaleness", s}});
    EXPECT_TRUE(t["MaxStaleness"].is_null()) << s;
  }
  // Each of the three groups has its own sign, which carries to every part of it: -1-2 is -1 year
  // and -2 months, and -4:5:6 is -4 hours, -5 minutes and -6 seconds.
  OJ neg = Table(Value{{"maxStaleness", "-1-2 -3 -4:5:6"}});
  EXPECT_EQ(
      neg["MaxStaleness"].dump(),
      R"({"Years":-1,"Months":-2,"Days":-3,"Hours":-4,"Minutes":-5,"Seconds":-6,"SubSecondNanos":0})");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_bigquery::records
