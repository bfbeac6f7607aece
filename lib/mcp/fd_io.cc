/*
 * Cuts a descriptor's byte stream into lines and writes whole buffers. Next scans the bytes
 * already buffered and calls Fill only when they hold no complete line; Fill makes room, then
 * polls the input together with a wake pipe that Interrupt writes to. They share offsets into one
 * buffer, with start_ <= scan_ <= end_, and Fill may move or replace that buffer, which is why a
 * returned line lasts only until the next call.
 */
#include "lib/mcp/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrova::lib::mcp::internal {

using base::Error;
using base::Fail;

const Error kErrInterrupted("read interrupted");
const Error kErrLineTooLong("line too long");

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {
  // Non-blocking, so ClearInterrupt can drain until empty and Interrupt cannot hang on a full
  // pipe. If creation fails, reading still works but Interrupt has no effect.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LineReader::~LineReader() {
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void LineReader::Interrupt() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
}

void LineReader::ClearInterrupt() {
  if (wake_[0] < 0) return;
  char drain[64];
  while (read(wake_[0], drain, sizeof drain) > 0) {
  }
}

namespace {

// Room kept free for one read.
constexpr size_t kReadChunk = 64 * 1024;

std::string_view TrimCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

base::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (scan_ < end_) {
      const char* base = buf_.get();
      const void* nl = newline_ != std::string_view::npos
                           ? base + newline_
                           : std::memchr(base + scan_, '\n', end_ - scan_);
      newline_ = std::string_view::npos;
      if (nl) {
        size_t at = static_cast<const char*>(nl) - base;
        size_t begin = start_;
        // Consumed before the length check, so a refused line is already behind the next call.
        start_ = scan_ = at + 1;
        // This newline ends a line whose refusal was already reported, so it is dropped without a
        // second error.
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        if (at - begin > max_line_) return Fail(kErrLineTooLong);
        return std::optional<std::string_view>(TrimCr({base + begin, at - begin}));
      }
      scan_ = end_;
      if (skipping_) {
        start_ = scan_ = end_ = 0;
      } else if (end_ - start_ > max_line_) {
        // Refused now, without holding the rest of it.
        skipping_ = true;
        // With a cap of 8, "123456789" fails here with no newline seen; a later "more\nnext\n"
        // loses "more" and yields "next".
        start_ = scan_ = end_ = 0;
        return Fail(kErrLineTooLong);
      }
    }
    if (eof_) {
      if (start_ < end_ && !skipping_) {
        size_t begin = start_;
        start_ = scan_ = end_;
        // Needed when HasLine has already scanned the tail: scan_ then equals end_ and the check
        // above was passed over.
        if (end_ - begin > max_line_) return Fail(kErrLineTooLong);
        return std::optional<std::string_view>(TrimCr({buf_.get() + begin, end_ - begin}));
      }
      return std::optional<std::string_view>();
    }
    ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) eof_ = true;
  }
}

bool LineReader::HasLine() {
  // The next newline would only end a refused line, so it does not count as a line ready to
  // return.
  if (skipping_) return false;
  if (newline_ != std::string_view::npos) return true;
  if (scan_ >= end_) return false;
  const char* base = buf_.get();
  const void* nl = std::memchr(base + scan_, '\n', end_ - scan_);
  if (!nl) {
    scan_ = end_;
    return false;
  }
  newline_ = static_cast<const char*>(nl) - base;
  return true;
}

base::Result<bool> LineReader::Fill() {
  // The line handed out last is no longer needed: move the current one to
  // the front, then make room for a read.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    if (newline_ != std::string_view::npos) newline_ -= start_;
    start_ = 0;
  }
  if (cap_ - end_ < kReadChunk) {
    // The first call allocates 64 KiB; later growth at least doubles, which keeps repeated copying
    // of a long line cheap.
    size_t cap = std::max(cap_ * 2, end_ + kReadChunk);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    // Checked before the input, so an interrupt wins when both are ready and unread bytes stay in
    // the descriptor.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return Fail(kErrInterrupted);
    // A hangup still goes through read, so data left in the pipe is delivered before the end is
    // reported.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(fd_, buf_.get() + end_, cap_ - end_);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(std::string("read: ") + std::strerror(errno));
      }
      if (r == 0) return false;
      end_ += static_cast<size_t>(r);
      return true;
    }
    if (fds[0].revents & POLLNVAL) return Fail("read: descriptor closed");
  }
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        // Waits without a time limit; the result can be ignored because the repeated write reports
        // any error.
        poll(&p, 1, -1);
        continue;
      }
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return base::Ok();
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace kestrova::lib::mcp::internal
