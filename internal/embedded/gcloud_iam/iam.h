// The "gcloud-iam" provider: service accounts (list, get, create, delete,
// keys, permission tests) and roles (list, get, grantable on a resource)
// over IAM admin v1's REST interface, on the Google Cloud client-provider
// frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_iam::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Safe from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_IAM_IAM_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_IAM_IAM_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_iam {

inline constexpr std::string_view kSlug = "gcloud-iam";
// Service accounts a list returns at most.
inline constexpr int kListCeiling = 1000;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

// A bare e-mail address as the service's wildcard-project name
// "projects/-/serviceAccounts/<email>"; anything with a "/" unchanged.
std::string ServiceAccountName(std::string_view name);

}  // namespace kestrova::embedded::gcloud_iam

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_IAM_IAM_H_
