#include "lib/platform/keychain.h"

namespace kestrova::lib::platform {
namespace {

// Linux has no login keychain the program may rely on; callers fall back to
// their file-based paths.
class UnavailableKeychain final : public Keychain {
 public:
  base::Result<std::string> Get(std::string_view, std::string_view) override {
    return base::Fail(kErrKeychainUnavailable);
  }
  base::Status Set(std::string_view, std::string_view, std::string_view) override {
    return base::Fail(kErrKeychainUnavailable);
  }
  base::Status Delete(std::string_view, std::string_view) override {
    return base::Fail(kErrKeychainUnavailable);
  }
};

}  // namespace

std::shared_ptr<Keychain> NewSystemKeychain() { return std::make_shared<UnavailableKeychain>(); }

Replaceable<KeychainPtr>& KeychainSeam() {
  static Replaceable<KeychainPtr> seam{NewSystemKeychain()};
  return seam;
}

KeychainPtr DefaultKeychain() { return KeychainSeam().Get(); }

}  // namespace kestrova::lib::platform
