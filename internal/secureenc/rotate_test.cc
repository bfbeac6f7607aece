#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "internal/secureenc/testenv.h"
#include "lib/base/base64.h"

namespace kestrova::secureenc {
namespace {

namespace fs = std::filesystem;
using Op = lib::platform::FakeKeychain::Op;

// While alive, no file of this process may grow past `bytes`: a write that
// would fails with EFBIG, as on a full or quota-limited disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

class RotateTest : public SecureEncTest {
 protected:
  struct Run {
    Status status;
    std::string out, warn;
  };
  Run Rotate(RotateOptions options = {}) {
    std::ostringstream out, warn;
    Status s = secureenc::Rotate(options, out, warn);
    return {s, out.str(), warn.str()};
  }
  std::string Path(const std::string& rel) { return (ConfigDir() / rel).string(); }
  void SealStore(const std::string& rel, const std::string& key, const std::string& text) {
    WriteStore(rel, Seal(key, text).value());
  }
  std::string Opened(const std::string& rel, const std::string& key) {
    auto plain = Open(key, ReadStore(rel));
    return plain ? *plain : "<does not open>";
  }
  std::optional<std::string> StagedKeychainKey() {
    auto text = keychain_->Peek("kestrova", "master-key-next");
    if (!text) return std::nullopt;
    return lib::base::Base64Decode(*text, lib::base::kBase64Std).value();
  }
  // Three stores; the middle one is too large to write under a 16 KiB limit.
  void ThreeStores(const std::string& key) {
    SealStore("sessions.db.sealed", key, "sessions");
    SealStore("credentials/kestrova-prod.json", key, std::string(64 << 10, 'c'));
    SealStore("cache/kestrova-prod/config.json", key, "cache");
  }
};

// A run that re-sealed a store before failing keeps the staged key: the
// re-sealed store opens under nothing else, and the next run resumes with it.
TEST_F(RotateTest, PartialResealKeepsTheStagedKeyAndTheNextRunFinishes) {
  MakeKeychainUnavailable();
  const std::string old_key = MasterKey().value();
  ThreeStores(old_key);
  Run failed;
  {
    FileSizeLimit limit(16 << 10);
    failed = Rotate();
  }
  ASSERT_FALSE(failed.status);
  EXPECT_NE(failed.status.error().Message().find("rekey " + Path("credentials/kestrova-prod.json")),
            std::string::npos)
      << failed.status.error().Message();
  ASSERT_TRUE(fs::exists(ConfigDir() / ".key.next"));
  const std::string staged = ReadStore(".key.next");
  EXPECT_EQ(Opened("sessions.db.sealed", staged), "sessions");
  EXPECT_EQ(ReadStore(".key"), old_key);

  Run done = Rotate();
  ASSERT_TRUE(done.status) << done.status.error().Message();
  EXPECT_NE(done.out.find("Resuming interrupted rekey (staged key in file)\n"), std::string::npos);
  EXPECT_NE(done.out.find("1 file(s) were already re-encrypted by an earlier run:\n  \u2713 " +
                          Path("sessions.db.sealed") + "\n"),
            std::string::npos)
      << done.out;
  EXPECT_EQ(ReadStore(".key"), staged);
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key.next"));
  EXPECT_EQ(Opened("sessions.db.sealed", staged), "sessions");
  EXPECT_EQ(Opened("credentials/kestrova-prod.json", staged), std::string(64 << 10, 'c'));
  EXPECT_EQ(Opened("cache/kestrova-prod/config.json", staged), "cache");
}

// A run that fails before re-sealing anything deletes the key it staged,
// from the slot it staged it in.
TEST_F(RotateTest, FailureBeforeAnyResealDeletesTheFreshStagedSlot) {
  struct Case {
    const char* name;
    bool keychain_usable;
  } cases[] = {{"staged in the keychain", true}, {"staged in .key.next", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ConfigDir());
    keychain_->ClearFailures();
    keychain_->Erase("kestrova", "master-key");
    ResetCache();
    if (!c.keychain_usable) {
      // Reads fail, so the file backend is chosen; the key itself is in ".key".
      MakeKeychainUnavailable();
    }
    const std::string old_key = MasterKey().value();
    // The first store cannot be written.
    SealStore("sessions.db.sealed", old_key, std::string(64 << 10, 's'));
    Run r;
    {
      FileSizeLimit limit(16 << 10);
      r = Rotate();
    }
    ASSERT_FALSE(r.status);
    EXPECT_NE(
        r.out.find(std::string("New key source: ") + (c.keychain_usable ? "keychain" : "file")),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(StagedKeychainKey());
    EXPECT_FALSE(fs::exists(ConfigDir() / ".key.next"));
    EXPECT_EQ(Opened("sessions.db.sealed", old_key), std::string(64 << 10, 's'));
    EXPECT_EQ(MasterKey().value(), old_key);
  }
}

// A staged rotation is finished where it was staged: moving it to another
// backend would strand the stores already sealed with the staged key.
TEST_F(RotateTest, ForcedBackendOtherThanTheStagedOneIsRefused) {
  const std::string old_key = MasterKey().value();  // keychain
  const std::string staged(32, 'S');
  WriteStore(".key.next", staged);
  SealStore("sessions.db.sealed", staged, "done already");
  SealStore("credentials/kestrova-prod.json", old_key, "creds");
  const std::string creds_before = ReadStore("credentials/kestrova-prod.json");
  Run r = Rotate({.ForceKeychain = true});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "a rekey to the file is already in progress; re-run with no flag or with the matching "
            "flag to finish it");
  EXPECT_EQ(ReadStore(".key.next"), staged);
  EXPECT_FALSE(StagedKeychainKey());
  EXPECT_EQ(ReadStore("credentials/kestrova-prod.json"), creds_before);
  EXPECT_EQ(KeySource(), KeyPlace::kKeychain);

  Run resumed = Rotate({.ForceFile = true});
  ASSERT_TRUE(resumed.status) << resumed.status.error().Message();
  EXPECT_EQ(ReadStore(".key"), staged);
  EXPECT_EQ(Opened("credentials/kestrova-prod.json", staged), "creds");
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));
}

// Promoting to the keychain removes the old ".key", which would otherwise
// still take precedence with the retired key.
TEST_F(RotateTest, KeychainPromotionDeletesTheOldLocalKeyFile) {
  MakeKeychainUnavailable();
  const std::string old_key = MasterKey().value();
  keychain_->ClearFailures();
  SealStore("credentials/kestrova-prod.json", old_key, "creds");
  Run r = Rotate({.ForceKeychain = true});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_TRUE(r.out.starts_with("Current key source: file\nNew key source: keychain\n")) << r.out;
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key"));
  EXPECT_FALSE(StagedKeychainKey());
  EXPECT_EQ(KeySource(), KeyPlace::kKeychain);
  const std::string now = MasterKey().value();
  EXPECT_NE(now, old_key);
  EXPECT_EQ(Opened("credentials/kestrova-prod.json", now), "creds");
}

// A key file that cannot be read stops the rotation with the reason, naming
// the file, instead of blocking on it or calling it "no key".
TEST_F(RotateTest, UnreadableKeyFileIsNamed) {
  fs::create_directories(ConfigDir());
  ASSERT_EQ(::mkfifo((ConfigDir() / ".key").c_str(), 0600), 0);
  Run r = Rotate();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "resolve current master key: read local key file: " +
                                            Path(".key") + " is not a regular file (named pipe)");
  fs::remove(ConfigDir() / ".key");
  fs::create_symlink(ConfigDir() / "gone", ConfigDir() / ".key");
  ResetCache();
  r = Rotate();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Message().ends_with(Path(".key") + " is a symbolic link to " +
                                                   Path("gone") + ", which does not exist"))
      << r.status.error().Message();
  // With no key anywhere, the plain answer.
  fs::remove(ConfigDir() / ".key");
  ResetCache();
  r = Rotate();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Message().starts_with("no master key found"));
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));
}

#ifdef KESTROVA_TEST_SEAMS
// A login killed between linking ".key" and removing its temporary name
// leaves a second link of the key; after the rotation no file under the
// configuration folder holds the retired key.
TEST_F(RotateTest, CrashedKeyCreatorLeavesNoCopyOfTheRetiredKeyAfterRotation) {
  MakeKeychainUnavailable();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fsutil::ArmKillPoint("secureenc.key-linked");
    (void)MasterKey();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), fsutil::kKillPointExitCode);
  ASSERT_EQ(NamesContaining(".key.tmp-").size(), 1u);
  const std::string old_key = ReadStore(".key");
  SealStore("credentials/kestrova-prod.json", old_key, "creds");

  Run r = Rotate();
  ASSERT_TRUE(r.status) << r.status.error().Message();
  for (const auto& e : fs::recursive_directory_iterator(ConfigDir())) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(lib::testing::ReadFile(e.path()), old_key) << e.path();
  }
  EXPECT_TRUE(NamesContaining(".key.tmp-").empty());
  EXPECT_EQ(Opened("credentials/kestrova-prod.json", ReadStore(".key")), "creds");
}

// A writer of the credential file killed before its rename leaves a young
// sealed copy under the key about to be retired; the rotation removes it
// before it reports success, and the copy of the retired key as well.
TEST_F(RotateTest, RotationRemovesDebrisOfTheRetiredKeyWhateverItsAge) {
  MakeKeychainUnavailable();
  const std::string old_key = MasterKey().value();
  SealStore("credentials/kestrova-prod.json", old_key, "old creds");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fsutil::ArmKillPoint("fsutil.before-rename");
    (void)fsutil::WriteFileAtomic(Path("credentials/kestrova-prod.json"),
                                  Seal(old_key, "new creds").value(), 0600);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), fsutil::kKillPointExitCode);
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(ConfigDir() / "credentials")) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      copies.push_back(e.path().string());
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  // A stray copy of the old key under our temporary naming, and a young
  // temporary file that opens under no key of ours.
  WriteStore(".key.tmp-99", old_key);
  WriteStore("credentials/other.json.tmp-5", "a live writer's bytes");

  Run r = Rotate();
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key.tmp-99"));
  EXPECT_TRUE(fs::exists(ConfigDir() / "credentials/other.json.tmp-5"));
  EXPECT_NE(r.out.find("Removed 2 temporary file(s) left by interrupted writes:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  \u2717 " + copies[0] + "\n"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace kestrova::secureenc
