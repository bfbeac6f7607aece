// Pieces of the local MCP provider that its tests reach directly: the
// redacting writer, secret variants, start-up capture and cleaning, exit
// descriptions, the managed child process and a one-shot signal.
#ifndef KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_INTERNAL_H_
#define KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_INTERNAL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/provider/local/local.h"
#include "internal/provider/tasks.h"
#include "internal/store/store.h"
#include "lib/base/context.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"

namespace kestrova::provider::local::internal {

// Closed once; any number of threads wait on it, each with its own context.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  static std::shared_ptr<Signal> New() { return std::make_shared<Signal>(); }
  void Close();
  bool IsClosed() const;
  // True once closed; false when `ctx` ended first.
  bool Wait(const base::Context& ctx);
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Marks a configuration fault, which the provider never retries; the text
// stays the wrapped error's.
base::Error PermanentStartError(const base::Error& e);
bool IsPermanentStartError(const base::Error& e);

std::vector<std::string> SecretVariants(std::string_view v);
// Values of Env then Headers with their variants, longest first.
std::vector<std::string> ConfiguredSecrets(const store::TransportConfig& t);

// Passes whole lines to `dest` with every secret replaced by "[REDACTED]";
// lines over 64 KiB become a notice. Never fails. Thread-safe.
class RedactingLogWriter {
 public:
  RedactingLogWriter(Writer dest, std::vector<std::string> secrets);
  void Write(std::string_view data);
  void Flush();

 private:
  void writeLineLocked(std::string_view line);
  std::mutex mu_;
  Writer dest_;
  std::vector<std::string> secrets_;
  std::string pending_;
  bool dropping_line_ = false;
};

// What a server wrote on standard error while it started: at most 128 KiB
// held, the last 64 KiB kept on trimming.
class StartupCapture {
 public:
  // Held at most before trimming, and kept on trimming.
  static constexpr size_t kHoldLimit = 128 * 1024;
  static constexpr size_t kKeep = 64 * 1024;

  void Write(std::string_view data);
  // Bytes held now: at most kHoldLimit.
  size_t Held() const;
  // The last 64 KiB and the count of bytes left out before them.
  std::pair<std::string, size_t> Snapshot() const;
  void Finish();

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t dropped_ = 0;
  bool finished_ = false;
};

std::string SanitizeServerOutput(std::string_view text);
std::string StartupExcerpt(std::string_view text);
std::string StartupLogName(std::string_view slug);
// "exited unexpectedly ..." for a reaped child (nullopt: no exit error).
std::string DescribeProcessExit(const std::optional<base::Error>& exit_err);
// The exit error of a reaped child: none for status 0.
std::optional<base::Error> ExitErrorOf(const lib::proc::ProcessState& st);

// One started child in its own process group, reaped by a task of its own.
// Its standard error is copied through `stderr_sink` until the end of the
// stream; for a child without a session pipe the reaping completes only
// after that copy. Its tasks run on the owner's Tasks, which must outlive
// them; Abandon ends the ones that still wait, so the owner's join is
// bounded even for a child that cannot be killed.
class ManagedProcess : public std::enable_shared_from_this<ManagedProcess> {
 public:
  struct Options {
    lib::proc::Command command;
    // Runs the reaping, copying and termination tasks.
    Tasks* tasks = nullptr;
    // Receives the child's standard error; the copy ends at end of stream.
    std::function<void(std::string_view)> stderr_sink;
    // Called after the copy of standard error ended.
    std::function<void()> flush;
    // Standard input and output as pipes (stdio transport).
    bool stdio_pipes = false;
  };
  static base::Result<std::shared_ptr<ManagedProcess>> Start(Options opts);
  ~ManagedProcess();

  pid_t Pid() const { return pid_; }
  // Our ends of the standard input and output pipes; empty without them.
  lib::proc::UniqueFd TakeStdin();
  lib::proc::UniqueFd TakeStdout();

  const std::shared_ptr<Signal>& Done() const { return done_; }
  const std::shared_ptr<Signal>& StderrDrained() const { return drained_; }
  std::optional<base::Error> ExitError() const;
  // SIGTERM to the tree, SIGKILL after the grace period; runs once, later
  // calls wait for the same outcome or their context.
  base::Status Terminate(const base::Context& ctx);
  // Terminate, then release the pipe ends.
  base::Status Discard(const base::Context& ctx);
  void ReleasePipes();
  // Stops copying standard error and waiting for the child: Done then never
  // closes unless it already has, and the child, if it still runs, goes to
  // the process library's background reaper.
  void Abandon();

  std::chrono::nanoseconds grace_period = std::chrono::seconds(5);
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(2);

 private:
  ManagedProcess() = default;
  bool treeExited(std::chrono::nanoseconds limit);
  base::Status terminate();

  std::unique_ptr<lib::proc::Process> proc_;
  Tasks* tasks_ = nullptr;
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  std::shared_ptr<Signal> done_ = Signal::New();
  std::shared_ptr<Signal> drained_ = Signal::New();
  // Readable once abandoned: wakes the copy of standard error.
  std::shared_ptr<lib::proc::UniqueFd> abandon_fd_;
  base::CancelFunc stop_reaping_;
  mutable std::mutex mu_;
  std::optional<base::Error> exit_err_;
  lib::proc::UniqueFd stdin_;
  lib::proc::UniqueFd stdout_;
  std::once_flag terminate_once_;
  std::shared_ptr<Signal> terminate_done_ = Signal::New();
  base::Status terminate_result_;
};

// Probes `url` until any HTTP answer, the window passes, the process exits
// or the context ends.
base::Status WaitForReadyOrExit(const base::Context& ctx, const std::string& url,
                                std::chrono::nanoseconds window, ManagedProcess* process);

// How long a start may take: the ready time-out plus 10 seconds, or 40
// seconds without one.
std::chrono::nanoseconds StartupWindow(int ready_timeout_seconds);

// The transports of a local server; "" and "stdio" are kStdio.
enum class TransportType { kStdio, kHttp, kSse };
std::optional<TransportType> ParseTransportType(std::string_view s);
std::string_view TransportTypeName(TransportType t);

// Builds the child's command: program looked up on our search path, the
// environment exact (strict) or ours with the configured variables on top.
base::Result<lib::proc::Command> NewLocalCommand(const store::TransportConfig& t);

}  // namespace kestrova::provider::local::internal

#endif  // KESTROVA_INTERNAL_PROVIDER_LOCAL_LOCAL_INTERNAL_H_
