#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/internal.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/keychain.h"
#include "lib/platform/system.h"
#include "nlohmann/json.hpp"

namespace kestrova::secureenc {

namespace json = ::kestrova::lib::json;

using lib::base::Fail;

const Error ErrKeychainUnavailable(
    "OS keychain unavailable in this session (e.g. over SSH, from a service or scheduled task, "
    "or with a locked keychain)");
const Error ErrNoExistingMasterKey("no existing master key on this machine");
const Error ErrSealedWithDifferentKey("sealed with a different key, or tampered with");
const Error ErrConflictingStagedKeys("conflicting staged keys");

namespace internal {

std::string ConfigDir() { return config::DefaultConfigDir(); }

Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  // A key file is 32 bytes; anything near this size is damage, not a key.
  auto r = fsutil::ReadRegularFile(path, 1 << 20);
  if (r) return std::optional<std::string>(std::move(*r));
  if (!fsutil::IsNotExist(r.error())) return Fail(r.error());
  // A link to nothing is not an absent file: treating it as one lets a
  // publisher's link() meet EEXIST for ever.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(path, ec).string();
    return Fail(fmt::format("{} is a symbolic link to {}, which does not exist", path, target));
  }
  return std::optional<std::string>();
}

Result<std::string> DecodeKeychainKey(std::string_view text) {
  auto raw = lib::base::Base64Decode(text, lib::base::kBase64Std);
  if (!raw) return Fail(lib::base::Wrap(raw.error(), "keychain entry is not valid base64"));
  if (raw->size() != kKeySize) {
    return Fail(
        fmt::format("keychain entry has wrong size: {} bytes, want {}", raw->size(), kKeySize));
  }
  return *raw;
}

Result<std::string> WriteTempKeyFile(const std::string& dir, std::string_view key) {
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100; ++i) {
    tmp = dir + "/.key.tmp-" + fsutil::RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return Fail(lib::base::Wrap(fsutil::PathError("open", tmp, errno), "create temp key file"));
  }
  size_t off = 0;
  while (off < key.size()) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(lib::base::Wrap(fsutil::PathError("write", tmp, e), "write temp key file"));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(lib::base::Wrap(fsutil::PathError("close", tmp, e), "close temp key file"));
  }
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(lib::base::Wrap(fsutil::PathError("chmod", tmp, e), "chmod temp key file"));
  }
  return tmp;
}

}  // namespace internal

namespace {

using internal::ReadOptionalFile;

// Rounds of "the name exists" followed by "the name is gone" before the
// publisher of a new local key file gives up.
constexpr int kPublishAttempts = 8;

// The process's cached key and where it came from, so that a re-keying by
// another process is noticed before the next store is sealed.
struct KeyCache {
  std::mutex mu;
  std::optional<std::string> key;
  KeyPlace source = KeyPlace::kFile;
};

KeyCache& Cache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

lib::platform::KeychainPtr Keychain() { return lib::platform::DefaultKeychain(); }

Result<std::string> ReadEnvKeyFile(const std::string& path) {
  auto r = fsutil::ReadRegularFile(path, 1 << 20);
  if (!r) return Fail(lib::base::Wrap(r.error(), "read KESTROVA_MASTER_KEY_FILE"));
  if (r->size() != kKeySize) {
    return Fail(fmt::format("{} must contain exactly {} raw bytes, got {}",
                            "KESTROVA_MASTER_KEY_FILE", kKeySize, r->size()));
  }
  return *r;
}

// The local key file: nullopt when absent; wrong size and read failures fail.
Result<std::optional<std::string>> ReadLocalKeyFile() {
  std::string path = LocalKeyFilePath();
  auto r = ReadOptionalFile(path);
  if (!r) return Fail(lib::base::Wrap(r.error(), "read local key file"));
  if (!*r) return std::optional<std::string>();
  if ((*r)->size() != kKeySize) {
    return Fail(fmt::format("local key file {} has wrong size: {} bytes, want {}", path,
                            (*r)->size(), kKeySize));
  }
  return *r;
}

void CacheFrom(KeyCache& c, const std::string& key, KeyPlace src) {
  c.key = key;
  c.source = src;
}

// Whether another process retired the cached key: true only when a place
// that takes precedence now holds a different valid key (a re-keying
// promotes the new key by putting it there). A place that cannot be read,
// a locked keychain included, proves nothing, so the cached key stays in
// use: failing every store of a running process would help no one. Files
// are compared by content: their identity, taken apart from the read, could
// belong to a newer key than the one cached.
bool CachedKeyRetired(const KeyCache& c) {
  auto local = ReadOptionalFile(LocalKeyFilePath());
  if (!local) return false;
  if (*local) return (*local)->size() == kKeySize && **local != *c.key;
  // No local key file: the keychain is in force, whichever place the cached
  // key came from.
  auto text = Keychain()->Get(kKeychainService, kKeychainAccount);
  if (!text) return false;
  auto key = internal::DecodeKeychainKey(*text);
  return key && *key != *c.key;
}

// Returns the cached key unless it was retired, else forgets it.
std::optional<std::string> ValidCachedKey(KeyCache& c) {
  if (!c.key) return std::nullopt;
  if (!CachedKeyRetired(c)) return c.key;
  c.key.reset();
  return std::nullopt;
}

Result<std::string> KeyFromKeychain() {
  auto kc = Keychain();
  auto text = kc->Get(kKeychainService, kKeychainAccount);
  if (text) return internal::DecodeKeychainKey(*text);
  if (!text.error().Is(lib::platform::kErrKeychainNotFound)) {
    return Fail(lib::base::Wrap(text.error(), "read keychain"));
  }
  auto fresh = lib::crypto::RandomBytes(kKeySize);
  if (!fresh) return Fail(lib::base::Wrap(fresh.error(), "generate key"));
  RETURN_IF_ERROR(kc->Set(kKeychainService, kKeychainAccount, lib::base::Base64Encode(*fresh)),
                  "store new key in keychain");
  // Adopt what the keychain kept: a concurrent creator may have won.
  auto back = kc->Get(kKeychainService, kKeychainAccount);
  if (!back) return Fail(lib::base::Wrap(back.error(), "re-read keychain after store"));
  return internal::DecodeKeychainKey(*back);
}

// Stores that exist and look sealed, or exist and cannot be read.
std::vector<std::string> ExistingSealedStores() {
  std::vector<std::string> out;
  for (const std::string& p : SealedStorePaths()) {
    auto r = fsutil::ReadRegularFile(p, internal::kMaxStoreSize);
    if (!r) {
      if (!fsutil::IsNotExist(r.error())) out.push_back(p);
      continue;
    }
    if (LooksSealed(*r)) out.push_back(p);
  }
  return out;
}

Result<std::string> ReadOrCreateLocalKeyFile() {
  ASSIGN_OR_RETURN(std::optional<std::string> existing, ReadLocalKeyFile());
  if (existing) return *existing;
  std::string dir = internal::ConfigDir();
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create config dir");
  auto key = lib::crypto::RandomBytes(kKeySize);
  if (!key) return Fail(lib::base::Wrap(key.error(), "generate key"));
  ASSIGN_OR_RETURN(std::string tmp, internal::WriteTempKeyFile(dir, *key));
  struct Cleanup {
    std::string name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};
  std::string dest = LocalKeyFilePath();
  // A link fails when the name exists, so a concurrently created key is
  // never replaced: the loser adopts the winner's file.
  for (int lost = 0;;) {
    fsutil::KillPoint("secureenc.key-publish");
    if (::link(tmp.c_str(), dest.c_str()) == 0) {
      fsutil::KillPoint("secureenc.key-linked");
      return *key;
    }
    if (errno == EINTR) continue;
    if (errno == EEXIST) {
      fsutil::KillPoint("secureenc.key-exists");
      ASSIGN_OR_RETURN(std::optional<std::string> winner, ReadLocalKeyFile());
      if (winner) return *winner;
      // Removed again between our link and our read. Another process doing
      // that over and over must not keep us here.
      if (++lost == kPublishAttempts) {
        return Fail(
            fmt::format("publish local key file: {} exists but vanishes whenever it is "
                        "read ({} attempts)",
                        dest, kPublishAttempts));
      }
      continue;
    }
    return Fail(lib::base::Wrap(fsutil::PathError("link", dest, errno), "publish local key file"));
  }
}

// The steps both resolutions share, under the key lock: the cached key while
// its source still holds it, else the local key file (cached when present).
Result<std::optional<std::string>> CachedOrLocalKey(KeyCache& c) {
  if (auto k = ValidCachedKey(c)) return k;
  ASSIGN_OR_RETURN(std::optional<std::string> local, ReadLocalKeyFile());
  if (local) CacheFrom(c, *local, KeyPlace::kFile);
  return local;
}

}  // namespace

std::string LocalKeyFilePath() { return internal::ConfigDir() + "/.key"; }
std::string StagedKeyFilePath() { return internal::ConfigDir() + "/.key.next"; }

Result<std::string> MasterKey() {
  internal::TidyOnce();
  if (std::string env = lib::platform::Getenv("KESTROVA_MASTER_KEY_FILE"); !env.empty()) {
    return ReadEnvKeyFile(env);
  }
  KeyCache& c = Cache();
  std::lock_guard lock(c.mu);
  ASSIGN_OR_RETURN(std::optional<std::string> known, CachedOrLocalKey(c));
  if (known) return *known;
  auto from_keychain = KeyFromKeychain();
  if (from_keychain) {
    CacheFrom(c, *from_keychain, KeyPlace::kKeychain);
    return *from_keychain;
  }
  std::vector<std::string> stores = ExistingSealedStores();
  if (!stores.empty()) {
    // Another process may have created the local key file meanwhile.
    auto again = ReadLocalKeyFile();
    if (again && *again) {
      CacheFrom(c, **again, KeyPlace::kFile);
      return **again;
    }
    std::string key_path = LocalKeyFilePath();
    const Error& kc_err = from_keychain.error();
    return Fail(Error::WithCauses(
        fmt::format(
            "{}: these existing stores were sealed with a key this session cannot get, so "
            "kestrova will not create a new local key file that could never open them:\n  {}\n"
            "If they were sealed with the OS keychain key (the usual case after logging in "
            "from a desktop session), run kestrova from that session, or run `kestrova rekey "
            "--force-file` there once to move the key to {} for headless use. If you moved {} "
            "aside, put it back. If the key is gone for good (e.g. the keychain was reset), "
            "move these files aside and run `kestrova auth login`. Keychain error: {}",
            ErrKeychainUnavailable.Message(), fmt::join(stores, "\n  "), key_path, key_path,
            kc_err.Message()),
        {ErrKeychainUnavailable, kc_err}));
  }
  ASSIGN_OR_RETURN(std::string key, ReadOrCreateLocalKeyFile());
  CacheFrom(c, key, KeyPlace::kFile);
  return key;
}

Result<std::string> ExistingMasterKey() {
  internal::TidyOnce();
  if (std::string env = lib::platform::Getenv("KESTROVA_MASTER_KEY_FILE"); !env.empty()) {
    return ReadEnvKeyFile(env);
  }
  KeyCache& c = Cache();
  std::lock_guard lock(c.mu);
  ASSIGN_OR_RETURN(std::optional<std::string> known, CachedOrLocalKey(c));
  if (known) return *known;
  auto text = Keychain()->Get(kKeychainService, kKeychainAccount);
  if (!text) {
    return Fail(Error::WithCauses(ErrNoExistingMasterKey.Message() + ": " + text.error().Message(),
                                  {ErrNoExistingMasterKey}));
  }
  auto key = internal::DecodeKeychainKey(*text);
  if (!key) {
    return Fail(Error::WithCauses(ErrNoExistingMasterKey.Message() + ": " + key.error().Message(),
                                  {ErrNoExistingMasterKey}));
  }
  CacheFrom(c, *key, KeyPlace::kKeychain);
  return *key;
}

void ResetCache() {
  {
    KeyCache& c = Cache();
    std::lock_guard lock(c.mu);
    c.key.reset();
  }
  internal::ResetTidyOnce();
}

std::string_view KeyPlaceName(KeyPlace place) {
  switch (place) {
    case KeyPlace::kNone: return "none";
    case KeyPlace::kEnv: return "env";
    case KeyPlace::kFile: return "file";
    case KeyPlace::kKeychain: return "keychain";
  }
  return "none";
}

KeyPlace KeySource() {
  if (!lib::platform::Getenv("KESTROVA_MASTER_KEY_FILE").empty()) return KeyPlace::kEnv;
  if (auto r = fsutil::ReadRegularFile(LocalKeyFilePath(), 1 << 20); r && r->size() == kKeySize) {
    return KeyPlace::kFile;
  }
  if (auto t = Keychain()->Get(kKeychainService, kKeychainAccount);
      t && internal::DecodeKeychainKey(*t)) {
    return KeyPlace::kKeychain;
  }
  return KeyPlace::kNone;
}

Status StoreInKeychain(std::string_view key) {
  std::string text = lib::base::Base64Encode(key);
  auto kc = Keychain();
  RETURN_IF_ERROR(kc->Set(kKeychainService, kKeychainAccount, text), "store key in keychain");
  auto back = kc->Get(kKeychainService, kKeychainAccount);
  if (!back) return Fail(lib::base::Wrap(back.error(), "verify keychain round trip"));
  if (*back != text) return Fail("keychain round-trip mismatch (another process may have raced)");
  return {};
}

Status DeleteKeychainEntry() {
  auto s = Keychain()->Delete(kKeychainService, kKeychainAccount);
  if (!s && !s.error().Is(lib::platform::kErrKeychainNotFound)) {
    return Fail(lib::base::Wrap(s.error(), "delete keychain entry"));
  }
  return {};
}

Status DeleteLocalKeyFile() {
  std::string p = LocalKeyFilePath();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(lib::base::Wrap(fsutil::PathError("remove", p, errno), "delete local key file"));
  }
  return {};
}

bool LooksSealed(std::string_view data) { return data.size() >= 28 && !json::Value::accept(data); }

std::vector<std::string> SealedStorePaths() {
  namespace fs = std::filesystem;
  std::string dir = internal::ConfigDir();
  std::vector<std::string> out;
  for (const char* rel : {"sessions.db.sealed", "memory.sealed", "memory/graph.json"}) {
    std::error_code ec;
    std::string p = dir + "/" + rel;
    if (fs::exists(p, ec)) out.push_back(p);
  }
  auto glob = [](const fs::path& folder, auto&& match) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto p = match(it->path())) found.push_back(*p);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const std::string& p : glob(fs::path(dir) / "credentials", [](const fs::path& p) {
         std::string name = p.filename().string();
         return name.size() >= 5 && name.ends_with(".json") ? std::optional<std::string>(p.string())
                                                            : std::nullopt;
       })) {
    out.push_back(p);
  }
  for (const std::string& p : glob(fs::path(dir) / "cache", [](const fs::path& p) {
         std::error_code ec;
         fs::path cfg = p / "config.json";
         return fs::exists(cfg, ec) ? std::optional<std::string>(cfg.string()) : std::nullopt;
       })) {
    out.push_back(p);
  }
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  if (key.size() != kKeySize) {
    return Fail(fmt::format("key must be {} bytes, got {}", kKeySize, key.size()));
  }
  auto nonce = lib::crypto::RandomBytes(lib::crypto::kGcmNonceSize);
  if (!nonce) return Fail(lib::base::Wrap(nonce.error(), "generate nonce"));
  return lib::crypto::SealWithNonce(key, *nonce, plaintext);
}

Result<std::string> Open(std::string_view key, std::string_view data) {
  if (key.size() != kKeySize) {
    return Fail(fmt::format("key must be {} bytes, got {}", kKeySize, key.size()));
  }
  if (data.size() < lib::crypto::kGcmNonceSize) {
    return Fail(fmt::format("sealed data too short ({} bytes)", data.size()));
  }
  auto plain = lib::crypto::Open(key, data);
  if (plain) return plain;
  return Fail(Error::WithCauses(
      "decrypt: " + ErrSealedWithDifferentKey.Message() + ": " + plain.error().Message(),
      {ErrSealedWithDifferentKey, plain.error()}));
}

}  // namespace kestrova::secureenc
