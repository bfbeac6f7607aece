// The "gcloud-observability" provider: read-only tools over Cloud Logging
// v2, Cloud Monitoring v3, Cloud Trace v1 and Error Reporting v1beta1 REST,
// on the Google Cloud client-provider frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_observability::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Each tool sends one request and answers with the service's page as it
// came (see reply.h); paging is the agent's, through nextPageToken. Safe
// from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_OBSERVABILITY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_OBSERVABILITY_H_

#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_observability {

inline constexpr std::string_view kSlug = "gcloud-observability";

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_observability

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_OBSERVABILITY_OBSERVABILITY_H_
