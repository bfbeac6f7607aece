// The master key and sealed files. Every local store holding tokens or
// organisation data is sealed with AES-256-GCM under one random per-user
// 32-byte key, kept in the local key file ".key", the keychain, or a file an
// operator mounts through KESTROVA_MASTER_KEY_FILE.
//
//   ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey());
//   ASSIGN_OR_RETURN(std::string blob, secureenc::Seal(key, plaintext));
//
// One lock guards the cached key and its resolution; Seal and Open keep no
// state. All functions are safe from any thread.
#ifndef KESTROVA_INTERNAL_SECUREENC_SECUREENC_H_
#define KESTROVA_INTERNAL_SECUREENC_SECUREENC_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::secureenc {

using lib::base::Error;
using lib::base::Result;
using lib::base::Status;

extern const Error ErrKeychainUnavailable;
extern const Error ErrNoExistingMasterKey;
extern const Error ErrSealedWithDifferentKey;
extern const Error ErrConflictingStagedKeys;

inline constexpr size_t kKeySize = 32;
inline constexpr char kKeychainService[] = "kestrova";
inline constexpr char kKeychainAccount[] = "master-key";
inline constexpr char kStagedKeychainAccount[] = "master-key-next";

// The key, created if none exists anywhere.
Result<std::string> MasterKey();
// The key only if one exists already; never creates one.
Result<std::string> ExistingMasterKey();
// Forgets the cached key (after re-keying).
void ResetCache();
// "env", "file", "keychain" or "none"; reads the places directly.
std::string KeySource();

Status StoreInKeychain(std::string_view key);
Status DeleteKeychainEntry();
Status DeleteLocalKeyFile();

Result<std::string> Seal(std::string_view key, std::string_view plaintext);
Result<std::string> Open(std::string_view key, std::string_view data);

// The sealed stores under the configuration folder, in their fixed order.
std::vector<std::string> SealedStorePaths();
// At least 28 bytes and not valid JSON (older stores were plain JSON).
bool LooksSealed(std::string_view data);

std::string LocalKeyFilePath();
std::string StagedKeyFilePath();

// ---- Re-keying ------------------------------------------------------------

enum class RekeyOutcome { kReencrypt = 0, kAlreadyRekeyed = 1, kSkip = 2 };

struct ClassifiedStore {
  std::string path;
  RekeyOutcome outcome;
  std::string plaintext;  // only for kReencrypt
};

struct RekeyResult {
  std::vector<std::string> Rekeyed;
  std::vector<std::string> AlreadyRekeyed;
  std::vector<std::string> Skipped;
};

// Reads and classifies every store; fails before anything is written.
Result<std::vector<ClassifiedStore>> ClassifyStores(std::string_view current,
                                                    std::optional<std::string_view> next);
// Re-seals every store under `next`. `result` lists what was done, also on
// failure.
Status Rekey(std::string_view current, std::string_view next, RekeyResult* result);

struct StagedKeyInfo {
  std::optional<std::string> key;
  std::string backend;  // "keychain" or "file" when key is set
};

// A fresh key staged in a backend; returns the key and the backend's name.
Result<std::pair<std::string, std::string>> StageNewKey(bool force_keychain, bool force_file);
Status StageKey(std::string_view key, std::string_view backend);
Result<StagedKeyInfo> StagedKey();
Status ResolveStagedKeys(std::string_view current);
Status PromoteStagedKey(std::string_view backend);
Status DeleteStagedKeys();
Status DeleteStagedKeychainEntry();
Status DeleteStagedKeyFile();

}  // namespace kestrova::secureenc

#endif  // KESTROVA_INTERNAL_SECUREENC_SECUREENC_H_
