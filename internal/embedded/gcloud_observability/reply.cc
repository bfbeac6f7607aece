/*
 * Turns a raw REST reply into trimmed, indented JSON by walking its text beside a protobuf
 * descriptor. WriteReply checks the body, hands it to a Walker at depth 0 and indents what the
 * walker gathered. Value picks the path for each value and calls Object, List or Map, which call
 * Value again one level deeper, and they all append compact text to one shared buffer. Whether a
 * member survives travels back through the kept flag, and Object then cuts a dropped one off the
 * buffer. The descriptors come from a pool built on first use and shared by later calls.
 */
#include "internal/embedded/gcloud_observability/reply.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "gen/googleapis/descriptors.h"

#include "lib/json/json.h"
#include "lib/json/raw.h"

namespace kestrova::embedded::gcloud_observability {
namespace {

namespace base = ::kestrova::lib::base;
namespace json = ::kestrova::lib::json;
namespace pb = ::google::protobuf;
using base::Fail;
using base::Result;
using base::Status;
using json::RawKind;

// A null descriptor finds nothing, so whatever lies below an undeclared member is undeclared too.
// Both spellings lead to the same field, such as nextPageToken and next_page_token.
const pb::FieldDescriptor* FieldByJsonName(const pb::Descriptor* d, std::string_view name) {
  if (d == nullptr) return nullptr;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->json_name() == name || f->name() == name) return f;
  }
  return nullptr;
}

// Goes by package, so Timestamp and Duration count as well as Struct. The cpp_type test must come
// first, as a scalar field has no message type to ask.
bool WellKnown(const pb::FieldDescriptor* f) {
  return f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
         f->message_type()->file()->package() == "google.protobuf";
}

// Free-form JSON: copied whole, in its received member order.
bool CopiedWhole(const pb::FieldDescriptor* f) {
  if (!WellKnown(f)) return false;
  const std::string& name = f->message_type()->full_name();
  return name == "google.protobuf.Struct" || name == "google.protobuf.Value" ||
         name == "google.protobuf.ListValue" || name == "google.protobuf.Any";
}

bool Is64Bit(const pb::FieldDescriptor* f) {
  auto t = f->cpp_type();
  return t == pb::FieldDescriptor::CPPTYPE_INT64 || t == pb::FieldDescriptor::CPPTYPE_UINT64;
}

// The copy gives strtod its terminating NUL. The whole text must be consumed: 0, -0.0 and 0e5 are
// zero, while "0-17" stops at the dash and is not.
bool ZeroNumber(std::string_view raw) {
  std::string s(raw);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && v == 0;
}

class Walker {
 public:
  // One value. `field` guides it (nullptr: not declared). `kept` tells the
  // caller whether a member holding it is written at all; elements of lists
  // and values of maps are always written.
  Status Value(std::string_view raw, const pb::FieldDescriptor* field, bool element, int depth,
               bool* kept) {
    RawKind kind = json::KindOf(raw);
    *kept = true;
    // A null in a list is written, since leaving it out would shift the elements after it.
    if (kind == RawKind::kNull) {
      *kept = element;
      if (element) out_ += "null";
      return {};
    }
    // Comes before the tests for emptiness, so a received Struct of {} stays, and a repeated Any
    // is copied as one array.
    if (CopiedWhole(field)) return Copy(raw);
    // Elements of a repeated field arrive with that same field, so without the element test an
    // array inside the list would be taken for the repeated field again.
    if (field != nullptr && field->is_map() && !element && kind == RawKind::kObject)
      return Map(raw, field, depth, kept);
    if (field != nullptr && field->is_repeated() && !element && kind == RawKind::kArray)
      return List(raw, field, depth, kept);
    switch (kind) {
      case RawKind::kObject: {
        const pb::Descriptor* type = nullptr;
        if (field != nullptr && field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
          type = field->message_type();
        return Object(raw, type, depth);
      }
      // An array gets here when it is undeclared, nested in another list or at odds with the
      // declared type, so no field guides its elements. Passing element on keeps the inner list of
      // [[]].
      case RawKind::kArray: return List(raw, nullptr, depth, kept, element);
      default: break;
    }
    if (!element && Empty(raw, kind, field)) {
      *kept = false;
      return {};
    }
    return Copy(raw);
  }

  Status Object(std::string_view raw, const pb::Descriptor* type, int depth) {
    // The outermost object has depth 0, so 64 levels pass and the 65th, at depth 64, fails. This
    // also bounds the recursion.
    if (depth >= kMaxReplyDepth)
      return Fail("reply nested deeper than " + std::to_string(kMaxReplyDepth));
    ASSIGN_OR_RETURN(auto members, json::RawMembers(raw));
    // Sorted by name; a repeated name: the last one counts, as a decoder
    // would take it.
    std::map<std::string, std::string_view> sorted;
    // The values remain views into the body, which must outlive the walk.
    for (auto& [name, value] : members) sorted[std::move(name)] = value;
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : sorted) {
      // The mark lies before the comma, so cutting back to it removes comma, name and colon
      // together. For {"a":0,"b":1} the "a" is undone, first stays true and "b" gets no leading
      // comma.
      size_t mark = out_.size();
      if (!first) out_ += ',';
      out_ += json::Quote(name);
      out_ += ':';
      bool kept = false;
      RETURN_IF_ERROR(Value(value, FieldByJsonName(type, name), false, depth + 1, &kept));
      if (!kept) {
        out_.resize(mark);
        continue;
      }
      first = false;
    }
    out_ += '}';
    return {};
  }

 private:
  Status List(std::string_view raw, const pb::FieldDescriptor* field, int depth, bool* kept,
              bool element = false) {
    if (depth >= kMaxReplyDepth)
      return Fail("reply nested deeper than " + std::to_string(kMaxReplyDepth));
    ASSIGN_OR_RETURN(auto elements, json::RawElements(raw));
    // Only the received length counts: [null] is written, because elements are not dropped.
    if (elements.empty() && !element) {
      *kept = false;
      return {};
    }
    out_ += '[';
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_ += ',';
      bool ignored = false;
      RETURN_IF_ERROR(Value(elements[i], field, true, depth + 1, &ignored));
    }
    out_ += ']';
    return {};
  }

  Status Map(std::string_view raw, const pb::FieldDescriptor* field, int depth, bool* kept) {
    if (depth >= kMaxReplyDepth)
      return Fail("reply nested deeper than " + std::to_string(kMaxReplyDepth));
    ASSIGN_OR_RETURN(auto members, json::RawMembers(raw));
    // Only declared maps vanish when empty. Other objects go through Object and stay as {}, even
    // when all their members were dropped.
    if (members.empty()) {
      *kept = false;
      return {};
    }
    std::map<std::string, std::string_view> sorted;
    for (auto& [name, value] : members) sorted[std::move(name)] = value;
    // Protobuf models a map as repeated key and value entries. The entry's value field is the
    // guide here, so message values are walked by their own type.
    const pb::FieldDescriptor* value_field = field->message_type()->map_value();
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : sorted) {
      if (!first) out_ += ',';
      first = false;
      out_ += json::Quote(name);
      out_ += ':';
      bool ignored = false;
      RETURN_IF_ERROR(Value(value, value_field, true, depth + 1, &ignored));
    }
    out_ += '}';
    return {};
  }

  // Nothing in it, unless the field tells a received zero from an absent one.
  static bool Empty(std::string_view raw, RawKind kind, const pb::FieldDescriptor* field) {
    // Timestamps, durations and the like travel as scalars and are empty
    // as scalars are.
    if (field != nullptr && field->has_presence() && !WellKnown(field)) return false;
    // Only scalars get this far, as Value has already dealt with null, objects and arrays.
    switch (kind) {
      case RawKind::kBool: return raw.starts_with("false");
      case RawKind::kNumber: return ZeroNumber(raw);
      case RawKind::kString:
        if (raw == "\"\"") return true;
        // A 64-bit integer travels as a decimal text.
        return field != nullptr && Is64Bit(field) && ZeroNumber(raw.substr(1, raw.size() - 2));
      default: return false;
    }
  }

  Status Copy(std::string_view raw) {
    ASSIGN_OR_RETURN(std::string compact, json::Compact(raw, /*escape_html=*/true));
    out_ += compact;
    return {};
  }

 public:
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

const pb::Descriptor* ReplyType(std::string_view full_name) {
  // Read once; the types only guide the writing of replies.
  static const pb::DescriptorPool* pool = [] {
    // Never freed, because the descriptors handed out point into the pool. BuildFile needs a
    // file's imports built before it, so the order of files in the set matters.
    auto* p = new pb::DescriptorPool();
    pb::FileDescriptorSet set;
    // If the set does not parse, the pool stays empty and lookups give nullptr.
    if (set.ParseFromArray(gen::googleapis::kObservabilityDescriptorSet,
                           int(gen::googleapis::kObservabilityDescriptorSetSize))) {
      for (const auto& file : set.file()) (void)p->BuildFile(file);
    }
    return p;
  }();
  if (full_name.empty()) return nullptr;
  return pool->FindMessageTypeByName(std::string(full_name));
}

Result<std::string> WriteReply(std::string_view body, const pb::Descriptor* type) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) body = "{}";
  // The whole body is checked before the walk starts, so text after the object, as in {"a":1} x,
  // is refused here.
  RETURN_IF_ERROR(json::Check(body));
  if (json::KindOf(body) != RawKind::kObject) return Fail("reply is not a JSON object");
  Walker w;
  RETURN_IF_ERROR(w.Object(body, type, 0));
  return json::Indent(w.Take());
}

}  // namespace kestrova::embedded::gcloud_observability
