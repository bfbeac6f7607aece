#include "lib/proc/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace kestrova::lib::proc {

using base::Fail;
using base::Ok;

Status SetWindowSize(int fd, unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError("size pty", errno));
  return Ok();
}

Status DisableEcho(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return Fail(ErrnoError("turn off pty echo", errno));
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Fail(ErrnoError("turn off pty echo", errno));
  return Ok();
}

Result<Pty> OpenPty(const PtyOptions& opts) {
  Pty pty;
  pty.main.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.main) return Fail(ErrnoError("open /dev/ptmx", errno));
  char name[128];
  if (int err = ::ptsname_r(pty.main.Get(), name, sizeof name); err != 0) {
    return Fail(ErrnoError("name pty", err));
  }
  pty.name = name;
  if (::grantpt(pty.main.Get()) != 0) return Fail(ErrnoError("grant pty", errno));
  if (::unlockpt(pty.main.Get()) != 0) return Fail(ErrnoError("unlock pty", errno));
  pty.replica.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.replica) return Fail(ErrnoError("open pty replica " + pty.name, errno));
  RETURN_IF_ERROR(SetWindowSize(pty.replica.Get(), opts.rows, opts.cols));
  if (!opts.echo) RETURN_IF_ERROR(DisableEcho(pty.replica.Get()));
  return pty;
}

Result<PtyProcess> StartOnPty(Command cmd, const PtyOptions& opts) {
  ASSIGN_OR_RETURN(Pty pty, OpenPty(opts));
  cmd.std_in = Stdio::Fd(pty.replica.Get());
  cmd.std_out = Stdio::Fd(pty.replica.Get());
  cmd.std_err = Stdio::Fd(pty.replica.Get());
  cmd.grouping = Grouping::kNewSession;
  cmd.controlling_terminal = true;
  ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Start(cmd));
  pty.replica.Reset();
  return PtyProcess{std::move(p), std::move(pty.main)};
}

}  // namespace kestrova::lib::proc
