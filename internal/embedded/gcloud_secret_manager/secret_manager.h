// The "gcloud-secret-manager" provider: secrets and their versions over
// Secret Manager v1's REST interface, on the Google Cloud client-provider
// frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_secret_manager::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// The tools carry payloads both ways; the provider keeps none. Safe from
// any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_SECRET_MANAGER_SECRET_MANAGER_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_SECRET_MANAGER_SECRET_MANAGER_H_

#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_secret_manager {

inline constexpr std::string_view kSlug = "gcloud-secret-manager";
// Secrets or versions a list returns at most.
inline constexpr int kListLimit = 500;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_secret_manager

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_SECRET_MANAGER_SECRET_MANAGER_H_
