// Test helpers of this folder: a master key per test, a small identity
// service on loopback, and unsigned tokens with chosen claims.
#ifndef KESTROVA_INTERNAL_AUTH_TEST_UTIL_H_
#define KESTROVA_INTERNAL_AUTH_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secureenc/secureenc.h"
#include "lib/base/base64.h"
#include "lib/base/percent.h"
#include "lib/json/json.h"
#include "lib/net/http_server.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::auth::testutil {

namespace json = ::kestrova::lib::json;

// Points KESTROVA_MASTER_KEY_FILE at a fresh random key for the scope.
class ScopedMasterKey {
 public:
  // Copies the old value before Use overwrites the variable, as setenv may invalidate the pointer
  // getenv gave. saved_ stays empty when the variable was not set, which differs from set but
  // empty.
  explicit ScopedMasterKey(const std::filesystem::path& dir, char fill = 0) {
    if (const char* v = getenv("KESTROVA_MASTER_KEY_FILE")) saved_ = v;
    Use(dir / "master.key", fill);
  }
  ~ScopedMasterKey() {
    if (saved_)
      setenv("KESTROVA_MASTER_KEY_FILE", saved_->c_str(), 1);
    else
      unsetenv("KESTROVA_MASTER_KEY_FILE");
    // Needed after the variable is back, so that later code does not go on with this test's cached
    // key.
    secureenc::ResetCache();
  }
  // Switches to another key file, made with 32 bytes of `fill` (0: counting bytes).
  void Use(const std::filesystem::path& file, char fill) {
    std::string key(32, fill);
    // With fill 0 the key is the bytes 1 to 32, the same in each run; another fill, such as 'x',
    // gives 32 copies of it and so a different key.
    if (fill == 0) {
      for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
    }
    lib::testing::WriteFile(file, key);
    setenv("KESTROVA_MASTER_KEY_FILE", file.c_str(), 1);
    // Comes last: the file must be written and the variable must point at it before the key can be
    // read afresh.
    secureenc::ResetCache();
  }

 private:
  std::optional<std::string> saved_;
};

// Joins three parts with dots, of which only the claims vary. The last part is a fixed word and no
// signature, so the token suits code that reads claims without verifying them.
inline std::string MakeJWT(const json::Value& claims) {
  return "eyJhbGciOiJub25lIn0." + lib::base::Base64Encode(claims.dump(), lib::base::kBase64RawURL) +
         ".sig";
}

// The first pair with the key wins. A missing key and an empty value both give "", so a test that
// must tell them apart has to look at the pairs.
inline std::string FormValue(const lib::base::FormPairs& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

// Discovery at <URL>/realm and a token endpoint whose answers the test sets.
class FakeIdentity {
 public:
  using TokenHandler = std::function<lib::net::Response(const lib::base::FormPairs&)>;

  // Both routes are in place before Start. The handlers capture this, so the object must stay
  // where it was built.
  FakeIdentity() {
    server_.Handle("GET", "/realm/.well-known/openid-configuration",
                   lib::net::Reply([this](const lib::net::ServerRequest&) {
                     // Held for the whole answer. Realm may be called under it because it does not
                     // take mu_, which is not recursive.
                     std::lock_guard lock(mu_);
                     ++discovery_hits_;
                     if (discovery_status_ != 200)
                       return lib::net::Response{.status = discovery_status_};
                     json::Value d = {{"issuer", Realm()},
                                      {"authorization_endpoint", Realm() + "/auth"},
                                      {"token_endpoint", Realm() + "/token"},
                                      {"extra_member", true}};
                     return lib::net::Response{.status = 200, .body = d.dump()};
                   }));
    server_.Handle("POST", "/realm/token",
                   lib::net::Reply([this](const lib::net::ServerRequest& req) {
                     auto form = lib::base::FormDecodeLenient(req.body);
                     TokenHandler h;
                     {
                       std::lock_guard lock(mu_);
                       // Recorded before the handler is asked, so requests that the test answers
                       // with an error are counted too.
                       requests_.push_back(form);
                       content_types_.push_back(req.GetHeader("Content-Type").value_or(""));
                       h = handler_;
                     }
                     // Called on a copy and outside the lock, so a handler may itself use
                     // SetHandler or Requests without deadlock. With no handler set the answer is
                     // a 500.
                     return h ? h(form) : lib::net::Response{.status = 500};
                   }));
    EXPECT_TRUE(server_.Start().has_value());
  }

  std::string Realm() const { return server_.URL() + "/realm"; }
  std::string TokenEndpoint() const { return Realm() + "/token"; }
  void SetHandler(TokenHandler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void SetDiscoveryStatus(int status) {
    std::lock_guard lock(mu_);
    discovery_status_ = status;
  }
  // Returns a copy, so a test can go through it while the server still records requests.
  std::vector<lib::base::FormPairs> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> ContentTypes() const {
    std::lock_guard lock(mu_);
    return content_types_;
  }
  int DiscoveryHits() const {
    std::lock_guard lock(mu_);
    return discovery_hits_;
  }

  // A missing expires_in is left out of the JSON, which is not the same as sending 0. An empty
  // refresh token is left out likewise.
  static lib::net::Response Token(const std::string& access, std::optional<int64_t> expires_in,
                                  const std::string& refresh = "") {
    json::Value j = {{"access_token", access}, {"token_type", "Bearer"}};
    if (expires_in) j["expires_in"] = *expires_in;
    if (!refresh.empty()) j["refresh_token"] = refresh;
    return {.status = 200, .body = j.dump()};
  }

 private:
  // Guards the handler, the records and the discovery fields, which server threads and the test
  // both use.
  mutable std::mutex mu_;
  lib::net::Server server_;
  TokenHandler handler_;
  std::vector<lib::base::FormPairs> requests_;
  std::vector<std::string> content_types_;
  int discovery_hits_ = 0;
  int discovery_status_ = 200;
};

}  // namespace kestrova::auth::testutil

#endif  // KESTROVA_INTERNAL_AUTH_TEST_UTIL_H_
