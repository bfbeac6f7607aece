// The download cache of artifact executables, keyed by content digest:
// <cache folder>/artifacts/<sha256>/<executable>, folders 0700, files 0500.
// Every use hashes the file again, so a damaged file is fetched anew.
//
//   ASSIGN_OR_RETURN(std::string exe, artifact::EnsureExecutable(ctx, cache::CacheDir(p, e),
//   plat));
//
// No lock: concurrent preparers of one artifact may each download it; each
// write replaces the file atomically with the same content. Safe from any
// thread.
#ifndef KESTROVA_INTERNAL_ARTIFACT_DOWNLOAD_H_
#define KESTROVA_INTERNAL_ARTIFACT_DOWNLOAD_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/artifact/manifest.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::artifact {

// "artifact: digest mismatch".
extern const lib::base::Error ErrDigestMismatch;

// Connecting, redirects and the whole body of one download.
inline constexpr std::chrono::seconds kDownloadTimeout{300};
// A redirect chain is at most the first request and nine redirects.
inline constexpr int kMaxDownloadRequests = 10;

std::string ArtifactDir(const std::string& cache_dir, std::string_view sha256);

struct Cached {
  std::string path;
  bool found = false;  // a file there hashes to the platform's sha256
};
Cached CachedExecutable(const std::string& cache_dir, const Platform& platform);

// The path of an executable whose SHA-256 is the platform's, downloaded from
// its download_url when the cache lacks it. Nothing is written unless the
// whole body matches the digest.
lib::base::Result<std::string> EnsureExecutable(const lib::base::Context& ctx,
                                                const std::string& cache_dir,
                                                const Platform& platform);

// The redirect rule of downloads: https, the first request's host name,
// fewer than kMaxDownloadRequests requests. `followed` counts the redirects
// taken so far.
lib::base::Status CheckDownloadRedirect(std::string_view first, std::string_view to, int followed);

}  // namespace kestrova::artifact

#endif  // KESTROVA_INTERNAL_ARTIFACT_DOWNLOAD_H_
