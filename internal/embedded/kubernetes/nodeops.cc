// Node maintenance: cordon and uncordon (the unschedulable mark, patched as
// kubectl's cordon helper patches it) and taint_node.
#include <atomic>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"
#include "lib/kube/drain.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

// The drain helper's pauses (kubectl's 5 s and 1 s), shortened by tests.
std::atomic<int64_t> retry_delay_ns{5'000'000'000};
std::atomic<int64_t> poll_interval_ns{1'000'000'000};
// The pause is read from the atomic each time drainHelper builds its options, so a value stored by
// SetDrainPausesForTest applies to later drains and not to options already built.
std::chrono::nanoseconds drainRetryDelay() {
  return std::chrono::nanoseconds(retry_delay_ns.load());
}
std::chrono::nanoseconds drainPollInterval() {
  return std::chrono::nanoseconds(poll_interval_ns.load());
}

// The match is exact and case-sensitive: "NoSchedule" is found, "noschedule" is not. The set is
// built on the first call and shared by later ones.
const std::set<std::string, std::less<>>& taintEffects() {
  static const std::set<std::string, std::less<>> effects = {"NoSchedule", "PreferNoSchedule",
                                                             "NoExecute"};
  return effects;
}

// Empty parts are left out together with their separator: key a, value 1, effect NoSchedule gives
// "a=1:NoSchedule"; without a value it is "a:NoSchedule", and a key alone stays "a". The result is
// display text for replies and previews; the patch is built from the separate fields.
std::string taintRef(const std::string& key, const std::string& value, const std::string& effect) {
  std::string out = key;
  if (!value.empty()) out += "=" + value;
  if (!effect.empty()) out += ":" + effect;
  return out;
}

// A missing or non-boolean field counts as schedulable. That matters because uncordoning removes
// the field instead of storing false, so absence is the normal state of a schedulable node.
bool unschedulable(const json::Value& node) {
  const json::Value& v = Member(Member(node, "spec"), "unschedulable");
  return v.is_boolean() && v.get<bool>();
}

// Previews are built from the raw arguments and do not go through RequireText, so a missing name
// shows as a placeholder instead of failing the prompt.
std::string nameOr(const Json& a) { return OptionalString(a, "name").value_or("<name>"); }
// The leading space belongs to the returned text, so callers append it directly and get nothing
// extra when no context was given.
std::string onContext(const Json& a) {
  std::string kc = kubeclient::KubeContextFromArgs(a);
  return kc.empty() ? "" : " on context " + kc;
}

// Serves both cordon_node and uncordon_node; desired is the value the mark should have afterwards.
// The node is read first so that a request that changes nothing is answered without a write, and a
// missing node is reported as a failed get.
Result<mcp::CallToolResult> cordon(KubernetesProvider& p, const base::Context& ctx, const Json& a,
                                   bool desired) {
  // The verb is also the stem of the replies: "cordon" plus "ed" gives "cordoned", and "uncordon"
  // gives "uncordoned". A replacement word has to survive that suffix.
  const std::string verb = desired ? "cordon" : "uncordon";
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  Result<json::Value> node = c->cs->Nodes().Get(ctx, name);
  if (!node)
    return ErrorResult(fmt::format("failed to get node {}: {}", name, node.error().Message()));
  // This check comes before dry_run is looked at, so a dry run on a node already in the wanted
  // state also sends no patch.
  if (unschedulable(*node) == desired)
    return TextResult(fmt::format("Node {} is already {}ed; nothing to do.", name, verb));
  // The two-way merge patch of the cordon helper: false is the field's
  // zero value, so uncordoning removes it.
  const std::string body =
      desired ? R"({"spec":{"unschedulable":true}})" : R"({"spec":{"unschedulable":null}})";
  // With dry_run set the server processes the patch without storing it, and the success text below
  // is the same as for a real change.
  Result<json::Value> done = c->cs->Nodes().Patch(ctx, name, kube::PatchType::kStrategicMerge, body,
                                                  {.dry_run = Flag(a, "dry_run")});
  if (!done)
    return ErrorResult(fmt::format("failed to {} node {}: {}", verb, name, done.error().Message()));
  return TextResult(fmt::format("Node {} {}ed.", name, verb));
}

// The taint list after the change, or nothing when the node already
// matches the request.
std::optional<json::Value> newTaints(const json::Value& node, bool remove, const std::string& key,
                                     const std::string& value, const std::string& effect) {
  // The result is the complete new list, not a difference, because the patch built in taint
  // carries the whole spec.taints array. Entries that do not match are copied unchanged so that
  // other taints and their extra fields survive.
  const json::Value& current = Member(Member(node, "spec"), "taints");
  json::Value list = json::Value::array();
  if (remove) {
    size_t before = 0;
    for (const json::Value& t : current) {
      ++before;
      // An empty effect acts as a wildcard. With a:NoSchedule, a:PreferNoSchedule and b:NoSchedule
      // on the node, removing key a leaves b:NoSchedule, while removing a with effect NoSchedule
      // leaves the other two. The value plays no part in the match.
      bool match = Text(t, "key") == key && (effect.empty() || Text(t, "effect") == effect);
      if (!match) list.push_back(t);
    }
    // Equal sizes mean nothing was dropped, so there is nothing to patch. If the last taint was
    // removed, the sizes differ and an empty list is returned, which is distinct from nullopt and
    // still has to be sent.
    if (list.size() == before) return std::nullopt;
    return list;
  }
  // The new entry holds just effect, key and, when given, value. Replacing a taint therefore swaps
  // the whole object, and other fields of the old one, such as timeAdded, are not carried over.
  json::Value fresh = {{"effect", effect}, {"key", key}};
  if (!value.empty()) fresh["value"] = value;
  bool replaced = false;
  for (const json::Value& t : current) {
    // Key and effect together identify a taint, so a=1:NoSchedule and a:PreferNoSchedule can
    // coexist. Given a=1:NoSchedule then b:NoSchedule, adding a=2:NoSchedule yields a=2:NoSchedule
    // then b:NoSchedule, with the position kept. The same value again returns nullopt, which stops
    // taint before it patches.
    if (Text(t, "key") == key && Text(t, "effect") == effect) {
      if (Text(t, "value") == value) return std::nullopt;
      list.push_back(fresh);
      replaced = true;
    } else {
      list.push_back(t);
    }
  }
  // No entry had this key and effect, so the taint is new and goes to the end.
  if (!replaced) list.push_back(fresh);
  return list;
}

// Arguments are checked before the connection is opened, so a bad request is refused without
// contacting the cluster. After that each attempt reads the node, computes the list with newTaints
// and patches it back.
Result<mcp::CallToolResult> taint(KubernetesProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::string key, RequireText(a, "key"));
  const bool remove = Flag(a, "remove");
  const std::string effect = OptionalString(a, "effect").value_or("");
  // When removing, the value has no influence on which taints go; it is still echoed in the
  // "taint" field of the reply through taintRef.
  const std::string value = OptionalString(a, "value").value_or("");
  // This applies to removals too: a misspelt effect would match no taint and be reported as
  // "already matches", which would hide the typo.
  if (!effect.empty() && !taintEffects().contains(effect))
    return ErrorResult(
        fmt::format("unknown taint effect {}: use NoSchedule, PreferNoSchedule or NoExecute",
                    base::Quote(effect)));
  if (!remove && effect.empty()) return ErrorResult("effect is required when adding a taint");
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  Result<json::Value> out;
  // The patch carries the resourceVersion the list was computed from, so a
  // concurrent change of the taints is a conflict, not lost; after one the
  // list is computed again from a fresh read, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The read has to stay inside the loop. Resending a list computed from the old read would
    // carry the stale resourceVersion and conflict again.
    Result<json::Value> node = c->cs->Nodes().Get(ctx, name);
    if (!node)
      return ErrorResult(fmt::format("failed to get node {}: {}", name, node.error().Message()));
    // On the second attempt this may find that the concurrent writer already made the same change;
    // the call then ends with the "already matches" error and sends no second patch.
    std::optional<json::Value> list = newTaints(*node, remove, key, value, effect);
    if (!list)
      return ErrorResult(
          fmt::format("node {} already matches that request; nothing to change", name));
    json::Value patch = {{"metadata", {{"resourceVersion", MetaText(*node, "resourceVersion")}}},
                         {"spec", {{"taints", std::move(*list)}}}};
    Result<std::string> body = json::Marshal(patch);
    if (!body)
      return ErrorResult(fmt::format("failed to build the taint patch for node {}: {}", name,
                                     body.error().Message()));
    out = c->cs->Nodes().Patch(ctx, name, kube::PatchType::kStrategicMerge, *body,
                               {.field_manager = std::string(kDefaultFieldManager)});
    // Success and errors other than a conflict end the loop at once. A conflict on the second
    // attempt leaves the loop with the error still in out, and the check below reports it.
    if (out || !out.error().Is(kube::kErrConflict)) break;
  }
  if (!out)
    return ErrorResult(fmt::format("failed to taint node {}: {}", name, out.error().Message()));
  // The list in the reply comes from the server's answer to the patch, so it shows what was stored
  // and not what was computed here. An empty or absent list is reported as null.
  const json::Value& taints = Member(Member(*out, "spec"), "taints");
  return JsonResult(json::Value{
      {"action", remove ? "removed" : "added"},
      {"node", name},
      {"taint", taintRef(key, value, effect)},
      {"taints", taints.is_array() && !taints.empty() ? taints : json::Value(nullptr)}});
}

constexpr int64_t kDefaultDrainSeconds = 300;

// Used by both drain and blastRadius, so the pods counted in the confirmation prompt are selected
// with the same options as the eviction itself. Change an option here and both follow.
kube::DrainOptions drainHelper(const Json& a) {
  // This flag defaults to true, so a missing value must be told apart from an explicit false.
  // Absent or non-boolean input gives true; the other flags go through Flag and are off unless
  // set.
  const Json* ignore =
      a.is_object() && a.contains("ignore_daemonsets") ? &a["ignore_daemonsets"] : nullptr;
  int64_t seconds = Integer(a, "timeout_seconds").value_or(kDefaultDrainSeconds);
  // Zero and negative timeouts fall back to 300 seconds, so a caller cannot ask for an unlimited
  // wait this way.
  if (seconds <= 0) seconds = kDefaultDrainSeconds;
  // The cap is 100 years, 3,153,600,000 seconds. In nanoseconds that is about 3.15e18, below the
  // int64 limit of about 9.22e18, so converting the timeout to nanoseconds cannot overflow.
  seconds = std::min<int64_t>(seconds, int64_t(100) * 365 * 24 * 3600);
  return {.force = Flag(a, "force"),
          .ignore_daemonsets = ignore && ignore->is_boolean() ? ignore->get<bool>() : true,
          .delete_emptydir_data = Flag(a, "delete_emptydir_data"),
          .dry_run = Flag(a, "dry_run"),
          .grace_period_seconds = Integer(a, "grace_period_seconds").value_or(-1),
          .timeout = std::chrono::seconds(seconds),
          .retry_delay = drainRetryDelay(),
          .poll_interval = drainPollInterval()};
}

// The order is read, cordon, evict. The node has to be unschedulable before pods leave it, or the
// scheduler could place their replacements straight back on it.
Result<mcp::CallToolResult> drain(KubernetesProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  Result<json::Value> node = c->cs->Nodes().Get(ctx, name);
  if (!node)
    return ErrorResult(fmt::format("failed to get node {}: {}", name, node.error().Message()));
  const kube::DrainOptions opts = drainHelper(a);
  kube::SyncBuffer log;
  // A node that is already cordoned gets no second patch. In a dry run the patch is sent as a dry
  // run as well, so the node keeps its mark unchanged.
  if (!unschedulable(*node)) {
    Result<json::Value> cordoned =
        c->cs->Nodes().Patch(ctx, name, kube::PatchType::kStrategicMerge,
                             R"({"spec":{"unschedulable":true}})", {.dry_run = opts.dry_run});
    if (!cordoned)
      return ErrorResult(fmt::format("failed to cordon node {} before draining it: {}", name,
                                     cordoned.error().Message()));
  }
  base::Status drained = kube::RunNodeDrain(ctx, *c->client, name, opts, log);
  // The log is added to the error because it holds the progress made before the failure. This
  // function does not undo the cordon when the drain fails.
  if (!drained)
    return ErrorResult(fmt::format("failed to drain node {}: {}\n{}", name,
                                   drained.error().Message(), log.String()));
  std::string text = log.String();
  // Outer whitespace is trimmed first so that a final newline does not become an extra empty line.
  // If there is nothing but whitespace, both searches return npos and the text becomes empty.
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  json::Value lines = json::Value::array();
  size_t start = 0;
  // Splits on newlines and keeps blank lines in the middle: "a\n\nb" gives "a", "" and "b". The
  // piece after the last newline is pushed before the loop ends, so an empty log gives one empty
  // string.
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return JsonResult(
      json::Value{{"dry_run", opts.dry_run}, {"log", std::move(lines)}, {"node", name}});
}

// What a drain would evict, counted for the confirmation prompt.
std::string blastRadius(KubernetesProvider& p, const Json& a, const std::string& name) {
  // The result goes into a preview string, so a failure at any step becomes a sentence in the
  // prompt instead of an error, and the prompt can still be shown.
  Result<std::shared_ptr<const Conn>> c = p.ConnFor(kubeclient::KubeContextFromArgs(a));
  if (!c) return fmt::format("could not count the pods this would evict ({})", c.error().Message());
  // Preview callbacks receive no context, so one is made here with a 15 second limit; a slow
  // cluster then delays the prompt for a bounded time.
  base::ScopedContext scoped(
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(15)));
  Result<kube::PodsForDeletion> list =
      kube::GetPodsForDeletion(scoped.ctx(), *(*c)->client, name, drainHelper(a));
  if (!list)
    return fmt::format("could not count the pods this would evict ({})", list.error().Message());
  // The listing can succeed and still carry errors about pods that block the drain. The first one
  // is shown in place of a count.
  if (!list->errors.empty())
    return fmt::format("could not count the pods this would evict ({})", list->errors[0]);
  std::string text = fmt::format("{} pod(s) would be evicted", list->pods->size());
  if (!list->pods->empty()) {
    text += " \u2014 ";
    for (size_t i = 0; i < list->pods->size(); ++i) {
      const json::Value& pod = (*list->pods)[i];
      text += (i ? ", " : "") + ObjectRef(MetaText(pod, "namespace"), MetaText(pod, "name"));
    }
  }
  if (!list->warnings.empty()) text += " (" + list->warnings + ")";
  return text;
}

// The schema for tools that take a node name and, through WithKubeContext, a cluster context.
// ObjectSchema's "properties" part is taken out so that the context property can be merged in and
// the required list set separately.
Json nameOnly() {
  return {{"properties", kubeclient::WithKubeContext(ObjectSchema(
                             {{"name", Prop("string", "Name of the node")}})["properties"])},
          {"required", {"name"}}};
}

}  // namespace

// The two values are stored separately, so set them before a drain starts; one running at the same
// time could see one new and one old pause.
void SetDrainPausesForTest(std::chrono::nanoseconds retry, std::chrono::nanoseconds poll) {
  retry_delay_ns = retry.count();
  poll_interval_ns = poll.count();
}

// The Execute callbacks and the drain preview hold p by reference, so the provider must outlive
// the registered tools. The tools are marked destructive, including uncordon_node, since each of
// them changes the node.
void RegisterNodeOpsTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "cordon_node",
           .Description = "Mark a node unschedulable, the way `kubectl cordon` does. Running pods "
                          "are left alone \u2014 use drain_node to move them off.",
           .InputSchema = nameOnly(),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return cordon(p, ctx, a, true); },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Mark node {} unschedulable", nameOr(a)) + onContext(a);
               }},
          {.Name = "uncordon_node",
           .Description = "Mark a node schedulable again, the way `kubectl uncordon` does.",
           .InputSchema = nameOnly(),
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return cordon(p, ctx, a, false); },
           .Preview =
               [](const Json& a) {
                 return fmt::format("Mark node {} schedulable again", nameOr(a)) + onContext(a);
               }},
          {.Name = "drain_node",
           .Description =
               "Cordon a node and evict its pods, the way `kubectl drain` does. DaemonSet pods are "
               "left in place unless ignore_daemonsets is false, and a pod with no controller or "
               "with emptyDir storage is refused unless force / delete_emptydir_data say otherwise "
               "\u2014 those refusals are how drain avoids destroying data nothing will recreate. "
               "Pass dry_run to see what would be evicted without evicting it.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"name", Prop("string", "Name of the node")},
                     {"force", Prop("boolean",
                                    "Also evict pods no controller manages; they will not come "
                                    "back (optional, default false)")},
                     {"ignore_daemonsets",
                      Prop("boolean",
                           "Leave DaemonSet-managed pods in place (optional, default true)")},
                     {"delete_emptydir_data",
                      Prop("boolean",
                           "Also evict pods with emptyDir volumes, destroying that data (optional, "
                           "default false)")},
                     {"grace_period_seconds", Prop("integer",
                                                   "Termination grace period to use (optional, "
                                                   "default -1 = each pod's own)")},
                     {"timeout_seconds",
                      Prop("integer",
                           fmt::format(
                               "How long to wait for the eviction to finish (optional, default {})",
                               kDefaultDrainSeconds))},
                     {"dry_run",
                      Prop("boolean",
                           "Send everything as a server-side dry run; nothing is evicted and the "
                           "node is not cordoned (optional, default false)")},
                 })["properties"])},
                {"required", {"name"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return drain(p, ctx, a); },
           .Preview =
               [&p](const Json& a) {
                 // Unlike the other previews in this table, this one contacts the cluster, through
                 // blastRadius, to count and name the affected pods.
                 std::string text = fmt::format("Drain node {}", nameOr(a)) + onContext(a);
                 if (Flag(a, "dry_run")) text += " (server-side dry run, nothing evicted)";
                 return text + ": " + blastRadius(p, a, nameOr(a));
               }},
          {.Name = "taint_node",
           .Description = "Add or remove a node taint, the way `kubectl taint node` does. Adding a "
                          "taint with a key and effect that already exist replaces its value. "
                          "Removing with an effect removes exactly that taint; removing with only "
                          "a key removes every effect for that key.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"name", Prop("string", "Name of the node")},
                     {"key", Prop("string", "Taint key")},
                     {"value", Prop("string", "Taint value (optional, only used when adding)")},
                     {"effect", Prop("string",
                                     "NoSchedule, PreferNoSchedule or NoExecute (required when "
                                     "adding; optional when removing)")},
                     {"remove",
                      Prop("boolean",
                           "Remove the taint instead of adding it (optional, default false)")},
                 })["properties"])},
                {"required", {"name", "key"}}},
           .Destructive = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return taint(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 // The same taintRef formatting is used as in the reply, so the prompt and the
                 // result name the taint alike. A removal by key alone reads "Remove taint a from
                 // node node-1".
                 std::string ref = taintRef(OptionalString(a, "key").value_or("<key>"),
                                            OptionalString(a, "value").value_or(""),
                                            OptionalString(a, "effect").value_or(""));
                 return (Flag(a, "remove")
                             ? fmt::format("Remove taint {} from node {}", ref, nameOr(a))
                             : fmt::format("Add taint {} to node {}", ref, nameOr(a))) +
                        onContext(a);
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
