// Job and cron-job tools: a CronJob run now as `kubectl create job
// --from=cronjob/...` runs it, its schedule suspended and resumed, and a
// Job's counts, conditions and pods.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

namespace {

constexpr std::string_view kInstantiate = "cronjob.kubernetes.io/instantiate";

struct NamespacedName {
  std::string ns, name;
};
Result<NamespacedName> namespacedName(const Json& a) {
  ASSIGN_OR_RETURN(std::string ns, RequireText(a, "namespace"));
  ASSIGN_OR_RETURN(std::string name, RequireText(a, "name"));
  return NamespacedName{.ns = ns, .name = name};
}

std::string targetOf(const Json& a) {
  return ObjectRef(OptionalString(a, "namespace").value_or(""),
                   OptionalString(a, "name").value_or("<name>"));
}
std::string contextPart(const Json& a) {
  std::string kc = kubeclient::KubeContextFromArgs(a);
  return kc.empty() ? "" : " on context " + kc;
}

Json schema(std::string_view what, std::string_view name_text,
            std::initializer_list<std::pair<std::string, Json>> more = {}) {
  Json props =
      ObjectSchema({{"namespace", Prop("string", fmt::format("Namespace of the {}", what))},
                    {"name", Prop("string", std::string(name_text))}})["properties"];
  for (const auto& [k, v] : more) props[k] = v;
  return {{"properties", kubeclient::WithKubeContext(std::move(props))},
          {"required", {"namespace", "name"}}};
}

// The Job `kubectl create job --from=cronjob/<name>` makes of a CronJob.
json::Value jobFrom(const json::Value& cj, const std::string& job_name) {
  const json::Value& tmpl = Member(Member(cj, "spec"), "jobTemplate");
  const json::Value& tmeta = Member(tmpl, "metadata");
  json::Value annotations = {{std::string(kInstantiate), "manual"}};
  if (const json::Value& a = Member(tmeta, "annotations"); a.is_object())
    for (auto it = a.begin(); it != a.end(); ++it) annotations[it.key()] = it.value();
  json::Value meta = {
      {"name", job_name},
      {"namespace", Text(Member(cj, "metadata"), "namespace")},
      {"annotations", annotations},
      {"ownerReferences", json::Value::array({{{"apiVersion", "batch/v1"},
                                               {"kind", "CronJob"},
                                               {"name", Text(Member(cj, "metadata"), "name")},
                                               {"uid", Text(Member(cj, "metadata"), "uid")},
                                               {"controller", true}}})}};
  if (const json::Value& l = Member(tmeta, "labels"); l.is_object() && !l.empty())
    meta["labels"] = l;
  json::Value job = {{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", std::move(meta)}};
  if (const json::Value& spec = Member(tmpl, "spec"); !spec.is_null()) job["spec"] = spec;
  return job;
}

Result<mcp::CallToolResult> triggerCronJob(KubernetesProvider& p, const base::Context& ctx,
                                           const Json& a) {
  ASSIGN_OR_REFUSE(NamespacedName t, namespacedName(a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string ref = ObjectRef(t.ns, t.name);
  Result<json::Value> cj = c->cs->CronJobs(t.ns).Get(ctx, t.name);
  if (!cj)
    return ErrorResult(fmt::format("failed to get cronjob {}: {}", ref, cj.error().Message()));
  std::string job_name = OptionalString(a, "job_name").value_or("");
  if (job_name.empty())
    job_name = fmt::format("{}-manual-{}", t.name,
                           std::chrono::duration_cast<std::chrono::seconds>(
                               base::SystemClock().Now().time_since_epoch())
                               .count());
  Result<json::Value> made = c->cs->Jobs(t.ns).Create(
      ctx, jobFrom(*cj, job_name), {.field_manager = std::string(kDefaultFieldManager)});
  if (!made)
    return ErrorResult(fmt::format("failed to create job {}/{} from cronjob {}: {}", t.ns, job_name,
                                   ref, made.error().Message()));
  return TextResult(
      fmt::format("Job {}/{} created from cronjob {}; call get_job_status to follow it.", t.ns,
                  Text(Member(*made, "metadata"), "name"), ref));
}

Result<mcp::CallToolResult> setCronJobSuspend(KubernetesProvider& p, const base::Context& ctx,
                                              const Json& a, bool suspend) {
  ASSIGN_OR_REFUSE(NamespacedName t, namespacedName(a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string ref = ObjectRef(t.ns, t.name);
  Result<json::Value> cj = c->cs->CronJobs(t.ns).Get(ctx, t.name);
  if (!cj)
    return ErrorResult(fmt::format("failed to get cronjob {}: {}", ref, cj.error().Message()));
  // An unset suspend counts as neither state, so both writes go ahead.
  const json::Value& current = Member(Member(*cj, "spec"), "suspend");
  if (current.is_boolean() && current.get<bool>() == suspend)
    return ErrorResult(
        fmt::format("cronjob {} is already {}", ref, suspend ? "suspended" : "not suspended"));
  const std::string body =
      suspend ? R"({"spec":{"suspend":true}})" : R"({"spec":{"suspend":false}})";
  Result<json::Value> done =
      c->cs->CronJobs(t.ns).Patch(ctx, t.name, kube::PatchType::kStrategicMerge, body,
                                  {.field_manager = std::string(kDefaultFieldManager)});
  if (!done)
    return ErrorResult(fmt::format("failed to {} cronjob {}: {}", suspend ? "suspend" : "resume",
                                   ref, done.error().Message()));
  return TextResult(
      suspend ? fmt::format(
                    "CronJob {} suspended; it will schedule no new Jobs until resume_cronjob runs.",
                    ref)
              : fmt::format("CronJob {} resumed; missed occurrences are not backfilled.", ref));
}

Result<mcp::CallToolResult> getJobStatus(KubernetesProvider& p, const base::Context& ctx,
                                         const Json& a) {
  ASSIGN_OR_REFUSE(NamespacedName t, namespacedName(a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string ref = ObjectRef(t.ns, t.name);
  Result<json::Value> job = c->cs->Jobs(t.ns).Get(ctx, t.name);
  if (!job) return ErrorResult(fmt::format("failed to get job {}: {}", ref, job.error().Message()));
  const json::Value& spec = Member(*job, "spec");
  const json::Value& st = Member(*job, "status");
  json::Value conditions = json::Value::array();
  for (const json::Value& cond : Member(st, "conditions"))
    conditions.push_back({{"message", Text(cond, "message")},
                          {"reason", Text(cond, "reason")},
                          {"status", Text(cond, "status")},
                          {"type", Text(cond, "type")}});
  json::Value report = {{"active", view::Number(st, "active")},
                        {"conditions", std::move(conditions)},
                        {"failed", view::Number(st, "failed")},
                        {"name", Text(Member(*job, "metadata"), "name")},
                        {"namespace", Text(Member(*job, "metadata"), "namespace")},
                        {"succeeded", view::Number(st, "succeeded")}};
  if (const json::Value& n = Member(spec, "completions"); n.is_number()) report["completions"] = n;
  if (const json::Value& n = Member(spec, "backoffLimit"); n.is_number())
    report["backoffLimit"] = n;
  for (const char* key : {"startTime", "completionTime"})
    if (std::string at = Text(st, key); !at.empty()) report[key] = kube::LocalTimeText(at);
  Result<std::string> selector = kube::LabelSelectorText(Member(spec, "selector"));
  if (!selector)
    return ErrorResult(
        fmt::format("failed to read the selector of job {}: {}", ref, selector.error().Message()));
  Result<json::Value> pods = c->cs->Pods(t.ns).List(ctx, {.label_selector = *selector});
  if (!pods)
    return ErrorResult(
        fmt::format("failed to list the pods of job {}: {}", ref, pods.error().Message()));
  json::Value list = json::Value::array();
  for (const json::Value& pod : Member(*pods, "items")) {
    json::Value entry = {{"name", Text(Member(pod, "metadata"), "name")},
                         {"phase", Text(Member(pod, "status"), "phase")}};
    if (std::string reason = Text(Member(pod, "status"), "reason"); !reason.empty())
      entry["reason"] = reason;
    list.push_back(std::move(entry));
  }
  report["podsReturned"] = list.size();
  report["pods"] = std::move(list);
  return JsonResult(report);
}

std::string suspendPreview(std::string_view verb, std::string_view closing, const Json& a) {
  return fmt::format("{} {}{}{}", verb, targetOf(a), contextPart(a), closing);
}

}  // namespace

void RegisterJobTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "trigger_cronjob",
           .Description = "Run a CronJob now by creating a Job from its jobTemplate, the way "
                          "`kubectl create job --from=cronjob/<name>` does. "
                          "The Job is owned by the CronJob, so it is garbage-collected with it "
                          "rather than left as an orphan. The CronJob's "
                          "own schedule is untouched, and a suspended CronJob can still be "
                          "triggered this way.",
           .InputSchema = schema(
               "CronJob", "Name of the CronJob to run",
               {{"job_name",
                 Prop("string",
                      "Name for the Job to create (optional, default <cronjob>-manual-<unix>)")}}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return triggerCronJob(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 std::string out = fmt::format(
                     "Run cronjob {} now by creating a Job from its jobTemplate", targetOf(a));
                 if (std::optional<std::string> n = OptionalString(a, "job_name"))
                   out += ", named " + *n;
                 return out + contextPart(a);
               }},
          {.Name = "suspend_cronjob",
           .Description = "Suspend a CronJob so it stops scheduling new Jobs. Jobs already running "
                          "are left alone. Use trigger_cronjob to run "
                          "a suspended CronJob once by hand.",
           .InputSchema = schema("CronJob", "Name of the CronJob"),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return setCronJobSuspend(p, ctx, a, true); },
           .Preview =
               [](const Json& a) {
                 return suspendPreview("Suspend cronjob", " (it stops scheduling new Jobs)", a);
               }},
          {.Name = "resume_cronjob",
           .Description = "Resume a suspended CronJob so it schedules on its cron expression "
                          "again. Occurrences missed while it was "
                          "suspended are not backfilled.",
           .InputSchema = schema("CronJob", "Name of the CronJob"),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return setCronJobSuspend(p, ctx, a, false); },
           .Preview =
               [](const Json& a) {
                 return suspendPreview("Resume cronjob",
                                       " (it schedules on its cron expression again)", a);
               }},
          {.Name = "get_job_status",
           .Description = "Report a Job's active/succeeded/failed counts, its conditions (which "
                          "carry the reason a Job failed) and the phase "
                          "of each pod it owns.",
           .InputSchema = schema("Job", "Name of the Job"),
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return getJobStatus(p, ctx, a); },
           .Preview = [](const Json& a) { return "Get the status of job " + targetOf(a); }},
      });
}

}  // namespace kestrova::embedded::kubernetes
