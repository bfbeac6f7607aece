// The refusal answer on any line the application could send, and the reply
// writer on any app-server output: no crash, an answer is one JSON value, and
// the writer passes every byte on exactly once with the replies after it.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "cli/codexdesktop/replies.h"
#include "lib/json/json.h"

namespace codexdesktop = ::kestrova::cli::codexdesktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reply = codexdesktop::CodexDesktopDenialReply(in, {.Method = "m", .Reason = "r"});
  if (reply && !::kestrova::lib::json::Check(*reply)) __builtin_trap();

  std::string got;
  codexdesktop::CodexDesktopReplyWriter w([&](std::string_view b) {
    got.append(b);
    return ::kestrova::lib::base::Ok();
  });
  // The input's first byte sets the piece size; a reply after each piece.
  size_t piece = size > 0 ? static_cast<unsigned char>(in[0]) % 16 + 1 : 1;
  size_t replies = 0;
  for (size_t at = 0; at < size; at += piece) {
    (void)w.Write(in.substr(at, piece));
    (void)w.Reply("R");
    ++replies;
  }
  (void)w.Flush();
  std::string without;
  size_t pos = 0, seen = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    std::string_view line =
        std::string_view(got).substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
    if (line == "R\n") {
      ++seen;
    } else {
      without.append(line);
    }
    pos += line.size();
  }
  // Each reply is a line of its own, and the output bytes are all there (a
  // line feed is added only before replies that waited behind the last
  // partial line). An input holding such a line itself proves nothing.
  if (in.find("R\n") == std::string_view::npos && (seen != replies || without.size() < size)) {
    __builtin_trap();
  }
  return 0;
}
