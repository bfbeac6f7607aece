/*
 * Runs one command in a pod under a time limit, feeding it optional input and collecting both
 * output streams in buffers that report how many bytes they dropped.
 */
#include "internal/embedded/kubernetes/podexec.h"

#include <fmt/core.h>

namespace kestrova::embedded::kubernetes {

std::string CappedText::Text() const {
  if (dropped_ == 0) return kept_;
  std::string out = kept_;
  // Puts the marker on its own line, without a leading blank line when nothing was kept.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("[truncated {} bytes]", dropped_);
  return out;
}

PodCommandResult RunPodCommand(const base::Context& ctx, const lib::kube::Client& client,
                               const PodCommand& command) {
  PodCommandResult r{.code = 0};
  base::ScopedContext run(base::WithTimeout(ctx, command.limit));
  bool sent = false;
  lib::kube::ExecStreams streams{
      .in = [&](const base::Context&) -> base::Result<std::string> {
        // The input is handed over once; later calls, or a command without input, get an empty
        // string.
        if (sent || !command.input) return std::string();
        sent = true;
        return *command.input;
      },
      .out =
          [&](std::string_view d) {
            r.out.Append(d);
            return base::Ok();
          },
      .err =
          [&](std::string_view d) {
            r.err.Append(d);
            return base::Ok();
          },
  };
  lib::kube::ExecOptions options = command.options;
  options.stdin_ = command.input.has_value();
  r.code = lib::kube::Exec(run.ctx(), client, command.namespace_, command.pod, options, streams);
  std::optional<base::Error> err = run.ctx().Err();
  // Only an expired deadline counts; another context error leaves timed_out false.
  r.timed_out = err && err->Is(base::kDeadlineExceeded);
  return r;
}

}  // namespace kestrova::embedded::kubernetes
