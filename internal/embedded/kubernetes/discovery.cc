// Discovery and access tools: the API resources the cluster serves, as
// `kubectl api-resources` lists them, and whether this provider's own
// credentials may do something, through a self subject access review.
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "internal/embedded/kubernetes/view.h"
#include "lib/base/quote.h"
#include "lib/kube/errors.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
namespace json = lib::json;
using base::Result;
using view::Member;
using view::Text;

namespace {

// Names the endpoint that canI posts to, /apis/authorization.k8s.io/v1/selfsubjectaccessreviews.
// Its group and version must agree with the apiVersion written into the review body there.
const kube::GroupVersionResource kAccessReviews{
    .group = "authorization.k8s.io", .version = "v1", .resource = "selfsubjectaccessreviews"};

// An empty list becomes null rather than [], so a resource without short names shows "shortNames":
// null.
json::Value textsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// Each resource once: discovery lists a group's preferred version first,
// so the first version that serves a resource is the one to show.
std::vector<json::Value> apiResourceRows(const std::vector<kube::APIResourceList>& lists) {
  // Rows keep the order in which discovery gave them. Nothing here sorts, so a caller that needs
  // kubectl's order has to sort for itself.
  std::vector<json::Value> rows;
  std::set<std::pair<std::string, std::string>> seen;
  for (const kube::APIResourceList& l : lists) {
    for (const kube::APIResource& r : l.resources) {
      // A slash marks a subresource such as pods/log, which `kubectl api-resources` leaves out as
      // well.
      if (r.name.find('/') != std::string::npos) continue;
      // The key is group and name without the version. With rollouts served as v1alpha1 and then
      // v1alpha0, the second emplace inserts nothing and the row is skipped, while the same
      // resource name in two groups gives two rows.
      if (!seen.emplace(l.group, r.name).second) continue;
      rows.push_back({{"group", l.group},
                      {"version", l.version},
                      {"kind", r.kind},
                      {"resource", r.name},
                      {"singular", r.singular},
                      {"namespaced", r.namespaced},
                      {"shortNames", textsOrNull(r.short_names)},
                      {"verbs", textsOrNull(r.verbs)}});
    }
  }
  return rows;
}

// The cast to unsigned char matters because tolower is undefined for the negative values a plain
// char may hold. Only single bytes are folded, which is enough for API group names.
std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Both filters must pass, and an empty one lets everything through. The group filter is exact and
// case-sensitive, the substring filter ignores case: group "Apps" matches nothing, while
// api_group_contains "APPS" finds apps.
bool matchesGroupFilters(const json::Value& row, const std::string& group,
                         const std::string& contains) {
  const std::string g = Text(row, "group");
  // Core resources carry an empty group, and an empty argument already means no filter, so the
  // word "core" stands in for them.
  if (!group.empty() && g != (group == "core" ? "" : group)) return false;
  // Core rows have an empty group name, so any substring filter drops them.
  if (!contains.empty() && lower(g).find(lower(contains)) == std::string::npos) return false;
  return true;
}

Result<mcp::CallToolResult> listAPIResources(KubernetesProvider& p, const base::Context& ctx,
                                             const Json& a) {
  ASSIGN_OR_REFUSE(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  // Asked afresh each call: the mapper's cached copy may predate a new CRD.
  Result<kube::DiscoveryResult> found = kube::ClientDiscovery(c->client.get())(ctx);
  // Only a discovery that yields no result ends the call here. One that lost some groups still
  // carries its lists and goes on with a warning.
  if (!found) return ErrorResult("failed to read server resources: " + found.error().Message());
  std::string warning;
  if (found->partial)
    warning = fmt::format(
        "Discovery was partial: some API groups could not be read, so this list may be incomplete. "
        "({})",
        found->partial->Message());
  std::vector<json::Value> rows = apiResourceRows(found->lists);
  // An absent argument turns into the empty string, which matchesGroupFilters takes as no filter.
  const std::string group = OptionalString(a, "group").value_or("");
  const std::string contains = OptionalString(a, "api_group_contains").value_or("");
  // Starting from an explicit array keeps "items" a [] when no row matches, instead of null.
  json::Value items = json::Value::array();
  // Matching rows are moved out, but their emptied elements stay in the vector, so rows.size()
  // below still gives the total before filtering.
  for (json::Value& row : rows)
    if (matchesGroupFilters(row, group, contains)) items.push_back(std::move(row));
  json::Value out = {{"returned", items.size()},
                     {"total", rows.size()},
                     {"note", fmt::format("Returned {} of the {} API resources this cluster "
                                          "serves; filters: group={} api_group_contains={}.",
                                          items.size(), rows.size(), lib::base::Quote(group),
                                          lib::base::Quote(contains))}};
  // This move must come after both reads of items.size() above, or the counts would be taken from
  // a moved-from value.
  out["items"] = std::move(items);
  // The key is present only after a partial discovery, so its absence tells the caller that the
  // list is complete.
  if (!warning.empty()) out["warning"] = warning;
  return JsonResult(out);
}

// Resolves the resource argument to its group, version and plural name first, then posts a review
// with those values. Short names and kinds thus work: "no" is asked about as nodes. The text
// arguments are checked before the connection is looked up, so a missing verb is reported first.
Result<mcp::CallToolResult> canI(KubernetesProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(std::string verb, RequireText(a, "verb"));
  ASSIGN_OR_REFUSE(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_REFUSE(ConnTarget t, ConnAndTargetFromArgs(p, a));
  // Both references point into t, which has to live until the result is built.
  const kube::GroupVersionResource& gvr = t.target.resolved.gvr;
  const std::string& ns = t.target.ns;
  const std::string name = OptionalString(a, "name").value_or("");
  json::Value attrs = {
      {"verb", verb}, {"group", gvr.group}, {"version", gvr.version}, {"resource", gvr.resource}};
  // Empty fields are left out of the request. For nodes the resolved namespace is empty even when
  // the caller passed one, so the review asks about the whole cluster.
  if (!ns.empty()) attrs["namespace"] = ns;
  if (!name.empty()) attrs["name"] = name;
  const json::Value review = {{"apiVersion", "authorization.k8s.io/v1"},
                              {"kind", "SelfSubjectAccessReview"},
                              {"metadata", json::Value::object()},
                              {"spec", {{"resourceAttributes", std::move(attrs)}}}};
  // The verdict comes back in the status of the created object, so no second read is needed.
  Result<json::Value> answer = t.conn->client->Create(ctx, {.gvr = kAccessReviews}, review);
  if (!answer) return ErrorResult("failed to run access review: " + answer.error().Message());
  const json::Value& st = Member(*answer, "status");
  // The server may omit a false flag, so a missing or non-boolean value reads as false. The type
  // check has to come before get, which throws on another type.
  auto flag = [&st](const char* key) {
    const json::Value& v = Member(st, key);
    return v.is_boolean() && v.get<bool>();
  };
  // A result with both allowed and denied false means that nothing granted the access, without an
  // explicit denial. The "checked" part repeats the resolved values, not the raw arguments, and
  // shows an empty namespace or name that the request left out.
  return JsonResult(json::Value{{"allowed", flag("allowed")},
                                {"denied", flag("denied")},
                                {"reason", Text(st, "reason")},
                                {"evaluationError", Text(st, "evaluationError")},
                                {"checked",
                                 {{"verb", verb},
                                  {"group", gvr.group},
                                  {"version", gvr.version},
                                  {"resource", gvr.resource},
                                  {"namespace", ns},
                                  {"name", name}}}});
}

// Works on the raw arguments alone and resolves nothing, so the text shows the resource as the
// caller typed it. Placeholders fill in for a missing verb or resource.
std::string canIPreview(const Json& a) {
  const std::string verb = OptionalString(a, "verb").value_or("<verb>");
  std::string target = OptionalString(a, "resource").value_or("<resource>");
  const std::string ns = OptionalString(a, "namespace").value_or("");
  // With a name the namespace goes into the object reference, as in "deployments prod/web".
  // Without one it gets its own phrase, as in "pods in namespace prod".
  if (std::optional<std::string> name = OptionalString(a, "name"))
    target += " " + ObjectRef(ns, *name);
  else if (!ns.empty())
    target += " in namespace " + ns;
  return fmt::format("Check whether these credentials may {} {}", verb, target);
}

}  // namespace

// The Execute lambdas hold the provider by reference, so it must outlive the tools registered
// here.
void RegisterDiscoveryTools(KubernetesProvider& p) {
  // These three properties serve can_i, where group helps to pick out a resource. The group
  // property of list_api_resources is a filter and has its own description.
  const Json group = Prop("string", "API group (optional disambiguator, empty for core resources)");
  const Json version =
      Prop("string",
           "API version (optional, e.g. v1 \u2014 omit to use the server's preferred version)");
  const Json resource = Prop(
      "string",
      "Resource type \u2014 plural (pods), singular (pod), short name (po), Kind (Deployment) or "
      "resource.group (deployments.apps)");
  RegisterTools(
      p,
      {
          {.Name = "list_api_resources",
           .Description = "List the API resources this cluster serves (kubectl api-resources): "
                          "group, version, kind, plural resource name, "
                          "short names, whether it is namespaced, and the supported verbs. Call "
                          "this when a resource argument fails to "
                          "resolve, to see what the cluster actually has.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"group", Prop("string",
                                    "Only resources in this exact API group; pass \"core\" for the "
                                    "core (empty) "
                                    "group (optional)")},
                     {"api_group_contains",
                      Prop("string",
                           "Only resources whose API group contains this substring, e.g. argo "
                           "(optional)")},
                 })["properties"])}},
           .Execute = [&p](const base::Context& ctx,
                           const Json& a) { return listAPIResources(p, ctx, a); },
           .Preview =
               [](const Json& a) {
                 // When both filters are given the preview mentions only the group, although the
                 // call applies both.
                 if (std::optional<std::string> g = OptionalString(a, "group"))
                   return "List the API resources in group " + *g;
                 if (std::optional<std::string> s = OptionalString(a, "api_group_contains"))
                   return fmt::format("List the API resources whose group contains {}",
                                      lib::base::Quote(*s));
                 // The explicit std::string keeps the lambda's deduced return type the same in all
                 // three returns. A bare literal would not compile beside them.
                 return std::string("List the API resources this cluster serves");
               }},
          {.Name = "can_i",
           .Description = "Check whether the credentials this provider is using may perform a verb "
                          "on a resource (kubectl auth can-i), via "
                          "a SelfSubjectAccessReview. Answers about the caller's own access, never "
                          "another subject's.",
           .InputSchema =
               {{"properties",
                 kubeclient::WithKubeContext(ObjectSchema({
                     {"verb", Prop("string",
                                   "Verb to check: get, list, watch, create, update, patch, "
                                   "delete, or * for all")},
                     {"group", group},
                     {"version", version},
                     {"resource", resource},
                     {"namespace",
                      Prop("string",
                           "Namespace to ask about; omit for a cluster-wide question (optional)")},
                     {"name", Prop("string",
                                   "Ask about one specific object rather than the resource type "
                                   "(optional)")},
                 })["properties"])},
                {"required", {"verb", "resource"}}},
           .ReadOnly = true,
           .Execute = [&p](const base::Context& ctx, const Json& a) { return canI(p, ctx, a); },
           .Preview = canIPreview},
      });
}

}  // namespace kestrova::embedded::kubernetes
