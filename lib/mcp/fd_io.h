// Line-oriented reading and whole writes on file descriptors, shared by the
// stdio server and the stdio client. Internal to lib/mcp.
#ifndef KESTROVA_LIB_MCP_FD_IO_H_
#define KESTROVA_LIB_MCP_FD_IO_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::lib::mcp::internal {

// "read interrupted": Next was woken by Interrupt.
extern const base::Error kErrInterrupted;
// "line too long": a line longer than the reader's cap was skipped.
extern const base::Error kErrLineTooLong;

// Reads newline-delimited lines from a descriptor it does not own, looking
// at each byte once and holding at most one line (up to its cap) in memory.
// Next is called from one thread at a time; Interrupt from any, and wakes a
// blocked Next (or ends the next one at once) until ClearInterrupt.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = 32u << 20);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline or a trailing "\r", valid until the
  // next call; nullopt at the end of input (a last line without newline is
  // returned first). A line longer than the cap fails with kErrLineTooLong
  // as soon as the cap is passed; the rest of it is skipped and the next
  // call returns the line after it, so the stream stays in step.
  base::Result<std::optional<std::string_view>> Next();
  // True when a whole line is already read in, so Next returns without
  // waiting. The bytes it looks at are not looked at again.
  bool HasLine();
  // Makes Next fail with kErrInterrupted, now or at its next wait, until
  // ClearInterrupt. A Next cut short loses nothing: the next call goes on
  // where it stopped.
  void Interrupt();
  // Forgets the interrupts made so far; called by the thread that calls
  // Next, before it looks again at whatever the interrupt was for.
  void ClearInterrupt();

 private:
  // Reads what is there (waiting for it) into the free space; false at the
  // end of input.
  base::Result<bool> Fill();

  int fd_;
  size_t max_line_;
  int wake_[2] = {-1, -1};
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this hold no newline of the current line
  size_t end_ = 0;    // end of the bytes read
  size_t newline_ = std::string_view::npos;  // a newline at or after scan_, found by HasLine
  bool skipping_ = false;
  bool eof_ = false;
};

// Writes all of `data`, retrying short writes and EINTR. SIGPIPE must be
// ignored by the process (IgnoreSigpipe) so a closed peer is an error.
base::Status WriteAll(int fd, std::string_view data);
void IgnoreSigpipe();

}  // namespace kestrova::lib::mcp::internal

#endif  // KESTROVA_LIB_MCP_FD_IO_H_
