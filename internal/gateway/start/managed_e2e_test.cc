// A managed local MCP package end to end: a manifest signed with
// `openssl pkeyutl` (Ed25519) under an administrator's publisher key, synced
// from the fake platform, its executable downloaded, the package (running
// @modelcontextprotocol/server-everything) called through the gateway with
// its credentials from the platform, a rotation that restarts it, and the
// status lines before and after the download and for a flipped byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/artifact/digest.h"
#include "internal/cache/runtime.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/gateway/start/bootstrap_suite.h"
#include "internal/serverstatus/serverstatus.h"
#include "internal/sync/syncer.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using lib::base::Context;
using lib::base::Result;
using lib::base::Status;

// The same id is built into the publisher's key id, the manifest's ref and the synced runtime's
// ref. The verifier compares the organization in the ref with the one in the key id, so these have
// to stay equal.
constexpr char kOrgID[] = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";  // the fake's "acme"
// Publish sends this same value each time, so the binding digest stays put while the token or the
// manifest changes.
constexpr char kDigest[] = "1111111111111111111111111111111111111111111111111111111111111111";
// SetUp writes this path into the package's script, so the node packages under test/peers must be
// installed before a test that starts the child.
const fs::path kEverything = fs::path(KESTROVA_SOURCE_DIR) /
                             "test/peers/node_modules/@modelcontextprotocol/server-everything/"
                             "dist/index.js";

// Reads the command's standard output to the end and drops its exit status. A failed popen and a
// silent command both give an empty string, so callers check the result. Appending by length keeps
// zero bytes, which the DER key needs.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Fixture whose steps build on each other: SetUp makes the script and the key, Signed builds and
// signs a manifest for that script, Publish puts both on the fake platform, and SyncOnly or
// Bootstrap reads them back. The platform and the program share only what goes through PatchState
// and the config from Cfg.
class ManagedE2ETest : public BootstrapPlatformSuite {
 protected:
  void SetUp() override {
    BootstrapPlatformSuite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // the rest would run against a platform that never came up.
    if (HasFatalFailure()) return;
    // Satisfies the minimum of 0.1.0 that both the manifest and the runtime entry ask for. The
    // manifest check refuses a version such as "dev".
    SetProgramVersion("1.0.0");
    const fs::path d = dir_.Path();
    // The package: a script that runs the real server with an absolute node,
    // since the child gets no search path.
    const std::string node = Capture("command -v node");
    // Empty when the shell finds no node; the script below would then exec the server's path
    // directly.
    ASSERT_FALSE(node.empty());
    // The shell's answer ends in a newline, so "/usr/bin/node\n" is cut to "/usr/bin/node" to keep
    // the command on one line. With exec, node replaces the shell and takes over its standard
    // input and output, over which the protocol runs.
    exe_ = "#!/bin/sh\nexec " + node.substr(0, node.find('\n')) + " " + kEverything.string() +
           " stdio\n";
    // Stored under the name that ends the manifest's download_url. Signed hashes the same exe_, so
    // the script has to be final at this point or the digest and size would not match the
    // download.
    ASSERT_OK(PatchState(nlohmann::json{
        {"releases", {{"artifacts", {{"everything", lib::base::Base64Encode(exe_)}}}}}}
                             .dump()));
    ASSERT_EQ(std::system(
                  ("openssl genpkey -algorithm ed25519 -out " + (d / "key.pem").string()).c_str()),
              0);
    const std::string der =
        Capture("openssl pkey -in " + (d / "key.pem").string() + " -pubout -outform DER");
    // An Ed25519 public key in DER is a short fixed header followed by the 32 raw key bytes. This
    // check keeps the end() - 32 below inside the string when openssl printed nothing.
    ASSERT_GE(der.size(), 32u);
    // The allowed host has to be the host of download_url, which Signed builds from the fake's MCP
    // domain.
    managedprefs::PublisherKey key{.KeyID = std::string("tenant:") + kOrgID,
                                   .AllowedHosts = {"releases.kestrova.localhost"}};
    std::copy(der.end() - 32, der.end(), key.PublicKey.begin());
    publisher_ = key;
  }

  // Stops the children while the temporary directories and the environment still exist, since
  // members are destroyed after TearDown. Manager is null when a test ended before its Bootstrap
  // succeeded.
  void TearDown() override {
    SetM2MSyncHook(nullptr);
    if (result_.Manager) (void)result_.Manager->StopAll(Context::Background());
  }

  // The manifest bytes and their openssl signature.
  std::pair<std::string, std::string> Signed() {
    const std::string sha = lib::base::HexEncode(lib::crypto::Sha256(exe_));
    // An ordered object keeps the keys in the order written here. The allow-list names two
    // variables the program must withhold, so the test can tell filtering from mere absence. The
    // one build listed is darwin/amd64.
    nlohmann::ordered_json m = {
        {"schema", 1},
        {"ref", std::string("com.kestrova.tenant.") + kOrgID + ".everything"},
        {"version", "1.0.0"},
        {"transport", {{"type", "stdio"}}},
        {"platforms",
         {{"darwin/amd64",
           {{"download_url",
             "https://releases." + Platform().MCPDomain() + "/artifacts/everything"},
            {"sha256", sha},
            {"size_bytes", exe_.size()},
            {"executable", "everything"}}}}},
        {"args_template", nlohmann::ordered_json::array()},
        {"env_allowlist", {"HOME", "KESTROVA_CLIENT_SECRET", "ANTHROPIC_AUTH_TOKEN"}},
        {"minimum_cli_version", "0.1.0"},
        {"credential_schema",
         {{"fields",
           {{{"name", "api_token"}, {"location", "env"}, {"env_var", "EVERYTHING_TOKEN"}}}}}}};
    // These exact bytes are signed, returned and published. Parsing and dumping them again could
    // change them and break the signature.
    const std::string bytes = m.dump();
    const fs::path mf = dir_.Path() / "manifest.json", sig = dir_.Path() / "manifest.sig";
    lib::testing::WriteFile(mf, bytes);
    // Ed25519 signs the message itself, not a digest made beforehand, which is what -rawin
    // selects. This is an EXPECT because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(
        std::system(("openssl pkeyutl -sign -rawin -inkey " + (dir_.Path() / "key.pem").string() +
                     " -in " + mf.string() + " -out " + sig.string())
                        .c_str()),
        0);
    return {bytes, lib::testing::ReadFile(sig)};
  }

  // Takes the manifest and the signature apart so that a test can pair a changed manifest with the
  // old signature, or keep both and change only the token.
  Status Publish(const std::string& manifest, const std::string& signature,
                 const std::string& token) {
    nlohmann::json server = {
        {"runtime",
         {{"kind", "managed_local_mcp"},
          {"ref", std::string("com.kestrova.tenant.") + kOrgID + ".everything"},
          {"minimum_cli_version", "0.1.0"},
          {"artifact",
           {{"key_id", std::string("tenant:") + kOrgID},
            {"manifest", lib::base::Base64Encode(manifest)},
            {"signature", lib::base::Base64Encode(signature)}}}}},
        {"configuration", nlohmann::json::object()},
        {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
        {"binding_digest", kDigest},
        {"id", "acme-srv-everything"},
        {"slug", "everything"},
        {"name", "Everything"},
        {"tools",
         {{{"name", "get-env"},
           {"input_schema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}},
          {{"name", "echo"}, {"input_schema", {{"type", "object"}}}}}}};
    // The digest is taken from the same Base64 text that the envelope carries, and ties the
    // credentials to this manifest. The flipped manifest therefore comes with a matching digest
    // too, which leaves its refusal to the signature.
    auto digest = artifact::ManifestDigest(lib::base::Base64Encode(manifest));
    if (!digest) return lib::base::Fail(digest.error());
    // The server list holds this one entry on each call, and LocalStatus expects exactly one
    // server even after several calls.
    return PatchState(nlohmann::json{
        {"orgs",
         {{"acme",
           {{"servers", nlohmann::json::array({server})},
            {"managed_credentials",
             {{"acme-srv-everything",
               {{"manifest_sha256", *digest}, {"additional_fields", {{"api_token", token}}}}}}}}}}}}
                          .dump());
  }

  // Product and environment have to match the "kestrova" and "local" that LocalStatus uses to find
  // the cache. PublisherKeys is what makes the program trust the key generated in SetUp.
  config::Config Cfg() const {
    config::Config cfg;
    cfg.Product = "kestrova";
    cfg.Environment = "local";
    cfg.Platform.MCPDomain = Platform().MCPDomain();
    cfg.Auth.KeycloakRealmURL = Platform().RealmURL();
    cfg.Auth.ClientID = "kestrova-cli";
    cfg.Managed.PublisherKeys = {publisher_};
    return cfg;
  }

  // Fills the cache as a sync does, without a gateway or a download, so a test can see the state
  // between the two. It uses the same client as the Bootstrap calls.
  Status SyncOnly() {
    auto auth = auth::NewAuthManager({.RealmURL = Platform().RealmURL(),
                                      .ClientID = "acme-m2m",
                                      .ClientSecret = "acme-m2m-secret"});
    return RunSyncForTest(Context::Background(), Cfg(), *auth, nullptr);
  }

  // Works from the cache on disk, not from the running gateway. When the bundle or the local part
  // is missing it returns a default value, so that a failed expectation is not followed by a
  // crash.
  serverstatus::Local LocalStatus() {
    auto bundle = cache::LoadConfig(cache::CachePath("kestrova", "local"));
    EXPECT_TRUE(bundle.has_value());
    if (!bundle) return {};
    // Describe gets raw pointers into this object, so it has to stay alive until the call returns.
    ManagedTrustSources trust = ManagedArtifactKeys("local", {publisher_}, false);
    auto servers =
        serverstatus::Describe(*bundle, {.CacheDir = cache::CacheDir("kestrova", "local"),
                                         .Builtin = trust.Builtin.get(),
                                         .Managed = trust.Managed.get(),
                                         .CLIVersion = "1.0.0"});
    EXPECT_EQ(servers.size(), 1u);
    if (servers.empty() || !servers[0].Local) return {};
    return *servers[0].Local;
  }

  // Has the child report its own environment through the get-env tool, which shows what really
  // reached the process and not what the launch asked for.
  nlohmann::json Env() {
    Json none = Json::object();
    auto r = result_.Gateway->ExecuteTool(Context::Background(), "everything", "get-env", &none);
    // The text after << is evaluated only when the expectation fails, so error() is not read on a
    // good result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r || r->content.empty()) return nullptr;
    EXPECT_FALSE(r->is_error) << r->content[0].text;
    // With exceptions off, text that is not JSON gives a discarded value; is_object() is then
    // false and the calling test stops there.
    return nlohmann::json::parse(r->content[0].text, nullptr, false);
  }

  lib::testing::TempDir dir_;
  lib::testing::TempDir home_;
  // Reads home_, so it must be declared after it. Destruction runs the other way, which restores
  // the variables before the directory goes. The two secrets are set here so that their absence in
  // the child means something.
  lib::testing::ScopedEnv env_{{{"HOME", home_.Path().string()},
                                {"KESTROVA_CLIENT_SECRET", "client-secret-value"},
                                {"ANTHROPIC_AUTH_TOKEN", "agent-token-value"}}};
  std::string exe_;
  managedprefs::PublisherKey publisher_;
  // Kept in the fixture, not in the test body, so that TearDown can stop the children after a
  // failed assertion too.
  BootstrapResult result_;
};

// One gateway lives through the whole test. The steps depend on their order: status before the
// download, first run, rotation, and last the broken manifest, which takes the server away.
TEST_F(ManagedE2ETest, SignedPackageRunsWithPlatformCredentials) {
  auto [manifest, signature] = Signed();
  ASSERT_OK(Publish(manifest, signature, "token-v1"));
  ASSERT_OK(SyncOnly());
  // The sync has cached the signed manifest, but nothing has asked for the executable yet.
  EXPECT_EQ(LocalStatus().State, serverstatus::LocalState::kNotDownloaded);

  std::vector<std::string> lines;
  ASSERT_OK_AND_ASSIGN(
      result_, Bootstrap(
                   Context::Background(), Cfg(), [&](std::string_view l) { lines.emplace_back(l); },
                   M2MOptions{"acme-m2m", "acme-m2m-secret"}));
  // Bootstrap succeeds even when it leaves a server out and says so in a line with this prefix, so
  // its result alone would not show a skipped package.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("[bootstrap] skipping")) << l;
  EXPECT_EQ(LocalStatus().State, serverstatus::LocalState::kDownloaded);

  nlohmann::json env = Env();
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env.value("EVERYTHING_TOKEN", ""), "token-v1");
  EXPECT_EQ(env.value("HOME", ""), home_.Path().string());
  // Allow-listed by the publisher, still never handed over.
  EXPECT_FALSE(env.contains("KESTROVA_CLIENT_SECRET"));
  EXPECT_FALSE(env.contains("ANTHROPIC_AUTH_TOKEN"));
  // PATH is not on the allow-list, so its absence shows that the child's environment is closed and
  // not inherited.
  EXPECT_FALSE(env.contains("PATH"));

  // The platform rotates the credential: the next call runs a new child.
  ASSERT_OK(Publish(manifest, signature, "token-v2"));
  // The test runs no sync in between: the call itself has to bring in the new token.
  env = Env();
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env.value("EVERYTHING_TOKEN", ""), "token-v2");

  // One flipped byte of the signed manifest.
  std::string flipped = manifest;
  // The first match is the version field, so "1.0.0" becomes "2.0.0". The manifest is still valid
  // JSON of the same length with a well-formed version, which leaves the signature as the thing
  // that fails.
  flipped[flipped.find("1.0.0")] = '2';
  ASSERT_OK(Publish(flipped, signature, "token-v2"));
  ASSERT_OK(SyncOnly());
  serverstatus::Local bad = LocalStatus();
  EXPECT_EQ(bad.State, serverstatus::LocalState::kFailed);
  EXPECT_EQ(bad.Reason, serverstatus::Reason::kSignatureInvalid);
  // The running gateway no longer serves the re-synced installation.
  Json none = Json::object();
  // A refusal may come back as a failed call or as a tool result marked as an error; both count.
  auto refused =
      result_.Gateway->ExecuteTool(Context::Background(), "everything", "get-env", &none);
  EXPECT_TRUE(!refused.has_value() || refused->is_error);
  EXPECT_EQ(result_.Manager->Get("everything"), nullptr);
}

TEST_F(ManagedE2ETest, NeverConnectedPackageIsSkipped) {
  auto [manifest, signature] = Signed();
  ASSERT_OK(Publish(manifest, signature, "token-v1"));
  // Publish stored a credential entry; the null takes it away again while the server stays listed
  // and its manifest stays valid.
  ASSERT_OK(
      PatchState(R"({"orgs":{"acme":{"managed_credentials":{"acme-srv-everything":null}}}})"));
  std::vector<std::string> lines;
  ASSERT_OK_AND_ASSIGN(
      result_, Bootstrap(
                   Context::Background(), Cfg(), [&](std::string_view l) { lines.emplace_back(l); },
                   M2MOptions{"acme-m2m", "acme-m2m-secret"}));
  // Only this package is left out; the bootstrap as a whole still succeeds.
  EXPECT_EQ(result_.Manager->Get("everything"), nullptr);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[bootstrap] skipping everything: connect first in the portal or Tellan to "
                      "supply this server's credentials"),
            lines.end());
}

TEST_F(ManagedE2ETest, CredentialOutageDefersTheCheckToTheCall) {
  auto [manifest, signature] = Signed();
  ASSERT_OK(Publish(manifest, signature, "token-v1"));
  // Set before Bootstrap so that its own credential check meets the outage. The path covers the
  // installation requests and leaves the sync alone.
  ASSERT_OK(Fault(R"({"path":"/api/registry/v1/local-providers/installations/*","status":503})"));
  ASSERT_OK_AND_ASSIGN(result_, Bootstrap(Context::Background(), Cfg(), nullptr,
                                          M2MOptions{"acme-m2m", "acme-m2m-secret"}));
  // A 503 says nothing about whether the credentials exist, so the installation is resolved and
  // registered all the same.
  std::shared_ptr<provider::ToolProvider> p = result_.Manager->Get("everything");
  ASSERT_NE(p, nullptr);
  // The first call starts the provider, which asks for the credentials again and now has to report
  // the outage to the caller.
  auto r = p->CallTool(Context::Background(), {.name = "get-env"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "credential service unavailable; retry");
}

}  // namespace
}  // namespace kestrova::gateway
