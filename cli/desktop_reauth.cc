#include "cli/desktop_reauth.h"

#include <algorithm>
#include <cctype>

#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"

namespace kestrova::cli {

lib::base::Result<std::string> RandomDesktopToken() {
  lib::base::Result<std::string> bytes = lib::crypto::RandomBytes(32);
  if (!bytes)
    return lib::base::Fail(lib::base::Error::Wrap(bytes.error(), "generate desktop shim token"));
  return "kvds_" + lib::base::HexEncode(*bytes);
}

std::string WithReauthLink(std::string_view message, std::string_view link) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (link.empty() || lower.find("codex") != std::string::npos) return std::string(message);
  std::string sentence = "Open " + std::string(link) + " to sign in, then send your message again.";
  size_t last = message.rfind(". ");
  if (last == std::string_view::npos) return sentence;
  return std::string(message.substr(0, last + 2)) + sentence;
}

}  // namespace kestrova::cli
