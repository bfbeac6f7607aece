// Line-oriented reading and whole writes on file descriptors, shared by the
// stdio server and the stdio client. Internal to lib/mcp.
#ifndef KESTROVA_LIB_MCP_FD_IO_H_
#define KESTROVA_LIB_MCP_FD_IO_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::mcp::internal {

// "read interrupted": Next was woken by Interrupt.
extern const base::Error kErrInterrupted;

// Reads newline-delimited lines from a descriptor it does not own. Next is
// called from one thread; Interrupt from any, and wakes a blocked Next.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline or a trailing "\r"; nullopt at the end
  // of input (a last line without newline is returned first).
  base::Result<std::optional<std::string>> Next();
  void Interrupt();

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Writes all of `data`, retrying short writes and EINTR. SIGPIPE must be
// ignored by the process (IgnoreSigpipe) so a closed peer is an error.
base::Status WriteAll(int fd, std::string_view data);
void IgnoreSigpipe();

}  // namespace kestrova::lib::mcp::internal

#endif  // KESTROVA_LIB_MCP_FD_IO_H_
