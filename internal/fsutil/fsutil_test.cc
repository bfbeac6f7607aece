/*
 * Exercises the file helpers against a real temporary folder, with FIFOs, sockets, links and modes
 * made by system calls. Each test builds its own TempDir, runs a helper and then checks both the
 * result and what is left on disk. Age moves modification times back so that the sweep can be
 * tested without waiting. Tests that need a change or a crash between two steps depend on
 * KESTROVA_TEST_SEAMS and steer the code through ScopedStepHook or ArmKillPoint.
 */
#include "internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::fsutil {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;

// Masks off the file type and keeps the permission, set-id and sticky bits, so a regular file with
// st_mode 0100600 yields 0600.
int ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Looks for the default infix only; names made with another infix or prefix go unnoticed.
bool HasTempLeftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(WriteFileAtomicTest, ReplacesContentAndSetsExactMode) {
  TempDir dir;
  fs::path p = dir.Path() / "config.toml";
  lib::testing::WriteFile(p, "old");
  // Starts from a mode other than the one requested, which shows that the result takes its mode
  // from the argument and not from the file it replaces.
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(p.string(), "new content", 0600));
  EXPECT_EQ(ReadFile(p), "new content");
  EXPECT_EQ(ModeOf(p), 0600);
  EXPECT_FALSE(HasTempLeftovers(dir.Path()));
}

TEST(WriteFileAtomicTest, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  fs::path p = dir.Path() / "absent" / "x.json";
  auto s = WriteFileAtomic(p, "x", 0600);
  ASSERT_FALSE(s);
  // The prefix tells which step failed: the temporary file could not be opened, so the write ended
  // before any rename.
  EXPECT_TRUE(s.error().Message().starts_with("create temp file: "));
  EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
}

TEST(WriteFileAtomicTest, FailedRenameLeavesOldFileAndNoTemp) {
  TempDir dir;
  // The destination is a non-empty folder, so the rename must fail.
  fs::path p = dir.Path() / "dest";
  fs::create_directories(p / "inner");
  auto s = WriteFileAtomic(p, "data", 0600);
  ASSERT_FALSE(s);
  // This prefix proves the failure came at the last step, after the temporary file was fully
  // written, so the check for leftovers below really tests the cleanup.
  EXPECT_TRUE(s.error().Message().starts_with("rename temp file: ")) << s.error().Message();
  EXPECT_TRUE(fs::is_directory(p / "inner"));
  EXPECT_FALSE(HasTempLeftovers(dir.Path()));
}

TEST(ReadFileTest, MissingFileIsNotExist) {
  TempDir dir;
  // Qualified because the plain name ReadFile means the lib::testing helper in this namespace.
  auto r = fsutil::ReadFile(dir.Path() / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_NE(r.error().Message().find("no such file or directory"), std::string::npos);
}

// Sets the modification time `age` into the past, as time passing would.
void Age(const fs::path& p, std::chrono::seconds age) {
  // utimensat takes the access time first and the modification time second; both get the same past
  // value here.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // Without AT_SYMLINK_NOFOLLOW, ageing a link would change its target and leave the link itself
  // fresh.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  fs::path fifo = dir.Path() / "fifo", sub = dir.Path() / "sub", sock = dir.Path() / "sock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(sub);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
  // Copying at most one byte less than the array holds leaves the last zero from the initialiser
  // in place, so the path stays terminated.
  strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the folder; no listener is needed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The link's case expects "named pipe", not a word for links, because stat follows it to the
  // FIFO.
  fs::create_symlink(fifo, dir.Path() / "link-to-fifo");
  struct Case {
    fs::path path;
    std::string kind;
  } cases[] = {
      {fifo, "named pipe"}, {dir.Path() / "link-to-fifo", "named pipe"}, {sub, "directory"},
      {sock, "socket"},     {"/dev/null", "character device"},
  };
  for (const Case& c : cases) {
    // A FIFO with no writer would block a plain open forever.
    auto r = ReadRegularFile(c.path);
    auto plain = fsutil::ReadFile(c.path);
    ASSERT_FALSE(plain) << c.path;
    EXPECT_TRUE(IsNotRegular(plain.error()));
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(IsNotRegular(r.error())) << c.path;
    EXPECT_FALSE(IsNotExist(r.error()));
    EXPECT_EQ(r.error().Message(), c.path.string() + " is not a regular file (" + c.kind + ")");
  }
  ::close(s);
}

#ifdef KESTROVA_TEST_SEAMS
// A file swapped for a pipe between the look and the open is still refused,
// not read as empty.
TEST(ReadRegularFileTest, SwapBetweenLookAndOpenIsRefused) {
  TempDir dir;
  fs::path p = dir.Path() / "state";
  lib::testing::WriteFile(p, "x");
  bool swapped = false;
  ScopedStepHook hook([&](std::string_view step) {
    // The hook sees each step name, so it picks the one between the stat and the open. The flag
    // keeps the swap to a single time and later proves that the hook ran.
    if (step != "fsutil.read-looked" || swapped) return;
    swapped = true;
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  });
  auto r = ReadRegularFile(p);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(r);
  // Opening the pipe succeeds because of O_NONBLOCK, so only the fstat on the open descriptor can
  // refuse it. Without that check, a read from a pipe with no writer would report the end at once
  // and yield an empty string.
  EXPECT_TRUE(IsNotRegular(r.error())) << r.error().Message();
}
#endif

TEST(ReadRegularFileTest, ReadsRegularFilesAndLinksAndBoundsTheSize) {
  TempDir dir;
  fs::path p = dir.Path() / "a";
  lib::testing::WriteFile(p, "0123456789");
  fs::create_symlink(p, dir.Path() / "link");
  fs::create_symlink(dir.Path() / "absent", dir.Path() / "dangling");
  EXPECT_EQ(ReadRegularFile(p).value(), "0123456789");
  EXPECT_EQ(ReadRegularFile(dir.Path() / "link").value(), "0123456789");
  // 10 and 9 sit on both sides of the limit for a 10-byte file: exactly max_bytes is allowed, one
  // byte more is not.
  EXPECT_EQ(ReadRegularFile(p, 10).value(), "0123456789");
  auto big = ReadRegularFile(p, 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), p.string() + " is larger than 9 bytes");
  // Following a dangling link ends at a missing target, so it gives the same ENOENT as a missing
  // file.
  for (const fs::path& missing : {dir.Path() / "absent", dir.Path() / "dangling"}) {
    auto r = ReadRegularFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().Message();
  }
}

TEST(TemporaryNameTest, OnlyOurOwnPatterns) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"config.toml.tmp-12345", true},
      {".key.tmp-4294967295", true},
      {"kestrova-prod.json.rekey-7", true},
      {"kestrova-prod.json", false},
      {".key", false},
      {".key.next", false},
      {".tmp-123", false},           // no name before the infix
      {"a.tmp-", false},             // no digits
      {"a.tmp-12x", false},          // not all digits
      {"a.tmp-12345678901", false},  // longer than a uint32
      {"notes.tmp-draft", false},
      {".local-dlp-state-123", false},
  };
  // The accepted 4294967295 is the largest uint32 and has 10 digits, the longest suffix allowed.
  for (const Case& c : cases) EXPECT_EQ(IsOwnTemporaryName(c.name), c.ours) << c.name;
}

TEST(RemoveStaleTemporariesTest, RemovesOnlyOldFilesOfOurNaming) {
  TempDir dir;
  const fs::path d = dir.Path();
  for (const char* n :
       {"a.json.tmp-1", "b.json.rekey-2", "fresh.json.tmp-3", "keep.json", "other.tmp-draft"}) {
    lib::testing::WriteFile(d / n, "x");
  }
  // A folder and a link with matching names, aged like the rest, show that the file type alone is
  // enough to spare an entry.
  fs::create_directory(d / "dir.tmp-4");
  fs::create_symlink(d / "keep.json", d / "link.tmp-5");
  for (const char* n : {"a.json.tmp-1", "b.json.rekey-2", "keep.json", "other.tmp-draft",
                        "dir.tmp-4", "link.tmp-5"}) {
    Age(d / n, std::chrono::hours(1));
  }
  // The fresh one may be a live writer's file.
  Age(d / "fresh.json.tmp-3", kStaleTemporaryAge - std::chrono::seconds(30));
  // With the default limit of 600 seconds, the files aged one hour qualify, while the fresh one,
  // aged 570 seconds, does not.
  std::vector<std::string> removed = RemoveStaleTemporaries(d.string());
  // Directory iteration has no fixed order, so the paths are sorted before the comparison.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(d / "a.json.tmp-1").string(),
                                               (d / "b.json.rekey-2").string()}));
  for (const char* n : {"fresh.json.tmp-3", "keep.json", "other.tmp-draft", "dir.tmp-4"}) {
    EXPECT_TRUE(fs::exists(d / n)) << n;
  }
  // exists() would follow the link and report on keep.json; is_symlink checks the link itself.
  EXPECT_TRUE(fs::is_symlink(d / "link.tmp-5"));
  EXPECT_TRUE(RemoveStaleTemporaries((d / "absent").string()).empty());
}

TEST(TightenPrivateDirTest, TightensOpenFoldersOnce) {
  TempDir dir;
  fs::path d = dir.Path() / "state";
  fs::create_directory(d);
  // Set explicitly, since the mode of a newly created folder depends on the umask.
  fs::permissions(d, fs::perms(0755));
  auto r = TightenPrivateDir(d);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  // The first star opens the Result, the second the optional, which holds the mode from before the
  // change.
  EXPECT_EQ(**r, 0755u);
  EXPECT_EQ(ModeOf(d), 0700);
  // Already private: nothing to say the second time.
  EXPECT_FALSE(TightenPrivateDir(d).value().has_value());
  // A missing folder is a success with no value, not an error; value() relies on that.
  EXPECT_FALSE(TightenPrivateDir(dir.Path() / "absent").value().has_value());
}

#ifdef KESTROVA_TEST_SEAMS
// A writer killed before its rename leaves the temporary file and the old
// destination; the next sweep, once the file is old, removes it.
TEST(WriteFileAtomicTest, KilledWriterLeavesDebrisThatTheSweepRemoves) {
  TempDir dir;
  fs::path p = dir.Path() / "creds.json";
  lib::testing::WriteFile(p, "old");
  // The kill point ends its whole process, so the write runs in a child and the parent inspects
  // the folder afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ArmKillPoint("fsutil.before-rename");
    (void)WriteFileAtomic(p, "new", 0600);
    // Reached only if the kill point did not fire; status 0 then fails the exit code check in the
    // parent. _exit also keeps the child from destroying the shared TempDir.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kKillPointExitCode);
  EXPECT_EQ(ReadFile(p), "old");
  ASSERT_TRUE(HasTempLeftovers(dir.Path()));
  // The debris is only moments old, below the ten-minute limit, so the first sweep must leave it.
  EXPECT_TRUE(RemoveStaleTemporaries(dir.Path().string()).empty());
  for (const auto& e : fs::directory_iterator(dir.Path())) Age(e.path(), std::chrono::hours(1));
  // creds.json was aged too, yet the count is 1: its name does not match, so age alone does not
  // get a file removed.
  EXPECT_EQ(RemoveStaleTemporaries(dir.Path().string()).size(), 1u);
  EXPECT_FALSE(HasTempLeftovers(dir.Path()));
  EXPECT_EQ(ReadFile(p), "old");
}
#endif

}  // namespace
}  // namespace kestrova::fsutil
