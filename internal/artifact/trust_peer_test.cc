// Signatures made outside this program verify once their key is pinned.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/artifact/peer_test_util.h"
#include "internal/artifact/trust.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifact {

namespace json = ::kestrova::lib::json;

namespace {

using lib::base::Base64Encode;
using testing::RunShell;

// Checks the signature format against an independent implementation: openssl makes the key and
// signs, and VerifyAndParse must accept the result.
TEST(TrustPeerTest, OpenSSLSignatureVerifiesWhenPinned) {
  lib::testing::TempDir dir;
  const std::string d = dir.Path();
  std::string bytes = json::OrderedValue{
      {"schema", 1},
      {"ref", "com.kestrova.tenant.8a1f3c2e-1111-4222-8333-944455556666.notes"},
      {"version", "1.0.0"},
      {"transport", {{"type", "stdio"}}},
      {"platforms",
       {{"linux/amd64",
         {{"download_url", "https://dl.example.com/notes"},
          {"sha256", std::string(64, 'b')},
          {"size_bytes", 3},
          {"executable", "notes"}}}}},
      {"args_template", json::OrderedValue::array()},
      {"env_allowlist", json::OrderedValue::array()},
      {"minimum_cli_version",
       "0.1.0"}}.dump();
  // The same `bytes` go to openssl through this file and to VerifyAndParse as Base64, so both
  // sides work on identical content.
  lib::testing::WriteFile(d + "/m.bin", bytes);
  // The && chain makes a failure in any step the exit code of the whole command, and the assertion
  // then prints what openssl wrote.
  auto ran = RunShell("cd " + d +
                      " && openssl genpkey -algorithm ed25519 -out k.pem"
                      " && openssl pkey -in k.pem -pubout -outform DER -out pub.der"
                      " && openssl pkeyutl -sign -rawin -inkey k.pem -in m.bin -out sig.bin");
  ASSERT_EQ(ran.exit_code, 0) << ran.output;
  std::string der = lib::testing::ReadFile(d + "/pub.der");
  // The DER form of an Ed25519 public key is a 12-byte header followed by the 32 raw key bytes,
  // hence 44 here and substr(12) below.
  ASSERT_EQ(der.size(), 44u);
  std::string sig = lib::testing::ReadFile(d + "/sig.bin");

  const std::string id = "tenant:8a1f3c2e-1111-4222-8333-944455556666:ci";
  StaticTrustSource pinned(
      {{id, TrustedKey{.PublicKey = der.substr(12), .AllowedHosts = {"dl.example.com"}}}});
  ASSERT_OK_AND_ASSIGN(
      Manifest m, VerifyAndParse(id, Base64Encode(bytes), Base64Encode(sig), nullptr, &pinned));
  EXPECT_EQ(m.Version, "1.0.0");

  // With no tenant source the lookup finds nothing, so the failure is about the key, although the
  // signature itself is good.
  auto unpinned = VerifyAndParse(id, Base64Encode(bytes), Base64Encode(sig), nullptr, nullptr);
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(unpinned.error().Is(ErrKeyNotPinned));

  // Changes one bit in the first, middle and last byte in turn, to show that the signature covers
  // the manifest from end to end.
  for (size_t at : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] ^= 0x01;
    auto got = VerifyAndParse(id, Base64Encode(flipped), Base64Encode(sig), nullptr, &pinned);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "artifact: signature invalid");
  }
}

}  // namespace
}  // namespace kestrova::artifact
