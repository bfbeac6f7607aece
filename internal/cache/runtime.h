// The sealed cache file of the synchronised inventory, one per product and
// environment, and the one-time copy of the older shared cache file.
//
//   RETURN_IF_ERROR(cache::WriteConfig(cache::CachePath(product, env), bundle));
//   ASSIGN_OR_RETURN(cache::ConfigBundle b, cache::LoadConfig(cache::CachePath(product, env)));
//
// LoadConfig and WriteConfig keep no state. A ConfigSource may be shared by
// many threads; the bundle it returns is shared and read-only.
#ifndef KESTROVA_INTERNAL_CACHE_RUNTIME_H_
#define KESTROVA_INTERNAL_CACHE_RUNTIME_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/cache/config.h"

namespace kestrova::cache {

// home/.kestrova/cache/<product>-<environment> ("kestrova" and "prod" when
// empty).
std::string CacheDir(const std::string& product, const std::string& environment);
// CacheDir joined with "config.json"; copies the older shared file there the
// first time a deployment's path is asked for in this process.
std::string CachePath(const std::string& product, const std::string& environment);
// home/.kestrova/cache/config.json, the older file shared by all deployments.
std::string DefaultCachePath();

// Reads, unseals, strictly decodes and validates the cache file.
Result<ConfigBundle> LoadConfig(const std::string& path);
// Validates, clears managed-local credentials in the written copy, seals and
// writes atomically (0600, folder 0700).
Status WriteConfig(const std::string& path, const ConfigBundle& bundle);

// Re-opens the cache file only when its sealed bytes changed. A file whose
// identity, size and times are those of the last read is taken as unchanged
// without reading it: the cache is replaced by rename, so every write makes
// a new file.
class ConfigSource {
 public:
  explicit ConfigSource(std::string path) : path_(std::move(path)) {}
  // The same object for as long as the file's bytes stay the same.
  Result<std::shared_ptr<const ConfigBundle>> Load();
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::mutex mu_;
  FileStamp stamp_;     // of the file whose bytes were last decoded
  std::string digest_;  // SHA-256 of the sealed bytes last decoded
  std::shared_ptr<const ConfigBundle> bundle_;
};

std::unique_ptr<ConfigSource> NewConfigSource(const std::string& path);

}  // namespace kestrova::cache

#endif  // KESTROVA_INTERNAL_CACHE_RUNTIME_H_
