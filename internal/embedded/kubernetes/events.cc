// Event tools: the events of a namespace or the cluster, and the events of
// one object found by its UID, so a recreated object of the same name does
// not show the dead one's history. Both lists come newest first.
#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Fail;
using base::Result;
using view::Member;
using view::Text;

namespace {

// A time member when it is set: a missing member, null, "" and text that
// does not read as RFC 3339 all count as unset.
std::optional<base::WallTime> timeOf(const json::Value& obj, const char* key) {
  std::string text = Text(obj, key);
  if (text.empty()) return std::nullopt;
  Result<base::WallTime> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// The compact form of an event, shared by both tools. It does not name the object; summaryRow adds
// that for lists that mix objects, while the list for one object has no need of it.
json::Value eventRow(const json::Value& ev) {
  json::Value row = {{"type", Text(ev, "type")},
                     {"reason", Text(ev, "reason")},
                     {"message", Text(ev, "message")},
                     {"count", static_cast<int32_t>(view::Number(ev, "count"))},
                     {"source", Text(Member(ev, "source"), "component")}};
  // lastSeen is an age, not a timestamp, and the key is missing when the event carries no readable
  // time.
  if (std::optional<base::WallTime> t = EventLastSeen(ev)) row["lastSeen"] = kube::AgeText(*t);
  return row;
}

json::Value summaryRow(const json::Value& ev) {
  json::Value row = eventRow(ev);
  row["namespace"] = Text(Member(ev, "metadata"), "namespace");
  const json::Value& involved = Member(ev, "involvedObject");
  // Gives for example "Pod/web". An event whose involved object has no name gets no object key at
  // all, rather than a bare "Pod/".
  if (std::string name = Text(involved, "name"); !name.empty())
    row["object"] = Text(involved, "kind") + "/" + name;
  return row;
}

// Takes the list by value so that its items can be moved out instead of copied. A reply that is no
// object, or whose items are missing, null or not an array, counts as an empty list.
std::vector<json::Value> itemsOf(json::Value list) {
  std::vector<json::Value> out;
  if (list.is_object() && list.contains("items") && list["items"].is_array())
    for (json::Value& e : list["items"]) out.push_back(std::move(e));
  return out;
}

std::string contextText(const Json& a) { return kubeclient::KubeContextFromArgs(a); }

// Turns the arguments into server-side selectors, then sorts and cuts the result here. Bad
// arguments and a failed request both come back as error results for the tool's caller.
Result<mcp::CallToolResult> listEvents(KubernetesProvider& p, const base::Context& ctx,
                                       const Json& a) {
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  const std::string ns = OptionalString(a, "namespace").value_or("");
  std::string involved = OptionalString(a, "involved_object").value_or("");
  if (!involved.empty()) involved = "involvedObject.name=" + involved;
  std::string type = OptionalString(a, "type").value_or("");
  // The check is exact and case-sensitive, so "warning" is refused with a message. Passed on
  // unchecked, a misspelt type would match no event and look like an empty namespace.
  if (!type.empty()) {
    if (type != "Normal" && type != "Warning")
      return ErrorResult(
          fmt::format("argument type must be Normal or Warning (got {})", lib::base::Quote(type)));
    type = "type=" + type;
  }
  // The caller's own selector is combined with the other two filters, not replaced by them. For
  // involved_object "web" and type "Warning" the added parts are "involvedObject.name=web" and
  // "type=Warning"; a filter that was not given stays "".
  const kube::ListOptions options{
      .label_selector = OptionalString(a, "label_selector").value_or(""),
      .field_selector =
          JoinSelectors({OptionalString(a, "field_selector").value_or(""), involved, type})};
  // The request carries no limit on purpose: the server does not return events by time, so a
  // limited page could miss the newest ones. The cut has to wait until after the sort.
  Result<json::Value> list = c->cs->Events(ns).List(ctx, options);
  if (!list) return ErrorResult("failed to list events: " + list.error().Message());
  std::vector<json::Value> events = itemsOf(std::move(*list));
  SortEventsNewestFirst(events);
  // Counted before the cut, so the result can tell how many events there were. With 250 events and
  // a limit of 100, 100 rows go out and matched stays 250.
  const int64_t matched = static_cast<int64_t>(events.size());
  const int64_t limit = ListLimitFromArgs(a);
  if (matched > limit) events.resize(static_cast<size_t>(limit));
  const bool full = WantFullOutput(a);
  std::vector<json::Value> rows;
  rows.reserve(events.size());
  for (json::Value& ev : events) rows.push_back(full ? FullObject(std::move(ev)) : summaryRow(ev));
  return JsonResult(TruncatedLocally(std::move(rows), limit, matched));
}

// Needs two requests: one for the object, to learn its UID, and one for the events with that UID.
// The object must therefore still exist; for a deleted one the first request fails and no events
// are listed.
Result<mcp::CallToolResult> listObjectEvents(KubernetesProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(std::string name, RequireText(a, "name"));
  ASSIGN_OR_REFUSE(ArgTarget t, ResolveNamespacedTarget(p, a));
  const std::string kc = contextText(a);
  ASSIGN_OR_REFUSE(ObjectWithUID obj, ObjectUID(p, ctx, kc, t.ns, name, t.resolved.gvr));
  const int64_t limit = ListLimitFromArgs(a);
  // EventsForUID cuts the rows to the limit itself but reports the full count, which
  // TruncatedLocally needs beside the limit.
  ASSIGN_OR_REFUSE(ObjectEvents found, EventsForUID(p, ctx, kc, t.ns, obj.uid, limit));
  return JsonResult(TruncatedLocally(std::move(found.rows), limit, found.matched));
}

// "Describe"-style target: the resource argument and the object's
// reference.
std::string objectTarget(const Json& a) {
  std::string ns;
  // PreviewTarget fills ns as a side effect, so it has to run before ObjectRef uses ns. A preview
  // may be asked for with arguments missing, hence the "<name>" placeholder.
  std::string resource = PreviewTarget(a, &ns);
  return resource + " " + ObjectRef(ns, OptionalString(a, "name").value_or("<name>"));
}

}  // namespace

// Takes the first time that is set, in this order. Events written through the newer events API
// often leave lastTimestamp null and carry eventTime; creationTimestamp is the last resort. The
// result is empty when none of the three can be read.
std::optional<base::WallTime> EventLastSeen(const json::Value& ev) {
  if (std::optional<base::WallTime> t = timeOf(ev, "lastTimestamp")) return t;
  if (std::optional<base::WallTime> t = timeOf(ev, "eventTime")) return t;
  return timeOf(Member(ev, "metadata"), "creationTimestamp");
}

// Works out each event's time once and sorts the pairs, instead of parsing timestamps again in
// each comparison. The sort is stable, so events with equal times keep the order they came in.
void SortEventsNewestFirst(std::vector<json::Value>& events) {
  std::vector<std::pair<std::optional<base::WallTime>, json::Value>> keyed;
  keyed.reserve(events.size());
  // Reading e and moving it in one call is sound: std::move is a mere cast, and the pair is built
  // after both arguments have been evaluated.
  for (json::Value& e : events) keyed.emplace_back(EventLastSeen(e), std::move(e));
  // An event without any time sorts as the earliest.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    // Two events without a time compare as equal, which keeps this a valid ordering for the sort.
    // Times of 10:00, none and 12:00 come out as 12:00, 10:00, none.
    if (!x.first) return false;
    if (!y.first) return true;
    return *x.first > *y.first;
  });
  // The old elements have been moved from and hold nothing useful, so they are dropped before the
  // sorted ones go back in.
  events.clear();
  for (auto& [t, e] : keyed) events.push_back(std::move(e));
}

// Returns the trimmed object along with its UID, so a caller that wants both needs one request.
Result<ObjectWithUID> ObjectUID(KubernetesProvider& p, const base::Context& ctx,
                                const std::string& kube_context, const std::string& ns,
                                const std::string& name, const kube::GroupVersionResource& gvr) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, p.ConnFor(kube_context), "k8s client");
  Result<json::Value> obj = c->client->Get(ctx, {.gvr = gvr, .namespace_ = ns, .name = name});
  if (!obj)
    return Fail(base::Error::Wrap(
        obj.error(), fmt::format("failed to get {} {}", gvr.resource, ObjectRef(ns, name))));
  // The UID has to be read before the object is moved into TrimObject on the next line.
  std::string uid = MetaText(*obj, "uid");
  return ObjectWithUID{.uid = std::move(uid), .object = TrimObject(std::move(*obj))};
}

// Filtering by UID rather than name is done by the server. Unlike listEvents, this reports
// failures as wrapped errors, leaving it to the caller to turn them into a tool result.
Result<ObjectEvents> EventsForUID(KubernetesProvider& p, const base::Context& ctx,
                                  const std::string& kube_context, const std::string& ns,
                                  const std::string& uid, int64_t limit) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, p.ConnFor(kube_context), "k8s client");
  Result<json::Value> list =
      c->cs->Events(ns).List(ctx, {.field_selector = "involvedObject.uid=" + uid});
  if (!list) return Fail(base::Error::Wrap(list.error(), "failed to list events"));
  std::vector<json::Value> events = itemsOf(std::move(*list));
  SortEventsNewestFirst(events);
  ObjectEvents out{.matched = static_cast<int64_t>(events.size())};
  // matched above already holds the full count. The index is cast to signed for the comparison, so
  // a limit of 0 or below yields no rows instead of wrapping to a huge number.
  for (size_t i = 0; i < events.size() && static_cast<int64_t>(i) < limit; ++i)
    out.rows.push_back(eventRow(events[i]));
  return out;
}

// The Execute handler keeps a reference to p, so the provider must outlive the registered tools.
// The preview uses the arguments alone and makes no request.
void RegisterEventTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "list_events",
           .Description = "List events, newest first, optionally filtered by namespace, involved "
                          "object, type or selector. Returns at most "
                          "`limit` events.",
           .InputSchema =
               Json{{"properties",
                     kubeclient::WithKubeContext(WithListArgs(ObjectSchema({
                         {"namespace", Prop("string",
                                            "Namespace to list events from (optional, all "
                                            "namespaces if omitted)")},
                         {"involved_object",
                          Prop("string", "Only events about the object with this name (optional)")},
                         {"type",
                          Prop("string", "Only events of this type: Normal or Warning (optional)")},
                     })["properties"]))}},
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return listEvents(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 std::optional<std::string> ns = OptionalString(a, "namespace");
                 return ns ? fmt::format("List events in namespace {}", lib::base::Quote(*ns))
                           : std::string("List events across all namespaces");
               }},
      });
}

// Registered apart from list_events, so the two can be offered independently. The schema has a
// limit but no selectors, since EventsForUID sets the field selector itself. The namespace is not
// marked as required because cluster-scoped resources have none.
void RegisterObjectEventTools(KubernetesProvider& p) {
  RegisterTools(
      p,
      {
          {.Name = "list_object_events",
           .Description = "List the events about one specific object, newest first. Events are "
                          "scoped by the object's UID, so a recreated "
                          "object of the same name does not inherit the dead one's events.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"group",
                      Prop("string",
                           "API group (optional disambiguator, empty for core resources)")},
                     {"version", Prop("string",
                                      "API version (optional, e.g. v1 \u2014 omit to use the "
                                      "server's preferred version)")},
                     {"resource", Prop("string",
                                       "Resource type \u2014 plural (pods), singular (pod), short "
                                       "name (po), Kind "
                                       "(Deployment) or resource.group (deployments.apps)")},
                     {"namespace", Prop("string", "Namespace (required for namespaced resources)")},
                     {"name", Prop("string", "Name of the object whose events to list")},
                     {"limit",
                      Prop("integer",
                           fmt::format("Maximum number of events to return (optional, default {})",
                                       kDefaultListLimit))},
                 })["properties"])},
                {"required", {"resource", "name"}}},
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return listObjectEvents(p, ctx, a); },
           .Preview = [](const Json& a) { return "List events about " + objectTarget(a); }},
      });
}

}  // namespace kestrova::embedded::kubernetes
