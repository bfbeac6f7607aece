/*
 * Finds, reads and writes the sealed bundle file of a deployment. Writing goes validate, encode,
 * seal, then replace on disk; reading runs the same path backwards through OpenBundle, which
 * LoadConfig and ConfigSource::Load share, so both reject the same input. ConfigSource adds two
 * shortcuts before that work, a file stamp and then a digest of the sealed bytes, both guarded by
 * its mutex. Path lookup can also touch the disk, because CachePath may copy the older shared file
 * first.
 */
#include "internal/cache/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "lib/crypto/crypto.h"
#include "lib/platform/system.h"

namespace kestrova::cache {

using lib::base::Fail;
using lib::base::Ok;

namespace {

std::string HomePrefix() {
  auto home = lib::platform::Home();
  return home ? *home : std::string();
}

std::string CacheRoot() {
  return (std::filesystem::path(HomePrefix()) / ".kestrova" / "cache").string();
}

// Each empty part gets its own default: ("", "dev") gives "kestrova-dev", and two empty names give
// "kestrova-prod".
std::string EnvCacheKey(const std::string& product, const std::string& environment) {
  return (product.empty() ? "kestrova" : product) + "-" +
         (environment.empty() ? "prod" : environment);
}

// Copies the older shared cache file to `path` unless it exists already.
void MigrateOnce(const std::string& key, const std::string& path) {
  static std::mutex mu;
  static std::set<std::string>* done = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    // The key is recorded before the copy is tried, so an absent older file is not looked for
    // again by this process.
    if (!done->insert(key).second) return;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  int in = ::open(DefaultCachePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!fsutil::MkdirAll(dir, 0700)) {
    ::close(in);
    return;
  }
  // O_EXCL makes the open fail if another process created the file after the stat above, so a
  // newer cache is not overwritten with older bytes.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = true;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      // A write may take fewer bytes than asked: if 40000 of 65536 are accepted, the next turn
      // sends the remaining 25536 from that offset.
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // Closing can report a write error that earlier calls did not, so it counts towards success.
  if (::close(out) != 0) ok = false;
  // A partial file left here would pass the stat check in the next process and block the copy for
  // good.
  if (!ok) ::unlink(path.c_str());
}

// Steps after reading: unseal, decode strictly, validate.
Result<ConfigBundle> OpenBundle(std::string_view sealed) {
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");
  ASSIGN_OR_RETURN(std::string plain, secureenc::Open(key, sealed),
                   "open config cache; run 'kestrova sync'");
  ConfigBundle bundle;
  RETURN_IF_ERROR(DecodeStrict(plain, &bundle), "unsupported config cache; run 'kestrova sync'");
  // Validate's message is passed on without a prefix, unlike those of the steps above.
  RETURN_IF_ERROR(bundle.Validate());
  return bundle;
}

}  // namespace

std::string CacheDir(const std::string& product, const std::string& environment) {
  return (std::filesystem::path(CacheRoot()) / EnvCacheKey(product, environment)).string();
}

std::string CachePath(const std::string& product, const std::string& environment) {
  std::string path =
      (std::filesystem::path(CacheDir(product, environment)) / "config.json").string();
  MigrateOnce(EnvCacheKey(product, environment), path);
  return path;
}

std::string DefaultCachePath() {
  return (std::filesystem::path(CacheRoot()) / "config.json").string();
}

// The sealed cache holds a bundle re-encoded from a reply of at most
// kMaxBundleBytes; escaping can grow text up to sixfold.
constexpr size_t kMaxSealedBundleFileBytes = 6 * kMaxBundleBytes + 1024;

Result<ConfigBundle> LoadConfig(const std::string& path) {
  ASSIGN_OR_RETURN(std::string sealed, fsutil::ReadRegularFile(path, kMaxSealedBundleFileBytes),
                   "read config cache");
  return OpenBundle(sealed);
}

Status WriteConfig(const std::string& path, const ConfigBundle& bundle) {
  // Checked before anything touches the disk, so a refused bundle leaves the previous file as it
  // was.
  RETURN_IF_ERROR(bundle.Validate());
  ConfigBundle copy = bundle;
  for (ServerDef& s : copy.Servers) {
    if (s.Runtime.Kind == "managed_local_mcp") s.Credentials.reset();
  }
  ASSIGN_OR_RETURN(std::string json, CanonicalJSON(copy), "marshal config");
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");
  ASSIGN_OR_RETURN(std::string sealed, secureenc::Seal(key, json), "seal config");
  RETURN_IF_ERROR(fsutil::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  return fsutil::WriteFileAtomic(path, sealed, 0600);
}

Result<std::shared_ptr<const ConfigBundle>> ConfigSource::Load() {
  // Stamped before the read: a file replaced meanwhile shows a new stamp
  // next time and is read again.
  FileStamp stamp;
  struct stat st;
  bool stamped = ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (stamped) {
    stamp = {.dev = static_cast<uint64_t>(st.st_dev),
             .ino = static_cast<uint64_t>(st.st_ino),
             .size = static_cast<uint64_t>(st.st_size),
             .mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
             .ctime_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
    // The lock covers just the comparison and is released before the file is read and hashed.
    std::lock_guard lock(mu_);
    if (bundle_ && stamp == stamp_) return bundle_;
  }
  ASSIGN_OR_RETURN(std::string sealed, fsutil::ReadRegularFile(path_, kMaxSealedBundleFileBytes),
                   "read config cache");
  std::string digest = lib::crypto::Sha256(sealed);
  std::lock_guard lock(mu_);
  if (!bundle_ || digest != digest_) {
    // A failure returns before any member changes, so the last good bundle and digest stay and are
    // reused if the old bytes come back.
    ASSIGN_OR_RETURN(ConfigBundle fresh, OpenBundle(sealed));
    digest_ = std::move(digest);
    bundle_ = std::make_shared<const ConfigBundle>(std::move(fresh));
  }
  // Updated even when the digest matched, so a rewrite with equal bytes is read once and then
  // skipped. Without a stat result the empty stamp forces a read next time.
  stamp_ = stamped ? stamp : FileStamp{};
  return bundle_;
}

std::unique_ptr<ConfigSource> NewConfigSource(const std::string& path) {
  return std::make_unique<ConfigSource>(path);
}

}  // namespace kestrova::cache
