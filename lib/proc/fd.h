// UniqueFd owns one file descriptor and closes it once; the errno helpers
// turn a failed system call into an Error with lower-case texts
// ("open /dev/ptmx: no such file or directory").
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Fail(ErrnoError("open " + path, errno));
#ifndef KESTROVA_LIB_PROC_FD_H_
#define KESTROVA_LIB_PROC_FD_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::lib::proc {

using base::Error;
using base::Result;
using base::Status;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The errno a failed call left, carried as the payload of ErrnoError.
struct Errno {
  int value = 0;
};

// The system's text for `err` with a lower-case first letter
// ("no such file or directory", "resource temporarily unavailable").
std::string ErrnoText(int err);
// "op: text" (or just the text when op is empty), with Errno{err} attached.
Error ErrnoError(std::string_view op, int err);
// The errno carried anywhere in the chain of `e`, or 0.
int ErrnoOf(const Error& e);

// A pipe whose two ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> MakePipe();

// Marks `fd` non-blocking.
Status SetNonBlocking(int fd);

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_FD_H_
