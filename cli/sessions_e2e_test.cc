// The built `kestrova` program's session commands on a store written the way
// a governed launch writes it, with jq reading the export and flock(1)
// holding the store's lock from another process.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/run/session.h"
#include "internal/sessions/test_home.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli {
namespace {

namespace fs = std::filesystem;
using lib::testing::WriteFile;
using run::ensureSessionDir;
using run::ResolvedSession;
using run::resolveSession;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class SessionsE2E : public sessions::HomeTest {
 protected:
  // The program (or `path` with `args`) with our environment and the test's
  // home; `input` goes to its standard input.
  Ran Exec(const std::string& path, std::vector<std::string> args,
           std::optional<std::string> input = std::nullopt) {
    lib::proc::Command cmd{.path = path, .args = std::move(args)};
    for (const std::string& kv : lib::proc::Environ())
      if (!kv.starts_with("HOME=")) cmd.env.push_back(kv);
    cmd.env.push_back("HOME=" + home_.Path().string());
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 60s);
    auto r = lib::proc::Run(ctx, cmd, {.input = std::move(input)});
    cancel();
    Ran ran;
    if (!r) {
      ran.err = r.error().Message();
      return ran;
    }
    ran.code = r->state.ExitCode();
    ran.out = r->out.data;
    ran.err = r->err.data;
    return ran;
  }
  Ran Kestrova(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrova");
    return Exec(kBinary.string(), std::move(args));
  }
};

TEST_F(SessionsE2E, CommandsOnALaunchersStore) {
  // The record a `run claude` makes before the agent starts, and the
  // transcript Claude Code then writes into the session home.
  ASSERT_OK_AND_ASSIGN(ResolvedSession run,
                       resolveSession("/work/app", "claude", "2.1.0", "", false, true));
  const std::string id = run.record.ID;
  ASSERT_OK_AND_ASSIGN(std::string claude_home, ensureSessionDir(id, "claude-home"));
  WriteFile(fs::path(claude_home) / "projects" / "-work-app" / "t.jsonl",
            R"({"type":"user","cwd":"/work/app","message":{"role":"user","content":"Hello"}})"
            "\n");

  Ran list = Kestrova({"sessions", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(run.record.DisplayID()));
  EXPECT_THAT(Kestrova({"sessions", "show", id.substr(0, 13)}).out,
              HasSubstr("Workspace: /work/app\n"));
  Ran rename = Kestrova({"sessions", "rename", id, "Login fix"});
  ASSERT_EQ(rename.code, 0) << rename.err;
  Ran fork = Kestrova({"sessions", "fork", id});
  ASSERT_EQ(fork.code, 0) << fork.err;
  EXPECT_THAT(fork.out, HasSubstr("(Login fix) \u2192 "));
  EXPECT_THAT(fork.out, HasSubstr("(Login fix (fork #1))"));

  Ran exported = Kestrova({"sessions", "export", id, "--format", "json"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  Ran jq = Exec("/usr/bin/jq", {"jq", "-r", ".. | strings"}, exported.out);
  ASSERT_EQ(jq.code, 0) << jq.err << exported.out;
  EXPECT_THAT(jq.out, HasSubstr("Login fix"));
  EXPECT_THAT(jq.out, HasSubstr("Hello")) << "the transcript is part of the export";

  for (const char* d : {"36h", "1h30m", "2.5h", "90d"}) {
    Ran gc = Kestrova({"sessions", "gc", "--older-than", d});
    EXPECT_EQ(gc.code, 0) << d << gc.err;
    EXPECT_THAT(gc.out, HasSubstr("No archived sessions older than threshold.")) << d;
  }
  Ran bad = Kestrova({"sessions", "gc", "--older-than", "1.5d"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: invalid duration \"1.5d\""));

  // A session folder made by hand, which the store never knew.
  const std::string lost = "019b3a4c-1111-7222-8333-444455556666";
  WriteFile(home_.Path() / ".kestrova/sessions" / lost / "claude-home/projects/p/x.jsonl",
            R"({"type":"user","cwd":"/work/lost"})"
            "\n");
  Ran rec = Kestrova({"sessions", "reconcile"});
  ASSERT_EQ(rec.code, 0) << rec.err;
  EXPECT_THAT(rec.out, HasSubstr("(" + lost + ") workspace=/work/lost"));
  EXPECT_THAT(Kestrova({"sessions", "show", lost}).out, HasSubstr("Title:     Recovered session"));
}

// Another process holding the lock file: a change waits the store's 5 s and
// fails with the lock's text; the store is unchanged and usable afterwards.
TEST_F(SessionsE2E, MutationFailsWhileAnotherProcessHoldsTheLock) {
  ASSERT_OK_AND_ASSIGN(ResolvedSession run,
                       resolveSession("/work/app", "claude", "2.1.0", "", false, true));
  const fs::path lock = home_.Path() / ".kestrova" / "sessions.lock";
  lib::proc::Command holder{
      .path = "/usr/bin/flock",
      .args = {"flock", lock.string(), "sh", "-c", "echo locked; exec sleep 60"},
      .env = {"PATH=/usr/bin:/bin"},
      .std_out = lib::proc::Stdio::Pipe()};
  ASSERT_OK_AND_ASSIGN(auto child, lib::proc::Process::Start(holder));
  // flock(1) runs the command only once it holds the lock.
  char buf[16] = {};
  struct pollfd p {
    .fd = child->Stdout().Get(), .events = POLLIN, .revents = 0
  };
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_GT(::read(child->Stdout().Get(), buf, sizeof buf - 1), 0);
  ASSERT_STREQ(buf, "locked\n");

  Ran busy = Kestrova({"sessions", "rename", run.record.ID, "Never"});
  EXPECT_EQ(busy.code, 1);
  EXPECT_THAT(busy.err,
              HasSubstr("Error: lock session store: session store is locked by another process"));

  ASSERT_OK(child->SignalGroup(SIGKILL));
  child->Wait();
  EXPECT_THAT(Kestrova({"sessions", "show", run.record.ID}).out,
              HasSubstr("Title:     " + run.record.Title + "\n"));
  EXPECT_EQ(Kestrova({"sessions", "rename", run.record.ID, "Now"}).code, 0);
}

}  // namespace
}  // namespace kestrova::cli
