// Our own JSON writers over protobuf reflection: libprotobuf's printer
// indents by one blank and orders fields by number.
#include "lib/gcp/protojson/protojson.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "lib/base/base64.h"
#include "lib/json/json.h"

namespace kestrova::lib::gcp::protojson {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using OJ = json::OrderedValue;

// Turns messages into JSON text or ordered records by walking descriptors and reflection, and
// reads JSON back through libprotobuf. Canonical appends to one buffer while its Message, Field,
// Map and Value call each other, and WellKnown takes over for types with a form of their own.
// PlainScalar, PlainMap and PlainMessage make a similar walk but return values, and treat
// timestamps as ordinary records. Both walks check the depth on entering a message, which bounds
// the recursion. Errors travel up as results, so a failed write yields no partial text.
constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kMaxDurationSeconds = 315576000000;

// Uses three, six or nine digits, the fewest of these that lose nothing: 5000000 gives ".005", 1
// gives ".000000001", and 0 gives no point at all. It handles no sign, so callers pass 0 to
// 999999999.
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03d}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06d}", nanos / 1000);
  return fmt::format(".{:09d}", nanos);
}

// The range check comes first because it keeps the year at four digits. Nanos count forward even
// before 1970, so a negative value is refused rather than borrowed from the seconds.
Result<std::string> TimestampText(int64_t seconds, int32_t nanos) {
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 ||
      nanos >= 1000000000)
    return Fail(fmt::format("invalid google.protobuf.Timestamp value {{{}, {}}}", seconds, nanos));
  using namespace std::chrono;
  sys_seconds t{std::chrono::seconds(seconds)};
  // Rounds toward the past, not toward zero: -1 second falls on day -1 and leaves 23:59:59, where
  // truncation would leave a negative time of day.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), Fraction(nanos));
}

// Seconds and nanos must agree in sign, or one of them must be zero: {-1, -500000000} gives
// "-1.500s", while {1, -1} is an error.
Result<std::string> DurationText(int64_t seconds, int32_t nanos) {
  if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos <= -1000000000 ||
      nanos >= 1000000000 || (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0))
    return Fail(fmt::format("invalid google.protobuf.Duration value {{{}, {}}}", seconds, nanos));
  // Looks at both parts because a duration such as -0.5s has zero seconds and carries its sign in
  // nanos alone. The sign is written once, so both parts are made positive below; the range check
  // above keeps the negations from overflowing.
  bool neg = seconds < 0 || nanos < 0;
  uint64_t s = seconds < 0 ? uint64_t(-seconds) : uint64_t(seconds);
  int32_t n = nanos < 0 ? -nanos : nanos;
  return fmt::format("{}{}{}s", neg ? "-" : "", s, Fraction(n));
}

// Returns a complete JSON token that callers append as it is. NaN and the infinities carry their
// own quotes, since JSON has no numbers for them. is_float marks a value widened from float, which
// must be narrowed again to get its short digits.
Result<std::string> FloatText(double v, bool is_float) {
  if (std::isnan(v)) return std::string("\"NaN\"");
  if (std::isinf(v)) return std::string(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  if (!is_float) return json::FormatFloat(v);
  // Shortest text that reads back as the same float, in fixed or exponent
  // layout as json::FormatFloat picks them.
  float f = static_cast<float>(v);
  char buf[64];
  float a = std::fabs(f);
  // Zero is kept out of the exponent form explicitly, as it is also below 1e-6. With these bounds
  // the fixed form has at most 21 digits before the point, well within buf.
  auto fmt_kind = (a != 0 && (a < 1e-6f || a >= 1e21f)) ? std::chars_format::scientific
                                                        : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, fmt_kind);
  if (ec != std::errc()) return Fail("format float");
  return std::string(buf, end);
}

// Writes one message tree into out_. An object serves one write: Message(m, 0) first, then Take()
// if that succeeded.
class Canonical {
 public:
  // The opening brace goes where the output stands, because the caller has already written the
  // indent or the member name; only the inner lines and the closing brace are indented here. depth
  // therefore serves as both indent level and recursion limit.
  Status Message(const google::protobuf::Message& m, int depth) {
    if (depth > kMaxDepth) return Fail("message nested too deeply");
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    if (d->file()->name().starts_with("google/protobuf/")) {
      ASSIGN_OR_RETURN(bool done, WellKnown(m, depth));
      if (done) return {};
    }
    // Collected before writing, so that an empty message becomes "{}" on one line and the loop
    // below knows which member is last and takes no comma.
    std::vector<const FieldDescriptor*> set;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Reflection's HasField may not be called on a repeated field, so lists and maps count as
      // set when they have elements.
      if (f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f)) set.push_back(f);
    }
    if (set.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += "{\n";
    for (size_t i = 0; i < set.size(); ++i) {
      Indent(depth + 1);
      out_ += json::Quote(set[i]->name(), false) + ": ";
      RETURN_IF_ERROR(Field(m, set[i], depth + 1));
      out_ += i + 1 < set.size() ? ",\n" : "\n";
    }
    Indent(depth);
    out_ += "}";
    return {};
  }
  // Moves the buffer out, so call it once, at the end.
  std::string Take() { return std::move(out_); }

 private:
  void Indent(int depth) { out_.append(size_t(depth) * 2, ' '); }

  // Expects a field that is set: an empty list would come out as brackets on two lines. Message
  // filters such fields out, and WellKnown handles an empty ListValue itself.
  Status Field(const google::protobuf::Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    if (f->is_map()) return Map(m, f, depth);
    if (!f->is_repeated()) return Value(m, f, -1, depth);
    int n = r->FieldSize(m, f);
    out_ += "[\n";
    for (int i = 0; i < n; ++i) {
      Indent(depth + 1);
      RETURN_IF_ERROR(Value(m, f, i, depth + 1));
      out_ += i + 1 < n ? ",\n" : "\n";
    }
    Indent(depth);
    out_ += "]";
    return {};
  }

  // Map iteration order is not defined, so the entries are copied out and sorted to make the
  // output repeatable. Integer keys sort by value, 9 before 10; text and bool keys sort by their
  // text, "false" before "true".
  Status Map(const google::protobuf::Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* val = f->message_type()->map_value();
    struct Entry {
      std::string key;
      bool numeric;
      // Wide enough for both negative int64 keys and uint64 keys above the int64 range, so one
      // comparison serves all integer types.
      __int128 num;
      // Points into the message being written, which must stay unchanged until the loop below has
      // used it.
      const google::protobuf::Message* msg;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const google::protobuf::Message& e = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = e.GetReflection();
      Entry en{.numeric = true, .num = 0, .msg = &e};
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          en.key = er->GetString(e, key);
          en.numeric = false;
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          en.key = er->GetBool(e, key) ? "true" : "false";
          en.numeric = false;
          break;
        case FieldDescriptor::CPPTYPE_INT32: en.num = er->GetInt32(e, key); break;
        case FieldDescriptor::CPPTYPE_INT64: en.num = er->GetInt64(e, key); break;
        case FieldDescriptor::CPPTYPE_UINT32: en.num = er->GetUInt32(e, key); break;
        case FieldDescriptor::CPPTYPE_UINT64: en.num = er->GetUInt64(e, key); break;
        default: return Fail("unsupported map key type");
      }
      if (en.numeric) en.key = fmt::format("{}", static_cast<long long>(en.num));
      // Overwrites the text from the line above for uint64: passed through long long,
      // 18446744073709551615 would read "-1".
      if (key->cpp_type() == FieldDescriptor::CPPTYPE_UINT64)
        en.key = fmt::format("{}", static_cast<unsigned long long>(en.num));
      entries.push_back(std::move(en));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.numeric ? a.num < b.num : a.key < b.key;
    });
    // A repeated key: the last entry wins, as when the map is read.
    if (entries.empty()) {
      // Reached for an empty Struct; ordinary map fields without entries are dropped in Message.
      out_ += "{}";
      return {};
    }
    out_ += "{\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      Indent(depth + 1);
      out_ += json::Quote(entries[i].key, false) + ": ";
      RETURN_IF_ERROR(Value(*entries[i].msg, val, -1, depth + 1));
      out_ += i + 1 < entries.size() ? ",\n" : "\n";
    }
    Indent(depth);
    out_ += "}";
    return {};
  }

  // One value of f: the single one when index < 0, else element `index`.
  Status Value(const google::protobuf::Message& m, const FieldDescriptor* f, int index, int depth) {
    const Reflection* r = m.GetReflection();
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += fmt::format("{}", rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += fmt::format("{}", rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_INT64:
        // Quoted because many JSON readers keep numbers as doubles, which are exact only up to
        // 2^53: 9007199254740993 would be read as 9007199254740992.
        out_ += fmt::format("\"{}\"", rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += fmt::format("\"{}\"", rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
        return {};
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        ASSIGN_OR_RETURN(
            std::string t,
            FloatText(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false));
        out_ += t;
        return {};
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        ASSIGN_OR_RETURN(
            std::string t,
            FloatText(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true));
        out_ += t;
        return {};
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        return {};
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
        out_ += f->type() == FieldDescriptor::TYPE_BYTES ? "\"" + base::Base64Encode(s) + "\""
                                                         : json::Quote(s, false);
        return {};
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        // This enum stands for JSON null whatever number it holds, so it is tested before the
        // lookup by name.
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_ += "null";
          return {};
        }
        const auto* v = f->enum_type()->FindValueByNumber(n);
        out_ += v != nullptr ? json::Quote(v->name(), false) : fmt::format("{}", n);
        return {};
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // depth is passed on unchanged, as Field and Map have already raised it. A message field
        // costs one level here and a message inside a list costs two.
        return Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth);
    }
    return Fail("unknown field type");
  }

  // True when m was written as one of the well-known types' own forms.
  Result<bool> WellKnown(const google::protobuf::Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    std::string_view name = d->full_name();
    if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
      int64_t s = r->GetInt64(m, d->FindFieldByName("seconds"));
      int32_t n = r->GetInt32(m, d->FindFieldByName("nanos"));
      ASSIGN_OR_RETURN(std::string t, name == "google.protobuf.Timestamp" ? TimestampText(s, n)
                                                                          : DurationText(s, n));
      out_ += "\"" + t + "\"";
      return true;
    }
    // Matches the wrapper types such as Int64Value and StringValue, which are written as their
    // bare value. ListValue also ends in "Value", but its field is called "values", so it goes on
    // to its own branch.
    if (name.ends_with("Value") && name != "google.protobuf.Value" && d->field_count() == 1 &&
        d->field(0)->name() == "value") {
      RETURN_IF_ERROR(Value(m, d->field(0), -1, depth));
      return true;
    }
    if (name == "google.protobuf.FieldMask") {
      const FieldDescriptor* paths = d->FindFieldByName("paths");
      std::string joined;
      for (int i = 0; i < r->FieldSize(m, paths); ++i) {
        if (i > 0) joined += ',';
        std::string p = r->GetRepeatedString(m, paths, i);
        // Turns each path into lowerCamelCase: "display_name" becomes "displayName". An underscore
        // not followed by a lowercase letter is kept, so "a_1" stays as it is.
        for (size_t k = 0; k < p.size(); ++k) {
          if (p[k] == '_' && k + 1 < p.size() && p[k + 1] >= 'a' && p[k + 1] <= 'z') {
            joined += char(p[++k] - 'a' + 'A');
          } else {
            joined += p[k];
          }
        }
      }
      out_ += json::Quote(joined, false);
      return true;
    }
    if (name == "google.protobuf.Struct") {
      RETURN_IF_ERROR(Map(m, d->FindFieldByName("fields"), depth));
      return true;
    }
    if (name == "google.protobuf.ListValue") {
      const FieldDescriptor* values = d->FindFieldByName("values");
      if (r->FieldSize(m, values) == 0) {
        out_ += "[]";
      } else {
        RETURN_IF_ERROR(Field(m, values, depth));
      }
      return true;
    }
    if (name == "google.protobuf.Value") {
      const auto* oneof = d->FindOneofByName("kind");
      // A number, text, list or struct is written bare, without a member name. With no kind set
      // there is nothing that could be written, not even null, which is a kind of its own.
      const FieldDescriptor* f = r->GetOneofFieldDescriptor(m, oneof);
      if (f == nullptr) return Fail("google.protobuf.Value with no kind set");
      RETURN_IF_ERROR(Value(m, f, -1, depth));
      return true;
    }
    // One such message anywhere in the tree fails the whole write. PlainValue has no such case and
    // writes it as a record like any other.
    if (name == "google.protobuf.Any") return Fail("google.protobuf.Any is not supported");
    return false;
  }

  std::string out_;
};

// Declared ahead because PlainScalar and PlainMessage call each other.
Result<OJ> PlainMessage(const Message& m, int depth);

// Reads one value, with index used as in Canonical::Value: -1 for a single field or a map entry,
// else the list position. Despite the name it also takes messages, and this is the one place where
// depth grows in this walk.
Result<OJ> PlainScalar(const Message& m, const FieldDescriptor* f, int index, int depth) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return OJ(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return OJ(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return OJ(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return OJ(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return OJ(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // A float32 is written with 32-bit precision: 0.1, not 0.10000000149011612.
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      // Kept as a number here; it is json::Marshal that refuses it later.
      if (!std::isfinite(v)) return OJ(double(v));
      char buf[64];
      // Going through the shortest text gives the double nearest to the decimal the float stands
      // for, where a plain cast would keep the float's rounding error.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      double d = 0;
      std::from_chars(buf, end, d);
      return OJ(d);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return OJ(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return OJ(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      return f->type() == FieldDescriptor::TYPE_BYTES ? OJ(base::Base64Encode(s))
                                                      : OJ(std::move(s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return PlainMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f),
                          depth + 1);
  }
  return Fail("unknown field type");
}

// A field left out as empty: one without presence that holds its default.
bool ImplicitZero(const Message& m, const FieldDescriptor* f) {
  return !m.GetReflection()->HasField(m, f);
}

// Unlike Canonical::Map, this orders integer keys by their text as well, so "10" comes before "9".
Result<OJ> PlainMap(const Message& m, const FieldDescriptor* f, int depth) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* val = f->message_type()->map_value();
  std::vector<std::pair<std::string, OJ>> entries;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    ASSIGN_OR_RETURN(OJ k, PlainScalar(e, key, -1, depth));
    std::string ks = k.is_string() ? k.get<std::string>() : k.dump();
    ASSIGN_OR_RETURN(OJ v, PlainScalar(e, val, -1, depth));
    entries.emplace_back(std::move(ks), std::move(v));
  }
  // Map keys sorted by their text, whatever their type; the last of a
  // repeated key wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  OJ out = OJ::object();
  for (auto& [k, v] : entries) out[k] = std::move(v);
  return out;
}

// Fields keep declaration order because OJ keeps insertion order. A oneof takes the place of its
// first declared field, whichever member is set.
Result<OJ> PlainMessage(const Message& m, int depth) {
  if (depth > kMaxDepth) return Fail("message nested too deeply");
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  OJ out = OJ::object();
  std::vector<const google::protobuf::OneofDescriptor*> done;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // real_containing_oneof skips the synthetic oneof behind a proto3 optional field, so such a
    // field is written under its own name further down.
    if (const auto* oneof = f->real_containing_oneof()) {
      if (std::find(done.begin(), done.end(), oneof) != done.end()) continue;
      done.push_back(oneof);
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, oneof);
      // An unset oneof is still written, as null, so even an empty message can give
      // {"Owner":null}.
      if (set == nullptr) {
        out[GoName(oneof->name())] = nullptr;
      } else {
        ASSIGN_OR_RETURN(OJ v, PlainScalar(m, set, -1, depth));
        out[GoName(oneof->name())] = OJ{{GoName(set->name()), std::move(v)}};
      }
      continue;
    }
    if (f->is_map()) {
      if (r->FieldSize(m, f) == 0) continue;
      ASSIGN_OR_RETURN(out[f->name()], PlainMap(m, f, depth));
      continue;
    }
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      OJ list = OJ::array();
      for (int k = 0; k < n; ++k) {
        ASSIGN_OR_RETURN(OJ v, PlainScalar(m, f, k, depth));
        list.push_back(std::move(v));
      }
      out[f->name()] = std::move(list);
      continue;
    }
    // HasField is presence for optional and message fields, and "not the
    // default" for the rest: either way an unset field is left out.
    if (ImplicitZero(m, f)) continue;
    ASSIGN_OR_RETURN(out[f->name()], PlainScalar(m, f, -1, depth));
  }
  return out;
}

Status Parse(std::string_view text, Message* m, bool strict) {
  // Checked before any parsing, so oversized input costs nothing more than this comparison.
  if (text.size() > kMaxInputBytes) return Fail("JSON reply too large");
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = !strict;
  if (strict) {
    // libprotobuf accepts some text after the value; the strict form does not.
    RETURN_IF_ERROR(json::Check(text));
  }
  // Member names are accepted in lowerCamelCase and as proto names alike, so the output of
  // WriteCanonical can be read back too.
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), m, opts);
  if (!st.ok()) return Fail(std::string(st.message()));
  return {};
}

}  // namespace

// Works in runs: an uppercased letter followed by the lowercase letters after it. In
// "ipv6_access_type" the runs are "Ipv", the digit 6, "Access" and "Type", which gives
// "Ipv6AccessType". A letter right after a digit starts a new run, so "ipv6a" gives "Ipv6A".
std::string GoName(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Left empty on purpose: the dot is dropped and the next letter is uppercased in the next
    // round. The underscore branch below works the same way.
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      // A leading underscore becomes a letter so that the name starts with a capital: "_x" gives
      // "XX".
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
    } else if (digit(c)) {
      b += c;
    } else {
      if (lower(c)) c = char(c - 'a' + 'A');
      b += c;
      // Advances the outer index, so the letters copied here are not seen again and stay
      // lowercase.
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

// Each call has its own Canonical and so its own buffer. On an error the buffer is dropped with it
// and the caller gets only the message.
Result<std::string> WriteCanonical(const Message& m) {
  Canonical c;
  RETURN_IF_ERROR(c.Message(m, 0));
  return c.Take();
}

Result<json::OrderedValue> PlainValue(const Message& m) { return PlainMessage(m, 0); }

Status ParseLenient(std::string_view text, Message* m) { return Parse(text, m, false); }
Status ParseStrict(std::string_view text, Message* m) { return Parse(text, m, true); }

}  // namespace kestrova::lib::gcp::protojson
