/*
 * Tests key rotation against stores in a config directory and a keychain whose failures can be
 * switched on. The early tests call Rekey with two fixed keys and check the result lists as well
 * as the bytes on disk, including a resumed run and one that fails midway. The later ones cover
 * staging, conflicting slots and promotion, ending with a full rotation in the order the steps
 * must take.
 */
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "internal/secureenc/secureenc.h"
#include "internal/secureenc/testenv.h"
#include "lib/base/base64.h"

namespace kestrova::secureenc {
namespace {

namespace fs = std::filesystem;

// The two fixed keys have the 32 bytes a key needs and differ in every byte, so a store sealed
// under one does not open under the other.
class RekeyTest : public SecureEncTest {
 protected:
  std::string old_ = std::string(32, 'o');
  std::string new_ = std::string(32, 'n');
  std::string Path(const std::string& rel) { return (ConfigDir() / rel).string(); }
  void SealStore(const std::string& rel, const std::string& key, const std::string& text) {
    WriteStore(rel, Seal(key, text).value());
  }
  // False both when the key does not fit and when it fits but the text differs.
  bool StoreOpens(const std::string& rel, const std::string& key, const std::string& text) {
    auto plain = Open(key, ReadStore(rel));
    return plain && *plain == text;
  }
};

TEST_F(RekeyTest, ReSealsAndSkipsLegacyAndShortFiles) {
  SealStore("sessions.db.sealed", old_, "sessions");
  WriteStore("credentials/kestrova-prod.json", "{\"access_token\":\"t\"}");
  // Twenty bytes that are not JSON either: the file is skipped because LooksSealed rejects it, not
  // because it parses as something else.
  WriteStore("credentials/short.json", std::string(20, '\x01'));
  SealStore("cache/kestrova-prod/config.json", old_, "cache");
  RekeyResult r;
  ASSERT_TRUE(Rekey(old_, new_, &r));
  // Whole vectors are compared, so the order counts too: it follows SealedStorePaths, with the
  // sessions store before the credentials and the cache last.
  EXPECT_EQ(r.Rekeyed, (std::vector<std::string>{Path("sessions.db.sealed"),
                                                 Path("cache/kestrova-prod/config.json")}));
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{Path("credentials/kestrova-prod.json"),
                                                 Path("credentials/short.json")}));
  EXPECT_TRUE(StoreOpens("sessions.db.sealed", new_, "sessions"));
  EXPECT_TRUE(StoreOpens("cache/kestrova-prod/config.json", new_, "cache"));
  EXPECT_EQ(ReadStore("credentials/kestrova-prod.json"), "{\"access_token\":\"t\"}");
  // No temp file with the rekey infix may remain after the renames.
  for (const auto& e : fs::recursive_directory_iterator(ConfigDir())) {
    EXPECT_EQ(e.path().string().find(".rekey-"), std::string::npos);
  }
}

TEST_F(RekeyTest, UnknownSealedStoreStopsBeforeAnyWrite) {
  SealStore("sessions.db.sealed", old_, "sessions");
  // A hundred bytes of 0x7f pass for sealed data but open under neither key, which is the case
  // that must stop the run.
  WriteStore("credentials/x.json", std::string(100, '\x7f'));
  std::string before = ReadStore("sessions.db.sealed");
  RekeyResult r;
  auto s = Rekey(old_, new_, &r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      "rekey " + Path("credentials/x.json") +
      ": store is sealed with neither the current nor the new key; promoting"))
      << s.error().Message();
  // This store comes first and opens under the old key, so it would have been rewritten if sealing
  // began before classification had finished.
  EXPECT_EQ(ReadStore("sessions.db.sealed"), before);
  EXPECT_TRUE(r.Rekeyed.empty());
  // With no next key the same file is refused with the other wording.
  auto pre = ClassifyStores(old_, std::nullopt);
  ASSERT_FALSE(pre);
  EXPECT_NE(pre.error().Message().find("store is not sealed with the current master key"),
            std::string::npos);
}

// Two stores already under the new key and one under the old is what an interrupted run leaves.
// Calling Rekey with the same keys must finish the third and list the others as done.
TEST_F(RekeyTest, ResumesAfterPartialRun) {
  SealStore("sessions.db.sealed", new_, "a");
  SealStore("memory.sealed", new_, "b");
  SealStore("credentials/c.json", old_, "c");
  RekeyResult r;
  ASSERT_TRUE(Rekey(old_, new_, &r));
  EXPECT_EQ(r.AlreadyRekeyed,
            (std::vector<std::string>{Path("sessions.db.sealed"), Path("memory.sealed")}));
  EXPECT_EQ(r.Rekeyed, (std::vector<std::string>{Path("credentials/c.json")}));
}

// The first failed replacement stops the loop: the store before it is under
// the new key and listed, the failing one and the one after are untouched.
TEST_F(RekeyTest, FailureAtTheSecondOfThreeStoresStopsThere) {
  SealStore("sessions.db.sealed", old_, "a");
  // With 64 KiB of text this store exceeds the 16 KiB limit set below, while its one-letter
  // neighbours fit. That places the failure at the second store.
  SealStore("credentials/kestrova-prod.json", old_, std::string(64 << 10, 'b'));
  SealStore("cache/kestrova-prod/config.json", old_, "c");
  const std::string second = ReadStore("credentials/kestrova-prod.json");
  const std::string third = ReadStore("cache/kestrova-prod/config.json");
  RekeyResult r;
  Status s;
  {
    // Writes past 16 KiB fail with EFBIG, as on a full disk.
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG and Rekey
    // can report it.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    // Just the soft limit is lowered, so the process may raise it again afterwards.
    lim.rlim_cur = 16 << 10;
    setrlimit(RLIMIT_FSIZE, &lim);
    s = Rekey(old_, new_, &r);
    // Restored before the first assertion, which could leave the test early and pass the limit on
    // to later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rekey " + Path("credentials/kestrova-prod.json") +
                                              ": write temp file: "))
      << s.error().Message();
  EXPECT_EQ(r.Rekeyed, std::vector<std::string>{Path("sessions.db.sealed")});
  EXPECT_TRUE(StoreOpens("sessions.db.sealed", new_, "a"));
  // Compared byte for byte with the copies taken before the run. Sealed data that merely opened
  // under the old key would not prove that the file was left alone.
  EXPECT_EQ(ReadStore("credentials/kestrova-prod.json"), second);
  EXPECT_EQ(ReadStore("cache/kestrova-prod/config.json"), third);
  for (const auto& e : fs::recursive_directory_iterator(ConfigDir())) {
    EXPECT_EQ(e.path().string().find(".rekey-"), std::string::npos) << e.path();
  }
}

// The same keychain failure gives two outcomes: without flags the key lands in the file slot,
// while force_keychain returns an error instead of falling back.
TEST_F(RekeyTest, StagingFallsBackToFileAndForcedKeychainFailsClean) {
  MakeKeychainUnavailable();
  auto staged = StageNewKey(false, false);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(staged->second, KeyPlace::kFile);
  // The file slot holds the raw key, with no base64 around it.
  EXPECT_EQ(lib::testing::ReadFile(ConfigDir() / ".key.next"), staged->first);
  auto forced = StageNewKey(true, false);
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().Message().ends_with("(is the OS keychain available?)"));
  // Failures are cleared so that the slot can be inspected; the failed attempts must have left no
  // entry in it.
  keychain_->ClearFailures();
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key-next"));
}

TEST_F(RekeyTest, StagedSlotsConflictAndResolution) {
  // The keychain slot takes base64 text and the file slot raw bytes, so both decode properly and
  // the conflict comes from the keys themselves.
  keychain_->Put("kestrova", "master-key-next", lib::base::Base64Encode(std::string(32, 'k')));
  WriteStore(".key.next", std::string(32, 'f'));
  auto st = StagedKey();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrConflictingStagedKeys));

  // One store under each staged key: nothing may be deleted.
  SealStore("sessions.db.sealed", std::string(32, 'k'), "a");
  SealStore("memory.sealed", std::string(32, 'f'), "b");
  auto s = ResolveStagedKeys(old_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrConflictingStagedKeys));
  // The message must name the stores on both sides, so the user can see what is split.
  EXPECT_NE(s.error().Message().find(Path("sessions.db.sealed")), std::string::npos);
  EXPECT_NE(s.error().Message().find(Path("memory.sealed")), std::string::npos);
  EXPECT_TRUE(fs::exists(ConfigDir() / ".key.next"));
  EXPECT_TRUE(keychain_->Peek("kestrova", "master-key-next"));

  // No store under either: both slots go.
  fs::remove(ConfigDir() / "sessions.db.sealed");
  fs::remove(ConfigDir() / "memory.sealed");
  // old_ equals neither staged key, so the shortcuts for an already live key do not apply and the
  // decision rests on the stores.
  ASSERT_TRUE(ResolveStagedKeys(old_));
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key.next"));
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key-next"));
}

TEST_F(RekeyTest, BadStagedKeychainItemAndUnknownBackend) {
  // Percent signs are not in the base64 alphabet, so decoding fails. The slot must give an error
  // here and not read as empty.
  keychain_->Put("kestrova", "master-key-next", "%%%");
  auto st = StagedKey();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("staged key in keychain (master-key-next): "));
  // Only the keychain and the local key file hold staged keys.
  EXPECT_EQ(PromoteStagedKey(KeyPlace::kEnv).error().Message(), "unknown key backend \"env\"");
  EXPECT_EQ(StageKey(new_, KeyPlace::kNone).error().Message(), "unknown key backend \"none\"");
}

// The whole rotation as the rekey command runs it, to the file backend.
TEST_F(RekeyTest, RotationToFileKeepsEveryStoreOpen) {
  std::string current = MasterKey().value();  // in the keychain
  SealStore("sessions.db.sealed", current, "s");
  SealStore("credentials/kestrova-prod.json", current, "c");
  // Leftover slots are settled and the stores checked before a new key is made, so a store under
  // some unknown key stops the rotation while nothing is staged.
  ASSERT_TRUE(ResolveStagedKeys(current));
  ASSERT_TRUE(ClassifyStores(current, std::nullopt));
  auto staged = StageNewKey(false, true).value();
  RekeyResult r;
  ASSERT_TRUE(Rekey(current, staged.first, &r));
  // Promotion comes before the old keychain entry is deleted. In the reverse order, a failure
  // between the two would leave no live key.
  ASSERT_TRUE(PromoteStagedKey(staged.second));
  ASSERT_TRUE(DeleteKeychainEntry());
  // Makes the next MasterKey call look the key up again, so it has to find the promoted file.
  ResetCache();
  std::string now = MasterKey().value();
  EXPECT_EQ(now, staged.first);
  EXPECT_EQ(KeySource(), KeyPlace::kFile);
  EXPECT_TRUE(StoreOpens("sessions.db.sealed", now, "s"));
  EXPECT_TRUE(StoreOpens("credentials/kestrova-prod.json", now, "c"));
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));
}

}  // namespace
}  // namespace kestrova::secureenc
