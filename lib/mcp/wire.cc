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

void AppendLine(const Json& msg, std::string& out) {
  out += msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
}

}  // namespace kestrova::lib::mcp::internal
