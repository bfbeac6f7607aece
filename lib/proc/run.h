// Run starts a Command, feeds its input, collects or streams its output and
// waits for it under a Context; Runner is the replaceable face of all that,
// so callers' tests substitute a fake.
//
//   ASSIGN_OR_RETURN(RunResult r, Run(ctx, cmd, {.stdout_cap = 1 << 20}));
//   if (!r.state.Success()) return Fail(r.state.String());  // "exit status 2"
//
// When the context ends first, the child's tree (its process group and every
// descendant, those that left the group included: Process::SignalTree) gets
// SIGTERM and, `term_grace` later, SIGKILL; the result then carries the context's error in
// `interrupted`. Output is read until both streams end, but no longer than
// `drain_grace` after the child itself has exited: a background descendant
// that keeps a pipe open does not hold the call.
#ifndef KESTROVA_LIB_PROC_RUN_H_
#define KESTROVA_LIB_PROC_RUN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/proc/process.h"
#include "lib/proc/state.h"

namespace kestrova::lib::proc {

struct RunOptions {
  // Written to the child's standard input through a pipe, which is then
  // closed; without it the Command's own std_in holds.
  std::optional<std::string> input;
  // Bytes kept of each captured stream; the rest is read and counted.
  size_t stdout_cap = 8u << 20;
  size_t stderr_cap = 8u << 20;
  std::chrono::nanoseconds term_grace = std::chrono::seconds(5);
  std::chrono::nanoseconds drain_grace = std::chrono::milliseconds(200);
};

// One captured stream.
struct Output {
  std::string data;
  bool truncated = false;  // the cap cut it
  uint64_t dropped = 0;    // bytes read past the cap
  uint64_t Total() const { return data.size() + dropped; }
};

struct RunResult {
  ProcessState state;
  Output out;  // standard output, when captured
  Output err;  // standard error, when captured
  // The context's error when it ended while the child ran (it was signalled).
  std::optional<base::Error> interrupted;
  // Reading stopped at the drain grace with a stream still open.
  bool output_abandoned = false;
  // No error for exit status 0, else the state's text ("signal: killed").
  Status ExitStatus() const;
};

// Receives a stream's bytes as they arrive; an empty chunk once at its end.
using ChunkFn = std::function<void(std::string_view)>;

struct OutputHandlers {
  ChunkFn on_stdout;  // empty: the Command's std_out holds (default: /dev/null)
  ChunkFn on_stderr;
};

// A ChunkFn that calls `on_line` with each line, without its newline; a last
// line without a newline comes at the end of the stream.
ChunkFn ByLines(std::function<void(std::string_view)> on_line);

// Streams whose Stdio is kDefault are captured into the result; others go
// where the Command says. Fails only when the child cannot start (a context
// that has already ended starts nothing and is the error).
Result<RunResult> Run(const Context& ctx, const Command& cmd, const RunOptions& opts = {});
// As Run, with each handled stream passed to its handler while the child
// runs (handlers are called on the calling thread).
Result<RunResult> RunStreaming(const Context& ctx, const Command& cmd,
                               const OutputHandlers& handlers, const RunOptions& opts = {});

// LookPath (lib/proc/lookpath.h) over the PATH of this process.
Result<std::string> LookPath(std::string_view file);

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<RunResult> Run(const Context& ctx, const Command& cmd, const RunOptions& opts) = 0;
  virtual Result<RunResult> RunStreaming(const Context& ctx, const Command& cmd,
                                         const OutputHandlers& handlers,
                                         const RunOptions& opts) = 0;
  virtual Result<std::string> LookPath(std::string_view file) = 0;
};

// The runner that starts real processes. Thread-safe.
Runner& RealRunner();

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_RUN_H_
