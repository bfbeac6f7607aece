// The "gcloud" provider: one `gcloud` command per tool call, run as a child
// process (never through a shell) behind the access-control list of
// denylist.h, with a time limit, and answered as one JSON record.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));  // finds gcloud on PATH
//
// The child gets a null stdin and its own process group; at the time limit
// its whole tree is killed, and reading its output stops shortly after it is
// reaped even when a grandchild still holds the pipes. Each stream keeps at
// most kOutputCap bytes. Calls may run concurrently on any thread; Start
// and Stop swap the program path under a lock.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_GCLOUD_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_GCLOUD_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/embedded/embedded.h"
#include "internal/embedded/gcloud/denylist.h"

namespace kestrova::embedded::gcloud {

inline constexpr std::string_view kSlug = "gcloud";
inline constexpr std::string_view kInstallURL = "https://cloud.google.com/sdk/docs/install";
inline constexpr auto kDefaultTimeout = std::chrono::seconds(300);
// Time limits above this are held to it, so the deadline never overflows
// the clock (about a hundred years).
inline constexpr int64_t kMaxTimeoutSeconds = 3'155'760'000;
// Bytes kept of each of stdout and stderr.
inline constexpr size_t kOutputCap = size_t(64) << 20;
// How long output is still read after the child was reaped.
inline constexpr auto kDrainGrace = std::chrono::milliseconds(200);

class GcloudProvider : public BaseProvider {
 public:
  explicit GcloudProvider(std::shared_ptr<ConfirmationStore> confirm);
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  const AccessControlList& ACL() const { return acl_; }
  // The program found by Start, or "" before Start and after Stop.
  std::string Binary() const;

 private:
  const AccessControlList acl_;
  mutable std::mutex mu_;
  std::string binary_;  // guarded by mu_
};

// Reads KESTROVA_GCLOUD_ALLOW and KESTROVA_GCLOUD_DENY once.
std::shared_ptr<GcloudProvider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::gcloud

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_GCLOUD_H_
