// describe_resource: kubectl's describe text for the built-in kinds, and for
// every other kind the object with the events that name its uid.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/timefmt.h"
#include "lib/kube/describer.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace kube = lib::kube;
using base::Fail;
using base::Result;

constexpr std::string_view kResourceDescription =
    "Resource type \u2014 plural (pods), singular (pod), short name (po), Kind (Deployment) or "
    "resource.group "
    "(deployments.apps)";

// "limit": 200 unless a number of at least 1 is given.
int64_t eventLimit(const Json& a) {
  // Zero, negative numbers and values that are not integers, such as the string "7", fall back to
  // the default instead of being refused. There is no upper bound: 300 stays 300.
  std::optional<int64_t> n = Integer(a, "limit");
  return n && *n >= 1 ? *n : kDefaultListLimit;
}

// Both paths share the argument checks, and a failed check ends the call with a refusal. After
// that the kind decides: a describer's text is returned as it is, otherwise JSON is built from the
// object and its events.
Result<mcp::CallToolResult> describeResource(KubernetesProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireString(a, "name"));
  // The fallback helpers take the context by name rather than the connection, so it is kept to
  // make them read from the cluster the caller chose.
  const std::string kc = kubeclient::KubeContextFromArgs(a);
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveNamespacedTarget(p, a));
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // Describers are looked up by group and kind, but the caller named a resource, so pods must
  // first become Pod. The version plays no part in the lookup.
  Result<kube::GroupVersionKind> gvk = c->mapper->KindFor(ctx, t.resolved.gvr);
  if (!gvk)
    return ErrorResult(base::Error::Wrap(gvk.error(), "could not resolve kind for " +
                                                          kube::ResourceText(t.resolved.gvr))
                           .Message());
  // The caller's limit is not passed on here; it counts only on the fallback path.
  if (std::optional<kube::Describer> d = kube::DescriberFor(gvk->group, gvk->kind, *c->client)) {
    Result<std::string> out = (*d)(ctx, t.ns, name, {.show_events = true});
    if (!out)
      return ErrorResult(fmt::format("failed to describe {} {}: {}", t.resolved.gvr.resource,
                                     ObjectRef(t.ns, name), out.error().Message()));
    return TextResult(std::move(*out));
  }
  // The uid has to be known before events are fetched. Matching by uid keeps out events of an
  // earlier object that had the same name.
  ASSIGN_OR_REFUSE(ObjectWithUID obj, ObjectUID(p, ctx, kc, t.ns, name, t.resolved.gvr));
  const int64_t limit = eventLimit(a);
  ASSIGN_OR_REFUSE(ObjectEvents ev, EventsForUID(p, ctx, kc, t.ns, obj.uid, limit));
  // Counted before the rows are moved into the result below.
  const int64_t returned = static_cast<int64_t>(ev.rows.size());
  // With 250 matching events and a limit of 5, eventsReturned is 5 and eventsMatched 250, so a
  // reader can tell that the list was cut.
  json::Value out = {
      {"object", std::move(obj.object)},
      {"events", json::Value(std::move(ev.rows))},
      {"eventsReturned", returned},
      {"eventsMatched", ev.matched},
      {"note", fmt::format("kubectl has no bespoke describer for {}, so this is the trimmed object "
                           "plus its {} most recent of {} "
                           "events (limit={}) rather than kubectl's rendered describe output.",
                           gvk->kind, returned, ev.matched, limit)},
  };
  // Keeps events an array for callers even when there were no rows to convert.
  if (out["events"].is_null()) out["events"] = json::Value::array();
  return JsonResult(out);
}

// Only resource and name are required. Whether a namespace is needed depends on the resource's
// scope, which is known only once the resource is resolved.
Json describeSchema() {
  Json schema = ObjectSchema(
      {{"group", Prop("string", "API group (optional disambiguator, empty for core resources)")},
       {"version",
        Prop("string",
             "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)")},
       {"resource", Prop("string", kResourceDescription)},
       {"namespace", Prop("string", "Namespace (required for namespaced resources)")},
       {"name", Prop("string", "Name of the resource")},
       {"limit",
        Prop("integer",
             fmt::format(
                 "Maximum number of events to include on the fallback path (optional, default {})",
                 kDefaultListLimit))}},
      {"resource", "name"});
  schema["properties"] = kubeclient::WithKubeContext(schema["properties"]);
  return schema;
}

// "<resource> <ns/name>" of a preview, with placeholders for what is missing.
std::string previewObject(const Json& a) {
  // Works on the raw arguments without resolving them, so a short name such as po is shown as
  // typed, and a resource that is not a string shows as the placeholder.
  return fmt::format("{} {}", OptionalString(a, "resource").value_or("<resource>"),
                     ObjectRef(OptionalString(a, "namespace").value_or(""),
                               OptionalString(a, "name").value_or("<name>")));
}

}  // namespace

// Execute holds the provider by reference, so the provider must outlive the tools registered here.
void RegisterDescribeTools(KubernetesProvider& p) {
  RegisterTools(
      p, {
             {.Name = "describe_resource",
              .Description = "Describe a resource the way `kubectl describe` does: the object "
                             "rendered in kubectl's human-readable form plus its "
                             "recent events. Kinds kubectl has no bespoke describer for (every "
                             "CRD) fall back to the trimmed object plus its "
                             "events, which is still strictly more than get_resource returns.",
              .InputSchema = describeSchema(),
              .Execute = [&p](const base::Context& ctx,
                              const Json& a) { return describeResource(p, ctx, a); },
              .Preview =
                  [](const Json& a) {
                    std::string out = "Describe " + previewObject(a);
                    if (std::string kc = kubeclient::KubeContextFromArgs(a); !kc.empty())
                      out += " on context " + kc;
                    return out;
                  }},
         });
}

}  // namespace kestrova::embedded::kubernetes
