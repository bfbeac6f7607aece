// Request addresses of the Kubernetes API, as the API lays them out: a group/version/resource, an
// optional namespace, name and subresource, and query parameters. Every segment that comes from
// outside is checked before anything is sent (".", "..", "/" and "%" are refused with the texts
// kubectl gives), and every query value is percent-encoded, so no outside text can change the path
// or add a parameter.
//
//   ASSIGN_OR_RETURN(std::string path, kube::RequestPath({.gvr = pods, .namespace_ = ns, .name =
//   n})); std::string url = host + path + kube::EncodeQuery({{"fieldManager", manager}});
//
// Plain values and pure functions; thread-safe.
#ifndef KESTROVA_LIB_KUBE_REQUEST_H_
#define KESTROVA_LIB_KUBE_REQUEST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::lib::kube {

using base::Error;
using base::Result;
using base::Status;

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
};

// apimachinery's IsValidPathSegmentName: the reasons `segment` may not be
// one segment of a path (empty when it may).
std::vector<std::string> PathSegmentProblems(std::string_view segment);

// The refusals, worded as kubectl's: `invalid resource name "a/b": [may not contain '/']`,
// `invalid namespace ...`, `invalid subresource ...`, `invalid resource ...`.
Status ValidateName(std::string_view name);
Status ValidateNamespace(std::string_view ns);
Status ValidateSubresource(std::string_view subresource);

struct Target {
  GroupVersionResource gvr;
  std::string namespace_;   // empty for cluster scope or all namespaces
  std::string name;         // empty for a collection
  std::string subresource;  // e.g. "status"; may hold "/" between checked parts
};

// "/api/v1/namespaces/ns/pods/web" or "/apis/apps/v1/deployments". Fails
// before building anything when a segment is refused.
Result<std::string> RequestPath(const Target& target);

// "?a=1&b=x%26y" in the given order (empty for no pairs); keys and values
// are encoded, never spliced.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(const QueryPairs& pairs);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_REQUEST_H_
