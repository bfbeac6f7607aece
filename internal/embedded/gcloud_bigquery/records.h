// BigQuery v2 REST resources rewritten as the client records the tools
// answer with: every field present, in a fixed order, under its record
// name. Times the service gives in milliseconds are shown in the local zone,
// durations in nanoseconds, int64 texts as numbers.
//
//   lib::json::OrderedValue md = records::Dataset(lib::json::Value::parse(reply));
//
// Pure functions of their input; a field of the wrong shape reads as unset.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_RECORDS_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_bigquery::records {

using OJ = lib::json::OrderedValue;

OJ Dataset(const lib::json::Value& d);
OJ Table(const lib::json::Value& t);
// The column records of a schema's "fields"; null when there are none.
OJ Columns(const lib::json::Value& schema);

// A job's "statistics" (JobStatistics) as the job statistics record.
OJ JobStatistics(const lib::json::Value& s);
// A job's "status.errorResult" as the error record.
OJ JobError(const lib::json::Value& e);

// Helpers the job records share.
// An int64 given as a number or a decimal text; 0 otherwise.
int64_t Int64(const lib::json::Value& v);
uint64_t Uint64(const lib::json::Value& v);
// Milliseconds since the epoch as local RFC 3339; 0 or unset is the zero time.
std::string MillisTime(const lib::json::Value& v);
// An INTERVAL's canonical text ("1-2 3 4:05:06.789") as the interval record;
// nothing when it is not of that form.
std::optional<OJ> ParseInterval(std::string_view s);

}  // namespace kestrova::embedded::gcloud_bigquery::records

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BIGQUERY_RECORDS_H_
