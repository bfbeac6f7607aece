// The mapping tables from REST resources to client records, one per record.
#include "internal/embedded/gcloud_bigquery/records.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/timefmt.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery::records {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;
namespace lb = ::kestrova::lib::base;

// Durations leave this code as int64 nanoseconds, so a count of milliseconds is multiplied by this
// through Scale. MillisTime also divides by it to find the largest millisecond count it accepts.
constexpr int64_t kNanosPerMilli = 1'000'000;
// Used for the time travel window, which arrives in hours: 168 hours become 604,800,000,000,000
// ns.
constexpr int64_t kNanosPerHour = 3'600'000'000'000;

// Every lookup in this file goes through here, so a missing key or a parent that is not an object
// reads as null instead of throwing. That lets calls be chained, as in Columns(At(e, "schema")).
// The result is a reference into v, or to a static null that outlives all callers; v must
// therefore stay alive while the reference is used.
const Value& At(const Value& v, const char* key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
// An absent key, a null and a value of another kind all come back as "". A number is not turned
// into text. Callers that must tell an empty text from an absent one test At(...).is_string()
// themselves, as SourceOptions does for the quote.
std::string Str(const Value& v, const char* key) {
  const Value& x = At(v, key);
  return x.is_string() ? x.get<std::string>() : "";
}
// Only a JSON true counts. The text "true" and the number 1 both read as false.
bool Bool(const Value& v, const char* key) {
  const Value& x = At(v, key);
  return x.is_boolean() && x.get<bool>();
}
// The service writes 64-bit integers as JSON texts, so "42" and 42 must both read as 42; Int64
// takes either and gives 0 for what it cannot read.
int64_t Int(const Value& v, const char* key) { return Int64(At(v, key)); }
// Saturates instead of overflowing: a huge expiry stays huge.
int64_t Scale(int64_t n, int64_t by) {
  int64_t out;
  // The product is checked as it is formed, since signed overflow is undefined. The sign of n
  // alone picks the limit, which holds only while `by` is positive, as both constants are. For
  // example, 9,223,372,036,855 ms times 1,000,000 passes INT64_MAX and is returned as INT64_MAX.
  if (__builtin_mul_overflow(n, by, &out)) return n < 0 ? INT64_MIN : INT64_MAX;
  return out;
}
// A text list; null when absent.
OJ Texts(const Value& v, const char* key) {
  const Value& x = At(v, key);
  if (!x.is_array()) return nullptr;
  OJ out = OJ::array();
  // An element that is not a text becomes "" rather than being dropped, so the list keeps its
  // length and each element its position. An empty list stays [], distinct from the null of an
  // absent one.
  for (const Value& s : x) out.push_back(s.is_string() ? s.get<std::string>() : "");
  return out;
}
// A map of texts, keys in order; null when absent.
OJ Map(const Value& v, const char* key) {
  const Value& x = At(v, key);
  if (!x.is_object()) return nullptr;
  // Made as an object up front, so an empty map comes out as {} and not as null.
  OJ out = OJ::object();
  for (const auto& [k, val] : x.items()) out[k] = val.is_string() ? val.get<std::string>() : "";
  return out;
}
// A list of records made by `f`; null when absent.
template <typename F>
OJ List(const Value& v, const char* key, F f) {
  const Value& x = At(v, key);
  if (!x.is_array()) return nullptr;
  OJ out = OJ::array();
  // f is called on every element, whatever its kind. The makers passed in read only through At and
  // its helpers, so an element that is not an object yields a record of default values and does
  // not fail the reply.
  for (const Value& e : x) out.push_back(f(e));
  return out;
}
// A nested record made by `f`; null when absent.
template <typename F>
OJ Nested(const Value& v, const char* key, F f) {
  const Value& x = At(v, key);
  // An empty object still passes this test and gives a full record of defaults, so a client can
  // tell "present but empty" from "absent", which is null.
  if (!x.is_object()) return nullptr;
  return f(x);
}
// An RFC 3339 text of the service as the client reads it.
std::string TextTime(const Value& v, const char* key) {
  std::string s = Str(v, key);
  if (s.empty()) return std::string(lb::kZeroTimeRFC3339);
  // Text that does not parse is reported as the zero time, just like an absent one; the caller
  // gets no error.
  auto t = lb::ParseRFC3339WithOffset(s);
  if (!t) return std::string(lb::kZeroTimeRFC3339);
  // The time is printed in the offset it arrived with. MillisTime has no offset to keep and prints
  // in the local zone, so the two can show different offsets within one table record.
  return lb::FormatRFC3339Nano(t->time, lb::TimeZone::Fixed(t->offset_seconds));
}

OJ TableRef(const Value& r) {
  // Each inner pair begins with a text, which is what makes the JSON library build an object from
  // the braces instead of an array. The pairs come out in the order written here, so moving a line
  // changes the output.
  return {{"ProjectID", Str(r, "projectId")},
          {"DatasetID", Str(r, "datasetId")},
          {"TableID", Str(r, "tableId")}};
}
OJ RoutineRef(const Value& r) {
  return {{"ProjectID", Str(r, "projectId")},
          {"DatasetID", Str(r, "datasetId")},
          {"RoutineID", Str(r, "routineId")}};
}
OJ DatasetRef(const Value& r) {
  return {{"ProjectID", Str(r, "projectId")}, {"DatasetID", Str(r, "datasetId")}};
}
OJ Encryption(const Value& e) { return {{"KMSKeyName", Str(e, "kmsKeyName")}}; }

// Entity kinds numbered as the client numbers them.
enum class EntityType : int {
  // These numbers go to the client as they are, through int(type) in Access. Renumbering or
  // reordering them changes the meaning of a reply without any compile error.
  kNone = 0,
  kDomain = 1,
  kGroupEmail = 2,
  kUserEmail = 3,
  kSpecialGroup = 4,
  kView = 5,
  kIAMMember = 6,
  kRoutine = 7,
  kDataset = 8,
};

// Turns one access entry into a kind number, an entity text and the nested records. An entry with
// specialGroup "projectReaders" gives EntityType 4 and Entity "projectReaders", with View, Routine
// and Dataset null. An entry with none of the known keys keeps EntityType 0 and an empty Entity.
OJ Access(const Value& a) {
  EntityType type = EntityType::kNone;
  std::string entity;
  struct Kind {
    const char* key;
    EntityType type;
  };
  for (Kind k : {Kind{"domain", EntityType::kDomain}, Kind{"groupByEmail", EntityType::kGroupEmail},
                 Kind{"userByEmail", EntityType::kUserEmail},
                 Kind{"specialGroup", EntityType::kSpecialGroup},
                 Kind{"iamMember", EntityType::kIAMMember}}) {
    // Presence decides, not content: an empty text still sets the kind. The loop does not stop at
    // a match, so if an entry held several of these keys the last in the list would win.
    if (At(a, k.key).is_string()) {
      type = k.type;
      entity = Str(a, k.key);
    }
  }
  // These three are objects, not texts, so they set the kind but leave entity as it was, which is
  // "" for an entry that holds only a view. They run after the loop and so take precedence over
  // the text kinds, the dataset over the other two.
  if (At(a, "view").is_object()) type = EntityType::kView;
  if (At(a, "routine").is_object()) type = EntityType::kRoutine;
  if (At(a, "dataset").is_object()) type = EntityType::kDataset;
  return {
      {"Role", Str(a, "role")},
      {"EntityType", int(type)},
      {"Entity", entity},
      {"View", Nested(a, "view", TableRef)},
      {"Routine", Nested(a, "routine", RoutineRef)},
      {"Dataset", Nested(a, "dataset",
                         [](const Value& d) -> OJ {
                           // The entry's "dataset" object holds another "dataset" inside it, the
                           // reference itself, next to the target types. Hence the second lookup
                           // of the same key, this time on d.
                           return {{"Dataset", Nested(d, "dataset", DatasetRef)},
                                   {"TargetTypes", Texts(d, "targetTypes")}};
                         })},
      {"Condition", Nested(a, "condition",
                           [](const Value& c) -> OJ {
                             return {{"Expression", Str(c, "expression")},
                                     {"Title", Str(c, "title")},
                                     {"Description", Str(c, "description")},
                                     {"Location", Str(c, "location")}};
                           })},
  };
}

// An absent interval, an empty one and one that ParseInterval refuses all become null, so a
// malformed staleness value does not fail the whole table record.
OJ Interval(const Value& v, const char* key) {
  std::string s = Str(v, key);
  if (s.empty()) return nullptr;
  auto got = ParseInterval(s);
  return got ? *got : OJ(nullptr);
}

std::string FieldType(const Value& f) {
  std::string t = Str(f, "type");
  // STRUCT and RECORD are two names for the same nested type; clients see just RECORD. Other type
  // names pass through unchanged, without mapping between pairs such as INT64 and INTEGER.
  return t == "STRUCT" ? "RECORD" : t;
}

// Calls itself through List for the "fields" of a nested column, so the output has the same depth
// as the schema. A column without "fields" ends the recursion with a null Schema.
OJ Column(const Value& f) {
  // One mode text becomes two flags, of which at most one is true. NULLABLE, an absent mode and an
  // unknown one all leave both false.
  std::string mode = Str(f, "mode");
  return {
      {"Name", Str(f, "name")},
      {"Description", Str(f, "description")},
      {"Repeated", mode == "REPEATED"},
      {"Required", mode == "REQUIRED"},
      {"Type", FieldType(f)},
      {"PolicyTags", Nested(f, "policyTags",
                            [](const Value& p) -> OJ {
                              return {{"Names", Texts(p, "names")}};
                            })},
      {"Schema", List(f, "fields", Column)},
      {"MaxLength", Int(f, "maxLength")},
      {"Precision", Int(f, "precision")},
      {"Scale", Int(f, "scale")},
      {"DefaultValueExpression", Str(f, "defaultValueExpression")},
      {"Collation", Str(f, "collation")},
      {"RangeElementType", Nested(f, "rangeElementType",
                                  [](const Value& r) -> OJ {
                                    // The element type is copied as sent; it does not pass through
                                    // FieldType.
                                    return {{"Type", Str(r, "type")}};
                                  })},
      {"RoundingMode", Str(f, "roundingMode")},
      {"TimestampPrecision", Int(f, "timestampPrecision")},
  };
}

OJ BigtableColumn(const Value& c) {
  const Value& q = At(c, "qualifierString");
  // A qualifierString that is present wins even when it is empty, which is why the kind is tested
  // and not the length. Otherwise qualifierEncoded is handed on in its encoded form, without
  // decoding.
  return {{"Qualifier", q.is_string() ? q.get<std::string>() : Str(c, "qualifierEncoded")},
          {"FieldName", Str(c, "fieldName")},
          {"OnlyReadLatest", Bool(c, "onlyReadLatest")},
          {"Encoding", Str(c, "encoding")},
          {"Type", Str(c, "type")}};
}

// The options record of the source's format; null for a format without one.
OJ SourceOptions(const Value& e) {
  // The record is chosen by which options object is present, tested in the order below, and not by
  // sourceFormat; the first found wins. In the CSV record ForceZeroQuote keeps a difference that
  // Str loses: a quote sent as "" gives Quote "" and ForceZeroQuote true, while an absent quote
  // gives Quote "" and false.
  if (const Value& c = At(e, "csvOptions"); c.is_object())
    return {{"AllowJaggedRows", Bool(c, "allowJaggedRows")},
            {"AllowQuotedNewlines", Bool(c, "allowQuotedNewlines")},
            {"Encoding", Str(c, "encoding")},
            {"FieldDelimiter", Str(c, "fieldDelimiter")},
            {"Quote", Str(c, "quote")},
            {"ForceZeroQuote", At(c, "quote").is_string() && Str(c, "quote").empty()},
            {"SkipLeadingRows", Int(c, "skipLeadingRows")},
            {"NullMarker", Str(c, "nullMarker")},
            {"NullMarkers", Texts(c, "nullMarkers")},
            {"PreserveASCIIControlCharacters", Bool(c, "preserveAsciiControlCharacters")},
            {"SourceColumnMatch", Str(c, "sourceColumnMatch")}};
  if (const Value& g = At(e, "googleSheetsOptions"); g.is_object())
    return {{"SkipLeadingRows", Int(g, "skipLeadingRows")}, {"Range", Str(g, "range")}};
  if (const Value& b = At(e, "bigtableOptions"); b.is_object())
    return {{"ColumnFamilies", List(b, "columnFamilies",
                                    [](const Value& f) -> OJ {
                                      return {{"FamilyID", Str(f, "familyId")},
                                              {"Columns", List(f, "columns", BigtableColumn)},
                                              {"Encoding", Str(f, "encoding")},
                                              {"OnlyReadLatest", Bool(f, "onlyReadLatest")},
                                              {"Type", Str(f, "type")}};
                                    })},
            {"IgnoreUnspecifiedColumnFamilies", Bool(b, "ignoreUnspecifiedColumnFamilies")},
            {"ReadRowkeyAsString", Bool(b, "readRowkeyAsString")}};
  if (const Value& a = At(e, "avroOptions"); a.is_object())
    return {{"UseAvroLogicalTypes", Bool(a, "useAvroLogicalTypes")}};
  if (const Value& p = At(e, "parquetOptions"); p.is_object())
    return {{"EnumAsString", Bool(p, "enumAsString")},
            {"EnableListInference", Bool(p, "enableListInference")}};
  // Also reached when the format has options but the reply carries no object for them.
  return nullptr;
}

OJ External(const Value& e) {
  return {
      {"SourceFormat", Str(e, "sourceFormat")},
      {"SourceURIs", Texts(e, "sourceUris")},
      {"Schema", Columns(At(e, "schema"))},
      {"AutoDetect", Bool(e, "autodetect")},
      {"Compression", Str(e, "compression")},
      {"IgnoreUnknownValues", Bool(e, "ignoreUnknownValues")},
      {"MaxBadRecords", Int(e, "maxBadRecords")},
      {"Options", SourceOptions(e)},
      {"HivePartitioningOptions", Nested(e, "hivePartitioningOptions",
                                         [](const Value& h) -> OJ {
                                           return {{"Mode", Str(h, "mode")},
                                                   {"SourceURIPrefix", Str(h, "sourceUriPrefix")},
                                                   {"RequirePartitionFilter",
                                                    Bool(h, "requirePartitionFilter")}};
                                         })},
      {"DecimalTargetTypes", Texts(e, "decimalTargetTypes")},
      {"ConnectionID", Str(e, "connectionId")},
      {"ReferenceFileSchemaURI", Str(e, "referenceFileSchemaUri")},
      {"MetadataCacheMode", Str(e, "metadataCacheMode")},
      {"TimeZone", Str(e, "timeZone")},
      {"DateFormat", Str(e, "dateFormat")},
      {"DatetimeFormat", Str(e, "datetimeFormat")},
      {"TimeFormat", Str(e, "timeFormat")},
      {"TimestampFormat", Str(e, "timestampFormat")},
  };
}

double Float(const Value& v, const char* key) {
  const Value& x = At(v, key);
  // Ratios and percentages are taken as a JSON number or as text.
  if (x.is_number()) return x.get<double>();
  if (x.is_string()) {
    const std::string& t = x.get_ref<const std::string&>();
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be a number that fits a double. "0.25" gives 0.25, while "0.25x" stops
    // early and gives 0, as does an empty text. from_chars ignores the locale, so the decimal
    // point is a dot on every machine.
    return ec == std::errc() && p == t.data() + t.size() ? d : 0;
  }
  return 0;
}
// Milliseconds as a duration in nanoseconds.
int64_t Millis(const Value& v, const char* key) { return Scale(Int(v, key), kNanosPerMilli); }
OJ Ints(const Value& v, const char* key) {
  const Value& x = At(v, key);
  if (!x.is_array()) return nullptr;
  OJ out = OJ::array();
  // An element that Int64 cannot read becomes 0, so the list keeps its length and positions.
  for (const Value& e : x) out.push_back(Int64(e));
  return out;
}

// Shared by the query statistics and the per-stage insights, so a change of shape here shows in
// both.
OJ BIReasons(const Value& v, const char* key) {
  return List(v, key, [](const Value& r) -> OJ {
    return {{"Code", Str(r, "code")}, {"Message", Str(r, "message")}};
  });
}

// Fields ending in "Ms" come in three forms here. The averages and maxima become nanoseconds, so a
// computeMsAvg of "12" gives 12,000,000; startMs and endMs are points in time and become RFC 3339
// texts. The ratios stay plain fractions.
OJ PlanStage(const Value& s) {
  return {
      {"CompletedParallelInputs", Int(s, "completedParallelInputs")},
      {"ComputeAvg", Millis(s, "computeMsAvg")},
      {"ComputeMax", Millis(s, "computeMsMax")},
      {"ComputeRatioAvg", Float(s, "computeRatioAvg")},
      {"ComputeRatioMax", Float(s, "computeRatioMax")},
      {"EndTime", MillisTime(At(s, "endMs"))},
      {"ID", Int(s, "id")},
      {"InputStages", Ints(s, "inputStages")},
      {"Name", Str(s, "name")},
      {"ParallelInputs", Int(s, "parallelInputs")},
      {"ReadAvg", Millis(s, "readMsAvg")},
      {"ReadMax", Millis(s, "readMsMax")},
      {"ReadRatioAvg", Float(s, "readRatioAvg")},
      {"ReadRatioMax", Float(s, "readRatioMax")},
      {"RecordsRead", Int(s, "recordsRead")},
      {"RecordsWritten", Int(s, "recordsWritten")},
      {"ShuffleOutputBytes", Int(s, "shuffleOutputBytes")},
      {"ShuffleOutputBytesSpilled", Int(s, "shuffleOutputBytesSpilled")},
      {"StartTime", MillisTime(At(s, "startMs"))},
      {"Status", Str(s, "status")},
      {"Steps", List(s, "steps",
                     [](const Value& st) -> OJ {
                       return {{"Kind", Str(st, "kind")}, {"Substeps", Texts(st, "substeps")}};
                     })},
      {"WaitAvg", Millis(s, "waitMsAvg")},
      {"WaitMax", Millis(s, "waitMsMax")},
      {"WaitRatioAvg", Float(s, "waitRatioAvg")},
      {"WaitRatioMax", Float(s, "waitRatioMax")},
      {"WriteAvg", Millis(s, "writeMsAvg")},
      {"WriteMax", Millis(s, "writeMsMax")},
      {"WriteRatioAvg", Float(s, "writeRatioAvg")},
      {"WriteRatioMax", Float(s, "writeRatioMax")},
  };
}

// The previous average is scaled to nanoseconds like the other durations. The two insight lists
// are separate, each null when absent, and an entry names its stage by StageID. Within an entry a
// missing flag reads as false, but a missing skew or data change record stays null.
OJ PerformanceInsights(const Value& p) {
  return {
      {"AvgPreviousExecution", Millis(p, "avgPreviousExecutionMs")},
      {"StagePerformanceStandaloneInsights",
       List(p, "stagePerformanceStandaloneInsights",
            [](const Value& i) -> OJ {
              return {
                  {"StageID", Int(i, "stageId")},
                  {"BIEngineReasons", BIReasons(i, "biEngineReasons")},
                  {"HighCardinalityJoins", List(i, "highCardinalityJoins",
                                                [](const Value& j) -> OJ {
                                                  return {{"LeftRows", Int(j, "leftRows")},
                                                          {"RightRows", Int(j, "rightRows")},
                                                          {"OutputRows", Int(j, "outputRows")},
                                                          {"StepIndex", Int(j, "stepIndex")}};
                                                })},
                  {"SlotContention", Bool(i, "slotContention")},
                  {"InsufficientShuffleQuota", Bool(i, "insufficientShuffleQuota")},
                  {"PartitionSkew", Nested(i, "partitionSkew",
                                           [](const Value& k) -> OJ {
                                             return {
                                                 {"SkewSources",
                                                  List(k, "skewSources", [](const Value& x) -> OJ {
                                                    return {{"StageID", Int(x, "stageId")}};
                                                  })}};
                                           })},
              };
            })},
      {"StagePerformanceChangeInsights",
       List(p, "stagePerformanceChangeInsights",
            [](const Value& i) -> OJ {
              return {
                  {"StageID", Int(i, "stageId")},
                  {"InputDataChange", Nested(i, "inputDataChange", [](const Value& c) -> OJ {
                     // Read with Float because the difference can have a fraction, which Int would
                     // cut off.
                     return {{"RecordsReadDiffPercentage", Float(c, "recordsReadDiffPercentage")}};
                   })}};
            })},
  };
}

OJ QueryStatistics(const Value& q) {
  // Built by hand because the output is a list of names while the input is a list of parameter
  // objects. It stays null when the reply has no such list and becomes [] when the list is empty.
  // A parameter without a name adds "", so the number of entries still matches.
  OJ names = nullptr;
  if (const Value& u = At(q, "undeclaredQueryParameters"); u.is_array()) {
    names = OJ::array();
    for (const Value& p : u) names.push_back(Str(p, "name"));
  }
  return {
      {"BIEngineStatistics", Nested(q, "biEngineStatistics",
                                    [](const Value& b) -> OJ {
                                      return {{"BIEngineMode", Str(b, "biEngineMode")},
                                              {"BIEngineReasons", BIReasons(b, "biEngineReasons")}};
                                    })},
      {"BillingTier", Int(q, "billingTier")},
      {"CacheHit", Bool(q, "cacheHit")},
      {"StatementType", Str(q, "statementType")},
      {"TotalBytesBilled", Int(q, "totalBytesBilled")},
      {"TotalBytesProcessed", Int(q, "totalBytesProcessed")},
      {"TotalBytesProcessedAccuracy", Str(q, "totalBytesProcessedAccuracy")},
      {"QueryPlan", List(q, "queryPlan", PlanStage)},
      {"NumDMLAffectedRows", Int(q, "numDmlAffectedRows")},
      {"DMLStats", Nested(q, "dmlStats",
                          [](const Value& d) -> OJ {
                            return {{"InsertedRowCount", Int(d, "insertedRowCount")},
                                    {"DeletedRowCount", Int(d, "deletedRowCount")},
                                    {"UpdatedRowCount", Int(d, "updatedRowCount")}};
                          })},
      {"Timeline", List(q, "timeline",
                        [](const Value& t) -> OJ {
                          // Two units sit side by side: Elapsed is scaled to nanoseconds, while
                          // SlotMillis keeps the milliseconds of totalSlotMs.
                          return {{"ActiveUnits", Int(t, "activeUnits")},
                                  {"CompletedUnits", Int(t, "completedUnits")},
                                  {"Elapsed", Millis(t, "elapsedMs")},
                                  {"PendingUnits", Int(t, "pendingUnits")},
                                  {"SlotMillis", Int(t, "totalSlotMs")}};
                        })},
      {"ReferencedTables", List(q, "referencedTables", TableRef)},
      {"Schema", Columns(At(q, "schema"))},
      {"SlotMillis", Int(q, "totalSlotMs")},
      {"TotalServicesSkuSlotMillis", Int(q, "totalServicesSkuSlotMs")},
      {"UndeclaredQueryParameterNames", std::move(names)},
      {"DDLTargetTable", Nested(q, "ddlTargetTable", TableRef)},
      {"DDLOperationPerformed", Str(q, "ddlOperationPerformed")},
      {"DDLTargetRoutine", Nested(q, "ddlTargetRoutine", RoutineRef)},
      {"ExportDataStatistics",
       Nested(q, "exportDataStatistics",
              [](const Value& e) -> OJ {
                return {{"FileCount", Int(e, "fileCount")}, {"RowCount", Int(e, "rowCount")}};
              })},
      {"PerformanceInsights", Nested(q, "performanceInsights", PerformanceInsights)},
  };
}

// The statistics of the job's kind; null for kinds without a record here.
OJ Details(const Value& s) {
  // The first kind found in the order extract, load, query gives the record, and its fields differ
  // by kind. A copy job, for instance, matches none and gets null.
  if (const Value& e = At(s, "extract"); e.is_object())
    return {{"DestinationURIFileCounts", Ints(e, "destinationUriFileCounts")}};
  if (const Value& l = At(s, "load"); l.is_object())
    return {{"InputFileBytes", Int(l, "inputFileBytes")},
            {"InputFiles", Int(l, "inputFiles")},
            {"OutputBytes", Int(l, "outputBytes")},
            {"OutputRows", Int(l, "outputRows")}};
  if (const Value& q = At(s, "query"); q.is_object()) return QueryStatistics(q);
  return nullptr;
}

}  // namespace

// Accepts any value: on one that is not an object each field takes its default. A job still
// running has no endTime, so EndTime shows the zero time. TotalSlotDuration is in nanoseconds,
// unlike the SlotMillis fields deeper down. The key reservation_id is read with an underscore
// among camel-case keys; a misspelt key would not fail, it would just give the default.
OJ JobStatistics(const Value& s) {
  return {
      {"CreationTime", MillisTime(At(s, "creationTime"))},
      {"StartTime", MillisTime(At(s, "startTime"))},
      {"EndTime", MillisTime(At(s, "endTime"))},
      {"TotalBytesProcessed", Int(s, "totalBytesProcessed")},
      {"Details", Details(s)},
      {"TotalSlotDuration", Millis(s, "totalSlotMs")},
      {"ReservationUsage",
       List(s, "reservationUsage",
            [](const Value& r) -> OJ {
              return {{"SlotMillis", Int(r, "slotMs")}, {"Name", Str(r, "name")}};
            })},
      {"ReservationID", Str(s, "reservation_id")},
      {"NumChildJobs", Int(s, "numChildJobs")},
      {"ParentJobID", Str(s, "parentJobId")},
      {"ScriptStatistics", Nested(s, "scriptStatistics",
                                  [](const Value& x) -> OJ {
                                    return {{"EvaluationKind", Str(x, "evaluationKind")},
                                            {"StackFrames",
                                             List(x, "stackFrames", [](const Value& f) -> OJ {
                                               // Line and column positions that the reply leaves
                                               // out read as 0.
                                               return {{"StartLine", Int(f, "startLine")},
                                                       {"StartColumn", Int(f, "startColumn")},
                                                       {"EndLine", Int(f, "endLine")},
                                                       {"EndColumn", Int(f, "endColumn")},
                                                       {"ProcedureID", Str(f, "procedureId")},
                                                       {"Text", Str(f, "text")}};
                                             })}};
                                  })},
      {"TransactionInfo", Nested(s, "transactionInfo",
                                 [](const Value& t) -> OJ {
                                   return {{"TransactionID", Str(t, "transactionId")}};
                                 })},
      {"SessionInfo", Nested(s, "sessionInfo",
                             [](const Value& t) -> OJ {
                               return {{"SessionID", Str(t, "sessionId")}};
                             })},
      {"FinalExecutionDuration", Millis(s, "finalExecutionDurationMs")},
      {"Edition", Str(s, "edition")},
      {"CompletionRatio", Float(s, "completionRatio")},
  };
}

OJ JobError(const Value& e) {
  return {{"Location", Str(e, "location")},
          {"Message", Str(e, "message")},
          {"Reason", Str(e, "reason")}};
}

// "Y-M D H:M:S[.F]", a sign before Y-M and H:M:S applying to each part.
std::optional<OJ> ParseInterval(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= lets a trailing space produce one last empty part. "1-2 3 4:5:6 " therefore splits into
  // four parts and is refused below, as is a text with two spaces in a row; an empty text gives
  // one part.
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) sp = s.size();
    parts.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  // Succeeds only when the whole piece is an integer that fits. from_chars takes a leading minus
  // but no plus, so the days may be "-3" but not "+3". On failure `out` is left untouched, and
  // callers must return before reading it.
  auto num = [](std::string_view t, int64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  // Keeps empty pieces, so the caller can check the form by counting: "4:5" gives two pieces and
  // "4::6" gives three, the middle one empty and later refused by num.
  auto split = [](std::string_view t, char sep) {
    std::vector<std::string_view> out;
    size_t b = 0;
    while (true) {
      size_t e = t.find(sep, b);
      out.push_back(t.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) return out;
      b = e + 1;
    }
  };
  // Cuts the sign off the view it is given and returns it as 1 or -1; without a sign the view is
  // unchanged and the result is 1.
  auto signed_part = [](std::string_view& t) {
    int64_t sign = 1;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    return sign;
  };
  std::string_view ym = parts[0], hms = parts[2];
  // The signs must go before the split below. With its sign left on, "-1-2" would split at the
  // first dash into "", "1" and "2" and be refused for having three pieces.
  int64_t ym_sign = signed_part(ym), hms_sign = signed_part(hms);
  auto ymv = split(ym, '-');
  auto hmsv = split(hms, ':');
  int64_t y, mo, d, h, mi, sec, nanos = 0;
  // The counts are tested first, so the indexing after them stays in range. The numbers start
  // uninitialised, and any failed num leaves through this return before they are used. Seconds
  // wait until their fraction is cut off.
  if (ymv.size() != 2 || hmsv.size() != 3 || !num(ymv[0], y) || !num(ymv[1], mo) ||
      !num(parts[1], d) || !num(hmsv[0], h) || !num(hmsv[1], mi))
    return std::nullopt;
  std::string_view secs = hmsv[2];
  if (size_t dot = secs.find('.'); dot != std::string_view::npos) {
    std::string_view frac = secs.substr(dot + 1);
    // Nine digits are the most that nanoseconds can hold; a longer fraction is refused, not
    // rounded. num alone would accept "-5", so a sign is ruled out here, and a bare dot as in "6."
    // fails as empty.
    if (frac.empty() || frac.size() > 9 || !num(frac, nanos) || frac[0] == '-' || frac[0] == '+')
      return std::nullopt;
    // Pads the fraction to nine digits. ".7" is read as 7 and multiplied by ten eight times,
    // giving 700,000,000; ".000007" is also read as 7 but has six digits, so three rounds give
    // 7,000.
    for (size_t i = frac.size(); i < 9; ++i) nanos *= 10;
    secs = secs.substr(0, dot);
  }
  // A text such as ".5" leaves nothing before the dot and is refused here.
  if (!num(secs, sec)) return std::nullopt;
  // "-1-2 3 -4:5:6.7" gives Years -1, Months -2, Days 3, Hours -4, Minutes -5, Seconds -6 and
  // SubSecondNanos -700,000,000. The sign must reach each part: in "-0:5:0" the hours are zero and
  // cannot carry it, so Minutes has to be -5. Parts are not normalised, so 14 months or 75 seconds
  // come out as they are.
  return OJ{{"Years", ym_sign * y},
            {"Months", ym_sign * mo},
            {"Days", d},
            {"Hours", hms_sign * h},
            {"Minutes", hms_sign * mi},
            {"Seconds", hms_sign * sec},
            {"SubSecondNanos", hms_sign * nanos}};
}

int64_t Int64(const Value& v) {
  if (v.is_number_integer()) {
    // The library counts unsigned values as integers too, so they are split off here. One above
    // INT64_MAX gives 0, where a plain conversion would turn it negative.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The upper bound is strict because 2^63
    // is an exact double but one more than int64 holds; converting it would be undefined. NaN
    // fails both comparisons and gives 0.
    double d = std::trunc(v.get<double>());
    return (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? int64_t(d) : 0;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Trailing characters or a value out of range give 0, not a partial or clamped number. The
    // text "12.5" is therefore 0, although the JSON number 12.5 gives 12.
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
  }
  return 0;
}

// Covers the upper half of the unsigned range that Int64 turns into 0. Row counts use it here, and
// so does RunQuery's reading when it compares totalRows with the rows it holds.
uint64_t Uint64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The unsigned from_chars takes no minus, so "-1" gives 0 instead of wrapping to a huge count.
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
  }
  // Negative integers, floats and all other kinds end up here; anything below zero becomes 0.
  int64_t n = Int64(v);
  return n < 0 ? 0 : uint64_t(n);
}

std::string MillisTime(const Value& v) {
  int64_t ms = Int64(v);
  // WallTime spans 1678..2261; the zero time stands for unset and for
  // anything it cannot hold.
  constexpr int64_t kMaxMillis = 9'000'000'000'000'000'000 / kNanosPerMilli;
  // The limit works out at 9,000,000,000,000 ms either way; one more millisecond gives the zero
  // time. This test has to come before the cast below, which could otherwise overflow. A genuine
  // time of 0 ms, the start of 1970, also reads as unset.
  if (ms == 0 || ms > kMaxMillis || ms < -kMaxMillis) return std::string(lb::kZeroTimeRFC3339);
  lb::WallTime t{std::chrono::duration_cast<lb::WallTime::duration>(std::chrono::milliseconds(ms))};
  // Printed in the machine's own zone, so the same reply can give different text on two hosts,
  // though the instant is the same.
  return lb::FormatRFC3339Nano(t, lb::TimeZone::Local());
}

// A null or missing schema gives null, while a schema with an empty "fields" list gives [].
// Tables, external sources and query results all take their columns from here.
OJ Columns(const Value& schema) { return List(schema, "fields", Column); }

// Name is the friendly name, which may be empty; the identifier is in FullID. The expirations and
// the time travel window are nanoseconds and read 0 when the reply has none, so a default
// expiration of 3,600,000 ms appears as 3,600,000,000,000.
OJ Dataset(const Value& d) {
  return {
      {"Name", Str(d, "friendlyName")},
      {"Description", Str(d, "description")},
      {"Location", Str(d, "location")},
      {"DefaultTableExpiration", Scale(Int(d, "defaultTableExpirationMs"), kNanosPerMilli)},
      {"Labels", Map(d, "labels")},
      {"Access", List(d, "access", Access)},
      {"DefaultEncryptionConfig", Nested(d, "defaultEncryptionConfiguration", Encryption)},
      {"DefaultPartitionExpiration", Scale(Int(d, "defaultPartitionExpirationMs"), kNanosPerMilli)},
      {"DefaultCollation", Str(d, "defaultCollation")},
      {"ExternalDatasetReference", Nested(d, "externalDatasetReference",
                                          [](const Value& e) -> OJ {
                                            return {{"Connection", Str(e, "connection")},
                                                    {"ExternalSource", Str(e, "externalSource")}};
                                          })},
      {"MaxTimeTravel", Scale(Int(d, "maxTimeTravelHours"), kNanosPerHour)},
      {"StorageBillingModel", Str(d, "storageBillingModel")},
      {"CreationTime", MillisTime(At(d, "creationTime"))},
      {"LastModifiedTime", MillisTime(At(d, "lastModifiedTime"))},
      {"FullID", Str(d, "id")},
      {"Tags", List(d, "tags",
                    [](const Value& t) -> OJ {
                      return {{"TagKey", Str(t, "tagKey")}, {"TagValue", Str(t, "tagValue")}};
                    })},
      {"IsCaseInsensitive", Bool(d, "isCaseInsensitive")},
      {"ETag", Str(d, "etag")},
  };
}

OJ Table(const Value& t) {
  // For a table that is not a view this is the shared null, and the two fields read from it become
  // "" and false. UseStandardSQL is a constant and does not depend on the reply.
  const Value& view = At(t, "view");
  return {
      {"Name", Str(t, "friendlyName")},
      {"Location", Str(t, "location")},
      {"Description", Str(t, "description")},
      {"Schema", Columns(At(t, "schema"))},
      {"MaterializedView",
       Nested(t, "materializedView",
              [](const Value& m) -> OJ {
                // RefreshInterval is in nanoseconds, while MaxStaleness is an interval record or
                // null, since months and days have no fixed length.
                return {{"EnableRefresh", Bool(m, "enableRefresh")},
                        {"LastRefreshTime", MillisTime(At(m, "lastRefreshTime"))},
                        {"Query", Str(m, "query")},
                        {"RefreshInterval", Scale(Int(m, "refreshIntervalMs"), kNanosPerMilli)},
                        {"AllowNonIncrementalDefinition", Bool(m, "allowNonIncrementalDefinition")},
                        {"MaxStaleness", Interval(m, "maxStaleness")}};
              })},
      {"ViewQuery", Str(view, "query")},
      {"UseLegacySQL", Bool(view, "useLegacySql")},
      {"UseStandardSQL", false},
      {"TimePartitioning",
       Nested(t, "timePartitioning",
              [](const Value& p) -> OJ {
                // Expiration reads 0 when the partitions have none set, and is otherwise in
                // nanoseconds.
                return {{"Type", Str(p, "type")},
                        {"Expiration", Scale(Int(p, "expirationMs"), kNanosPerMilli)},
                        {"Field", Str(p, "field")},
                        {"RequirePartitionFilter", Bool(p, "requirePartitionFilter")}};
              })},
      {"RangePartitioning", Nested(t, "rangePartitioning",
                                   [](const Value& p) -> OJ {
                                     return {{"Field", Str(p, "field")},
                                             {"Range", Nested(p, "range", [](const Value& r) -> OJ {
                                                // The bounds may be negative, so they are read as
                                                // signed integers.
                                                return {{"Start", Int(r, "start")},
                                                        {"End", Int(r, "end")},
                                                        {"Interval", Int(r, "interval")}};
                                              })}};
                                   })},
      {"RequirePartitionFilter", Bool(t, "requirePartitionFilter")},
      {"Clustering", Nested(t, "clustering",
                            [](const Value& c) -> OJ {
                              return {{"Fields", Texts(c, "fields")}};
                            })},
      {"ExpirationTime", MillisTime(At(t, "expirationTime"))},
      {"Labels", Map(t, "labels")},
      {"ExternalDataConfig", Nested(t, "externalDataConfiguration", External)},
      {"EncryptionConfig", Nested(t, "encryptionConfiguration", Encryption)},
      {"FullID", Str(t, "id")},
      {"Type", Str(t, "type")},
      {"CreationTime", MillisTime(At(t, "creationTime"))},
      {"LastModifiedTime", MillisTime(At(t, "lastModifiedTime"))},
      {"NumBytes", Int(t, "numBytes")},
      {"NumLongTermBytes", Int(t, "numLongTermBytes")},
      {"NumRows", Uint64(At(t, "numRows"))},
      {"SnapshotDefinition", Nested(t, "snapshotDefinition",
                                    [](const Value& s) -> OJ {
                                      // The snapshot time arrives as RFC 3339 text, not as a
                                      // millisecond count, so it needs TextTime; MillisTime would
                                      // read such a text as 0 and show the zero time. The clone
                                      // time below is the same.
                                      return {{"BaseTableReference",
                                               Nested(s, "baseTableReference", TableRef)},
                                              {"SnapshotTime", TextTime(s, "snapshotTime")}};
                                    })},
      {"CloneDefinition", Nested(t, "cloneDefinition",
                                 [](const Value& s) -> OJ {
                                   return {{"BaseTableReference",
                                            Nested(s, "baseTableReference", TableRef)},
                                           {"CloneTime", TextTime(s, "cloneTime")}};
                                 })},
      {"StreamingBuffer", Nested(t, "streamingBuffer",
                                 [](const Value& s) -> OJ {
                                   // Both estimates are unsigned counts and go through Uint64, but
                                   // the oldest entry's time is a millisecond count like the
                                   // table's own times.
                                   return {
                                       {"EstimatedBytes", Uint64(At(s, "estimatedBytes"))},
                                       {"EstimatedRows", Uint64(At(s, "estimatedRows"))},
                                       {"OldestEntryTime", MillisTime(At(s, "oldestEntryTime"))}};
                                 })},
      {"ETag", Str(t, "etag")},
      {"DefaultCollation", Str(t, "defaultCollation")},
      {"TableConstraints",
       Nested(t, "tableConstraints",
              [](const Value& c) -> OJ {
                // PrimaryKey and ForeignKeys are null independently, so a table with only one kind
                // of constraint still gets this record.
                return {{"PrimaryKey", Nested(c, "primaryKey",
                                              [](const Value& p) -> OJ {
                                                return {{"Columns", Texts(p, "columns")}};
                                              })},
                        {"ForeignKeys", List(c, "foreignKeys", [](const Value& f) -> OJ {
                           return {{"Name", Str(f, "name")},
                                   {"ReferencedTable", Nested(f, "referencedTable", TableRef)},
                                   {"ColumnReferences",
                                    List(f, "columnReferences", [](const Value& r) -> OJ {
                                      // Each entry pairs one column of this table with one of the
                                      // referenced table, so a key over two columns has two
                                      // entries, kept in the service's order.
                                      return {{"ReferencingColumn", Str(r, "referencingColumn")},
                                              {"ReferencedColumn", Str(r, "referencedColumn")}};
                                    })}};
                         })}};
              })},
      {"MaxStaleness", Interval(t, "maxStaleness")},
      {"ResourceTags", Map(t, "resourceTags")},
      {"BigLakeConfiguration", Nested(t, "biglakeConfiguration",
                                      [](const Value& b) -> OJ {
                                        // The key read above is spelt "biglakeConfiguration", with
                                        // a small l, unlike the name given to the client.
                                        return {{"ConnectionID", Str(b, "connectionId")},
                                                {"StorageURI", Str(b, "storageUri")},
                                                {"FileFormat", Str(b, "fileFormat")},
                                                {"TableFormat", Str(b, "tableFormat")}};
                                      })},
  };
}

}  // namespace kestrova::embedded::gcloud_bigquery::records
