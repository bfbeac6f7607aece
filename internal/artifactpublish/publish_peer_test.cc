// Envelopes built here verify with outside verifiers: openssl and Node.
#include <gtest/gtest.h>

#include "internal/artifact/peer_test_util.h"
#include "internal/artifactpublish/build.h"
#include "lib/base/base64.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::artifactpublish {
namespace {

using artifact::testing::RunShell;
using lib::testing::TempDir;
using lib::testing::WriteFile;

const std::string kOrg = "8a1f3c2e-1111-4222-8333-944455556666";

// Signs a manifest with this library, then has two independent Ed25519 implementations check the
// same bytes. Both must accept the original and refuse a changed copy, so a verifier that accepts
// everything would fail the test. It needs openssl, node and cmp on the path.
TEST(PublishPeerTest, EnvelopeVerifiesWithOpenSSLAndNode) {
  TempDir dir;
  const std::string d = dir.Path();
  WriteFile(d + "/server", "binary");
  ManifestSpec spec{
      .OrgID = kOrg,
      .RefName = "notes",
      .Version = "1.0.0",
      .URLTemplate = "https://dl.example.com/{platform}/{executable}",
      .Binaries = {{"darwin/arm64", d + "/server"}},
      .MinimumCLIVersion = "0.1.185",
  };
  ASSERT_OK_AND_ASSIGN(std::string bytes, BuildManifest(spec));
  // Building the same spec twice must give identical bytes; cmp exits with 0 only when the files
  // are equal.
  ASSERT_OK_AND_ASSIGN(std::string again, BuildManifest(spec));
  WriteFile(d + "/one.bin", bytes);
  WriteFile(d + "/two.bin", again);
  auto cmp = RunShell("cmp " + d + "/one.bin " + d + "/two.bin");
  EXPECT_EQ(cmp.exit_code, 0) << cmp.output;

  ASSERT_OK_AND_ASSIGN(KeyPair kp, GenerateKey(kOrg, "release"));
  ASSERT_OK_AND_ASSIGN(Envelope env, Sign(kp, kOrg, bytes));
  WriteFile(d + "/envelope.json", env.ToJSON().dump());
  // The envelope carries base64, while the signature covers the decoded bytes, so openssl is given
  // decoded files.
  WriteFile(d + "/manifest.bin", lib::base::Base64Decode(env.Manifest).value());
  WriteFile(d + "/sig.bin", lib::base::Base64Decode(env.Signature).value());
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix.
  std::string spki =
      std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + kp.Public();
  // 12 prefix bytes and 32 key bytes make 44, which is 60 base64 characters and fits on one PEM
  // line.
  WriteFile(d + "/pub.pem", "-----BEGIN PUBLIC KEY-----\n" + lib::base::Base64Encode(spki) +
                                "\n-----END PUBLIC KEY-----\n");

  // -rawin passes the message itself, not a digest, as Ed25519 signing takes the whole message.
  auto ossl = RunShell("openssl pkeyutl -verify -rawin -pubin -inkey " + d + "/pub.pem -in " + d +
                       "/manifest.bin -sigfile " + d + "/sig.bin");
  EXPECT_EQ(ossl.exit_code, 0) << ossl.output;
  EXPECT_NE(ossl.output.find("Signature Verified Successfully"), std::string::npos) << ossl.output;

  const std::string js =
      "const c=require('crypto'),fs=require('fs');"
      "const e=JSON.parse(fs.readFileSync(process.argv[1]+'/envelope.json'));"
      "const k=c.createPublicKey(fs.readFileSync(process.argv[1]+'/pub.pem'));"
      "const m=Buffer.from(e.manifest,'base64');"
      "const ok=c.verify(null,m,k,Buffer.from(e.signature,'base64'));"
      "m[5]^=1;"
      "console.log(ok, c.verify(null,m,k,Buffer.from(e.signature,'base64')));";
  // The script sits inside double quotes for the shell, so it uses only single quotes and no
  // dollar sign or backtick. With -e there is no script path, which makes the folder argv[1].
  auto node = RunShell("node -e \"" + js + "\" " + d);
  EXPECT_EQ(node.exit_code, 0) << node.output;
  // The first result is taken before the script flips a bit of the manifest, the second after it.
  EXPECT_EQ(node.output, "true false\n");

  // One flipped byte fails openssl too.
  std::string flipped = bytes;
  flipped[3] ^= 1;
  WriteFile(d + "/flipped.bin", flipped);
  auto bad = RunShell("openssl pkeyutl -verify -rawin -pubin -inkey " + d + "/pub.pem -in " + d +
                      "/flipped.bin -sigfile " + d + "/sig.bin");
  EXPECT_NE(bad.exit_code, 0);
}

}  // namespace
}  // namespace kestrova::artifactpublish
