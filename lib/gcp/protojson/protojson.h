// Protocol Buffers messages as JSON, the way the Google Cloud tools show
// them, for generated and dynamic messages alike.
//
//   ASSIGN_OR_RETURN(std::string text, protojson::WriteCanonical(instance));
//   ASSIGN_OR_RETURN(json::OrderedValue item, protojson::PlainValue(instance));
//
// WriteCanonical: the proto3 JSON mapping with proto field names, fields in
// declaration order (not number order), two blanks of indent per level,
// unset fields left out, enums by name, 64-bit integers as texts,
// timestamps and durations as texts, bytes as base64.
//
// PlainValue: the record form a generic JSON writer gives the messages'
// generated records: every set field by proto name in declaration order; implicit-
// presence fields left out at zero, explicit ones written when set; enums
// and 64-bit integers as numbers; messages (timestamps too) as records; a
// oneof as one member named after the group in UpperCamelCase holding
// {"<FieldInUpperCamelCase>": value}, or null.
//
// Parsing: ParseLenient skips unknown members (replies of newer API
// versions); ParseStrict refuses unknown members and trailing text and
// keeps the parser's own words in its error. Both cap the input.
//
// Every function is thread-safe and recurses at most kMaxDepth deep.
#ifndef KESTROVA_LIB_GCP_PROTOJSON_PROTOJSON_H_
#define KESTROVA_LIB_GCP_PROTOJSON_PROTOJSON_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace google::protobuf {
class Message;
}

namespace kestrova::lib::gcp::protojson {

inline constexpr size_t kMaxInputBytes = 64 << 20;
inline constexpr int kMaxDepth = 100;

base::Result<std::string> WriteCanonical(const google::protobuf::Message& m);
base::Result<json::OrderedValue> PlainValue(const google::protobuf::Message& m);

base::Status ParseLenient(std::string_view text, google::protobuf::Message* m);
base::Status ParseStrict(std::string_view text, google::protobuf::Message* m);

// A field or oneof name in upper camel case: "directory_customer_id" becomes
// "DirectoryCustomerId".
std::string GoName(std::string_view proto_name);

}  // namespace kestrova::lib::gcp::protojson

#endif  // KESTROVA_LIB_GCP_PROTOJSON_PROTOJSON_H_
