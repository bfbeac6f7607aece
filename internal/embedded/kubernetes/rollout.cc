// Rollout tools as `kubectl rollout` works: status judged on evidence (the
// generation observed first, then the workload's own criteria), history,
// undo, and pause/resume of a Deployment through a two-way patch.
#include <atomic>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/duration.h"
#include "lib/kube/rollout.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Fail;
using base::Result;

namespace {

// Used when timeout_seconds is missing, zero or negative, and also printed in the schema text and
// the preview, so changing it here keeps all of them in step.
constexpr int64_t kDefaultRolloutWaitSeconds = 300;
constexpr std::string_view kRolloutKinds = "Deployment, StatefulSet and DaemonSet";
// Held as a plain nanosecond count, 2,000,000,000 for two seconds, because an atomic integer can
// be changed while a status call is polling on another thread.
std::atomic<int64_t> poll_interval_ns{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

// The outcome marks of a progress text; they never reach the agent.
const std::string kDoneMark("\0done\0", 6);
// The length must be passed because the text starts with a NUL byte; built from the bare literal
// the string would be empty, and an empty mark matches every text in startsWith. The eight are two
// NULs plus the six letters of failed. The NULs also keep a viewer's ordinary message from being
// taken for a mark.
const std::string kFailedMark("\0failed\0", 8);

// ObjectSchema builds a whole schema, but only its properties are kept, so that withTarget can add
// more before KubeSchema wraps the result.
Json targetProps() {
  return ObjectSchema(
      {{"group", Prop("string", "API group (optional disambiguator, empty for core resources)")},
       {"version",
        Prop("string",
             "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)")},
       {"resource", Prop("string",
                         "Resource type \u2014 plural (pods), singular (pod), short name (po), "
                         "Kind (Deployment) "
                         "or resource.group (deployments.apps)")},
       {"namespace", Prop("string", "Namespace of the workload")},
       {"name", Prop("string", "Name of the workload")}})["properties"];
}
// Extra properties go in after the target ones, which is also the order agents see them in. A key
// that repeats a target property would replace its definition.
Json withTarget(std::initializer_list<std::pair<std::string, Json>> more) {
  Json p = targetProps();
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

// PreviewTarget also fills ns, so it has to run in a statement of its own before ObjectRef reads
// ns; inside one expression the order would not be guaranteed. A missing name shows as <name>,
// because previews run on unchecked arguments.
std::string previewTarget(const Json& a) {
  std::string ns;
  std::string resource = PreviewTarget(a, &ns);
  return resource + " " + ObjectRef(ns, OptionalString(a, "name").value_or("<name>"));
}

std::string workload(const RolloutTarget& t) { return t.kind + " " + t.Ref(); }

// The type name of a decoded JSON value: "string", "bool", "float64", …
std::string goType(const json::Value& v) {
  // Numbers have a single answer here because RolloutProgress asks only after ruling out integers.
  // A value of 1.5 thus gives float64, and a quoted "7" gives string.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

// A text shorter than the mark, even an empty one, is simply unequal: compare shortens the range
// to what is there and does not throw at position 0.
bool startsWith(const std::string& s, const std::string& mark) {
  return s.compare(0, mark.size(), mark) == 0;
}
// With nothing but whitespace both searches find nothing, and the early empty result avoids
// calling substr with an invalid start. For " ok\n" b is 1 and e is 2, which keeps two characters.
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads the workload, fixes the generation to wait for, then repeats judge, sleep and re-read
// until RolloutProgress marks an end, the deadline passes or a read fails. Only a marked
// completion gives a JSON result with done=true; every other way out is an error result.
Result<mcp::CallToolResult> rolloutStatus(KubernetesProvider& p, const base::Context& call_ctx,
                                          const Json& a) {
  ASSIGN_OR_REFUSE(RolloutTarget t, ResolveRolloutTarget(p, a));
  // Checked before any waiting starts, so an unsupported kind is answered at once and not after a
  // timeout. The group goes in with the kind because a custom resource may reuse a name such as
  // Deployment.
  Result<kube::RolloutKind> kind =
      kube::RolloutKindFor(t.gvr.group, t.kind, kube::RolloutOp::kStatus);
  if (!kind)
    return ErrorResult(
        fmt::format("rollout_status is not available for {}: kubectl implements a rollout status "
                    "viewer only for {} ({})",
                    t.kind, kRolloutKinds, kind.error().Message()));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  int64_t seconds = Integer(a, "timeout_seconds").value_or(kDefaultRolloutWaitSeconds);
  // Zero or a negative value would otherwise expire immediately and report a timeout before the
  // rollout was really looked at.
  if (seconds <= 0) seconds = kDefaultRolloutWaitSeconds;
  // Held below what a steady-clock deadline can add without overflow.
  seconds = std::min<int64_t>(seconds, int64_t(100) * 365 * 24 * 3600);
  // The cap comes to 3,153,600,000 seconds, or about 3.15e18 nanoseconds. A signed 64-bit count
  // holds about 9.22e18, so there is still room to add the clock's current reading.
  const std::chrono::seconds timeout(seconds);
  // One deadline covers the first read, the sleeps and the re-reads, as all of them use this ctx.
  // The target was resolved earlier and does not count against it.
  base::ScopedContext scoped(base::WithTimeout(call_ctx, timeout));
  const base::Context& ctx = scoped.ctx();
  const kube::Target target{.gvr = t.gvr, .namespace_ = t.ns, .name = t.name};
  Result<json::Value> obj = c->client->Get(ctx, target);
  if (!obj)
    return ErrorResult(
        fmt::format("failed to get {} {}: {}", t.gvr.resource, t.Ref(), obj.error().Message()));
  // The goal is set once, from the caller or from the first read, and does not move if someone
  // edits the spec during the wait. If for_generation is 7 while the object is still at 6, the
  // loop waits for the spec to reach 7 as well.
  int64_t wanted = Integer(a, "for_generation").value_or(0);
  if (wanted < 1) wanted = kube::MetaOf(*obj).generation;
  // Carries the last progress text, so the caller learns what the rollout was stuck on. It is
  // trimmed because it ends the sentence and viewer messages may end in a newline.
  const auto timedOut = [&](const std::string& last) {
    return ErrorResult(
        fmt::format("timed out after {} waiting for {} to reach generation {}; last observed: {}",
                    base::FormatDuration(timeout), workload(t), wanted, trimmed(last)));
  };
  for (;;) {
    // Judging comes before sleeping, so a rollout that is already finished returns without waiting
    // for a poll interval.
    const std::string text = RolloutProgress(*kind, *obj, wanted);
    if (startsWith(text, kDoneMark))
      return JsonResult(json::Value{{"done", true},
                                    {"message", text.substr(kDoneMark.size())},
                                    {"timed_out", false},
                                    {"workload", workload(t)}});
    // A failure is final: polling on would only hide the reason behind a later timeout.
    if (startsWith(text, kFailedMark))
      return ErrorResult(
          fmt::format("rollout of {} failed: {}", workload(t), text.substr(kFailedMark.size())));
    // A true result means that ctx ended during the sleep. The interval is loaded anew on each
    // pass, so a change takes effect from the next sleep.
    if (ctx.WaitFor(std::chrono::nanoseconds(poll_interval_ns.load()))) return timedOut(text);
    obj = c->client->Get(ctx, target);
    if (!obj) {
      // A read cut off by the deadline is reported as the timeout it is, with the last known
      // progress. Any other read error ends the wait at once, without a retry.
      if (ctx.Done()) return timedOut(text);
      return ErrorResult(fmt::format("failed to re-read {} {}: {}", t.gvr.resource, t.Ref(),
                                     obj.error().Message()));
    }
  }
}

Result<mcp::CallToolResult> rolloutHistory(KubernetesProvider& p, const base::Context& ctx,
                                           const Json& a) {
  ASSIGN_OR_REFUSE(RolloutTarget t, ResolveRolloutTarget(p, a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  Result<kube::RolloutKind> kind =
      kube::RolloutKindFor(t.gvr.group, t.kind, kube::RolloutOp::kHistory);
  if (!kind)
    return ErrorResult(
        fmt::format("rollout_history is not available for {}: kubectl records revision history "
                    "only for {} ({})",
                    t.kind, kRolloutKinds, kind.error().Message()));
  // A missing revision is passed as 0, which asks for the summary table instead of one revision's
  // pod template.
  Result<std::string> view =
      kube::RolloutHistory(ctx, *c->cs, *kind, t.ns, t.name, Integer(a, "revision").value_or(0));
  if (!view)
    return ErrorResult(fmt::format("failed to read rollout history for {}: {}", workload(t),
                                   view.error().Message()));
  return TextResult(*view);
}

Result<mcp::CallToolResult> rolloutUndo(KubernetesProvider& p, const base::Context& ctx,
                                        const Json& a) {
  ASSIGN_OR_REFUSE(RolloutTarget t, ResolveRolloutTarget(p, a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // Support is asked for per operation, here for rollback, so a kind accepted by status or history
  // is not assumed to be one that can be rolled back.
  Result<kube::RolloutKind> kind =
      kube::RolloutKindFor(t.gvr.group, t.kind, kube::RolloutOp::kRollback);
  if (!kind)
    return ErrorResult(
        fmt::format("rollout_undo is not available for {}: kubectl can roll back only {} ({})",
                    t.kind, kRolloutKinds, kind.error().Message()));
  const bool dry_run = Flag(a, "dry_run");
  // A missing to_revision becomes 0, meaning the revision before the current one. The dry_run flag
  // is handed down with the request, so the same path serves a trial and a real rollback.
  Result<std::string> done = kube::RolloutUndo(ctx, *c->cs, *kind, t.ns, t.name,
                                               Integer(a, "to_revision").value_or(0), dry_run);
  if (!done)
    return ErrorResult(
        fmt::format("failed to roll back {}: {}", workload(t), done.error().Message()));
  return TextResult(fmt::format("{}: {}", workload(t), *done));
}

// Starts with its own space, so callers can append it without checking whether a context was
// given.
std::string contextPart(const Json& a) {
  std::string kc = kubeclient::KubeContextFromArgs(a);
  return kc.empty() ? "" : " on context " + kc;
}

// With resource deployments, namespace shop, name web, to_revision 3 and context prod this reads
// "Roll deployments shop/web back to revision 3 on context prod". A missing to_revision counts as
// 0 and names the previous revision instead.
std::string undoPreview(const Json& a) {
  const int64_t to = Integer(a, "to_revision").value_or(0);
  std::string out = to < 1 ? fmt::format("Roll {} back to the previous revision", previewTarget(a))
                           : fmt::format("Roll {} back to revision {}", previewTarget(a), to);
  out += contextPart(a);
  if (Flag(a, "dry_run")) out += " (server-side dry run, nothing persisted)";
  return out;
}

}  // namespace

// Changes the interval for the whole process, not for one provider, so a test that sets it also
// affects the status calls of later tests in the same run.
void SetRolloutPollForTest(std::chrono::nanoseconds interval) {
  poll_interval_ns = interval.count();
}

std::string RolloutTarget::Ref() const { return ObjectRef(ns, name); }

// Turns loose arguments into a resolved resource plus the namespace to use. Group and version are
// optional and passed as empty text when missing, which leaves the choice to the resolver.
Result<ArgTarget> ResolveNamespacedTarget(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_RETURN(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_RETURN(Resolved r, ResolveTargetFor(p, kubeclient::KubeContextFromArgs(a), resource,
                                                OptionalString(a, "group").value_or(""),
                                                OptionalString(a, "version").value_or("")));
  // A namespace given for a cluster-scoped kind is dropped, not refused. For a namespaced kind a
  // missing one is an error, because falling back to some default could act on the wrong object.
  std::string ns = r.namespaced ? OptionalString(a, "namespace").value_or("") : "";
  if (r.namespaced && ns.empty())
    return Fail(fmt::format("{} is namespaced: argument namespace is required", r.gvr.resource));
  return ArgTarget{.resolved = r, .ns = ns};
}

// Adds the Kind to what ResolveNamespacedTarget finds. Callers may write a plural, a short name or
// a Kind, but RolloutKindFor and the messages need the real Kind, so it is looked up from the
// resolved resource.
Result<RolloutTarget> ResolveRolloutTarget(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_RETURN(std::string name, RequireText(a, "name"));
  const std::string kc = kubeclient::KubeContextFromArgs(a);
  ASSIGN_OR_RETURN(ArgTarget t, ResolveNamespacedTarget(p, a));
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, p.ConnFor(kc));
  // Runs under a background context, so neither the caller's cancellation nor the timeout that
  // rolloutStatus sets later applies to this lookup.
  Result<kube::GroupVersionKind> gvk =
      c->mapper->KindFor(base::Context::Background(), t.resolved.gvr);
  if (!gvk)
    return Fail(base::Error::Wrap(
        gvk.error(), "could not resolve kind for " + kube::ResourceText(t.resolved.gvr)));
  return RolloutTarget{.gvr = t.resolved.gvr, .ns = t.ns, .name = name, .kind = gvk->kind};
}

// Judges one snapshot of the object and does no I/O, which leaves timing and re-reading to the
// loop in rolloutStatus. With wanted at 7, a spec at generation 6 waits, a spec at 7 whose status
// has observed 6 waits as well, and only an observed 7 lets the workload's own criteria decide.
// The result starts with a mark when the rollout is over; a text without a mark means keep
// polling.
std::string RolloutProgress(kube::RolloutKind kind, const json::Value& obj, int64_t wanted) {
  const int64_t generation = kube::MetaOf(obj).generation;
  if (generation < wanted)
    return fmt::format(
        "Waiting for generation {} to reach the API server (spec is still at generation {})...",
        wanted, generation);
  // A new workload may have no status yet. It then counts as having observed generation 0, which
  // keeps any goal of 1 or more waiting.
  int64_t observed = 0;
  if (obj.contains("status") && obj["status"].is_object() &&
      obj["status"].contains("observedGeneration")) {
    const json::Value& o = obj["status"]["observedGeneration"];
    // An unreadable value gives a waiting text and not a failure, so the next read can still put
    // it right. If it stays unreadable, this text ends up in the timeout message.
    if (!o.is_number_integer())
      return fmt::format(
          "Waiting for a readable status.observedGeneration (.status.observedGeneration accessor "
          "error: {} is of the type {}, expected int64)...",
          o.dump(), goType(o));
    observed = o.get<int64_t>();
  }
  // Until the controller has seen the wanted generation, the replica counts in status still
  // describe the previous spec. Judging them now could report the old, finished rollout as the new
  // one.
  if (observed < wanted)
    return fmt::format(
        "Waiting for generation {} to be observed by the controller (observedGeneration is {})...",
        wanted, observed);
  Result<kube::RolloutState> s = kube::RolloutStatus(kind, obj);
  // An error here is the viewer's verdict that the rollout cannot succeed, so it is marked as
  // failed and ends the loop.
  if (!s) return kFailedMark + s.error().Message();
  return s->done ? kDoneMark + s->message : s->message;
}

// The Execute callbacks keep a reference to p, so the provider has to outlive the registered
// tools. The Preview callbacks take only the arguments and can run without a connection.
void RegisterRolloutTools(KubernetesProvider& p) {
  // Pause and resume work on Deployments alone, so their schema offers no group, version or
  // resource to choose.
  const Json ns_name =
      ObjectSchema({{"namespace", Prop("string", "Namespace of the deployment")},
                    {"name", Prop("string", "Name of the deployment")}})["properties"];
  RegisterTools(
      p,
      {
          {.Name = "rollout_status",
           .Description = "Wait for a rollout to finish and report the outcome, the way `kubectl "
                          "rollout status` does. Supported kinds: Deployment, "
                          "StatefulSet and DaemonSet. The wait is on evidence, not elapsed time: "
                          "the tool records the object's metadata.generation when "
                          "it is called and refuses to finish until status.observedGeneration has "
                          "caught up to it and the workload's own completion "
                          "criteria are met. If you have just triggered a rollout and want to be "
                          "certain this call cannot be satisfied by the state that "
                          "preceded it, pass for_generation. A timeout is reported as a failure, "
                          "never as a completed rollout. A finished rollout returns "
                          "a structured result carrying done=true, timed_out=false and the "
                          "viewer's message; branch on done rather than on the result's "
                          "type.",
           .InputSchema = KubeSchema(
               withTarget(
                   {{"for_generation",
                     Prop("integer",
                          "Wait specifically for this metadata.generation to be observed "
                          "and rolled out (optional). Omit to wait for whatever generation "
                          "is current when the call starts.")},
                    {"timeout_seconds",
                     Prop("integer",
                          fmt::format("How long to wait before failing (optional, default {})",
                                      kDefaultRolloutWaitSeconds))}}),
               {"resource", "name"}),
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return rolloutStatus(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 return fmt::format(
                     "Wait for the rollout of {} to finish (timeout {}s)", previewTarget(a),
                     Integer(a, "timeout_seconds").value_or(kDefaultRolloutWaitSeconds));
               }},
          {.Name = "rollout_history",
           .Description = "List a workload's revision history with each revision's change-cause, "
                          "the way `kubectl rollout history` does. "
                          "Supported kinds: Deployment, StatefulSet and DaemonSet. Pass revision "
                          "to print that revision's pod template instead of "
                          "the summary table.",
           .InputSchema = KubeSchema(
               withTarget({{"revision", Prop("integer",
                                             "Show this revision's pod template instead of "
                                             "the summary table (optional)")}}),
               {"resource", "name"}),
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return rolloutHistory(p, ctx, a); },
           .Preview =
               [](const Json& a) { return "Show the rollout history of " + previewTarget(a); }},
          {.Name = "rollout_undo",
           .Description = "Roll a workload back to a previous revision, the way `kubectl rollout "
                          "undo` does. Supported kinds: Deployment, "
                          "StatefulSet and DaemonSet. Call rollout_history first to see which "
                          "revisions exist; to_revision=0 (the default) "
                          "means the immediately previous one.",
           .InputSchema = KubeSchema(
               withTarget(
                   {{"to_revision",
                     Prop(
                         "integer",
                         "Revision to roll back to (optional, default 0 = the previous revision)")},
                    {"dry_run",
                     Prop("boolean",
                          "Send the rollback as a server-side dry run; nothing is persisted "
                          "(optional, default false)")}}),
               {"resource", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return rolloutUndo(p, ctx, a); },
           .Preview = undoPreview},
          {.Name = "rollout_pause",
           .Description = "Pause a Deployment's rollout so further spec edits do not trigger one, "
                          "the way `kubectl rollout pause` does. Only "
                          "Deployments can be paused. A paused Deployment cannot be restarted or "
                          "rolled back until rollout_resume runs.",
           .InputSchema = KubeSchema(ns_name, {"namespace", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return PauseDeploymentTool(p, ctx, a, true); },
           .Preview =
               [](const Json& a) {
                 // Pause and resume share one preview and one implementation. They differ only in
                 // this wording and in the flag passed to PauseDeploymentTool, and the two must
                 // agree for the user to confirm what really happens.
                 return RolloutPausePreview("Pause the rollout of deployment", a);
               }},
          {.Name = "rollout_resume",
           .Description = "Resume a paused Deployment, letting the accumulated spec changes roll "
                          "out, the way `kubectl rollout resume` does. "
                          "Only Deployments can be paused or resumed.",
           .InputSchema = KubeSchema(ns_name, {"namespace", "name"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return PauseDeploymentTool(p, ctx, a, false); },
           .Preview =
               [](const Json& a) {
                 return RolloutPausePreview("Resume the rollout of deployment", a);
               }},
      });
}

// The lead must end with the word deployment, since the object's reference follows directly. For
// namespace shop, name web and context prod the result is "Pause the rollout of deployment
// shop/web on context prod".
std::string RolloutPausePreview(std::string_view lead, const Json& a) {
  return fmt::format("{} {}{}", lead,
                     ObjectRef(OptionalString(a, "namespace").value_or(""),
                               OptionalString(a, "name").value_or("<name>")),
                     contextPart(a));
}

// Reads the Deployment, changes the copy in memory and sends just the difference as a patch. No
// kind is resolved first, because the typed Deployments client already fixes the resource.
Result<mcp::CallToolResult> PauseDeploymentTool(KubernetesProvider& p, const base::Context& ctx,
                                                const Json& a, bool pause) {
  // The messages below form the past tense by adding a d, giving paused and resumed, so a new verb
  // here has to fit that pattern.
  const std::string_view verb = pause ? "pause" : "resume";
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string ref = ObjectRef(ns, name);
  Result<json::Value> d = c->cs->Deployments(ns).Get(ctx, name);
  if (!d)
    return ErrorResult(fmt::format("failed to get deployment {}: {}", ref, d.error().Message()));
  // Both sides of the diff come from the same read, so it contains what the pause or resume
  // changed and not what others did in between.
  const json::Value before = kube::DeploymentAsTyped(*d);
  Result<json::Value> after = pause ? kube::PauseDeployment(*d) : kube::ResumeDeployment(*d);
  // The helper's message continues the sentence that starts with the deployment's name, so it is
  // joined with a space and no colon.
  if (!after) return ErrorResult(fmt::format("deployment {} {}", ref, after.error().Message()));
  const std::string patch = kube::TwoWayMergePatch(before, *after);
  // No difference means that the Deployment is already in the requested state. This is reported as
  // an error and nothing is sent.
  if (patch.empty() || patch == "{}")
    return ErrorResult(fmt::format("deployment {} is already {}d", ref, verb));
  // The patch names only the changed fields, so edits that others make to the rest of the object
  // between the read and this call are kept. The field manager records the change under the
  // default name.
  Result<json::Value> done =
      c->cs->Deployments(ns).Patch(ctx, name, kube::PatchType::kStrategicMerge, patch,
                                   {.field_manager = std::string(kDefaultFieldManager)});
  if (!done)
    return ErrorResult(
        fmt::format("failed to {} deployment {}: {}", verb, ref, done.error().Message()));
  return TextResult(fmt::format("Deployment {} {}d.", ref, verb));
}

}  // namespace kestrova::embedded::kubernetes
