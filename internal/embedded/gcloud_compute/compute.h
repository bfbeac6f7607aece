// The "gcloud-compute" provider: Compute Engine instances (list, get,
// start, stop, reset, delete), zones, disks, networks and firewall rules
// over the service's REST interface, on the Google Cloud client-provider
// frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_compute::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Requests are built from each method's google.api.http rule in the
// embedded compute.proto descriptors; replies are read into DynamicMessage.
// Safe from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_COMPUTE_COMPUTE_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_COMPUTE_COMPUTE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"
#include "lib/base/result.h"

namespace kestrova::embedded::gcloud_compute {

inline constexpr std::string_view kSlug = "gcloud-compute";
// Items a list returns at most.
inline constexpr int kInstanceLimit = 500;
inline constexpr int kDiskLimit = 500;
inline constexpr int kFirewallLimit = 500;
inline constexpr int kZoneLimit = 200;
inline constexpr int kNetworkLimit = 200;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

// The verb and path template of a compute.v1 method's google.api.http rule
// ("google.cloud.compute.v1.Instances.Get" gives GET and
// "/compute/v1/projects/{project}/zones/{zone}/instances/{instance}").
struct HttpBinding {
  std::string verb;
  std::string path;
};
base::Result<HttpBinding> BindingOf(std::string_view method_full_name);

}  // namespace kestrova::embedded::gcloud_compute

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_COMPUTE_COMPUTE_H_
