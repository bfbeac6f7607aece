// Runs the fake GitHub (test/github/server.mjs) for a GoogleTest test:
// starts it with its own state folder, waits until it is ready, and stops it
// when the object goes away. Hosts are names under ghfake.localhost at the
// fake's port, which libcurl resolves to the loopback address by itself.
//
//   ASSERT_OK_AND_ASSIGN(auto gh, FakeGitHub::Start(dir.Path() / "github"));
//   ASSERT_OK(gh->AddFault(R"({"method":"GET","path":"/users/x/repos","status":404})"));
//
// Not thread-safe: one test thread drives one instance.
#ifndef KESTROVA_TEST_GITHUB_CC_FAKE_GITHUB_H_
#define KESTROVA_TEST_GITHUB_CC_FAKE_GITHUB_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/json/json.h"

namespace kestrova::testing {
class NodeFake;
}  // namespace kestrova::testing

namespace kestrova::test::github {

namespace json = ::kestrova::lib::json;

class FakeGitHub {
 public:
  static lib::base::Result<std::unique_ptr<FakeGitHub>> Start(
      const std::filesystem::path& state_dir);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  int Port() const { return port_; }
  const std::string& CAFile() const { return ca_file_; }
  // "https://api.ghfake.localhost:<port>/": the public service's REST base.
  const std::string& PublicBase() const { return public_base_; }
  // "https://ghe.ghfake.localhost:<port>": an Enterprise server's address.
  const std::string& EnterpriseURL() const { return enterprise_url_; }
  // "codeload.ghfake.localhost:<port>".
  const std::string& ArchiveHost() const { return archive_host_; }
  int64_t AppID() const { return app_id_; }
  int64_t InstallationID() const { return installation_id_; }
  const std::string& AppOrg() const { return app_org_; }
  // The App's private key as PKCS#1 and as PKCS#8 PEM files.
  const std::string& AppKeyPKCS1() const { return app_key_pkcs1_; }
  const std::string& AppKeyPKCS8() const { return app_key_pkcs8_; }

  // The request log since the last reset: a JSON array of
  // {seq, host, method, path, query, headers, body, status, recording,
  // operation, problems}.
  lib::base::Result<json::Value> Requests() const;
  // Faults, recordings, tokens and settings as at start; the log emptied.
  lib::base::Status Reset() const;
  // {host?, method?, path (exact, or prefix ending in *), status, body?,
  // body_bytes?, headers?, delay_ms?, drop?, cut?, times?}
  lib::base::Status AddFault(std::string_view json) const;
  // {token_ttl_s, clock_offset_s, require_user_agent}
  lib::base::Status Settings(std::string_view json) const;
  // Every installation token minted so far answers 401 from now on.
  lib::base::Status RevokeTokens() const;
  // Queues GraphQL answers, taken in turn by requests that pass the schema
  // checks: [{status?, body, headers?}].
  lib::base::Status GraphQLAnswers(std::string_view json_array) const;
  // What the archive hosts serve until the next reset: {file? | text?
  // (base64? true), chunked?, content_length?, status?, headers?}.
  lib::base::Status SetArchive(std::string_view json) const;

 private:
  FakeGitHub() = default;
  lib::base::Result<std::string> admin(std::string_view method, std::string_view path,
                                       std::string_view body) const;

  std::unique_ptr<testing::NodeFake> node_;
  int port_ = 0;
  int64_t app_id_ = 0, installation_id_ = 0;
  std::string ca_file_, public_base_, enterprise_url_, archive_host_, app_org_, app_key_pkcs1_,
      app_key_pkcs8_, admin_token_;
};

}  // namespace kestrova::test::github

#endif  // KESTROVA_TEST_GITHUB_CC_FAKE_GITHUB_H_
