// LineReader framing against a plain split at newlines: the first two bytes
// choose the line cap and how the rest arrives in reads (one record of a
// sequenced-packet socket per read).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/mcp/fd_io.h"

namespace internal = ::kestrova::lib::mcp::internal;

namespace {

// What the reader must give: every line without its newline and one
// trailing "\r", and "!" for a line longer than the cap.
std::vector<std::string> Expected(std::string_view in, size_t cap) {
  std::vector<std::string> lines;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view raw = in.substr(0, nl);
    if (raw.size() > cap) {
      lines.push_back("!");
    } else {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      lines.emplace_back(raw);
    }
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = 1 + data[0] % 64;
  const size_t chunk = 1 + data[1] % 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) __builtin_trap();
  std::thread writer([&] {
    for (size_t at = 0; at < in.size(); at += chunk) {
      std::string_view piece = in.substr(at, chunk);
      if (write(sp[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
        __builtin_trap();
    }
    shutdown(sp[1], SHUT_WR);
  });
  std::vector<std::string> got;
  {
    internal::LineReader reader(sp[0], cap);
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        if (!line.error().Is(internal::kErrLineTooLong)) __builtin_trap();
        got.push_back("!");
        continue;
      }
      if (!*line) break;
      if ((*line)->size() > cap || (*line)->find('\n') != std::string_view::npos) __builtin_trap();
      got.emplace_back(**line);
    }
  }
  writer.join();
  close(sp[0]);
  close(sp[1]);
  if (got != Expected(in, cap)) __builtin_trap();
  return 0;
}
