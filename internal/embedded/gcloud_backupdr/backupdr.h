// The "gcloud-backupdr" provider: backup vaults, plans, plan associations,
// data sources, backups, restores and their long-running operations over
// Backup and DR v1's REST interface, on the Google Cloud client-provider
// frame.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_backupdr::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Tools that start an operation answer with its name at once and never wait
// for it. Safe from any thread, Stop included (see gcloud_frame).
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_BACKUPDR_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_BACKUPDR_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::gcloud_backupdr {

inline constexpr std::string_view kSlug = "gcloud-backupdr";
// Items one list call returns at most.
inline constexpr int kListLimit = 500;
// The most days whose retention still fits a signed 64-bit count of
// nanoseconds.
inline constexpr int64_t kMaxRetentionDays = 106751;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud_backupdr

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_BACKUPDR_BACKUPDR_H_
