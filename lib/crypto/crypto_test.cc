/*
 * Checks the crypto functions against fixed answers, through round trips, and against outside
 * programs: the openssl command line and Python's cryptography package. The outside peers matter
 * because a mistake made alike in two matching functions would pass a round trip unseen. Peer
 * tests swap raw bytes through files in a temporary directory and judge the other program by its
 * exit status, so they need openssl on PATH and the interpreter named by kPython. Refusal tests
 * run a table of rows, each spoiling a good input in one way, and print the row's name on failure.
 * The RSA tests share key files that are made once for the suite.
 */
#include "lib/crypto/crypto.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::lib::crypto {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each byte is taken as unsigned char so that it formats as a number from 0 to 255 in exactly two
// digits: byte 0x0b gives "0b".
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Reads two digits at a time, so an odd digit at the end is dropped: "0a1" yields the single byte
// 0x0a. std::stoi throws when a pair does not begin with a number, so the input must be plain hex
// without separators.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Runs a shell command line built from fixed text and temp paths; returns
// the exit status.
int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " 2>/dev/null").c_str());
  // std::system returns a wait status, not an exit code, so the code has to be unpacked. A shell
  // that was ended by a signal or could not be started gives -1, a value no exit code can take.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Debian's python3 carries the cryptography package; the first python3 on
// PATH may not.
constexpr char kPython[] = "/usr/bin/python3";

// ---- AES-256-GCM ----

TEST(Aead, KnownVectors) {
  const std::string key(32, '\0'), nonce(12, '\0');
  struct Case {
    std::string plain, sealed_hex;
  };
  // The expected bytes are nonce, ciphertext and tag in one string. For the 16-byte plaintext that
  // is 12 + 16 + 16 = 44 bytes, or 88 hex digits, the first 24 of them the nonce.
  const std::vector<Case> cases = {
      {"", "000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'),
       "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    // Fixing the nonce makes the output repeatable, so it can be compared with a constant; Seal
    // gives a different result on each call.
    auto sealed = SealWithNonce(key, nonce, c.plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(Hex(*sealed), c.sealed_hex);
    // Open is not given the nonce: it has to find it in the first 12 bytes of the sealed data.
    auto opened = Open(key, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(Aead, SealIsRandomAndSizedByOverhead) {
  auto key = RandomBytes(kAesKeySize);
  ASSERT_TRUE(key.has_value());
  auto a = Seal(*key, "same plaintext");
  auto b = Seal(*key, "same plaintext");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The overhead is a 12-byte nonce plus a 16-byte tag, so these 14 bytes of plaintext seal to 42.
  EXPECT_EQ(a->size(), std::string("same plaintext").size() + 28);
  // Equal outputs would mean that one nonce was used twice under one key, which destroys the
  // protection GCM gives.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Open(*key, *a).value(), "same plaintext");
  EXPECT_EQ(Open(*key, *b).value(), "same plaintext");
}

// The 14-byte plaintext seals to 42 bytes: nonce at 0 to 11, ciphertext at 12 to 25, tag at 26 to
// 41. The three flipped positions 0, 12 and 41 therefore hit one part each, and all must fail
// authentication.
TEST(Aead, OpenRefusals) {
  const std::string key(32, 'k');
  auto sealed = Seal(key, "attack at dawn").value();
  // Works on a copy, so the rows do not affect each other. XOR with 1 is certain to change the
  // byte, whatever its random value.
  auto flip = [&](size_t i) {
    std::string s = sealed;
    s[i] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string key, data;
    const Error* want;  // nullptr: some other error (key size)
  };
  // 28 bytes is the shortest possible sealed message, a nonce and a tag around no ciphertext. 27
  // bytes must fail on length, while 28 bytes of noise pass the length check and fail on the tag.
  // The truncated row still has 41 bytes, so it too is an authentication failure.
  const std::vector<Case> cases = {
      {"empty", key, "", &kErrCiphertextTooShort},
      {"5 bytes", key, "abcde", &kErrCiphertextTooShort},
      {"27 bytes", key, sealed.substr(0, 27), &kErrCiphertextTooShort},
      {"28 bytes of noise", key, std::string(28, 'x'), &kErrAuthenticationFailed},
      {"nonce changed", key, flip(0), &kErrAuthenticationFailed},
      {"ciphertext changed", key, flip(12), &kErrAuthenticationFailed},
      {"tag changed", key, flip(sealed.size() - 1), &kErrAuthenticationFailed},
      {"truncated", key, sealed.substr(0, sealed.size() - 1), &kErrAuthenticationFailed},
      {"other key", std::string(32, 'j'), sealed, &kErrAuthenticationFailed},
      {"16-byte key", std::string(16, 'k'), sealed, nullptr},
  };
  for (const Case& c : cases) {
    auto got = Open(c.key, c.data);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    } else {
      // A key of the wrong size is the caller's mistake, so it must not be reported as damaged or
      // short data. The message has to name the size it was given.
      EXPECT_FALSE(got.error().Is(kErrAuthenticationFailed) ||
                   got.error().Is(kErrCiphertextTooShort))
          << c.name;
      EXPECT_NE(got.error().Message().find("key size 16"), std::string::npos)
          << got.error().Message();
    }
  }
  // Sealing has to check the key size as well; 31 is one byte below the 32 that AES-256 needs.
  EXPECT_FALSE(Seal(std::string(31, 'k'), "x").has_value());
}

// Covers both directions with one script run: Python decrypts our files, writes the plaintext it
// found, and seals that plaintext again for us to open. In the script text, doubled braces turn
// into single ones when fmt::format runs, and the three plain pairs take the interpreter, the
// directory and the number of files.
TEST(AeadPeer, PythonCryptographyOpensOursAndWeOpenItsOutput) {
  TempDir dir;
  const std::string key = RandomBytes(32).value();
  WriteFile(dir.Path() / "key", key);
  // The sizes sit on and around the 16-byte AES block: nothing, a lone byte, one short of a block,
  // a full block, one over, and many blocks.
  const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 4096};
  std::vector<std::string> plains;
  for (size_t i = 0; i < sizes.size(); ++i) {
    plains.push_back(RandomBytes(sizes[i]).value());
    WriteFile(dir.Path() / fmt::format("ours.{}", i), Seal(key, plains[i]).value());
  }
  // Python opens each of ours (nonce, then AESGCM's own ciphertext||tag) and
  // seals the plaintext again under a nonce of its own.
  ASSERT_EQ(
      Sh(fmt::format(
          "{} -c 'import os, sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
          "d, n = sys.argv[1], int(sys.argv[2]); a = AESGCM(open(d + \"/key\", \"rb\").read())\n"
          "for i in range(n):\n"
          "  b = open(f\"{{d}}/ours.{{i}}\", \"rb\").read(); p = a.decrypt(b[:12], b[12:], None)\n"
          "  open(f\"{{d}}/py.{{i}}.plain\", \"wb\").write(p); nonce = os.urandom(12)\n"
          "  open(f\"{{d}}/py.{{i}}.sealed\", \"wb\").write(nonce + a.encrypt(nonce, p, None))' {} "
          "{}",
          kPython, dir.Path().string(), sizes.size())),
      0);
  // File number i belongs to sizes[i] and plains[i] throughout. The .plain file shows that Python
  // read our output correctly, the .sealed file that we can read Python's.
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(ReadFile(dir.Path() / fmt::format("py.{}.plain", i)), plains[i]);
    auto opened = Open(key, ReadFile(dir.Path() / fmt::format("py.{}.sealed", i)));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plains[i]);
  }
}

// ---- Ed25519 ----

TEST(Ed25519, Rfc8032Vector) {
  const std::string seed =
      Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto kp = Ed25519KeyFromSeed(seed);
  ASSERT_TRUE(kp.has_value()) << kp.error().Message();
  EXPECT_EQ(Hex(kp->public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const char* want =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  // Ed25519 signatures depend on the key and message alone, with no random input, so the result
  // can be compared with a constant. The 32-byte seed and the 64-byte private key must give the
  // same signature.
  EXPECT_EQ(Hex(Ed25519Sign(seed, "").value()), want);
  EXPECT_EQ(Hex(Ed25519Sign(kp->PrivateKey(), "").value()), want);
  EXPECT_TRUE(Ed25519Verify(kp->public_key, "", Unhex(want)));
}

TEST(Ed25519, VerifyRefusals) {
  auto kp = GenerateEd25519Key().value();
  auto other = GenerateEd25519Key().value();
  // If the two keys were equal, the "other key" row below would verify and its check would mean
  // nothing.
  ASSERT_NE(kp.seed, other.seed);
  const std::string msg = "manifest bytes";
  const std::string sig = Ed25519Sign(kp.seed, msg).value();
  // The unchanged inputs must verify first; otherwise the rows below could be refused for a reason
  // they do not name.
  ASSERT_TRUE(Ed25519Verify(kp.public_key, msg, sig));
  std::string bad_sig = sig;
  // Flips a single bit and keeps the length at 64, so the refusal has to come from the signature
  // check and not from the size check.
  bad_sig[10] ^= 0x40;
  struct Case {
    const char* name;
    std::string pub, msg, sig;
  };
  // The length rows miss the required sizes by one byte: 63 and 65 for a signature of 64, and 31
  // for a key of 32.
  const std::vector<Case> cases = {
      {"other message", kp.public_key, "manifest bytez", sig},
      {"changed signature", kp.public_key, msg, bad_sig},
      {"other key", other.public_key, msg, sig},
      {"short signature", kp.public_key, msg, sig.substr(0, 63)},
      {"long signature", kp.public_key, msg, sig + "x"},
      {"short key", kp.public_key.substr(0, 31), msg, sig},
      {"empty", "", msg, ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
}

// A private key may be the 32-byte seed alone or the seed followed by the public key, 64 bytes in
// all.
TEST(Ed25519, PrivateKeyForms) {
  auto kp = GenerateEd25519Key().value();
  EXPECT_EQ(kp.PrivateKey().size(), 64u);
  EXPECT_EQ(Ed25519Sign(kp.PrivateKey(), "m").value(), Ed25519Sign(kp.seed, "m").value());
  auto other = GenerateEd25519Key().value();
  // Both halves are 32 bytes, so the total of 64 passes the length check. Only comparing the
  // stored public half with the one derived from the seed can expose the mismatch.
  auto mismatched = Ed25519Sign(kp.seed + other.public_key, "m");
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().Message().find("does not match"), std::string::npos);
  // 33 bytes match neither accepted length, and a seed of 31 bytes is one short.
  EXPECT_FALSE(Ed25519Sign(std::string(33, 's'), "m").has_value());
  EXPECT_FALSE(Ed25519KeyFromSeed(std::string(31, 's')).has_value());
}

// The DER SubjectPublicKeyInfo of an Ed25519 key is this prefix + 32 bytes.
const std::string kEd25519SpkiPrefix = Unhex("302a300506032b6570032100");

TEST(Ed25519Peer, OpensslVerifiesOurSignature) {
  TempDir dir;
  auto kp = GenerateEd25519Key().value();
  // The explicit length keeps the NUL and the byte after it: 19 characters of text, the newline,
  // the NUL and 0xff make 22. Built from the bare literal, the string would end before the NUL.
  const std::string msg("exactly these bytes\n\x00\xff", 22);
  // openssl does not read a bare 32-byte key from a DER file, so the 12-byte prefix is put in
  // front to make a 44-byte public key structure.
  WriteFile(dir.Path() / "pub.der", kEd25519SpkiPrefix + kp.public_key);
  WriteFile(dir.Path() / "msg", msg);
  WriteFile(dir.Path() / "sig", Ed25519Sign(kp.PrivateKey(), msg).value());
  const std::string d = dir.Path().string();
  // -rawin hands openssl the message itself, since Ed25519 does its own hashing and does not sign
  // a digest made beforehand.
  const std::string verify = fmt::format(
      "openssl pkeyutl -verify -pubin -keyform DER -inkey {0}/pub.der -rawin -in {0}/msg -sigfile "
      "{0}/sig",
      d);
  EXPECT_EQ(Sh(verify), 0);
  // The peer must refuse a changed message, or the check above proves nothing.
  WriteFile(dir.Path() / "msg", msg + "!");
  EXPECT_NE(Sh(verify), 0);
}

TEST(Ed25519Peer, WeVerifyOpensslSignatureAndSignAlike) {
  TempDir dir;
  const std::string d = dir.Path().string();
  WriteFile(dir.Path() / "msg", "signed by openssl");
  // The commands are chained with &&, so a failure in one of them stops the rest and shows in the
  // exit status.
  ASSERT_EQ(
      Sh(fmt::format("openssl genpkey -algorithm ed25519 -out {0}/k.pem && "
                     "openssl pkeyutl -sign -rawin -inkey {0}/k.pem -in {0}/msg -out {0}/sig && "
                     "openssl pkey -in {0}/k.pem -pubout -outform DER -out {0}/pub.der && "
                     "openssl pkey -in {0}/k.pem -outform DER -out {0}/priv.der",
                     d)),
      0);
  const std::string spki = ReadFile(dir.Path() / "pub.der");
  // 12 bytes of prefix and 32 of key make 44. Checking size and prefix first ensures that
  // substr(12) below is exactly the raw key.
  ASSERT_EQ(spki.size(), 44u);
  ASSERT_EQ(spki.substr(0, 12), kEd25519SpkiPrefix);
  const std::string pub = spki.substr(12);
  const std::string sig = ReadFile(dir.Path() / "sig");
  EXPECT_TRUE(Ed25519Verify(pub, "signed by openssl", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "signed by openssI", sig));
  // PKCS#8 of an Ed25519 key ends with the 32-byte seed; Ed25519 is
  // deterministic, so our signature must equal openssl's.
  const std::string der = ReadFile(dir.Path() / "priv.der");
  const std::string seed = der.substr(der.size() - 32);
  auto kp = Ed25519KeyFromSeed(seed).value();
  EXPECT_EQ(kp.public_key, pub);
  EXPECT_EQ(Ed25519Sign(seed, "signed by openssl").value(), sig);
}

// ---- digests ----

TEST(Digest, KnownVectors) {
  struct Case {
    const char* name;
    // A function pointer lets each row carry the digest it tests. The functions return raw bytes,
    // which is why the comparison goes through Hex.
    std::string (*fn)(std::string_view);
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"md5 empty", Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1 empty", Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 abc", Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256 empty", Sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", Sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512 empty", Sha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f63b931bd47417a81a538327af927da3e"},
      {"sha512 abc", Sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.fn(c.in)), c.want) << c.name;
}

TEST(Digest, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, want;
  };
  // Key length is what varies here. Keys of 20 and 4 bytes are shorter than SHA-256's 64-byte
  // block and are padded, while the 131-byte key is longer and has to be hashed first.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.want) << c.data;
}

TEST(Digest, HasherMatchesOneShotAndResets) {
  const std::string data = RandomBytes(10000).value();
  for (auto [alg, fn] : std::vector<std::pair<HashAlgorithm, std::string (*)(std::string_view)>>{
           {HashAlgorithm::kMd5, Md5},
           {HashAlgorithm::kSha1, Sha1},
           {HashAlgorithm::kSha256, Sha256},
           {HashAlgorithm::kSha512, Sha512}}) {
    Hasher h(alg);
    // 10000 bytes in steps of 777 make 12 full pieces and a last one of 676, which substr cuts to
    // what remains. 777 is no multiple of the 64 or 128-byte hash blocks, so pieces end in the
    // middle of a block.
    for (size_t i = 0; i < data.size(); i += 777) h.Update(std::string_view(data).substr(i, 777));
    EXPECT_EQ(h.Finish(), fn(data));
    // A second message through the same object shows that Finish left nothing of the first one
    // behind.
    h.Update("abc");
    EXPECT_EQ(h.Finish(), fn("abc"));
  }
}

// ---- RSA ----

class RsaPeer : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making an RSA key is slow. pkcs1.pem and pkcs8.pem hold
  // the same key in two containers, enc.pem holds it under a password, and ed.pem is a key of
  // another kind.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->Path().string();
    ASSERT_EQ(
        Sh(fmt::format("openssl genrsa -traditional -out {0}/pkcs1.pem 2048 && "
                       "openssl pkcs8 -topk8 -nocrypt -in {0}/pkcs1.pem -out {0}/pkcs8.pem && "
                       "openssl genpkey -algorithm ed25519 -out {0}/ed.pem && "
                       "openssl pkcs8 -topk8 -in {0}/pkcs1.pem -passout pass:pw -out {0}/enc.pem",
                       d)),
        0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path P(const char* name) { return dir_->Path() / name; }
  // Static because the suite's setup and teardown are static. It is set between those two calls
  // only, so P must not be used outside a test.
  static TempDir* dir_;
};
TempDir* RsaPeer::dir_ = nullptr;

TEST_F(RsaPeer, SignatureEqualsOpensslDgstForBothPemForms) {
  // Confirms that openssl really wrote two different containers; if not, the loop below would test
  // one form twice.
  ASSERT_NE(ReadFile(P("pkcs1.pem")).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ReadFile(P("pkcs8.pem")).find("BEGIN PRIVATE KEY"), std::string::npos);
  const std::string msg = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiIxMjMifQ";
  WriteFile(P("msg"), msg);
  for (const char* form : {"pkcs1.pem", "pkcs8.pem"}) {
    SCOPED_TRACE(form);
    auto sig = RsaSha256Sign(ReadFile(P(form)), msg);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    ASSERT_EQ(Sh(fmt::format("openssl dgst -sha256 -sign {} -out {} {}", P(form).string(),
                             P("want.sig").string(), P("msg").string())),
              0);
    // PKCS#1 v1.5 padding contains no random part, so two correct signers produce identical bytes.
    // A 2048-bit key gives 2048 / 8 = 256 of them.
    EXPECT_EQ(*sig, ReadFile(P("want.sig")));
    EXPECT_EQ(sig->size(), 256u);
  }
}

TEST_F(RsaPeer, KeyRefusals) {
  struct Case {
    const char* name;
    // want is a piece of the expected message, so that each row is refused for its own reason. The
    // Ed25519 key parses as PEM and is turned away later, by its type.
    std::string pem, want;
  };
  const std::vector<Case> cases = {
      {"not pem", "hello", "no PEM private key"},
      {"ed25519 key", ReadFile(P("ed.pem")), "not an RSA key"},
      // Must fail at once: an encrypted key never prompts for a password.
      {"encrypted", ReadFile(P("enc.pem")), "no PEM private key"},
  };
  for (const Case& c : cases) {
    auto key = RsaPrivateKey::FromPem(c.pem);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_NE(key.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << key.error().Message();
  }
}

// ---- random and comparison ----

TEST(Random, LengthsAndFreshness) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so a match means the source is
  // not random.
  EXPECT_NE(a, b);
}

TEST(ConstantTime, Equal) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The last row gives its length as 3 because of the NUL inside. A comparison that stopped at the
  // NUL would see "a" twice and call them equal. The table checks results, not timing.
  const std::vector<Case> cases = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "ab", false},
      {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace kestrova::lib::crypto
