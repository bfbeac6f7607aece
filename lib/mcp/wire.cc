/*
 * Reads typed members from JSON messages without throwing and writes messages as lines of compact
 * JSON. LineWriter walks a value recursively, appends to its one buffer, and hands floats and
 * strings with invalid UTF-8 to nlohmann's serializer, which is bound to the same buffer, so the
 * output of both lands in order. Utf8SequenceLength decides which strings take that second path.
 */
#include "lib/mcp/wire.h"

#include <charconv>
#include <limits>

namespace kestrova::lib::mcp::internal {

// Needs left to be at least 1, since u[0] is read unchecked; later bytes are bounds-checked before
// they are read. The tighter second-byte ranges shut out overlong forms (E0, F0), surrogates (ED)
// and values past U+10FFFF (F4). C3 A9 gives 2; C3 28 gives 0 because 28 is no continuation byte.
size_t Utf8SequenceLength(const unsigned char* u, size_t left) {
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < left && u[i] >= lo && u[i] <= hi;
  };
  unsigned c = u[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The pointer leads into obj, so it holds only while obj lives and the member is not removed or
// moved.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string_view> StringMember(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

RpcError RpcErrorFromJson(const Json& error) {
  RpcError e;
  if (const Json* code = Member(error, "code"); code && code->is_number_integer()) {
    // Unsigned values are compared as uint64_t first: 18446744073709551615 read as int64_t would
    // be -1 and seem to fit. A code that does not fit leaves e.code at its default.
    bool fits = code->is_number_unsigned()
                    ? code->get<uint64_t>() <= uint64_t{std::numeric_limits<int>::max()}
                    : code->get<int64_t>() >= std::numeric_limits<int>::min() &&
                          code->get<int64_t>() <= std::numeric_limits<int>::max();
    if (fits) e.code = static_cast<int>(code->get<int64_t>());
  }
  if (auto message = StringMember(error, "message")) {
    e.message = *message;
  } else {
    e.message = "malformed error response";
  }
  if (const Json* data = Member(error, "data")) e.data = *data;
  return e;
}

// nlohmann's own writer, made once and bound to the buffer (making one per
// message allocates its adapter and indent string each time).
struct LineWriter::Serializer {
  explicit Serializer(std::string& out)
      : s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
          Json::error_handler_t::replace) {}
  nlohmann::detail::serializer<Json> s;
};

// buf_ is declared before serializer_, so it exists when the serializer takes its reference;
// reordering the members would break that.
LineWriter::LineWriter() : serializer_(std::make_unique<Serializer>(buf_)) {}
LineWriter::~LineWriter() = default;

void LineWriter::Append(const Json& msg) {
  AppendValue(msg);
  buf_.push_back('\n');
}

void LineWriter::AppendValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      buf_.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!first) buf_.push_back(',');
        first = false;
        AppendString(key);
        buf_.push_back(':');
        AppendValue(value);
      }
      buf_.push_back('}');
      return;
    }
    case Json::value_t::array: {
      buf_.push_back('[');
      bool first = true;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!first) buf_.push_back(',');
        first = false;
        AppendValue(item);
      }
      buf_.push_back(']');
      return;
    }
    case Json::value_t::string: AppendString(v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: buf_ += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: buf_ += "null"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest values take 20 characters (18446744073709551615, -9223372036854775808), so
      // to_chars cannot run out of room.
      char digits[24];
      auto r = v.is_number_unsigned()
                   ? std::to_chars(digits, digits + sizeof digits, v.get<uint64_t>())
                   : std::to_chars(digits, digits + sizeof digits, v.get<int64_t>());
      buf_.append(digits, r.ptr);
      return;
    }
    default:
      // Floating point (nlohmann's shortest form) and the rest.
      serializer_->s.dump(v, false, false, 0);
      return;
  }
}

void LineWriter::AppendString(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Where this string starts in the buffer, so that a bad sequence found later can undo the
  // opening quote and what was copied.
  const size_t mark = buf_.size();
  buf_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const auto* run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    buf_.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(p, static_cast<size_t>(end - p));
      if (n == 0) {
        // Invalid UTF-8: nlohmann's writer decides what replaces what.
        buf_.resize(mark);
        serializer_->s.dump(Json(s), false, false, 0);
        return;
      }
      buf_.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    ++p;
    switch (c) {
      case '"': buf_ += "\\\""; break;
      case '\\': buf_ += "\\\\"; break;
      case '\b': buf_ += "\\b"; break;
      case '\f': buf_ += "\\f"; break;
      case '\n': buf_ += "\\n"; break;
      case '\r': buf_ += "\\r"; break;
      case '\t': buf_ += "\\t"; break;
      default:
        buf_ += "\\u00";
        buf_.push_back(kHex[c >> 4]);
        buf_.push_back(kHex[c & 0xF]);
    }
  }
  buf_.push_back('"');
}

}  // namespace kestrova::lib::mcp::internal
