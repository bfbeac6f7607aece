// Typed clients: fixed resources of the built-in API groups over the
// dynamic client, so a tool names "the pods of shop" instead of a
// group/version/resource. Objects stay JSON; small read views give the
// fields tools print, with times read from RFC 3339 texts into the local
// zone.
//
//   kube::Clientset cs(client);
//   ASSIGN_OR_RETURN(json::Value node, cs.Nodes().Get(ctx, "node-1"));
//   kube::MetaView m = kube::MetaOf(node);   // m.created: local time
//
// A Clientset borrows its Client, which must outlive it. Thread-safe as the
// Client is.
#ifndef KESTROVA_LIB_KUBE_TYPED_H_
#define KESTROVA_LIB_KUBE_TYPED_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/timefmt.h"
#include "lib/kube/client.h"
#include "lib/kube/mapper.h"

namespace kestrova::lib::kube {

// One built-in resource our client knows.
struct BuiltinResource {
  GroupVersionResource gvr;
  std::string_view kind;
  bool namespaced = false;
};
// Every built-in resource we know, the core group first.
const std::vector<BuiltinResource>& BuiltinResources();
// The built-in resource of a group, version and kind, if we know it.
const BuiltinResource* FindBuiltinKind(std::string_view group, std::string_view version,
                                       std::string_view kind);

// The client of one resource in one namespace ("" for cluster scope or all
// namespaces).
class ResourceClient {
 public:
  ResourceClient(const Client& client, GroupVersionResource gvr, std::string ns)
      : client_(client), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

  Result<json::Value> Get(const Context& ctx, std::string_view name) const;
  Result<json::Value> List(const Context& ctx, const ListOptions& options = {}) const;
  Result<json::Value> Create(const Context& ctx, const json::Value& object,
                             const WriteOptions& options = {}) const;
  Result<json::Value> Update(const Context& ctx, const json::Value& object,
                             const WriteOptions& options = {}) const;
  Result<json::Value> Patch(const Context& ctx, std::string_view name, PatchType type,
                            std::string_view body, const PatchOptions& options = {}) const;
  Result<json::Value> Delete(const Context& ctx, std::string_view name) const;

  const GroupVersionResource& Resource() const { return gvr_; }

 private:
  Target target(std::string_view name) const;
  const Client& client_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class Clientset {
 public:
  explicit Clientset(const Client& client) : client_(client) {}
  ResourceClient Namespaces() const;
  ResourceClient Nodes() const;
  ResourceClient Pods(std::string_view ns) const;
  ResourceClient Services(std::string_view ns) const;
  ResourceClient Events(std::string_view ns) const;
  ResourceClient Deployments(std::string_view ns) const;
  ResourceClient PodDisruptionBudgets(std::string_view ns) const;
  ResourceClient ReplicaSets(std::string_view ns) const;
  ResourceClient StatefulSets(std::string_view ns) const;
  ResourceClient DaemonSets(std::string_view ns) const;
  ResourceClient ControllerRevisions(std::string_view ns) const;
  ResourceClient Jobs(std::string_view ns) const;
  ResourceClient CronJobs(std::string_view ns) const;
  const Client& Dynamic() const { return client_; }

 private:
  const Client& client_;
};

// The metadata tools print.
struct MetaView {
  std::string name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  std::optional<base::WallTime> created;  // absent when the server sent none
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
};
MetaView MetaOf(const json::Value& object);

// A server time stamp in the local zone ("2025-03-04T11:20:30+01:00"), or
// the text as it came when it is not RFC 3339.
std::string LocalTimeText(std::string_view rfc3339);
// The "age" form: base::FormatTimeString in the local zone.
std::string AgeText(base::WallTime t);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_TYPED_H_
