// Against outside programs: Python's AESGCM reads memory.sealed, and forked
// processes save to one store at once.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/memory/memory.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::memory {
namespace {

// Runs the checker script on the store and returns its output with stderr mixed in, so a Python
// traceback shows up in the failed comparison. On failure the number after "exit" is the raw wait
// status from pclose: an exit code of 1 reads as 256. KESTROVA_MASTER_KEY_FILE must be set, and no
// path may contain a single quote.
std::string RunChecker(const std::string& store) {
  std::string cmd = "/usr/bin/python3 '" KESTROVA_TESTDATA_DIR "/check_memory.py' '" +
                    std::string(getenv("KESTROVA_MASTER_KEY_FILE")) + "' '" + store + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

TEST(MemoryPeerTest, PythonAesGcmReadsTheStore) {
  lib::testing::TempDir dir;
  std::string path = (dir.Path() / "memory.sealed").string();
  ASSERT_OK_AND_ASSIGN(auto s, Open(path));
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "Use pnpm, not npm!"}));
  ASSERT_OK(s->PerformSave({.Action = "remember", .Text = "Tabs über spaces", .Key = "indent"}));
  ASSERT_OK(s->Recall("search", "pnpm", "", 0));
  // Digest names start with the local time, so within one second "a" sorts ahead of "b" although
  // it is filed later.
  s->WriteDigest({.SessionID = "import-b", .Slug = "b", .Topic = "t", .Summary = "x"});
  s->WriteDigest({.SessionID = "import-a", .Slug = "a", .Topic = "t", .Summary = "x"});
  ASSERT_OK(s->Save());
  EXPECT_EQ(RunChecker(path), "ok 2 2");
}

// Each process adds its own entry while the others save: every one stays.
TEST(MemoryPeerTest, ConcurrentSaversKeepEveryChange) {
  constexpr int kSavers = 20;
  lib::testing::TempDir dir;
  std::string path = (dir.Path() / "memory.sealed").string();
  // Two pipes form a starting gate. Each child reports on "opened" and then blocks reading "go",
  // to which nobody writes: end of file releases them all at once. That needs every write end of
  // "go" closed, hence the close at the top of each child.
  int go[2], opened[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(opened), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kSavers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      auto s = Open(path);  // all open the empty store before anyone saves
      (void)!::write(opened[1], "o", 1);
      char c;
      (void)!::read(go[0], &c, 1);
      // The exit codes tell the failing step apart: 2 for Open, 3 for PerformSave, 1 for Save.
      if (!s) ::_exit(2);
      if (!(*s)->PerformSave(
              {.Action = "remember", .Text = "fact", .Key = "k" + std::to_string(i)}))
        ::_exit(3);
      ::_exit((*s)->Save() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kSavers; ++i) {
    char c;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
  }
  ::close(opened[0]);
  ::close(opened[1]);
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saver " << pid;
  }
  ASSERT_OK_AND_ASSIGN(auto s, Open(path));
  ASSERT_OK_AND_ASSIGN(RecallResult r, s->Recall("catalog", "", "", 0));
  EXPECT_EQ(r.Results.size(), static_cast<size_t>(kSavers));
  // Every child counted one save from zero, so 20 is reached only if each replayed its step onto
  // the file as it then stood.
  EXPECT_EQ(s->Snapshot().State.SaveCount, kSavers);
  EXPECT_EQ(RunChecker(path), "ok 20 20");
}

}  // namespace
}  // namespace kestrova::memory
