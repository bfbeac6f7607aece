// Resolution of a resource argument as kubectl reads it, and the small
// readers of an object's identity that every tool uses.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubeclient/kubeclient.h"
#include "internal/embedded/kubernetes/internal.h"
#include "lib/base/quote.h"

namespace kestrova::embedded::kubernetes {

namespace kube = lib::kube;
using base::Error;
using base::Fail;
using base::Result;

Result<Resolved> ResolveTarget(kube::Mapper& mapper, const std::string& resource,
                               const std::string& group, const std::string& version) {
  const base::Context bg = base::Context::Background();
  if (resource.empty()) return Fail("argument resource must not be empty");
  std::string name = resource;
  if (!group.empty() && resource.find('.') == std::string::npos) name = resource + "." + group;
  kube::ResourceArg arg = kube::ParseResourceArg(name);
  std::vector<kube::GroupVersionResource> candidates;
  if (arg.full) {
    if (!version.empty()) arg.full->version = version;
    candidates.push_back(*arg.full);
  }
  candidates.push_back({.group = arg.group, .version = version, .resource = arg.resource});
  std::optional<kube::GroupVersionResource> found;
  Error last("no candidates");
  for (const auto& c : candidates) {
    Result<kube::GroupVersionResource> r = mapper.ResourceFor(bg, c);
    if (r) {
      found = *r;
      break;
    }
    last = r.error();
  }
  if (!found)
    return Fail(Error::WithCauses(
        fmt::format("could not resolve resource {}: {} (call kubernetes/list_api_resources to see "
                    "what exists on this cluster)",
                    base::Quote(resource), last.Message()),
        {last}));
  Result<kube::GroupVersionKind> kind = mapper.KindFor(bg, *found);
  if (!kind)
    return Fail(
        Error::Wrap(kind.error(), "could not resolve kind for " + kube::ResourceText(*found)));
  Result<kube::RESTMapping> mapping = mapper.MappingFor(bg, kind->group, kind->kind, kind->version);
  if (!mapping)
    return Fail(
        Error::Wrap(mapping.error(), "could not resolve mapping for " + kube::KindText(*kind)));
  return Resolved{.gvr = *found, .namespaced = mapping->namespaced};
}

Result<Resolved> ResolveTargetFor(KubernetesProvider& p, const std::string& kube_context,
                                  const std::string& resource, const std::string& group,
                                  const std::string& version) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, p.ConnFor(kube_context));
  Result<Resolved> r = ResolveTarget(*c->mapper, resource, group, version);
  if (r || !r.error().Is(kube::kErrNoMatch)) return r;
  // A kind made since discovery was read resolves on the first call.
  p.ResetMapperFor(kube_context);
  return ResolveTarget(*c->mapper, resource, group, version);
}

Result<ArgTarget> ResolveFromArgs(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_RETURN(std::string resource, RequireText(a, "resource"));
  ASSIGN_OR_RETURN(Resolved r, ResolveTargetFor(p, kubeclient::KubeContextFromArgs(a), resource,
                                                OptionalString(a, "group").value_or(""),
                                                OptionalString(a, "version").value_or("")));
  std::string ns = r.namespaced ? OptionalString(a, "namespace").value_or("") : "";
  return ArgTarget{.resolved = r, .ns = ns};
}

Result<ConnTarget> ConnAndTargetFromArgs(KubernetesProvider& p, const Json& a) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Conn> c, ConnFromArgs(p, a));
  ASSIGN_OR_RETURN(ArgTarget t, ResolveFromArgs(p, a));
  return ConnTarget{.conn = std::move(c), .target = std::move(t)};
}

std::string ObjectRef(std::string_view ns, std::string_view name) {
  return ns.empty() ? std::string(name) : fmt::format("{}/{}", ns, name);
}

std::string PreviewTarget(const Json& a, std::string* ns) {
  *ns = OptionalString(a, "namespace").value_or("");
  return OptionalString(a, "resource").value_or("<resource>");
}

std::string MetaText(const lib::json::Value& doc, const char* key) {
  if (!doc.is_object() || !doc.contains("metadata") || !doc["metadata"].is_object()) return "";
  const lib::json::Value& m = doc["metadata"];
  return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : "";
}

std::string KindText(const lib::json::Value& doc) {
  return doc.is_object() && doc.contains("kind") && doc["kind"].is_string()
             ? doc["kind"].get<std::string>()
             : "";
}

void SplitAPIVersion(const lib::json::Value& doc, std::string* group, std::string* version) {
  std::string av = doc.is_object() && doc.contains("apiVersion") && doc["apiVersion"].is_string()
                       ? doc["apiVersion"].get<std::string>()
                       : "";
  size_t slash = av.find('/');
  if (slash == std::string::npos) {
    *version = av;
  } else {
    *group = av.substr(0, slash);
    *version = av.substr(slash + 1);
  }
}

}  // namespace kestrova::embedded::kubernetes
