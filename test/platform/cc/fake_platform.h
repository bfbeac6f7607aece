// Runs the fake cloud platform (test/platform/server.mjs) for a GoogleTest
// test: starts it on a free port with its own state folder, waits until it is
// ready, and stops it when the object goes away.
//
//   ASSERT_OK_AND_ASSIGN(auto pf, FakePlatform::Start(dir.Path() / "platform"));
//   auto reply = pf->Fetch("GET", pf->OrgURL("acme") + "/api/policy/health");
//
// Hosts are names under kestrova.localhost with the fake's port. libcurl
// resolves every *.localhost name to the loopback address by itself; Fetch
// and Admin also pin the names to 127.0.0.1 (CURLOPT_RESOLVE) so they never
// try ::1, where the fake does not listen. Not thread-safe: one test thread
// drives one instance.
#ifndef KESTROVA_TEST_PLATFORM_CC_FAKE_PLATFORM_H_
#define KESTROVA_TEST_PLATFORM_CC_FAKE_PLATFORM_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::testing {
class NodeFake;
}  // namespace kestrova::testing

namespace kestrova::test::platform {

struct HttpReply {
  long status = 0;
  std::string body;
};

class FakePlatform {
 public:
  // Starts the fake with `state_dir` as its state folder (created; CA, keys,
  // ready.json and the request log go there). Waits up to 30 s.
  static lib::base::Result<std::unique_ptr<FakePlatform>> Start(
      const std::filesystem::path& state_dir);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const { return port_; }
  // PEM of the test CA that signed the server certificate.
  const std::string& CAFile() const { return ca_file_; }
  // PEM and raw 32-byte base64 of the Ed25519 key that signs policy bundles,
  // and the key id the bundles name ("local-dev").
  const std::string& PolicyPublicKeyFile() const { return policy_public_key_file_; }
  const std::string& PolicyPublicKeyRaw() const { return policy_public_key_raw_; }
  const std::string& PolicyKeyID() const { return policy_key_id_; }
  // "https://app.kestrova.localhost:<port>/api": API URL and policy URL.
  const std::string& APIURL() const { return api_url_; }
  // "https://auth.kestrova.localhost:<port>/realms/kestrova".
  const std::string& RealmURL() const { return realm_url_; }
  // "kestrova.localhost:<port>": organisation hosts are "<org>." + this.
  const std::string& MCPDomain() const { return mcp_domain_; }
  // "https://releases.kestrova.localhost:<port>"; programs under /kestrova-cli and /kestrova-gui.
  const std::string& ReleasesURL() const { return releases_url_; }
  // JSON lines, one per request served.
  const std::string& RequestLog() const { return request_log_; }
  std::string OrgURL(std::string_view org) const;

  // Variables for a kestrova child pointed at the fake: the settings
  // overrides that exist today, the CA for libcurl and OpenSSL, and
  // KESTROVA_TEST_PLATFORM_* with every value above for the test-only seams.
  std::map<std::string, std::string> Environment() const;

  // One HTTPS request trusting the test CA; an empty bearer sends none.
  lib::base::Result<HttpReply> Fetch(std::string_view method, const std::string& url,
                                     std::string_view body = "", std::string_view bearer = "",
                                     std::string_view content_type = "application/json") const;
  // A request to the admin interface ("/__admin" + path); non-200 is an error.
  lib::base::Result<std::string> Admin(std::string_view method, std::string_view path,
                                       std::string_view json = "") const;
  // Back to the fixtures of a fresh start: switches, sessions, records.
  lib::base::Status Reset() const;
  // A client-credentials access token from the identity service.
  lib::base::Result<std::string> ClientCredentialsToken(
      std::string_view client_id = "acme-m2m", std::string_view secret = "acme-m2m-secret") const;

 private:
  FakePlatform() = default;

  std::unique_ptr<testing::NodeFake> node_;
  int port_ = 0;
  std::string ca_file_, policy_public_key_file_, policy_public_key_raw_, policy_key_id_, api_url_,
      realm_url_, mcp_domain_, releases_url_, request_log_, admin_token_;
};

}  // namespace kestrova::test::platform

#endif  // KESTROVA_TEST_PLATFORM_CC_FAKE_PLATFORM_H_
