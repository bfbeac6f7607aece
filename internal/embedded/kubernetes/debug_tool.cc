// debug_pod: an ephemeral container added to a running pod, as kubectl
// debug adds one, waited for until it runs, and optionally one command run
// in it. The container cannot be taken back; every text after the update
// says so.
#include <sys/random.h>

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/podexec.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace json = lib::json;
namespace kube = lib::kube;
using base::Quote;
using base::Result;
using view::Member;
using view::Text;

// Puts a debug container into a live pod and reports how that went. debugPod reads the pod, checks
// the target against it, appends one entry to its ephemeral container list and writes the whole
// pod back through a subresource. It then hands over to waitForEphemeralContainer, which polls the
// pod, and runs the optional command only once the container is running. The target check has to
// come before the write, since a failure after it leaves the container in place. Calls share no
// state beyond the provider captured at registration.
constexpr std::string_view kDefaultDebugImage = "busybox:1.36";
constexpr int64_t kDefaultDebugWaitSeconds = 30;
constexpr std::chrono::seconds kDebugPoll{1};
constexpr std::chrono::seconds kDebugExecLimit{60};
// Stands in for an exit code when the command ran into kDebugExecLimit and left none; the
// coreutils timeout command uses the same number.
constexpr int kTimedOutExitCode = 124;

// Four random bytes become eight lower-case hex digits: 0a ff 00 1c gives debugger-0aff001c. A
// fresh name is needed for each call, because earlier debug containers stay in the pod and
// Kubernetes refuses two containers of the same name.
std::string generateDebugName() {
  unsigned char b[4];
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b))
    return fmt::format("debugger-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  // Reached when getrandom fails or returns too few bytes. The remainder has at most eight digits
  // and no padding, so a clock value ending in 00000042 gives debugger-42.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("debugger-{}", ns % 100000000);
}

// "running", or why the container is not.
Result<std::string> waitForEphemeralContainer(const base::Context& ctx, const Conn& c,
                                              const std::string& ns, const std::string& pod,
                                              std::chrono::seconds wait,
                                              const std::string& container) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Kept across polls, so the deadline message can give the latest waiting reason seen, or this
  // text if there was none.
  std::string last = "no status reported yet";
  for (;;) {
    // A failed read ends the wait at once; it is not retried until the deadline.
    Result<json::Value> got = c.cs->Pods(ns).Get(ctx, pod);
    if (!got) return base::Fail(base::Wrap(got.error(), "could not re-read the pod"));
    for (const json::Value& st : Member(Member(*got, "status"), "ephemeralContainerStatuses")) {
      // The pod may list debug containers from earlier calls, and their state must not be taken
      // for this one's.
      if (Text(st, "name") != container) continue;
      const json::Value& state = Member(st, "state");
      if (state.contains("running")) return std::string("running");
      // Final, since Kubernetes does not restart ephemeral containers: further polling could not
      // turn this into running.
      if (state.contains("terminated")) {
        const json::Value& t = Member(state, "terminated");
        return base::Fail(fmt::format("it terminated immediately (reason {}, exit code {})",
                                      Quote(Text(t, "reason")),
                                      static_cast<int64_t>(view::Number(t, "exitCode"))));
      }
      // Not an error yet, because the kubelet retries an image pull. The reason is only remembered
      // and the loop goes on.
      if (state.contains("waiting")) {
        const json::Value& w = Member(state, "waiting");
        last = fmt::format("waiting: {} ({})", Text(w, "reason"), Text(w, "message"));
      }
    }
    // Tested after the read, so the pod is looked at at least once. With a wait of 1s there is one
    // read at the start and normally one more about a second later.
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Fail(fmt::format("it did not reach Running within {} \u2014 {}",
                                    base::FormatDuration(wait), last));
    if (ctx.WaitFor(kDebugPoll)) return base::Fail(*ctx.Err());
  }
}

Result<mcp::CallToolResult> debugPod(KubernetesProvider& p, const base::Context& ctx,
                                     const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  // conn holds a share of the connection for the whole call; c is only a reference into it.
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> conn, ConnFromArgs(p, a));
  const Conn& c = *conn;
  // This one read serves both the target check and the update below, which sends the same object
  // back with its resourceVersion.
  Result<json::Value> pod = c.cs->Pods(ns).Get(ctx, name);
  if (!pod)
    return ErrorResult(fmt::format("failed to get pod {}/{}: {}", ns, name, pod.error().Message()));

  // Absent and empty mean the same from here on: no check, and no targetContainerName in the
  // request.
  const std::string target = OptionalString(a, "target").value_or("");
  if (!target.empty()) {
    std::vector<std::string> names;
    // Ephemeral containers are not searched, so an earlier debug container is refused as a target.
    for (const char* list : {"initContainers", "containers"})
      for (const json::Value& ct : Member(Member(*pod, "spec"), list))
        names.push_back(Text(ct, "name"));
    if (std::find(names.begin(), names.end(), target) == names.end())
      return ErrorResult(
          fmt::format("pod {}/{} has no container {} (containers: {}); a debug container targeting "
                      "a missing one never starts",
                      ns, name, Quote(target), ListText(names)));
  }
  const std::string container = generateDebugName();
  const std::string image = OptionalString(a, "image").value_or(std::string(kDefaultDebugImage));
  // The sleep keeps the container alive for a later exec. It also means the image has to provide
  // sh and a sleep that accepts infinity.
  json::Value debug = {{"name", container},
                       {"image", image},
                       {"imagePullPolicy", "IfNotPresent"},
                       {"terminationMessagePolicy", "File"},
                       {"command", {"sh", "-c", "sleep infinity"}}};
  if (!target.empty()) debug["targetContainerName"] = target;
  json::Value updated = *pod;
  json::Value& spec = updated["spec"];
  // push_back needs an array, and a pod that never had a debug container may lack the list.
  // Existing entries are kept, as the API does not allow them to be removed or changed.
  if (!spec.contains("ephemeralContainers") || !spec["ephemeralContainers"].is_array())
    spec["ephemeralContainers"] = json::Value::array();
  spec["ephemeralContainers"].push_back(debug);
  // Kubernetes accepts new ephemeral containers only through this subresource, not through an
  // ordinary pod update.
  Result<json::Value> put = c.client->Update(ctx,
                                             {.gvr = {.version = "v1", .resource = "pods"},
                                              .namespace_ = ns,
                                              .name = name,
                                              .subresource = "ephemeralcontainers"},
                                             updated);
  if (!put)
    return ErrorResult(fmt::format("failed to add a debug container to {}/{}: {}", ns, name,
                                   put.error().Message()));

  int64_t wait = Integer(a, "wait_seconds").value_or(kDefaultDebugWaitSeconds);
  // Zero and negative waits fall back to 30 seconds; 1 is the shortest wait honoured.
  if (wait < 1) wait = kDefaultDebugWaitSeconds;
  Result<std::string> state =
      waitForEphemeralContainer(ctx, c, ns, name, std::chrono::seconds(wait), container);
  if (!state)
    return ErrorResult(
        fmt::format("debug container {} was added to {}/{} but {}. It cannot be removed; check "
                    "`get_pod` for its "
                    "status (image pull failures show up here).",
                    container, ns, name, state.error().Message()));
  json::Value out = {{"pod", ns + "/" + name},
                     {"container", container},
                     {"image", image},
                     {"target", target},
                     {"state", *state},
                     {"note", fmt::format("Ephemeral container {} is running in {}/{}. It cannot "
                                          "be removed and will live until the pod is replaced.",
                                          container, ns, name)}};
  std::vector<std::string> command = StringList(a, "command");
  // Without a command the result has no exec key at all.
  if (command.empty()) return JsonResult(out);

  // The container is named explicitly so that the command runs in the new one and not in one of
  // the pod's own.
  PodCommandResult r =
      RunPodCommand(ctx, *c.client,
                    {.namespace_ = ns,
                     .pod = name,
                     .options = {.command = std::move(command), .container = container},
                     .limit = kDebugExecLimit});
  int code = 0;
  // A code from the command wins over everything else, and a non-zero one is still a successful
  // tool result: exit 4 is returned as exit_code 4.
  if (r.code) {
    code = *r.code;
  } else if (r.timed_out) {
    code = kTimedOutExitCode;
  } else {
    // Neither a code nor a timeout: the command has no outcome to report, yet the container goes
    // on running, so the message names it.
    return ErrorResult(
        fmt::format("debug container {} is running in {}/{} but the command failed: {}", container,
                    ns, name, r.code.error().Message()));
  }
  // timed_out is given next to the code, so a command that itself exits with 124 can be told from
  // one cut off by the limit.
  out["exec"] = {{"exit_code", code},
                 {"stderr", r.err.Text()},
                 {"stdout", r.out.Text()},
                 {"timed_out", r.timed_out}};
  return JsonResult(out);
}

}  // namespace

// The tool keeps a reference to p, which therefore has to outlive the registration.
void RegisterDebugPodTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "debug_pod",
           .Description = "Attach an ephemeral debug container to a running pod (the `kubectl "
                          "debug` path) and optionally run a command "
                          "in it. Use this when the target image has no shell or tools. An "
                          "ephemeral container cannot be removed \u2014 "
                          "it lives until the pod does.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"namespace", Prop("string", "Namespace of the pod")},
                     {"name", Prop("string", "Name of the pod to attach to")},
                     {"image", Prop("string", fmt::format("Debug container image (default: {})",
                                                          kDefaultDebugImage))},
                     {"target", Prop("string",
                                     "Existing container to share a process namespace with, so its "
                                     "processes are visible (optional)")},
                     {"command",
                      StringArrayProp(
                          "Command to run in the debug container once it is running (optional)")},
                     {"wait_seconds",
                      Prop("integer",
                           fmt::format("How long to wait for the container to start (default: {})",
                                       kDefaultDebugWaitSeconds))},
                 })["properties"])},
                {"required", {"namespace", "name"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return debugPod(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 // Built from the arguments alone, without looking at the pod, so a target that
                 // does not exist is still shown here and refused only on execution.
                 std::string text = fmt::format(
                     "Attach an ephemeral debug container ({}) to pod {}/{}",
                     OptionalString(a, "image").value_or(std::string(kDefaultDebugImage)),
                     OptionalString(a, "namespace").value_or(""),
                     OptionalString(a, "name").value_or(""));
                 if (auto target = OptionalString(a, "target"))
                   text += fmt::format(", sharing the process namespace of container {}", *target);
                 return text + " \u2014 this cannot be undone without replacing the pod";
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
