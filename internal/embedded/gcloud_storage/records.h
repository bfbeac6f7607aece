// The bucket and object records the tools answer with: the JSON API's
// resource mapped key by key onto the client library's attribute names, in
// their order, every key present. Each record is one table of fields
// (records.cc); a field absent from the resource prints as its zero (""
// , 0, false, the zero time, or null for records, lists and maps).
//
//   OJ rec = BucketRecord(resource);   // {"Name": ..., "ACL": ..., ...}
//
// Times print as RFC 3339 in the zone the service gave, the fraction
// trimmed; "0001-01-01T00:00:00Z" when unset. Durations print as whole
// nanoseconds. Pure functions, safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_RECORDS_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_RECORDS_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

using OJ = lib::json::OrderedValue;

OJ BucketRecord(const lib::json::Value& resource);
OJ ObjectRecord(const lib::json::Value& resource);
// The entry of a delimited listing that stands for a folder.
OJ PrefixRecord(std::string_view prefix);

// A service time as the records print it.
std::string FormatTime(const lib::json::Value& v);

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_RECORDS_H_
