/*
 * Moves the sealed stores from one master key to another in steps that can be resumed. A new key
 * is first staged in a slot of its own, in the keychain or in a file, then the stores are
 * classified and re-sealed under it, and last the staged key is promoted to the live place. The
 * state between steps lives on disk and in the keychain, so a run cut short after staging can go
 * on with the key read back from its slot. ResolveStagedKeys settles the case where both slots
 * hold different keys.
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/internal.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/crypto/crypto.h"
#include "lib/platform/keychain.h"

namespace kestrova::secureenc {

using lib::base::Fail;
using lib::base::Wrap;

namespace {

lib::platform::KeychainPtr Keychain() { return lib::platform::DefaultKeychain(); }

// Opens the data just to learn whether the key fits; the plaintext is dropped.
bool OpensUnder(std::string_view key, std::string_view data) {
  return static_cast<bool>(Open(key, data));
}

// Each store is replaced by one rename, so it is at any time wholly under
// the old key or wholly under the new one.
Status ReplaceStore(const std::string& path, std::string_view data) {
  return fsutil::WriteFileAtomicWithInfix(path, data, 0600, ".rekey-", "rename");
}

// The staged key as found in each place, decoded to raw bytes so that the two can be compared
// directly. An empty optional means no key was read from that place.
struct Slots {
  std::optional<std::string> keychain;
  std::optional<std::string> file;
};

// A failed keychain Get leaves that slot empty and the file slot is still read, but an entry that
// is present and does not decode is an error.
Result<Slots> ReadSlots() {
  Slots s;
  auto text = Keychain()->Get(kKeychainService, kStagedKeychainAccount);
  if (text) {
    auto key = internal::DecodeKeychainKey(*text);
    if (!key) {
      return Fail(
          Wrap(key.error(), fmt::format("staged key in keychain ({})", kStagedKeychainAccount)));
    }
    s.keychain = *key;
  }
  std::string path = StagedKeyFilePath();
  auto file = internal::ReadOptionalFile(path);
  if (!file) return Fail(Wrap(file.error(), fmt::format("read staged key file {}", path)));
  if (*file) {
    // The file holds the raw key bytes with no encoding around them, so a wrong length is the one
    // sign of damage that can be seen here.
    if ((*file)->size() != kKeySize) {
      return Fail(Wrap(Error(fmt::format("local key file {} has wrong size: {} bytes, want {}",
                                         path, (*file)->size(), kKeySize)),
                       fmt::format("read staged key file {}", path)));
    }
    s.file = *file;
  }
  return s;
}

}  // namespace

// Reads and sorts the stores without writing any of them. One store that neither key opens fails
// the whole call, which lets callers check everything before the first change. Without a next key,
// a store already under a new key also fails.
Result<std::vector<ClassifiedStore>> ClassifyStores(std::string_view current,
                                                    std::optional<std::string_view> next) {
  std::vector<ClassifiedStore> out;
  for (const std::string& path : SealedStorePaths()) {
    auto data = fsutil::ReadRegularFile(path, internal::kMaxStoreSize);
    if (!data) return Fail(Wrap(data.error(), fmt::format("rekey {}: read", path)));
    // The current key is tried first, and the plaintext is kept so that Rekey need not open the
    // store again. For the other two outcomes the plaintext stays empty.
    if (auto plain = Open(current, *data)) {
      out.push_back({path, RekeyOutcome::kReencrypt, std::move(*plain)});
      continue;
    }
    if (next && OpensUnder(*next, *data)) {
      out.push_back({path, RekeyOutcome::kAlreadyRekeyed, ""});
      continue;
    }
    // Neither key fits. Data that looks sealed must stop the run, since its key may be one that
    // promotion would replace; anything else is taken as not sealed and skipped.
    if (LooksSealed(*data)) {
      std::string reason = next ? "store is sealed with neither the current nor the new key"
                                : "store is not sealed with the current master key";
      return Fail(fmt::format(
          "rekey {}: {}; promoting a new key would make it unreadable. Restore the key it was "
          "sealed with, or move the file aside, then re-run. If an earlier `kestrova rekey` was "
          "interrupted in a session that could reach the OS keychain, re-run it from that "
          "session",
          path, reason));
    }
    out.push_back({path, RekeyOutcome::kSkip, ""});
  }
  return out;
}

// Results go through a pointer so that they survive a failure: if the second of three stores
// cannot be replaced, the first is already listed in Rekeyed. Calling again with the same two keys
// finds that store as kAlreadyRekeyed and carries on with the rest.
Status Rekey(std::string_view current, std::string_view next, RekeyResult* result) {
  *result = {};
  ASSIGN_OR_RETURN(std::vector<ClassifiedStore> stores, ClassifyStores(current, next));
  for (const ClassifiedStore& s : stores) {
    switch (s.outcome) {
      case RekeyOutcome::kReencrypt: {
        auto sealed = Seal(next, s.plaintext);
        if (!sealed) return Fail(Wrap(sealed.error(), fmt::format("rekey {}: seal", s.path)));
        RETURN_IF_ERROR(ReplaceStore(s.path, *sealed), fmt::format("rekey {}", s.path));
        result->Rekeyed.push_back(s.path);
        break;
      }
      case RekeyOutcome::kAlreadyRekeyed: result->AlreadyRekeyed.push_back(s.path); break;
      case RekeyOutcome::kSkip: result->Skipped.push_back(s.path); break;
    }
  }
  return {};
}

Status StageKey(std::string_view key, KeyPlace backend) {
  if (backend == KeyPlace::kFile) {
    std::string dir = internal::ConfigDir();
    RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create config dir");
    // The key goes to a temp file in the same directory, so the rename stays on one file system
    // and the slot does not show a half-written key.
    ASSIGN_OR_RETURN(std::string tmp, internal::WriteTempKeyFile(dir, key));
    std::string dest = StagedKeyFilePath();
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(Wrap(fsutil::PathError("rename", dest, e), "publish key file"));
    }
    return {};
  }
  if (backend == KeyPlace::kKeychain) {
    std::string text = lib::base::Base64Encode(key);
    auto kc = Keychain();
    RETURN_IF_ERROR(kc->Set(kKeychainService, kStagedKeychainAccount, text),
                    "stage key in keychain");
    // Reading the entry back confirms that the keychain now returns this key before any store is
    // sealed under it.
    auto back = kc->Get(kKeychainService, kStagedKeychainAccount);
    if (!back) return Fail(Wrap(back.error(), "verify staged keychain round trip"));
    if (*back != text) {
      return Fail("staged keychain round-trip mismatch (another process may have raced)");
    }
    return {};
  }
  return Fail("unknown key backend " + lib::base::Quote(KeyPlaceName(backend)));
}

// Returns the key with the place it was staged in, which the caller hands to PromoteStagedKey.
// force_keychain is tested first and wins if both flags are set; with neither, the keychain is
// tried and the file is the fallback.
Result<std::pair<std::string, KeyPlace>> StageNewKey(bool force_keychain, bool force_file) {
  auto key = lib::crypto::RandomBytes(kKeySize);
  if (!key) return Fail(Wrap(key.error(), "generate new key"));
  if (force_keychain) {
    // StageKey can fail after Set has succeeded, at the read-back, so the slot is cleared.
    // Otherwise a later file fallback could leave two different staged keys. The result of the
    // delete is ignored because the staging error is the one worth reporting.
    if (auto s = StageKey(*key, KeyPlace::kKeychain); !s) {
      (void)DeleteStagedKeychainEntry();
      return Fail(Error::WithCauses(
          "stage key in keychain: " + s.error().Message() + " (is the OS keychain available?)",
          {s.error()}));
    }
    return std::pair{*key, KeyPlace::kKeychain};
  }
  if (!force_file) {
    if (StageKey(*key, KeyPlace::kKeychain)) return std::pair{*key, KeyPlace::kKeychain};
    (void)DeleteStagedKeychainEntry();
  }
  RETURN_IF_ERROR(StageKey(*key, KeyPlace::kFile), "stage key in local key file");
  return std::pair{*key, KeyPlace::kFile};
}

// Reports a staged key left by an earlier run. Equal keys in both slots are no conflict and count
// as the keychain's; with no staged key the call succeeds and the key is empty.
Result<StagedKeyInfo> StagedKey() {
  ASSIGN_OR_RETURN(Slots s, ReadSlots());
  if (s.keychain && s.file) {
    if (*s.keychain == *s.file)
      return StagedKeyInfo{.key = s.keychain, .backend = KeyPlace::kKeychain};
    return Fail(Error::WithCauses(
        fmt::format("{} in the keychain ({}) and in {}", ErrConflictingStagedKeys.Message(),
                    kStagedKeychainAccount, StagedKeyFilePath()),
        {ErrConflictingStagedKeys}));
  }
  if (s.keychain) return StagedKeyInfo{.key = s.keychain, .backend = KeyPlace::kKeychain};
  if (s.file) return StagedKeyInfo{.key = s.file, .backend = KeyPlace::kFile};
  return StagedKeyInfo{};
}

// Drops the slot that is not needed when the two hold different keys, and does nothing otherwise.
// Stores are consulted because a staged key that opens one may be the sole copy of the key for it.
Status ResolveStagedKeys(std::string_view current) {
  ASSIGN_OR_RETURN(Slots s, ReadSlots());
  if (!s.keychain || !s.file || *s.keychain == *s.file) return {};
  // A staged key equal to the current one is already live, so deleting its slot loses nothing.
  if (*s.keychain == current) return DeleteStagedKeychainEntry();
  if (*s.file == current) return DeleteStagedKeyFile();
  std::vector<std::string> k, f;
  for (const std::string& path : SealedStorePaths()) {
    auto data = fsutil::ReadRegularFile(path, internal::kMaxStoreSize);
    if (!data) return Fail(Wrap(data.error(), fmt::format("resolve staged keys: read {}", path)));
    if (!LooksSealed(*data)) continue;
    if (OpensUnder(*s.keychain, *data)) k.push_back(path);
    if (OpensUnder(*s.file, *data)) f.push_back(path);
  }
  if (!k.empty() && !f.empty()) {
    return Fail(Error::WithCauses(
        fmt::format("{}: stores are split across two staged keys, so neither can be deleted. "
                    "Open under the keychain key ({}): {}. Open under {}: {}",
                    ErrConflictingStagedKeys.Message(), kStagedKeychainAccount, fmt::join(k, ", "),
                    StagedKeyFilePath(), fmt::join(f, ", ")),
        {ErrConflictingStagedKeys}));
  }
  // Here just one staged key opens any store, so the other slot goes. If neither opens one, both
  // are deleted.
  if (!k.empty()) return DeleteStagedKeyFile();
  if (!f.empty()) return DeleteStagedKeychainEntry();
  return DeleteStagedKeys();
}

Status PromoteStagedKey(KeyPlace backend) {
  if (backend == KeyPlace::kFile) {
    std::string from = StagedKeyFilePath(), to = LocalKeyFilePath();
    // One rename puts the new key in the live place and empties the slot, so there is no moment at
    // which the key is in neither.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Wrap(fsutil::PathError("rename", from, errno), "promote staged key file"));
    }
    return {};
  }
  if (backend == KeyPlace::kKeychain) {
    auto text = Keychain()->Get(kKeychainService, kStagedKeychainAccount);
    if (!text) return Fail(Wrap(text.error(), "read staged key from keychain"));
    // Decoding first means a damaged entry fails before the live one is overwritten.
    ASSIGN_OR_RETURN(std::string key, internal::DecodeKeychainKey(*text));
    // The staged entry is deleted last: if an earlier step fails, the key is still in its slot and
    // promotion can be repeated.
    RETURN_IF_ERROR(StoreInKeychain(key));
    RETURN_IF_ERROR(DeleteLocalKeyFile());
    return DeleteStagedKeychainEntry();
  }
  return Fail("unknown key backend " + lib::base::Quote(KeyPlaceName(backend)));
}

// A missing entry counts as success, so cleanup can call this without checking first.
Status DeleteStagedKeychainEntry() {
  auto s = Keychain()->Delete(kKeychainService, kStagedKeychainAccount);
  if (!s && !s.error().Is(lib::platform::kErrKeychainNotFound)) {
    return Fail(Wrap(s.error(), "delete staged keychain entry"));
  }
  return {};
}

Status DeleteStagedKeyFile() {
  std::string p = StagedKeyFilePath();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(fsutil::PathError("remove", p, errno), "delete staged key file"));
  }
  return {};
}

// Both deletions are tried even if the first fails. When both fail, the file's error is the one
// returned.
Status DeleteStagedKeys() {
  Status kc = DeleteStagedKeychainEntry();
  Status file = DeleteStagedKeyFile();
  if (!file) return file;
  return kc;
}

}  // namespace kestrova::secureenc
