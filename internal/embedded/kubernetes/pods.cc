// Pod tools: summaries and details, logs read under one byte budget across
// containers and pods, and deleting and running pods.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Quote;
using base::Result;
using view::Member;
using view::Text;

// Applied per container, not per call: two containers at the default can return up to 200 lines,
// before the byte budget cuts them.
constexpr int64_t kDefaultTailLines = 100;
// 256 KiB, one budget shared by the kept text of all the streams in a call. A max_bytes below 1
// falls back to this as well.
constexpr int64_t kDefaultLogBytes = 262144;
// Bounds the selector path, and is also what a max_pods below 1 turns into.
constexpr int64_t kDefaultLogPods = 5;

// The numerator counts entries of status.containerStatuses that are ready, the denominator the
// containers declared in the spec. Before any status has been reported, a pod of two containers
// therefore reads "0/2", not "0/0". Init containers sit in separate lists and enter neither
// number.
std::string podReadyCount(const json::Value& pod) {
  int64_t ready = 0;
  for (const json::Value& s : Member(Member(pod, "status"), "containerStatuses")) {
    const json::Value& r = Member(s, "ready");
    // get<bool>() throws on any other JSON type, so the type is tested first and a missing or
    // malformed value counts as not ready.
    if (r.is_boolean() && r.get<bool>()) ++ready;
  }
  return fmt::format("{}/{}", ready, Member(Member(pod, "spec"), "containers").size());
}

// Sums the restarts of the regular containers, so counts of 2 and 3 give 5. Restarts of init
// containers are reported under initContainerStatuses and are left out.
int32_t podRestartCount(const json::Value& pod) {
  int32_t n = 0;
  for (const json::Value& s : Member(Member(pod, "status"), "containerStatuses"))
    n += static_cast<int32_t>(view::Number(s, "restartCount"));
  return n;
}

}  // namespace

// Builds one row of the pod list. The status is the pod's phase alone; a waiting reason such as
// CrashLoopBackOff, which Kubernetes reports per container, does not show here. A pod with no
// creation time gets an empty age.
json::Value PodSummary(const json::Value& pod) {
  kube::MetaView meta = kube::MetaOf(pod);
  return {{"age", meta.created ? kube::AgeText(*meta.created) : ""},
          {"name", meta.name},
          {"namespace", meta.namespace_},
          {"node", Text(Member(pod, "spec"), "nodeName")},
          {"ready", podReadyCount(pod)},
          {"restarts", podRestartCount(pod)},
          {"status", Text(Member(pod, "status"), "phase")}};
}

// Narrows the object to the fields worth showing: a condition keeps its type and status but loses
// its reason and message, a container keeps its name and image. Init containers are not listed.
json::Value PodDetail(const json::Value& pod) {
  const json::Value& m = Member(pod, "metadata");
  const json::Value& st = Member(pod, "status");
  // Starts as an explicit array because a default JSON value is null; a pod without conditions
  // then gives [] and the field keeps its type. The containers below follow the same rule.
  json::Value conditions = json::Value::array();
  for (const json::Value& c : Member(st, "conditions"))
    conditions.push_back({{"status", Text(c, "status")}, {"type", Text(c, "type")}});
  json::Value containers = json::Value::array();
  for (const json::Value& c : Member(Member(pod, "spec"), "containers"))
    containers.push_back({{"image", Text(c, "image")}, {"name", Text(c, "name")}});
  // Labels and annotations that are absent come out as null rather than as an empty map, so a
  // caller must expect both forms.
  return {{"annotations", view::TextMapOrNull(Member(m, "annotations"))},
          {"conditions", std::move(conditions)},
          {"containers", std::move(containers)},
          {"createdAt", kube::LocalTimeText(Text(m, "creationTimestamp"))},
          {"ip", Text(st, "podIP")},
          {"labels", view::TextMapOrNull(Member(m, "labels"))},
          {"name", Text(m, "name")},
          {"namespace", Text(m, "namespace")},
          {"node", Text(Member(pod, "spec"), "nodeName")},
          {"status", Text(st, "phase")}};
}

namespace {

// One log to read. The namespace and pod are taken from the pod object, so streams from several
// pods can stand in one list and each header names its true source.
struct LogStream {
  std::string ns;
  std::string pod;
  std::string container;
};

// The containers whose logs a pod gives.
Result<std::vector<std::string>> logContainers(const json::Value& pod, const std::string& container,
                                               bool all) {
  // The choice has an order: all containers beats a named one, and a named one beats the default.
  // With neither given, the first container of the spec is used. An empty result becomes an error,
  // so a successful one holds at least one name.
  std::vector<std::string> names;
  const json::Value& spec = Member(pod, "spec");
  if (all) {
    // Init containers go first, as they run before the regular ones. The order matters beyond
    // reading, since earlier streams also get first call on the byte budget.
    for (const json::Value& c : Member(spec, "initContainers")) names.push_back(Text(c, "name"));
    for (const json::Value& c : Member(spec, "containers")) names.push_back(Text(c, "name"));
  } else if (!container.empty()) {
    // The name is not checked against the spec. If the read of a mistyped container fails, that
    // appears as a "[log read failed: ...]" line in the text, not as a refusal here.
    names.push_back(container);
  } else if (!Member(spec, "containers").empty()) {
    // The emptiness test in the condition above has to come first, because indexing element 0 of
    // an empty const array is undefined in nlohmann::json.
    names.push_back(Text(Member(spec, "containers")[0], "name"));
  }
  if (names.empty())
    return base::Fail(fmt::format("pod {}/{} has no containers", MetaText(pod, "namespace"),
                                  MetaText(pod, "name")));
  return names;
}

// The outcome of one stream. An error stands beside the text instead of replacing it, so whatever
// arrived before a failure is still shown.
struct CappedLog {
  std::string kept;
  int64_t dropped = 0;
  std::optional<base::Error> err;
};

// Keeps at most `limit` bytes of the stream and counts the rest, read to
// its end, so the dropped count is exact without holding the data.
CappedLog readCappedLogStream(const base::Context& ctx, const kube::Client& client,
                              kube::QueryPairs query, int64_t limit, const LogStream& s) {
  // The query came in by value, so adding the container here leaves the caller's shared options
  // untouched for the next stream.
  query.emplace_back("container", s.container);
  CappedLog out;
  // The limit may have reached 0 when earlier streams used up the budget. The test also keeps a
  // negative number from turning into a huge size_t.
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  base::Status st = client.StreamGet(ctx,
                                     {.gvr = {.group = "", .version = "v1", .resource = "pods"},
                                      .namespace_ = s.ns,
                                      .name = s.pod,
                                      .subresource = "log"},
                                     query, [&](std::string_view chunk) {
                                       // kept never grows past cap, so the subtraction cannot
                                       // wrap. With a cap of 10, 8 bytes kept and a chunk of 5,
                                       // take is 2 and the other 3 are added to dropped.
                                       size_t take = std::min(chunk.size(), cap - out.kept.size());
                                       out.kept.append(chunk.substr(0, take));
                                       out.dropped += static_cast<int64_t>(chunk.size() - take);
                                       // Returns true even when the cap is full, so that the
                                       // reading goes on and later chunks are still counted.
                                       return true;
                                     });
  if (!st.has_value()) out.err = st.error();
  return out;
}

// Runs in three stages: find the pods, turn them into a flat list of streams, then read the
// streams one after another into one text. Failures in the first two stages refuse the whole call,
// while a failed stream only adds a line to the output.
Result<mcp::CallToolResult> getPodLogs(KubernetesProvider& p, const base::Context& ctx,
                                       const Json& a) {
  ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
  const std::string name = OptionalString(a, "name").value_or("");
  const std::string selector = OptionalString(a, "label_selector").value_or("");
  // Checked before connecting, so a call that names no pods costs no request.
  if (name.empty() && selector.empty())
    return ErrorResult(
        "get_pod_logs needs either name (a single pod) or label_selector (every matching pod)");
  CONNECT_OR_REFUSE(c, p, a);
  int64_t max_pods = Integer(a, "max_pods").value_or(kDefaultLogPods);
  // Zero or a negative number means the default, not "no pods". This also makes the cast to size_t
  // in the loop below sound.
  if (max_pods < 1) max_pods = kDefaultLogPods;

  std::vector<json::Value> pods;
  // Stays 1 when a single pod is named, equal to pods.size(), so the "collected from" line is
  // never printed for that case.
  size_t matched = 1;
  // A name takes precedence: when both are given, the selector is not used for the lookup.
  if (!name.empty()) {
    Result<json::Value> pod = c.cs->Pods(ns).Get(ctx, name);
    if (!pod)
      return ErrorResult(
          fmt::format("failed to get pod {}/{}: {}", ns, name, pod.error().Message()));
    pods.push_back(std::move(*pod));
  } else {
    Result<json::Value> list = c.cs->Pods(ns).List(ctx, {.label_selector = selector});
    if (!list)
      return ErrorResult(fmt::format("failed to list pods in {} with selector {}: {}", ns,
                                     Quote(selector), list.error().Message()));
    const json::Value& items = Member(*list, "items");
    if (items.empty())
      return ErrorResult(
          fmt::format("no pods in namespace {} match label selector {}", ns, Quote(selector)));
    // Records the full number before the cut to max_pods, which is what lets the output say "5 of
    // 8".
    matched = items.size();
    for (size_t i = 0; i < items.size() && i < static_cast<size_t>(max_pods); ++i)
      pods.push_back(items[i]);
  }

  const std::string container = OptionalString(a, "container").value_or("");
  const bool all = Flag(a, "all_containers");
  std::vector<LogStream> streams;
  for (const json::Value& pod : pods) {
    // One pod for which no container can be chosen refuses the whole call, even if the other pods
    // are fine.
    ASSIGN_OR_REFUSE(std::vector<std::string> names, logContainers(pod, container, all));
    for (std::string& n : names)
      streams.push_back({.ns = MetaText(pod, "namespace"),
                         .pod = MetaText(pod, "name"),
                         .container = std::move(n)});
  }
  if (streams.empty())
    return ErrorResult(fmt::format("no containers to read logs from in namespace {}", ns));

  // These options are the same for every stream; readCappedLogStream adds the container to its own
  // copy.
  kube::QueryPairs query;
  query.emplace_back("tailLines",
                     std::to_string(Integer(a, "tail_lines").value_or(kDefaultTailLines)));
  if (Flag(a, "previous")) query.emplace_back("previous", "true");
  if (Flag(a, "timestamps")) query.emplace_back("timestamps", "true");
  // Zero and negative values leave the parameter out, which means no time limit.
  if (int64_t since = Integer(a, "since_seconds").value_or(0); since > 0)
    query.emplace_back("sinceSeconds", std::to_string(since));

  // What is left for the streams still to come. Only kept log text is charged to it, so headers
  // and bracketed notes can take the result past max_bytes.
  int64_t budget = Integer(a, "max_bytes").value_or(kDefaultLogBytes);
  if (budget < 1) budget = kDefaultLogBytes;
  std::string out;
  if (pods.size() < matched)
    out +=
        fmt::format("[collected from {} of {} matching pods; raise max_pods to cover the rest]\n",
                    pods.size(), matched);
  for (const LogStream& s : streams) {
    out += fmt::format("=== {}/{} [{}] ===\n", s.ns, s.pod, s.container);
    // Streams are read even when the budget is spent, to report their size. With a budget of 10
    // and two logs of 25 bytes, the first keeps 10 and drops 15, the second keeps 0 and drops 25.
    CappedLog log = readCappedLogStream(ctx, *c.client, query, budget, s);
    out += log.kept;
    // A cut or an unterminated last line may leave no newline, and the note or header that follows
    // must start on its own line.
    if (!log.kept.empty() && !log.kept.ends_with('\n')) out += '\n';
    if (log.dropped > 0) out += fmt::format("[truncated {} bytes]\n", log.dropped);
    if (log.err) out += fmt::format("[log read failed: {}]\n", log.err->Message());
    // No stream keeps more than the budget it was given, so this never falls below zero.
    budget -= static_cast<int64_t>(log.kept.size());
  }
  return TextResult(std::move(out));
}

}  // namespace

// The Execute callbacks hold the provider by reference, so it must outlive the tools registered
// here.
void RegisterPodTools(KubernetesProvider& p) {
  const Json ns_name = KubeProps({{"namespace", Prop("string", "Namespace of the pod")},
                                  {"name", Prop("string", "Name of the pod")}});
  RegisterTools(
      p,
      {
          ListTool(p, TypedKind::kPod),
          GetTool(p, TypedKind::kPod),
          {.Name = "get_pod_logs",
           .Description = "Get logs from a pod's container. Pass previous=true to read the last "
                          "dead container's logs (crash-loop "
                          "postmortem), or label_selector instead of name to collect across a "
                          "workload's pods. The read is capped "
                          "at max_bytes and reports how many bytes were dropped.",
           .InputSchema = ToolSchema(
               KubeProps(
                   {{"namespace", Prop("string", "Namespace of the pod")},
                    {"name",
                     Prop("string", "Name of the pod (required unless label_selector is given)")},
                    {"container",
                     Prop("string",
                          "Container name (optional, defaults to the pod's first container)")},
                    {"tail_lines",
                     Prop("integer",
                          fmt::format("Number of lines to tail (default: {})", kDefaultTailLines))},
                    {"previous", Prop("boolean",
                                      "Read the previous terminated container's logs instead of "
                                      "the running one (optional)")},
                    {"since_seconds",
                     Prop("integer", "Only return logs newer than this many seconds (optional)")},
                    {"timestamps",
                     Prop("boolean", "Prefix every line with an RFC3339 timestamp (optional)")},
                    {"all_containers",
                     Prop("boolean",
                          "Collect from every init and regular container in the pod (optional)")},
                    {"max_bytes",
                     Prop("integer",
                          fmt::format("Total byte ceiling across all streams (default: {})",
                                      kDefaultLogBytes))},
                    {"label_selector", Prop("string",
                                            "Collect logs from every pod matching this selector, "
                                            "e.g. app=api (optional, replaces name)")},
                    {"max_pods", Prop("integer", fmt::format("Maximum pods to collect from when "
                                                             "label_selector is used (default: {})",
                                                             kDefaultLogPods))}}),
               {"namespace"}),
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return getPodLogs(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 const std::string selector = OptionalString(a, "label_selector").value_or("");
                 if (!selector.empty())
                   return fmt::format("Get logs from pods in {} matching {}",
                                      PreviewText(a, "namespace"), selector);
                 return fmt::format("Get logs from pod {}/{}", PreviewText(a, "namespace"),
                                    StringArg(a, "name"));
               }},
          DeleteTool(p, TypedKind::kPod),
          {.Name = "run_pod",
           .Description = "Run a new pod with the specified image.",
           .InputSchema = ToolSchema(
               KubeProps({{"namespace", Prop("string", "Namespace to create the pod in")},
                          {"name", Prop("string", "Name of the pod")},
                          {"image", Prop("string", "Container image to run")},
                          {"command", StringArrayProp("Command to run (optional)")}}),
               {"namespace", "name", "image"}),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) -> Result<mcp::CallToolResult> {
             ASSIGN_OR_REFUSE(std::string ns, RequireText(a, "namespace"));
             ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
             ASSIGN_OR_REFUSE(std::string image, RequireText(a, "image"));
             CONNECT_OR_REFUSE(c, p, a);
             // The single container takes the pod's name, so a later log or exec call can use the
             // same word for both.
             json::Value container = {{"name", name}, {"image", image}};
             // The key is left out when no command is given, so that the image's own entrypoint
             // runs. When present it replaces that entrypoint.
             if (std::vector<std::string> command = StringList(a, "command"); !command.empty())
               container["command"] = command;
             // With restartPolicy Never the kubelet does not restart the container after it exits,
             // so the pod runs its command once and then stays, with its logs, until deleted. The
             // explicit array call makes "containers" a list of one object.
             const json::Value pod = {
                 {"apiVersion", "v1"},
                 {"kind", "Pod"},
                 {"metadata", {{"name", name}, {"namespace", ns}}},
                 {"spec",
                  {{"restartPolicy", "Never"}, {"containers", json::Value::array({container})}}}};
             Result<json::Value> made = c.cs->Pods(ns).Create(ctx, pod);
             if (!made)
               return ErrorResult(
                   fmt::format("failed to run pod {}/{}: {}", ns, name, made.error().Message()));
             // Reports that the API accepted the pod. Nothing here waits for it to be scheduled,
             // pull its image or start.
             return TextResult(fmt::format("Pod {}/{} created with image {}.", ns, name, image));
           },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Run pod {}/{} with image {}", PreviewText(a, "namespace"),
                                    PreviewText(a, "name"), PreviewText(a, "image"));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
