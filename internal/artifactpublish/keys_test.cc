/*
 * Exercises key ids, the key folder, host names and the property-list entry through the public
 * functions, with real files in temporary folders. Refusals are mostly table-driven and matched on
 * message text, so rewording an error in the implementation means changing the tables too. The
 * folder tests write a generated pair, then read the files directly or load them back, sometimes
 * after damaging one file.
 */
#include "internal/artifactpublish/keys.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifactpublish {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

const std::string kOrg = "8a1f3c2e-1111-4222-8333-944455556666";

// Keeps the permission bits and drops the file type. If stat fails the zeroed struct gives mode 0,
// which matches none of the expected modes.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Covers both ways an id is judged: composing it from its parts and checking a finished string.
TEST(KeysTest, KeyIDs) {
  struct Case {
    std::string org, name, want;
  } cases[] = {
      {"8A1F3C2E-1111-4222-8333-944455556666", "k", "must be a lowercase UUID"},
      {"acme", "k",
       "organization ID \"acme\" must be a lowercase UUID (the org's ID, not its slug)"},
      {kOrg, ".k", "key name \".k\" must start with a letter or digit"},
      {kOrg, "_k", "key name \"_k\" must start with a letter or digit"},
      {kOrg, std::string(57, 'n'), "is longer than 100 characters; use a shorter --name"},
  };
  for (const Case& c : cases) {
    auto got = TenantKeyID(c.org, c.name);
    ASSERT_FALSE(got) << c.name;
    // Searches for a fragment, so a table row may hold just the part of the message that tells the
    // refusals apart.
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  // 7 + 36 + 1 + 56 = 100, the longest id allowed. The 57-letter name in the table above makes 101
  // and is refused.
  ASSERT_OK_AND_ASSIGN(std::string id, TenantKeyID(kOrg, std::string(56, 'n')));
  EXPECT_EQ(id.size(), 100u);

  struct IDCase {
    std::string id;
    std::string want;  // empty: accepted
  } ids[] = {
      {"tenant:" + kOrg + ":release", ""},
      {"kestrova-mcp-2026-08", ""},
      {"tenant:" + std::string("8A1F3C2E-1111-4222-8333-944455556666") + ":release",
       "is not of the form tenant:<org-uuid>:<name>"},
      {"tenant:" + kOrg, "is not of the form tenant:<org-uuid>:<name>"},
      {"tenant:", "must be tenant:<org-uuid>:<name>, or a Kestrova key_id"},
      {"tenant::x", "must be tenant:<org-uuid>:<name>, or a Kestrova key_id"},
      {"has:colon", "must be tenant:<org-uuid>:<name>, or a Kestrova key_id"},
      {"has space", "must be tenant:<org-uuid>:<name>, or a Kestrova key_id"},
      {std::string(101, 'a'), "is longer than 100 characters"},
  };
  // A row with an empty want must pass. The rows with a tenant prefix separate two errors: a
  // readable organisation in a badly formed id, and no readable organisation at all.
  for (const IDCase& c : ids) {
    auto got = ValidateKeyID(c.id);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
  }
}

TEST(KeysTest, KeyFolderRoundTripAndModes) {
  TempDir tmp;
  // Neither level exists yet, so WriteKeyDir has to create the parent as well.
  fs::path dir = fs::path(tmp.Path()) / "nested" / "key";
  ASSERT_OK_AND_ASSIGN(KeyPair kp, GenerateKey(kOrg, "release"));
  ASSERT_OK(WriteKeyDir(dir, kp));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "ed25519.seed"), 0600u);
  EXPECT_EQ(ModeOf(dir / "ed25519.pub"), 0644u);
  EXPECT_EQ(ModeOf(dir / "key_id"), 0644u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    // Exactly one newline ends each file, which lets the contents be used as single lines.
    EXPECT_TRUE(ReadFile(e.path()).ends_with("\n"));
    EXPECT_FALSE(ReadFile(e.path()).ends_with("\n\n"));
  }
  // Three files and no more shows that the temporary seed file was removed after the link.
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(ReadFile(dir / "key_id"), "tenant:" + kOrg + ":release\n");
  ASSERT_OK_AND_ASSIGN(KeyPair back, LoadKeyDir(dir));
  EXPECT_EQ(back.KeyID, kp.KeyID);
  // Only the seed half is stored, so equal 64-byte private keys show that loading derives the same
  // public half again.
  EXPECT_EQ(back.Private, kp.Private);
  EXPECT_EQ(Fingerprint(kp.Public()), Fingerprint(back.Public()));
  EXPECT_EQ(Fingerprint(kp.Public()).size(), 8u);
}

// A second key into the same folder must never replace the first seed.
TEST(KeysTest, SecondWriteIsRefusedAndLeavesTheSeed) {
  TempDir tmp;
  std::string dir = tmp.Path();
  ASSERT_OK_AND_ASSIGN(KeyPair first, GenerateKey(kOrg, "one"));
  ASSERT_OK(WriteKeyDir(dir, first));
  std::string seed = ReadFile(dir + "/ed25519.seed");
  ASSERT_OK_AND_ASSIGN(KeyPair second, GenerateKey(kOrg, "two"));
  // The second pair is valid in itself; the call fails only because the seed name is taken.
  auto got = WriteKeyDir(dir, second);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            dir +
                "/ed25519.seed already exists; refusing to overwrite a signing key (choose "
                "another --out)");
  EXPECT_EQ(ReadFile(dir + "/ed25519.seed"), seed);
  // The key id must still be the first one, which shows that the refused call stopped before
  // writing its other two files.
  EXPECT_EQ(ReadFile(dir + "/key_id"), first.KeyID + "\n");
  // The temporary file has to go on the failing path too, not just after success.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".seed-")) << e.path();
  }
}

// Each case damages one file of a valid folder, so the expected message can come only from that
// change. The messages are compared whole here, not by fragment.
TEST(KeysTest, LoadRefusals) {
  ASSERT_OK_AND_ASSIGN(KeyPair kp, GenerateKey(kOrg, "release"));
  ASSERT_OK_AND_ASSIGN(KeyPair other, GenerateKey(kOrg, "other"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string want;  // empty: loads
  } cases[] = {
      {"no public file", [](const std::string& d) { fs::remove(d + "/ed25519.pub"); }, ""},
      {"other public key",
       [&](const std::string& d) { WriteFile(d + "/ed25519.pub", other.PublicKeyBase64() + "\n"); },
       "ed25519.pub does not match the private seed in ed25519.seed"},
      {"31-byte seed",
       [](const std::string& d) {
         // Valid base64 of the wrong length, so decoding succeeds and the size check has to refuse
         // it. 31 and 33 sit on either side of the required 32.
         WriteFile(d + "/ed25519.seed", lib::base::Base64Encode(std::string(31, 'x')));
       },
       "ed25519.seed must hold a base64-encoded 32-byte Ed25519 seed"},
      {"33-byte seed",
       [](const std::string& d) {
         WriteFile(d + "/ed25519.seed", lib::base::Base64Encode(std::string(33, 'x')));
       },
       "ed25519.seed must hold a base64-encoded 32-byte Ed25519 seed"},
      {"maker key id",
       [](const std::string& d) { WriteFile(d + "/key_id", "kestrova-mcp-2026-08\n"); },
       "key_id is not a tenant key_id (tenant:<org-uuid>:<name>)"},
      {"bad tenant id", [](const std::string& d) { WriteFile(d + "/key_id", "tenant:ACME:x\n"); },
       "key_id is not of the form tenant:<org-uuid>:<name>"},
  };
  for (const Case& c : cases) {
    // A new folder for every case keeps the changes from adding up, and it is needed because a
    // second write into one folder is refused.
    TempDir tmp;
    ASSERT_OK(WriteKeyDir(tmp.Path(), kp));
    c.change(tmp.Path());
    auto got = LoadKeyDir(tmp.Path());
    if (c.want.empty()) {
      SCOPED_TRACE(c.name);
      EXPECT_OK(got);
      // A loaded pair carries no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(KeysTest, HostsAndDict) {
  EXPECT_EQ(NormalizeAllowedHost("Downloads.Example.COM").value(), "downloads.example.com");
  // The pattern restricts only the first character of a label, so a hyphen at the end of one is
  // accepted.
  EXPECT_EQ(NormalizeAllowedHost("a-.b").value(), "a-.b");
  // Covers a scheme, a port, a path, a trailing dot, an empty label, an empty host and a leading
  // hyphen.
  for (const char* bad : {"https://a.example", "a.example:443", "a.example/x", "a.example.",
                          "a..example", "", "-a.example"}) {
    auto got = NormalizeAllowedHost(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().ends_with(
        "must be a bare hostname (no scheme, port or path), e.g. artifacts.example.com"));
  }
  // PublisherKeyDict only encodes these bytes, so they need not form a real public key.
  std::string pub(32, '\x01');
  EXPECT_EQ(
      PublisherKeyDict("tenant:a&b", pub, {"a.example", "b.example", "c.example"}),
      "<dict>\n"
      "  <key>key_id</key><string>tenant:a&amp;b</string>\n"
      "  <key>public_key</key><string>" +
          lib::base::Base64Encode(pub) +
          "</string>\n"
          "  <key>allowed_hosts</key><array><string>a.example</string><string>b.example</string>"
          "<string>c.example</string></array>\n"
          "</dict>");
  EXPECT_NE(PublisherKeyDict("k", pub, {}).find("<array></array>"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::artifactpublish
