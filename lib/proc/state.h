// ProcessState is how a child ended, in the words messages use:
// "exit status 3", "signal: killed", "signal: terminated".
//
//   ProcessState st = ProcessState::FromWaitStatus(status);
//   if (!st.Success()) return Fail(st.String());
#ifndef KESTROVA_LIB_PROC_STATE_H_
#define KESTROVA_LIB_PROC_STATE_H_

#include <string>

namespace kestrova::lib::proc {

// The text for a signal number: "killed", "terminated", "hangup", ...;
// "signal N" for numbers without a name.
std::string SignalString(int sig);

class ProcessState {
 public:
  ProcessState() = default;
  // From a waitpid status word.
  static ProcessState FromWaitStatus(int status) { return ProcessState(status); }
  static ProcessState Exit(int code) { return ProcessState((code & 0xff) << 8); }
  static ProcessState Signal(int sig) { return ProcessState(sig & 0x7f); }

  bool Exited() const;
  bool Signaled() const;
  // Exit code when exited, else -1 (killed or stopped).
  int ExitCode() const;
  // Terminating signal when signaled, else 0.
  int TermSignal() const;
  bool CoreDumped() const;
  // Exited with code 0.
  bool Success() const { return Exited() && ExitCode() == 0; }
  // "exit status N", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
  int WaitStatus() const { return status_; }

  bool operator==(const ProcessState&) const = default;

 private:
  explicit ProcessState(int status) : status_(status) {}
  int status_ = 0;
};

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_STATE_H_
