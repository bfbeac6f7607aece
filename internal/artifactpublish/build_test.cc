/*
 * Exercises the publishing side end to end on small temporary files: building a manifest, signing
 * it in one step or two, and loading a tools file. BuildTest supplies two executables and a valid
 * spec, and each test changes only what it is about. Error texts are compared in whole or in part,
 * so rewording a message in build.cc means changing it here too. Keys for signing are generated
 * during the run, so signatures are checked by verifying them and not against fixed values.
 */
#include "internal/artifactpublish/build.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifactpublish {
namespace {

using lib::testing::TempDir;
using lib::testing::WriteFile;

// Has the UUID form that organization ids need, and is used for the specs, the generated key and
// the tenant key id alike.
const std::string kOrg = "8a1f3c2e-1111-4222-8333-944455556666";

class BuildTest : public ::testing::Test {
 protected:
  // The contents differ in length, 10 and 11 bytes, so swapped sizes would show up. The space in
  // "my server" makes the URL escaping visible.
  void SetUp() override {
    WriteFile(dir_.Path() / "arm" / "my server", "arm binary");
    WriteFile(dir_.Path() / "x86" / "server", "x86 binary!");
  }
  // Returns a fresh valid spec on each call, so a test can alter its copy freely. The platforms
  // are listed arm64 first, but the map hands them out with amd64 first.
  ManifestSpec Spec() const {
    return ManifestSpec{
        .OrgID = kOrg,
        .RefName = "notes",
        .Version = "1.2.3",
        .URLTemplate = "https://dl.example.com/{version}/{platform}/{executable}",
        .Binaries = {{"darwin/arm64", (dir_.Path() / "arm" / "my server").string()},
                     {"darwin/amd64", (dir_.Path() / "x86" / "server").string()}},
        .MinimumCLIVersion = "0.1.185",
    };
  }
  TempDir dir_;
};

// Pins the whole encoding: field order, sorted platforms, empty lists written as [], and the
// organization in the ref. In the URL the platform is joined by a dash and the file name is
// escaped, while "executable" keeps the plain name.
TEST_F(BuildTest, BuildsTheExactBytes) {
  ASSERT_OK_AND_ASSIGN(std::string bytes, BuildManifest(Spec()));
  std::string sha_x86 = lib::base::HexEncode(lib::crypto::Sha256("x86 binary!"));
  std::string sha_arm = lib::base::HexEncode(lib::crypto::Sha256("arm binary"));
  EXPECT_EQ(
      bytes,
      R"({"schema":1,"ref":"com.kestrova.tenant.)" + kOrg +
          R"(.notes","version":"1.2.3","transport":{"type":"stdio"},"platforms":{)"
          R"("darwin/amd64":{"download_url":"https://dl.example.com/1.2.3/darwin-amd64/server","sha256":")" +
          sha_x86 +
          R"(","size_bytes":11,"executable":"server"},)"
          R"("darwin/arm64":{"download_url":"https://dl.example.com/1.2.3/darwin-arm64/my%20server","sha256":")" +
          sha_arm +
          R"(","size_bytes":10,"executable":"my server"}},"args_template":[],"env_allowlist":[],)"
          R"("minimum_cli_version":"0.1.185"})");
  // Same inputs, same bytes.
  EXPECT_EQ(BuildManifest(Spec()).value(), bytes);
}

// Each case breaks one rule of an otherwise valid spec, so the expected message can come only from
// that rule. `want` is searched for as a substring, which lets a case give just the telling part.
TEST_F(BuildTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ManifestSpec&)> change;
    std::string want;
  } cases[] = {
      {"same url", [](ManifestSpec& s) { s.URLTemplate = "https://dl.example.com/{version}/x"; },
       "platforms darwin/amd64 and darwin/arm64 both download from https://dl.example.com/1.2.3/x; "
       "include {platform} (or {os}/{arch}) in --url-template"},
      {"capital placeholder",
       [](ManifestSpec& s) { s.URLTemplate = "https://dl.example.com/{Version}"; },
       "--url-template: unknown placeholder {Version} (use {version}, {platform}, {os}, {arch}, "
       "{executable})"},
      {"empty braces",
       [](ManifestSpec& s) { s.URLTemplate = "https://dl.example.com/{}/{platform}"; },
       "--url-template: unknown placeholder {}"},
      {"plain http", [](ManifestSpec& s) { s.URLTemplate = "http://dl.example.com/{platform}"; },
       "--url-template must expand to an https URL, got \"http://dl.example.com/darwin-amd64\""},
      {"upper host", [](ManifestSpec& s) { s.URLTemplate = "https://DL.example.com/{platform}"; },
       "--url-template host \"DL.example.com\" must be lowercase"},
      {"folder", [&](ManifestSpec& s) { s.Binaries["darwin/amd64"] = dir_.Path() / "x86"; },
       "darwin/amd64: " + (dir_.Path() / "x86").string() + " is not a regular file"},
      {"no binaries", [](ManifestSpec& s) { s.Binaries.clear(); },
       "at least one <platform>=<binary> is required"},
      {"schema below",
       [](ManifestSpec& s) {
         s.CredentialSchema = artifact::ParseCredentialSchema(
                                  R"({"fields":[{"name":"k","location":"env","env_var":"K"}]})")
                                  .value();
         // One patch step under the 0.1.228 that a credential schema needs.
         s.MinimumCLIVersion = "0.1.227";
       },
       "a credential schema needs minimum CLI version 0.1.228 or later (got \"0.1.227\")"},
      {"setup below",
       [](ManifestSpec& s) {
         s.SetupCommands = {"init"};
         // One patch step under the 0.1.281 that setup commands need.
         s.MinimumCLIVersion = "0.1.280";
       },
       "setup commands need a minimum CLI version of at least 0.1.281 (got 0.1.280); CLIs older "
       "than that reject the manifest"},
      {"setup empty minimum",
       [](ManifestSpec& s) {
         s.SetupCommands = {"init"};
         s.MinimumCLIVersion = "";
       },
       "setup commands need a minimum CLI version of at least 0.1.281 (got )"},
      {"bad org", [](ManifestSpec& s) { s.OrgID = "Acme"; }, "organization ID \"Acme\" must be"},
      {"bad version", [](ManifestSpec& s) { s.Version = "v1"; },
       "invalid artifact manifest version"},
  };
  for (const Case& c : cases) {
    ManifestSpec s = Spec();
    c.change(s);
    auto got = BuildManifest(s);
    // Must be an ASSERT, because the next line reads the error and there is none when the build
    // succeeds.
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
  // The other side of the limit: exactly 0.1.281 is accepted, so the comparison is "at least" and
  // not "greater than".
  ManifestSpec at = Spec();
  at.SetupCommands = {"init"};
  at.MinimumCLIVersion = "0.1.281";
  EXPECT_OK(BuildManifest(at));
  // An uppercase scheme is accepted and kept as written.
  at.URLTemplate = "HTTPS://dl.example.com/{platform}";
  ASSERT_OK_AND_ASSIGN(std::string bytes, BuildManifest(at));
  EXPECT_NE(bytes.find("HTTPS://dl.example.com/darwin-amd64"), std::string::npos);
}

// Nothing ever writes to this pipe, so a blocking open for reading would hang the test instead of
// failing it.
TEST_F(BuildTest, FIFOIsRefusedWithoutBlocking) {
  std::string fifo = (dir_.Path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ManifestSpec s = Spec();
  s.Binaries = {{"darwin/amd64", fifo}};
  auto got = BuildManifest(s);
  ASSERT_FALSE(got);
  // Compared in full to pin the platform prefix together with the message from HashFile.
  EXPECT_EQ(got.error().Message(), "darwin/amd64: " + fifo + " is not a regular file");
}

// Covers both accepted spellings and the ways an argument is refused: nothing before the '=',
// nothing after it, a second dash, and no arch at all.
TEST(ParsePlatformBinaryTest, Forms) {
  EXPECT_EQ(ParsePlatformBinary("darwin-arm64=dist/x").value(),
            (std::pair<std::string, std::string>{"darwin/arm64", "dist/x"}));
  // The split happens at the first '=', and the rest belongs to the path.
  EXPECT_EQ(ParsePlatformBinary("linux/amd64=a=b").value().second, "a=b");
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"=dist/x", "\"=dist/x\" must be <os>/<arch>=<binary>, e.g. darwin/arm64=dist/server"},
      {"darwin/arm64=", "\"darwin/arm64=\" must be <os>/<arch>=<binary>"},
      {"linux-x86-64=x", "\"linux-x86-64=x\": platform must be <os>/<arch>, e.g. darwin/arm64"},
      {"darwin=a=b", "\"darwin=a=b\": platform must be <os>/<arch>"},
  };
  for (const Case& c : cases) {
    auto got = ParsePlatformBinary(c.arg);
    ASSERT_FALSE(got) << c.arg;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

// Adds nothing to BuildTest; it reuses the files and Spec() under a suite name of its own.
class SignTest : public BuildTest {};

TEST_F(SignTest, SignVerifiesAndBindsTheOrganisation) {
  ASSERT_OK_AND_ASSIGN(std::string bytes, BuildManifest(Spec()));
  ASSERT_OK_AND_ASSIGN(KeyPair kp, GenerateKey(kOrg, "release"));
  ASSERT_OK_AND_ASSIGN(Envelope env, Sign(kp, kOrg, bytes));
  EXPECT_EQ(env.KeyID, kp.KeyID);
  EXPECT_EQ(lib::base::Base64Decode(env.Manifest).value(), bytes);
  // Verifies again from outside with the host named explicitly, whereas Sign takes the hosts from
  // the manifest it is signing.
  EXPECT_OK(
      VerifyEnvelope(env.KeyID, env.Manifest, env.Signature, kp.Public(), {"dl.example.com"}));
  // Compares the dumped text rather than a parsed value, because the order of the three fields is
  // part of the format.
  EXPECT_EQ(env.ToJSON().dump(), R"({"key_id":")" + kp.KeyID + R"(","manifest":")" + env.Manifest +
                                     R"(","signature":")" + env.Signature + R"("})");

  // Here the key and the manifest agree and only the `org` argument differs, so the error comes
  // from comparing the key id with it.
  const std::string other_org = "00000000-1111-4222-8333-944455556666";
  auto got = Sign(kp, other_org, bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "key_id \"" + kp.KeyID + "\" belongs to organization " + kOrg + ", not " + other_org);
  // The reverse case: key and argument agree, but the manifest was built for the other
  // organization, so the check on the ref refuses it.
  ManifestSpec elsewhere = Spec();
  elsewhere.OrgID = other_org;
  ASSERT_OK_AND_ASSIGN(std::string other_bytes, BuildManifest(elsewhere));
  got = Sign(kp, kOrg, other_bytes);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("is not under organization " + kOrg), std::string::npos);
}

// Plays both sides of the flow with an outside signer: emit the envelope unsigned, sign the raw
// bytes separately, read the signature back, choose the verifying key and attach. Wrong
// combinations are tried along the way.
TEST_F(SignTest, TwoStepFlow) {
  ManifestSpec maker = Spec();
  maker.OrgID = "";
  ASSERT_OK_AND_ASSIGN(std::string bytes, BuildManifest(maker));
  // A Kestrova key signs only com.kestrova.mcp. refs, without an organisation.
  ASSERT_OK_AND_ASSIGN(Envelope unsigned_env, EmitUnsigned("kestrova-mcp-2027-01", "", bytes));
  EXPECT_EQ(unsigned_env.Signature, "");
  // Same key and same bytes as above; naming an organization is enough for a refusal.
  EXPECT_FALSE(EmitUnsigned("kestrova-mcp-2027-01", kOrg, bytes));
  // The opposite mismatch: no organization is named, but the ref inside the manifest is a tenant
  // one.
  ASSERT_OK_AND_ASSIGN(std::string tenant_bytes, BuildManifest(Spec()));
  EXPECT_EQ(
      EmitUnsigned("kestrova-mcp-2027-01", "", tenant_bytes).error().Message(),
      "manifest ref \"com.kestrova.tenant." + kOrg + ".notes\" is not under com.kestrova.mcp.");

  // Stands for the outside signer, which sees only the manifest bytes.
  auto key = lib::crypto::GenerateEd25519Key().value();
  std::string sig = lib::crypto::Ed25519Sign(key.seed, bytes).value();
  EXPECT_EQ(ParseSignature(sig).value(), sig);
  // The trailing newline is the usual end of a text file and is trimmed before decoding.
  EXPECT_EQ(ParseSignature(lib::base::Base64Encode(sig) + "\n").value(), sig);
  // Dropping one byte leaves 63, which is neither a raw signature nor base64 of one. The message
  // counts the input as received.
  EXPECT_EQ(ParseSignature(sig.substr(1)).error().Message(),
            "signature must be 64 raw bytes or base64 of 64 bytes (got 63 bytes)");

  // Not compiled in: verified against the given key and the maker's hosts.
  ASSERT_OK_AND_ASSIGN(
      VerifyKey vk, ResolveVerifyKey("kestrova-mcp-2027-01", nullptr,
                                     lib::base::Base64Encode(key.public_key), {"dl.example.com"}));
  // The host passed in has no effect here, because a Kestrova id that is not compiled in gets the
  // default hosts.
  EXPECT_EQ(vk.AllowedHosts, artifact::DefaultArtifactHosts());
  auto attached =
      AttachSignature("kestrova-mcp-2027-01", "", bytes, sig, key.public_key, {"dl.example.com"});
  // Succeeds because AttachSignature takes its hosts from the argument, here the one the manifest
  // downloads from.
  ASSERT_OK(attached);
  // A signature over the base64 text instead of the bytes.
  std::string over_text =
      lib::crypto::Ed25519Sign(key.seed, lib::base::Base64Encode(bytes)).value();
  auto bad = AttachSignature("kestrova-mcp-2027-01", "", bytes, over_text, key.public_key,
                             {"dl.example.com"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "signature does not verify over these manifest bytes for kestrova-mcp-2027-01: "));
  // Hosts outside the allowed set yield no envelope.
  EXPECT_FALSE(AttachSignature("kestrova-mcp-2027-01", "", bytes, sig, key.public_key,
                               {"other.example.com"}));

  // A tenant id has no compiled key to fall back on, so leaving out the public key is an error
  // even before hosts matter.
  const std::string tenant_id = "tenant:" + kOrg + ":ci";
  EXPECT_NE(
      ResolveVerifyKey(tenant_id, nullptr, "", {}).error().Message().find("has no compiled key"),
      std::string::npos);
  ASSERT_OK_AND_ASSIGN(VerifyKey tk,
                       ResolveVerifyKey(tenant_id, nullptr, lib::base::Base64Encode(key.public_key),
                                        {"dl.example.com"}));
  // For a tenant key the caller's hosts are used as given, unlike the Kestrova case above.
  EXPECT_EQ(tk.AllowedHosts, (std::set<std::string>{"dl.example.com"}));
  // The id is a compiled one but the key was generated a moment ago, so the two cannot match and
  // the call must fail instead of choosing either.
  auto builtin = artifact::KestrovaKeys("prod");
  auto mismatch = ResolveVerifyKey(std::string(artifact::kPrimaryKeyID), builtin.get(),
                                   lib::base::Base64Encode(key.public_key), {});
  EXPECT_EQ(mismatch.error().Message(),
            "--public-key does not match the compiled key for \"kestrova-mcp-2026-08\"");
  auto unknown = ResolveVerifyKey("kestrova-mcp-2030-01", builtin.get(), "", {});
  // Checked by identity rather than by text, which works because ResolveVerifyKey attaches the
  // sentinel as a cause.
  EXPECT_TRUE(unknown.error().Is(artifact::ErrUnrecognizedSigningKey));
}

// The first "a" is fine and each of the other three breaks a different rule, giving three lines in
// list order.
TEST(ToolsTest, ValidateAndLoad) {
  std::vector<Tool> tools = {
      {.Name = "a"}, {.Name = "a"}, {.Name = "b_with_confirmation"}, {.Name = ""}};
  EXPECT_EQ(ValidateTools(tools).error().Message(),
            "duplicate tool name \"a\"\n"
            "tool name \"b_with_confirmation\" must not end in _with_confirmation\n"
            "tool name \"\" must be 1-128 characters of letters, digits, '_', '.' or '-'");
  TempDir dir;
  WriteFile(
      dir.Path() / "t.json",
      R"([{"name":"list","description":"d"},{"name":"get","input_schema":{"type":"object"}}])");
  ASSERT_OK_AND_ASSIGN(LoadedTools loaded, LoadToolsFile(dir.Path() / "t.json"));
  ASSERT_OK(loaded.valid);
  ASSERT_EQ(loaded.tools.size(), 2u);
  // The first tool has no input_schema, so it keeps the default empty object rather than null.
  EXPECT_TRUE(loaded.tools[0].InputSchema.is_object() && loaded.tools[0].InputSchema.empty());
  EXPECT_EQ(loaded.tools[1].InputSchema["type"], "object");
  // One input is an object where an array is needed, the other has a field outside the shape. Both
  // fail the load itself, not the `valid` verdict.
  for (const std::string& bad :
       {std::string(R"({"name":"x"})"), std::string(R"([{"name":"x","extra":1}])")}) {
    WriteFile(dir.Path() / "b.json", bad);
    auto got = LoadToolsFile(dir.Path() / "b.json");
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(
        got.error().Message().find("must be a JSON array of {name, description, input_schema}"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::artifactpublish
