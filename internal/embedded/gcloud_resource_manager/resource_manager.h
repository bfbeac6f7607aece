// The "gcloud-resource-manager" provider: projects, folders and
// organizations (and a project's IAM policy) over Resource Manager v3's
// REST interface, on the Google Cloud client-provider frame. Every tool
// only reads.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_resource_manager::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Safe from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_RESOURCE_MANAGER_RESOURCE_MANAGER_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_RESOURCE_MANAGER_RESOURCE_MANAGER_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_resource_manager {

inline constexpr std::string_view kSlug = "gcloud-resource-manager";
// Items a list returns at most.
inline constexpr int kListCeiling = 1000;
inline constexpr int kOrganizationCeiling = 500;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

// "projects/" in front unless the value is longer than nine characters and
// already begins with it.
std::string NormalizeProjectName(std::string_view name);

}  // namespace kestrova::embedded::gcloud_resource_manager

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_RESOURCE_MANAGER_RESOURCE_MANAGER_H_
