// Keychain is the seam for the operating system's keychain of generic-
// password items, addressed by service and account.
//
//   auto secret = platform::DefaultKeychain()->Get("kestrova", "master-key");
//   if (!secret && secret.error().Is(platform::kErrKeychainNotFound)) ...
//
// Not-found (kErrKeychainNotFound) is told apart from every other failure;
// on a system without a usable keychain every call fails with an error that
// Is kErrKeychainUnavailable. Implementations are thread-safe.
#ifndef KESTROVA_LIB_PLATFORM_KEYCHAIN_H_
#define KESTROVA_LIB_PLATFORM_KEYCHAIN_H_

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/platform/seam.h"

namespace kestrova::lib::platform {

inline const base::Error kErrKeychainNotFound =
    base::Error("the specified item could not be found in the keychain");
inline const base::Error kErrKeychainUnavailable =
    base::Error("keychain is not available on this system");

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret text.
  virtual base::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual base::Status Set(std::string_view service, std::string_view account,
                           std::string_view secret) = 0;
  // Removes the item; kErrKeychainNotFound when there is none.
  virtual base::Status Delete(std::string_view service, std::string_view account) = 0;
};

// The backend of this system: on Linux one that answers kErrKeychainUnavailable.
std::shared_ptr<Keychain> NewSystemKeychain();

// The keychain the program uses; tests install a FakeKeychain here.
using KeychainPtr = std::shared_ptr<Keychain>;
Replaceable<KeychainPtr>& KeychainSeam();
KeychainPtr DefaultKeychain();

}  // namespace kestrova::lib::platform

#endif  // KESTROVA_LIB_PLATFORM_KEYCHAIN_H_
