// One field table per record. A field names its key, where its value sits
// in the API resource (a dotted path), and how it is written.
#include "internal/embedded/gcloud_storage/records.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>

#include "lib/base/base64.h"
#include "lib/base/timefmt.h"
#include "lib/json/json.h"

namespace kestrova::embedded::gcloud_storage {

namespace json = ::kestrova::lib::json;
namespace {

using json::Value;

// Tells FieldValue how to read a value and what to write when it is absent or of the wrong type.
// FieldValue's switch has no default, so a new kind needs its own case there; without one it falls
// through to the final null.
enum class Kind {
  kConst,  // always "" (the API does not report it)
  kText,
  kBool,
  kInt,         // int64, sent as a number or a decimal text
  kUint,        // uint64, likewise
  kTime,        // RFC 3339 text
  kDate,        // "2006-01-02", midnight UTC
  kSecondsNs,   // seconds (number or text), written as nanoseconds
  kTextMap,     // map of texts, null when absent
  kTextList,    // array of texts, null when absent
  kEnum,        // a word, written as its number in `words`
  kRecord,      // a nested record; `null_when_absent` or its zero record
  kList,        // an array of nested records, null when absent
  kAllObjects,  // a lifecycle condition with age 0
  kLiveness,    // isLive: absent 0, true 1, false 2
  kMd5,         // base64 text, null when absent
  kCrc32c,      // base64 of four big-endian bytes, as a number
  kContexts,    // {"custom": {k: {...}}} as {"Custom": {k: {...}}}, null when absent
};

// One entry of an enum table. FieldValue compares `text` exactly, including case, and writes 0
// when no entry matches, so no entry should use 0 for its number.
struct Word {
  std::string_view text;
  int number;
};

// One output field. `sub` and `words` are views that own nothing, so they must point at tables
// with static storage, and a nested table has to be declared above the one that uses it.
struct Field {
  std::string_view key;
  // Empty means there is nothing to look up, and FieldValue then treats the value as absent. Dots
  // always separate steps, so a key that itself contains a dot cannot be named here.
  std::string_view api;
  Kind kind;
  // Read for kRecord and kList only.
  std::span<const Field> sub = {};
  // Only kRecord looks at this; the list and map kinds write null for an absent value regardless.
  bool null_when_absent = false;
  // Read for kEnum only.
  std::span<const Word> words = {};
};

// Public access prevention and recovery point objective as the client
// library numbers them; 0 when the service names none.
constexpr Word kPublicAccess[] = {{"unspecified", 1}, {"enforced", 2}, {"inherited", 3}};
// An absent or unknown word gives 0, which keeps it distinct from an explicit "DEFAULT", written
// as 1.
constexpr Word kRPO[] = {{"DEFAULT", 1}, {"ASYNC_TURBO", 2}};

constexpr Field kProjectTeam[] = {
    {"ProjectNumber", "projectNumber", Kind::kText},
    {"Team", "team", Kind::kText},
};
constexpr Field kAccessRule[] = {
    {"Entity", "entity", Kind::kText},
    {"EntityID", "entityId", Kind::kText},
    {"Role", "role", Kind::kText},
    {"Domain", "domain", Kind::kText},
    {"Email", "email", Kind::kText},
    {"ProjectTeam", "projectTeam", Kind::kRecord, kProjectTeam, true},
};
constexpr Field kLockable[] = {
    {"Enabled", "enabled", Kind::kBool},
    {"LockedTime", "lockedTime", Kind::kTime},
};
constexpr Field kPlacement[] = {{"DataLocations", "dataLocations", Kind::kTextList}};
constexpr Field kAction[] = {
    {"Type", "type", Kind::kText},
    {"StorageClass", "storageClass", Kind::kText},
};
// AllObjects and AgeInDays read the same "age". A rule with age 0 and a rule with no age both give
// AgeInDays 0, and only AllObjects tells them apart: true for the first, false for the second.
constexpr Field kCondition[] = {
    {"AllObjects", "age", Kind::kAllObjects},
    {"AgeInDays", "age", Kind::kInt},
    {"CreatedBefore", "createdBefore", Kind::kDate},
    {"CustomTimeBefore", "customTimeBefore", Kind::kDate},
    {"DaysSinceCustomTime", "daysSinceCustomTime", Kind::kInt},
    {"DaysSinceNoncurrentTime", "daysSinceNoncurrentTime", Kind::kInt},
    {"Liveness", "isLive", Kind::kLiveness},
    {"MatchesPrefix", "matchesPrefix", Kind::kTextList},
    {"MatchesStorageClasses", "matchesStorageClass", Kind::kTextList},
    {"MatchesSuffix", "matchesSuffix", Kind::kTextList},
    {"NoncurrentTimeBefore", "noncurrentTimeBefore", Kind::kDate},
    {"NumNewerVersions", "numNewerVersions", Kind::kInt},
};
// Neither part is nullable, so a rule without a condition still writes a full Condition with zero
// values.
constexpr Field kRule[] = {
    {"Action", "action", Kind::kRecord, kAction},
    {"Condition", "condition", Kind::kRecord, kCondition},
};
// A bucket with no lifecycle gives {"Rules": null}, since the lifecycle record itself is not
// nullable in kBucket.
constexpr Field kLifecycle[] = {{"Rules", "rule", Kind::kList, kRule}};
constexpr Field kRetentionPolicy[] = {
    {"RetentionPeriod", "retentionPeriod", Kind::kSecondsNs},
    {"EffectiveTime", "effectiveTime", Kind::kTime},
    {"IsLocked", "isLocked", Kind::kBool},
};
constexpr Field kCORS[] = {
    {"MaxAge", "maxAgeSeconds", Kind::kSecondsNs},
    {"Methods", "method", Kind::kTextList},
    {"Origins", "origin", Kind::kTextList},
    {"ResponseHeaders", "responseHeader", Kind::kTextList},
};
constexpr Field kEncryption[] = {{"DefaultKMSKeyName", "defaultKmsKeyName", Kind::kText}};
constexpr Field kEnforcement[] = {
    {"RestrictionMode", "restrictionMode", Kind::kText},
    {"EffectiveTime", "effectiveTime", Kind::kTime},
};
constexpr Field kLogging[] = {
    {"LogBucket", "logBucket", Kind::kText},
    {"LogObjectPrefix", "logObjectPrefix", Kind::kText},
};
constexpr Field kWebsite[] = {
    {"MainPageSuffix", "mainPageSuffix", Kind::kText},
    {"NotFoundPage", "notFoundPage", Kind::kText},
};
constexpr Field kAutoclass[] = {
    {"Enabled", "enabled", Kind::kBool},
    {"ToggleTime", "toggleTime", Kind::kTime},
    {"TerminalStorageClass", "terminalStorageClass", Kind::kText},
    {"TerminalStorageClassUpdateTime", "terminalStorageClassUpdateTime", Kind::kTime},
};
constexpr Field kSoftDelete[] = {
    {"EffectiveTime", "effectiveTime", Kind::kTime},
    {"RetentionDuration", "retentionDurationSeconds", Kind::kSecondsNs},
};
constexpr Field kEnabled[] = {{"Enabled", "enabled", Kind::kBool}};

// The bucket record. The output need not follow the nesting of the resource: dotted paths lift
// inner values to the top level, so the three enforcement configs appear beside Encryption
// although the API keeps them inside "encryption". A field with an empty path is still written, so
// the set of keys is the same for every bucket.
constexpr Field kBucket[] = {
    {"Name", "name", Kind::kText},
    {"ACL", "acl", Kind::kList, kAccessRule},
    {"BucketPolicyOnly", "iamConfiguration.bucketPolicyOnly", Kind::kRecord, kLockable},
    {"UniformBucketLevelAccess", "iamConfiguration.uniformBucketLevelAccess", Kind::kRecord,
     kLockable},
    {"PublicAccessPrevention",
     "iamConfiguration.publicAccessPrevention",
     Kind::kEnum,
     {},
     false,
     kPublicAccess},
    {"DefaultObjectACL", "defaultObjectAcl", Kind::kList, kAccessRule},
    {"DefaultEventBasedHold", "defaultEventBasedHold", Kind::kBool},
    {"PredefinedACL", "", Kind::kConst},
    {"PredefinedDefaultObjectACL", "", Kind::kConst},
    {"Location", "location", Kind::kText},
    {"CustomPlacementConfig", "customPlacementConfig", Kind::kRecord, kPlacement, true},
    {"MetaGeneration", "metageneration", Kind::kInt},
    {"StorageClass", "storageClass", Kind::kText},
    {"Created", "timeCreated", Kind::kTime},
    {"Updated", "updated", Kind::kTime},
    {"VersioningEnabled", "versioning.enabled", Kind::kBool},
    {"Labels", "labels", Kind::kTextMap},
    {"RequesterPays", "billing.requesterPays", Kind::kBool},
    {"Lifecycle", "lifecycle", Kind::kRecord, kLifecycle},
    {"RetentionPolicy", "retentionPolicy", Kind::kRecord, kRetentionPolicy, true},
    {"CORS", "cors", Kind::kList, kCORS},
    {"Encryption", "encryption", Kind::kRecord, kEncryption, true},
    {"GoogleManagedEncryptionEnforcementConfig",
     "encryption.googleManagedEncryptionEnforcementConfig", Kind::kRecord, kEnforcement, true},
    {"CustomerManagedEncryptionEnforcementConfig",
     "encryption.customerManagedEncryptionEnforcementConfig", Kind::kRecord, kEnforcement, true},
    {"CustomerSuppliedEncryptionEnforcementConfig",
     "encryption.customerSuppliedEncryptionEnforcementConfig", Kind::kRecord, kEnforcement, true},
    {"Logging", "logging", Kind::kRecord, kLogging, true},
    {"Website", "website", Kind::kRecord, kWebsite, true},
    {"Etag", "etag", Kind::kText},
    {"LocationType", "locationType", Kind::kText},
    {"ProjectNumber", "projectNumber", Kind::kUint},
    {"RPO", "rpo", Kind::kEnum, {}, false, kRPO},
    {"Autoclass", "autoclass", Kind::kRecord, kAutoclass, true},
    {"ObjectRetentionMode", "objectRetention.mode", Kind::kText},
    {"SoftDeletePolicy", "softDeletePolicy", Kind::kRecord, kSoftDelete, true},
    {"HierarchicalNamespace", "hierarchicalNamespace", Kind::kRecord, kEnabled, true},
    {"OwnerEntity", "owner.entity", Kind::kText},
};

constexpr Field kRetention[] = {
    {"Mode", "mode", Kind::kText},
    {"RetainUntil", "retainUntilTime", Kind::kTime},
};

// The object record, also used for prefixes. "Prefix" is a constant "" here and is filled in by
// PrefixRecord alone.
constexpr Field kObject[] = {
    {"Bucket", "bucket", Kind::kText},
    {"Name", "name", Kind::kText},
    {"ContentType", "contentType", Kind::kText},
    {"ContentLanguage", "contentLanguage", Kind::kText},
    {"CacheControl", "cacheControl", Kind::kText},
    {"EventBasedHold", "eventBasedHold", Kind::kBool},
    {"TemporaryHold", "temporaryHold", Kind::kBool},
    {"RetentionExpirationTime", "retentionExpirationTime", Kind::kTime},
    {"ACL", "acl", Kind::kList, kAccessRule},
    {"PredefinedACL", "", Kind::kConst},
    {"Owner", "owner.entity", Kind::kText},
    {"Size", "size", Kind::kUint},
    {"ContentEncoding", "contentEncoding", Kind::kText},
    {"ContentDisposition", "contentDisposition", Kind::kText},
    {"MD5", "md5Hash", Kind::kMd5},
    {"CRC32C", "crc32c", Kind::kCrc32c},
    {"MediaLink", "mediaLink", Kind::kText},
    {"Metadata", "metadata", Kind::kTextMap},
    {"Generation", "generation", Kind::kInt},
    {"Metageneration", "metageneration", Kind::kInt},
    {"StorageClass", "storageClass", Kind::kText},
    {"Created", "timeCreated", Kind::kTime},
    {"Finalized", "timeFinalized", Kind::kTime},
    {"Deleted", "timeDeleted", Kind::kTime},
    {"Updated", "updated", Kind::kTime},
    {"CustomerKeySHA256", "customerEncryption.keySha256", Kind::kText},
    {"KMSKeyName", "kmsKeyName", Kind::kText},
    {"Prefix", "", Kind::kConst},
    {"Etag", "etag", Kind::kText},
    {"CustomTime", "customTime", Kind::kTime},
    {"ComponentCount", "componentCount", Kind::kInt},
    {"Retention", "retention", Kind::kRecord, kRetention, true},
    {"SoftDeleteTime", "softDeleteTime", Kind::kTime},
    {"HardDeleteTime", "hardDeleteTime", Kind::kTime},
    {"Contexts", "contexts", Kind::kContexts},
};

// The value at a dotted path; nullptr when any step is missing.
const Value* At(const Value& v, std::string_view path) {
  const Value* cur = &v;
  // Takes one step per round. For "versioning.enabled" the first round moves to the versioning
  // object and leaves "enabled" as the path, and the second leaves the path empty and ends the
  // loop. An empty path would return `v` itself, which is why FieldValue does not pass one.
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    // An explicit null counts as missing, so the kinds need not handle it apart from absence.
    if (it == cur->end() || it->is_null()) return nullptr;
    cur = &*it;
    // Without a dot, find gives npos and dot + 1 would wrap to 0, so substr would return the whole
    // path again and the loop would not end. The test for npos prevents that.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}

std::string Text(const Value* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// Reads a count sent either as a JSON number or as decimal text, the form the API uses for 64-bit
// values. Whatever cannot be read gives 0, so a caller that must tell 0 from absence has to test
// the pointer, as kAllObjects does.
template <typename T>
T Number(const Value* v) {
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<T>();
  if (v->is_number_float()) {
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(v->get<double>());
    return std::isfinite(d) ? T(d) : 0;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    T out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text has to be a number. "1024" gives 1024, while "12ab" stops early, "" has no
    // digits and an out-of-range value sets ec, so all three give 0.
    return ec == std::errc() && end == s.data() + s.size() ? out : 0;
  }
  return 0;
}

OJ TextList(const Value* v) {
  if (!v || !v->is_array()) return nullptr;
  OJ out = OJ::array();
  // An element that is not text becomes "" instead of being dropped, so the list keeps its length
  // and positions.
  for (const Value& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : "");
  return out;
}

// Declared ahead because FieldValue and Record call each other: nested records and lists go back
// through Record with the field's `sub` table.
OJ Record(const Value& v, std::span<const Field> fields);

// Looks the value up once, then lets the kind decide how to write it. No case reports an error: a
// missing or malformed value becomes that kind's zero value or null, so one odd field cannot spoil
// the rest of the record.
OJ FieldValue(const Value& resource, const Field& f) {
  const Value* v = f.api.empty() ? nullptr : At(resource, f.api);
  switch (f.kind) {
    case Kind::kConst: return "";
    case Kind::kText: return Text(v);
    case Kind::kBool: return v && v->is_boolean() && v->get<bool>();
    case Kind::kInt: return Number<int64_t>(v);
    case Kind::kUint: return Number<uint64_t>(v);
    // With no value a null is passed, for which FormatTime writes the zero time.
    case Kind::kTime: return FormatTime(v ? *v : Value());
    case Kind::kDate: {
      std::string d = Text(v);
      // The date is completed to a full timestamp, so "2024-03-01" is formatted as
      // "2024-03-01T00:00:00Z". Text that is not a date fails to parse in FormatTime and gives the
      // zero time.
      return d.empty() ? std::string(lib::base::kZeroTimeRFC3339) : FormatTime(d + "T00:00:00Z");
    }
    case Kind::kSecondsNs: {
      int64_t s = Number<int64_t>(v);
      // The largest whole number of seconds whose nanoseconds fit in int64, 9223372036. A week,
      // 604800 seconds, is written as 604800000000000, while 9223372037 is past the limit and is
      // written as INT64_MAX.
      constexpr int64_t kMax = INT64_MAX / 1000000000;
      // Saturate rather than wrap past the largest duration.
      if (s > kMax) return INT64_MAX;
      if (s < -kMax) return INT64_MIN;
      return s * 1000000000;
    }
    case Kind::kTextMap: {
      if (!v || !v->is_object()) return nullptr;
      OJ out = OJ::object();
      // Keys sorted, as any map prints.
      std::map<std::string, std::string> sorted;
      for (auto it = v->begin(); it != v->end(); ++it)
        sorted[it.key()] = it->is_string() ? it->get<std::string>() : "";
      for (auto& [k, s] : sorted) out[k] = s;
      return out;
    }
    case Kind::kTextList: return TextList(v);
    case Kind::kEnum: {
      std::string w = Text(v);
      for (const Word& word : f.words)
        if (word.text == w) return word.number;
      // No word matched, which covers an absent value too, since Text gives "" for it.
      return 0;
    }
    case Kind::kRecord:
      // At also returns nullptr for an explicit null, so that gives null here as well. An empty
      // object counts as present and gives a record of zero values.
      if (!v && f.null_when_absent) return nullptr;
      // An absent record that is not nullable is built from an empty object, so every field of
      // `sub` is still written with its zero value.
      return Record(v ? *v : Value::object(), f.sub);
    case Kind::kList: {
      if (!v || !v->is_array()) return nullptr;
      OJ out = OJ::array();
      // An element that is not an object still gives a record, because At finds nothing in it.
      for (const Value& e : *v) out.push_back(Record(e, f.sub));
      return out;
    }
    case Kind::kAllObjects: return v != nullptr && Number<int64_t>(v) == 0;
    case Kind::kLiveness:
      // Absence needs its own number, as a condition that does not mention isLive differs from one
      // that sets it to false.
      if (!v || !v->is_boolean()) return 0;
      return v->get<bool>() ? 1 : 2;
    case Kind::kMd5: {
      if (!v || !v->is_string()) return nullptr;
      auto raw = lib::base::Base64Decode(v->get<std::string>());
      // Decoding and encoding again brings the text into the encoder's form. Text that does not
      // decode becomes "", while a missing value is null.
      return raw ? OJ(lib::base::Base64Encode(*raw)) : OJ("");
    }
    case Kind::kCrc32c: {
      auto raw = lib::base::Base64Decode(Text(v));
      // A checksum of any length but four bytes is written as 0, like a missing one.
      if (!raw || raw->size() != 4) return 0;
      uint32_t n = 0;
      // The first byte ends up highest: bytes 1, 2, 3, 4 give 0x01020304, or 16909060. The loop
      // variable is unsigned char so that bytes above 0x7F are not sign-extended into the higher
      // bits.
      for (unsigned char c : *raw) n = (n << 8) | c;
      return n;
    }
    case Kind::kContexts: {
      const Value* custom = v ? At(*v, "custom") : nullptr;
      if (!v) return nullptr;
      // Stays null when contexts exist without a custom object, giving {"Custom": null}. An empty
      // custom object gives {"Custom": {}} instead.
      OJ map = nullptr;
      if (custom && custom->is_object()) {
        std::map<std::string, OJ> sorted;
        for (auto it = custom->begin(); it != custom->end(); ++it) {
          const Value& c = *it;
          // "Delete" does not come from the resource and is false for every entry. Entries that
          // are not objects are kept, with "" as their value and zero times.
          sorted[it.key()] = OJ{
              {"Value", Text(At(c, "value"))},
              {"Delete", false},
              {"CreateTime",
               FormatTime(c.is_object() && c.contains("createTime") ? c["createTime"] : Value())},
              {"UpdateTime",
               FormatTime(c.is_object() && c.contains("updateTime") ? c["updateTime"] : Value())}};
        }
        map = OJ::object();
        for (auto& [k, e] : sorted) map[k] = std::move(e);
      }
      return OJ{{"Custom", std::move(map)}};
    }
  }
  return nullptr;
}

// Writes every field of the table in table order, whatever the resource holds. If `v` is not an
// object each lookup fails, and the result is the zero record.
OJ Record(const Value& v, std::span<const Field> fields) {
  OJ out = OJ::object();
  for (const Field& f : fields) out[std::string(f.key)] = FieldValue(v, f);
  return out;
}

}  // namespace

// Anything that is not a parsable RFC 3339 text becomes the zero time, so a time field always
// holds a timestamp and never null or "".
std::string FormatTime(const Value& v) {
  if (!v.is_string()) return std::string(lib::base::kZeroTimeRFC3339);
  auto t = lib::base::ParseRFC3339WithOffset(v.get<std::string>());
  if (!t) return std::string(lib::base::kZeroTimeRFC3339);
  // The offset found in the input is kept instead of converting to UTC, so a time given with
  // +02:00 is written with that same offset.
  return lib::base::FormatRFC3339Nano(t->time, lib::base::TimeZone::Fixed(t->offset_seconds));
}

OJ BucketRecord(const Value& resource) { return Record(resource, kBucket); }
OJ ObjectRecord(const Value& resource) { return Record(resource, kObject); }
OJ PrefixRecord(std::string_view prefix) {
  // An empty resource gives a full object record of zero values and nulls, so a listing can hold
  // prefixes and objects with the same set of keys.
  OJ rec = Record(Value::object(), kObject);
  // The key already exists from the table, so this only replaces its "".
  rec["Prefix"] = std::string(prefix);
  return rec;
}

}  // namespace kestrova::embedded::gcloud_storage
