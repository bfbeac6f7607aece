// Reading JSON-RPC messages that came from outside: the bounds every
// transport applies and typed member reads that never throw. A member of
// the wrong type reads as absent, so a hostile message is a protocol error
// and never an exception. Internal to lib/mcp.
//
//   std::optional<std::string_view> method = internal::StringMember(msg, "method");
//   RpcError e = internal::RpcErrorFromJson(msg["error"]);
#ifndef KESTROVA_LIB_MCP_WIRE_H_
#define KESTROVA_LIB_MCP_WIRE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mcp/types.h"

namespace kestrova::lib::mcp::internal {

// The length of the UTF-8 sequence at `u` (of `left` bytes), 0 when it is
// not valid UTF-8 (overlong forms and surrogates included).
size_t Utf8SequenceLength(const unsigned char* u, size_t left);

// The longest message a transport reads; a longer one is refused whole.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;

// The member `key` of `obj` when `obj` is an object and the member a text;
// the view lives as long as the member.
std::optional<std::string_view> StringMember(const Json& obj, std::string_view key);
// The member `key` when `obj` is an object and it is present, else null.
const Json* Member(const Json& obj, std::string_view key);

// The error member of a response read leniently: a code that is not an
// integer of int's range is an internal error, a message that is not a text
// says the answer was malformed.
RpcError RpcErrorFromJson(const Json& error);

// Writes messages as lines of compact JSON into one buffer it keeps, so a
// steady stream of messages allocates nothing. The text is nlohmann's
// dump(-1, ' ', false, replace) byte for byte (invalid UTF-8 replaced);
// only texts with invalid UTF-8 and floating-point numbers go through
// nlohmann's writer. Not thread-safe.
class LineWriter {
 public:
  LineWriter();
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void clear() { buf_.clear(); }
  void Append(const Json& msg);
  std::string_view Text() const { return buf_; }

 private:
  struct Serializer;
  void AppendValue(const Json& v);
  void AppendString(const std::string& s);
  std::string buf_;
  std::unique_ptr<Serializer> serializer_;
};

}  // namespace kestrova::lib::mcp::internal

#endif  // KESTROVA_LIB_MCP_WIRE_H_
