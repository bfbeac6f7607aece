// The REST mapper: resources and kinds of a cluster as its discovery
// announces them, read once into memory at first use and kept until Reset.
// It answers what kubectl's deferred, short-name-expanding mapper answers:
// the full resource for a partial one (plural, singular, kind in any letter
// case, or a short name such as "po"), the kind of a resource, and the
// mapping (resource and scope) of a kind. Among several groups that hold a
// name, the group discovery lists first wins (the core group before all),
// and within a group its preferred version.
//
//   kube::Mapper mapper(kube::ClientDiscovery(client));
//   ASSIGN_OR_RETURN(kube::GroupVersionResource gvr, mapper.ResourceFor(ctx, {.resource =
//   "deploy"}));
//
// Threading: every method may be called from any thread; a Reset by one
// caller makes the next question of every caller read discovery again.
#ifndef KESTROVA_LIB_KUBE_MAPPER_H_
#define KESTROVA_LIB_KUBE_MAPPER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/kube/errors.h"
#include "lib/kube/request.h"

namespace kestrova::lib::kube {

class Client;

struct APIResource {
  std::string name;      // plural
  std::string singular;  // as the server sends it; may be empty
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> short_names;
  std::vector<std::string> verbs;
};

// One group-version's resources.
struct APIResourceList {
  std::string group;
  std::string version;
  std::vector<APIResource> resources;
};

// What discovery found, in priority order: the core group first, then the
// groups as /apis lists them, each group's preferred version first.
// Subresources ("pods/log") are left out. `partial` holds the errors of
// group-versions that could not be read (the others are still there).
struct DiscoveryResult {
  std::vector<APIResourceList> lists;
  std::optional<Error> partial;
};
using DiscoveryFn = std::function<Result<DiscoveryResult>(const base::Context&)>;

// Discovery through `client` (/api, /api/v1, /apis, /apis/<g>/<v>).
DiscoveryFn ClientDiscovery(const Client* client);

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
};

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind kind;
  bool namespaced = false;
};

// kubectl's reading of a resource argument: three or more dot-separated
// parts give a full resource (deployments.v1.apps), and every argument
// gives a group-resource split at its first dot.
struct ResourceArg {
  std::optional<GroupVersionResource> full;
  std::string group;
  std::string resource;
};
ResourceArg ParseResourceArg(std::string_view arg);

// "apps/v1, Resource=deployments"; "/v1, Resource=pods" for the core group.
std::string ResourceText(const GroupVersionResource& gvr);
// "apps/v1, Kind=Deployment".
std::string KindText(const GroupVersionKind& gvk);

class Mapper {
 public:
  explicit Mapper(DiscoveryFn discovery);

  // `partial` may leave group and version empty. No match is an error that
  // Is(kErrNoMatch): "no matches for /, Resource=foo".
  Result<GroupVersionResource> ResourceFor(const base::Context& ctx,
                                           const GroupVersionResource& partial);
  Result<GroupVersionKind> KindFor(const base::Context& ctx, const GroupVersionResource& resource);
  // The mapping of group and kind at `version` (empty: the preferred one).
  Result<RESTMapping> MappingFor(const base::Context& ctx, std::string_view group,
                                 std::string_view kind, std::string_view version);
  // Every resource, in priority order.
  Result<std::vector<APIResourceList>> Resources(const base::Context& ctx);

  void Reset();

 private:
  struct Tables;
  Result<std::shared_ptr<const Tables>> tables(const base::Context& ctx);

  DiscoveryFn discovery_;
  std::mutex mu_;
  std::shared_ptr<const Tables> tables_;  // guarded by mu_; null until read or after Reset
};

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_MAPPER_H_
