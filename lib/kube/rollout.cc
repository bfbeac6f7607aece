/*
 * Judges, lists and reverts rollouts of Deployments, StatefulSets and DaemonSets by reading their
 * JSON. Status, pause, patch and selector functions work only on the values handed in, while
 * history and undo fetch through the Clientset. Those two get the workload, turn its selector into
 * text, list the children and keep the ones it controls. A Deployment's revisions are ReplicaSets
 * numbered by an annotation, the other kinds' are ControllerRevisions with a number field, hence
 * two parallel paths. Undo compares the wanted template with the current one in a normalised form
 * and sends a single patch only when they differ.
 */
#include "lib/kube/rollout.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/base/tabwriter.h"
#include "lib/kube/describe.h"
#include "lib/kube/quantity.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;
using base::Quote;
using base::Result;

// An annotation value is a string, so the number has to be parsed; rsRevision does that.
constexpr std::string_view kRevision = "deployment.kubernetes.io/revision";
constexpr std::string_view kChangeCause = "kubernetes.io/change-cause";
constexpr std::string_view kHashLabel = "pod-template-hash";
constexpr std::string_view kRolledBack = "rolled back";
// Followed by the reason in brackets when returned, whereas kRolledBack is returned as it stands.
constexpr std::string_view kSkipped = "skipped rollback";

// Gives a reference into `v`, or to one shared null when `v` is no object or lacks the key. The
// result must not outlive `v`. Because null comes back instead of an error, lookups can be chained
// and a loop over a missing list runs zero times.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}
// Walks the path one key at a time. Once a step is missing, the later steps stay on the shared
// null, so {"spec", "template"} on an object without "spec" gives null.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) cur = &member(*cur, k);
  return *cur;
}
int64_t number(const json::Value& v) { return v.is_number() ? v.get<int64_t>() : 0; }
std::string text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::string groupKindText(std::string_view group, std::string_view kind) {
  return group.empty() ? std::string(kind) : fmt::format("{}.{}", kind, group);
}

// What the typed form cannot tell apart from absence: nulls, empty objects
// and empty lists, gone at every depth.
json::Value semantic(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      json::Value m = semantic(it.value());
      if (m.is_null() || ((m.is_object() || m.is_array()) && m.empty())) continue;
      out[it.key()] = std::move(m);
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    // List elements are reduced but kept even when nothing is left of them, so the length and the
    // positions still count in a comparison.
    for (const json::Value& e : v) out.push_back(semantic(e));
    return out;
  }
  return v;
}

// The deployment controller adds this label to a ReplicaSet's template, and the Deployment's own
// template does not normally carry it. Left in, it would make equal templates look different and
// would be written into the Deployment by a rollback. The argument is a copy, so the caller's
// object is untouched.
json::Value withoutHash(json::Value t) {
  // Each key is tested before it is indexed, because [] on a mutable object would insert a missing
  // key as null.
  if (t.is_object() && t.contains("metadata") && t["metadata"].is_object() &&
      t["metadata"].contains("labels") && t["metadata"]["labels"].is_object()) {
    t["metadata"]["labels"].erase(std::string(kHashLabel));
    if (t["metadata"]["labels"].empty()) t["metadata"].erase("labels");
  }
  return t;
}

// The quantities of a pod template in canonical form, as the typed client
// writes them back ("1048576Ki" becomes "1Gi").
json::Value canonicalQuantities(json::Value t) {
  // Only string quantities are rewritten; a bare number stays as it is.
  auto fix = [](json::Value& list) {
    if (!list.is_object()) return;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it.value().is_string()) it.value() = CanonicalQuantity(it.value().get<std::string>());
  };
  if (!t.is_object() || !t.contains("spec") || !t["spec"].is_object()) return t;
  json::Value& spec = t["spec"];
  for (const char* kind : {"initContainers", "containers", "ephemeralContainers"}) {
    if (!spec.contains(kind) || !spec[kind].is_array()) continue;
    for (json::Value& c : spec[kind]) {
      if (!c.is_object() || !c.contains("resources") || !c["resources"].is_object()) continue;
      for (const char* r : {"limits", "requests"})
        if (c["resources"].contains(r)) fix(c["resources"][r]);
    }
  }
  // Pod overhead maps resource names to quantities just as limits and requests do, so the same
  // helper serves.
  if (spec.contains("overhead")) fix(spec["overhead"]);
  if (spec.contains("volumes") && spec["volumes"].is_array())
    for (json::Value& v : spec["volumes"])
      if (v.is_object() && v.contains("emptyDir") && v["emptyDir"].is_object() &&
          v["emptyDir"].contains("sizeLimit") && v["emptyDir"]["sizeLimit"].is_string())
        v["emptyDir"]["sizeLimit"] =
            CanonicalQuantity(v["emptyDir"]["sizeLimit"].get<std::string>());
  return t;
}

// Matches on uid rather than name, since an object deleted and created again under its old name
// has a new uid. The reference must also be marked as the controller; a plain owner reference is
// not enough.
bool controlledBy(const json::Value& child, const json::Value& owner) {
  const std::string uid = text(at(owner, {"metadata", "uid"}));
  for (const json::Value& r : at(child, {"metadata", "ownerReferences"}))
    if (member(r, "controller").is_boolean() && member(r, "controller").get<bool>() &&
        text(member(r, "uid")) == uid)
      return true;
  return false;
}

// The children of `owner` that its selector finds and that it controls.
Result<std::vector<json::Value>> controlled(const base::Context& ctx,
                                            const ResourceClient& children,
                                            const json::Value& owner) {
  // The selector is turned into text first, so one with an unknown operator fails before any
  // request is sent.
  ASSIGN_OR_RETURN(std::string selector, LabelSelectorText(at(owner, {"spec", "selector"})));
  ASSIGN_OR_RETURN(json::Value list, children.List(ctx, {.label_selector = selector}));
  std::vector<json::Value> out;
  // A selector can also match children of another workload with the same labels, so the server's
  // list is narrowed by ownership.
  for (const json::Value& c : member(list, "items"))
    if (controlledBy(c, owner)) out.push_back(c);
  return out;
}

// Gives no value when the annotation is absent, empty, not purely digits ("-1", "+3") or too
// large. Callers skip such a ReplicaSet instead of failing.
std::optional<int64_t> rsRevision(const json::Value& rs) {
  const std::string v = text(at(rs, {"metadata", "annotations", kRevision}));
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    // The bound is tested before multiplying: with n at most (INT64_MAX - 9) / 10, n * 10 + 9
    // still fits. For "12", n goes 0, 1, 12.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string printTemplate(const json::Value& t) {
  PrefixWriter w;
  DescribePodTemplate(t, w);
  return w.Text();
}

// The rows come out in ascending revision order because the map is sorted by its key.
std::string historyTable(const std::map<int64_t, std::string>& causes) {
  base::TabWriter tw({.min_width = 0, .tab_width = 8, .padding = 2});
  tw.Write("REVISION\tCHANGE-CAUSE\n");
  for (const auto& [r, cause] : causes)
    tw.Write(fmt::format("{}\t{}\n", r, cause.empty() ? "<none>" : cause));
  return tw.Flush();
}

// Every kind other than StatefulSet gets the DaemonSet client, so Deployments must be branched off
// before this is reached, as RolloutHistory and RolloutUndo do.
ResourceClient workloads(const Clientset& cs, RolloutKind kind, std::string_view ns) {
  return kind == RolloutKind::kStatefulSet ? cs.StatefulSets(ns) : cs.DaemonSets(ns);
}
std::string_view lowerKind(RolloutKind kind) {
  switch (kind) {
    case RolloutKind::kDeployment: return "deployment";
    case RolloutKind::kStatefulSet: return "statefulset";
    case RolloutKind::kDaemonSet: return "daemonset";
  }
  return "";
}

// The workload and its revisions travel together because a rollback needs both: the object for its
// current template, the list for the one to restore.
struct History {
  json::Value object;
  std::vector<json::Value> revisions;  // ControllerRevisions, in revision order
};
Result<History> controllerHistory(const base::Context& ctx, const Clientset& cs, RolloutKind kind,
                                  std::string_view ns, std::string_view name) {
  Result<json::Value> obj = workloads(cs, kind, ns).Get(ctx, name);
  if (!obj)
    return Fail(base::Error::Wrap(obj.error(),
                                  fmt::format("failed to retrieve {} {}", lowerKind(kind), name)));
  ASSIGN_OR_RETURN(std::vector<json::Value> list,
                   controlled(ctx, cs.ControllerRevisions(ns), *obj));
  // Rollback finds the previous revision by its position from the end, so this order matters. A
  // revision without a number counts as 0 and sorts first; equal numbers keep the server's order.
  std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
    return number(member(a, "revision")) < number(member(b, "revision"));
  });
  // The object is moved out only here, after its selector and uid have been used to find the
  // children.
  return History{.object = std::move(*obj), .revisions = std::move(list)};
}

// The template a ControllerRevision restores: its data applied to the
// object, whose template it replaces whole.
json::Value revisionTemplate(const json::Value& object, const json::Value& cr) {
  // This is a copy, so removing "$patch" leaves the stored revision intact. That key is an
  // instruction to the strategic merge, not part of a template, and would otherwise be handed to
  // the describer.
  json::Value t = at(cr, {"data", "spec", "template"});
  if (!t.is_object()) return at(object, {"spec", "template"});
  t.erase("$patch");
  return t;
}

Result<std::string> deploymentHistory(const base::Context& ctx, const Clientset& cs,
                                      std::string_view ns, std::string_view name,
                                      int64_t revision) {
  Result<json::Value> d = cs.Deployments(ns).Get(ctx, name);
  if (!d)
    return Fail(
        base::Error::Wrap(d.error(), fmt::format("failed to retrieve deployment {}", name)));
  ASSIGN_OR_RETURN(std::vector<json::Value> sets, controlled(ctx, cs.ReplicaSets(ns), *d));
  // Both maps are filled under the same keys. When two ReplicaSets carry the same revision, the
  // one listed later replaces the earlier in both.
  std::map<int64_t, json::Value> templates;
  std::map<int64_t, std::string> causes;
  for (const json::Value& rs : sets) {
    std::optional<int64_t> v = rsRevision(rs);
    if (!v) continue;
    json::Value t = at(rs, {"spec", "template"});
    const std::string cause = text(at(rs, {"metadata", "annotations", kChangeCause}));
    // The ReplicaSet's own cause is copied into its template, overriding one there, so that the
    // detailed view shows it too. Without one on the ReplicaSet, a cause already in the template
    // is what the table gets.
    if (!cause.empty()) t["metadata"]["annotations"][std::string(kChangeCause)] = cause;
    // Has to read the template before the next line moves it away.
    causes[*v] = text(at(t, {"metadata", "annotations", kChangeCause}));
    templates[*v] = std::move(t);
  }
  // An empty history is a normal answer and not an error, even when a certain revision was asked
  // for.
  if (templates.empty()) return std::string("No rollout history found.");
  if (revision > 0) {
    auto it = templates.find(revision);
    if (it == templates.end()) return Fail("unable to find the specified revision");
    return printTemplate(it->second);
  }
  return historyTable(causes);
}

std::string revisionNotFound(int64_t r) {
  return fmt::format("unable to find specified revision {} in history", r);
}

// Picks the ReplicaSet to restore, refuses a paused Deployment, skips when the templates already
// agree, and otherwise replaces template and annotations in one patch. Failures of the search are
// reported before the paused check, so an unknown revision is named even for a paused Deployment.
Result<std::string> deploymentUndo(const base::Context& ctx, const Clientset& cs,
                                   std::string_view ns, std::string_view name, int64_t to_revision,
                                   bool dry_run) {
  if (to_revision < 0) return Fail(revisionNotFound(to_revision));
  ASSIGN_OR_RETURN(json::Value d, cs.Deployments(ns).Get(ctx, name));
  Result<std::vector<json::Value>> sets = controlled(ctx, cs.ReplicaSets(ns), d);
  if (!sets)
    return Fail(fmt::format("failed to retrieve replica sets from deployment {}: {}", name,
                            sets.error().Message()));
  const json::Value* found = nullptr;
  const json::Value *latest = nullptr, *previous = nullptr;
  // Starting at -1 lets a revision numbered 0 count as found.
  int64_t latest_rev = -1, previous_rev = -1;
  for (const json::Value& rs : *sets) {
    std::optional<int64_t> v = rsRevision(rs);
    if (!v) continue;
    // One pass keeps the two highest revisions, whatever order the list has. For 3, 5, 4: 3
    // becomes latest; 5 takes its place and pushes 3 to previous; 4 is below latest but above 3,
    // so previous ends as 4.
    if (to_revision == 0) {
      if (latest_rev < *v) {
        previous_rev = latest_rev, previous = latest;
        latest_rev = *v, latest = &rs;
      } else if (previous_rev < *v) {
        previous_rev = *v, previous = &rs;
      }
    } else if (*v == to_revision) {
      found = &rs;
      break;
    }
  }
  if (to_revision > 0 && !found) return Fail(revisionNotFound(to_revision));
  if (to_revision == 0) {
    // With a single numbered ReplicaSet there is a latest but no previous, so there is nothing to
    // go back to.
    if (!previous)
      return Fail(fmt::format("no rollout history found for deployment {}", Quote(name)));
    found = previous;
  }
  const json::Value& spec = member(d, "spec");
  if (member(spec, "paused").is_boolean() && member(spec, "paused").get<bool>())
    return Fail(
        "you cannot rollback a paused deployment; resume it first with 'kubectl rollout resume' "
        "and try again");
  // This cleaned template is both compared and sent, so the hash label never reaches the
  // Deployment through the patch.
  json::Value target = canonicalQuantities(withoutHash(at(*found, {"spec", "template"})));
  // Both sides get the same treatment, so a memory limit of "1024Mi" against "1Gi", or an empty
  // list against a missing one, does not count as a change.
  if (semantic(target) == semantic(canonicalQuantities(withoutHash(member(spec, "template")))))
    return fmt::format("{} (current template already matches revision {})", kSkipped, to_revision);
  // The Deployment keeps its own bookkeeping annotations and takes the
  // rest from the revision.
  static const char* kSkip[] = {"kubectl.kubernetes.io/last-applied-configuration",
                                "deployment.kubernetes.io/revision",
                                "deployment.kubernetes.io/revision-history",
                                "deployment.kubernetes.io/desired-replicas",
                                "deployment.kubernetes.io/max-replicas",
                                "deprecated.deployment.rollback.to"};
  auto skipped = [](const std::string& k) {
    return std::find(std::begin(kSkip), std::end(kSkip), k) != std::end(kSkip);
  };
  // The patch replaces the whole annotation map, so what is not collected here is lost. An
  // annotation on the Deployment that is neither in kSkip nor on the ReplicaSet therefore
  // disappears, and a kSkip key found only on the ReplicaSet is not taken over.
  json::Value annotations = json::Value::object();
  for (const char* k : kSkip)
    if (const json::Value& v = at(d, {"metadata", "annotations", k}); v.is_string())
      annotations[k] = v;
  const json::Value& rs_annotations = at(*found, {"metadata", "annotations"});
  if (rs_annotations.is_object())
    for (auto it = rs_annotations.begin(); it != rs_annotations.end(); ++it)
      if (!skipped(it.key())) annotations[it.key()] = it.value();
  // A JSON patch "replace" swaps the whole value at its path. Fields added to the template since
  // the old revision thus vanish, where a merge would have left them in place.
  const json::Value patch = json::Value::array(
      {{{"op", "replace"}, {"path", "/spec/template"}, {"value", target}},
       {{"op", "replace"}, {"path", "/metadata/annotations"}, {"value", annotations}}});
  Result<json::Value> done =
      cs.Deployments(ns).Patch(ctx, name, PatchType::kJSON, patch.dump(), {.dry_run = dry_run});
  if (!done)
    return Fail(
        fmt::format("failed restoring revision {}: {}", to_revision, done.error().Message()));
  return std::string(kRolledBack);
}

// Works on the stored data of a ControllerRevision, which is itself a strategic merge patch, so
// restoring means sending that data unchanged.
Result<std::string> controllerUndo(const base::Context& ctx, const Clientset& cs, RolloutKind kind,
                                   std::string_view ns, std::string_view name, int64_t to_revision,
                                   bool dry_run) {
  if (to_revision < 0) return Fail(revisionNotFound(to_revision));
  ASSIGN_OR_RETURN(History h, controllerHistory(ctx, cs, kind, ns, name));
  // The newest revision stands for the present state, so two are needed to go back by default.
  // This check also keeps the unsigned size() - 2 below from wrapping around.
  if (to_revision == 0 && h.revisions.size() <= 1) return Fail("no last revision to roll back to");
  const json::Value* found = nullptr;
  if (to_revision == 0) {
    // The list is in ascending order: with revisions 1, 2 and 4 this picks 2, the second from the
    // end, not latest minus one.
    found = &h.revisions[h.revisions.size() - 2];
  } else {
    for (const json::Value& cr : h.revisions)
      if (number(member(cr, "revision")) == to_revision) found = &cr;
  }
  if (!found) return Fail(revisionNotFound(to_revision));
  // The current template is put into the shape of the stored data, {"spec": {"template": {...,
  // "$patch": "replace"}}}, since the two can be compared only in the same form. Without the
  // "$patch" member they would differ even for equal templates.
  json::Value current = at(h.object, {"spec", "template"});
  current["$patch"] = "replace";
  const json::Value current_patch = {{"spec", {{"template", current}}}};
  if (semantic(current_patch) == semantic(member(*found, "data")))
    return fmt::format("{} (current template already matches revision {})", kSkipped, to_revision);
  Result<json::Value> done = workloads(cs, kind, ns)
                                 .Patch(ctx, name, PatchType::kStrategicMerge,
                                        member(*found, "data").dump(), {.dry_run = dry_run});
  if (!done)
    return Fail(
        fmt::format("failed restoring revision {}: {}", to_revision, done.error().Message()));
  return std::string(kRolledBack);
}

// Both arguments must be objects; TwoWayMergePatch checks that for the top level and the recursion
// for each level below. From {"a": 1, "b": 2, "c": {"x": 1}} to {"a": 1, "c": {"x": 5}} it writes
// {"b": null, "c": {"x": 5}}, null being the merge patch's sign for removal.
void diff(const json::Value& before, const json::Value& after, json::Value& out) {
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!after.contains(it.key())) out[it.key()] = nullptr;
  for (auto it = after.begin(); it != after.end(); ++it) {
    auto old = before.find(it.key());
    if (old == before.end()) {
      out[it.key()] = it.value();
    } else if (old->is_object() && it.value().is_object()) {
      json::Value sub = json::Value::object();
      diff(*old, it.value(), sub);
      // Equal nested objects leave `sub` empty and are not written, which is how two equal inputs
      // end as "{}".
      if (!sub.empty()) out[it.key()] = std::move(sub);
    } else if (*old != it.value()) {
      out[it.key()] = it.value();
    }
  }
}

}  // namespace

// The older "extensions" group is accepted for Deployments and DaemonSets, but StatefulSets only
// under "apps". The operation does not affect which kinds are accepted; it only selects the
// wording of the refusal.
Result<RolloutKind> RolloutKindFor(std::string_view group, std::string_view kind, RolloutOp op) {
  const bool apps = group == "apps", ext = group == "extensions";
  if ((apps || ext) && kind == "Deployment") return RolloutKind::kDeployment;
  if ((apps || ext) && kind == "DaemonSet") return RolloutKind::kDaemonSet;
  if (apps && kind == "StatefulSet") return RolloutKind::kStatefulSet;
  const std::string gk = groupKindText(group, kind);
  switch (op) {
    case RolloutOp::kStatus:
      return Fail(fmt::format("no status viewer has been implemented for {}", gk));
    case RolloutOp::kHistory:
      return Fail(fmt::format("no history viewer has been implemented for {}", Quote(gk)));
    case RolloutOp::kRollback:
      return Fail(fmt::format("no rollbacker has been implemented for {}", Quote(gk)));
  }
  return Fail("unknown rollout operation");
}

// The checks run in a fixed order and the first one that applies gives the answer, so a later
// message implies that the earlier conditions are met. Nothing is fetched: a caller who wants to
// wait calls again with a newer object.
Result<RolloutState> RolloutStatus(RolloutKind kind, const json::Value& o) {
  const std::string name = text(at(o, {"metadata", "name"}));
  const int64_t generation = number(at(o, {"metadata", "generation"}));
  const json::Value& spec = member(o, "spec");
  const json::Value& st = member(o, "status");
  auto n = [&](const char* key) { return number(member(st, key)); };
  const int64_t observed = n("observedGeneration");
  switch (kind) {
    case RolloutKind::kDeployment: {
      // Until the controller has seen the newest generation, the counts in status describe the
      // previous spec and could report a finished rollout too early. That is why this comes before
      // any count is read.
      if (generation > observed)
        return RolloutState{.message = "Waiting for deployment spec update to be observed...\n"};
      for (const json::Value& c : member(st, "conditions"))
        if (text(member(c, "type")) == "Progressing" &&
            text(member(c, "reason")) == "ProgressDeadlineExceeded")
          return Fail(fmt::format("deployment {} exceeded its progress deadline", Quote(name)));
      const json::Value& replicas = member(spec, "replicas");
      // With 3 replicas wanted and 1 updated, the text says 1 out of 3. When spec.replicas is
      // absent the comparison is skipped.
      if (replicas.is_number() && n("updatedReplicas") < replicas.get<int64_t>())
        return RolloutState{
            .message = fmt::format("Waiting for deployment {} rollout to finish: {} out of {} new "
                                   "replicas have been updated...\n",
                                   Quote(name), n("updatedReplicas"), replicas.get<int64_t>())};
      // status.replicas counts old and new pods together: 4 in total with 3 updated leaves 1 old
      // pod to end.
      if (n("replicas") > n("updatedReplicas"))
        return RolloutState{.message =
                                fmt::format("Waiting for deployment {} rollout to finish: {} old "
                                            "replicas are pending termination...\n",
                                            Quote(name), n("replicas") - n("updatedReplicas"))};
      if (n("availableReplicas") < n("updatedReplicas"))
        return RolloutState{.message = fmt::format("Waiting for deployment {} rollout to finish: "
                                                   "{} of {} updated replicas are available...\n",
                                                   Quote(name), n("availableReplicas"),
                                                   n("updatedReplicas"))};
      return RolloutState{
          .message = fmt::format("deployment {} successfully rolled out\n", Quote(name)),
          .done = true};
    }
    case RolloutKind::kDaemonSet: {
      if (text(at(spec, {"updateStrategy", "type"})) != "RollingUpdate")
        return Fail("rollout status is only available for RollingUpdate strategy type");
      if (generation > observed)
        return RolloutState{.message = "Waiting for daemon set spec update to be observed...\n"};
      // A DaemonSet has no replica count in its spec; the number of nodes that should run a pod,
      // taken from status, is the goal instead.
      const int64_t desired = n("desiredNumberScheduled");
      if (n("updatedNumberScheduled") < desired)
        return RolloutState{.message =
                                fmt::format("Waiting for daemon set {} rollout to finish: {} out "
                                            "of {} new pods have been updated...\n",
                                            Quote(name), n("updatedNumberScheduled"), desired)};
      if (n("numberAvailable") < desired)
        return RolloutState{.message = fmt::format("Waiting for daemon set {} rollout to finish: "
                                                   "{} of {} updated pods are available...\n",
                                                   Quote(name), n("numberAvailable"), desired)};
      return RolloutState{
          .message = fmt::format("daemon set {} successfully rolled out\n", Quote(name)),
          .done = true};
    }
    case RolloutKind::kStatefulSet: {
      const json::Value& strategy = member(spec, "updateStrategy");
      if (text(member(strategy, "type")) != "RollingUpdate")
        return Fail("rollout status is only available for RollingUpdate strategy type");
      // An observed generation of 0, which is also how a missing field reads, means that the
      // controller has not yet reported on this object.
      if (observed == 0 || generation > observed)
        return RolloutState{.message = "Waiting for statefulset spec update to be observed...\n"};
      const json::Value& replicas = member(spec, "replicas");
      if (replicas.is_number() && n("readyReplicas") < replicas.get<int64_t>())
        return RolloutState{.message = fmt::format("Waiting for {} pods to be ready...\n",
                                                   replicas.get<int64_t>() - n("readyReplicas"))};
      // A partition holds back the pods with ordinals below it. With 5 replicas and partition 3
      // only ordinals 3 and 4 are updated, so `want` is 2. When rollingUpdate is present the
      // answer is given in this block, and the revision names below are not compared.
      if (const json::Value& rolling = member(strategy, "rollingUpdate"); rolling.is_object()) {
        const json::Value& partition = member(rolling, "partition");
        if (replicas.is_number() && partition.is_number()) {
          const int64_t want = replicas.get<int64_t>() - partition.get<int64_t>();
          if (n("updatedReplicas") < want)
            return RolloutState{.message =
                                    fmt::format("Waiting for partitioned roll out to finish: {} "
                                                "out of {} new pods have been updated...\n",
                                                n("updatedReplicas"), want)};
        }
        return RolloutState{.message = fmt::format(
                                "partitioned roll out complete: {} new pods have been updated...\n",
                                n("updatedReplicas")),
                            .done = true};
      }
      const std::string update = text(member(st, "updateRevision")),
                        current = text(member(st, "currentRevision"));
      // The two names differ while pods are moving to the new revision and become equal when the
      // update is complete.
      if (update != current)
        return RolloutState{
            .message = fmt::format(
                "waiting for statefulset rolling update to complete {} pods at revision {}...\n",
                n("updatedReplicas"), update)};
      return RolloutState{
          .message = fmt::format("statefulset rolling update complete {} pods at revision {}...\n",
                                 n("currentReplicas"), current),
          .done = true};
    }
  }
  return Fail("unknown workload kind");
}

Result<std::string> RolloutHistory(const base::Context& ctx, const Clientset& cs, RolloutKind kind,
                                   std::string_view ns, std::string_view name, int64_t revision) {
  if (kind == RolloutKind::kDeployment) return deploymentHistory(ctx, cs, ns, name, revision);
  ASSIGN_OR_RETURN(History h, controllerHistory(ctx, cs, kind, ns, name));
  // The pointers refer to elements of h.revisions, so `h` must stay alive and unchanged while the
  // map is used. Of two revisions with the same number the later in the list wins.
  std::map<int64_t, const json::Value*> by_revision;
  for (const json::Value& cr : h.revisions) by_revision[number(member(cr, "revision"))] = &cr;
  if (by_revision.empty()) return std::string("No rollout history found.");
  // Zero or a negative number falls through to the table, as it does for Deployments.
  if (revision > 0) {
    auto it = by_revision.find(revision);
    if (it == by_revision.end()) return Fail("unable to find the specified revision");
    return printTemplate(revisionTemplate(h.object, *it->second));
  }
  std::map<int64_t, std::string> causes;
  for (const auto& [r, cr] : by_revision)
    causes[r] = text(at(*cr, {"metadata", "annotations", kChangeCause}));
  return historyTable(causes);
}

Result<std::string> RolloutUndo(const base::Context& ctx, const Clientset& cs, RolloutKind kind,
                                std::string_view ns, std::string_view name, int64_t to_revision,
                                bool dry_run) {
  if (kind == RolloutKind::kDeployment)
    return deploymentUndo(ctx, cs, ns, name, to_revision, dry_run);
  return controllerUndo(ctx, cs, kind, ns, name, to_revision, dry_run);
}

// Afterwards spec.paused is either true or absent. PauseDeployment and ResumeDeployment rely on
// this and need only ask whether a boolean is there.
json::Value DeploymentAsTyped(json::Value d) {
  if (d.is_object() && d.contains("spec") && d["spec"].is_object()) {
    auto it = d["spec"].find("paused");
    if (it != d["spec"].end() && !(it->is_boolean() && it->get<bool>())) d["spec"].erase(it);
  }
  return d;
}

Result<json::Value> PauseDeployment(json::Value d) {
  d = DeploymentAsTyped(std::move(d));
  if (at(d, {"spec", "paused"}).is_boolean()) return Fail("is already paused");
  // Only the changed copy is returned; nothing is sent. TwoWayMergePatch can turn the copies from
  // before and after into {"spec": {"paused": true}}.
  d["spec"]["paused"] = true;
  return d;
}

Result<json::Value> ResumeDeployment(json::Value d) {
  d = DeploymentAsTyped(std::move(d));
  if (!at(d, {"spec", "paused"}).is_boolean()) return Fail("is not paused");
  // The member is removed rather than set to false, in keeping with the typed form, so a patch
  // built from the result carries null for it.
  d["spec"].erase("paused");
  return d;
}

std::string TwoWayMergePatch(const json::Value& before, const json::Value& after) {
  json::Value out = json::Value::object();
  if (before.is_object() && after.is_object()) diff(before, after, out);
  return out.dump();
}

// Each requirement becomes a pair of key and finished text, and the pairs are sorted by key before
// joining. A missing selector, or one with no requirements, gives an empty text.
Result<std::string> LabelSelectorText(const json::Value& selector) {
  std::vector<std::pair<std::string, std::string>> terms;  // key, text
  const json::Value& labels = member(selector, "matchLabels");
  if (labels.is_object())
    for (auto it = labels.begin(); it != labels.end(); ++it)
      terms.emplace_back(it.key(), it.key() + "=" + text(it.value()));
  for (const json::Value& e : member(selector, "matchExpressions")) {
    const std::string key = text(member(e, "key")), op = text(member(e, "operator"));
    std::vector<std::string> values;
    for (const json::Value& v : member(e, "values")) values.push_back(text(v));
    // Sorting and dropping duplicates makes the text independent of how the values were written:
    // "b", "a", "b" under key tier with In gives "tier in (a,b)".
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::string list;
    for (const std::string& v : values) list += (list.empty() ? "" : ",") + v;
    if (op == "In") {
      terms.emplace_back(key, key + " in (" + list + ")");
    } else if (op == "NotIn") {
      terms.emplace_back(key, key + " notin (" + list + ")");
    } else if (op == "Exists") {
      terms.emplace_back(key, key);
    } else if (op == "DoesNotExist") {
      terms.emplace_back(key, "!" + key);
    } else {
      return Fail(fmt::format("{} is not a valid label selector operator", Quote(op)));
    }
  }
  // Sorted by key and not by text, so that "!zone" is placed under "zone" and not ahead of
  // everything because of its "!". Being stable, the sort keeps terms with the same key in the
  // order they were added, matchLabels first.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, t] : terms) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace kestrova::lib::kube
