// The "gcloud-artifact-registry" provider: repositories, packages, versions
// and Docker images over Artifact Registry v1's REST interface, and the
// Artifact Analysis vulnerability occurrences of Container Analysis v1, on
// the Google Cloud client-provider frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_artifact_registry::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Occurrences are read as plain REST JSON and flattened into a record of
// our own (vulnerability.h). Safe from any thread, Stop included (see
// gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_ARTIFACT_REGISTRY_ARTIFACT_REGISTRY_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_ARTIFACT_REGISTRY_ARTIFACT_REGISTRY_H_

#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_artifact_registry {

inline constexpr std::string_view kSlug = "gcloud-artifact-registry";
// Items an Artifact Registry list returns at most.
inline constexpr int kListLimit = 500;
// The page a vulnerability list asks for when none is given.
inline constexpr int kDefaultOccurrencePage = 200;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_artifact_registry

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_ARTIFACT_REGISTRY_ARTIFACT_REGISTRY_H_
