// What the sign-in reads from outside: the credential file (sealed or
// legacy JSON) and the token endpoint's reply. The first byte picks what the
// rest is: 0 the credential file as it lies on disk, 1 the plaintext of a
// sealed file (the target seals it), 2 a token endpoint reply, 3 an access
// token whose claims are read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/auth/credentials.h"
#include "internal/auth/internal.h"
#include "internal/secureenc/secureenc.h"

namespace {

namespace auth = ::kestrova::auth;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/credentials-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    key = std::string(32, '\x6b');
    std::string key_file = dir + "/master.key";
    FILE* f = std::fopen(key_file.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(key.data(), 1, key.size(), f);
      std::fclose(f);
    }
    setenv("HOME", dir.c_str(), 1);
    setenv("KESTROVA_MASTER_KEY_FILE", key_file.c_str(), 1);
    std::filesystem::create_directories(dir + "/credentials");
    path = dir + "/credentials/kestrova-prod.json";
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, key, path;
};

void Write(const std::string& path, std::string_view data) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      if (data[0] % 4 == 1) {
        auto sealed = ::kestrova::secureenc::Seal(f->key, rest);
        if (!sealed) return 0;
        Write(f->path, *sealed);
      } else {
        Write(f->path, rest);
      }
      auth::CredentialStore store(f->path);
      auto first = store.Load();
      // A legacy file is rewritten sealed on the way: it loads again, equal.
      if (first) {
        // Expiries are arbitrary int64_t values: the checks must not overflow.
        for (int64_t now : {int64_t{0}, int64_t{1767225600}, INT64_MAX, INT64_MIN}) {
          (void)first->NeedsRefresh(now);
          (void)first->IsExpired(now);
        }
        auto again = store.Load();
        if (!again || !(*again == *first)) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto t = auth::internal::ParseTokenResponse(rest);
      if (t && (t->AccessToken.empty() || t->AccessToken.size() > auth::internal::kMaxTokenBytes ||
                t->RefreshToken.size() > auth::internal::kMaxTokenBytes)) {
        __builtin_trap();
      }
      if (t) (void)auth::SaturatingAdd(1767225600, t->ExpiresIn);
      break;
    }
    case 3: {
      std::string org = auth::OrganizationIDFromToken(rest);
      for (char c : org) {
        if (c >= 'A' && c <= 'Z') __builtin_trap();
      }
      (void)auth::SubjectFromToken(rest);
      (void)auth::IsOrganizationAlias(rest);
      break;
    }
  }
  return 0;
}
