/*
 * Checks manifest verification, local approval, installation and setup-command preparation against
 * manifests signed in the test itself. A ManifestSpec becomes manifest bytes, Fixture::Def signs
 * them into an installation, and Fixture::Trust or ExecFixture::Request supplies the keys and
 * versions to judge it by. A case usually changes one thing in an otherwise valid setup and
 * compares the whole error message, so the wording and the order of the checks are both pinned.
 * The executable is placed in the cache or on disk beforehand, so nothing is downloaded.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

#include "internal/artifact/download.h"
#include "internal/gateway/start/managed_exec.h"
#include "internal/gateway/start/managed_install.h"
#include "internal/gateway/start/managed_verify.h"
#include "internal/localapproval/store.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::gateway {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// The default organization: the tenant ref, the usual signing key and the signed-in user belong to
// it. kOrgB is there to cause mismatches.
constexpr char kOrgA[] = "0f8e2c3a-1b2c-4d5e-8f90-123456789abc";
constexpr char kOrgB[] = "7d1e2f3a-4b5c-4d6e-8f70-abcdefabcdef";
// Not a runnable program. Most tests only need bytes to hash; the one that starts a file supplies
// its own script.
constexpr char kExe[] = "notes-server-bytes";
// Tenant refs carry the organization's id, maker refs do not. The verifier wants the ref and the
// signing key to be of the same kind.
const std::string kTenantRef = std::string("com.kestrova.tenant.") + kOrgA + ".notes";
const std::string kMakerRef = "com.kestrova.mcp.notes";

// The defaults make a manifest that verifies under Fixture::Trust, so a test names only the field
// it wants to differ.
struct ManifestSpec {
  std::string ref = kTenantRef;
  // Below the 0.6.0 that the fixture runs as, and above the 0.1.0 of the runtime entry, so an
  // error text shows which of the two minimums was applied.
  std::string min_cli = "0.5.0";
  // The build the verifier looks for in these tests; the linux/arm64 case expects to be told that
  // darwin/amd64 is missing.
  std::string platform = "darwin/amd64";
  std::vector<std::string> setup = {"login"};
  std::vector<std::string> env = {};
  std::string credentials;  // a credential schema's JSON, or empty
  std::string exe = kExe;   // the executable's bytes the digest is declared for
};

// The same spec gives the same bytes, and any changed field gives other bytes. The approval test
// relies on both.
std::string manifestBytes(const ManifestSpec& s) {
  nlohmann::ordered_json m = {{"schema", 1},
                              {"ref", s.ref},
                              {"version", "1.2.0"},
                              {"transport", {{"type", "stdio"}}},
                              {"platforms",
                               {{s.platform,
                                 {{"download_url", "https://dl.example.com/notes"},
                                  {"sha256", lib::base::HexEncode(lib::crypto::Sha256(s.exe))},
                                  {"size_bytes", s.exe.size()},
                                  {"executable", "notes"}}}}},
                              {"args_template", nlohmann::ordered_json::array()},
                              {"env_allowlist", s.env},
                              {"minimum_cli_version", s.min_cli}};
  // An empty list drops the key from the manifest, which is how a publisher without setup commands
  // is represented here.
  if (!s.setup.empty()) m["setup_commands"] = s.setup;
  // Parsed first so that the schema is nested as an object and not as a quoted string.
  if (!s.credentials.empty()) m["credential_schema"] = nlohmann::ordered_json::parse(s.credentials);
  return m.dump();
}

// One key pair stands behind the built-in key and both pinned ones. Signatures therefore always
// match, and a refusal comes from the key id, the ref or the versions unless a test damages the
// signature on purpose.
struct Fixture {
  TempDir dir;
  lib::crypto::Ed25519KeyPair key = lib::crypto::GenerateEd25519Key().value();
  managedprefs::PublisherKey pinned{.KeyID = std::string("tenant:") + kOrgA,
                                    .AllowedHosts = {"dl.example.com"}};
  managedprefs::PublisherKey pinned_b{.KeyID = std::string("tenant:") + kOrgB,
                                      .AllowedHosts = {"dl.example.com"}};
  // Its initializer reads key, so key has to be declared above it.
  artifact::StaticTrustSource builtin{
      {{"kestrova-test",
        artifact::TrustedKey{.PublicKey = key.public_key, .AllowedHosts = {"dl.example.com"}}}}};
  std::unique_ptr<artifact::TrustSource> managed;

  Fixture() {
    std::copy(key.public_key.begin(), key.public_key.end(), pinned.PublicKey.begin());
    std::copy(key.public_key.begin(), key.public_key.end(), pinned_b.PublicKey.begin());
    // Runs after the two copies above; the managed source would otherwise be built from keys that
    // are not filled in yet.
    managed = ManagedKeys({pinned, pinned_b});
  }
  // Signs with the fixture's key whatever key_id says, so even an unknown id comes with a correct
  // signature.
  cache::ServerDef Def(const std::string& bytes, const std::string& key_id,
                       const std::string& ref = kTenantRef) {
    return {.Runtime = {.Kind = "managed_local_mcp",
                        .Ref = ref,
                        .MinimumCLIVersion = "0.1.0",
                        .Artifact =
                            cache::SignedArtifact{
                                .KeyID = key_id,
                                .Manifest = lib::base::Base64Encode(bytes),
                                .Signature = lib::base::Base64Encode(
                                    lib::crypto::Ed25519Sign(key.seed, bytes).value())}},
            .Configuration = lib::json::Value::object(),
            .ConfigurationSchema = {{"type", "object"}, {"additionalProperties", false}},
            .ID = "inst-1",
            .Slug = "notes"};
  }
  // By default approvals are off, which is a governed run. The result points into this fixture and
  // must not outlive it.
  ManagedTrust Trust(bool approvals = false, std::string org = kOrgA) {
    return {.CLIVersion = "0.6.0",
            .OrganizationID = std::move(org),
            .Builtin = &builtin,
            .Managed = managed.get(),
            .LocalApprovalAllowed = approvals,
            .ApprovalsPath = (dir.Path() / "local-mcp-approvals.json").string()};
  }
  // Puts the executable where the cache keeps a file with this digest, so preparing it needs no
  // request to the download host. This only helps manifests that declare the default exe.
  std::string CacheDir() {
    std::string cache = (dir.Path() / "cache").string();
    std::string exe =
        artifact::ArtifactDir(cache, lib::base::HexEncode(lib::crypto::Sha256(kExe))) + "/notes";
    fs::create_directories(fs::path(exe).parent_path());
    WriteFile(exe, kExe);
    return cache;
  }
};

const std::string kUntrusted =
    "signed by a Kestrova key this CLI doesn't know — update Kestrova to use this server";
// The ending a trust failure gets when local approvals are not allowed; with approvals allowed,
// the reason none applies stands there instead.
const std::string kGoverned =
    " (governed sessions launch only artifacts signed by a pinned publisher key; local approvals "
    "do not apply)";

// Pairs tenant and maker keys with tenant and maker refs, and varies the signed-in organization. A
// tenant key has to match both the user's organization and the one named in the ref.
TEST(ManagedVerifyTest, TrustAndNamespaces) {
  Fixture f;
  std::string tenant = manifestBytes({});
  std::string maker = manifestBytes({.ref = kMakerRef});
  // The part before the organization's id, "tenant:", is 7 characters long, hence the substr(7) in
  // an expected message below.
  std::string key_a = std::string("tenant:") + kOrgA, key_b = std::string("tenant:") + kOrgB;
  struct Case {
    std::string name;
    cache::ServerDef def;
    ManagedTrust trust;
    std::string want;  // empty: verified
  } cases[] = {
      {"tenant key of the user's organisation", f.Def(tenant, key_a), f.Trust(), ""},
      {"maker key on a maker reference", f.Def(maker, "kestrova-test", kMakerRef), f.Trust(), ""},
      {"tenant key, another organisation signed in", f.Def(tenant, key_a), f.Trust(false, kOrgB),
       "notes: artifact: key not pinned for this organization: key_id \"tenant:" + key_a.substr(7) +
           "\" is pinned for a different organization"},
      {"tenant key, no organisation", f.Def(tenant, key_a), f.Trust(false, ""),
       "notes: artifact: key not pinned for this organization: key_id \"" + key_a +
           "\" is pinned for a different organization"},
      {"key of organisation B on a reference of A", f.Def(tenant, key_b), f.Trust(false, kOrgB),
       "notes: ref \"" + kTenantRef + "\" and signing key \"" + key_b +
           "\" name different organizations"},
      {"tenant reference, maker key", f.Def(tenant, "kestrova-test"), f.Trust(),
       "notes: ref \"" + kTenantRef +
           "\" and signing key \"kestrova-test\" are in different "
           "namespaces"},
      {"maker reference, tenant key", f.Def(maker, key_a, kMakerRef), f.Trust(),
       "notes: ref \"" + kMakerRef + "\" and signing key \"" + key_a +
           "\" are in different "
           "namespaces"},
      {"unknown maker key in a governed run", f.Def(maker, "kestrova-other", kMakerRef), f.Trust(),
       "artifact verification failed for notes: " + kUntrusted + kGoverned},
      {"unpinned tenant key in a governed run",
       f.Def(tenant, "tenant:" + std::string(kOrgA) + ":other"), f.Trust(),
       "artifact verification failed for notes: artifact: key not pinned for this organization: "
       "key_id \"tenant:" +
           std::string(kOrgA) + ":other\"" + kGoverned},
      {"no build for this system", f.Def(manifestBytes({.platform = "linux/arm64"}), key_a),
       f.Trust(), "artifact notes has no build for darwin/amd64"},
      {"manifest needs a newer program", f.Def(manifestBytes({.min_cli = "0.9.0"}), key_a),
       f.Trust(), "artifact requires CLI 0.9.0 (running 0.6.0)"},
      {"reference differs", f.Def(tenant, key_a, kTenantRef + "x"), f.Trust(),
       "artifact manifest ref does not match runtime ref for notes"},
  };
  for (const Case& c : cases) {
    auto got = VerifyManagedManifest(c.trust, c.def);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Manifest.Version, "1.2.0");
      // An empty path shows that a key vouched for the manifest and not a local approval.
      EXPECT_EQ(got->ApprovedPath, "") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // The user's text does not hide which failure it was.
  auto got = VerifyManagedManifest(f.Trust(), f.Def(maker, "kestrova-other", kMakerRef));
  ASSERT_FALSE(got);
  // The message was worded for the user, so code has to recognize the failure by its cause.
  EXPECT_TRUE(got.error().Is(artifact::ErrUnrecognizedSigningKey));
}

// Refusals that come before any question of approval. The "dev" case expects 0.1.0, the runtime
// entry's minimum, and not the manifest's 0.5.0, so the runtime entry is judged first.
TEST(ManagedVerifyTest, EarlyRefusals) {
  Fixture f;
  cache::ServerDef def = f.Def(manifestBytes({}), std::string("tenant:") + kOrgA);
  struct Case {
    std::string name;
    // Each case edits fresh copies of a valid definition and trust, so no change carries over to
    // the next one.
    std::function<void(cache::ServerDef&, ManagedTrust&)> change;
    std::string want;
  } cases[] = {
      {"kind", [](auto& d, auto&) { d.Runtime.Kind = "docker"; },
       "runtime docker is not available in this release"},
      {"no envelope", [](auto& d, auto&) { d.Runtime.Artifact.reset(); },
       "managed installation notes has no signed artifact"},
      {"development build", [](auto&, auto& t) { t.CLIVersion = "dev"; },
       "requires CLI 0.1.0 (running dev)"},
      {"flipped signature byte",
       [](auto& d, auto&) {
         std::string raw = lib::base::Base64Decode(d.Runtime.Artifact->Signature).value();
         // Flipped in the decoded bytes, so the signature keeps its length and its text is still
         // valid Base64; only the verification can fail.
         raw[3] ^= 0x01;
         d.Runtime.Artifact->Signature = lib::base::Base64Encode(raw);
       },
       "artifact verification failed for notes: artifact: signature invalid"},
  };
  for (const Case& c : cases) {
    cache::ServerDef d = def;
    // Approvals are allowed here, yet the bad signature is refused without a word about them: an
    // approval can stand in for an unknown key, not for a wrong signature.
    ManagedTrust t = f.Trust(true);
    c.change(d, t);
    auto got = VerifyManagedManifest(t, d);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// The steps share one approval file and one executable, so their order matters. The rebuild comes
// last because it spoils the approval for whatever would follow.
TEST(ManagedVerifyTest, LocalApproval) {
  Fixture f;
  std::string exe = (f.dir.Path() / "built-notes").string();
  WriteFile(exe, kExe);
  // Names the right organization but has the suffix ":laptop", so it equals no pinned key id. That
  // is the case a local approval is meant for.
  std::string unknown_key = std::string("tenant:") + kOrgA + ":laptop";
  cache::ServerDef def = f.Def(manifestBytes({}), unknown_key);
  ManagedTrust trust = f.Trust(true);
  const std::string prefix =
      "artifact verification failed for notes: artifact: key not pinned "
      "for this organization: key_id \"" +
      unknown_key + "\" (and no local approval applies: ";

  auto got = VerifyManagedManifest(trust, def);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            prefix + "no local approval for this installation (run 'kestrova local-mcp trust'))");

  // The approval ties together the installation's id, the file and the manifest text. The checks
  // below change the manifest and then the file.
  ASSERT_OK(
      localapproval::Trust(trust.ApprovalsPath, "inst-1", exe, def.Runtime.Artifact->Manifest));
  ASSERT_OK_AND_ASSIGN(VerifiedManaged v, VerifyManagedManifest(trust, def));
  // The path is reported in absolute form, whatever form it was approved in.
  EXPECT_EQ(v.ApprovedPath, fs::absolute(exe).string());

  // Governed runs ignore the approval.
  ManagedTrust governed = trust;
  governed.LocalApprovalAllowed = false;
  got = VerifyManagedManifest(governed, def);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "artifact verification failed for notes: artifact: key not pinned for this "
            "organization: key_id \"" +
                unknown_key + "\"" + kGoverned);

  // The publisher re-signed another manifest since the approval.
  got = VerifyManagedManifest(trust, f.Def(manifestBytes({.min_cli = "0.4.0"}), unknown_key));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            prefix +
                "the installation's manifest changed since it was approved (run 'kestrova "
                "local-mcp trust' again))");

  // Maker references are never approved locally.
  cache::ServerDef maker = f.Def(manifestBytes({.ref = kMakerRef}), "kestrova-other", kMakerRef);
  got = VerifyManagedManifest(trust, maker);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "artifact verification failed for notes: " + kUntrusted +
                " (and no local approval applies: local approval only applies to "
                "tenant-published refs, got \"" +
                kMakerRef + "\")");

  // The approved executable was rebuilt.
  WriteFile(exe, "rebuilt");
  got = VerifyManagedManifest(trust, def);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), prefix + "approved binary at " + fs::absolute(exe).string() +
                                       " is missing or no longer matches its approval)");
}

// The approved file is checked once, when the installation is resolved, and
// started later at the first call: a file put at its path in between never
// runs, and one that is no regular file or that other users may write is
// refused before it is hashed.
TEST(ManagedInstallTest, ApprovedFileRunsAsChecked) {
  Fixture f;
  // Whichever script runs writes its own word to this file, which tells afterwards whose bytes
  // were started.
  const fs::path exe = f.dir.Path() / "built-notes", ran = f.dir.Path() / "ran";
  const std::string checked = "#!/bin/sh\necho checked > " + ran.string() + "\n";
  const std::string unknown_key = std::string("tenant:") + kOrgA + ":laptop";
  // The manifest declares the digest of this script, not of kExe, because the file has to be
  // really executed.
  cache::ServerDef def = f.Def(manifestBytes({.exe = checked}), unknown_key);
  // Its scope equals the Scope given to the installation below, and it lists the same definition.
  auto bundle = std::make_shared<cache::ConfigBundle>(
      cache::ConfigBundle{.PrincipalScope = "scope", .Servers = {def}});
  ManagedInstallInput in{
      .Trust = f.Trust(true),
      .ArtifactCacheDir = (f.dir.Path() / "cache").string(),
      .Scope = "scope",
      .Current = [bundle] {
        return lib::base::Result<std::shared_ptr<const cache::ConfigBundle>>(bundle);
      }};
  WriteFile(exe, checked);
  // Owner-only rights: the script can be executed, and nobody else may write to it.
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_OK(localapproval::Trust(in.Trust.ApprovalsPath, "inst-1", exe.string(),
                                 def.Runtime.Artifact->Manifest));

  // From here on the provider holds the open file, so what happens at its path should no longer
  // matter.
  ASSERT_OK_AND_ASSIGN(auto p,
                       ResolveManagedInstallation(lib::base::Context::Background(), in, def));
  const fs::path swapped = f.dir.Path() / "swapped";
  WriteFile(swapped, "#!/bin/sh\necho swapped > " + ran.string() + "\n");
  fs::permissions(swapped, fs::perms::owner_all);
  // The rename puts another file at the path and leaves the opened one untouched. Writing into the
  // existing file would change the very bytes the descriptor refers to.
  fs::rename(swapped, exe);
  // Not an MCP server, so the start fails once the script has run.
  lib::base::ScopedContext start(
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(60)));
  EXPECT_FALSE(p->Start(start.ctx()));
  // The path leads to the swapped script by now, so "checked" can only have come from the
  // descriptor.
  EXPECT_EQ(lib::testing::ReadFile(ran), "checked\n");
  (void)p->Stop(lib::base::Context::Background());

  const std::string prefix =
      "artifact verification failed for notes: artifact: key not pinned "
      "for this organization: key_id \"" +
      unknown_key + "\" (and no local approval applies: approved binary at " + exe.string();
  fs::remove(exe);
  // Opening a FIFO for reading normally waits for a writer, so the file's type has to be settled
  // without a blocking open or this test would hang.
  ASSERT_EQ(::mkfifo(exe.c_str(), 0700), 0);
  auto got = VerifyManagedManifest(in.Trust, def);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), prefix + " is not a regular file)");
  fs::remove(exe);
  // The approved bytes are back, so the digest would match again and the write permission is the
  // only thing wrong.
  WriteFile(exe, checked);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::others_write);
  got = VerifyManagedManifest(in.Trust, def);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), prefix + " is writable by other users)");
}

// Ten variables are set and nine of them allow-listed. Seven of the nine are denied by prefix or
// by name, which leaves HOME and NOTES_TOKEN.
TEST(ManagedExecTest, EnvironmentDenyList) {
  std::map<std::string, std::string> set = {
      {"HOME", "/home/u"},
      {"KESTROVA_DEBUG", "1"},
      {"KESTROVA_CLIENT_SECRET", "s"},
      {"KESTROVA_RUN_BROKER_TOKEN", "t"},
      {"CLAUDE_CODE_OAUTH_TOKEN", "o"},
      {"ANTHROPIC_AUTH_TOKEN", "a"},
      {"ANTHROPIC_BASE_URL", "u"},
      {"ANTHROPIC_CUSTOM_HEADERS", "h"},
      {"NOTES_TOKEN", "from-env"},
      {"PATH", "/usr/bin"},
  };
  EnvLookup lookup = [&set](const std::string& name) -> std::optional<std::string> {
    auto it = set.find(name);
    if (it == set.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> allow;
  for (const auto& [name, _] : set) {
    // PATH has a value but is not allow-listed; UNSET_VAR below is the opposite case. Neither may
    // show up in the result.
    if (name != "PATH") allow.push_back(name);
  }
  allow.push_back("UNSET_VAR");
  // NOTES_TOKEN is both in the environment and among the credentials, and the credential's value
  // wins.
  EXPECT_EQ(
      ManagedEnvironment(allow, lookup, {{"NOTES_TOKEN", "from-platform"}}),
      (std::map<std::string, std::string>{{"HOME", "/home/u"}, {"NOTES_TOKEN", "from-platform"}}));
}

struct ExecFixture : Fixture {
  // Builds a request that succeeds for a default manifest and a listed command. The fixed lookup
  // answers for two names only, so the result does not depend on the machine's environment.
  ManagedExecRequest Request(const std::string& bytes, std::vector<std::string> command) {
    return {.Installation = Def(bytes, std::string("tenant:") + kOrgA),
            .Command = std::move(command),
            .CLIVersion = "0.6.0",
            .ArtifactCacheDir = CacheDir(),
            .OrganizationID = kOrgA,
            .PublisherKeys = {pinned},
            .LookupEnv = [](const std::string& name) -> std::optional<std::string> {
              if (name == "HOME") return "/home/u";
              if (name == "KESTROVA_DEBUG") return "1";
              return std::nullopt;
            }};
  }
};

TEST(ManagedExecTest, PreparesListedCommand) {
  ExecFixture f;
  // Of the three allow-listed names, KESTROVA_DEBUG has a value but is denied and NOT_SET has
  // none, so HOME alone is left.
  ManagedExecRequest req =
      f.Request(manifestBytes({.env = {"HOME", "KESTROVA_DEBUG", "NOT_SET"}}), {"login", "--x"});
  ASSERT_OK_AND_ASSIGN(ManagedExec run, PrepareManagedExec(lib::base::Context::Background(), req));
  EXPECT_EQ(run.Args, (std::vector<std::string>{"login", "--x"}));
  EXPECT_EQ(run.Env, (std::vector<std::string>{"HOME=/home/u"}));
  EXPECT_EQ(run.Ref, kTenantRef);
  EXPECT_EQ(run.Version, "1.2.0");
  // Reading the file back shows that the path leads to the bytes whose digest the manifest
  // declares.
  EXPECT_EQ(lib::testing::ReadFile(run.Path), kExe);
}

// The cases follow the order of the checks: the command's presence, the publisher's list, then the
// credentials. Each later case passes the earlier checks.
TEST(ManagedExecTest, Refusals) {
  ExecFixture f;
  const std::string schema =
      R"({"fields":[{"name":"token","location":"env","env_var":"NOTES_TOKEN"}]})";
  struct Case {
    std::string name;
    ManifestSpec manifest;
    std::vector<std::string> command;
    ManagedCredentialSource source;
    std::string want;
  } cases[] = {
      {"no command",
       {},
       {},
       nullptr,
       "name the setup command to run, e.g. 'kestrova local-mcp exec notes -- <command>'"},
      {"other letter case",
       {.setup = {"login", "logout"}},
       {"Login"},
       nullptr,
       "notes: \"Login\" is not an allowed setup command (allowed: login, logout)"},
      {"no setup commands",
       {.setup = {}},
       {"login"},
       nullptr,
       "notes: not an allowed setup command: version 1.2.0's signed manifest lists no setup "
       "commands, so its publisher has not allowed 'kestrova local-mcp exec' for it"},
      {"credentials without a source",
       {.credentials = schema},
       {"login"},
       nullptr,
       "notes: connect first in the portal or Tellan to supply this server's credentials"},
      {"credential service outage",
       {.credentials = schema},
       {"login"},
       [](const lib::base::Context&) -> lib::base::Result<std::map<std::string, std::string>> {
         // An installation is still made during such an outage, but a setup step has to fail at
         // once and pass the service's message on.
         return lib::base::Fail("credential service unavailable");
       },
       "notes: credential service unavailable"},
      {"values that do not fit",
       {.credentials = schema},
       {"login"},
       [](const lib::base::Context&) -> lib::base::Result<std::map<std::string, std::string>> {
         // The schema asks for a field named "token", so "other" cannot fill it and the step
         // counts as not connected.
         return std::map<std::string, std::string>{{"other", "x"}};
       },
       "notes: connect first in the portal or Tellan to supply this server's credentials"},
  };
  for (const Case& c : cases) {
    ManagedExecRequest req = f.Request(manifestBytes(c.manifest), c.command);
    req.CredentialSource = c.source;
    auto got = PrepareManagedExec(lib::base::Context::Background(), req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Credentials arrive by field name and leave under the variable the schema names: "token" becomes
// NOTES_TOKEN.
TEST(ManagedExecTest, CredentialsOverAllowList) {
  ExecFixture f;
  ManagedExecRequest req = f.Request(
      manifestBytes(
          {.env = {"HOME"},
           .credentials =
               R"({"fields":[{"name":"token","location":"env","env_var":"NOTES_TOKEN"}]})"}),
      {"login"});
  // Would offer "from-env" for NOTES_TOKEN, but the manifest allow-lists only HOME, and the
  // credential is written over the looked-up values in any case.
  req.LookupEnv = [](const std::string& name) -> std::optional<std::string> {
    return name == "NOTES_TOKEN" ? "from-env" : "/home/u";
  };
  req.CredentialSource = [](const lib::base::Context&) {
    return lib::base::Result<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"token", "from-platform"}});
  };
  ASSERT_OK_AND_ASSIGN(ManagedExec run, PrepareManagedExec(lib::base::Context::Background(), req));
  EXPECT_EQ(run.Env, (std::vector<std::string>{"HOME=/home/u", "NOTES_TOKEN=from-platform"}));
}

// The manifest and its signature are good, but no publisher key is pinned. The expected text is
// the governed one, because setup steps are verified with approvals switched off.
TEST(ManagedExecTest, ApprovalNeverStandsInForAKey) {
  ExecFixture f;
  ManagedExecRequest req = f.Request(manifestBytes({}), {"login"});
  req.PublisherKeys.clear();
  std::string exe = (f.dir.Path() / "built-notes").string();
  WriteFile(exe, kExe);
  // The approval fits this installation in every part: its id, a file with the declared bytes and
  // the same manifest text. The refusal is therefore not due to an approval that does not match.
  ASSERT_OK(localapproval::Trust(localapproval::Path(), "inst-1", exe,
                                 req.Installation.Runtime.Artifact->Manifest));
  auto got = PrepareManagedExec(lib::base::Context::Background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "artifact verification failed for notes: artifact: key not pinned for this "
            "organization: key_id \"tenant:" +
                std::string(kOrgA) + "\"" + kGoverned);
}

}  // namespace
}  // namespace kestrova::gateway
