// ParseJson's reader against nlohmann's: the same texts accepted (up to the
// nesting cap, which only ours has), the same values read; and LineWriter
// writes them as nlohmann does.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "lib/mcp/json_reader.h"
#include "lib/mcp/wire.h"

namespace mcp = ::kestrova::lib::mcp;

namespace {

// The deepest nesting outside strings, counted as nlohmann would meet it.
int Depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = mcp::internal::ReadJson(text);
  if (Depth(text) > mcp::kMaxJsonDepth) {
    if (ours) __builtin_trap();
    return 0;
  }
  mcp::Json theirs;
  bool their_ok = true;
  try {
    theirs = mcp::Json::parse(text);
  } catch (const mcp::Json::exception&) {
    their_ok = false;
  }
  // nlohmann's reader takes a NUL byte outside strings for the end of the
  // text and ignores what follows; ours refuses the text instead.
  bool nul_refused = their_ok && !ours && text.find('\0') != std::string_view::npos;
  if (their_ok != ours.has_value() && !nul_refused) __builtin_trap();
  if (nul_refused) return 0;
  // Comparing and writing recurse, which deep values would take past the
  // stack of an instrumented build; acceptance is compared at any depth.
  if (!their_ok || Depth(text) > 1000) return 0;
  if (*ours != theirs || ours->dump() != theirs.dump()) __builtin_trap();
  // Our writer gives nlohmann's text.
  mcp::internal::LineWriter w;
  w.Append(*ours);
  if (w.Text() != theirs.dump(-1, ' ', false, mcp::Json::error_handler_t::replace) + "\n")
    __builtin_trap();
  return 0;
}
