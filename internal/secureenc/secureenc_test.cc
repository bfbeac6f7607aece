#include "internal/secureenc/secureenc.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/testenv.h"
#include "lib/base/log.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"

namespace kestrova::secureenc {
namespace {

namespace fs = std::filesystem;
using Op = lib::platform::FakeKeychain::Op;

int ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(SecureEncTest, EnvKeyFileOfWrongSizeFailsWithoutTouchingOtherPlaces) {
  fs::path f = home_.Path() / "mounted.key";
  lib::testing::WriteFile(f, std::string(33, 'k'));
  setenv("KESTROVA_MASTER_KEY_FILE", f.c_str(), 1);
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            "KESTROVA_MASTER_KEY_FILE must contain exactly 32 raw bytes, got 33");
  EXPECT_EQ(keychain_->Calls(Op::kGet), 0);
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key"));
  EXPECT_EQ(KeySource(), KeyPlace::kEnv);
  lib::testing::WriteFile(f, std::string(32, 'k'));
  EXPECT_EQ(MasterKey().value(), std::string(32, 'k'));
  unsetenv("KESTROVA_MASTER_KEY_FILE");
}

TEST_F(SecureEncTest, EnvKeyFileMissingStillCountsAsEnvSource) {
  setenv("KESTROVA_MASTER_KEY_FILE", (home_.Path() / "absent").c_str(), 1);
  EXPECT_EQ(KeySource(), KeyPlace::kEnv);
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Message().starts_with("read KESTROVA_MASTER_KEY_FILE: "))
      << k.error().Message();
  unsetenv("KESTROVA_MASTER_KEY_FILE");
}

TEST_F(SecureEncTest, DamagedLocalKeyFileFailsBeforeKeychain) {
  WriteStore(".key", std::string(16, 'x'));
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "local key file " + (ConfigDir() / ".key").string() +
                                     " has wrong size: 16 bytes, want 32");
  EXPECT_EQ(keychain_->Calls(Op::kGet), 0);
}

TEST_F(SecureEncTest, NewKeyGoesToKeychainAndIsCached) {
  auto k = MasterKey();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(keychain_->Peek("kestrova", "master-key"), lib::base::Base64Encode(*k));
  EXPECT_EQ(MasterKey().value(), *k);
  EXPECT_EQ(KeySource(), KeyPlace::kKeychain);
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key"));
}

TEST_F(SecureEncTest, RacingKeychainWriterWins) {
  std::string theirs = lib::base::Base64Encode(std::string(32, 't'));
  keychain_->RaceNextSet(theirs);
  EXPECT_EQ(MasterKey().value(), std::string(32, 't'));
}

TEST_F(SecureEncTest, BadKeychainItemIsReported) {
  keychain_->Put("kestrova", "master-key", "not base64!");
  auto k = ExistingMasterKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrNoExistingMasterKey));
  EXPECT_TRUE(k.error().Message().starts_with(
      "no existing master key on this machine: keychain entry is not valid base64: "))
      << k.error().Message();
  keychain_->Put("kestrova", "master-key", lib::base::Base64Encode("short"));
  EXPECT_EQ(ExistingMasterKey().error().Message(),
            "no existing master key on this machine: keychain entry has wrong size: 5 bytes, "
            "want 32");
  // With a sealed store present, MasterKey refuses and names the keychain's fault.
  WriteStore("memory.sealed", std::string(40, '\x9c'));
  auto m = MasterKey();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().ends_with(
      "Keychain error: keychain entry has wrong size: 5 bytes, want 32"))
      << m.error().Message();
}

TEST_F(SecureEncTest, UnusableKeychainWithoutStoresCreatesLocalKeyFile) {
  MakeKeychainUnavailable();
  WriteStore("credentials/kestrova-prod.json", "{\"access_token\": \"legacy plain json\"}");
  auto k = MasterKey();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(lib::testing::ReadFile(ConfigDir() / ".key"), *k);
  EXPECT_EQ(ModeOf(ConfigDir() / ".key"), 0600);
  EXPECT_EQ(KeySource(), KeyPlace::kFile);
  for (const auto& e : fs::directory_iterator(ConfigDir())) {
    EXPECT_EQ(e.path().filename().string().find(".key.tmp-"), std::string::npos);
  }
}

TEST_F(SecureEncTest, UnusableKeychainWithSealedStoreRefuses) {
  MakeKeychainUnavailable();
  WriteStore("credentials/kestrova-prod.json", std::string(60, '\x9c'));
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrKeychainUnavailable));
  EXPECT_TRUE(k.error().Is(lib::platform::kErrKeychainUnavailable));
  EXPECT_TRUE(k.error().Message().starts_with(ErrKeychainUnavailable.Message() + ": "));
  EXPECT_NE(k.error().Message().find(
                "\n  " + (ConfigDir() / "credentials/kestrova-prod.json").string() + "\n"),
            std::string::npos)
      << k.error().Message();
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key"));
}

TEST_F(SecureEncTest, ExistingMasterKeyNeverCreates) {
  auto k = ExistingMasterKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrNoExistingMasterKey));
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));
  EXPECT_FALSE(fs::exists(ConfigDir() / ".key"));
  EXPECT_EQ(KeySource(), KeyPlace::kNone);
}

// Two processes publishing ".key" at once end with one key.
TEST_F(SecureEncTest, ConcurrentLocalKeyCreationAgrees) {
  MakeKeychainUnavailable();
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    if (pids[i] == 0) {
      auto k = MasterKey();
      std::string out = k ? lib::base::HexEncode(*k) : "error";
      (void)!write(fds[i][1], out.data(), out.size());
      _exit(0);
    }
    close(fds[i][1]);
  }
  std::string got[2];
  for (int i = 0; i < 2; ++i) {
    char buf[128];
    ssize_t n;
    while ((n = read(fds[i][0], buf, sizeof buf)) > 0) got[i].append(buf, n);
    close(fds[i][0]);
    int status;
    waitpid(pids[i], &status, 0);
  }
  EXPECT_EQ(got[0].size(), 64u) << got[0];
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(lib::base::HexEncode(lib::testing::ReadFile(ConfigDir() / ".key")), got[0]);
}

#ifdef KESTROVA_TEST_SEAMS
// Another process that creates ".key" before each of our links and removes it
// before each of our reads cannot keep the publisher looping.
TEST_F(SecureEncTest, KeyFileThatVanishesOnEveryReadEndsThePublisher) {
  MakeKeychainUnavailable();
  fs::path key = ConfigDir() / ".key";
  int rounds = 0;
  fsutil::ScopedStepHook hook([&](std::string_view step) {
    // Gives up after a while, so a publisher without a bound still ends, by
    // winning.
    if (rounds >= 50) return;
    if (step == "secureenc.key-publish") {
      lib::testing::WriteFile(key, "stolen");
    } else if (step == "secureenc.key-exists") {
      ++rounds;
      fs::remove(key);
    }
  });
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(rounds, 8);
  EXPECT_NE(k.error().Message().find("vanishes whenever it is read (8 attempts)"),
            std::string::npos)
      << k.error().Message();
}
#endif

// A long-lived process notices that another process moved the key.
TEST_F(SecureEncTest, CachedKeyIsDroppedWhenTheKeySourceChanged) {
  MakeKeychainUnavailable();
  std::string before = MasterKey().value();
  fs::path tmp = ConfigDir() / "next";
  lib::testing::WriteFile(tmp, std::string(32, 'n'));
  fs::rename(tmp, ConfigDir() / ".key");
  EXPECT_EQ(MasterKey().value(), std::string(32, 'n'));
  EXPECT_NE(before, std::string(32, 'n'));

  // From the keychain: a local key file now takes precedence.
  keychain_->ClearFailures();
  fs::remove(ConfigDir() / ".key");
  ResetCache();
  std::string kc = MasterKey().value();
  keychain_->Put("kestrova", "master-key", lib::base::Base64Encode(std::string(32, 'z')));
  EXPECT_EQ(MasterKey().value(), std::string(32, 'z'));
  EXPECT_NE(kc, std::string(32, 'z'));
}

// The cached key is checked against what the key file holds, not against
// file metadata that can stay the same while the key changes.
TEST_F(SecureEncTest, CachedKeyIsDroppedWhenTheKeyFileChangesInPlace) {
  MakeKeychainUnavailable();
  std::string before = MasterKey().value();
  std::string path = (ConfigDir() / ".key").string();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string fresh(32, 'm');
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, fresh.data(), fresh.size()), 32);
  ::close(fd);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_NE(before, fresh);
  EXPECT_EQ(MasterKey().value(), fresh);
}

// A link to nothing in place of ".key" used to send the publisher round
// link() (EEXIST) and read (absent) for ever, holding the key lock.
TEST_F(SecureEncTest, DanglingLocalKeyLinkFailsNamingTheFile) {
  for (bool keychain_usable : {false, true}) {
    SCOPED_TRACE(keychain_usable ? "keychain usable" : "keychain unusable");
    ResetCache();
    keychain_->ClearFailures();
    if (!keychain_usable) MakeKeychainUnavailable();
    fs::create_directories(ConfigDir());
    fs::remove(ConfigDir() / ".key");
    fs::create_symlink(home_.Path() / "unmounted" / "key", ConfigDir() / ".key");
    auto k = MasterKey();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), "read local key file: " + (ConfigDir() / ".key").string() +
                                       " is a symbolic link to " +
                                       (home_.Path() / "unmounted" / "key").string() +
                                       ", which does not exist");
    // The link stands for a key that exists somewhere: no second key appears.
    EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));
    EXPECT_FALSE(ExistingMasterKey());
    EXPECT_TRUE(fs::is_symlink(ConfigDir() / ".key"));
  }
}

// Something other than a regular file in place of a key file fails at once
// instead of blocking the command for ever.
TEST_F(SecureEncTest, KeyFileThatIsNotARegularFileFailsWithoutBlocking) {
  fs::create_directories(ConfigDir());
  ASSERT_EQ(::mkfifo((ConfigDir() / ".key").c_str(), 0600), 0);
  auto k = MasterKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "read local key file: " + (ConfigDir() / ".key").string() +
                                     " is not a regular file (named pipe)");
  EXPECT_EQ(keychain_->Calls(Op::kGet), 0);
  EXPECT_EQ(KeySource(), KeyPlace::kNone);

  fs::path mounted = home_.Path() / "mounted.key";
  ASSERT_EQ(::mkfifo(mounted.c_str(), 0600), 0);
  setenv("KESTROVA_MASTER_KEY_FILE", mounted.c_str(), 1);
  auto e = MasterKey();
  unsetenv("KESTROVA_MASTER_KEY_FILE");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "read KESTROVA_MASTER_KEY_FILE: " + mounted.string() +
                                     " is not a regular file (named pipe)");
}

// A running process keeps its cached key when the place it came from can no
// longer be asked, and drops it only for a different key that took its place.
TEST_F(SecureEncTest, CachedKeyIsServedWhenTheRecheckFails) {
  std::string kc = MasterKey().value();  // from the keychain
  WriteStore("credentials/kestrova-prod.json", Seal(kc, "{}").value());
  keychain_->FailOn(Op::kGet, lib::platform::kErrKeychainUnavailable);
  auto again = MasterKey();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, kc);
  EXPECT_EQ(ExistingMasterKey().value(), kc);
  // The item gone without a replacement proves nothing either.
  keychain_->ClearFailures();
  keychain_->Erase("kestrova", "master-key");
  EXPECT_EQ(MasterKey().value(), kc);
  EXPECT_FALSE(keychain_->Peek("kestrova", "master-key"));

  // From the file: unreadable in place of ".key" (here a folder).
  ResetCache();
  MakeKeychainUnavailable();
  fs::remove(ConfigDir() / "credentials/kestrova-prod.json");
  std::string file_key = MasterKey().value();
  fs::rename(ConfigDir() / ".key", ConfigDir() / "key.aside");
  fs::create_directory(ConfigDir() / ".key");
  EXPECT_EQ(MasterKey().value(), file_key);
  fs::remove(ConfigDir() / ".key");
  fs::rename(ConfigDir() / "key.aside", ConfigDir() / ".key");
  EXPECT_EQ(MasterKey().value(), file_key);
}

#ifdef KESTROVA_TEST_SEAMS
// Runs MasterKey in a child that dies at `point`, as a crash would.
void CrashMasterKeyAt(const std::string& point) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fsutil::ArmKillPoint(point);
    (void)MasterKey();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), fsutil::kKillPointExitCode) << "the kill point was not reached";
}

// A creator killed between publishing ".key" and removing its temporary
// name leaves a second link of the key; the next run removes it, young as
// it is, because it is still a link of ".key".
TEST_F(SecureEncTest, CrashAfterPublishingTheKeyLeavesALinkTheNextRunRemoves) {
  MakeKeychainUnavailable();
  ASSERT_NO_FATAL_FAILURE(CrashMasterKeyAt("secureenc.key-linked"));
  std::vector<std::string> debris = NamesContaining(".key.tmp-");
  ASSERT_EQ(debris.size(), 1u);
  struct stat key_st, tmp_st;
  ASSERT_EQ(::stat((ConfigDir() / ".key").c_str(), &key_st), 0);
  ASSERT_EQ(::stat((ConfigDir() / debris[0]).c_str(), &tmp_st), 0);
  ASSERT_EQ(key_st.st_ino, tmp_st.st_ino);
  const std::string key = ReadStore(".key");

  // Another writer's young temporary name, not a link of the key, stays.
  WriteStore("credentials/kestrova-prod.json.tmp-42", "live writer");
  ResetCache();
  EXPECT_EQ(MasterKey().value(), key);
  EXPECT_TRUE(NamesContaining(".key.tmp-").empty());
  EXPECT_TRUE(fs::exists(ConfigDir() / "credentials/kestrova-prod.json.tmp-42"));
}

// A creator killed before its link leaves a temporary key nobody uses; it
// goes once it is old enough not to be a live creator's.
TEST_F(SecureEncTest, CrashBeforePublishingLeavesATemporaryKeyThatGoesWhenStale) {
  MakeKeychainUnavailable();
  fs::create_directories(ConfigDir());
  // Publishing fails at once: ".key" is a folder, so link() meets EEXIST and
  // the read refuses it; the temporary name is removed on that way out.
  fs::create_directory(ConfigDir() / ".key");
  EXPECT_FALSE(MasterKey());
  EXPECT_TRUE(NamesContaining(".key.tmp-").empty());
  fs::remove(ConfigDir() / ".key");

  WriteStore(".key.tmp-7", std::string(32, 'q'));
  ResetCache();
  std::string key = MasterKey().value();
  EXPECT_EQ(NamesContaining(".key.tmp-"), std::vector<std::string>{".key.tmp-7"});
  struct timespec old[2] = {{.tv_sec = time(nullptr) - 3600, .tv_nsec = 0},
                            {.tv_sec = time(nullptr) - 3600, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ConfigDir() / ".key.tmp-7").c_str(), old, 0), 0);
  ResetCache();
  EXPECT_EQ(MasterKey().value(), key);
  EXPECT_TRUE(NamesContaining(".key.tmp-").empty());
}
#endif

// Folders we own that let others in are set to 0700, and the user is told
// once.
TEST_F(SecureEncTest, OpenStateFoldersAreTightenedAndNotedOnce) {
  fs::create_directories(ConfigDir() / "credentials");
  fs::create_directories(ConfigDir() / "cache" / "kestrova-prod");
  fs::permissions(ConfigDir(), fs::perms(0755));
  fs::permissions(ConfigDir() / "credentials", fs::perms(0777));
  fs::permissions(ConfigDir() / "cache", fs::perms(0777));
  fs::permissions(ConfigDir() / "cache" / "kestrova-prod", fs::perms(0750));
  std::ostringstream log;
  lib::base::SetLogOutputForTest(&log);
  ASSERT_TRUE(MasterKey());
  ASSERT_TRUE(MasterKey());
  ResetCache();
  ASSERT_TRUE(MasterKey());
  lib::base::SetLogOutputForTest(nullptr);
  for (const fs::path& d : {ConfigDir(), ConfigDir() / "credentials", ConfigDir() / "cache",
                            ConfigDir() / "cache" / "kestrova-prod"}) {
    EXPECT_EQ(ModeOf(d), 0700) << d;
  }
  std::string text = log.str();
  EXPECT_NE(text.find("[state] " + ConfigDir().string() +
                      " was open to other users (mode 0755); set it to 0700"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[state] " + (ConfigDir() / "credentials").string() +
                      " was open to other users (mode 0777); set it to 0700"),
            std::string::npos);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;
}

TEST_F(SecureEncTest, SealAndOpenTable) {
  std::string key(32, 'a'), other(32, 'b');
  std::string sealed = Seal(key, "hello").value();
  EXPECT_EQ(sealed.size(), 5u + 28u);
  EXPECT_NE(Seal(key, "hello").value(), sealed);
  EXPECT_EQ(Open(key, sealed).value(), "hello");
  auto wrong = Open(other, sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrSealedWithDifferentKey));
  EXPECT_EQ(wrong.error().Message(),
            "decrypt: sealed with a different key, or tampered with: cipher: message "
            "authentication failed");
  EXPECT_EQ(Open(key, "12345").error().Message(), "sealed data too short (5 bytes)");
  EXPECT_TRUE(Open(key, std::string(20, 'x')).error().Is(ErrSealedWithDifferentKey));
  EXPECT_EQ(Seal(std::string(16, 'k'), "x").error().Message(), "key must be 32 bytes, got 16");
}

// Python's cryptography package opens our files and we open its files.
TEST_F(SecureEncTest, SealedFilesInteroperateWithPythonAesGcm) {
  MakeKeychainUnavailable();
  std::string key = MasterKey().value();
  fs::path ours = home_.Path() / "ours.sealed", theirs = home_.Path() / "theirs.sealed";
  lib::testing::WriteFile(ours, Seal(key, "from kestrova").value());
  std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key=open(sys.argv[1],'rb').read()\n"
      "d=open(sys.argv[2],'rb').read()\n"
      "print(AESGCM(key).decrypt(d[:12], d[12:], None).decode(), end='')\n"
      "import os\nn=os.urandom(12)\n"
      "open(sys.argv[3],'wb').write(n+AESGCM(key).encrypt(n, b'from python', None))\n";
  lib::testing::WriteFile(home_.Path() / "x.py", script);
  std::string cmd = "/usr/bin/python3 " + (home_.Path() / "x.py").string() + " " +
                    (ConfigDir() / ".key").string() + " " + ours.string() + " " + theirs.string();
  lib::testing::CommandRun run = lib::testing::RunCommand(cmd);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "from kestrova");
  EXPECT_EQ(Open(key, lib::testing::ReadFile(theirs)).value(), "from python");
}

TEST_F(SecureEncTest, StoreListOrderAndSealedLook) {
  WriteStore("memory.sealed", "x");
  WriteStore("sessions.db.sealed", "x");
  WriteStore("credentials/b.json", "x");
  WriteStore("credentials/a.json", "x");
  WriteStore("credentials/notes.txt", "x");
  WriteStore("cache/qorl-dev/config.json", "x");
  WriteStore("cache/kestrova-prod/config.json", "x");
  std::string d = ConfigDir().string();
  EXPECT_EQ(SealedStorePaths(),
            (std::vector<std::string>{d + "/sessions.db.sealed", d + "/memory.sealed",
                                      d + "/credentials/a.json", d + "/credentials/b.json",
                                      d + "/cache/kestrova-prod/config.json",
                                      d + "/cache/qorl-dev/config.json"}));
  EXPECT_FALSE(LooksSealed("{\"a\": \"plain json store, long enough to count\"}"));
  EXPECT_FALSE(LooksSealed(std::string(27, '\x01')));
  EXPECT_TRUE(LooksSealed(std::string(28, '\x01')));
}

}  // namespace
}  // namespace kestrova::secureenc
