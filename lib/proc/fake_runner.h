// FakeRunner stands in for RealRunner in callers' tests: it answers from a
// script instead of starting programs, and records every call.
//
//   FakeRunner fake;
//   fake.On("git", FakeRunner::Exited(0, "main\n"));
//   fake.SetPath("git", "/usr/bin/git");
//   ... code under test calls runner.Run(ctx, cmd, opts) ...
//   EXPECT_EQ(fake.Calls()[0].cmd.args[1], "branch");
//
// Thread-safe. Handlers run on the calling thread without the fake's lock.
#ifndef KESTROVA_LIB_PROC_FAKE_RUNNER_H_
#define KESTROVA_LIB_PROC_FAKE_RUNNER_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/proc/run.h"

namespace kestrova::lib::proc {

class FakeRunner final : public Runner {
 public:
  struct Call {
    Command cmd;
    RunOptions opts;
  };
  using Handler =
      std::function<Result<RunResult>(const Context&, const Command&, const RunOptions&)>;

  // A result of a child that exited with `code` after printing out and err.
  static RunResult Exited(int code, std::string out = "", std::string err = "");

  // Answers calls whose path equals `program`, or whose path's last element
  // does (an exact path wins).
  void On(std::string program, Handler handler);
  void On(std::string program, RunResult result);
  // What LookPath answers for `file`; unknown files are not found.
  void SetPath(std::string file, std::string found);

  std::vector<Call> Calls() const;

  // A program with no answer fails to start as a missing file would.
  Result<RunResult> Run(const Context& ctx, const Command& cmd, const RunOptions& opts) override;
  // As Run; then the answer's output goes to the handlers (and leaves the
  // result) as a real streaming run would deliver it.
  Result<RunResult> RunStreaming(const Context& ctx, const Command& cmd,
                                 const OutputHandlers& handlers, const RunOptions& opts) override;
  Result<std::string> LookPath(std::string_view file) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> paths_;
  std::vector<Call> calls_;
};

}  // namespace kestrova::lib::proc

#endif  // KESTROVA_LIB_PROC_FAKE_RUNNER_H_
