/*
 * Tests trust decisions with keys generated on the spot: which source an id is looked up in, how
 * signature and host failures are reported, and what the built-in table holds per environment.
 * Most cases build a manifest with ManifestBytes, sign it with SignWithFreshKey and pin the public
 * key through Source, then change one ingredient and check the error. Since each signing makes a
 * new key pair, a source must be built from the same Signed value whose manifest it is to accept.
 */
#include "internal/artifact/trust.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::artifact {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Base64Encode;

// The URL carries port 8443 while the allowed hosts name none, so each passing case also shows
// that the port is left out of the host comparison.
std::string ManifestBytes(const std::string& host = "dl.example.com") {
  return json::OrderedValue{{"schema", 1},
                            {"ref", "com.kestrova.mcp.notes"},
                            {"version", "1.2.0"},
                            {"transport", {{"type", "stdio"}}},
                            {"platforms",
                             {{"darwin/amd64",
                               {{"download_url", "https://" + host + ":8443/notes"},
                                {"sha256", std::string(64, 'a')},
                                {"size_bytes", 10},
                                {"executable", "notes"}}}}},
                            {"args_template", json::OrderedValue::array()},
                            {"env_allowlist", json::OrderedValue::array()},
                            {"minimum_cli_version", "0.0.0"}}
      .dump();
}

struct Signed {
  lib::crypto::Ed25519KeyPair key;
  std::string manifest, signature;
};

// The signature is made over the raw bytes, not over their Base64 form, because VerifySignature
// decodes the manifest before checking it.
Signed SignWithFreshKey(const std::string& bytes) {
  auto key = lib::crypto::GenerateEd25519Key().value();
  auto sig = lib::crypto::Ed25519Sign(key.seed, bytes).value();
  return {key, Base64Encode(bytes), Base64Encode(sig)};
}

// The default host matches the default of ManifestBytes, so a test that leaves both alone passes
// the host check.
StaticTrustSource Source(const std::string& id, const std::string& pub,
                         std::set<std::string> hosts = {"dl.example.com"}) {
  return StaticTrustSource({{id, TrustedKey{.PublicKey = pub, .AllowedHosts = hosts}}});
}

TEST(TrustTest, VerifiesAgainstTheRightSourceOnly) {
  Signed s = SignWithFreshKey(ManifestBytes());
  const std::string tenant_id = "tenant:8a1f3c2e-1111-4222-8333-944455556666:release";
  auto tenant = Source(tenant_id, s.key.public_key);
  ASSERT_OK_AND_ASSIGN(Manifest m,
                       VerifyAndParse(tenant_id, s.manifest, s.signature, nullptr, &tenant));
  EXPECT_EQ(m.Ref, "com.kestrova.mcp.notes");

  // A tenant id is never looked up among the built-in keys, even under the
  // same name.
  auto got = VerifyAndParse(tenant_id, s.manifest, s.signature, &tenant, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrKeyNotPinned));
  EXPECT_EQ(got.error().Message(),
            "artifact: key not pinned for this organization: key_id \"" + tenant_id + "\"");
  // And a built-in id is never looked up in the tenant source.
  auto builtin_named = Source("release", s.key.public_key);
  got = VerifyAndParse("release", s.manifest, s.signature, nullptr, &builtin_named);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnrecognizedSigningKey));
  // The same source succeeds once it is passed as the built-in one, so the failure above came from
  // where the id was looked up, not from the key or signature.
  EXPECT_OK(VerifyAndParse("release", s.manifest, s.signature, &builtin_named, nullptr));
}

TEST(TrustTest, SignatureAndHostFailures) {
  std::string bytes = ManifestBytes();
  Signed s = SignWithFreshKey(bytes);
  auto src = Source("k", s.key.public_key);

  std::string flipped = bytes;
  // Byte 10 is the 1 in {"schema":1, and becomes 0. The text is still valid JSON, so the error
  // comes from the signature check rather than from parsing.
  flipped[10] ^= 1;
  auto got = VerifyAndParse("k", Base64Encode(flipped), s.signature, &src, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "artifact: signature invalid");
  EXPECT_TRUE(got.error().Is(ErrSignatureInvalid));

  // The signature covers the exact bytes: the same JSON laid out otherwise
  // does not verify.
  std::string spaced = json::OrderedValue::parse(bytes).dump(1);
  EXPECT_TRUE(VerifyAndParse("k", Base64Encode(spaced), s.signature, &src, nullptr)
                  .error()
                  .Is(ErrSignatureInvalid));

  // One byte short of the 64 an Ed25519 signature has, so the size check rejects it before any
  // verification, with its own detail in the message.
  got = VerifyAndParse("k", s.manifest, Base64Encode(std::string(63, 'x')), &src, nullptr);
  EXPECT_EQ(got.error().Message(), "artifact: signature invalid: malformed signature");

  // The key and signature are good here; only the host set differs, which isolates the check that
  // runs after parsing.
  auto other_host = Source("k", s.key.public_key, {"other.example.com"});
  got = VerifyAndParse("k", s.manifest, s.signature, &other_host, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrHostNotAllowed));
  EXPECT_EQ(got.error().Message(),
            "artifact: download host not allowed for signing key: platform darwin/amd64 downloads "
            "from a host not allowed for this signing key");
  // Host names compare exactly.
  Signed upper = SignWithFreshKey(ManifestBytes("DL.example.com"));
  // The manifest is signed anew with the upper-case host, so the signature holds and only the
  // spelling of the host can make it fail.
  auto src2 = Source("k", upper.key.public_key);
  EXPECT_TRUE(VerifyAndParse("k", upper.manifest, upper.signature, &src2, nullptr)
                  .error()
                  .Is(ErrHostNotAllowed));
  // A key without hosts verifies nothing.
  auto no_hosts = Source("k", s.key.public_key, {});
  EXPECT_FALSE(VerifyAndParse("k", s.manifest, s.signature, &no_hosts, nullptr));
}

TEST(TrustTest, BuiltinKeysAndTenantIds) {
  auto prod = KestrovaKeys("prod");
  auto local = KestrovaKeys("local");
  EXPECT_TRUE(prod->Lookup(kPrimaryKeyID));
  EXPECT_TRUE(prod->Lookup(kStandbyKeyID));
  EXPECT_FALSE(prod->Lookup(kLocalDevKeyID));
  // Asserted rather than expected, since the next line dereferences the result of the same lookup.
  ASSERT_TRUE(local->Lookup(kLocalDevKeyID));
  EXPECT_EQ(local->Lookup(kLocalDevKeyID)->PublicKey, LocalDevKey().PublicKey);
  EXPECT_EQ(prod->Lookup(kPrimaryKeyID)->PublicKey.size(), 32u);
  EXPECT_EQ(kPrimaryKeyID.size(), 20u);
  EXPECT_EQ(kStandbyKeyID.size(), 28u);
  // A table entry of the wrong size is never handed out.
  StaticTrustSource bad({{"short", TrustedKey{.PublicKey = "abc"}}});
  // The id is present in the table, but its key has 3 bytes instead of 32, so Lookup answers as if
  // it were absent.
  EXPECT_FALSE(bad.Lookup("short"));

  EXPECT_EQ(TenantOrgFromKeyID("tenant:org1:key"), "org1");
  EXPECT_EQ(TenantOrgFromKeyID("tenant:org1"), "org1");
  EXPECT_FALSE(TenantOrgFromKeyID("tenant:"));
  // The text between the two colons is empty, which counts as no organisation even though a name
  // follows.
  EXPECT_FALSE(TenantOrgFromKeyID("tenant::key"));
  EXPECT_FALSE(TenantOrgFromKeyID("kestrova-mcp-2026-08"));
}

}  // namespace
}  // namespace kestrova::artifact
