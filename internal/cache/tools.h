// The on-disk cache of remote servers' tool lists, one file per server slug,
// partitioned by the exact content of the synced bundle so that tool lists
// never outlive the inventory they were fetched for.
//
//   cache::ToolCache tc = cache::NewToolCache(cache::ToolCacheDir(p, e), 15min).ForBundle(bundle);
//   ASSIGN_OR_RETURN(auto hit, tc.Get("github"));   // hit.tools empty on a miss
//
// No locks: entries are replaced by atomic rename, so concurrent readers see
// whole files. A ToolCache is a plain value.
#ifndef KESTROVA_INTERNAL_CACHE_TOOLS_H_
#define KESTROVA_INTERNAL_CACHE_TOOLS_H_

#include <chrono>
#include <string>
#include <vector>

#include "internal/cache/config.h"
#include "lib/base/clock.h"

namespace kestrova::cache {

// CacheDir(product, environment) joined with "tools".
std::string ToolCacheDir(const std::string& product, const std::string& environment);

struct ToolCacheEntry {
  std::vector<ToolDef> tools;
  std::chrono::nanoseconds age{0};
};

class ToolCache {
 public:
  ToolCache(std::string dir, std::chrono::nanoseconds ttl,
            const lib::base::Clock* clock = &lib::base::SystemClock())
      : dir_(std::move(dir)), ttl_(ttl), clock_(clock) {}

  // The bundle's partition under this (root) folder, same time to live;
  // prunes other partitions untouched for 24 hours.
  ToolCache ForBundle(const ConfigBundle& bundle) const;
  Status Put(const std::string& slug, const std::vector<ToolDef>& tools) const;
  // A missing, undecodable or expired entry is a miss (no tools, no error);
  // an expired one still reports its age.
  Result<ToolCacheEntry> Get(const std::string& slug) const;

  const std::string& Dir() const { return dir_; }
  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  std::string path(const std::string& slug) const;
  void pruneBundleDirs(const std::string& keep, lib::base::WallTime cutoff) const;

  std::string dir_;
  std::chrono::nanoseconds ttl_;
  const lib::base::Clock* clock_;
};

ToolCache NewToolCache(std::string dir, std::chrono::nanoseconds ttl,
                       const lib::base::Clock* clock = &lib::base::SystemClock());

// How long the tool lists a sync stores serve as a server's tool names.
inline constexpr std::chrono::hours kSyncedToolsTTL{24};

}  // namespace kestrova::cache

#endif  // KESTROVA_INTERNAL_CACHE_TOOLS_H_
