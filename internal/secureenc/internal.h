// Helpers shared by the files of this folder only.
#ifndef KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_
#define KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace kestrova::secureenc::internal {

// Reads a raw key file: nullopt when absent; a read failure otherwise.
lib::base::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);
// Decodes a keychain item's base64 text into 32 bytes (errors of the key
// resolution: "keychain entry is not valid base64: ...", "... wrong size ...").
lib::base::Result<std::string> DecodeKeychainKey(std::string_view text);
// Writes `key` to a new "<dir>/.key.tmp-<random>" with mode 0600 and returns
// its name; the caller removes it.
lib::base::Result<std::string> WriteTempKeyFile(const std::string& dir, std::string_view key);
std::string ConfigDir();

}  // namespace kestrova::secureenc::internal

#endif  // KESTROVA_INTERNAL_SECUREENC_INTERNAL_H_
