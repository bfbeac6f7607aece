// What the tools that run commands in containers share (exec_in_pod, the
// debug container's exec, the copy tools): output held to a cap whose
// overflow is read and counted, and one run of a command with a deadline.
#ifndef KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PODEXEC_H_
#define KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PODEXEC_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/kube/client.h"
#include "lib/kube/exec.h"

namespace kestrova::embedded::kubernetes {

namespace base = ::kestrova::lib::base;

// Each output stream of a command is kept up to this much; the rest is
// read and counted, never held.
inline constexpr size_t kMaxExecStreamBytes = 1 << 20;

// An output stream kept to `cap` bytes, the overflow counted.
class CappedText {
 public:
  CappedText() = default;
  explicit CappedText(size_t cap) : cap_(cap) {}
  void Append(std::string_view data) {
    size_t take = std::min(data.size(), cap_ - kept_.size());
    kept_.append(data.substr(0, take));
    dropped_ += static_cast<int64_t>(data.size() - take);
  }
  int64_t Dropped() const { return dropped_; }
  // The kept text, ended by "[truncated N bytes]" (on a line of its own)
  // when anything was dropped.
  std::string Text() const;

 private:
  size_t cap_ = kMaxExecStreamBytes;
  std::string kept_;
  int64_t dropped_ = 0;
};

struct PodCommand {
  std::string namespace_;
  std::string pod;
  lib::kube::ExecOptions options;
  std::optional<std::string> input;  // standard input, when given
  std::chrono::seconds limit{60};
};

struct PodCommandResult {
  // The remote exit code, or the stream's failure (a deadline included).
  base::Result<int> code;
  // The limit passed before the command ended.
  bool timed_out = false;
  CappedText out;
  CappedText err;
};

// Runs the command with its limit as the deadline of a context derived from
// `ctx`.
PodCommandResult RunPodCommand(const base::Context& ctx, const lib::kube::Client& client,
                               const PodCommand& command);

}  // namespace kestrova::embedded::kubernetes

#endif  // KESTROVA_INTERNAL_EMBEDDED_KUBERNETES_PODEXEC_H_
