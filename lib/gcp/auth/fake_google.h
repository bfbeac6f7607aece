// Test-only: a service-account key made by openssl and the fake Google
// endpoints of testdata/fake_google.mjs (token endpoint that verifies the
// RS256 assertion, metadata server, userinfo, Secret Manager), run under
// node on 127.0.0.1 for the life of the object.
//
//   FakeGoogle google;                       // ASSERT_TRUE(google.Ready());
//   std::string key = google.ServiceAccountKeyJSON("sa@p.iam.gserviceaccount.com");
//   google.Control(R"({"tokenErrors":[{"error":"invalid_grant"}]})");
#ifndef KESTROVA_LIB_GCP_AUTH_FAKE_GOOGLE_H_
#define KESTROVA_LIB_GCP_AUTH_FAKE_GOOGLE_H_

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/net/test_child.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"

namespace kestrova::lib::gcp::auth {

// Does all its setup in the constructor, as a chain in which each step needs the one before:
// openssl writes a key pair, node gets the public half, and the port node prints becomes base_. A
// step that fails returns early with base_ still empty, so callers check Ready() before using the
// rest. The JSON builders hand out credentials whose token_uri leads back to the fake, Control()
// changes how it answers, and Log() and LogOf() tell what the code under test sent.
class FakeGoogle {
 public:
  FakeGoogle() {
    auto openssl = proc::LookPath("openssl");
    if (!openssl) return;
    key_path_ = dir_.Path() / "key.pem";
    auto pub = dir_.Path() / "pub.pem";
    auto ctx = base::Context::Background();
    auto gen = proc::Run(ctx, {.path = *openssl,
                               .args = {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:2048", "-out", key_path_.string()},
                               .env = proc::Environ()});
    auto out = proc::Run(ctx, {.path = *openssl,
                               .args = {"openssl", "pkey", "-in", key_path_.string(), "-pubout",
                                        "-out", pub.string()},
                               .env = proc::Environ()});
    if (!gen || !gen->state.Success() || !out || !out->state.Success()) return;
    // The child gets only the path of the public key, which is enough to verify signatures; the
    // private key is left to the callers.
    child_ = std::make_unique<net::TestChild>(std::vector<std::string>{
        "node", (testing::SourceDir() / "lib/gcp/auth/testdata/fake_google.mjs").string(),
        pub.string()});
    // The port is known only once the first line has arrived, so this wait must come before
    // Output() is parsed.
    if (!child_->Spawned() || !child_->ReadUntil("\n")) return;
    std::string line = child_->Output();
    // Takes what stands between the first blank and the line end: for "x 8080\n" that is substr(2,
    // 6 - 1 - 1), or "8080".
    base_ =
        "http://127.0.0.1:" + line.substr(line.find(' ') + 1, line.find('\n') - line.find(' ') - 1);
  }

  bool Ready() const { return !base_.empty(); }
  // "http://127.0.0.1:<port>"
  const std::string& Base() const { return base_; }
  std::string Host() const { return base_.substr(7); }
  std::string TokenURL() const { return base_ + "/token"; }
  std::string PrivateKeyPEM() const { return testing::ReadFile(key_path_); }

  std::string ServiceAccountKeyJSON(const std::string& email,
                                    const std::string& project = "key-project") const {
    return json::Value{{"type", "service_account"}, {"project_id", project},
                       {"private_key_id", "kid-1"}, {"private_key", PrivateKeyPEM()},
                       {"client_email", email},     {"client_id", "123"},
                       {"token_uri", TokenURL()}}
        .dump();
  }
  std::string AuthorizedUserJSON(const std::string& refresh_token = "rt-1") const {
    return json::Value{
        {"type", "authorized_user"},     {"client_id", "cid.apps.googleusercontent.com"},
        {"client_secret", "csecret"},    {"refresh_token", refresh_token},
        {"quota_project_id", "quota-p"}, {"token_uri", TokenURL()}}
        .dump();
  }

  // Merges `json` into the fake's state (see fake_google.mjs).
  bool Control(const std::string& json) const {
    // A transport error and any status but 200 both give false, so tests can assert on the result.
    auto res = client_.Do(base::Context::Background(),
                          {.method = "POST", .url = base_ + "/control", .body = json});
    return res && res->status == 200;
  }
  // Every request the fake has seen, oldest first.
  json::Value Log() const {
    auto res = client_.Do(base::Context::Background(), {.url = base_ + "/log"});
    if (!res) return json::Value::array();
    auto all = json::Value::parse(res->body, nullptr, false);
    json::Value out = json::Value::array();
    for (auto& e : all) {
      // Leaves out the helper's own calls, so that counts and positions in the result depend only
      // on the code under test.
      if (e["path"] != "/control" && e["path"] != "/log") out.push_back(e);
    }
    return out;
  }
  // The requests seen on one path.
  json::Value LogOf(const std::string& path) const {
    json::Value out = json::Value::array();
    for (auto& e : Log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

 private:
  // Declared before child_, so it is destroyed after it: the child was given a path inside this
  // directory.
  testing::TempDir dir_;
  std::filesystem::path key_path_;
  std::unique_ptr<net::TestChild> child_;
  std::string base_;
  net::Client client_{net::ClientOptions{.proxy = std::string()}};
};

}  // namespace kestrova::lib::gcp::auth

#endif  // KESTROVA_LIB_GCP_AUTH_FAKE_GOOGLE_H_
