// The pinned toolchain: one release of bun and one of uv, downloaded once
// into the user's cache folder, checked against a built-in SHA-256 digest,
// and the one executable each run needs extracted and put in place with a
// rename. Later runs reuse the cached executable without the network.
//
//   Toolchain tc{.cache_dir = dir, .logf = [](std::string_view l) { ... }};
//   ASSIGN_OR_RETURN(std::string bun, tc.Bun(ctx, "arm64"));
//
// Cache layout: <cache>/toolchain/bun-1.4.2-<system>-<arch>/bun and
// <cache>/toolchain/uv-0.12.24-<system>-<arch>/uv (mode 0755; <system> is the
// table's, "darwin" or "linux"), folders 0750,
// and ".download-*" / ".extract-*" files in the tool's folder while a fetch
// runs. A file takes the final name only through the last rename, so a cache
// entry is absent or complete; a cached executable is never checked again.
//
// One packaging run calls these one after another; nothing is locked. Two
// runs fetching the same tool each write their own temporary files and the
// last rename wins.
#ifndef KESTROVA_INTERNAL_MCPPACKAGE_TOOLCHAIN_H_
#define KESTROVA_INTERNAL_MCPPACKAGE_TOOLCHAIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/mcppackage/target.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/net/http_client.h"

namespace kestrova::mcppackage {

namespace base = ::kestrova::lib::base;

// The largest archive accepted, and the largest member taken out of one.
inline constexpr int64_t kMaxArchiveBytes = 268435456;

// kestrova/local-mcp-package in the user's cache folder (UserCacheDir of
// lib/platform: Library/Caches on macOS, XDG_CACHE_HOME or ~/.cache on Linux).
base::Result<std::string> DefaultCacheDir();

// What a download client uses when none is given: 600 seconds for the whole
// request (connecting, redirects and body), redirects followed.
lib::net::ClientOptions DownloadClientOptions();

struct Toolchain {
  std::string cache_dir;
  // One progress line, without its line break.
  std::function<void(std::string_view line)> logf;
  // Absent: every download gets a fresh client of DownloadClientOptions().
  std::shared_ptr<const lib::net::Client> client;
  // The pinned rows; tests put loopback rows here.
  const Target* target = &BuildTarget();

  // The cached bun for "<system>/<arch>", fetched first when absent.
  base::Result<std::string> Bun(const base::Context& ctx, std::string_view arch) const;
  // The cached uv for the host architecture, fetched first when absent.
  base::Result<std::string> UV(const base::Context& ctx) const;
  // <cache>/toolchain/<rel>, fetched first when it is not a regular file.
  base::Result<std::string> Ensure(const base::Context& ctx, std::string_view label,
                                   std::string_view rel, const PinnedArchive& pin) const;
};

// Downloads `url`, checks its digest, extracts `member` to `dest`.
base::Status FetchPinned(const base::Context& ctx, const lib::net::Client* client,
                         const std::string& url, std::string_view sha256, const std::string& member,
                         const std::string& dest);

// Copies `member` of the archive open at `fd` (positioned at its start, of
// `size` bytes) to `dest`, mode 0755. A ".zip" address is a zip archive,
// anything else a gzip-compressed tar.
base::Status ExtractMember(int fd, int64_t size, const std::string& url, const std::string& member,
                           const std::string& dest);

}  // namespace kestrova::mcppackage

#endif  // KESTROVA_INTERNAL_MCPPACKAGE_TOOLCHAIN_H_
