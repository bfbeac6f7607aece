// The proxy mode: in a governed Codex Desktop session this program runs as
// the application's Codex CLI (a link named "codex", with the bootstrap in
// its environment). It accepts the version probe, the startup-configuration
// read and the app-server; for the app-server it stands between the
// application and the real app-server on their newline-delimited JSON-RPC
// stream, every request through the guard, every answer back in whole lines.
//
//   auto [handled, code] = MaybeRunCodexDesktopProxy(argv[0], args);
//   if (handled) return code;   // before the command tree
//
// Ownership: SuperviseCodexDesktopAppServer owns the app-server process, its
// input pipe and the application's input until it returns; its relay, wait
// and output-copy threads are joined before it returns.
#ifndef KESTROVA_CLI_CODEXDESKTOP_PROXY_H_
#define KESTROVA_CLI_CODEXDESKTOP_PROXY_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/codexdesktop/bootstrap.h"
#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/replies.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/proc/fd.h"

namespace kestrova::guilog {
class Writer;
}

namespace kestrova::cli::codexdesktop {

struct CodexDesktopProxyRun {
  bool handled = false;
  int code = 0;
};
// Not handled unless the program's base name is "codex" and the proxy target
// variable is set; then the exit code of the form that ran (64 for a refused
// invocation or bootstrap).
CodexDesktopProxyRun MaybeRunCodexDesktopProxy(std::string_view program,
                                               const std::vector<std::string>& args);

// The application's side of the stream. A read waits for data, the end of
// the input or Interrupt, whichever comes first: closing a descriptor does
// not wake a read already waiting on it, an event descriptor does.
class CodexDesktopRequestInput {
 public:
  // Reads `fd`; closes it on destruction when `owned`.
  CodexDesktopRequestInput(int fd, bool owned);
  ~CodexDesktopRequestInput();
  CodexDesktopRequestInput(const CodexDesktopRequestInput&) = delete;
  CodexDesktopRequestInput& operator=(const CodexDesktopRequestInput&) = delete;

  // Bytes read; 0 at the end of the input; an error once interrupted or
  // closed.
  lib::base::Result<size_t> Read(char* buf, size_t size);
  // Makes a waiting read and every later one return an error.
  lib::base::Status Interrupt();
  // Forgets an earlier interrupt.
  void ClearInterrupt();
  // Interrupts and refuses later reads; the descriptor itself is released by
  // the destructor, when no read can be using it any more.
  void Close();

 private:
  const int fd_;
  const bool owned_;
  lib::proc::UniqueFd event_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Interrupt, or Close when that fails.
void InterruptDesktopInput(CodexDesktopRequestInput& input);

// "relay Codex Desktop app-server input": every failure to write to the
// app-server's input Is() this.
extern const lib::base::Error kErrCodexDesktopAppServerInput;

// Every writer in order, their failures ignored.
CodexDesktopOutput CodexDesktopTee(std::vector<CodexDesktopOutput> outs);
// `prefix` and the bytes in one write.
CodexDesktopOutput CodexDesktopPrefixWriter(std::string prefix, CodexDesktopOutput out);

// Forwards the application's request lines through `guard` to the app-server
// until the input ends (success) or a step fails. Refusals are answered
// through `replier` and noted on `events`.
lib::base::Status RelayCodexDesktopRequests(CodexDesktopRequestInput& input,
                                            const CodexDesktopOutput& app_server_input,
                                            CodexDesktopReplier& replier,
                                            const CodexDesktopOutput& events,
                                            const CodexDesktopRPCGuard& guard);

// Where the app-server's diagnostics go: a descriptor handed to it as its
// standard error, or (fd < 0) a writer its output is copied into.
struct CodexDesktopDiagnostics {
  int fd = -1;
  CodexDesktopOutput out;
};

// Runs the app-server `target` with `args` and `env` between `input` and
// `output` until the session on this stream is over; see the form's exit
// rules in MaybeRunCodexDesktopProxy.
lib::base::Status SuperviseCodexDesktopAppServer(
    const lib::base::Context& ctx, const std::string& target, const std::vector<std::string>& args,
    CodexDesktopRequestInput& input, const CodexDesktopEnv& env, const CodexDesktopOutput& output,
    const CodexDesktopDiagnostics& diagnostics, CodexDesktopRPCGuard guard);

// The real CLI's startup configuration with the pins; its exit code, or 1
// with a message on `diag_fd` when it could not run or a signal ended it.
int RunCodexDesktopStartupConfig(const std::vector<std::string>& accepted,
                                 const CodexDesktopEnv& env, int out_fd,
                                 const CodexDesktopProxyConfig& cfg, int diag_fd);

// The session's direct-tool model catalogue written into the runtime folder;
// its path, or "" (with a note on standard error and in `log`) when there is
// none.
std::string CodexDesktopModelCatalog(const lib::base::Context& ctx, const std::string& target,
                                     const CodexDesktopEnv& env, guilog::Writer* log,
                                     const std::vector<gatewaycred::CodexRouteModel>& routes);

// The guard log with its "guard started" records, or nullptr (with a line on
// standard error) when it cannot be opened.
std::unique_ptr<guilog::Writer> OpenCodexDesktopGuardLog(const CodexDesktopProxyConfig& cfg);

}  // namespace kestrova::cli::codexdesktop

#endif  // KESTROVA_CLI_CODEXDESKTOP_PROXY_H_
