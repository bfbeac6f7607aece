/*
 * Checks the status records in two ways: Suffix and Line on records built by hand, and Describe
 * and DescribeLocal on manifests signed during the test. Fixture supplies a fresh key, two trust
 * sources and a temporary folder, and its Sign and Opts methods produce the inputs that
 * DescribeLocal verifies. The tests then vary one thing at a time, such as the key ID, the host, a
 * minimum version or a file on disk, and compare the resulting state and text. The verification
 * tests count on the platform calls reporting darwin/amd64.
 */
#include "internal/serverstatus/serverstatus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "internal/artifact/download.h"
#include "internal/localapproval/store.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::serverstatus {
namespace {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// Goes into the manifest as "ref" and is also passed as the runtime reference, so the two agree in
// these tests.
constexpr char kRef[] = "com.kestrova.mcp.notes";
// Stands for the executable. Its 18 characters are what the manifest digest covers and what is
// written to disk; the array has one more byte for the terminating null, hence sizeof(kExe) - 1
// below.
constexpr char kExe[] = "notes-server-bytes";

// The defaults pass verification with Fixture: 0.5.0 is below the running 0.6.0, and the host is
// in AllowedHosts for both keys. A test overrides the one argument whose failure it wants to see.
std::string manifestBytes(const std::string& min_cli = "0.5.0",
                          const std::string& platform = "darwin/amd64",
                          const std::string& host = "dl.example.com") {
  // Braces holding pairs that start with a string become JSON objects, so "platforms" is an object
  // with a single key. The two empty lists are written as array() to come out as [].
  return json::OrderedValue{{"schema", 1},
                            {"ref", kRef},
                            {"version", "1.2.0"},
                            {"transport", {{"type", "stdio"}}},
                            {"platforms",
                             {{platform,
                               {{"download_url", "https://" + host + "/notes"},
                                {"sha256", lib::base::HexEncode(lib::crypto::Sha256(kExe))},
                                {"size_bytes", sizeof(kExe) - 1},
                                {"executable", "notes"}}}}},
                            {"args_template", json::OrderedValue::array()},
                            {"env_allowlist", json::OrderedValue::array()},
                            {"minimum_cli_version", min_cli}}
      .dump();
}

// One key pair is registered under two IDs, one built in and one for a tenant. A signature made by
// Sign therefore matches whichever ID is named, and changing the ID alone decides whether the key
// is known, unknown or not pinned.
struct Fixture {
  TempDir dir;
  // Must stay above the two trust sources, whose initialisers read key.public_key.
  lib::crypto::Ed25519KeyPair key = lib::crypto::GenerateEd25519Key().value();
  artifact::StaticTrustSource builtin{
      {{"kestrova-test",
        artifact::TrustedKey{.PublicKey = key.public_key, .AllowedHosts = {"dl.example.com"}}}}};
  artifact::StaticTrustSource managed{
      {{"tenant:org-1",
        artifact::TrustedKey{.PublicKey = key.public_key, .AllowedHosts = {"dl.example.com"}}}}};

  // The signature covers the raw JSON bytes, and the encoding to Base64 comes afterwards. The key
  // ID is stored as given, so a test can name one that no trust source holds.
  cache::SignedArtifact Sign(const std::string& bytes,
                             const std::string& key_id = "kestrova-test") {
    return {
        .KeyID = key_id,
        .Manifest = lib::base::Base64Encode(bytes),
        .Signature = lib::base::Base64Encode(lib::crypto::Ed25519Sign(key.seed, bytes).value())};
  }
  // The result points into this fixture and must not outlive it. No file is created here: the
  // cache and the approvals file are missing until a test writes them.
  Options Opts() {
    return {.CacheDir = (dir.Path() / "cache").string(),
            .Builtin = &builtin,
            .Managed = &managed,
            .CLIVersion = "0.6.0",
            .ApprovalsPath = (dir.Path() / "local-mcp-approvals.json").string()};
  }
  // Rebuilds the place where the cache expects the executable: a folder derived from the digest,
  // then "notes", which has to equal "executable" in the manifest.
  std::string CachedPath() {
    return artifact::ArtifactDir(Opts().CacheDir, lib::base::HexEncode(lib::crypto::Sha256(kExe))) +
           "/notes";
  }
};

TEST(ServerStatusTest, SuffixForEveryState) {
  // The records are built by hand, so no signing or disk access is involved. The stale case sets a
  // path that its text must not show.
  struct Case {
    Local local;
    std::string want;
  } cases[] = {
      {{.State = LocalState::kDownloaded, .Version = "1.2.0"}, " (v1.2.0 verified, downloaded)"},
      {{.State = LocalState::kNotDownloaded, .Version = "1.2.0"},
       " (v1.2.0 verified, not downloaded)"},
      {{.State = LocalState::kLocalApproval, .Version = "1.2.0", .ApprovalDigest = "0123456789ab"},
       " (v1.2.0 trusted by local approval on this machine, 0123456789ab; ignored in governed "
       "sessions such as Tellan and kestrova run)"},
      {{.State = LocalState::kLocalApprovalStale, .ApprovalPath = "/opt/notes"},
       " (local approval on this machine no longer matches; re-run 'kestrova local-mcp trust')"},
      {{.State = LocalState::kLocalApprovalBinaryChanged, .ApprovalPath = "/opt/notes"},
       " (approved binary at /opt/notes is missing or was rebuilt; re-run 'kestrova local-mcp "
       "trust')"},
      {{.State = LocalState::kFailed, .Reason = Reason::kInvalid, .Detail = "bad"},
       " (failed: bad)"},
  };
  for (const Case& c : cases) {
    // The state name identifies the failing row.
    EXPECT_EQ(c.local.Suffix(), c.want) << LocalStateName(c.local.State);
  }
}

TEST(ServerStatusTest, LineLayout) {
  // Covers padding and overflow. "github" and "remote" are filled up to 20 and 12 columns, while
  // the slug of 23 and the kind of 17 characters are printed whole with one space after them. For
  // the ages, 125 is 2 * 60 + 5 and gives 2m5s, and 3725 is one hour more and gives 1h2m5s. An age
  // of 0 still prints as "0s".
  struct Case {
    Server server;
    std::string want;
  } cases[] = {
      {{.Slug = "github", .Kind = "remote", .Tools = 1},
       "  github               remote       1 tools\n"},
      {{.Slug = "a-very-long-server-slug", .Kind = "managed_local_mcp", .Tools = 3},
       "  a-very-long-server-slug managed_local_mcp 3 tools\n"},
      {{.Slug = "jira",
        .Kind = "remote",
        .Tools = 12,
        .ToolsFromCache = true,
        .ToolsCachedAgeSeconds = 125},
       "  jira                 remote       12 tools (cached 2m5s ago)\n"},
      {{.Slug = "jira",
        .Kind = "remote",
        .Tools = 12,
        .ToolsFromCache = true,
        .ToolsCachedAgeSeconds = 3725},
       "  jira                 remote       12 tools (cached 1h2m5s ago)\n"},
      {{.Slug = "jira", .Kind = "remote", .Tools = 2, .ToolsFromCache = true},
       "  jira                 remote       2 tools (cached 0s ago)\n"},
      {{.Slug = "notes",
        .Kind = "managed_local_mcp",
        .Tools = 0,
        .Local = Local{.State = LocalState::kNotDownloaded, .Version = "1.2.0"}},
       "  notes                managed_local_mcp 0 tools (v1.2.0 verified, not downloaded)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.server.Line(), c.want);
}

TEST(ServerStatusTest, RemoteToolCountFromCache) {
  TempDir dir;
  // The cache keeps working against this clock, so it is declared first and outlives the cache.
  lib::testing::FakeClock clock;
  cache::ConfigBundle bundle{.Servers = {
                                 {.Runtime = {.Kind = "remote"}, .Slug = "jira", .Name = "Jira"},
                                 {.Runtime = {.Kind = "remote"}, .Slug = "wiki", .Name = "Wiki"},
                                 {.Runtime = {.Kind = "embedded"},
                                  .Slug = "fs",
                                  .Name = "Files",
                                  .Tools = {{.Name = "read_file"}}},
                             }};
  // The cache is bound to the same bundle that Describe is given below.
  cache::ToolCache tools =
      cache::NewToolCache(dir.Path().string(), std::chrono::minutes(15), &clock).ForBundle(bundle);
  // Twelve blank definitions, named t0 to t11 by the loop; the status uses just their number.
  std::vector<cache::ToolDef> twelve(12);
  for (int i = 0; i < 12; ++i) twelve[i].Name = "t" + std::to_string(i);
  ASSERT_OK(tools.Put("jira", twelve));
  // 125.9 seconds, far below the 15 minutes given to the cache. The fraction shows that the age is
  // cut and not rounded: rounding would give 126 and print 2m6s.
  clock.Advance(std::chrono::milliseconds(125900));

  // The trust sources can stay null because no server here is a managed package.
  auto servers = Describe(bundle, {.Tools = &tools});
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].Line(), "  jira                 remote       12 tools (cached 2m5s ago)\n");
  // Nothing was stored for "wiki", so it shows a plain zero with no cache age.
  EXPECT_EQ(servers[1].Line(), "  wiki                 remote       0 tools\n");
  EXPECT_EQ(servers[2].Line(), "  fs                   embedded     1 tools\n");
  // An embedded server takes its count from the bundle and gets no Local.
  EXPECT_FALSE(servers[2].Local);
  ASSERT_OK_AND_ASSIGN(std::string json, ListJSON(servers));
  // Compared as text, which fixes the key order, the two-space indent and the absence of the
  // optional keys for "wiki" and "fs".
  EXPECT_EQ(json, R"({
  "servers": [
    {
      "slug": "jira",
      "name": "Jira",
      "kind": "remote",
      "tools": 12,
      "tools_from_cache": true,
      "tools_cached_age_seconds": 125
    },
    {
      "slug": "wiki",
      "name": "Wiki",
      "kind": "remote",
      "tools": 0
    },
    {
      "slug": "fs",
      "name": "Files",
      "kind": "embedded",
      "tools": 1
    }
  ]
})");
}

TEST(ServerStatusTest, VerifiedPackageDownloadState) {
  Fixture f;
  // The same signed package serves all three checks; what changes between them is the file in the
  // cache folder.
  cache::SignedArtifact a = f.Sign(manifestBytes());
  // Nothing has been written yet. Both minimums, 0.1.0 from the runtime and 0.5.0 from the
  // manifest, are met by 0.6.0.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", a, "inst-1", f.Opts()),
            (Local{.State = LocalState::kNotDownloaded, .Version = "1.2.0"}));

  fs::create_directories(fs::path(f.CachedPath()).parent_path());
  WriteFile(f.CachedPath(), kExe);
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", a, "inst-1", f.Opts()),
            (Local{.State = LocalState::kDownloaded, .Version = "1.2.0"}));

  // A damaged cached file is not counted as downloaded.
  WriteFile(f.CachedPath(), std::string(kExe) + "x");
  // The file now has 19 bytes where the manifest states 18, and its digest differs as well.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", a, "inst-1", f.Opts()).State, LocalState::kNotDownloaded);
}

TEST(ServerStatusTest, VerificationFailures) {
  Fixture f;
  std::string bytes = manifestBytes();
  cache::SignedArtifact flipped = f.Sign(bytes);
  {
    std::string raw = lib::base::Base64Decode(flipped.Signature).value();
    // Flips one bit and keeps the length, so the signature still decodes and the failure comes
    // from the check itself.
    raw[5] ^= 0x01;
    flipped.Signature = lib::base::Base64Encode(raw);
  }
  // The rows differ in the one input that should fail. The linux/arm64 row is validly signed and
  // passes verification; it fails later, when no entry matches this host, which is why its text
  // names darwin/amd64.
  struct Case {
    std::string name;
    cache::SignedArtifact artifact;
    std::string min_cli = "0.1.0";
    Reason reason;
    std::string detail;
  } cases[] = {
      {"unknown key", f.Sign(bytes, "kestrova-other"), "0.1.0", Reason::kUnrecognizedKey,
       "signed by a Kestrova key this CLI doesn't know — update Kestrova to use this server"},
      {"tenant key not pinned", f.Sign(bytes, "tenant:org-2"), "0.1.0", Reason::kKeyNotPinned,
       "key not pinned for this organization"},
      {"host not allowed", f.Sign(manifestBytes("0.5.0", "darwin/amd64", "evil.example.com")),
       "0.1.0", Reason::kHostNotAllowed, "host not allowed for key"},
      {"flipped signature", flipped, "0.1.0", Reason::kSignatureInvalid,
       "artifact: signature invalid"},
      {"no build for this system", f.Sign(manifestBytes("0.5.0", "linux/arm64")), "0.1.0",
       Reason::kNoBuildForPlatform, "no build for darwin/amd64"},
      {"garbage manifest",
       {.KeyID = "kestrova-test", .Manifest = "!!", .Signature = "AA=="},
       "0.1.0",
       Reason::kInvalid,
       ""},
  };
  for (const Case& c : cases) {
    Local got = DescribeLocal(kRef, c.min_cli, c.artifact, "inst-1", f.Opts());
    EXPECT_EQ(got.State, LocalState::kFailed) << c.name;
    // Names are compared instead of enumerators, so a mismatch prints readable words.
    EXPECT_EQ(ReasonName(got.Reason), ReasonName(c.reason)) << c.name;
    // An empty detail in the table means that the exact wording is left open, but some message
    // must be there.
    if (c.detail.empty()) {
      EXPECT_FALSE(got.Detail.empty()) << c.name;
    } else {
      EXPECT_EQ(got.Detail, c.detail) << c.name;
    }
    EXPECT_EQ(got.Suffix(), " (failed: " + got.Detail + ")") << c.name;
  }
}

TEST(ServerStatusTest, CLITooOld) {
  Fixture f;
  // Two minimums apply, and each row breaks one of them. In the first, the manifest asks for 0.9.0
  // while the runtime is content with 0.1.0; in the second, the manifest's 0.5.0 is met but the
  // runtime asks for 0.7.0. The messages differ in their first word, which tells the two apart.
  struct Case {
    std::string manifest_min, runtime_min, detail, required;
  } cases[] = {
      {"0.9.0", "0.1.0", "artifact requires CLI 0.9.0 (running 0.6.0)", "0.9.0"},
      {"0.5.0", "0.7.0", "requires CLI 0.7.0 (running 0.6.0)", "0.7.0"},
  };
  for (const Case& c : cases) {
    Local got = DescribeLocal(kRef, c.runtime_min, f.Sign(manifestBytes(c.manifest_min)), "inst-1",
                              f.Opts());
    // Comparing the whole record also checks that Version stays empty.
    EXPECT_EQ(got, (Local{.State = LocalState::kFailed,
                          .Reason = Reason::kCLITooOld,
                          .Detail = c.detail,
                          .RequiredCLI = c.required,
                          .RunningCLI = "0.6.0"}));
    EXPECT_EQ(got.Suffix(), " (failed: " + c.detail + ")");
    auto json = got.ToJSON();
    EXPECT_EQ(json["required_cli"], c.required);
    EXPECT_EQ(json["running_cli"], "0.6.0");
    // The empty version is left out of the JSON altogether.
    EXPECT_FALSE(json.contains("version"));
  }
}

// The steps share one approvals file and one executable, so their order matters: the executable is
// overwritten after the stale check, and the approvals file last.
TEST(ServerStatusTest, LocalApprovals) {
  Fixture f;
  std::string exe = (f.dir.Path() / "built-notes").string();
  WriteFile(exe, kExe);
  // The signature itself is good, but no trust source holds this key ID, so verification stops at
  // an unrecognised key.
  cache::SignedArtifact unknown = f.Sign(manifestBytes(), "kestrova-other");
  Options opts = f.Opts();

  // Without an approval the unknown key is reported as such.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unknown, "inst-1", opts).Reason, Reason::kUnrecognizedKey);

  // Approves this executable for inst-1 together with this exact manifest. The expectations below
  // use approval.Path, the path as Trust recorded it.
  ASSERT_OK_AND_ASSIGN(auto approval,
                       localapproval::Trust(opts.ApprovalsPath, "inst-1", exe, unknown.Manifest));
  Local got = DescribeLocal(kRef, "0.1.0", unknown, "inst-1", opts);
  EXPECT_EQ(got, (Local{.State = LocalState::kLocalApproval,
                        .Version = "1.2.0",
                        .ApprovalPath = approval.Path,
                        .ApprovalDigest = approval.SHA256.substr(0, 12)}));
  // Guards the line above: substr would also accept a digest shorter than 12 characters.
  EXPECT_EQ(got.ApprovalDigest.size(), 12u);

  // Another installation's approval, or no approvals file, does not count.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unknown, "inst-2", opts).Reason, Reason::kUnrecognizedKey);
  // A copy, because the later checks still need the path in opts.
  Options no_file = opts;
  no_file.ApprovalsPath.clear();
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unknown, "inst-1", no_file).Reason,
            Reason::kUnrecognizedKey);

  // A tenant key that is not pinned also honours the approval.
  cache::SignedArtifact unpinned = f.Sign(manifestBytes(), "tenant:org-2");
  // Stored under inst-3, so that the inst-1 approval stays as it was for the checks that follow.
  ASSERT_OK(localapproval::Trust(opts.ApprovalsPath, "inst-3", exe, unpinned.Manifest));
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unpinned, "inst-3", opts).State,
            LocalState::kLocalApproval);

  // A different manifest than the one approved: stale.
  cache::SignedArtifact resynced = f.Sign(manifestBytes("0.4.0"), "kestrova-other");
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", resynced, "inst-1", opts),
            (Local{.State = LocalState::kLocalApprovalStale,
                   .Version = "1.2.0",
                   .ApprovalPath = approval.Path}));

  // The approved file rebuilt: binary changed.
  WriteFile(exe, "rebuilt");
  // The manifest still matches the approval, so the check gets as far as hashing the file and
  // finds other contents.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unknown, "inst-1", opts),
            (Local{.State = LocalState::kLocalApprovalBinaryChanged,
                   .Version = "1.2.0",
                   .ApprovalPath = approval.Path}));

  // An unreadable approvals file is no approval.
  WriteFile(opts.ApprovalsPath, "{not json");
  // The lookup fails on the broken file, and the result is the same as before any approval was
  // made.
  EXPECT_EQ(DescribeLocal(kRef, "0.1.0", unknown, "inst-1", opts).Reason, Reason::kUnrecognizedKey);
}

TEST(ServerStatusTest, DescribeManagedPackageInBundle) {
  Fixture f;
  // The first package is signed under an unknown key ID and has no approval; the second has no
  // artifact at all.
  cache::ConfigBundle bundle{
      .Servers = {
          {.Runtime = {.Kind = "managed_local_mcp",
                       .Ref = kRef,
                       .MinimumCLIVersion = "0.1.0",
                       .Artifact = f.Sign(manifestBytes(), "kestrova-other")},
           .ID = "inst-1",
           .Slug = "notes",
           .Name = "Notes"},
          {.Runtime = {.Kind = "managed_local_mcp", .Ref = kRef}, .Slug = "bare", .Name = "Bare"},
      }};
  auto servers = Describe(bundle, f.Opts());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(
      servers[0].Line(),
      "  notes                managed_local_mcp 0 tools (failed: signed by a Kestrova key this "
      "CLI doesn't know — update Kestrova to use this server)\n");
  // With no artifact there is nothing to verify, so no local state is reported.
  EXPECT_FALSE(servers[1].Local);
  ASSERT_OK_AND_ASSIGN(std::string json, ListJSON({servers[0]}));
  // Both sides are parsed, so key order and spacing don't count, but an extra key such as
  // "version" would make them differ.
  EXPECT_EQ(json::Value::parse(json)["servers"][0]["local"],
            json::Value::parse(R"({"state":"failed","reason":"unrecognized_key",
              "detail":"signed by a Kestrova key this CLI doesn't know — update Kestrova to use this server"})"));
}

// 16 characters are cut to 12, and a shorter input comes back whole.
TEST(ServerStatusTest, ShortDigest) {
  EXPECT_EQ(ShortDigest("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(ShortDigest("abc"), "abc");
}

}  // namespace
}  // namespace kestrova::serverstatus
