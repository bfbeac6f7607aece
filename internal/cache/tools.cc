/*
 * Keeps each server's tool list as a JSON file in a folder named after the SHA-256 of the bundle's
 * canonical JSON. ForBundle turns a root cache into the one for that folder and clears out stale
 * sibling folders; Put and Get then work on files inside it. An entry's age is taken from the
 * timestamp stored in the file, not from the file's mtime, so a new Put is what renews it.
 */
#include "internal/cache/tools.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "fmt/format.h"
#include "internal/cache/runtime.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/crypto.h"

namespace kestrova::cache {

using lib::base::Fail;
using lib::base::Ok;
namespace fs = std::filesystem;

namespace {

constexpr auto kPruneAge = std::chrono::hours(24);

Status ValidateSlug(const std::string& slug) {
  if (!fsutil::IsSafePathElement(slug)) {
    return Fail(fmt::format("invalid cache slug: {}", lib::base::Quote(slug)));
  }
  return Ok();
}

bool IsBundleDigest(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    // isxdigit takes both cases, so a folder named in upper-case hex counts as a partition too.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string ToolCacheDir(const std::string& product, const std::string& environment) {
  return (fs::path(CacheDir(product, environment)) / "tools").string();
}

ToolCache NewToolCache(std::string dir, std::chrono::nanoseconds ttl,
                       const lib::base::Clock* clock) {
  return ToolCache(std::move(dir), ttl, clock);
}

ToolCache ToolCache::ForBundle(const ConfigBundle& bundle) const {
  auto json = CanonicalJSON(bundle);
  // Without an encoding there is no digest to name a folder. The zero time to live makes entries
  // in the shared "invalid" folder expire as soon as their age is above zero, and no pruning is
  // done on this path.
  if (!json)
    return ToolCache((fs::path(dir_) / "invalid").string(), std::chrono::nanoseconds(0), clock_);
  std::string name = lib::base::HexEncode(lib::crypto::Sha256(*json));
  pruneBundleDirs(name, clock_->Now() - kPruneAge);
  return ToolCache((fs::path(dir_) / name).string(), ttl_, clock_);
}

void ToolCache::pruneBundleDirs(const std::string& keep, lib::base::WallTime cutoff) const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    struct stat st;
    // lstat does not follow links, so a symlink to a folder fails the S_ISDIR test and is left
    // alone.
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // unreadable: kept
    if (!S_ISDIR(st.st_mode) || name == keep) continue;
    if (name != "invalid" && !IsBundleDigest(name)) continue;
    auto mtime = lib::base::WallTime(std::chrono::duration_cast<lib::base::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Creating or renaming a file inside a folder moves its mtime while reading does not, so the
    // 24 hours run from the last write, even for a partition that is still being read.
    if (mtime > cutoff) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

std::string ToolCache::path(const std::string& slug) const {
  return (fs::path(dir_) / (slug + ".json")).string();
}

Status ToolCache::Put(const std::string& slug, const std::vector<ToolDef>& tools) const {
  RETURN_IF_ERROR(ValidateSlug(slug));
  RETURN_IF_ERROR(fsutil::MkdirAll(dir_, 0700));
  lib::json::OrderedValue entry = lib::json::OrderedValue::object();
  entry["fetched_at"] = lib::base::FormatRFC3339Nano(clock_->Now(), lib::base::TimeZone::Local());
  entry["tools"] = ToolsToJSON(tools);
  ASSIGN_OR_RETURN(std::string json, CanonicalJSON(entry));
  return fsutil::WriteFileAtomic(path(slug), json, 0600);
}

Result<ToolCacheEntry> ToolCache::Get(const std::string& slug) const {
  RETURN_IF_ERROR(ValidateSlug(slug));
  auto data = fsutil::ReadRegularFile(path(slug));
  if (!data) {
    if (fsutil::IsNotExist(data.error())) return ToolCacheEntry{};
    return Fail(data.error());
  }
  auto value = lib::json::Parse(*data);
  if (!value || !value->is_object()) return ToolCacheEntry{};
  auto fetched = value->find("fetched_at");
  if (fetched == value->end() || !fetched->is_string()) return ToolCacheEntry{};
  auto at = lib::base::ParseRFC3339(fetched->get<std::string>());
  if (!at) return ToolCacheEntry{};
  auto tools_it = value->find("tools");
  auto tools = ToolsFromJSON(tools_it == value->end() ? JSONValue() : *tools_it);
  if (!tools) return ToolCacheEntry{};
  ToolCacheEntry entry;
  entry.age = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - *at);
  // An age equal to the limit is still served, and so is a negative one left by a clock set back.
  if (entry.age > ttl_) return entry;
  entry.tools = std::move(*tools);
  return entry;
}

}  // namespace kestrova::cache
