/*
 * Cuts the bytes of a descriptor into lines over one buffer. Next searches the unread part for a
 * newline and calls fill only when it finds none, so a line split across reads is joined in place.
 * An error sticks: once it is set, Next keeps returning false, and ReadLines passes it on as its
 * own failure.
 */
#include "internal/embedded/filesystem/lines.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/proc/fd.h"

namespace kestrova::embedded::filesystem {
namespace {

constexpr size_t kChunk = 64 << 10;

}  // namespace

LineReader::LineReader(int fd, std::string prefix) : fd_(fd), buf_(std::move(prefix)) {}

bool LineReader::fill() {
  // Dropping the bytes already handed out keeps the buffer below kMaxLine plus one chunk, since
  // Next fills only while the pending piece is shorter than kMaxLine.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buf_.resize(old);
      err_ = lib::proc::ErrnoError("read", errno);
      return false;
    }
    buf_.resize(old + size_t(n));
    if (n == 0) eof_ = true;
    return true;
  }
}

bool LineReader::Next(std::string* line) {
  if (err_) return false;
  for (;;) {
    std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    size_t nl = pending.find('\n');
    // A piece this long without a newline is treated as cut here, so the check below fails it
    // without reading on.
    if (nl == std::string_view::npos && pending.size() >= kMaxLine) nl = kMaxLine;
    if (nl != std::string_view::npos) {
      if (nl >= kMaxLine) {
        err_ = base::Error("bufio.Scanner: token too long");
        return false;
      }
      std::string_view piece = pending.substr(0, nl);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      line->assign(piece);
      start_ += nl + 1;
      consumed_ += nl + 1;
      return true;
    }
    if (eof_) {
      if (pending.empty()) return false;
      if (pending.ends_with('\r')) pending.remove_suffix(1);
      line->assign(pending);
      consumed_ += buf_.size() - start_;
      start_ = buf_.size();
      return true;
    }
    if (!fill()) return false;
  }
}

base::Result<std::vector<std::string>> ReadLines(int fd, size_t max_bytes) {
  LineReader reader(fd);
  std::vector<std::string> out;
  std::string line;
  while (reader.Next(&line)) {
    // Consumed counts line ends too, so the limit is on file bytes; a file of exactly max_bytes
    // passes.
    if (reader.Consumed() > max_bytes) {
      return base::Fail(fmt::format("file is larger than the {}-byte read limit", max_bytes));
    }
    out.push_back(std::move(line));
  }
  if (reader.Err()) return base::Fail(*reader.Err());
  return out;
}

}  // namespace kestrova::embedded::filesystem
