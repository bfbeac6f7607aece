// The companion against the fake platform: the browser sign-in followed
// with curl, the sync it starts, and the "llm" scope that stops syncing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "internal/artifact/download.h"
#include "internal/cache/runtime.h"
#include "internal/gui/server.h"
#include "internal/gui/state.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::RunCommand;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using test::platform::FakePlatform;

// Drives a real companion, State plus LocalServer, with curl as its browser and API client,
// against one fake platform shared by the tests here. SetUp resets the fake, points the
// environment at a per-test folder and only then starts the companion. A test changes the fake
// through Admin, signs in through SignIn, which returns the status document after the sync, and
// then checks that document, the request log or files on disk. Q puts single quotes around a shell
// argument without escaping, so its input must not contain one.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The fake and its folder, stopped and removed in this order at exit.
struct SharedPlatform {
  // A failed start leaves pf null; SetUp turns that into a test failure, since a constructor
  // cannot use ASSERT.
  SharedPlatform() {
    auto started = FakePlatform::Start(dir.Path() / "platform");
    if (started) pf = std::move(*started);
  }
  // Declared before pf because members are destroyed in reverse: the fake goes first, then the
  // folder it works in.
  TempDir dir;
  std::unique_ptr<FakePlatform> pf;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One fake for the whole binary: the settings' endpoint table is built
    // once per process, with the first fake's port.
    // Stopped at exit, so no fake outlives the test process.
    static SharedPlatform shared;
    ASSERT_NE(shared.pf, nullptr);
    pf_ = shared.pf.get();
    // Tests patch the shared fake's organisations, token lifetimes and faults, so each one begins
    // with a reset.
    ASSERT_OK(pf_->Reset());
    // A fixed 32-byte key, bytes 1 to 32 (i = 0 gives 1, i = 31 gives 32).
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
    lib::testing::WriteFile(tmp_.Path() / "master.key", key);
    // The tests look for the settings in .kestrova under this folder, so HOME keeps them away from
    // the real user's.
    env_.Set("HOME", tmp_.Path().string());
    env_.Set("KESTROVA_MASTER_KEY_FILE", (tmp_.Path() / "master.key").string());
    env_.Set("KESTROVA_PRODUCT", std::nullopt);
    for (const auto& [k, v] : pf_->Environment()) env_.Set(k, v);
    // These two hooks replace the lookups for Claude Desktop, so results do not depend on whether
    // the machine has it installed or running.
    ClaudeDesktopConfigPath = [this]() -> Result<std::string> {
      return (tmp_.Path() / "claude_desktop_config.json").string();
    };
    ClaudeDesktopRunning = [] { return false; };
    // Comes last because the companion picks up the environment and hooks set above when it
    // starts.
    StartCompanion();
  }
  // A state and its server, reading the settings and the managed
  // preferences as they are now.
  void StartCompanion() {
    // On a second call within one test the old companion is cancelled and shut down before its
    // state and server are replaced. On the first call both members are still empty.
    if (cancel_) cancel_();
    if (server_) server_->Shutdown();
    state_ = State::New("v1.2.3");
    auto [ctx, cancel] = lib::base::WithCancel(Context::Background());
    cancel_ = cancel;
    // The state gets its lifetime context before a server is built on it; calling cancel_ later
    // ends that context.
    state_->SetLifetimeContext(ctx);
    ASSERT_OK_AND_ASSIGN(server_, LocalServer::New(state_));
  }
  void TearDown() override {
    // Both checks matter: gtest runs TearDown even after a fatal failure in SetUp, when there may
    // be no companion yet.
    if (cancel_) cancel_();
    if (server_) server_->Shutdown();
  }

  // Runs curl through the shell with the server's token and returns standard output. Without -f,
  // the body of an error reply comes back as well, which lets tests compare error texts. Callers
  // quote their own arguments with Q.
  std::string Curl(const std::string& args) {
    return RunCommand("curl -sS --max-time 20 -H " +
                      Q("Authorization: Bearer " + server_->TokenForTesting()) + " " + args)
        .out;
  }
  nlohmann::json Status() {
    // With exceptions off, a reply that is not JSON gives a discarded value, for which is_object()
    // is false; SignIn's loop relies on that and polls again.
    return nlohmann::json::parse(Curl(Q(server_->URL() + "/api/status")), nullptr, false);
  }
  // What a browser does with the sign-in page: follow the redirects to our
  // loopback callback, then load it.
  void FollowSignIn(const std::string& auth_url) {
    std::string script = "ca=" + Q(pf_->CAFile()) + "; jar=" + Q((tmp_.Path() / "jar").string()) +
                         "; url=" + Q(auth_url) +
                         "; for i in $(seq 10); do case \"$url\" in http://127.0.0.1:*) break;; "
                         "esac; url=$(curl -sS --max-time 20 --cacert \"$ca\" -b \"$jar\" -c "
                         "\"$jar\" -o /dev/null -w "
                         "'%{redirect_url}' \"$url\"); done; curl -sS --max-time 20 -o /dev/null "
                         "-w '%{http_code}' \"$url\"";
    // The quoted 'EOS' keeps the outer shell from expanding $url, $ca and $jar, so the inner bash
    // receives the script unchanged.
    auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
    ASSERT_TRUE(run.out.starts_with("2") || run.out.starts_with("3")) << run.out;
  }
  // Signs in through the page's route and waits for the sync it starts.
  nlohmann::json SignIn() {
    // The login route does not sign in by itself; it answers with the auth_url that a browser
    // would open.
    auto login = nlohmann::json::parse(Curl("-X POST " + Q(server_->URL() + "/api/auth/login")),
                                       nullptr, false);
    EXPECT_TRUE(login.contains("auth_url")) << login.dump();
    // ASSERT needs a void function, hence EXPECT and an explicit return. The result is JSON null,
    // so a caller's check that "Authenticated" is true fails.
    if (!login.contains("auth_url")) return {};
    FollowSignIn(login["auth_url"].get<std::string>());
    nlohmann::json s;
    // At most 200 polls with 100 ms pauses, about 20 s plus request time. A message together with
    // Syncing false means a sync has finished, not merely that none has begun. On timeout the last
    // status is returned and the caller's checks report it.
    for (int i = 0; i < 200; ++i) {
      s = Status();
      if (s.is_object() && !s["LastSyncMsg"].get<std::string>().empty() &&
          !s["Syncing"].get<bool>()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

  // Inventory requests the fake has served so far.
  int SyncBundleRequests() {
    // grep -c exits with 1 when it counts 0, hence "|| true". Empty output, as when the log cannot
    // be read, counts as 0; otherwise stoi stops at the newline, so "3\n" gives 3.
    std::string out = RunCommand("grep -c sync-bundle " + Q(pf_->RequestLog()) + " || true").out;
    return out.empty() ? 0 : std::stoi(out);
  }

  // Declared first and so destroyed last, after the state and server that work in it.
  TempDir tmp_;
  ScopedEnv env_{{}};
  // Not owned: points into the static SharedPlatform, which outlives each fixture.
  FakePlatform* pf_ = nullptr;
  std::shared_ptr<State> state_;
  std::unique_ptr<LocalServer> server_;
  std::function<void()> cancel_;
};

TEST_F(SignInTest, SignInSyncsAndLLMScopeStopsSyncing) {
  nlohmann::json s = SignIn();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["Authenticated"], true) << s.dump();
  // regex_match must cover the whole message, for example "Synced 3 servers (2 remote, 1
  // embedded)".
  EXPECT_TRUE(
      std::regex_match(s["LastSyncMsg"].get<std::string>(),
                       std::regex("Synced [0-9]+ servers \\([0-9]+ remote, [0-9]+ embedded\\)")))
      << s.dump();
  EXPECT_EQ(s["LastSyncOK"], true);
  EXPECT_EQ(s["HasCache"], true);
  EXPECT_EQ(s["Level"], 2);
  EXPECT_NE(s["LastSync"], "0001-01-01T00:00:00Z");
  // Baseline for the check after the scope change: the count must not move from here.
  const int synced = SyncBundleRequests();

  auto policies = nlohmann::json::parse(Curl(Q(server_->URL() + "/api/policy")), nullptr, false);
  ASSERT_TRUE(policies.contains("policies")) << policies.dump();
  EXPECT_GT(s["ServerCount"].get<int>(), 0);
  // The policy route lists one row for each server the status counts.
  ASSERT_EQ(policies["policies"].size(), s["ServerCount"].get<size_t>()) << policies.dump();
  for (const auto& row : policies["policies"]) {
    EXPECT_FALSE(row["slug"].get<std::string>().empty()) << row.dump();
    EXPECT_FALSE(row["type"].get<std::string>().empty()) << row.dump();
  }

  // acme is not the organisation that may use the development platform.
  const fs::path cfg = tmp_.Path() / ".kestrova" / "config.toml";
  // Remembers whether the settings file existed and what it held, so the refused switch can be
  // shown to have neither created nor altered it.
  const bool had_cfg = fs::exists(cfg);
  const std::string before = had_cfg ? lib::testing::ReadFile(cfg) : "";
  EXPECT_EQ(
      Curl("-X POST --data-binary '{\"environment\":\"dev\"}' " + Q(server_->URL() + "/api/env")),
      "{\"error\":\"dev mode forbidden: organization is not vazaviro-re\"}\n");
  EXPECT_EQ(fs::exists(cfg), had_cfg);
  if (had_cfg) {
    EXPECT_EQ(lib::testing::ReadFile(cfg), before);
  }
  // Gives the later equality its meaning: had the log never matched, 0 == 0 would pass without
  // proving anything.
  EXPECT_GE(synced, 1);

  ASSERT_OK(pf_->Admin("PATCH", "/state", R"({"orgs":{"acme":{"governance":"llm"}}})"));
  // The sync loop refreshes the scope before syncing; under "llm" it stops there.
  state_->SyncIfAuthenticated(Context::Background());
  EXPECT_EQ(state_->CurrentScope(), "llm");
  // Calls the sync directly as well, so the scope must stop it here too and not only in
  // SyncIfAuthenticated.
  state_->RunSync(Context::Background());
  EXPECT_EQ(SyncBundleRequests(), synced) << "a sync reached the platform under llm";
  s = Status();
  EXPECT_EQ(s["tellan_governance"], "llm");
  // With -i the status line comes first, so the match must be at position 0.
  EXPECT_EQ(Curl("-i " + Q(server_->URL() + "/api/policy")).find("HTTP/1.1 404"), 0u);
  EXPECT_EQ(Curl(Q(server_->URL() + "/api/policy")),
            "{\"error\":\"no policy is cached for this organization\"}\n");
  EXPECT_EQ(s["Level"], 2);
}

TEST_F(SignInTest, DevModeForTheDevelopersOrganization) {
  // Adds an organisation and a user, and login_user makes her the one who signs in, so SignIn
  // needs no change.
  ASSERT_OK(pf_->Admin("PATCH", "/state", R"({
    "orgs": {"vazaviro-re": {"id": "0e6f4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b", "name": "vazaviro-re",
             "display_name": "Vazaviro", "governance": "mcp", "registry": {"mode": "v3"},
             "servers": [], "disabled_servers": []}},
    "users": {"user-vera": {"email": "vera@vazaviro.test", "name": "Vera", "org": "vazaviro-re",
              "admin": false}},
    "login_user": "user-vera"})"));
  nlohmann::json s = SignIn();
  ASSERT_EQ(s["Authenticated"], true) << s.dump();
  EXPECT_EQ(s["DevModeAllowed"], true);
  // Being allowed does not switch the mode on; the request below does.
  EXPECT_EQ(s["DevMode"], false);
  EXPECT_EQ(
      Curl("-X POST --data-binary '{\"environment\":\"dev\"}' " + Q(server_->URL() + "/api/env")),
      "{\"ok\":true}\n");
  const fs::path cfg = tmp_.Path() / ".kestrova" / "config.toml";
  ASSERT_TRUE(fs::exists(cfg));
  // Masked to the permission bits, the mode must be exactly 0600: the owner reads and writes,
  // nobody else has access.
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(lib::testing::ReadFile(cfg).find("dev"), std::string::npos)
      << lib::testing::ReadFile(cfg);
}

// The companion's sync fetches what the organisation's managed local servers
// run, as `kestrova sync` does: a server signed with a key the administrator
// pinned is downloaded into the artifact cache.
TEST_F(SignInTest, SyncDownloadsManagedBinaries) {
  const fs::path work = tmp_.Path() / "publish";
  fs::create_directories(work);
  const std::string w = work.string();
  const std::string body = "#!/bin/sh\necho notes\n";
  lib::testing::WriteFile(work / "server", body);
  const std::string make =
      "cd " + Q(w) +
      " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=dl-ca"
      " && openssl req -newkey ed25519 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out srv.pem && cat ca.pem " +
      Q(pf_->CAFile()) + " > roots.pem";
  ASSERT_EQ(std::system(("( " + make + " ) >/dev/null 2>&1").c_str()), 0);
  lib::net::TestChild server({"python3",
                              KESTROVA_SOURCE_DIR "/internal/artifact/testdata/download_server.py",
                              w + "/srv.pem", w + "/srv.key", w + "/server"});
  // The child prints its ports on its first line, so waiting for a newline makes the sscanf below
  // see them.
  ASSERT_TRUE(server.ReadUntil("\n")) << server.Output();
  int port = 0, unused = 0;
  ASSERT_EQ(sscanf(server.Output().c_str(), "PORTS %d %d", &port, &unused), 2);
  // Set before StartCompanion and SignIn, whose connections need both roots.
  env_.Set("SSL_CERT_FILE", w + "/roots.pem");
  env_.Set("CURL_CA_BUNDLE", w + "/roots.pem");

  // The publisher's key, pinned through the managed preferences.
  const std::string org = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";
  // The same key_id appears in the pinned preferences and in the server's artifact entry, which
  // ties the signature to the pinned key.
  const std::string key_id = "tenant:" + org + ":ci";
  ASSERT_OK_AND_ASSIGN(auto key, lib::crypto::GenerateEd25519Key());
  env_.Set("KESTROVA_TEST_ROOT", (tmp_.Path() / "root").string());
  const fs::path plist =
      tmp_.Path() / "root" / "Library" / "Managed Preferences" / "ai.kestrova.cli.plist";
  fs::create_directories(plist.parent_path());
  // allowed_hosts holds the host used in the manifest's download_url.
  lib::testing::WriteFile(
      plist,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>publisher_keys</key><array><dict><key>key_id</key><string>" +
          key_id + "</string><key>public_key</key><string>" +
          lib::base::Base64Encode(key.public_key) +
          "</string><key>allowed_hosts</key><array><string>127.0.0.1</string></array>"
          "</dict></array></dict></plist>\n");

  const std::string ref = "com.kestrova.tenant." + org + ".notes";
  // Serves twice: as the digest in the manifest and, at the end, to find the artifact's folder in
  // the cache.
  const std::string sha = lib::base::HexEncode(lib::crypto::Sha256(body));
  // Describes the 21-byte script for the system and architecture running the test, so the entry
  // fits whichever machine this is.
  nlohmann::json manifest = {
      {"schema", 1},
      {"ref", ref},
      {"version", "1.0.0"},
      {"transport", {{"type", "stdio"}}},
      {"platforms",
       {{lib::platform::SystemName() + "/" + lib::platform::ArchName(),
         {{"download_url", "https://127.0.0.1:" + std::to_string(port) + "/exe"},
          {"sha256", sha},
          {"size_bytes", body.size()},
          {"executable", "bin/notes"}}}}},
      {"args_template", nlohmann::json::array()},
      {"env_allowlist", nlohmann::json::array()},
      {"minimum_cli_version", "0.0.0"},
      {"setup_commands", nlohmann::json::array()}};
  // Dumped once, because the signature covers exact bytes: this same string is signed and then
  // sent in base64.
  const std::string bytes = manifest.dump();
  ASSERT_OK_AND_ASSIGN(std::string sig, lib::crypto::Ed25519Sign(key.seed, bytes));
  nlohmann::json managed = {
      {"id", "acme-srv-notes"},
      {"slug", "notes"},
      {"name", "notes"},
      {"runtime",
       {{"kind", "managed_local_mcp"},
        {"ref", ref},
        {"artifact",
         {{"key_id", key_id},
          {"manifest", lib::base::Base64Encode(bytes)},
          {"signature", lib::base::Base64Encode(sig)}}}}},
      {"configuration", nlohmann::json::object()},
      {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
      {"binding_digest", std::string(64, 'b')}};
  nlohmann::json reply = {{"version", 3}, {"servers", {managed}}};
  // The registry reply goes in as a string of JSON inside the JSON patch, hence the inner dump().
  nlohmann::json patch = {
      {"orgs", {{"acme", {{"registry", {{"mode", "custom"}, {"custom", reply.dump()}}}}}}}};
  ASSERT_OK(pf_->Admin("PATCH", "/state", patch.dump()));

  // SetUp's companion started before the preferences file existed. The restart must also precede
  // SignIn, because it brings a fresh State.
  StartCompanion();  // with the pinned key
  nlohmann::json s = SignIn();
  ASSERT_EQ(s["Authenticated"], true) << s.dump();
  EXPECT_EQ(s["LastSyncOK"], true) << s.dump();
  auto [product, environment] = state_->ProductAndEnvironment();
  // Cache folder of the product and environment, then the digest's folder, then the manifest's
  // "executable" path.
  const std::string exe =
      artifact::ArtifactDir(cache::CacheDir(product, environment), sha) + "/bin/notes";
  EXPECT_EQ(lib::testing::ReadFile(exe), body) << "not downloaded: " << exe;
}

// A token refresh that hangs at the identity service holds up only the task
// that asked for it: the environment route still answers meanwhile.
TEST_F(SignInTest, SlowRefreshDoesNotHoldTheEnvironmentRoute) {
  // Set before signing in, so that the token issued then already has the short life.
  ASSERT_OK(pf_->Admin("PATCH", "/state", R"({"tokens":{"access_ttl_seconds":1}})"));
  nlohmann::json s = SignIn();
  ASSERT_EQ(s["Authenticated"], true) << s.dump();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the access token has expired
  // Added after SignIn, so only the later refresh is held, for 8 s.
  ASSERT_OK(pf_->Admin("POST", "/faults",
                       R"({"path":"/realms/kestrova/protocol/openid-connect/token",)"
                       R"("body_contains":"refresh_token","delay_ms":8000})"));
  // Atomic because the loop thread writes it while the test thread reads it.
  std::atomic<bool> sync_done{false};
  std::thread loop([&] {
    state_->SyncIfAuthenticated(Context::Background());
    sync_done = true;
  });
  // Wait until the refresh has reached the fake and is held there.
  bool held = false;
  // At most 100 polls 50 ms apart, about 5 s of waiting. Without this the route might be tried
  // before the refresh had begun, and the test would prove nothing.
  for (int i = 0; i < 100 && !held; ++i) {
    auto faults = pf_->Admin("GET", "/faults");
    held = faults && faults->find("\"hits\":1") != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "no refresh reached the identity service";
  // A switch takes the state's write lock and saves the settings.
  std::string reply =
      Curl("-X POST --data-binary '{\"environment\":\"prod\"}' " + Q(server_->URL() + "/api/env"));
  // The fake logs a request when it has answered it: the held refresh is not
  // there yet.
  EXPECT_EQ(RunCommand("grep -c '\"fault\"' " + Q(pf_->RequestLog()) + " || true").out, "0\n")
      << "the reply waited for the refresh";
  // The background sync is still inside the held refresh, so the route answered during the delay
  // and not after it.
  EXPECT_FALSE(sync_done);
  EXPECT_EQ(reply, "{\"ok\":true}\n");
  // Waits out the rest of the delay; the thread uses sync_done and the fixture by reference, so it
  // must end before they do.
  loop.join();
}

}  // namespace
}  // namespace kestrova::gui
