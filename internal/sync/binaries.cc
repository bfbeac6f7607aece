#include "internal/sync/binaries.h"

#include <map>
#include <memory>
#include <string>

#include "internal/cache/runtime.h"
#include "lib/platform/system.h"

namespace kestrova::sync {
namespace {

// The tenant keys an administrator pinned through the managed preferences.
std::shared_ptr<const artifact::TrustSource> PinnedTenantKeys(const config::Config& cfg) {
  std::map<std::string, artifact::TrustedKey, std::less<>> keys;
  for (const managedprefs::PublisherKey& k : cfg.Managed.PublisherKeys) {
    keys[k.KeyID] = artifact::TrustedKey{
        .PublicKey = std::string(k.PublicKey.begin(), k.PublicKey.end()),
        .AllowedHosts = {k.AllowedHosts.begin(), k.AllowedHosts.end()},
    };
  }
  return std::make_shared<artifact::StaticTrustSource>(std::move(keys));
}

}  // namespace

BinaryManager MachineBinaryManager(const config::Config& cfg) {
  return BinaryManager{
      .cache_dir = cache::CacheDir(cfg.Product, cfg.Environment),
      .builtin = artifact::KestrovaKeys(cfg.Environment),
      .tenant = PinnedTenantKeys(cfg),
      .os = lib::platform::SystemName(),
      .arch = lib::platform::ArchName(),
  };
}

}  // namespace kestrova::sync
