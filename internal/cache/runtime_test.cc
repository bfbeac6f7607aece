/*
 * Runs the cache code against real files in a temporary home, with the master key read from a file
 * named by an environment variable. Most tests build their path from CacheDir, because CachePath
 * also triggers the copy of the older file and remembers that for the whole process. The last test
 * is the one that calls CachePath, and it needs its two deployments to be unused earlier in the
 * same process. Bundles come from Sample, whose server order the tests rely on.
 */
#include "internal/cache/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cache/tools.h"
#include "internal/secureenc/secureenc.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/platform/system.h"
#include "lib/testing/fifo.h"
#include "lib/testing/testing.h"

namespace kestrova::cache {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using json::Value;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;

using lib::testing::ReadWithFIFOAt;

// A fresh home folder and master-key file per test.
class CacheFileTest : public ::testing::Test {
 protected:
  // The lambda reads home_ each time the home folder is asked for, so home_ must outlive the
  // override. The environment variable is shared by the whole process, so two of these fixtures
  // cannot be alive at once.
  CacheFileTest()
      : home_override_(lib::platform::HomeSeam(),
                       [this] { return lib::base::Result<std::string>(home_.Path().string()); }) {
    key_file_ = (home_.Path() / "master.key").string();
    SetKey(*lib::crypto::RandomBytes(32));
    if (const char* v = getenv("KESTROVA_MASTER_KEY_FILE")) saved_ = v;
    setenv("KESTROVA_MASTER_KEY_FILE", key_file_.c_str(), 1);
  }
  ~CacheFileTest() override { setenv("KESTROVA_MASTER_KEY_FILE", saved_.c_str(), 1); }

  void SetKey(const std::string& key) { WriteFile(key_file_, key); }

  // Holds one remote server at index 0 and one managed-local server at index 1. Both carry
  // credentials, so a test can tell that writing clears them for the second kind alone.
  static ConfigBundle Sample() {
    ConfigBundle b;
    b.Version = 3;
    b.PrincipalScope = std::string(64, 'c');
    ServerDef remote;
    remote.Runtime.Kind = "remote";
    remote.BindingDigest = std::string(64, 'a');
    remote.ID = "id-remote";
    remote.Slug = "github";
    // The angle brackets exercise the escaping in canonical JSON.
    remote.Name = "GitHub <main>";
    remote.Credentials = CredentialBundle{{{"api_host", "ghe"}}};
    remote.Tools = {
        ToolDef{.Name = "search", .Description = "find", .InputSchema = Value{{"type", "object"}}}};
    ServerDef managed;
    managed.Runtime.Kind = "managed_local_mcp";
    managed.Runtime.Ref = "com.kestrova.mcp.files";
    managed.Runtime.Artifact = SignedArtifact{"local-dev", "bWFuaWZlc3Q=", "c2ln"};
    managed.ConfigurationSchema = Value{{"type", "object"}, {"additionalProperties", false}};
    managed.Configuration = Value::object();
    managed.BindingDigest = std::string(64, 'b');
    managed.ID = "id-managed";
    managed.Slug = "files";
    managed.Name = "Files";
    managed.Credentials = CredentialBundle{{{"secret_ref", "x"}}};
    b.Servers = {remote, managed};
    return b;
  }

  // Declared before home_override_, so the folder is created first and removed last.
  TempDir home_;
  lib::platform::ScopedOverride<lib::platform::HomeFunc> home_override_;
  std::string key_file_;
  std::string saved_;
};

// Decrypts with a separate implementation, which pins the file layout: a 12-byte nonce, then the
// ciphertext with its tag, and no associated data. A change to that layout fails here even if Seal
// and Open still agree with each other.
TEST_F(CacheFileTest, SealedFileOpensWithPythonAESGCM) {
  ConfigBundle b = Sample();
  std::string path = CacheDir("kestrova", "prod") + "/config.json";
  ASSERT_TRUE(WriteConfig(path, b));

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string out = (home_.Path() / "plain.json").string();
  std::string script = home_.Path() / "open.py";
  WriteFile(script,
            "import sys\n"
            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "key = open(sys.argv[1], 'rb').read()\n"
            "blob = open(sys.argv[2], 'rb').read()\n"
            "open(sys.argv[3], 'wb').write(AESGCM(key).decrypt(blob[:12], blob[12:], None))\n");
  std::string cmd = "/usr/bin/python3 " + script + " " + key_file_ + " " + path + " " + out;
  // The script raises an error when the tag does not match, which gives a non-zero exit status.
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

  // The file holds the canonical JSON of the bundle with the managed-local
  // server's credentials cleared; the caller's bundle keeps them.
  ConfigBundle expected = b;
  expected.Servers[1].Credentials.reset();
  EXPECT_EQ(ReadFile(out), *CanonicalJSON(expected));
  EXPECT_NE(ReadFile(out).find(R"("credentials":{"additional_fields":{"api_host":"ghe"}})"),
            std::string::npos);
  // Each angle bracket grows from one byte to six, the worst case that the sixfold size limit for
  // sealed files allows for.
  EXPECT_NE(ReadFile(out).find(R"("name":"GitHub \u003cmain\u003e")"), std::string::npos);
  // WriteConfig clears credentials in its own copy, so the caller's bundle is untouched.
  ASSERT_TRUE(b.Servers[1].Credentials.has_value());

  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*CanonicalJSON(*loaded), *CanonicalJSON(expected));
}

TEST_F(CacheFileTest, WriteRefusesInvalidAndKeepsPreviousFile) {
  // Empty names fall back to the defaults, so this is the kestrova-prod folder.
  std::string path = CacheDir("", "") + "/config.json";
  ASSERT_TRUE(WriteConfig(path, Sample()));
  std::string before = ReadFile(path);
  ConfigBundle bad = Sample();
  // An otherwise valid bundle with the wrong version fails in Validate, the first step of
  // WriteConfig.
  bad.Version = 2;
  auto st = WriteConfig(path, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "version 3 sync required; run 'kestrova sync' with a compatible registry");
  EXPECT_EQ(ReadFile(path), before);
}

// Walks through the failures in the order the loader meets them: reading, unsealing, decoding,
// validating. The exact messages matter because most of them tell the user which command to run.
TEST_F(CacheFileTest, LoadFailuresAdviseSync) {
  std::string path = CacheDir("kestrova", "prod") + "/config.json";
  auto missing = LoadConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read config cache: open "))
      << missing.error().Message();

  // A cache sealed under another principal's key cannot be opened.
  ASSERT_TRUE(WriteConfig(path, Sample()));
  // The file stays as written and the key file changes, so the next load fails in decryption.
  SetKey(*lib::crypto::RandomBytes(32));
  auto foreign = LoadConfig(path);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(
      foreign.error().Message().starts_with("open config cache; run 'kestrova sync': decrypt: "))
      << foreign.error().Message();
  // The added message prefixes must keep the underlying error recognisable to callers.
  EXPECT_TRUE(foreign.error().Is(secureenc::ErrSealedWithDifferentKey));

  // Sealed content that is not a strict contract-3 bundle.
  std::string key = ReadFile(key_file_);
  // Seals arbitrary text with the current key, going round WriteConfig's validation, so that
  // decryption succeeds and any failure comes from a later step.
  auto seal = [&](const std::string& plain) {
    WriteFile(path, *secureenc::Seal(key, plain));
    return LoadConfig(path);
  };
  EXPECT_EQ(seal(R"({"version":3,"servers":[],"mode":"x"})").error().Message(),
            "unsupported config cache; run 'kestrova sync': json: unknown field \"mode\"");
  EXPECT_EQ(seal(R"({"version":3} {})").error().Message(),
            "unsupported config cache; run 'kestrova sync': trailing sync bundle content");
  // This text decodes without error and is then refused by Validate, hence no "unsupported config
  // cache" prefix.
  EXPECT_EQ(seal(R"({"version":2})").error().Message(),
            "version 3 sync required; run 'kestrova sync' with a compatible registry");
  // A bundle without a server list is accepted.
  EXPECT_TRUE(seal(R"({"version":3})"));
}

// A FIFO in place of a cache file is refused without waiting for a writer.
TEST_F(CacheFileTest, FIFOInPlaceOfACacheFileDoesNotBlock) {
  std::filesystem::create_directories(home_.Path() / "c" / "tools" / "p");
  const std::string config = (home_.Path() / "c" / "config.json").string();
  auto loaded = ReadWithFIFOAt(config, [&] { return LoadConfig(config); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Message().find("is not a regular file"), std::string::npos)
      << loaded.error().Message();
  const std::string other = (home_.Path() / "c" / "other.json").string();
  auto source = NewConfigSource(other);
  // A FIFO passes stat but is not a regular file, so Load takes no stamp and goes on to the
  // reader, which refuses it.
  auto from_source = ReadWithFIFOAt(other, [&] { return source->Load(); });
  ASSERT_FALSE(from_source.has_value());
  EXPECT_NE(from_source.error().Message().find("is not a regular file"), std::string::npos);

  ToolCache tools =
      NewToolCache((home_.Path() / "c" / "tools" / "p").string(), std::chrono::hours(1));
  // The tool cache keeps one file per server, here named after the slug passed to Get.
  auto entry = ReadWithFIFOAt((home_.Path() / "c" / "tools" / "p" / "github.json").string(),
                              [&] { return tools.Get("github"); });
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().Message().find("is not a regular file"), std::string::npos)
      << entry.error().Message();
}

TEST_F(CacheFileTest, ConfigSourceDecodesOnlyOnChange) {
  std::string path = CacheDir("kestrova", "prod") + "/config.json";
  ASSERT_TRUE(WriteConfig(path, Sample()));
  auto source = NewConfigSource(path);
  auto first = source->Load();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = source->Load();
  ASSERT_TRUE(second);
  // Equal pointers show that the second call returned the stored bundle instead of decoding again.
  EXPECT_EQ(first->get(), second->get());

  std::string good = ReadFile(path);
  WriteFile(path, "corrupt bytes that are long enough to look sealed");
  auto bad = source->Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("open config cache; run 'kestrova sync': "));

  WriteFile(path, good);
  auto restored = source->Load();
  ASSERT_TRUE(restored);
  // The failed load left the digest and bundle alone, so the restored bytes match and the very
  // same object comes back.
  EXPECT_EQ(restored->get(), first->get());

  ConfigBundle changed = Sample();
  changed.Servers.pop_back();
  ASSERT_TRUE(WriteConfig(path, changed));
  auto fresh = source->Load();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), first->get());
  // pop_back removed the managed server, which leaves the remote one.
  EXPECT_EQ((*fresh)->Servers.size(), 1u);
}

// A file replaced by another of the same size and modification time is
// still a new file and is read again.
TEST_F(CacheFileTest, ConfigSourceSeesAReplacedFileWithTheSameSizeAndTime) {
  std::string path = CacheDir("kestrova", "prod") + "/config.json";
  ASSERT_TRUE(WriteConfig(path, Sample()));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto source = NewConfigSource(path);
  auto first = source->Load();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(source->Load()->get(), first->get());

  ConfigBundle renamed = Sample();
  renamed.Servers[0].Name = "GitHub <next";  // as long as "GitHub <main>" less one, plus one
  // Both names have 13 characters and the same two escaped brackets, so the encoded and sealed
  // sizes match as well.
  renamed.Servers[0].Name += ">";
  ASSERT_TRUE(WriteConfig(path, renamed));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Guards the premise: with different sizes the test would pass without proving anything about
  // the other stamp fields.
  ASSERT_EQ(after.st_size, before.st_size);

  auto fresh = source->Load();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((*fresh)->Servers[0].Name, "GitHub <next>");
}

TEST_F(CacheFileTest, CachePathCopiesTheOlderFileOncePerDeployment) {
  EXPECT_EQ(DefaultCachePath(), (home_.Path() / ".kestrova/cache/config.json").string());
  fs::create_directories(home_.Path() / ".kestrova/cache");
  // This text is no valid sealed bundle, which shows that the copy moves bytes without opening
  // them.
  WriteFile(DefaultCachePath(), "older sealed bytes");

  std::string prod = CachePath("kestrova", "prod");
  std::string dev = CachePath("qorl", "dev");
  EXPECT_EQ(prod, (home_.Path() / ".kestrova/cache/kestrova-prod/config.json").string());
  EXPECT_EQ(dev, (home_.Path() / ".kestrova/cache/qorl-dev/config.json").string());
  EXPECT_EQ(ReadFile(prod), "older sealed bytes");
  EXPECT_EQ(ReadFile(dev), "older sealed bytes");
  // The older file stays in place, since other deployments may still need to copy it.
  EXPECT_EQ(ReadFile(DefaultCachePath()), "older sealed bytes");
  struct stat st;
  ASSERT_EQ(stat(prod.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once per process: a removed copy is not made again.
  fs::remove(prod);
  CachePath("kestrova", "prod");
  // The older file still exists, so only the remembered key can have stopped a second copy.
  EXPECT_FALSE(fs::exists(prod));
}

}  // namespace
}  // namespace kestrova::cache
