#include "lib/mcp/wire.h"

#include <limits>

namespace kestrova::lib::mcp::internal {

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

LineWriter::LineWriter() : serializer_(std::make_unique<Serializer>(buf_)) {}
LineWriter::~LineWriter() = default;

void LineWriter::Append(const Json& msg) {
  serializer_->s.dump(msg, false, false, 0);
  buf_.push_back('\n');
}

}  // namespace kestrova::lib::mcp::internal
