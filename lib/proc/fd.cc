#include "lib/proc/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cctype>

namespace kestrova::lib::proc {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux frees the descriptor even when close reports EINTR.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view op, int err) {
  std::string text = ErrnoText(err);
  if (!op.empty()) text = std::string(op) + ": " + text;
  return Error::WithPayload(std::move(text), Errno{err});
}

int ErrnoOf(const Error& e) {
  const Errno* n = e.As<Errno>();
  return n != nullptr ? n->value : 0;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(ErrnoError("set non-blocking", errno));
  }
  return base::Ok();
}

}  // namespace kestrova::lib::proc
