/*
 * Stands in for a process runner: it starts nothing and answers from handlers and paths registered
 * beforehand. Run records the command, picks a handler by program and returns what it gives;
 * RunStreaming calls Run and replays the finished output through the callbacks. One mutex guards
 * the handlers, paths and recorded calls.
 */
#include "lib/proc/fake_runner.h"

#include <errno.h>

#include "lib/base/quote.h"
#include "lib/proc/lookpath.h"

namespace kestrova::lib::proc {

using base::Fail;

RunResult FakeRunner::Exited(int code, std::string out, std::string err) {
  RunResult r;
  r.state = ProcessState::Exit(code);
  r.out.data = std::move(out);
  r.err.data = std::move(err);
  return r;
}

void FakeRunner::On(std::string program, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(program)] = std::move(handler);
}

void FakeRunner::On(std::string program, RunResult result) {
  On(std::move(program),
     [result](const Context&, const Command&, const RunOptions&) -> Result<RunResult> {
       return result;
     });
}

void FakeRunner::SetPath(std::string file, std::string found) {
  std::lock_guard lock(mu_);
  paths_[std::move(file)] = std::move(found);
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<RunResult> FakeRunner::Run(const Context& ctx, const Command& cmd, const RunOptions& opts) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler search, so a command that no handler matches still shows up in
    // Calls.
    calls_.push_back({cmd, opts});
    auto it = handlers_.find(cmd.path);
    // The full path wins over the bare name: "/usr/bin/open" is tried first, then "open".
    if (it == handlers_.end()) {
      size_t slash = cmd.path.rfind('/');
      it = handlers_.find(slash == std::string::npos ? cmd.path : cmd.path.substr(slash + 1));
    }
    if (it != handlers_.end()) handler = it->second;
  }
  // An unregistered program fails as a missing executable would, with ENOENT. The handler runs
  // after the lock is released, so it can call back into this object without deadlocking.
  if (!handler) return Fail(ErrnoError("fork/exec " + cmd.path, ENOENT));
  return handler(ctx, cmd, opts);
}

Result<RunResult> FakeRunner::RunStreaming(const Context& ctx, const Command& cmd,
                                           const OutputHandlers& handlers, const RunOptions& opts) {
  ASSIGN_OR_RETURN(RunResult r, Run(ctx, cmd, opts));
  // Non-empty output arrives as one chunk, followed by a call with an empty view even when there
  // was no output. Delivered output is then cleared from the result; without a callback it stays
  // there.
  auto deliver = [](const ChunkFn& fn, Output& out) {
    if (!fn) return;
    if (!out.data.empty()) fn(out.data);
    fn(std::string_view());
    out = Output{};
  };
  deliver(handlers.on_stdout, r.out);
  deliver(handlers.on_stderr, r.err);
  return r;
}

Result<std::string> FakeRunner::LookPath(std::string_view file) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(std::string(file));
  if (it == paths_.end()) {
    return Fail(Error::Wrap(kErrNotFound, "exec: " + base::Quote(file)));
  }
  return it->second;
}

}  // namespace kestrova::lib::proc
