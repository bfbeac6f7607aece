// The user's platform tokens and the one sealed file per product and
// environment that every process of this user shares. Files of older
// versions were plain JSON; Load migrates them to the sealed form.
//
//   CredentialStore store(cfg.CredentialPath());
//   ASSIGN_OR_RETURN(Credentials creds, store.Load());
//
// Load and Save also remove the temporaries that a process which died
// mid-write left in the credentials folder. Load refuses a file that is not
// a regular file (a FIFO in its place) without blocking.
//
// The store keeps no state and takes no lock: the sign-in manager serialises
// its own calls, and the atomic rename of every write keeps readers in other
// processes from seeing a partial file.
#ifndef KESTROVA_INTERNAL_AUTH_CREDENTIALS_H_
#define KESTROVA_INTERNAL_AUTH_CREDENTIALS_H_

#include <cstdint>
#include <string>

#include "lib/base/result.h"

namespace kestrova::auth {

// Load's error Is this when the file opens under the key an unfinished
// `rekey` staged: re-running it is the fix, not a new sign-in.
extern const lib::base::Error ErrRekeyInterrupted;

// a + b, clamped to the range of int64_t: expiries come from outside (a
// reply's "expires_in", a stored "expires_at") and may be anything.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds; 0 is unknown
  std::string TokenType;

  // `now` in Unix seconds.
  bool IsExpired(int64_t now) const { return now >= ExpiresAt; }
  bool NeedsRefresh(int64_t now) const { return now >= SaturatingAdd(ExpiresAt, -60); }
  bool IsExpired() const;
  bool NeedsRefresh() const;

  bool operator==(const Credentials&) const = default;
};

class CredentialStore {
 public:
  explicit CredentialStore(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Writes the record sealed under the master key, atomically, mode 0600.
  lib::base::Status Save(const Credentials& creds) const;
  // Reads the sealed file, or a legacy JSON file (rewritten sealed on the way).
  lib::base::Result<Credentials> Load() const;
  // Deletes the file; a missing file is success.
  lib::base::Status Clear() const;

 private:
  std::string path_;
};

inline CredentialStore NewCredentialStore(std::string path) {
  return CredentialStore(std::move(path));
}

}  // namespace kestrova::auth

#endif  // KESTROVA_INTERNAL_AUTH_CREDENTIALS_H_
