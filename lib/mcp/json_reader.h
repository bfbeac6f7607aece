// ParseJson's reader: one pass over the text straight into the Json value
// the caller keeps, with each object and array allocated once at its final
// size, nesting capped at kMaxJsonDepth without recursion, and duplicate
// member names found in linear time (the last value wins, in the place of
// the first, as nlohmann's reader gives). It accepts what nlohmann's
// reader accepts (RFC 8259, valid UTF-8 only), except that a NUL byte after
// the value is refused where nlohmann's takes it for the end; it reads numbers
// the same way: integers without sign as unsigned, with a minus as signed,
// others (and integers out of range) as doubles; a double out of range is
// an error. Internal to lib/mcp.
//
//   ASSIGN_OR_RETURN(Json msg, internal::ReadJson(line));
#ifndef KESTROVA_LIB_MCP_JSON_READER_H_
#define KESTROVA_LIB_MCP_JSON_READER_H_

#include <string_view>

#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::lib::mcp::internal {

base::Result<Json> ReadJson(std::string_view text);

}  // namespace kestrova::lib::mcp::internal

#endif  // KESTROVA_LIB_MCP_JSON_READER_H_
