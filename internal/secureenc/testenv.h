// Test fixture: a fresh home folder, a fake keychain and an empty key cache.
#ifndef KESTROVA_INTERNAL_SECUREENC_TESTENV_H_
#define KESTROVA_INTERNAL_SECUREENC_TESTENV_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/secureenc/secureenc.h"
#include "lib/platform/fake_keychain.h"
#include "lib/platform/keychain.h"
#include "lib/platform/system.h"
#include "lib/testing/testing.h"

namespace kestrova::secureenc {

// While an instance lives, code under test finds its home folder in home_ and its secrets in
// keychain_. The constructor clears the key variable and the cache so that a test starts with
// neither, and the destructor resets the cache again and puts the variable back.
class SecureEncTest : public ::testing::Test {
 protected:
  SecureEncTest()
      : keychain_(std::make_shared<lib::platform::FakeKeychain>()),
        home_override_(lib::platform::HomeSeam(), lib::platform::HomeFunc([this] {
                         // The lambda reads home_ through this when it is called, so the fixture
                         // must outlive the override.
                         return lib::base::Result<std::string>(home_.Path().string());
                       })),
        keychain_override_(lib::platform::KeychainSeam(), lib::platform::KeychainPtr(keychain_)) {
    // Copied into a string before unsetenv, which may invalidate the pointer that getenv returned.
    // A variable set to an empty value is saved too and comes back as set.
    if (const char* v = getenv("KESTROVA_MASTER_KEY_FILE")) saved_env_key_ = v;
    unsetenv("KESTROVA_MASTER_KEY_FILE");
    ResetCache();
  }
  ~SecureEncTest() override {
    // The destructor body runs before the members are destroyed, so both overrides are still in
    // force here.
    ResetCache();
    if (saved_env_key_) setenv("KESTROVA_MASTER_KEY_FILE", saved_env_key_->c_str(), 1);
  }

  std::filesystem::path ConfigDir() const { return home_.Path() / ".kestrova"; }
  void MakeKeychainUnavailable() {
    for (auto op : {lib::platform::FakeKeychain::Op::kGet, lib::platform::FakeKeychain::Op::kSet,
                    lib::platform::FakeKeychain::Op::kDelete}) {
      keychain_->FailOn(op, lib::platform::kErrKeychainUnavailable);
    }
  }
  void WriteStore(const std::string& rel, const std::string& data) {
    lib::testing::WriteFile(ConfigDir() / rel, data);
  }
  std::string ReadStore(const std::string& rel) {
    return lib::testing::ReadFile(ConfigDir() / rel);
  }
  // Names in the configuration folder (not below it) that contain `part`.
  std::vector<std::string> NamesContaining(const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that does not exist gives an empty list, because this constructor reports through
    // ec instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(ConfigDir(), ec)) {
      std::string n = e.path().filename().string();
      if (n.find(part) != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // Order matters: members are destroyed bottom up, so the overrides end before the keychain and
  // folder they lead to.
  lib::testing::TempDir home_;
  std::shared_ptr<lib::platform::FakeKeychain> keychain_;
  lib::platform::ScopedOverride<lib::platform::HomeFunc> home_override_;
  lib::platform::ScopedOverride<lib::platform::KeychainPtr> keychain_override_;
  std::optional<std::string> saved_env_key_;
};

}  // namespace kestrova::secureenc

#endif  // KESTROVA_INTERNAL_SECUREENC_TESTENV_H_
