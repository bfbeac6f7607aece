// Any bytes as a credential file: read without sending anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/gcp/auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kScopes[] = {"https://www.googleapis.com/auth/cloud-platform"};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrova::lib::gcp::auth::CredentialsFromJSON(text, kScopes);
  return 0;
}
