// Pseudo-terminals: open a pair, and run a program on a new one as its
// controlling terminal, reading what it prints and typing its input (to
// drive an interactive sign-in, say).
//
//   ASSIGN_OR_RETURN(PtyProcess p, StartOnPty(cmd, {.rows = 40, .cols = 120}));
//   write(p.main.Get(), "code\n", 5);  ...  read(p.main.Get(), buf, n);
//
// Reading the main side fails with EIO once every holder of the replica has
// closed it (the child and its descendants have exited).
#ifndef KESTROVA_LIB_PROC_PTY_H_
#define KESTROVA_LIB_PROC_PTY_H_

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"

namespace kestrova::lib::proc {

struct PtyOptions {
  unsigned short rows = 24;
  unsigned short cols = 80;
  bool echo = true;  // false clears ECHO, ECHOE, ECHOK and ECHONL
};

struct Pty {
  UniqueFd main;     // ours; close-on-exec
  UniqueFd replica;  // the terminal; opened without becoming ours
  std::string name;  // "/dev/pts/N"
};

// Errors: "open /dev/ptmx: …", "name pty: …", "grant pty: …", "unlock pty: …",
// "open pty replica /dev/pts/N: …", "size pty: …", "turn off pty echo: …".
Result<Pty> OpenPty(const PtyOptions& opts = {});
Status SetWindowSize(int fd, unsigned short rows, unsigned short cols);
// Clears ECHO, ECHOE, ECHOK and ECHONL on the terminal `fd`.
Status DisableEcho(int fd);

struct PtyProcess {
  std::unique_ptr<Process> process;
  UniqueFd main;
};

// Runs `cmd` with the replica as its standard input, output and error, in a
// new session whose controlling terminal it is; the Command's own streams,
// grouping and terminal flag are replaced. The replica is closed in the
// parent once the child runs.
Result<PtyProcess> StartOnPty(Command cmd, const PtyOptions& opts = {});

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_PTY_H_
