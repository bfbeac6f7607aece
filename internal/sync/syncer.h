// Fetches the organisation's authoritative server inventory from the
// platform's registry, filters it, writes it into the sealed sync cache and
// pre-fetches the remote servers' tool lists into the tool cache and the
// managed installations' executables into the artifact download cache.
//
//   sync::Syncer s(cfg.Platform.MCPDomain, token, cache::CachePath(p, e), &tool_cache);
//   ASSIGN_OR_RETURN(sync::SyncResult r, s.Sync(ctx));
//
// A Syncer is built for one run and not shared between concurrent runs.
#ifndef KESTROVA_INTERNAL_SYNC_SYNCER_H_
#define KESTROVA_INTERNAL_SYNC_SYNCER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/artifact/trust.h"
#include "internal/cache/tools.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::sync {

using lib::base::Context;
using lib::base::Error;
using lib::base::Result;

// Wrapped by the HTTP 401 failure.
extern const Error ErrUnauthorized;  // "unauthorized"

using TokenFunc = std::function<Result<std::string>()>;

// Bound of the sync-bundle fetch, body included, on top of the caller's
// context: a stalled registry must not hang the command or the gateway's
// start-up sync.
inline constexpr std::chrono::milliseconds kFetchTimeout{30000};

// The managed binaries of an inventory: the executable of each managed
// installation whose artifact verifies, for this machine's platform, fetched
// into the digest-keyed download cache under `cache_dir`, the folder the
// gateway prepares its installations from.
struct BinaryManager {
  std::string cache_dir;
  // Trust of the artifacts; either may be null (finds nothing).
  std::shared_ptr<const artifact::TrustSource> builtin;
  std::shared_ptr<const artifact::TrustSource> tenant;
  std::string os;    // "darwin"
  std::string arch;  // "amd64"
};

struct SyncResult {
  int64_t EmbeddedCount = 0;
  int64_t ManagedLocalMcpCount = 0;
  int64_t UnsupportedCount = 0;
  int64_t ServerCount = 0;
  int64_t RemoteCount = 0;
  int64_t RemoteToolsCached = 0;
  int64_t RemoteToolsFailed = 0;
  int64_t BinariesDownloaded = 0;
  int64_t BinariesUpToDate = 0;
  std::vector<std::string> SkippedManaged;
};

class Syncer {
 public:
  // `tools` may be null: no catalogue is pre-fetched.
  Syncer(std::string mcp_domain, TokenFunc token, std::string cache_path,
         std::optional<cache::ToolCache> tools);

  // Later log lines go to `out` (nullptr discards them); standard error by
  // default.
  void SetOutput(std::ostream* out);
  // Managed binaries are fetched only with a manager.
  void SetBinaryManager(BinaryManager mgr) { bin_mgr_ = std::move(mgr); }
  // Replaces kFetchTimeout.
  void SetFetchTimeout(std::chrono::milliseconds timeout) { fetch_timeout_ = timeout; }

  Result<SyncResult> Sync(const Context& ctx);

 private:
  void Log(const std::string& line);
  void DownloadBinaries(const Context& ctx, const cache::ConfigBundle& bundle, SyncResult* result);

  std::string mcp_domain_;
  TokenFunc token_;
  std::string cache_path_;
  std::optional<cache::ToolCache> tools_;
  std::optional<BinaryManager> bin_mgr_;
  std::function<void(const std::string&)> out_;
  std::chrono::milliseconds fetch_timeout_ = kFetchTimeout;
};

inline Syncer NewSyncer(std::string mcp_domain, TokenFunc token, std::string cache_path,
                        std::optional<cache::ToolCache> tools) {
  return Syncer(std::move(mcp_domain), std::move(token), std::move(cache_path), std::move(tools));
}

}  // namespace kestrova::sync

#endif  // KESTROVA_INTERNAL_SYNC_SYNCER_H_
