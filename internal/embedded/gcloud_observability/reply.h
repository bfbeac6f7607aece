// A REST reply written for the agent without reading it into messages: the
// reply's own JSON text is walked beside the message type the API declares
// for it, so a payload of a type this program has never seen (an audit
// log's "@type") cannot fail the call.
//
//   ASSIGN_OR_RETURN(std::string text,
//                    WriteReply(body, ReplyType("google.logging.v2.ListLogEntriesResponse")));
//
// The walk writes members sorted by name and two blanks of indentation per
// level, leaves out members that hold nothing (null, "", 0, false, [] or an
// empty map; a field with presence, such as a oneof member or an optional
// scalar, stays when received), keeps every number and 64-bit text as
// received, and copies Struct, Value, ListValue and Any members (a log
// entry's "jsonPayload", "protoPayload") whole in their received member
// order, only re-indented. Members the type does not declare, and replies of
// a type not given, are walked by the same rules without the presence
// exceptions. "<", ">" and "&" in texts are written as escapes. Thread-safe.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_REPLY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_REPLY_H_

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace google::protobuf {
class Descriptor;
}

namespace kestrova::embedded::gcloud_observability {

// Objects nested deeper than this in the walked part of a reply are refused
// (copied members are not walked and do not count).
inline constexpr int kMaxReplyDepth = 64;

// A message type of the four APIs' vendored protos by its full name
// ("google.logging.v2.ListLogsResponse"); nullptr when there is none.
const google::protobuf::Descriptor* ReplyType(std::string_view full_name);

// An empty body reads as "{}". A body that is not one JSON object fails.
lib::base::Result<std::string> WriteReply(std::string_view body,
                                          const google::protobuf::Descriptor* type);

}  // namespace kestrova::embedded::gcloud_observability

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_REPLY_H_
