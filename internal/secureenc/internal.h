// Helpers shared by the files of this folder only.
#ifndef KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_
#define KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::secureenc::internal {

// Stores are read whole; a larger one is refused rather than exhausting memory.
inline constexpr size_t kMaxStoreSize = size_t{512} << 20;

// Reads a raw key file: nullopt when absent; a read failure otherwise.
lib::base::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);
// Decodes a keychain item's base64 text into 32 bytes (errors of the key
// resolution: "keychain entry is not valid base64: ...", "... wrong size ...").
lib::base::Result<std::string> DecodeKeychainKey(std::string_view text);
// Writes `key` to a new "<dir>/.key.tmp-<random>" with mode 0600 and returns
// its name; the caller removes it.
lib::base::Result<std::string> WriteTempKeyFile(const std::string& dir, std::string_view key);
std::string ConfigDir();

// Tidies the configuration folder (TidyStateDir) the first time a key is
// resolved in this process, and notes tightened folders once on standard
// error. ResetCache makes the next resolution tidy again.
void TidyOnce();
void ResetTidyOnce();

}  // namespace kestrova::secureenc::internal

#endif  // KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_
