// The built `kestrova` program against the fake platform: shell completion,
// browser and client-credentials sign-in, sync, and re-keying of the sealed
// stores.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/secureenc/secureenc.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"
#include "cli/testkit/e2e_fixture.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli {

using testkit::kBinary;
using testkit::KestrovaE2E;
using testkit::ProgramRun;

namespace json = ::kestrova::lib::json;
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Ran = ProgramRun;

// The figures agree with each other: 2 remote and 1 embedded make the 3 servers, and catalogs are
// fetched for the 2 remote ones. Tests compare whole outputs with this text, so a change in the
// fake platform's default servers must be made here too.
const char kSummary[] =
    "Synced 3 servers (2 remote, 1 embedded, 0 managed local MCP, 0 unsupported)\n"
    "Cached tool catalogs for 2/2 remote servers\n";

// Pins which stream each kind of output uses: help goes to stdout, while errors and the version go
// to stderr. The empty-stream checks matter to scripts that capture just one of them.
TEST_F(KestrovaE2E, HelpErrorsAndVersionStreams) {
  Ran help = Run({});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("Available Commands:\n  auth "));
  EXPECT_EQ(help.err, "");

  Ran bogus = Run({"bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(
      bogus.err,
      "Error: unknown command \"bogus\" for \"kestrova\"\nRun 'kestrova --help' for usage.\n");

  // An unknown word after a subcommand prints that subcommand's usage, whereas an unknown
  // top-level command gives a one-line pointer to --help.
  Ran extra = Run({"licenses", "extra"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_THAT(extra.err, StartsWith("Error: unknown command \"extra\" for \"kestrova "
                                    "licenses\"\nUsage:\n  kestrova licenses [flags]\n"));
  EXPECT_EQ(extra.out, "");

  Ran version = Run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.err, MatchesRegex("v[0-9]+\\.[0-9]+\\.[0-9]+.*\n"));
  EXPECT_EQ(version.out, "");
}

// The notices name the Debian package of every library the built program
// links, so the component list cannot fall behind what is linked.
TEST_F(KestrovaE2E, LicensesNameEveryLinkedPackage) {
  Ran licenses = Run({"licenses"});
  ASSERT_EQ(licenses.code, 0) << licenses.err;
  const std::vector<std::string> linked = lib::testing::LinkedDebianPackages(kBinary);
  // Without this check an empty package list would let the loop pass without comparing anything.
  ASSERT_FALSE(linked.empty());
  for (const std::string& pkg : linked) {
    EXPECT_THAT(licenses.out, HasSubstr("; Debian package " + pkg + ")\n")) << pkg;
  }
  // Checked by name because Boost's headers leave no shared library for the linked list to report.
  EXPECT_THAT(licenses.out, HasSubstr("Debian package libboost1.81-dev)"));
}

TEST_F(KestrovaE2E, BashCompletesThroughTheProgram) {
  // The script plays the part of bash on a Tab press: it fills COMP_WORDS, sets COMP_CWORD to the
  // index of the word being completed, and calls the function that the sourced completion script
  // defines. The doubled braces are fmt escapes, so bash sees ${COMPREPLY[*]}, while {dir} is
  // replaced by the program's folder.
  const std::string script = fmt::format(R"SH(
export PATH='{dir}':"$PATH"
source <(kestrova completion bash) || exit 9
COMP_WORDS=(kestrova au); COMP_CWORD=1; COMPREPLY=()
__start_kestrova
echo "au -> ${{COMPREPLY[*]}}"
COMP_WORDS=(kestrova auth l); COMP_CWORD=2; COMPREPLY=()
__start_kestrova
echo "auth l -> ${{COMPREPLY[*]}}"
)SH",
                                         fmt::arg("dir", kBinary.parent_path().string()));
  lib::testing::WriteFile(tmp_.Path() / "complete.sh", script);
  lib::proc::Command cmd{.path = "/bin/bash",
                         .args = {"bash", (tmp_.Path() / "complete.sh").string()}};
  // The script gets the fixture's environment, so the program it calls sees the same settings as
  // one started by Run. The script itself then puts the program's folder at the front of PATH.
  for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
  auto r = lib::proc::Run(lib::base::Context::Background(), cmd);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // "au" has a single match, while "l" matches two subcommands of auth, and their order is part of
  // the expectation.
  EXPECT_EQ(r->out.data, "au -> auth\nauth l -> login logout\n") << r->err.data;
}

TEST_F(KestrovaE2E, BrowserLoginStatusLogout) {
  // Must come before the login, which opens a browser and then waits for the sign-in to come back.
  InstallFakeBrowser();
  Ran login = Run({"auth", "login"});
  ASSERT_EQ(login.code, 0) << login.err;
  // The token is shown shortened, as its first eight and last four characters, and the sync
  // summary follows in the same output because a login runs a sync by default.
  EXPECT_THAT(
      login.out,
      MatchesRegex("Opening browser to log in\\.\\.\\.\nWaiting for authentication\\.\\.\\.\n"
                   "Authenticated\\. Token: [A-Za-z0-9_-]{8}\\.\\.\\.[A-Za-z0-9_-]{4}\n"
                   "Synced 3 servers .*"));
  EXPECT_THAT(login.err, HasSubstr("Running sync...\n[sync] Fetching configuration...\n"));
  EXPECT_TRUE(fs::exists(credFile()));

  EXPECT_EQ(Run({"auth", "status"}).out, "Authenticated\n");
  // Another deployment has no sign-in.
  EXPECT_EQ(Run({"auth", "status", "--env", "dev"}).out, "Not authenticated\n");
  Ran logout = Run({"auth", "logout"});
  EXPECT_EQ(logout.code, 0);
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_FALSE(fs::exists(credFile()));
  // Being signed out is an answer and not an error: the exit code stays 0, so a caller must read
  // the text to tell the two states apart.
  Ran status = Run({"auth", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "Not authenticated\n");
}

TEST_F(KestrovaE2E, ClientCredentialsLoginRunsTheSync) {
  Ran login =
      Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, StartsWith("Authenticated (client_credentials). Token: "));
  // The newline in front of the summary proves that it starts on its own line, right after the
  // line with the token.
  EXPECT_THAT(login.out, HasSubstr(std::string("\n") + kSummary));
  EXPECT_THAT(login.err, StartsWith("Running sync...\n[sync] Fetching configuration...\n"));
  EXPECT_TRUE(fs::exists(cacheDir() / "config.json"));

  Ran quiet = Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                   "--no-sync"});
  ASSERT_EQ(quiet.code, 0);
  // MatchesRegex must match the entire output, so this also shows that no summary follows the
  // token line. The empty stderr confirms that --no-sync skipped the sync.
  EXPECT_THAT(quiet.out,
              MatchesRegex("Authenticated \\(client_credentials\\)\\. Token: .{8}\\.\\.\\..{4}\n"));
  EXPECT_EQ(quiet.err, "");

  Ran bad = Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "wrong"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: client credentials login failed: "));
}

// A 200 reply without a usable token fails the sign-in and leaves the
// working credential in place.
TEST_F(KestrovaE2E, ClientCredentialsLoginRefusesABadTokenReply) {
  // --no-sync keeps each run to the token request and the saving of the credential, so a failure
  // below cannot come from a sync.
  const std::vector<std::string> m2m = {"auth",     "login",           "--client-id",
                                        "acme-m2m", "--client-secret", "acme-m2m-secret",
                                        "--no-sync"};
  ASSERT_EQ(Run(m2m).code, 0);
  // The file's bytes are kept as they are, still sealed; every case must leave exactly these bytes
  // behind.
  const std::string good = lib::testing::ReadFile(credFile());
  // The last two replies hit different limits. 100 << 10 is 102400 characters, over the 65536
  // allowed for a token but under the 1048576 allowed for a reply, so it fails while the reply is
  // parsed. 60 << 20 is 62914560 characters, over the reply limit, so it fails earlier and the
  // message begins "token request".
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"no token", R"({"token_type":"Bearer"})",
       "parse token response: the reply carries no access_token"},
      {"not a JWT", R"({"access_token":"not-a-jwt","token_type":"Bearer","expires_in":300})",
       "parse token response: the access_token is not a JWT"},
      {"100 KiB token",
       "{\"access_token\":\"h." + std::string(100 << 10, 'x') + ".s\",\"expires_in\":300}",
       "parse token response: a token in the reply exceeds 65536 bytes"},
      {"60 MiB reply", "{\"access_token\":\"h." + std::string(60 << 20, 'x') + ".s\"}",
       "token request: token endpoint reply exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's fault so that just the new one can answer the token request.
    ASSERT_TRUE(Platform().Admin("DELETE", "/faults").has_value());
    // The status is 200 on purpose: the sign-in must fail because of what the body holds, not
    // because of an HTTP error.
    json::Value fault = {{"host", "auth.kestrova.localhost"},
                         {"path", "/realms/kestrova/protocol/openid-connect/token"},
                         {"status", 200},
                         {"headers", {{"content-type", "application/json"}}},
                         {"body", c.reply}};
    ASSERT_TRUE(Fault(fault.dump()).has_value());
    Ran bad = Run(m2m);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    // The newline after the wanted text pins the end of the message, so extra detail appended to
    // it would fail the test.
    EXPECT_THAT(bad.err, StartsWith("Error: client credentials login failed: " + c.want + "\n"));
    EXPECT_EQ(lib::testing::ReadFile(credFile()), good);
  }
  // With the faults gone, status shows that the credential from the first login can still be
  // opened and used.
  ASSERT_TRUE(Platform().Admin("DELETE", "/faults").has_value());
  EXPECT_EQ(Run({"auth", "status"}).out, "Authenticated\n");
}

TEST_F(KestrovaE2E, SyncWritesSealedCacheAndGovernanceScope) {
  // Runs before any login, so there is no credential yet and the sync must fail.
  Ran unsigned_sync = Run({"sync"});
  EXPECT_EQ(unsigned_sync.code, 1);
  EXPECT_THAT(unsigned_sync.err, HasSubstr("Error: sync failed: "));

  ASSERT_EQ(Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                 "--no-sync"})
                .code,
            0);
  // The setting is changed before the sync because the command picks it up from the platform while
  // it runs.
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  Ran sync = Run({"sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_EQ(sync.out, kSummary);
  EXPECT_THAT(sync.err, StartsWith("[sync] Fetching configuration...\n"));
  // The notice goes to stderr, which keeps stdout equal to the summary alone.
  EXPECT_THAT(
      sync.err,
      HasSubstr(
          "kestrova: your organization's Tellan setting governs tool traffic only; the client "
          "uses its own model sign-in\n"));
  // The two files are stored differently: the configuration is sealed, while the governance
  // setting can be read as plain text.
  EXPECT_TRUE(secureenc::LooksSealed(lib::testing::ReadFile(cacheDir() / "config.json")));
  EXPECT_THAT(lib::testing::ReadFile(cacheDir() / "tellan_governance.json"),
              HasSubstr("\"tellan_governance\":\"mcp\""));
}

// A connector an earlier tool-only launch left in Claude Desktop's file goes
// with the first sync under another scope; the user's own servers stay.
TEST_F(KestrovaE2E, SyncRemovesTheConnectorOnceToolOnlyGovernanceEnds) {
  ASSERT_EQ(Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                 "--no-sync"})
                .code,
            0);
  const fs::path file =
      home() / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  fs::create_directories(file.parent_path());
  // Two entries let the test tell them apart: one carries the KESTROVA_TELLAN_MANAGED variable,
  // the other is the user's own and must survive both syncs.
  const std::string before = R"({
  "mcpServers": {
    "kestrova": {"command": "/opt/kestrova", "args": ["serve"],
                 "env": {"KESTROVA_TELLAN_MANAGED": "1"}},
    "mine": {"command": "/usr/bin/mine"}
  }
})";
  lib::testing::WriteFile(file, before);

  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  Ran tool_only = Run({"sync"});
  ASSERT_EQ(tool_only.code, 0) << tool_only.err;
  EXPECT_THAT(tool_only.err, ::testing::Not(HasSubstr("Tellan connector")));
  // Compared as text, not as JSON: while the scope is still tool traffic only, the file must not
  // even be reformatted.
  EXPECT_EQ(lib::testing::ReadFile(file), before);

  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"both"}}})").has_value());
  Ran both = Run({"sync"});
  ASSERT_EQ(both.code, 0) << both.err;
  EXPECT_THAT(both.err, HasSubstr("kestrova: removed the Tellan connector from " + file.string() +
                                  "; your organization no longer governs tool traffic only\n"));
  // Compared as parsed JSON this time, because removing an entry may rewrite the file's layout.
  json::Value left = json::Value::parse(lib::testing::ReadFile(file));
  EXPECT_EQ(left["mcpServers"], json::Value::parse(R"({"mine": {"command": "/usr/bin/mine"}})"));
}

// `--org` is remembered for later sign-ins; a login without it forgets the
// alias before it signs in, so it is not the remembered organisation's.
TEST_F(KestrovaE2E, LoginWithoutOrgForgetsTheRememberedOrganisation) {
  InstallFakeBrowser();
  // The alias is kept in a file of its own next to the credentials, under the same name with a
  // suffix.
  const fs::path side = credFile().string() + ".organization";
  Ran globex = Run({"auth", "login", "--org", "globex"});
  ASSERT_EQ(globex.code, 0) << globex.err;
  EXPECT_EQ(lib::testing::ReadFile(side), "globex\n");
  // The alias also picks the host: the sync that follows the login asks globex's own subdomain for
  // its bundle.
  EXPECT_THAT(globex.err, HasSubstr("https://globex." + Platform().MCPDomain() +
                                    "/api/registry/cli/sync-bundle"));

  const std::string opened = tmp_.Path() / "browser" / "opened";
  // %3A is the URL-encoded colon, so the sign-in address asked for organization:globex.
  EXPECT_THAT(lib::testing::ReadFile(opened), HasSubstr("organization%3Aglobex"));

  // (The fake browser keeps its identity-service session, so the account
  // signed in stays globex's; what matters is what the sign-in asked for.)
  Ran plain = Run({"auth", "login", "--no-sync"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_FALSE(fs::exists(side));
  // This needs the browser's record to hold the latest address alone, since the address of the
  // first login contains the word as well.
  EXPECT_THAT(lib::testing::ReadFile(opened), ::testing::Not(HasSubstr("organization")));
}

// The governance setting is part of what `sync` saves: failing to save it
// fails the command, after the inventory is written.
TEST_F(KestrovaE2E, SyncReportsAGovernanceSettingItCannotSave) {
  ASSERT_EQ(Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                 "--no-sync"})
                .code,
            0);
  // A folder in the file's place: the rename over it fails.
  fs::create_directories(cacheDir() / "tellan_governance.json" / "in-the-way");
  // The order of the work shows in the result: the summary is printed and config.json is sealed in
  // the cache, yet the exit code is 1 because the setting could not be saved.
  Ran sync = Run({"sync"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_EQ(sync.out, kSummary);
  EXPECT_THAT(
      sync.err,
      HasSubstr("Error: the inventory is synced but the governance setting could not be saved: "));
  EXPECT_TRUE(secureenc::LooksSealed(lib::testing::ReadFile(cacheDir() / "config.json")));

  // remove_all is needed because the folder in the way is not empty. After that a plain second
  // sync repairs the state, with no new login.
  fs::remove_all(cacheDir() / "tellan_governance.json");
  Ran again = Run({"sync"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(lib::testing::ReadFile(cacheDir() / "tellan_governance.json"),
              HasSubstr("\"tellan_governance\":\"both\""));
}

// A rekey that stopped after re-sealing the credentials: `sync` points at
// `rekey`, and the re-run indeed repairs it.
TEST_F(KestrovaE2E, SyncAfterAnUnfinishedRekeyAdvisesRekey) {
  ASSERT_EQ(Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                 "--no-sync"})
                .code,
            0);
  // From here the test builds the half-finished state by hand: .key still holds the old key,
  // .key.next holds the new one, and the credentials are sealed under the new one. A sync that
  // reads them with .key alone cannot open them.
  const std::string current = lib::testing::ReadFile(cfgDir() / ".key");
  const std::string staged(32, '\x5a');
  lib::testing::WriteFile(cfgDir() / ".key.next", staged);
  ::chmod((cfgDir() / ".key.next").c_str(), 0600);
  auto plain = secureenc::Open(current, lib::testing::ReadFile(credFile()));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // The same plaintext is sealed again under the staged key, so nothing is lost and finishing the
  // rekey is enough to recover it.
  auto resealed = secureenc::Seal(staged, *plain);
  ASSERT_TRUE(resealed.has_value());
  lib::testing::WriteFile(credFile(), *resealed);

  Ran sync = Run({"sync"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_THAT(sync.err, HasSubstr("re-run 'kestrova rekey' to finish it"));
  // Advice to sign in again would be wrong here, because the credential still exists and just
  // needs the staged key.
  EXPECT_THAT(sync.err, ::testing::Not(HasSubstr("auth login")));

  // The run must pick up the staged key and not make another: a third key could not open
  // credentials that are already sealed under the second.
  Ran rekey = Run({"rekey"});
  ASSERT_EQ(rekey.code, 0) << rekey.err;
  EXPECT_THAT(rekey.err, HasSubstr("Resuming interrupted rekey (staged key in file)\n"));
  Ran after = Run({"sync"});
  EXPECT_EQ(after.code, 0) << after.err;
}

// A FIFO in place of the credential file: the commands that read it say so
// at once instead of waiting for a writer (Run's own bound would end them).
TEST_F(KestrovaE2E, FIFOInPlaceOfTheCredentialFileDoesNotBlock) {
  // No login has run in this test, so the folder has to be created before the FIFO can be placed
  // in it.
  fs::create_directories(credFile().parent_path());
  ASSERT_EQ(::mkfifo(credFile().c_str(), 0600), 0);
  // The two commands treat the unreadable file differently: status counts it as not signed in and
  // exits with 0, while sync fails and names the path.
  Ran status = Run({"auth", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "Not authenticated\n");
  Ran sync = Run({"sync"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_THAT(
      sync.err,
      HasSubstr("Error: sync failed: get auth token: no stored credentials: read credentials: "));
  EXPECT_THAT(sync.err, HasSubstr(credFile().string() + " is not a regular file"));
}

TEST_F(KestrovaE2E, RekeyReencryptsEveryStoreAndRefusesAMountedKey) {
  // This login keeps its sync, unlike most of the others, so that config.json exists and the rekey
  // has two stores to deal with.
  ASSERT_EQ(
      Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"}).code,
      0);
  const std::string old_key = lib::testing::ReadFile(cfgDir() / ".key");
  const std::string cred_before = lib::testing::ReadFile(credFile());

  // A mounted key cannot be rotated; nothing changes.
  lib::testing::WriteFile(tmp_.Path() / "mounted.key", old_key);
  // The mounted file holds the same key as .key, so the refusal can only be about where the key
  // comes from, not about a key that does not fit.
  Ran mounted =
      Run({"rekey"}, {{"KESTROVA_MASTER_KEY_FILE", (tmp_.Path() / "mounted.key").string()}});
  EXPECT_EQ(mounted.code, 1);
  EXPECT_THAT(
      mounted.err,
      StartsWith("Current key source: env\nError: master key is provided via "
                 "KESTROVA_MASTER_KEY_FILE \u2014 rekey is not supported for mounted key files\n"));
  EXPECT_EQ(lib::testing::ReadFile(credFile()), cred_before);

  Ran rekey = Run({"rekey"});
  ASSERT_EQ(rekey.code, 0) << rekey.err;
  // The whole of stderr is compared, which also fixes the order of the list: first the
  // credentials, then the cached configuration.
  EXPECT_EQ(rekey.err,
            fmt::format("Current key source: file\nNew key source: file\nRekeyed 2 file(s)\n"
                        "  \u2713 {}\n  \u2713 {}\n",
                        credFile().string(), (cacheDir() / "config.json").string()));
  const std::string new_key = lib::testing::ReadFile(cfgDir() / ".key");
  EXPECT_NE(new_key, old_key);
  // A staged key left behind would make the next rekey look like an interrupted one.
  EXPECT_FALSE(fs::exists(cfgDir() / ".key.next"));
  // Both checks are needed: opening with the new key shows that the store is still readable, and
  // failing with the old key shows that it was really sealed again.
  for (const fs::path& store : {credFile(), cacheDir() / "config.json"}) {
    const std::string sealed = lib::testing::ReadFile(store);
    EXPECT_TRUE(secureenc::Open(new_key, sealed).has_value()) << store;
    EXPECT_FALSE(secureenc::Open(old_key, sealed).has_value()) << store;
  }
  // The program itself still reads them.
  EXPECT_EQ(Run({"auth", "status"}).out, "Authenticated\n");
  Ran sync = Run({"sync"});
  EXPECT_EQ(sync.code, 0) << sync.err;
}

// A publisher's whole road: keygen prints the entry an administrator pins,
// sign builds the envelope, and sync fetches the signed executable into the
// download cache once and says so.
TEST_F(KestrovaE2E, PinnedPublisherArtifactIsDownloadedBySync) {
  // The login comes first because keygen takes the organization from the signed-in session.
  ASSERT_EQ(Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret",
                 "--no-sync"})
                .code,
            0);
  const fs::path work = tmp_.Path() / "publish";
  fs::create_directories(work);
  const std::string w = work.string();
  // The same bytes are served, signed and hashed for the cache path, and finally compared with the
  // download.
  const std::string body = "#!/bin/sh\necho notes\n";
  lib::testing::WriteFile(work / "server", body);
  lib::testing::WriteFile(work / "tools.json", R"([{"name":"list_notes","description":"List"}])");
  // Makes a throwaway CA and a server certificate for 127.0.0.1. The address has to be in
  // subjectAltName, because TLS clients check an IP address there. roots.pem joins this CA with
  // the platform's own, since the sync must trust both the download server and the fake platform.
  std::string make =
      "cd " + w +
      " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=dl-ca"
      " && openssl req -newkey ed25519 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out srv.pem && cat ca.pem " +
      Platform().CAFile() + " > roots.pem";
  ASSERT_EQ(std::system(("( " + make + " ) >/dev/null 2>&1").c_str()), 0);
  lib::net::TestChild server({"python3",
                              KESTROVA_SOURCE_DIR "/internal/artifact/testdata/download_server.py",
                              w + "/srv.pem", w + "/srv.key", w + "/server"});
  // The server prints its ports once it has them, so this wait must come before the line is
  // parsed. Two ports are expected, and just the first is used.
  ASSERT_TRUE(server.ReadUntil("\n")) << server.Output();
  int port = 0, unused = 0;
  ASSERT_EQ(sscanf(server.Output().c_str(), "PORTS %d %d", &port, &unused), 2);
  // Both variables name the joined file, one read by OpenSSL and one by the curl tool, because a
  // custom root file replaces the default one.
  env_["SSL_CERT_FILE"] = w + "/roots.pem";
  env_["CURL_CA_BUNDLE"] = w + "/roots.pem";
  // Sends the program to the test's own managed preferences, where the pinned key is written
  // below, and away from the machine's.
  env_["KESTROVA_TEST_ROOT"] = (tmp_.Path() / "root").string();

  Ran keygen = Run(
      {"local-mcp", "keygen", "--name", "ci", "--out", w + "/key", "--allowed-host", "127.0.0.1"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  const std::string org = "5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90";
  EXPECT_THAT(keygen.out,
              HasSubstr("  organization: " + org + "  (from your signed-in session)\n"));
  // Cuts the entry out of keygen's output, so the test pins exactly what an administrator would
  // paste. The entry must hold no nested dict, since the first closing tag ends it; the 7 added
  // below is the length of "</dict>".
  size_t from = keygen.out.find("<dict>"), to = keygen.out.find("</dict>");
  ASSERT_NE(to, std::string::npos) << keygen.out;
  const fs::path plist =
      tmp_.Path() / "root" / "Library" / "Managed Preferences" / "ai.kestrova.cli.plist";
  fs::create_directories(plist.parent_path());
  lib::testing::WriteFile(
      plist,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>publisher_keys</key><array>" +
          keygen.out.substr(from, to + 7 - from) + "</array></dict></plist>\n");

  // The system part is fixed to darwin, while the processor part follows the machine that runs the
  // test.
  const std::string platform = "darwin/" + lib::platform::ArchName();
  // The URL template carries the port that the server chose, so signing has to wait until the
  // server is up.
  Ran sign =
      Run({"local-mcp", "sign", platform + "=" + w + "/server", "--ref-name", "notes", "--version",
           "1.0.0", "--url-template", "https://127.0.0.1:" + std::to_string(port) + "/exe",
           "--tools-from", w + "/tools.json", "--key", w + "/key", "--out", w + "/out"});
  ASSERT_EQ(sign.code, 0) << sign.err;
  auto env = json::Value::parse(lib::testing::ReadFile(work / "out" / "envelope.json"));
  // The ref must agree with the earlier steps: it joins the organization that keygen reported with
  // the --ref-name given to sign. The envelope goes in unchanged as the artifact.
  json::Value managed = {
      {"id", "acme-srv-notes"},
      {"slug", "notes"},
      {"name", "notes"},
      {"runtime",
       {{"kind", "managed_local_mcp"},
        {"ref", "com.kestrova.tenant." + org + ".notes"},
        {"artifact", env}}},
      {"configuration", json::Value::object()},
      {"configuration_schema", {{"type", "object"}, {"additionalProperties", false}}},
      {"binding_digest", std::string(64, 'b')}};
  // The braces around managed make a list of one server. The reply is then passed as text inside
  // the patch, hence one dump() for the reply and another for the patch around it.
  json::Value reply = {{"version", 3}, {"servers", {managed}}};
  ASSERT_TRUE(
      PatchOrg(
          json::Value{
              {"orgs", {{"acme", {{"registry", {{"mode", "custom"}, {"custom", reply.dump()}}}}}}}}
              .dump())
          .has_value());

  Ran sync = Run({"sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  // There is no line about tool catalogs because no server is remote; the download line takes its
  // place.
  EXPECT_EQ(sync.out,
            "Synced 1 servers (0 remote, 0 embedded, 1 managed local MCP, 0 unsupported)\n"
            "Downloaded 1 binaries\n");
  // The folder is named by the SHA-256 of the content, so a different executable would land in a
  // different folder and could not replace this one.
  const fs::path exe =
      cacheDir() / "artifacts" / lib::base::HexEncode(lib::crypto::Sha256(body)) / "server";
  EXPECT_EQ(lib::testing::ReadFile(exe), body);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask keeps the special bits as well as the permissions, so 0500 means that the owner can
  // read and run the file, nobody can write it and no setuid bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0500u);

  Ran again = Run({"sync"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The missing download line is the point: the executable is already in the cache, so the second
  // sync does not fetch it again.
  EXPECT_EQ(again.out,
            "Synced 1 servers (0 remote, 0 embedded, 1 managed local MCP, 0 unsupported)\n");
}

}  // namespace
}  // namespace kestrova::cli
