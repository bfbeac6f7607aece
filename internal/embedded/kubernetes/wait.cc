// wait_for_condition: a watch on the target's resource that ends on
// evidence (an event meeting the condition), on the watch closing, or on
// the time-out; the last state observed is named in every failure.
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/duration.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

// Also stands in for a time-out of zero or less, and is quoted in the tool's schema.
constexpr int64_t kDefaultWaitSeconds = 300;

// Compares byte by byte. The casts matter because std::tolower is undefined for a negative char,
// which a non-ASCII byte can be.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isDelete(std::string_view condition) { return equalFold(condition, "delete"); }

// Completes the phrase "waiting for ...": "deletion" for any spelling of delete, otherwise for
// example "condition Ready".
std::string conditionRef(const std::string& condition) {
  return isDelete(condition) ? "deletion" : "condition " + condition;
}

// A name wins over the selector when both are given. With a selector alone the text reads
// "namespace shop matching app=web", or "all namespaces matching app=web" when ns is empty.
std::string waitTargetRef(const std::string& ns, const std::string& name,
                          const std::string& selector) {
  if (!name.empty()) return ObjectRef(ns, name);
  return fmt::format("{} matching {}", ns.empty() ? "all namespaces" : "namespace " + ns, selector);
}

// fields.EscapeValue: a name cannot add or change a selector term.
std::string escapeFieldValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // These three characters have a meaning in a field selector, so "a,b=c" becomes "a\,b\=c" and
    // stays one value.
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

// The status text of the object's condition of that type, if it has one.
std::optional<std::string> conditionStatus(const json::Value& obj, const std::string& type) {
  const json::Value& conditions = Member(Member(obj, "status"), "conditions");
  if (!conditions.is_array()) return std::nullopt;
  for (const json::Value& c : conditions) {
    if (!c.is_object()) continue;
    // The first condition of that type decides. One whose status is missing or not a string gives
    // "", which is distinct from nullopt, the answer when the type is not there at all.
    if (equalFold(Text(c, "type"), type)) return Text(c, "status");
  }
  return std::nullopt;
}

// Zero can be a real value or stand for a missing or non-integer one; `present` tells the two
// apart for callers that need it.
int64_t integerAt(const json::Value& obj, const char* outer, const char* key,
                  bool* present = nullptr) {
  const json::Value& v = Member(Member(obj, outer), key);
  if (present) *present = v.is_number_integer();
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// What one event says about the wait. An empty detail means there is nothing to report, and the
// caller then keeps the last one it had.
struct Verdict {
  bool satisfied = false;
  std::string detail;
};

// Judges a single event, with no memory of earlier ones. The order matters: events that carry no
// object state go first, then the delete wait, then the guards against stale state, and only then
// the condition itself, so an old True cannot get past the guards.
Verdict waitEventSatisfies(const kube::WatchEvent& ev, const std::string& condition,
                           const std::string& since_rv, int64_t min_generation) {
  if (ev.type == "ERROR") return {false, "the watch reported an error event"};
  // A bookmark only moves the watch's version forward. Its empty detail keeps it from replacing
  // the last real observation.
  if (ev.type == "BOOKMARK") return {false, ""};
  if (ev.object == nullptr || !ev.object->is_object()) {
    return {false, fmt::format("ignoring a {} event object",
                               ev.object && ev.object->is_array() ? "[]interface {}" : "<nil>")};
  }
  const json::Value& obj = *ev.object;
  const std::string name = MetaText(obj, "name");
  // Settled before the version and generation guards, which therefore have no effect on a wait for
  // deletion.
  if (isDelete(condition)) {
    if (ev.type == "DELETED") return {true, name + " was deleted"};
    return {false, fmt::format("{} still exists ({})", name, lower(ev.type))};
  }
  // Not satisfied, but not final either: the watch goes on, and an object created again under the
  // same name can still meet the condition.
  if (ev.type == "DELETED")
    return {false, fmt::format("{} was deleted before {} became True", name, condition)};
  // Compared for equality only, since Kubernetes resource versions are opaque text. With since_rv
  // "41", an object still at "41" is passed over and one at any other version is judged.
  if (!since_rv.empty() && MetaText(obj, "resourceVersion") == since_rv)
    return {false,
            fmt::format("{} is still at resourceVersion {}, the state that preceded the action",
                        name, since_rv)};
  if (min_generation > 0) {
    // Both numbers must reach the minimum. With min_generation 3, an object at generation 3 whose
    // observedGeneration is 2 has the new spec, but its controller has not yet reported on it, so
    // its conditions may describe generation 2.
    int64_t generation = integerAt(obj, "metadata", "generation");
    if (generation < min_generation)
      return {false, fmt::format("{} is still at generation {}, waiting for {}", name, generation,
                                 min_generation)};
    bool present = false;
    int64_t observed = integerAt(obj, "status", "observedGeneration", &present);
    if (!present || observed < min_generation)
      return {false, fmt::format("{} has observedGeneration {}, waiting for {}", name, observed,
                                 min_generation)};
  }
  std::optional<std::string> st = conditionStatus(obj, condition);
  if (!st) return {false, fmt::format("{} reports no {} condition yet", name, condition)};
  // Any other status, such as False or Unknown, keeps the wait going and is named in the detail:
  // "web reports Ready=False".
  if (equalFold(*st, "True")) return {true, fmt::format("{} reports {}=True", name, condition)};
  return {false, fmt::format("{} reports {}={}", name, condition, *st)};
}

// The answer to whether the target of a delete wait is gone. detail is set only when it is,
// resource_version only when it is not.
struct Absence {
  bool gone = false;
  std::string detail;
  std::string resource_version;  // of the answer, for a watch that follows it
};

// Asks with one Get for a named target and with a List for a selector.
Result<Absence> waitTargetIsAbsent(const base::Context& ctx, const kube::Client& client,
                                   const kube::Target& target, const std::string& name,
                                   const std::string& selector) {
  if (!name.empty()) {
    kube::Target one = target;
    one.name = name;
    Result<json::Value> obj = client.Get(ctx, one);
    // Only the not-found answer counts as gone. Any other error is passed on, so a refused or
    // broken request is not taken for a deletion.
    if (!obj && obj.error().Is(kube::kErrNotFound))
      return Absence{true, name + " is already gone", ""};
    if (!obj) return base::Fail(obj.error());
    // The version of the object itself, from which a watch delivers the changes that follow, its
    // deletion among them.
    return Absence{false, "", MetaText(*obj, "resourceVersion")};
  }
  ASSIGN_OR_RETURN(json::Value list, client.List(ctx, target, {.label_selector = selector}));
  const json::Value& items = Member(list, "items");
  if (!items.is_array() || items.empty())
    return Absence{true, "nothing matches " + selector + " any more", ""};
  // The version of the list as a whole, not of one item, so the watch picks up right after this
  // snapshot.
  return Absence{false, "", MetaText(list, "resourceVersion")};
}

// Checks the arguments, resolves the resource, connects, and then lets a single watch decide.
// Everything that goes wrong on the way, including a time-out, comes back as an error result that
// names the target.
Result<mcp::CallToolResult> waitForCondition(KubernetesProvider& p, const base::Context& call_ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(std::string condition, RequireText(a, "condition"));
  const std::string name = OptionalString(a, "name").value_or("");
  const std::string selector = OptionalString(a, "label_selector").value_or("");
  // Without either, the watch would cover the whole collection and any object in it could end the
  // wait.
  if (name.empty() && selector.empty())
    return ErrorResult("one of name or label_selector is required");
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveFromArgs(p, a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string since_rv = OptionalString(a, "since_resource_version").value_or("");
  const int64_t min_generation = Integer(a, "min_generation").value_or(0);
  int64_t seconds = Integer(a, "timeout_seconds").value_or(kDefaultWaitSeconds);
  // Zero or a negative number means the default, not an endless wait.
  if (seconds <= 0) seconds = kDefaultWaitSeconds;
  // Held below what a steady-clock deadline can add without overflow.
  seconds = std::min<int64_t>(seconds, int64_t(100) * 365 * 24 * 3600);
  const std::chrono::seconds timeout(seconds);
  // The deadline covers the absence check and the watch together, so a slow check leaves less time
  // for the watch.
  base::ScopedContext scoped(base::WithTimeout(call_ctx, timeout));
  const base::Context& ctx = scoped.ctx();

  const std::string& resource = t.resolved.gvr.resource;
  const std::string target_text = waitTargetRef(t.ns, name, selector);
  // Carries no name, because the watch runs on the collection; a single object is picked out by
  // the field selector below.
  const kube::Target collection{.gvr = t.resolved.gvr, .namespace_ = t.ns};
  // With no version given, Kubernetes opens the watch with ADDED events for the objects that
  // already exist. That is how a condition already true satisfies a plain wait without a separate
  // read.
  kube::WatchOptions opts{.label_selector = selector, .resource_version = since_rv};
  // Added to the label selector, not in place of it: with both given, an object has to match both
  // to be delivered.
  if (!name.empty()) opts.field_selector = "metadata.name=" + escapeFieldValue(name);

  if (isDelete(condition)) {
    // Absence is asked first and the watch starts at the version of that
    // answer, so a deletion in between is still delivered.
    Result<Absence> absent = waitTargetIsAbsent(ctx, *c->client, collection, name, selector);
    if (!absent)
      return ErrorResult(fmt::format("failed to check whether {} {} still exists: {}", resource,
                                     target_text, absent.error().Message()));
    // There would be no DELETED event to wait for, so an object already gone has to end the wait
    // here.
    if (absent->gone)
      return TextResult(fmt::format("{} {}: {}", resource, target_text, absent->detail));
    // A version the caller passed is kept, and the watch then starts from there.
    if (opts.resource_version.empty()) opts.resource_version = absent->resource_version;
  }

  // Shown in the failure texts when no event has left a detail, which tells a silent watch from
  // one whose events fell short.
  std::string last = "no matching event seen yet";
  std::optional<std::string> met;
  Result<kube::WatchEnd> end =
      c->client->Watch(ctx, collection, opts, [&](const kube::WatchEvent& ev) {
        // Runs for each event. Returning false ends the watch, so the first satisfying event is
        // the last one seen, and `met` keeps its detail for the result.
        Verdict v = waitEventSatisfies(ev, condition, since_rv, min_generation);
        if (!v.detail.empty()) last = v.detail;
        if (v.satisfied) met = v.detail;
        return !v.satisfied;
      });
  // Looked at before the deadline and the watch's own outcome, so evidence that arrived just as
  // the time ran out still counts as success.
  if (met) return TextResult(fmt::format("{} {}: {}", resource, target_text, *met));
  // Checked before `end`, because running out of time can also make the watch return an error, and
  // the time-out with the last observed state says more than that error.
  if (ctx.Done())
    return ErrorResult(fmt::format("timed out after {} waiting for {} of {} {}; last observed: {}",
                                   base::FormatDuration(timeout), conditionRef(condition), resource,
                                   target_text, last));
  if (!end)
    return ErrorResult(fmt::format("failed to watch {} in {}: {}", resource,
                                   t.ns.empty() ? "all namespaces" : "namespace " + t.ns,
                                   end.error().Message()));
  // The server closed the watch without an error and before the deadline. Nothing was proved, so
  // this too is a failure.
  return ErrorResult(
      fmt::format("the watch on {} {} closed before {} was observed; last observed: {}", resource,
                  target_text, conditionRef(condition), last));
}

}  // namespace

// Registers the one tool with the provider. The Execute lambda holds p by reference, so the
// provider must live as long as its tools.
void RegisterWaitTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "wait_for_condition",
           .Description =
               "Wait until an object reports a status condition as True, or until it is deleted, "
               "the way `kubectl wait` does. The wait is watch-based, not poll-based. It is on "
               "evidence rather than elapsed time, but be aware that a condition which was ALREADY "
               "true before you acted will satisfy a plain wait: pass since_resource_version (the "
               "metadata.resourceVersion you read before the triggering action) so the state that "
               "predates it cannot count, and/or min_generation so a condition the controller has "
               "not yet re-observed cannot count either. The one exception is "
               "condition=\"delete\": an object that is ALREADY gone satisfies it immediately, "
               "because absence is the state that wait is asking about. A timeout is reported as a "
               "failure, never as a met condition.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"group",
                      Prop("string",
                           "API group (optional disambiguator, empty for core resources)")},
                     {"version", Prop("string",
                                      "API version (optional, e.g. v1 \u2014 omit to use the "
                                      "server's preferred version)")},
                     {"resource",
                      Prop("string",
                           "Resource type \u2014 plural (pods), singular (pod), short name (po), "
                           "Kind (Deployment) or resource.group (deployments.apps)")},
                     {"namespace", Prop("string", "Namespace of the object")},
                     {"name",
                      Prop("string", "Name of the object (optional if label_selector is given)")},
                     {"label_selector",
                      Prop(
                          "string",
                          "Label selector to wait on instead of, or as well as, a name (optional); "
                          "the wait ends as soon as any matching object satisfies the condition")},
                     {"condition",
                      Prop("string",
                           "Condition type to wait for \u2014 Ready, Available, Complete, \u2026 "
                           "\u2014 or \"delete\" to wait for the object to disappear")},
                     {"since_resource_version",
                      Prop("string",
                           "Ignore the object at exactly this metadata.resourceVersion (optional). "
                           "This is what makes the wait unsatisfiable by the state that preceded "
                           "your action.")},
                     {"min_generation",
                      Prop("integer",
                           "Require metadata.generation and status.observedGeneration to have "
                           "reached at least this value (optional)")},
                     {"timeout_seconds",
                      Prop("integer",
                           fmt::format("How long to wait before failing (optional, default {})",
                                       kDefaultWaitSeconds))},
                 })["properties"])},
                {"required", {"resource", "condition"}}},
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return waitForCondition(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 // A preview is made even from incomplete arguments, so placeholders fill the
                 // gaps. A full one reads "Wait up to 300s for deletion of pods namespace shop
                 // matching app=web".
                 std::string condition = OptionalString(a, "condition").value_or("<condition>");
                 return fmt::format(
                     "Wait up to {}s for {} of {} {}",
                     Integer(a, "timeout_seconds").value_or(kDefaultWaitSeconds),
                     conditionRef(condition), OptionalString(a, "resource").value_or("<resource>"),
                     waitTargetRef(OptionalString(a, "namespace").value_or(""),
                                   OptionalString(a, "name").value_or(""),
                                   OptionalString(a, "label_selector").value_or("")));
               }},
      });
}

}  // namespace kestrova::embedded::kubernetes
