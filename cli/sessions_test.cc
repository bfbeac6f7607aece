// The sessions command group and the run-session bookkeeping under it.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/test_tree.h"
#include "cli/internal.h"
#include "cli/run/session.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/sessions.h"
#include "internal/sessions/test_home.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;

namespace json = ::kestrova::lib::json;
namespace {

namespace fs = std::filesystem;
using lib::testing::WriteFile;
using run::coalescibleSession;
using run::parseRetentionDuration;
using run::prunableEmptySessions;
using run::Session;
using run::shouldDiscardGhost;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The tests drive the real command tree through Run() and use Add() to place records with chosen
// agents and times, such as ones archived months ago. Both work on the store under the test home,
// so a command sees what Add() wrote. Results are checked through printed text, session folders on
// disk and follow-up commands such as show.
class SessionsCmdTest : public sessions::HomeTest {
 protected:
  Ran Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunTree(args, input);
  }
  // Adds records straight to the store.
  void Add(std::vector<Session> records) {
    // All records go in under one hold of the store lock, and the first one that fails ends the
    // callback with its error. ASSERT_OK then leaves Add() but not the calling test, which runs on
    // with the failure recorded.
    ASSERT_OK(sessions::LockedMutate(sessions::kLockTimeout, sessions::kLockInterval,
                                     [&](sessions::Store& s) -> Status {
                                       for (Session& r : records)
                                         RETURN_IF_ERROR(s.CreateSession(r));
                                       return lib::base::Ok();
                                     }));
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // A created time of 0 means now; Now() - 7200 makes a record two hours old, which the prune test
  // relies on. The slug is built from the ID and the title, so both must be set first. The
  // workspace is fixed to /work, which is why a list filtered on /other comes back empty.
  Session Rec(std::string title, std::string agent = "claude", int64_t created = 0) {
    Session s{.ID = sessions::NewSessionID()};
    s.Title = std::move(title);
    s.Slug = sessions::SlugFromTitle(s.ID, s.Title);
    s.Agent = std::move(agent);
    s.Workspace = "/work";
    s.TimeCreated = s.TimeUpdated = created ? created : Now();
    return s;
  }
};

// Days are a whole number with a lower-case d: 90d is 90 * 24 = 2160 hours, while 1.5d, 7D and a
// bare d are invalid. Zero and negative values do parse and are then refused with a message of
// their own; a plain 0 gets that far without a unit.
TEST(RetentionTest, DurationsAndDays) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  } cases[] = {
      {"90d", 2160h, ""},
      {"36h", 36h, ""},
      {"1h30m", 90min, ""},
      {"1.5d", std::nullopt, "invalid duration \"1.5d\""},
      {"7D", std::nullopt, "invalid duration \"7D\""},
      {"d", std::nullopt, "invalid duration \"d\""},
      {"", std::nullopt, "invalid duration \"\""},
      {"0d", std::nullopt, "duration must be positive, got \"0d\""},
      {"0", std::nullopt, "duration must be positive, got \"0\""},
      {"-2h", std::nullopt, "duration must be positive, got \"-2h\""},
  };
  for (const Case& c : cases) {
    auto d = parseRetentionDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().Message(), c.error);
    }
  }
}

// Times are small hand-set numbers and the current time is passed in, so each limit can be hit to
// the second without a clock or a store.
TEST(GhostTest, CoalescingPruningAndDiscard) {
  // This is the check the functions below call with a string. False leaves a session eligible; the
  // case that answers true shows that it blocks reuse.
  auto none = [](const std::string&) { return false; };
  Session fresh{.ID = "a", .Agent = "claude", .TimeCreated = 1000};
  Session old{.ID = "b", .Agent = "claude", .TimeCreated = 1000};
  std::vector<Session*> recs = {&fresh};
  EXPECT_TRUE(coalescibleSession(recs, "claude", 1120, 120s, none)) << "exactly 120 s old";
  // The age is now 1121 - 1000 = 121 s, one second past the window. The limit itself, 120 s, still
  // counts as inside.
  EXPECT_FALSE(coalescibleSession(recs, "claude", 1121, 120s, none));
  EXPECT_FALSE(coalescibleSession(recs, "codex", 1000, 120s, none));
  EXPECT_FALSE(
      coalescibleSession(recs, "claude", 1000, 120s, [](const std::string&) { return true; }));
  Session codex{.ID = "c", .Agent = "codex", .TimeCreated = 0};
  std::vector<Session*> all = {&old, &codex};
  // `old` is 5000 - 1000 = 4000 s old, more than the 3600 s of the one-hour minimum. The codex
  // record is 5000 s old and is still left out, so the agent decides and not the age.
  EXPECT_EQ(prunableEmptySessions(all, 5000, 1h, none).size(), 1u) << "codex is never pruned";
  EXPECT_TRUE(prunableEmptySessions(all, 1000 + 3599, 1h, none).empty()) << "too young";

  Error failed("launch claude: no such file");
  // A launch error with all three flags false is the one combination here that discards the
  // session. Having no error, a cancelled run, or the first or third flag set each keeps it.
  EXPECT_TRUE(shouldDiscardGhost(failed, false, false, false));
  EXPECT_FALSE(shouldDiscardGhost(std::nullopt, false, false, false));
  EXPECT_FALSE(shouldDiscardGhost(lib::base::kCanceled, false, false, false));
  EXPECT_FALSE(shouldDiscardGhost(failed, true, false, false));
  EXPECT_FALSE(shouldDiscardGhost(failed, false, false, true));
}

TEST_F(SessionsCmdTest, ListShowRenameForkExport) {
  EXPECT_EQ(Run({"sessions", "list"}).out, "No sessions found.\n");
  // The two titles sit on either side of the column limit. Thirty characters are printed whole;
  // thirty-one are cut to 27 plus three dots, which makes 30 again.
  Session a = Rec(std::string(30, 't'));
  Session b = Rec(std::string(31, 'u'));
  Add({a, b});
  Ran list = Run({"sessions", "list", "--limit", "0"});
  ASSERT_TRUE(list.ok) << list.err;
  EXPECT_THAT(list.out, HasSubstr("ID                              TITLE"));
  EXPECT_THAT(list.out, HasSubstr(std::string(30, 't') + "  "));
  EXPECT_THAT(list.out, HasSubstr(std::string(27, 'u') + "...  0s ago"));
  EXPECT_EQ(Run({"sessions", "list", "--workspace", "/other"}).out, "No sessions found.\n");

  Ran show = Run({"sessions", "show", a.ID.substr(0, 30)});
  ASSERT_TRUE(show.ok) << show.err;
  EXPECT_THAT(show.out, HasSubstr("ID:        " + a.ID + "\n"));
  EXPECT_THAT(show.out, testing::Not(HasSubstr("Parent:")));
  // Both records begin with the same four characters, so this prefix must be refused instead of
  // resolving to whichever comes first. The 30-character prefix above was long enough to pick one.
  Ran ambiguous = Run({"sessions", "show", a.ID.substr(0, 4)});
  EXPECT_FALSE(ambiguous.ok);
  EXPECT_THAT(ambiguous.err, HasSubstr("ambiguous session prefix: matches multiple sessions"));

  Ran rename = Run({"sessions", "rename", a.ID, "Fix \"login\""});
  ASSERT_TRUE(rename.ok) << rename.err;
  EXPECT_THAT(rename.out, HasSubstr(R"(to "Fix \"login\"")"));
  ASSERT_TRUE(Run({"sessions", "fork", a.ID}).ok);
  // Forking the same session twice must give names that can be told apart, so the second copy
  // carries a number.
  Ran second = Run({"sessions", "fork", a.ID});
  EXPECT_THAT(second.out, HasSubstr("(fork #2)"));
  EXPECT_FALSE(Run({"sessions", "export", a.ID, "--format", "html"}).ok);
  EXPECT_THAT(Run({"sessions", "export", a.ID, "--format", "html"}).err,
              HasSubstr("unknown export format \"html\""));
  Ran json = Run({"sessions", "export", a.ID, "--format", "json"});
  ASSERT_TRUE(json.ok) << json.err;
  EXPECT_TRUE(json::Value::accept(json.out)) << json.out;
}

TEST_F(SessionsCmdTest, DeleteAsksForY) {
  Session a = Rec("keep me");
  Add({a});
  fs::create_directories(sessions::Dir(a.ID));
  // As in the import, the full word "yes" cancels. The folder is checked as well as the text,
  // since a cancelled delete must leave the disk as it was.
  Ran yes = Run({"sessions", "delete", a.ID}, "yes\n");
  EXPECT_THAT(yes.out, HasSubstr("Cancelled."));
  EXPECT_TRUE(fs::exists(sessions::Dir(a.ID)));
  Ran upper = Run({"sessions", "delete", a.ID}, "Y\n");
  ASSERT_TRUE(upper.ok) << upper.err;
  EXPECT_THAT(upper.out, HasSubstr("Deleted session "));
  EXPECT_FALSE(fs::exists(sessions::Dir(a.ID)));
  // Deleting has to remove the store record along with the folder; a record left behind would
  // still be shown.
  EXPECT_FALSE(Run({"sessions", "show", a.ID}).ok);
}

TEST_F(SessionsCmdTest, GcPruneAndReconcile) {
  Session archived = Rec("old");
  // 91 days of 86400 seconds each is past the default age, while `recent`, archived one day ago,
  // is not. Both are archived, so age alone separates them.
  archived.TimeArchived = Now() - 91 * 86400;
  Session recent = Rec("recent");
  recent.TimeArchived = Now() - 86400;
  // This record and the codex one have the same age and no session folder. Prune reports one
  // removal, and the codex record can still be shown afterwards.
  Session ghost = Rec("ghost", "claude", Now() - 7200);
  Session codex = Rec("codex ghost", "codex", Now() - 7200);
  Add({archived, recent, ghost, codex});
  Ran dry = Run({"sessions", "gc", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("[dry-run] would delete "));
  EXPECT_THAT(dry.out, testing::Not(HasSubstr("recent")));
  EXPECT_FALSE(Run({"sessions", "gc", "--older-than", "1.5d"}).ok);
  Ran gc = Run({"sessions", "gc"});
  EXPECT_THAT(gc.out, HasSubstr("Deleted " + archived.DisplayID() + " (old)"));
  // `recent` is still archived at this point, so the message means that nothing is old enough, not
  // that no archived session is left.
  EXPECT_THAT(Run({"sessions", "gc"}).out, HasSubstr("No archived sessions older than threshold."));

  Ran prune = Run({"sessions", "prune"});
  EXPECT_THAT(prune.out, HasSubstr("Pruned 1 empty session(s)."));
  EXPECT_TRUE(Run({"sessions", "show", codex.ID}).ok) << "codex ghosts stay";

  // A folder the store lost comes back with its transcript's workspace.
  const std::string lost = sessions::NewSessionID();
  // The store has no record of this session, so reconcile must work from the disk: the codex-home
  // folder gives the agent and the cwd field gives the workspace.
  WriteFile(fs::path(sessions::Dir(lost)) / "codex-home" / "t.jsonl", R"({"cwd":"/work/lost"})"
                                                                      "\n");
  EXPECT_THAT(Run({"sessions", "reconcile", "--dry-run"}).out,
              HasSubstr("[dry-run] would recover"));
  // The real run still finds the folder, which shows that the dry run recorded nothing. The last
  // reconcile below then has nothing left to recover.
  Ran rec = Run({"sessions", "reconcile"});
  EXPECT_THAT(rec.out, HasSubstr("workspace=/work/lost"));
  EXPECT_THAT(rec.out, HasSubstr("Recovered 1 session(s)."));
  EXPECT_THAT(Run({"sessions", "show", lost}).out, HasSubstr("Agent:     codex"));
  EXPECT_THAT(Run({"sessions", "reconcile"}).out,
              HasSubstr("No orphaned sessions found; the store is in sync with disk."));
}

// A store sealed under another key: reset backs it up without replacing an
// earlier backup, and recovers what is on disk.
TEST_F(SessionsCmdTest, ResetKeepsEarlierBackups) {
  EXPECT_THAT(Run({"sessions", "reset"}).out, HasSubstr("Session store opens fine"));
  const std::string path = sessions::StorePath();
  fs::create_directories(fs::path(path).parent_path());
  // Bytes that look sealed but open under no key of ours.
  std::string sealed = "KSE1" + std::string(64, '\x5a');
  WriteFile(path, sealed);
  // A store that cannot be opened must be an error here. Treating it as empty would hide the
  // user's sessions, so the message points to reset.
  Ran broken = Run({"sessions", "list"});
  ASSERT_FALSE(broken.ok);
  EXPECT_THAT(broken.err, HasSubstr("\n\nTo recover, run: kestrova sessions reset"));
  // This takes the first backup name, so the reset has to move on to .bak.1 for the sealed bytes.
  WriteFile(path + ".bak", "an earlier backup");
  const std::string lost = sessions::NewSessionID();
  // The transcript has no cwd field; the session must be recovered even though no workspace can be
  // read from it.
  WriteFile(fs::path(sessions::Dir(lost)) / "claude-home" / "t.jsonl", "{}\n");
  EXPECT_THAT(Run({"sessions", "reset"}, "n\n").out, HasSubstr("Cancelled."));
  Ran reset = Run({"sessions", "reset", "--force"});
  ASSERT_TRUE(reset.ok) << reset.err;
  EXPECT_EQ(lib::testing::ReadFile(path + ".bak"), "an earlier backup");
  EXPECT_EQ(lib::testing::ReadFile(path + ".bak.1"), sealed);
  EXPECT_THAT(reset.out, HasSubstr("Recovered 1 session(s) from disk."));
  EXPECT_TRUE(Run({"sessions", "show", lost}).ok);
}

// Standard input whose one line arrives only when the test gives it; it
// tells when it was first read, that is when the question is on screen.
class HeldAnswer : public std::streambuf {
 public:
  // The predicate also covers a question asked before the wait began. After 60 s this returns
  // false, so a command that never asks does not hang the test for ever.
  bool WaitAsked() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 60s, [&] { return asked_; });
  }
  // The line is stored before given_ is set, both under the mutex, so the reader never sees a
  // half-written answer. An empty line makes the reader report end of input.
  void Give(std::string line) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(line);
    given_ = true;
    cv_.notify_all();
  }

 protected:
  // The stream calls this when it has no characters left. The first call finds gptr() null,
  // reports the question and blocks; waiting releases the mutex, so Give() can get in. After
  // setg() the pointer is set, so the next call reports end of input instead of waiting again. The
  // buffer points into answer_, which must not change from then on.
  int_type underflow() override {
    std::unique_lock<std::mutex> l(mu_);
    if (gptr() != nullptr) return traits_type::eof();
    asked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return given_; });
    if (answer_.empty()) return traits_type::eof();
    setg(answer_.data(), answer_.data(), answer_.data() + answer_.size());
    return traits_type::to_int_type(answer_[0]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, given_ = false;
  std::string answer_;
};

// The store's lock taken and released by another process, without waiting:
// what a governed launch does while the reset's question is open.
Status LockFromAnotherProcess(const std::string& folder) {
  // flock exits with 7 if the lock is held; otherwise it runs `true` and exits with 0. --nonblock
  // matters because a waiting flock would hold up the test, which has yet to give the answer that
  // lets the reset finish.
  lib::proc::Command cmd{.path = "/usr/bin/flock",
                         .args = {"flock", "--nonblock", "--conflict-exit-code", "7",
                                  folder + "/sessions.lock", "true"}};
  ASSIGN_OR_RETURN(lib::proc::RunResult r, lib::proc::Run(lib::base::Context::Background(), cmd));
  return r.ExitStatus();
}

// The reset asks before it locks the store, and checks again under the lock:
// a store repaired while the question was open is left alone.
TEST_F(SessionsCmdTest, ResetAsksWithoutHoldingTheLock) {
  const std::string path = sessions::StorePath();
  const std::string sealed = "KSE1" + std::string(64, '\x5a');
  struct Case {
    std::string name;
    bool repair_meanwhile;
    std::string want;
  } cases[] = {
      {"reset", false, "Created fresh empty session store."},
      {"repaired meanwhile", true, "Session store opens fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder. A .bak left by the first case would push the second case's
    // backup to .bak.1 and break the last check.
    fs::remove_all(ConfigDir());
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, sealed);
    // Declared before the stream and the thread, since both use it until the join.
    HeldAnswer answer;
    std::istream in(&answer);
    std::ostringstream out, err;
    Status got;
    // The command needs its own thread because it blocks on its question while the test takes the
    // lock and changes the store. The tree is built by hand so that its input can be the held
    // stream.
    std::thread reset([&] {
      auto root = NewRootCmd(BuildVersion());
      root->SetOut(&out);
      root->SetErr(&err);
      root->SetIn(&in);
      got = root->Execute({"sessions", "reset"});
    });
    ASSERT_TRUE(answer.WaitAsked());
    EXPECT_OK(LockFromAnotherProcess(ConfigDir().string()));
    Session kept = Rec("written while the question was open");
    if (c.repair_meanwhile) Add({kept});
    answer.Give("y\n");
    // The thread writes got, out and err, so they may be read only after the join.
    reset.join();
    ASSERT_TRUE(got.has_value()) << err.str();
    EXPECT_THAT(out.str(), HasSubstr(c.want));
    // The record exists only in the repaired case. A reset that acted on what it saw before asking
    // would have thrown it away.
    EXPECT_EQ(Run({"sessions", "show", kept.ID}).ok, c.repair_meanwhile);
    // The repair itself backed the sealed store up once; the reset adds none.
    EXPECT_EQ(lib::testing::ReadFile(path + ".bak"), sealed);
    EXPECT_FALSE(fs::exists(path + ".bak.1"));
  }
}

}  // namespace
}  // namespace kestrova::cli
