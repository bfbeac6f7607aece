/*
 * Keeps the last bytes of a stream under a lock and indents text for quoting in messages.
 */
#include "internal/mcppackage/tail_buffer.h"

#include <cctype>

namespace kestrova::mcppackage {

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Input that alone fills the buffer replaces it: with a max of 4, abcdef leaves cdef.
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string IndentLines(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string out;
  // Runs at least once, so blank input still gives one line of four blanks.
  while (true) {
    size_t nl = text.find('\n');
    out += "    ";
    out += text.substr(0, nl);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace kestrova::mcppackage
