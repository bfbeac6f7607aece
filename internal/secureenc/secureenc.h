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

#include <iosfwd>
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

// Where a master key is kept. KeyPlaceName gives the word that output and
// error texts use ("none", "env", "file", "keychain").
enum class KeyPlace { kNone, kEnv, kFile, kKeychain };
std::string_view KeyPlaceName(KeyPlace place);

// The key, created if none exists anywhere.
Result<std::string> MasterKey();
// The key only if one exists already; never creates one.
Result<std::string> ExistingMasterKey();
// Forgets the cached key (after re-keying).
void ResetCache();
// Where the key is found now (kNone when nowhere); reads the places
// directly.
KeyPlace KeySource();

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

// ---- Crash debris and folder modes ---------------------------------------

struct TightenedFolder {
  std::string path;
  unsigned old_mode;
};

struct TidyResult {
  std::vector<std::string> Removed;
  std::vector<TightenedFolder> Tightened;
};

// Cleans up after crashed writers in the configuration folder and the
// folders of its stores (credentials, memory, cache and each cache folder).
// Only files of our own temporary naming (fsutil::IsOwnTemporaryName) go:
// those older than fsutil::kStaleTemporaryAge, any ".key.tmp-" name that is
// still a link of ".key" (a creator killed between publishing and removing
// its temporary name), and, given the key a re-keying just retired, those
// that hold that key or open under it, whatever their age. Younger files
// may belong to a live writer and stay. The folders are set to 0700 where
// they let anyone else in.
TidyResult TidyStateDir(std::optional<std::string_view> retired_key = std::nullopt);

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
  KeyPlace backend = KeyPlace::kNone;  // kKeychain or kFile when key is set
};

// A fresh key staged in a backend (kKeychain or kFile); returns the key and
// its backend.
Result<std::pair<std::string, KeyPlace>> StageNewKey(bool force_keychain, bool force_file);
Status StageKey(std::string_view key, KeyPlace backend);
Result<StagedKeyInfo> StagedKey();
Status ResolveStagedKeys(std::string_view current);
Status PromoteStagedKey(KeyPlace backend);
Status DeleteStagedKeys();
Status DeleteStagedKeychainEntry();
Status DeleteStagedKeyFile();

struct RotateOptions {
  bool ForceKeychain = false;
  bool ForceFile = false;
};

// The whole rotation as `kestrova rekey` runs it: stage a fresh key (or
// resume a staged one), re-seal every store, promote the key, clean up the
// old key's place and the crash debris the old key could still open.
// Progress goes to `out`, warnings to `warn`. A run that stops anywhere is
// finished by running it again.
Status Rotate(const RotateOptions& options, std::ostream& out, std::ostream& warn);

}  // namespace kestrova::secureenc

#endif  // KESTROVA_INTERNAL_SECUREENC_SECUREENC_H_
