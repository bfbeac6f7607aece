/*
 * Turns a cluster's discovery documents into ordered lists and answers resource and kind lookups
 * by scanning them. ClientDiscovery builds the function that fetches the documents, and Mapper
 * calls such a function on first need and keeps the result in a shared, unchanging Tables. Lookups
 * take the first match, so the order in which the lists are built is itself the priority rule.
 * Lookups that find nothing return an error with kErrNoMatch among its causes, which callers can
 * test for.
 */
#include "lib/kube/mapper.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/kube/client.h"

namespace kestrova::lib::kube {
namespace {

using base::Fail;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member of a discovery document; one of another type reads as absent, as
// it would for a server we cannot parse.
std::string textOf(const json::Value& o, const char* key) {
  // find gives end() on a value that is not an object, so callers need no check of their own.
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
// Only a JSON boolean counts: the string "true" reads as false.
bool flagOf(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A document without a resources array gives an empty list that still carries its group and
// version.
Result<APIResourceList> readList(const json::Value& doc, std::string group, std::string version) {
  APIResourceList list{.group = std::move(group), .version = std::move(version)};
  // contains comes first because operator[] on a const value must not be asked for a missing key.
  if (!doc.contains("resources") || !doc["resources"].is_array()) return list;
  for (const auto& r : doc["resources"]) {
    if (!r.is_object()) continue;
    std::string name = textOf(r, "name");
    // A subresource can carry its parent's kind, as pods/status does with Pod. Left in, it could
    // be the one MappingFor picks for that kind.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    APIResource res{.name = name,
                    .singular = textOf(r, "singularName"),
                    .kind = textOf(r, "kind"),
                    .namespaced = flagOf(r, "namespaced")};
    if (r.contains("shortNames") && r["shortNames"].is_array())
      for (const auto& s : r["shortNames"])
        if (s.is_string()) res.short_names.push_back(s);
    if (r.contains("verbs") && r["verbs"].is_array())
      for (const auto& s : r["verbs"])
        if (s.is_string()) res.verbs.push_back(s);
    list.resources.push_back(std::move(res));
  }
  return list;
}

}  // namespace

// The returned function keeps the bare pointer, so the client must outlive it and every Mapper
// built on it.
DiscoveryFn ClientDiscovery(const Client* client) {
  return [client](const base::Context& ctx) -> Result<DiscoveryResult> {
    DiscoveryResult out;
    std::vector<Error> failed;
    // Failing to read the list of core versions, or the list of groups further down, fails the
    // whole discovery. A single group-version that cannot be read is noted in failed and skipped.
    ASSIGN_OR_RETURN(json::Value core, client->Discovery(ctx, "", ""));
    if (core.contains("versions") && core["versions"].is_array()) {
      for (const auto& v : core["versions"]) {
        if (!v.is_string()) continue;
        Result<json::Value> doc = client->Discovery(ctx, "", v.get<std::string>());
        if (!doc) {
          failed.push_back(Error::Wrap(doc.error(), v.get<std::string>()));
          continue;
        }
        ASSIGN_OR_RETURN(APIResourceList list, readList(*doc, "", v.get<std::string>()));
        out.lists.push_back(std::move(list));
      }
    }
    ASSIGN_OR_RETURN(json::Value groups, client->APIGroups(ctx));
    if (groups.contains("groups") && groups["groups"].is_array()) {
      for (const auto& g : groups["groups"]) {
        if (!g.is_object() || !g.contains("versions") || !g["versions"].is_array()) continue;
        std::string name = textOf(g, "name");
        std::string preferred;
        if (g.contains("preferredVersion") && g["preferredVersion"].is_object())
          preferred = textOf(g["preferredVersion"], "version");
        // The preferred version goes first and is left out when the rest are added. With versions
        // v1beta1, v1 and preferred v1 the result is v1, v1beta1. Without a preferred version the
        // server's order stands.
        std::vector<std::string> versions;
        if (!preferred.empty()) versions.push_back(preferred);
        for (const auto& v : g["versions"]) {
          std::string ver = v.is_object() ? textOf(v, "version") : "";
          if (!ver.empty() && ver != preferred) versions.push_back(ver);
        }
        for (const std::string& ver : versions) {
          Result<json::Value> doc = client->Discovery(ctx, name, ver);
          if (!doc) {
            failed.push_back(Error::Wrap(doc.error(), name + "/" + ver));
            continue;
          }
          ASSIGN_OR_RETURN(APIResourceList list, readList(*doc, name, ver));
          out.lists.push_back(std::move(list));
        }
      }
    }
    if (!failed.empty()) {
      std::string text = "unable to retrieve the complete list of server APIs: ";
      for (size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i].Message();
      // The marker is added after the text has been joined, so it is among the causes but does not
      // show up in the message.
      failed.push_back(kErrPartialDiscovery);
      out.partial = Error::WithCauses(std::move(text), std::move(failed));
    }
    return out;
  };
}

ResourceArg ParseResourceArg(std::string_view arg) {
  ResourceArg out;
  // Two dots are the least that can separate resource, version and group. In
  // widgets.v1.a.example.com the first two are at 7 and 10, giving widgets, v1 and the group
  // a.example.com with its own dots kept.
  if (std::count(arg.begin(), arg.end(), '.') >= 2) {
    size_t a = arg.find('.');
    size_t b = arg.find('.', a + 1);
    out.full = GroupVersionResource{.group = std::string(arg.substr(b + 1)),
                                    .version = std::string(arg.substr(a + 1, b - a - 1)),
                                    .resource = std::string(arg.substr(0, a))};
  }
  // This split is made even when full is set, since the text alone cannot tell a version from the
  // start of a group: deployments.v1.apps also gives the group v1.apps. Without a dot the whole
  // argument is the resource and the group stays empty.
  size_t dot = arg.find('.');
  out.resource = std::string(arg.substr(0, dot));
  if (dot != std::string_view::npos) out.group = std::string(arg.substr(dot + 1));
  return out;
}

// Empty parts keep their separators, so a group without a version reads "apps/, Resource=pods".
std::string ResourceText(const GroupVersionResource& gvr) {
  return gvr.group + "/" + gvr.version + ", Resource=" + gvr.resource;
}
std::string KindText(const GroupVersionKind& gvk) {
  return gvk.group + "/" + gvk.version + ", Kind=" + gvk.kind;
}

// Not changed once it is stored in tables_, so lookups can read it without the lock.
struct Mapper::Tables {
  std::vector<APIResourceList> lists;  // priority order
};

Mapper::Mapper(DiscoveryFn discovery) : discovery_(std::move(discovery)) {}

void Mapper::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // This drops the mapper's own reference. A lookup already under way holds another and finishes
  // on the old tables.
  tables_.reset();
}

Result<std::shared_ptr<const Mapper::Tables>> Mapper::tables(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tables_) return tables_;
  }
  // Read outside the lock; concurrent first readers may both read, and the
  // first to finish is kept.
  ASSIGN_OR_RETURN(DiscoveryResult found, discovery_(ctx));
  // Lists that were read are used and kept even if others failed; the partial error is returned
  // only when there is nothing else. Any error returned here leaves tables_ null, so the next call
  // tries again.
  if (found.lists.empty() && found.partial) return Fail(*found.partial);
  auto t = std::make_shared<Tables>();
  t->lists = std::move(found.lists);
  std::lock_guard<std::mutex> lock(mu_);
  // Whoever comes second drops its own copy and returns the stored one.
  if (!tables_) tables_ = t;
  return tables_;
}

Result<std::vector<APIResourceList>> Mapper::Resources(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Tables> t, tables(ctx));
  return t->lists;
}

Result<GroupVersionResource> Mapper::ResourceFor(const base::Context& ctx,
                                                 const GroupVersionResource& partial) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Tables> t, tables(ctx));
  // Resource and version are matched in lower case, while the group is compared as given.
  std::string want = lower(partial.resource);
  std::string version = lower(partial.version);
  // Short names stand for their resource (in its group).
  GroupVersionResource p{.group = partial.group, .version = version, .resource = want};
  // A lambda, so that return leaves both loops at the first hit. The version is ignored here
  // because the scan below applies it.
  [&] {
    for (const APIResourceList& list : t->lists) {
      if (!p.group.empty() && list.group != p.group) continue;
      for (const APIResource& r : list.resources) {
        if (std::find(r.short_names.begin(), r.short_names.end(), want) != r.short_names.end()) {
          p.resource = r.name;
          // Fixing the group keeps the next scan from taking a resource of the same name in an
          // earlier group: deploy becomes deployments in apps.
          if (p.group.empty()) p.group = list.group;
          return;
        }
      }
    }
  }();
  for (const APIResourceList& list : t->lists) {
    if (!p.group.empty() && list.group != p.group) continue;
    if (!p.version.empty() && list.version != p.version) continue;
    for (const APIResource& r : list.resources) {
      if (r.name == p.resource || r.singular == p.resource || lower(r.kind) == p.resource)
        return GroupVersionResource{
            .group = list.group, .version = list.version, .resource = r.name};
    }
  }
  // The message shows what the caller asked for, not the lowered or expanded form.
  return Fail(Error::WithCauses(
      "no matches for " + ResourceText({partial.group, partial.version, partial.resource}),
      {kErrNoMatch}));
}

Result<GroupVersionKind> Mapper::KindFor(const base::Context& ctx,
                                         const GroupVersionResource& resource) {
  ASSIGN_OR_RETURN(GroupVersionResource full, ResourceFor(ctx, resource));
  // A Reset between the two calls can bring in different tables. If the resource is no longer in
  // them, the lookup ends in the error below.
  ASSIGN_OR_RETURN(std::shared_ptr<const Tables> t, tables(ctx));
  for (const APIResourceList& list : t->lists) {
    if (list.group != full.group || list.version != full.version) continue;
    for (const APIResource& r : list.resources)
      if (r.name == full.resource)
        return GroupVersionKind{.group = list.group, .version = list.version, .kind = r.kind};
  }
  return Fail(Error::WithCauses("no matches for " + ResourceText(resource), {kErrNoMatch}));
}

// Group, kind and version are compared exactly, unlike the loose names ResourceFor takes. With an
// empty version the group's first list that has the kind wins, which is the preferred version when
// that one serves it.
Result<RESTMapping> Mapper::MappingFor(const base::Context& ctx, std::string_view group,
                                       std::string_view kind, std::string_view version) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Tables> t, tables(ctx));
  for (const APIResourceList& list : t->lists) {
    if (list.group != group) continue;
    if (!version.empty() && list.version != version) continue;
    for (const APIResource& r : list.resources) {
      if (r.kind == kind)
        return RESTMapping{
            .resource = {.group = list.group, .version = list.version, .resource = r.name},
            .kind = {.group = list.group, .version = list.version, .kind = r.kind},
            .namespaced = r.namespaced};
    }
  }
  // The wording follows what was asked: a group alone, a bare version such as "v1" for the core
  // group, or "apps/v1" for a named one.
  std::string text =
      version.empty()
          ? fmt::format("no matches for kind {} in group {}", base::Quote(kind), base::Quote(group))
          : fmt::format(
                "no matches for kind {} in version {}", base::Quote(kind),
                base::Quote(group.empty() ? std::string(version)
                                          : std::string(group) + "/" + std::string(version)));
  return Fail(Error::WithCauses(std::move(text), {kErrNoMatch}));
}

}  // namespace kestrova::lib::kube
