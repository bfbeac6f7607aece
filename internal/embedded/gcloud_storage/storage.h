// The "gcloud-storage" provider: buckets with their labels and IAM, and
// objects (list, read, write, copy, move, delete, metadata, and transfers
// to and from files), over the Cloud Storage JSON API; and Storage Insights
// dataset configurations with queries over their BigQuery datasets.
//
//   std::shared_ptr<embedded::EmbeddedProvider> p = gcloud_storage::New(confirm);
//   RETURN_IF_ERROR(p->Start(ctx));
//
// Transfers touch local files only inside the filesystem provider's default
// roots ("/tmp", TMPDIR, KESTROVA_SESSION_DIR, the home folder), checked
// before anything is read, requested or written. Uploads go in resumable
// chunks of kChunkBytes and are cancelled, never finalised, when the local
// read fails; downloads land in a temporary file beside the destination
// that replaces it only once complete.
//
// Safe from any thread, Stop included: a call keeps the clients it took
// alive until it returns.
#ifndef KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_STORAGE_H_
#define KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_STORAGE_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/embedded/embedded.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/gcp/rest/rest.h"

namespace kestrova::embedded::gcloud_storage {

inline constexpr std::string_view kSlug = "gcloud-storage";
// One resumable upload request carries this much.
inline constexpr size_t kChunkBytes = size_t{8} << 20;
// read_object_content reads at most this much.
inline constexpr int64_t kInlineReadCap = 262144;
// list_objects returns at most this many entries a page.
inline constexpr int kListPageMax = 1000;

std::shared_ptr<EmbeddedProvider> New(std::shared_ptr<ConfirmationStore> confirm);

// The read(2) that uploads read local files with; tests make it fail.
using ReadFn = std::function<ssize_t(int fd, void* buf, size_t n)>;
lib::base::Replaceable<ReadFn>& LocalReadSeam();

// Opens the Storage Insights client at Start; tests make it fail.
using InsightsOpenFn =
    std::function<lib::base::Result<std::shared_ptr<const lib::gcp::rest::Client>>(
        lib::gcp::rest::ClientOptions)>;
lib::base::Replaceable<InsightsOpenFn>& InsightsOpenSeam();

#ifdef KESTROVA_TEST_SEAMS
// Runs once an upload's local path is admitted and before the file is
// opened; tests change the file there.
using UploadAdmittedFn = std::function<void(const std::string& path)>;
lib::base::Replaceable<UploadAdmittedFn>& UploadAdmittedSeam();
#endif

}  // namespace kestrova::embedded::gcloud_storage

#endif  // KESTROVA_INTERNAL_EMBEDDED_GCLOUD_STORAGE_STORAGE_H_
