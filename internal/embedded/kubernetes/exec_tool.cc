// exec_in_pod: one command in a container, its standard input given whole,
// each output stream kept to a cap, and a time limit whose passing is a
// result (exit code 124) rather than a failure.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/podexec.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace json = lib::json;
using base::Result;

constexpr int64_t kDefaultExecSeconds = 60;
// What a command killed by its time limit reports, as timeout(1) does.
constexpr int kTimedOutExitCode = 124;

Result<mcp::CallToolResult> execInPod(KubernetesProvider& p, const base::Context& ctx,
                                      const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::vector<std::string> command, RequireStringList(a, "command"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn, ConnFromArgs(p, a));
  const std::string input = OptionalString(a, "stdin").value_or("");
  const bool tty = Flag(a, "tty");
  int64_t seconds = Integer(a, "timeout_seconds").value_or(kDefaultExecSeconds);
  if (seconds < 1) seconds = kDefaultExecSeconds;

  PodCommandResult r =
      RunPodCommand(ctx, *conn->client,
                    {.namespace_ = ns,
                     .pod = name,
                     .options = {.command = std::move(command),
                                 .container = OptionalString(a, "container").value_or(""),
                                 .stdout_ = true,
                                 .stderr_ = !tty,
                                 .tty = tty},
                     .input = input.empty() ? std::nullopt : std::optional<std::string>(input),
                     .limit = std::chrono::seconds(seconds)});
  json::Value out = {{"exit_code", 0},
                     {"stderr", r.err.Text()},
                     {"stdout", r.out.Text()},
                     {"timed_out", r.timed_out}};
  if (r.code) {
    out["exit_code"] = *r.code;
  } else if (r.timed_out) {
    out["exit_code"] = kTimedOutExitCode;
    out["error"] = fmt::format("command did not finish within {}s", seconds);
  } else {
    return ErrorResult("exec failed: " + r.code.error().Message());
  }
  return JsonResult(out);
}

}  // namespace

void RegisterExecTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "exec_in_pod",
           .Description = "Execute a command inside a running pod. Returns {stdout, stderr, "
                          "exit_code, timed_out} \u2014 always "
                          "check exit_code, a non-zero exit is reported as a successful call with "
                          "a non-zero code.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"namespace", Prop("string", "Namespace of the pod")},
                     {"name", Prop("string", "Name of the pod")},
                     {"container",
                      Prop("string", "Container name (optional, defaults to first container)")},
                     {"command", StringArrayProp("Command to execute")},
                     {"stdin", Prop("string", "Data to write to the command's stdin (optional)")},
                     {"tty",
                      Prop("boolean",
                           "Allocate a TTY; stderr is then multiplexed into stdout (optional)")},
                     {"timeout_seconds",
                      Prop("integer",
                           fmt::format("Kill the command after this many seconds (default: {})",
                                       kDefaultExecSeconds))},
                 })["properties"])},
                {"required", {"namespace", "name", "command"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return execInPod(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Execute {} in pod {}/{}", ListText(StringList(a, "command")),
                                    PreviewText(a, "namespace"), PreviewText(a, "name"));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
