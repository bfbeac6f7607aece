// local-mcp keygen and sign, run through the command tree.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/common/options.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "cli/localmcp/local_mcp.h"
#include "cli/testkit/test_tree.h"
#include "internal/cache/runtime.h"
#include "internal/localapproval/store.h"
#include "internal/mcppackage/pipeline.h"
#include "internal/artifactpublish/build.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/test_child.h"
#include "lib/platform/system.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::localmcp {

using common::loadConfig;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;

using testkit::Ran;
using testkit::RunTree;

namespace json = ::kestrova::lib::json;
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using ::testing::HasSubstr;

// Runs the local-mcp sub-commands in this process through the command tree and judges them by exit
// result, printed text and files left on disk. The signing fixture first runs keygen, so its tests
// sign with a key that command wrote. The trust fixture writes a sync cache and clears the
// approvals file, both of which live outside its temporary folder. The packaging fixture swaps the
// builder table, so options, output and cancellation are seen without a real npm build. Refusal
// cases check the message and, for many of them, also that nothing was written or changed.
const std::string kOrg = "8a1f3c2e-1111-4222-8333-944455556666";

// The permission bits of a path, with setuid, setgid and sticky kept. A path that cannot be read
// gives 0, which fails the comparisons made with it.
mode_t ModeOf(const fs::path& p) {
  // Zeroed first because the result of stat is not looked at: after a failed call the mode is 0,
  // not leftover stack content.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type, so a directory whose st_mode is 040700 comes back as 0700 and
  // can be compared with a plain mode.
  return st.st_mode & 07777;
}

TEST(LocalMcpKeygenTest, WritesTheFolderOnceAndPrintsTheEntry) {
  TempDir tmp;
  const std::string dir = (tmp.Path() / "key").string();
  // One --allowed-host value carries two hosts. The entry checked below shows it split at the
  // comma, in the given order, with DL.Example.com lower-cased to dl.example.com.
  Ran r = RunTree({"local-mcp", "keygen", "--org", kOrg, "--name", "release", "--out", dir,
                   "--allowed-host", "DL.Example.com,cdn.example.com"});
  ASSERT_TRUE(r.ok) << r.err;
  // The folder and the seed are for the owner alone, while the public key and the key id may be
  // read by others. The modes are compared exactly, so an extra bit fails as much as a missing
  // one.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/ed25519.seed"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/ed25519.pub"), 0644u);
  EXPECT_EQ(ModeOf(dir + "/key_id"), 0644u);
  // An Ed25519 public key is 32 bytes, which Base64 writes as 11 groups of 4, so 44 characters.
  // Cutting there drops whatever follows in the file, such as a line end, and leaves text that can
  // be searched for in the output.
  const std::string pub = ReadFile(dir + "/ed25519.pub").substr(0, 44);
  EXPECT_THAT(r.out, HasSubstr("Wrote tenant publisher key to " + dir + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  key_id:       tenant:" + kOrg + ":release\n"));
  EXPECT_THAT(r.out, HasSubstr("  public_key:   " + pub + "\n"));
  EXPECT_THAT(r.out, HasSubstr("<string>dl.example.com</string><string>cdn.example.com</string>"));
  // These two texts belong to runs that had to fill something in: the organisation from the
  // sign-in, or a host to be replaced. Here both were given as flags, so neither may appear. The
  // next test covers the opposite case.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("organization:")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Replace ")));
  // The printed entry is what an administrator pastes into a profile: a real
  // property-list reader takes it.
  const std::string lead = "managed-prefs MDM profile:\n\n";
  // Everything printed after the lead counts as the entry, which is a bare dictionary. The wrapper
  // written below adds the XML header and the plist element that a reader needs around it.
  const std::string entry = r.out.substr(r.out.find(lead) + lead.size());
  WriteFile(tmp.Path() / "entry.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
            "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
            "version=\"1.0\">\n" +
                entry + "</plist>\n");
  // The loaded entry is printed as JSON so that the comparison below works on parsed values:
  // spacing and key order do not matter, but the order of the two hosts does.
  lib::testing::CommandRun loaded = lib::testing::RunCommand(
      "python3 -c 'import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1], "
      "\"rb\")), sort_keys=True))' " +
      (tmp.Path() / "entry.plist").string());
  ASSERT_EQ(loaded.status, 0) << entry;
  EXPECT_EQ(json::Value::parse(loaded.out),
            json::Value::parse(R"({"allowed_hosts":["dl.example.com","cdn.example.com"],"key_id":)"
                               "\"tenant:" +
                               kOrg + ":release\",\"public_key\":\"" + pub + "\"}"));

  // Kept to show that the refused run leaves the seed byte for byte as it was. The second run uses
  // another --name but the same --out, so it is the existing seed file that stops it and not the
  // key's name.
  const std::string seed = ReadFile(dir + "/ed25519.seed");
  Ran again = RunTree({"local-mcp", "keygen", "--org", kOrg, "--name", "other", "--out", dir});
  ASSERT_FALSE(again.ok);
  EXPECT_THAT(again.err, HasSubstr(dir + "/ed25519.seed already exists; refusing to overwrite a "
                                         "signing key (choose another --out)"));
  EXPECT_EQ(ReadFile(dir + "/ed25519.seed"), seed);
}

TEST(LocalMcpKeygenTest, PlaceholderHostAndSignedInOrganisation) {
  TempDir tmp;
  // The real lookup is copied before it is replaced, because the second half of the test puts it
  // back to see its own failure message.
  auto saved = signedInOrgIDFunc();
  signedInOrgIDFunc() = [](const Context&) -> Result<std::string> { return kOrg; };
  // With neither --org nor --allowed-host, the organisation comes from the replaced lookup and the
  // host is a placeholder. The output must say both: where the organisation came from, and that
  // the host has to be replaced.
  Ran r = RunTree({"local-mcp", "keygen", "--name", "ci", "--out", (tmp.Path() / "k").string()});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  organization: " + kOrg + "  (from your signed-in session)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nReplace your-download-host.replace-me.invalid with the host"));
  EXPECT_THAT(r.out, HasSubstr("The CLI refuses to download this key's artifacts from any host "
                               "not listed there.\n"));

  // The real sign-in lookup, in a home with no stored sign-in.
  signedInOrgIDFunc() = saved;
  // Nothing creates this home folder, so the lookup cannot pick up a sign-in of the person running
  // the tests. The previous HOME comes back when the object goes out of scope.
  lib::testing::ScopedEnv home{{{"HOME", (tmp.Path() / "home").string()}}};
  Ran none =
      RunTree({"local-mcp", "keygen", "--name", "ci", "--out", (tmp.Path() / "k2").string()});
  ASSERT_FALSE(none.ok);
  const std::string head = "Error: --org not given and not signed in (";
  const std::string tail = "); run 'kestrova auth login' or pass --org <organization UUID>\n";
  ASSERT_THAT(none.err, HasSubstr(head));
  const std::string line = none.err.substr(none.err.find(head));
  EXPECT_THAT(line, ::testing::EndsWith(tail));
  // The line starts with head and ends with tail, so if it is longer than both together there is
  // text between the parentheses. An empty cause would make the two sizes equal and fail here.
  EXPECT_GT(line.size(), head.size() + tail.size()) << "no cause: " << line;
  // The organisation is settled before any output is made, so a failed lookup leaves no
  // half-written key folder behind.
  EXPECT_FALSE(fs::exists(tmp.Path() / "k2"));
}

// Sets up the inputs of a sign run: two binaries, a tools file and a key folder made by the keygen
// command itself. Args gives the flags the tests have in common, and each test adds those that
// choose the signing mode: a key file, emitting unsigned bytes, or attaching a signature.
class LocalMcpSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain text is enough for these binaries: the common flags include --tools-from, so the tools
    // are read from a file and nothing has to be launched.
    WriteFile(dir_.Path() / "arm" / "server", "arm binary");
    WriteFile(dir_.Path() / "x86" / "server", "x86 binary");
    // The schema's keys are deliberately out of alphabetical order (type, b, a), so that the first
    // test can see them sorted in the written tools.json.
    WriteFile(
        dir_.Path() / "tools.json",
        R"([{"name":"list_notes","description":"List","input_schema":{"type":"object","b":1,"a":2}}])");
    key_ = (dir_.Path() / "key").string();
    ASSERT_TRUE(
        RunTree({"local-mcp", "keygen", "--org", kOrg, "--name", "release", "--out", key_}).ok);
  }
  // The common sign command followed by the given extras. The signing mode is left out, so a call
  // with no extras is itself a refusal case. The positions are relied on: index 7 is the version,
  // which the two-step test overwrites, so a new flag belongs after it.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    // The two platforms are spelled differently, with a slash and with a dash. Both are accepted,
    // and the output names both with a slash.
    std::vector<std::string> a = {"local-mcp",
                                  "sign",
                                  "darwin/amd64=" + (dir_.Path() / "x86" / "server").string(),
                                  "darwin-arm64=" + (dir_.Path() / "arm" / "server").string(),
                                  "--ref-name",
                                  "notes",
                                  "--version",
                                  "1.2.3",
                                  "--url-template",
                                  "https://dl.example.com/{version}/{platform}/{executable}",
                                  "--tools-from",
                                  (dir_.Path() / "tools.json").string(),
                                  "--out",
                                  out_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir_;
  std::string key_;
  // Built from dir_, so dir_ has to stay declared above it: members are initialised in order of
  // declaration. The folder is not created here, which lets tests take its absence as proof that a
  // run wrote nothing.
  std::string out_ = (dir_.Path() / "out").string();
};

TEST_F(LocalMcpSignTest, KeyFileModeWritesAVerifiedEnvelope) {
  Ran r = RunTree(Args({"--key", key_}));
  ASSERT_TRUE(r.ok) << r.err;
  auto env = json::Value::parse(ReadFile(out_ + "/envelope.json"));
  // The verifier takes the raw 32 key bytes and not their Base64 text, hence the decoding.
  const std::string pub =
      lib::base::Base64Decode(ReadFile(key_ + "/ed25519.pub").substr(0, 44)).value();
  // Checks the file as a receiver would, with the public key and an allowed-host list that holds
  // the host of the URL template. The manifest it returns is what the next checks read.
  auto m = artifactpublish::VerifyEnvelope(
      env["key_id"].get<std::string>(), env["manifest"].get<std::string>(),
      env["signature"].get<std::string>(), pub, {"dl.example.com"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Ref, "com.kestrova.tenant." + kOrg + ".notes");
  // The minimum for a manifest with neither a credential schema nor a setup command.
  // RaisedMinimumVersions shows how those two lift it.
  EXPECT_EQ(m->MinimumCLIVersion, "0.1.185");
  EXPECT_EQ(ModeOf(out_ + "/envelope.json"), 0644u);
  EXPECT_TRUE(ReadFile(out_ + "/envelope.json").starts_with("{\n  \"key_id\": "));
  // A tool's own keys keep the order name, description, input_schema, while the keys inside the
  // schema come out sorted: type, b, a went in and a, b, type is written. The whole text is
  // compared, so indentation and the final line end count too.
  EXPECT_EQ(ReadFile(out_ + "/tools.json"),
            "[\n  {\n    \"name\": \"list_notes\",\n    \"description\": \"List\",\n    "
            "\"input_schema\": {\n      \"a\": 2,\n      \"b\": 1,\n      \"type\": \"object\"\n   "
            " }\n  }\n]\n");
  EXPECT_TRUE(ReadFile(out_ + "/manifest.json").starts_with("{\n  \"args_template\": []"));
  // The bare manifest bytes are written only for an outside signer. With a key file the signature
  // is made in the same run, so there is nothing to hand over.
  EXPECT_FALSE(fs::exists(out_ + "/manifest.bin"));
  EXPECT_THAT(r.out, HasSubstr("Signed com.kestrova.tenant." + kOrg +
                               ".notes 1.2.3 with tenant:" + kOrg + ":release (fingerprint "));
  // Platforms sorted, padded to 14.
  EXPECT_THAT(r.out, HasSubstr("Upload each binary, unchanged, to:\n  darwin/amd64   "
                               "https://dl.example.com/1.2.3/darwin-amd64/server  (sha256 "));
  EXPECT_LT(r.out.find("darwin/amd64 "), r.out.find("darwin/arm64 "));
  // The host is taken from the URL template, so the person signing learns which host the key's
  // profile entry must carry for the downloads to be allowed.
  EXPECT_THAT(r.out, HasSubstr("The MDM publisher_keys entry for tenant:" + kOrg +
                               ":release must list allowed_hosts: dl.example.com\n"));
}

// OpenSSL stands in for the outside signer: it signs manifest.bin as the
// first run left it, raw or as Base64 text.
TEST_F(LocalMcpSignTest, TwoStepSigningWithAnOutsideSigner) {
  // keygen made no key of this name. The id alone is enough for the first step, since nothing is
  // signed or verified until the signature comes back.
  const std::string key_id = "tenant:" + kOrg + ":kms";
  Ran emitted = RunTree(Args({"--emit-unsigned", "--key-id", key_id}));
  ASSERT_TRUE(emitted.ok) << emitted.err;
  // manifest.bin holds the bytes to sign, and the other three show what was built. The absent
  // envelope.json marks the run as unfinished.
  for (const char* f : {"manifest.bin", "envelope.unsigned.json", "manifest.json", "tools.json"}) {
    EXPECT_TRUE(fs::exists(out_ + "/" + f)) << f;
  }
  EXPECT_FALSE(fs::exists(out_ + "/envelope.json"));
  auto unsigned_env = json::Value::parse(ReadFile(out_ + "/envelope.unsigned.json"));
  // The unsigned envelope already has the signature field, left empty, so its shape matches that
  // of the finished one.
  EXPECT_EQ(unsigned_env["signature"], "");
  EXPECT_EQ(unsigned_env["key_id"], key_id);
  // Compared in full because the text is an instruction: it names the exact file to sign and the
  // flags of the second step, including the same --out, where the emitted bytes are looked for
  // again.
  EXPECT_EQ(emitted.out, "Built com.kestrova.tenant." + kOrg + ".notes 1.2.3 for " + key_id +
                             "; nothing is signed yet.\n  sign these exact bytes: " + out_ +
                             "/manifest.bin\n  " + out_ + "/envelope.unsigned.json\n  " + out_ +
                             "/tools.json (1 tools)\n  " + out_ +
                             "/manifest.json\n\nThen rerun this command with --key-id " + key_id +
                             " --signature <file> (the same other flags, and --out " + out_ +
                             ").\n");

  const std::string d = dir_.Path().string();
  // Read now and compared after each attach below, to show that the finished envelope carries the
  // very bytes that were signed.
  const std::string manifest = ReadFile(out_ + "/manifest.bin");
  // Makes a key, signs the manifest bytes themselves (-rawin, as plain Ed25519 has no separate
  // digest step) and saves the signature raw and as Base64 with a line end. The public key is the
  // only thing printed: the last 32 bytes of its DER form are the raw key, and -A keeps the Base64
  // on one line without a line end, so the output can be passed as a flag unchanged.
  lib::testing::CommandRun signer = lib::testing::RunCommand(
      "set -e; cd '" + d +
      "'; openssl genpkey -algorithm ed25519 -out kms.pem 2>/dev/null; openssl pkeyutl -sign "
      "-inkey kms.pem -rawin -in '" +
      out_ +
      "/manifest.bin' -out sig.bin; openssl base64 -A -in sig.bin > sig.b64; echo >> sig.b64; "
      "openssl pkey -in kms.pem -pubout -outform DER | tail -c 32 | openssl base64 -A");
  ASSERT_EQ(signer.status, 0);
  const std::string pub = signer.out;
  const std::string raw = d + "/sig.bin", b64 = d + "/sig.b64";
  ASSERT_EQ(ReadFile(raw).size(), 64u);

  // A tenant key is not part of the build, so without --public-key there is nothing to verify the
  // signature with, and the run stops instead of writing an unverified envelope.
  Ran no_key = RunTree(Args({"--signature", raw, "--key-id", key_id}));
  ASSERT_FALSE(no_key.ok);
  EXPECT_THAT(no_key.err, HasSubstr("has no compiled key; pass --public-key"));

  std::vector<std::string> changed =
      Args({"--signature", raw, "--key-id", key_id, "--public-key", pub});
  // Index 7 is the version in Args. With 1.2.4 the rebuilt manifest no longer equals the
  // manifest.bin of the first step, and that comparison gives a clearer error than a signature
  // that merely fails to verify.
  changed[7] = "1.2.4";
  Ran differs = RunTree(changed);
  ASSERT_FALSE(differs.ok);
  EXPECT_THAT(differs.err, HasSubstr("the manifest rebuilt from these inputs differs from " + out_ +
                                     "/manifest.bin that was emitted for signing; rerun "
                                     "--emit-unsigned and sign again"));
  EXPECT_FALSE(fs::exists(out_ + "/envelope.json"));

  // The key has the right length of 32 bytes, so it is accepted as a key and the run gets as far
  // as verifying, which is where it must fail.
  Ran wrong_key = RunTree(Args({"--signature", raw, "--key-id", key_id, "--public-key",
                                lib::base::Base64Encode(std::string(32, 'k'))}));
  ASSERT_FALSE(wrong_key.ok);
  EXPECT_THAT(wrong_key.err,
              HasSubstr("signature does not verify over these manifest bytes for " + key_id));
  EXPECT_FALSE(fs::exists(out_ + "/envelope.json"));

  // One byte less than the 64 of an Ed25519 signature. The error has to name the flag and the
  // file, because the fault lies in the input and not in the key.
  WriteFile(dir_.Path() / "short.sig", std::string(63, 's'));
  Ran short_sig =
      RunTree(Args({"--signature", d + "/short.sig", "--key-id", key_id, "--public-key", pub}));
  ASSERT_FALSE(short_sig.ok);
  EXPECT_THAT(short_sig.err, HasSubstr("--signature " + d + "/short.sig: "));
  EXPECT_FALSE(fs::exists(out_ + "/envelope.json"));

  for (const std::string& sig_file : {raw, b64}) {
    SCOPED_TRACE(sig_file);
    // Clears the envelope of the previous round, so the checks below cannot pass on an old file.
    // In the first round there is none, and fs::remove then just returns false.
    fs::remove(out_ + "/envelope.json");
    Ran attached =
        RunTree(Args({"--signature", sig_file, "--key-id", key_id, "--public-key", pub}));
    ASSERT_TRUE(attached.ok) << attached.err;
    auto env = json::Value::parse(ReadFile(out_ + "/envelope.json"));
    // Both rounds compare with the raw file: whether the signature came as 64 bytes or as Base64
    // text with a line end, the envelope holds the same signature.
    EXPECT_EQ(lib::base::Base64Decode(env["signature"].get<std::string>()).value(), ReadFile(raw));
    EXPECT_EQ(lib::base::Base64Decode(env["manifest"].get<std::string>()).value(), manifest);
    EXPECT_THAT(attached.out, HasSubstr("with " + key_id + " (fingerprint "));
  }

  // Without the emitted bytes nothing is compared: the signature alone decides.
  fs::remove_all(out_);
  Ran fresh = RunTree(Args({"--signature", b64, "--key-id", key_id, "--public-key", pub}));
  ASSERT_TRUE(fresh.ok) << fresh.err;
  EXPECT_TRUE(fs::exists(out_ + "/envelope.json"));
  // Attaching a signature does not write manifest.bin, so the file is there only if an emitting
  // run left it.
  EXPECT_FALSE(fs::exists(out_ + "/manifest.bin"));
}

// A maker key compiled into this build (the local development key, present
// in the "local" environment only) is verified against its compiled key.
TEST_F(LocalMcpSignTest, CompiledMakerKeyRefusesAnotherPublicKey) {
  // 64 bytes is the right length for a signature, so it is read without complaint and the outcome
  // depends on the key checks alone.
  WriteFile(dir_.Path() / "sig.bin", std::string(64, 's'));
  const std::string other = lib::base::Base64Encode(std::string(32, 'k'));
  std::vector<std::string> args = Args({"--signature", (dir_.Path() / "sig.bin").string(),
                                        "--key-id", "local-dev", "--public-key", other});
  std::vector<std::string> local = args;
  // --env is placed ahead of local-mcp because it is a flag of the root command. The rest of the
  // arguments stay the same, so the environment is the only difference between the two runs.
  local.insert(local.begin(), {"--env", "local"});
  Ran r = RunTree(local);
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.err, HasSubstr("--public-key does not match the compiled key for \"local-dev\""));
  EXPECT_FALSE(fs::exists(out_));
  // Elsewhere the key is not compiled in: the given key is used, and this
  // signature does not verify under it.
  Ran prod = RunTree(args);
  ASSERT_FALSE(prod.ok);
  EXPECT_THAT(prod.err, HasSubstr("signature does not verify over these manifest bytes"));
  EXPECT_FALSE(fs::exists(out_));
}

// Every row is refused before the output folder exists. Rows about flag combinations use values
// such as x or k that name no real file, so the combination has to be rejected before the value is
// used.
TEST_F(LocalMcpSignTest, FlagRefusals) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {{"--emit-unsigned", "--signature", "x", "--key-id", "k"},
       "--emit-unsigned and --signature are the two steps of external signing; run one at a time"},
      {{"--emit-unsigned", "--key", "k"}, "--key signs with a key file; it cannot be combined"},
      {{"--emit-unsigned", "--key-id", "k", "--public-key", "p"},
       "--public-key only applies when verifying a --signature"},
      {{"--emit-unsigned"}, "--key-id is required with --emit-unsigned or --signature"},
      {{"--emit-unsigned", "--key-id", "tenant:"}, "must be tenant:<org-uuid>:<name>"},
      {{"--key", "k", "--key-id", "x"},
       "--key-id and --public-key apply only with --emit-unsigned or --signature"},
      {{}, "--key is required (or use --emit-unsigned / --signature with --key-id)"},
      {{"--emit-unsigned", "--key-id", "kestrova-mcp-2030-01", "--org", kOrg},
       "--org does not apply to Kestrova key_id \"kestrova-mcp-2030-01\""},
      {{"--key", "/nonexistent/key"}, "--key /nonexistent/key: read key_id: "},
      {{"--key", "KEY", "--url-template", "https://dl.example.com/{version}/server"},
       "platforms darwin/amd64 and darwin/arm64 both download from "
       "https://dl.example.com/1.2.3/server"},
      {{"--key", "KEY", "--setup-command", "init", "--min-cli", "0.1.200"},
       "setup commands need a minimum CLI version of at least 0.1.281 (got 0.1.200)"},
  };
  for (Case& c : cases) {
    for (std::string& a : c.extra) {
      // KEY is replaced by the folder that keygen made, so these rows fail for the rule they test
      // and not for a missing key.
      if (a == "KEY") a = key_;
    }
    Ran r = RunTree(Args(c.extra));
    ASSERT_FALSE(r.ok) << c.want;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_FALSE(fs::exists(out_)) << c.want;
  }
  // The added binary is a different file for a platform already listed. Repeating a platform is an
  // error, so neither the first nor the last file silently wins.
  std::vector<std::string> twice = Args({"--key", key_});
  twice.push_back("darwin/amd64=" + (dir_.Path() / "arm" / "server").string());
  EXPECT_THAT(RunTree(twice).err, HasSubstr("platform darwin/amd64 given more than once"));
}

TEST_F(LocalMcpSignTest, RaisedMinimumVersions) {
  WriteFile(dir_.Path() / "schema.json",
            R"({"fields":[{"name":"token","location":"env","env_var":"NOTES_TOKEN"}]})");
  const std::string schema = (dir_.Path() / "schema.json").string();
  // A credential schema alone lifts the minimum from 0.1.185 to 0.1.228, the version the last
  // refusal of this test asks for.
  ASSERT_TRUE(RunTree(Args({"--key", key_, "--credential-schema", schema})).ok);
  auto m = json::Value::parse(ReadFile(out_ + "/manifest.json"));
  EXPECT_EQ(m["minimum_cli_version"], "0.1.228");
  EXPECT_EQ(m["credential_schema"]["fields"][0]["env_var"], "NOTES_TOKEN");
  // Removed so that the next read of manifest.json can only see the file of the next run.
  fs::remove_all(out_);
  // Schema and setup command together: they need 0.1.228 and 0.1.281, and the higher of the two is
  // written.
  ASSERT_TRUE(
      RunTree(Args({"--key", key_, "--credential-schema", schema, "--setup-command", "init"})).ok);
  EXPECT_EQ(json::Value::parse(ReadFile(out_ + "/manifest.json"))["minimum_cli_version"],
            "0.1.281");
  fs::remove_all(out_);
  // A minimum given by hand is not lifted quietly. 0.1.200 lies below the 0.1.228 the schema
  // needs, so the run is refused; without --min-cli the same inputs pass, as shown above.
  Ran low = RunTree(Args({"--key", key_, "--credential-schema", schema, "--min-cli", "0.1.200"}));
  EXPECT_THAT(low.err, HasSubstr("a credential schema needs minimum CLI version 0.1.228 or later"));
}

// Without --tools-from the tools come from this machine's binary, run with
// only the allow-listed environment.
TEST_F(LocalMcpSignTest, ListsToolsFromARealServer) {
  // The macro is a string literal that the compiler joins with the path after it. The server comes
  // from the installed node modules, and the check below reports its absence by path before
  // anything is launched.
  const std::string entry = KESTROVA_SOURCE_DIR
      "/test/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(entry)) << entry;
  const fs::path exe = dir_.Path() / "x86" / "everything";
  WriteFile(exe, "#!/bin/sh\nexec node " + entry + " stdio\n");
  // The file is really launched here, so it needs the execute bit, unlike the text files of the
  // fixture.
  fs::permissions(exe, fs::perms::owner_all);
  // Makes this machine count as darwin/amd64, whatever it really is, so the listed binary is taken
  // as its own and launched. Both names must match the platform argument, and both overrides end
  // with the test.
  lib::platform::ScopedOverride os(lib::platform::SystemNameSeam(),
                                   [] { return std::string("darwin"); });
  lib::platform::ScopedOverride arch(lib::platform::ArchNameSeam(),
                                     [] { return std::string("amd64"); });
  // Does not use Args, since that passes --tools-from. PATH has to be on the allow-list: the
  // server gets only the listed variables, and the script finds node through PATH.
  std::vector<std::string> args = {"local-mcp",
                                   "sign",
                                   "darwin/amd64=" + exe.string(),
                                   "--ref-name",
                                   "everything",
                                   "--version",
                                   "1.0.0",
                                   "--url-template",
                                   "https://dl.example.com/{platform}/{executable}",
                                   "--env-allowlist",
                                   "PATH",
                                   "--key",
                                   key_,
                                   "--out",
                                   out_};
  Ran r = RunTree(args);
  ASSERT_TRUE(r.ok) << r.err;
  auto tools = json::Value::parse(ReadFile(out_ + "/tools.json"));
  ASSERT_TRUE(tools.is_array());
  bool echo = false;
  // Looks for one known tool and ignores the others, so the test does not depend on the server's
  // full list.
  for (const auto& t : tools) echo = echo || t["name"] == "echo";
  EXPECT_TRUE(echo) << tools.dump();

  fs::remove_all(out_);
  // The placeholder refers to a configuration key that nothing declares, so no command line can be
  // formed and the server is not started. The message points to --tools-from as the way to sign
  // all the same. The output folder was removed first, so its absence proves this run wrote
  // nothing.
  args.push_back("--args");
  args.push_back("{{config.port}}");
  Ran placeholder = RunTree(args);
  ASSERT_FALSE(placeholder.ok);
  EXPECT_THAT(placeholder.err,
              HasSubstr("cannot launch " + exe.string() +
                        " to list tools (args_template references undeclared "
                        "configuration key \"port\"); supply the tools with --tools-from"));
  EXPECT_FALSE(fs::exists(out_));
}

// A fixture server stands in for this machine's binary; each failure while
// listing its tools stops the run before the output folder exists.
TEST_F(LocalMcpSignTest, ListingFailuresWriteNothing) {
  const std::string server =
      (lib::testing::SourceDir() / "internal/mcppackage/testdata/smoke_server.py").string();
  // As in the test before, the machine passes for darwin/amd64, so each script below is launched
  // as its own binary.
  lib::platform::ScopedOverride os(lib::platform::SystemNameSeam(),
                                   [] { return std::string("darwin"); });
  lib::platform::ScopedOverride arch(lib::platform::ArchNameSeam(),
                                     [] { return std::string("amd64"); });
  // The script body run as the server, and the text its failure must contain. In the interrupt row
  // $PPID is this test process, which is the parent of the script because the command tree runs
  // inside it.
  struct Case {
    std::string name, script, want;
  } cases[] = {
      {"confirmation",
       "exec /usr/bin/python3 '" + server +
           "' tools '[{\"name\":\"add_note_with_confirmation\",\"description\":\"d\"}]'",
       "tool name \"add_note_with_confirmation\" must not end in _with_confirmation"},
      {"error", "exec /usr/bin/python3 '" + server + "' error", "tools/list on "},
      {"exit", "exec /usr/bin/python3 '" + server + "' exit", "start "},
      // The server signals this process once it runs and then never answers:
      // the interrupt, not --tools-timeout, ends the wait.
      {"interrupt", "kill -INT $PPID; exec /usr/bin/python3 '" + server + "' deaf",
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = dir_.Path() / c.name / "server";
    WriteFile(exe, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    // The timeout is far longer than the interrupt row should take. A run that ignored the signal
    // would end with a timeout after two minutes, not with the cancellation the row expects.
    Ran r = RunTree({"local-mcp", "sign", "darwin/amd64=" + exe.string(), "--ref-name", "notes",
                     "--version", "1.2.3", "--url-template",
                     "https://dl.example.com/{platform}/{executable}", "--key", key_,
                     "--tools-timeout", "120s", "--out", out_});
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.err, HasSubstr(c.want));
    // For these two rows the wanted text is only the start of the message. The path of the binary
    // and a colon must follow it, so the user sees which server failed.
    if (c.name == "error" || c.name == "exit") {
      EXPECT_THAT(r.err, HasSubstr(c.want + exe.string() + ": "));
    }
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// A sync cache holding a signed tenant installation "notes", a remote server
// "docs" and an installation "broken" whose manifest is no manifest.
class LocalMcpTrustTest : public ::testing::Test {
 protected:
  // Loads the configuration to find the cache path for its product and environment. That file and
  // the approvals file are outside dir_, so leftovers are removed first; otherwise an approval
  // from an earlier test would change the counts and messages here.
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(config::Config cfg, loadConfig());
    cache_ = cache::CachePath(cfg.Product, cfg.Environment);
    product_env_ = cfg.Product + "/" + cfg.Environment;
    approvals_ = localapproval::Path();
    fs::remove(cache_);
    fs::remove(approvals_);
    binary_ = (dir_.Path() / "bin" / "server").string();
    WriteFile(binary_, "built binary");
    ASSERT_OK_AND_ASSIGN(auto pb, artifactpublish::ParsePlatformBinary("darwin/arm64=" + binary_));
    // A genuine manifest, because trust reads it: the arguments and environment names given here
    // are the ones it prints after approving a binary.
    ASSERT_OK_AND_ASSIGN(
        std::string bytes,
        artifactpublish::BuildManifest({
            .OrgID = kOrg,
            .RefName = "notes",
            .Version = "1.2.3",
            .URLTemplate = "https://dl.example.com/{version}/{platform}/{executable}",
            .Binaries = {{pb.first, pb.second}},
            .ArgsTemplate = {"--stdio", "--quiet"},
            .EnvAllowlist = {"PATH", "HOME"},
            .MinimumCLIVersion = "0.1.185",
        }));
    manifest_ = lib::base::Base64Encode(bytes);
    cache::ConfigBundle b{.PrincipalScope = "user:u", .Version = 3};
    b.Servers.push_back(Managed("inst-notes", "notes", manifest_));
    // A remote server has no signed artifact to approve a binary for. It gives trust an
    // installation that exists under its slug but is of the wrong kind.
    b.Servers.push_back({.Runtime = {.Kind = "remote"},
                         .BindingDigest = std::string(64, 'b'),
                         .ID = "inst-docs",
                         .Slug = "docs",
                         .Name = "Docs"});
    // The Base64 is valid but the decoded text is not JSON, so the entry gets past decoding and
    // fails as a manifest. Its kind is that of a managed server, so it is not turned away as a
    // remote one would be.
    b.Servers.push_back(Managed("inst-broken", "broken", lib::base::Base64Encode("{not json")));
    ASSERT_OK(cache::WriteConfig(cache_, b));
  }
  // Both files lie outside the temporary folder and would otherwise be left for the next test.
  void TearDown() override {
    fs::remove(cache_);
    fs::remove(approvals_);
  }
  // A managed installation with the given id, slug and Base64 manifest. Id and slug differ on
  // purpose (inst-notes and notes): approvals are recorded under the id while the user types the
  // slug, and tests must be able to tell which one is printed.
  static cache::ServerDef Managed(const std::string& id, const std::string& slug,
                                  const std::string& manifest) {
    return {.Runtime = {.Kind = "managed_local_mcp",
                        .Ref = "com.kestrova.tenant." + kOrg + ".notes",
                        .Artifact = cache::SignedArtifact{.KeyID = "tenant:" + kOrg + ":release",
                                                          .Manifest = manifest,
                                                          .Signature = std::string(88, 'A')}},
            .ConfigurationSchema = {{"type", "object"}, {"additionalProperties", false}},
            .BindingDigest = std::string(64, 'a'),
            .ID = id,
            .Slug = slug,
            .Name = slug};
  }
  // The recorded approvals. A file that cannot be loaded counts as none, which spares the callers
  // a separate case.
  std::vector<localapproval::Approval> Approvals() const {
    auto a = localapproval::Load(approvals_);
    return a ? *a : std::vector<localapproval::Approval>{};
  }

  TempDir dir_;
  std::string cache_, product_env_, approvals_, binary_, manifest_;
};

TEST_F(LocalMcpTrustTest, TrustRecordsTheAbsolutePathAndReplacesAnEarlierApproval) {
  ASSERT_TRUE(RunTree({"local-mcp", "trust", "--installation", "notes", binary_}).ok);
  // Changes the content, and so the digest, so that the second approval can be told from the
  // first.
  WriteFile(binary_, "rebuilt binary");
  const fs::path here = fs::current_path();
  // Lets the binary be named by a relative path. The working directory belongs to the whole
  // process, so it is put back before the first check, which could leave the test early.
  fs::current_path(dir_.Path());
  // The path comes before the flag here and after it in the first run; both orders are accepted.
  Ran r = RunTree({"local-mcp", "trust", "bin/server", "--installation", "notes"});
  fs::current_path(here);
  ASSERT_TRUE(r.ok) << r.err;
  const std::string digest = lib::base::HexEncode(lib::crypto::Sha256("rebuilt binary"));
  EXPECT_EQ(r.out,
            "Trusted " + binary_ + " (sha256 " + digest +
                ") to launch installation \"notes\" on this machine.\n"
                "  arguments: --stdio --quiet\n"
                "  environment variables passed through: PATH HOME\n"
                "This approval is ignored in governed sessions (Tellan, kestrova run), and never "
                "leaves this machine.\n"
                "Rebuilding the binary invalidates it — re-run 'kestrova local-mcp trust' after "
                "every rebuild.\n");
  auto approvals = Approvals();
  // One record, not two: a new approval for the same installation takes the place of the old one.
  // It holds the absolute path although bin/server was typed, so it does not depend on where a
  // later command runs.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].InstallationID, "inst-notes");
  EXPECT_EQ(approvals[0].Path, binary_);
  EXPECT_EQ(approvals[0].SHA256, digest);
}

TEST_F(LocalMcpTrustTest, TrustRefusals) {
  ASSERT_TRUE(RunTree({"local-mcp", "trust", "--installation", "notes", binary_}).ok);
  // There is an approval on file before the refusals start, so comparing the bytes shows that a
  // refused trust neither adds to it nor damages it.
  const std::string before = ReadFile(approvals_);
  // The arguments after trust, and how stderr must begin. Because the message has to come first,
  // no usage text may be printed ahead of it.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{binary_}, "--installation is required (see 'kestrova list' for the slug)"},
      {{"--installation", "", binary_},
       "--installation is required (see 'kestrova list' for the slug)"},
      {{"--installation", "nope", binary_},
       "no synced installation with slug \"nope\" — run 'kestrova sync' after it's connected"},
      {{"--installation", "docs", binary_},
       "installation \"docs\" is not a tenant-published local MCP server"},
      {{"--installation", "broken", binary_}, "installation \"broken\" has an invalid manifest: "},
      {{"--installation", "notes", binary_ + ".missing"}, "trust " + binary_ + ".missing: "},
      {{"--installation", "notes", binary_, "extra"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"local-mcp", "trust"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = RunTree(args);
    EXPECT_FALSE(r.ok) << c.want;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.want));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage:"))) << c.want;
    EXPECT_EQ(ReadFile(approvals_), before) << c.want;
  }
  fs::remove(cache_);
  Ran r = RunTree({"local-mcp", "trust", "--installation", "notes", binary_});
  EXPECT_FALSE(r.ok);
  const std::string sync = "no cached config — run 'kestrova sync' first";
  // The message is expected twice, first bare and then after "Error: ", with no line end between
  // them. The comparison is exact, so a change in how errors are printed shows up here.
  EXPECT_EQ(r.err, sync + "Error: " + sync + "\n");
}

TEST_F(LocalMcpTrustTest, UntrustBySlugOrByTheIdOfAnInstallationGone) {
  // Written straight to the store, because the trust command takes only slugs that are synced and
  // inst-gone is not. The record stands for an installation that has since disappeared.
  ASSERT_OK(localapproval::Trust(approvals_, "inst-gone", binary_, manifest_));
  const std::string before = ReadFile(approvals_);

  // The slug is synced but has no approval. That is no error: the run succeeds, says so and leaves
  // the file as it was.
  Ran none = RunTree({"local-mcp", "untrust", "notes"});
  ASSERT_TRUE(none.ok) << none.err;
  EXPECT_EQ(none.out, "No local approval for \"notes\".\n");
  EXPECT_EQ(ReadFile(approvals_), before);

  // Neither a synced slug nor a recorded id, so this is an error and not an empty success. The
  // message covers both lookups, since either could have matched.
  Ran bad = RunTree({"local-mcp", "untrust", "nothing"});
  ASSERT_FALSE(bad.ok);
  const std::string combined =
      "no synced installation with slug \"nothing\" — run 'kestrova sync' after it's "
      "connected; no local approval is recorded under installation id \"nothing\" either "
      "(see 'kestrova local-mcp list')";
  EXPECT_EQ(bad.err, combined + "Error: " + combined + "\n");
  EXPECT_EQ(ReadFile(approvals_), before);

  // With no such slug, the argument is tried as an installation id. This is how an approval can be
  // removed once its installation no longer syncs.
  Ran gone = RunTree({"local-mcp", "untrust", "inst-gone"});
  ASSERT_TRUE(gone.ok) << gone.err;
  EXPECT_EQ(gone.out, "Removed the local approval for \"inst-gone\".\n");
  EXPECT_TRUE(Approvals().empty());

  ASSERT_TRUE(RunTree({"local-mcp", "trust", "--installation", "notes", binary_}).ok);
  Ran slug = RunTree({"local-mcp", "untrust", "notes"});
  ASSERT_TRUE(slug.ok) << slug.err;
  EXPECT_EQ(slug.out, "Removed the local approval for \"notes\".\n");
  EXPECT_TRUE(Approvals().empty());
}

TEST_F(LocalMcpTrustTest, ListNamesSyncedSlugsAndAdvisesOnTheOthers) {
  // The extra word shows that list accepts and ignores arguments, unlike trust, which counts them.
  Ran empty = RunTree({"local-mcp", "list", "ignored"});
  ASSERT_TRUE(empty.ok) << empty.err;
  EXPECT_EQ(empty.out, "No local approvals on this machine.\n");

  ASSERT_TRUE(RunTree({"local-mcp", "trust", "--installation", "notes", binary_}).ok);
  ASSERT_OK(localapproval::Trust(approvals_, "inst-gone", binary_, manifest_));
  // A hand-edited record with a short digest.
  auto approvals = Approvals();
  ASSERT_EQ(approvals.size(), 2u);
  std::string text = ReadFile(approvals_);
  // Both approvals were made for the same unchanged binary, so they share one digest. The search
  // from the end therefore hits the second record, inst-gone, and leaves the first intact.
  const std::string digest = approvals[1].SHA256;
  text.replace(text.rfind(digest), digest.size(), "abc");
  WriteFile(approvals_, text);

  // list shows the first 12 characters of a digest. The edited one has only 3 and must be printed
  // whole, without reading past its end.
  const std::string d12 = digest.substr(0, 12);
  Ran r = RunTree({"local-mcp", "list"});
  ASSERT_TRUE(r.ok) << r.err;
  // The synced installation appears by slug, the other by id with a mark. The advice is printed
  // once below the list and ends with an untrust command for the id that is marked.
  EXPECT_EQ(r.out, "  notes                    " + d12 + "  " + binary_ +
                       "\n"
                       "  inst-gone                abc  " +
                       binary_ +
                       "  (not synced)\n"
                       "\n"
                       "Approvals marked (not synced) are for installations missing from your "
                       "synced " +
                       product_env_ +
                       " config:\n"
                       "removed, unpublished or disabled since you trusted them, or trusted under "
                       "another environment\n"
                       "or organization. An approval only applies while its installation syncs. "
                       "If the installation\n"
                       "is gone for good, remove the approval with:\n"
                       "  kestrova local-mcp untrust inst-gone\n");

  // Without a cache it is unknown what is synced. Both lines then show the plain id, and neither
  // the mark nor the advice appears, since they would be a guess.
  fs::remove(cache_);
  Ran unsynced = RunTree({"local-mcp", "list"});
  ASSERT_TRUE(unsynced.ok) << unsynced.err;
  EXPECT_EQ(unsynced.out, "  inst-notes               " + d12 + "  " + binary_ +
                              "\n"
                              "  inst-gone                abc  " +
                              binary_ + "\n");
}

// This machine's platform as this build names it ("linux/amd64" here), and
// the other architecture.
mcppackage::Platform HostPlatform() { return {.GOARCH = lib::platform::ArchName()}; }
// amd64 becomes arm64, and anything else becomes amd64. Only the architecture is set, as in
// HostPlatform, so both keep the same default system and differ in the architecture alone.
mcppackage::Platform OtherPlatform() {
  return {.GOARCH = lib::platform::ArchName() == "amd64" ? "arm64" : "amd64"};
}

// The package command over a stand-in builder whose executable runs the
// packager's fixture server: what reaches the packager and what is printed.
class LocalMcpPackageTest : public ::testing::Test {
 protected:
  // Creates the folder TMPDIR already points to, then installs a table in which npm is the only
  // ecosystem. The builder refers to this fixture, so the table must not outlive it.
  void SetUp() override {
    fs::create_directories(tmp_);
    mcppackage::BuilderTable table;
    table[mcppackage::Ecosystem::kNPM] =
        [this](const lib::base::Context& ctx,
               mcppackage::Builder& b) -> Result<std::map<std::string, std::string>> {
      // A copy of the options as they arrive, for the tests to compare with the flags they passed.
      seen_ = b.opts();
      if (interrupt_) {
        ::raise(SIGINT);
        // The raised signal should cancel the context almost at once. The limit of 20 seconds only
        // keeps a broken cancellation from hanging the test, and it then fails with a different
        // message.
        if (!ctx.WaitFor(std::chrono::seconds(20))) return lib::base::Fail("not cancelled");
        return lib::base::Fail(Error::Wrap(*ctx.Err(), "build stopped"));
      }
      const std::string server =
          (lib::testing::SourceDir() / "internal/mcppackage/testdata/smoke_server.py").string();
      std::map<std::string, std::string> exes;
      // One script for each requested platform, returned under the platform's key. Run with env,
      // the fixture server reports its environment through its tools, which is how a test can see
      // what the smoke test passed.
      for (const mcppackage::Platform& p : b.opts().Platforms) {
        const std::string path = b.dir() + "/" + p.Dir() + ".sh";
        WriteFile(path, "#!/bin/sh\nexec /usr/bin/python3 '" + server + "' env\n");
        ::chmod(path.c_str(), 0755);
        exes[p.Key()] = path;
      }
      // Filled in only when still empty. The packager uses this name for the executable, which is
      // why the summary shows a file called fixture.
      if (b.name.empty()) b.name = "fixture";
      return exes;
    };
    override_.emplace(mcppackage::Builders(), table);
  }

  // The order of these members matters. tmp_, env_ and out_ are built from dir_, so it comes
  // first. Members are destroyed in reverse, so override_, declared last, goes before seen_ and
  // interrupt_, which its builder uses, and TMPDIR is restored before the folder it names is
  // deleted.
  TempDir dir_;
  fs::path tmp_ = dir_.Path() / "tmp";
  lib::testing::ScopedEnv env_{
      std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp_.string()}}};
  std::string out_ = (dir_.Path() / "out").string();
  mcppackage::Options seen_;
  bool interrupt_ = false;
  std::optional<lib::base::ScopedOverride<mcppackage::BuilderTable>> override_;
};

TEST_F(LocalMcpPackageTest, OptionsReachThePackagerAndTheSummary) {
  const mcppackage::Platform host = HostPlatform();
  // Covers the splitting rules: --args may repeat and is not split at a comma, --env splits at the
  // first equals sign so B gets x=y, and the second value for A replaces the first.
  Ran r = RunTree({"local-mcp", "package", "npm:@acme/notes@1.2.3", "--out", out_, "--platform",
                   host.Key(), "--args", "run", "--args", "--read-only,x", "--env", "A=1", "--env",
                   "A=2", "--env", "B=x=y", "-v"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(seen_.Source.String(), "npm:@acme/notes@1.2.3");
  EXPECT_EQ(seen_.Args, (std::vector<std::string>{"run", "--read-only,x"}));
  EXPECT_EQ(seen_.Env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}}));
  EXPECT_TRUE(seen_.Verbose);
  // Neither value was given as a flag, so these are the command's defaults.
  EXPECT_EQ(seen_.PythonVersion, "3.12");
  EXPECT_EQ(seen_.SmokeTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(seen_.CacheDir.empty() || seen_.CacheDir.find("kestrova") != std::string::npos);
  EXPECT_THAT(r.out, ::testing::StartsWith("Packaged npm:@acme/notes@1.2.3 as fixture ("));
  // The platform is padded to 13 characters: linux/amd64 has 11, so two blanks of padding and one
  // separator precede the path.
  EXPECT_THAT(r.out,
              HasSubstr(fmt::format("  {:<13} {}/{}/fixture  (", host.Key(), out_, host.Dir())));
  // The suggested sign command repeats the server's arguments as --args=VALUE. Joined by the
  // equals sign, a value such as --read-only,x stays with its flag and is not read as a flag of
  // its own.
  EXPECT_THAT(r.out,
              HasSubstr("    --key <publisher-key-dir> --args=run --args=--read-only,x \\\n"));
  EXPECT_THAT(r.out, HasSubstr("\nThe smoke test set A, B. "));
  // Only the names of the variables are printed. Their values may be credentials, so they must not
  // reach the terminal or a log.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("x=y")));
  // The smoke test gave the server the last A.
  EXPECT_THAT(ReadFile(out_ + "/tools.json"), HasSubstr("A=2"));
}

TEST_F(LocalMcpPackageTest, Refusals) {
  // The arguments after --out, and a part of the message. The two --env rows cover an empty name
  // (=x) and a missing equals sign (A).
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
    {{"npm:a@1.0.0", "--platform", HostPlatform().Key(), "--env", "=x"},
     "--env \"=x\" must be KEY=VALUE"},
    {{"npm:a@1.0.0", "--platform", HostPlatform().Key(), "--env", "A"},
     "--env \"A\" must be KEY=VALUE"},
#if !defined(__APPLE__)
    // No translator here: only the host's own architecture is built.
    {{"npm:a@1.0.0", "--platform", OtherPlatform().Key()},
     OtherPlatform().Key() + " cannot be built and tested on this " + HostPlatform().Key() +
         " machine; pass --platform " + HostPlatform().Key()},
    {{"npm:a@1.0.0", "--platform", "darwin/amd64"},
     "--platform \"darwin/amd64\": only linux/arm64 and linux/amd64 are supported"},
#endif
    {{"npm:a@latest", "--platform", HostPlatform().Key()}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"local-mcp", "package", "--out", out_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = RunTree(args);
    EXPECT_FALSE(r.ok) << c.want;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage:"))) << c.want;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fs::exists(out_ + "/tools.json"));
  }
  // Run apart from the table because the loop above always passes --out. The error has to name the
  // missing flag.
  Ran no_out = RunTree({"local-mcp", "package", "npm:a@1.0.0"});
  EXPECT_FALSE(no_out.ok);
  EXPECT_THAT(no_out.err, HasSubstr("\"out\""));
}

TEST_F(LocalMcpPackageTest, AnInterruptCancelsTheRun) {
  // Makes the builder raise SIGINT in this process. The run has to turn the signal into a
  // cancelled context; with the default action it would end the whole test program.
  interrupt_ = true;
  Ran r = RunTree(
      {"local-mcp", "package", "npm:a@1.0.0", "--out", out_, "--platform", HostPlatform().Key()});
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.err, HasSubstr("build stopped: "));
  // After an interrupt the build directory is kept and its place is printed, so the partial build
  // can be looked at. It lies under the fixture's TMPDIR and goes away with it.
  EXPECT_THAT(r.err, HasSubstr("build directory kept at "));
  EXPECT_TRUE(r.out.empty());
}

// The PyPI build behind the command, with the stand-ins for uv and
// PyInstaller in a pre-seeded cache.
TEST(LocalMcpPackagePyPITest, PackagesAFixtureDistribution) {
  TempDir home;
  // Set before the cache folder is asked for, so that the path below falls inside this test's
  // folder and not in the user's own cache.
  lib::testing::ScopedEnv env{{{"HOME", home.Path().string()},
                               {"TMPDIR", home.Path().string()},
                               {"XDG_CACHE_HOME", (home.Path() / "cache").string()}}};
  const mcppackage::Platform host = HostPlatform();
  ASSERT_OK_AND_ASSIGN(std::string cache, mcppackage::DefaultCacheDir());
  // The folder name holds the tool's version and the platform, and must equal the one the packager
  // looks for. If that version changes, this path and the summary text checked below have to
  // change with it.
  const fs::path uv = fs::path(cache) / ("toolchain/uv-0.12.24-" + host.Dir()) / "uv";
  WriteFile(
      uv,
      "#!/bin/sh\nexec /usr/bin/python3 '" +
          (lib::testing::SourceDir() / "internal/mcppackage/testdata/pypi/fake_uv.py").string() +
          "' \"$@\"\n");
  fs::permissions(uv, fs::perms::owner_all);
  const std::string out = (home.Path() / "X").string();
  // No --platform, so the build is for this host; the executable is then looked for in the host's
  // folder.
  Ran r = RunTree({"local-mcp", "package", "pypi:notes-mcp==1.2.0", "--out", out});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(PyInstaller 6.22.3, CPython 3.12, uv 0.12.24)"));
  // Runs the packaged executable itself, which shows that the file in the output folder starts and
  // is of the requested version.
  EXPECT_EQ(lib::testing::RunCommand("'" + out + "/" + host.Dir() + "/notes-mcp' version").out,
            "notes-mcp 1.2.0\n");

  // A distribution without a wheel for this host. The message has to name the platform, since the
  // same package may well be fine on another one.
  Ran nowheel = RunTree(
      {"local-mcp", "package", "pypi:nowheel==1.2.0", "--out", (home.Path() / "Y").string()});
  ASSERT_FALSE(nowheel.ok);
  EXPECT_THAT(nowheel.err, HasSubstr("(only prebuilt wheels are installed; a dependency with no "
                                     "wheel for " +
                                     host.Key() + " cannot be packaged)"));
}

#if !defined(__APPLE__)
// What a Linux user runs: no --platform, the real npm builder, a fixture
// server from a loopback registry and the real bun, which the cache under
// XDG_CACHE_HOME already holds. The one executable is this host's, in its
// linux-<arch> folder, and the suggested sign command names it so.
TEST(LocalMcpPackageNPMTest, BuildsForThisLinuxHostWithoutPlatform) {
  // The binary copied below is the x64 build and could not run on another architecture, so the
  // test is skipped there and not failed.
  if (lib::platform::ArchName() != "amd64") GTEST_SKIP() << "the test's bun is the x64 build";
  TempDir dir;
  const fs::path cache = dir.Path() / "xdg-cache";
  // The registry variable is removed at first, so a value from the user's environment has no
  // effect. It is set further down, once the port of the local registry is known.
  lib::testing::ScopedEnv env{{{"TMPDIR", dir.Path().string()},
                               {"XDG_CACHE_HOME", cache.string()},
                               {"BUN_CONFIG_REGISTRY", std::nullopt}}};
  const fs::path bun = cache / "kestrova/local-mcp-package/toolchain/bun-1.4.2-linux-amd64/bun";
  // copy_file does not create folders, so the versioned cache path has to exist first.
  fs::create_directories(bun.parent_path());
  fs::copy_file(lib::testing::SourceDir() / "test/peers/node_modules/@oven/bun-linux-x64/bin/bun",
                bun);
  const fs::path testdata = lib::testing::SourceDir() / "internal/mcppackage/testdata";
  const fs::path pkg = dir.Path() / "src/package";
  WriteFile(pkg / "package.json",
            R"({"name":"kfix-notes","version":"1.0.0","bin":{"kfix-notes":"server.js"}})");
  fs::copy_file(testdata / "compiled_server.js", pkg / "server.js");
  fs::create_directories(dir.Path() / "registry");
  // Packing from the parent folder makes the entries start with package/, the layout npm tarballs
  // have.
  auto tar = lib::testing::RunCommand("tar czf '" +
                                      (dir.Path() / "registry/kfix-notes-1.0.0.tgz").string() +
                                      "' -C '" + pkg.parent_path().string() + "' package 2>&1");
  ASSERT_EQ(tar.status, 0) << tar.out;
  lib::net::TestChild registry(
      {"python3", (testdata / "npm_registry.py").string(), (dir.Path() / "registry").string()});
  ASSERT_TRUE(registry.Spawned());
  // The first line says which port the registry got. Waiting for it also ensures that the server
  // has started before the build asks it for the package.
  ASSERT_TRUE(registry.ReadUntil("\n")) << registry.Output();
  const std::string said = registry.Output();
  // The line starts with PORT and a blank, which is 5 characters. For "PORT 8123" the line end is
  // at 9, so 9 - 5 = 4 characters are taken from position 5, giving 8123.
  const std::string port = said.substr(said.find("PORT ") + 5, said.find('\n') - 5);
  env.Set("BUN_CONFIG_REGISTRY", "http://127.0.0.1:" + port + "/");

  const std::string out = (dir.Path() / "out").string();
  Ran r = RunTree({"local-mcp", "package", "npm:kfix-notes@1.0.0", "--out", out});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Compiling linux/amd64 with bun 1.4.2 (--target=bun-linux-x64)"));
  // Together with the compile line before it, this shows that the cached bun was used and no
  // download was tried.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Fetching")));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(out)) {
    folders.push_back(e.path().filename().string());
  }
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  // The exact list also shows that no other platform was built and no working files were left.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"linux-amd64", "tools.json"}));
  EXPECT_THAT(r.out, HasSubstr("  linux/amd64   " + out + "/linux-amd64/kfix-notes  ("));
  EXPECT_THAT(r.out, HasSubstr("    linux/amd64=" + out + "/linux-amd64/kfix-notes \\\n"));
  EXPECT_THAT(ReadFile(out + "/tools.json"), HasSubstr("\"echo\""));
}
#endif

TEST(LocalMcpGroupTest, HelpListsTheCommandsInTheirOrder) {
  Ran r = RunTree({"local-mcp", "--help"});
  ASSERT_TRUE(r.ok) << r.err;
  size_t at = r.out.find("Available Commands:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::vector<std::string> listed;
  std::istringstream lines(r.out.substr(at));
  std::string line;
  std::getline(lines, line);
  // The command lines are indented by two blanks, so the first line that is not, such as an empty
  // one, ends the list.
  while (std::getline(lines, line) && line.starts_with("  ")) {
    // Takes the word after the indent. For "  trust  ..." the next blank is at 7, so 7 - 2 = 5
    // characters are kept, which leaves out the description.
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"trust", "untrust", "list", "keygen", "package",
                                              "sign", "publish", "install", "exec"}));
}

TEST(LocalMcpGroupTest, SignHelpNamesPublishAndExec) {
  Ran r = RunTree({"local-mcp", "sign", "--help"});
  ASSERT_TRUE(r.ok);
  for (const char* named : {"'kestrova local-mcp publish'", "'kestrova local-mcp exec' may run",
                            "'local-mcp exec' may run"}) {
    EXPECT_THAT(r.out, HasSubstr(named));
  }
  // Without a sub-command the group prints its help and succeeds, so a bare call is not treated as
  // a mistake.
  Ran group = RunTree({"local-mcp"});
  ASSERT_TRUE(group.ok);
  EXPECT_THAT(group.out, HasSubstr("manifest for 'publish' or the admin Add to catalog dialog"));
}

}  // namespace
}  // namespace kestrova::cli::localmcp
