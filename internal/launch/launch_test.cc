/*
 * Checks the launch helpers against real files, processes and a pseudo-terminal. The environment
 * tests swap the process environment for a fixed list through a seam, so expected results can be
 * compared in full and in order. The AttachedTest fixture owns the terminal pair: children run on
 * the replica side while the test reads and types on the main side. Because a run blocks its
 * caller, tests that must act during it do so from a second thread, which is joined before its
 * results are used. The remaining tests are tables and short calls for arguments, labels,
 * credentials and the program path.
 */
#include "internal/launch/launch.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "internal/governedenv/env.h"
#include "lib/base/env.h"
#include "lib/base/seam.h"
#include "lib/json/json.h"
#include "lib/proc/pty.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::launch {

namespace json = ::kestrova::lib::json;

namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using lib::testing::WriteFile;
using Strings = std::vector<std::string>;

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
// comparison with 0600 also rules out the special bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WritePrivateJSONTest, IndentedPrivateAndReplacing) {
  TempDir dir;
  fs::path path = dir.Path() / "settings.json";
  // A file left readable by others must not stay so once it holds secrets.
  WriteFile(path, "old content that is longer than the new one ............................");
  // Sets the mode explicitly, so that the starting point does not depend on the umask of the test
  // run.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The keys are deliberately not in alphabetical order, which shows that the ordered type keeps
  // insertion order. "<m>" checks the escaping of angle brackets, and the empty object checks that
  // it stays "{}" on one line.
  json::OrderedValue v = {{"permissions", {{"allow", {"mcp__kestrova__*"}}}},
                          {"model", "<m>"},
                          {"empty", json::OrderedValue::object()}};
  ASSERT_OK(WritePrivateJSON(path.string(), v));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__kestrova__*\"\n    ]\n  },\n"
            "  \"model\": \"\\u003cm\\u003e\",\n  \"empty\": {}\n}");
  EXPECT_EQ(ModeOf(path), 0600u);

  fs::path fresh = dir.Path() / "fresh.json";
  // The plain type sorts its keys: "b" is given first and written second.
  ASSERT_OK(WritePrivateJSON(fresh.string(), json::Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(ReadFile(fresh), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(ModeOf(fresh), 0600u);

  // The parent directory does not exist and is not created. The prefix shows that encoding had
  // succeeded and the write failed.
  auto err = WritePrivateJSON((dir.Path() / "missing" / "x.json").string(), v);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("write governed configuration: "))
      << err.error().Message();
  // JSON has no form for NaN, so this fails at the encoding step. It aims at a file that already
  // has content, which must come through unchanged.
  json::OrderedValue nan = {{"x", std::nan("")}};
  err = WritePrivateJSON(fresh.string(), nan);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "encode governed configuration: json: unsupported value: NaN");
  EXPECT_EQ(ReadFile(fresh), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(RuntimeHostEnvironmentTest, FilterOnlyWhenScrubbed) {
  // The list holds KESTROVA_GOVERNED_RUN twice, with 0 and 2. Both must go and a single "=1" must
  // follow, since a child given duplicates might read either of them.
  lib::base::ScopedOverride env(lib::base::EnvironSeam(), lib::base::EnvironFunc([] {
                                  return Strings{"PATH=/bin",
                                                 "KESTROVA_GOVERNED_RUN=0",
                                                 "AWS_SECRET_ACCESS_KEY=k",
                                                 "KESTROVA_RUNTIME_ENVIRONMENT_MODE=inherit",
                                                 "HOME=/h",
                                                 "KESTROVA_GOVERNED_RUN=2"};
                                }));
  runtimecaps::RuntimeCapabilities inherit = runtimecaps::ClientDefault();
  // In inherit mode the filter is not run, so even the secret key stays. The mode variable had the
  // right value already, yet it moves to the end because it is removed and appended again.
  EXPECT_EQ(RuntimeHostEnvironmentWith(governedenv::Scrub, inherit),
            (Strings{"PATH=/bin", "AWS_SECRET_ACCESS_KEY=k", "HOME=/h", "KESTROVA_GOVERNED_RUN=1",
                     "KESTROVA_RUNTIME_ENVIRONMENT_MODE=inherit"}));
  // The same input in scrubbed mode loses the secret key and keeps PATH and HOME.
  EXPECT_EQ(RuntimeHostEnvironmentWith(governedenv::Scrub, runtimecaps::LockedDown()),
            (Strings{"PATH=/bin", "HOME=/h", "KESTROVA_GOVERNED_RUN=1",
                     "KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed"}));
}

#ifdef KESTROVA_TEST_SEAMS
// The gateway of a scrubbed launch still finds the fake platform, and
// trusts only its CA; nothing else of the user's comes back.
TEST(RuntimeHostEnvironmentTest, ScrubbedKeepsTheTestPlatform) {
  // The user's own SSL_CERT_FILE is there to be displaced by the platform's CA file.
  lib::base::ScopedOverride env(lib::base::EnvironSeam(), lib::base::EnvironFunc([] {
                                  return Strings{"PATH=/bin",
                                                 "SSL_CERT_FILE=/user/roots.pem",
                                                 "KESTROVA_TEST_PLATFORM_PORT=4443",
                                                 "AWS_SECRET_ACCESS_KEY=k",
                                                 "KESTROVA_TEST_PLATFORM_CA_FILE=/fake/ca.pem",
                                                 "KESTROVA_API_URL=https://x"};
                                }));
  // The order follows from the code: what the filter kept, the platform variables in their
  // original order, SSL_CERT_FILE derived from the CA entry, then the two marks.
  EXPECT_EQ(RuntimeHostEnvironmentWith(governedenv::Scrub, runtimecaps::LockedDown()),
            (Strings{"PATH=/bin", "KESTROVA_TEST_PLATFORM_PORT=4443",
                     "KESTROVA_TEST_PLATFORM_CA_FILE=/fake/ca.pem", "SSL_CERT_FILE=/fake/ca.pem",
                     "KESTROVA_GOVERNED_RUN=1", "KESTROVA_RUNTIME_ENVIRONMENT_MODE=scrubbed"}));
}
#endif

// A child on a real pseudo-terminal: what it prints is read from the main
// side, what the test types reaches its standard input.
class AttachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echo is off so that text typed by the test does not come back mixed into the child's output.
    auto pty = lib::proc::OpenPty({.echo = false});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // terminal.
    ASSERT_TRUE(pty.has_value()) << pty.error().Message();
    pty_ = std::move(*pty);
  }
  Terminal Term() const { return {pty_.replica.Get(), pty_.replica.Get(), pty_.replica.Get()}; }
  // Runs a shell script as the agent. The default environment holds only PATH, which the shell
  // needs to find its commands.
  Status Run(const Context& ctx, const std::string& script, const std::string& dir = "",
             const Env& env = {"PATH=/usr/bin:/bin"}) {
    return ExecuteAttached(ctx, Term(), "/bin/sh", {"-c", script}, dir, env);
  }
  // Everything the child printed so far (the replica stays open here, so
  // reading stops when nothing more is waiting).
  std::string Output() {
    std::string out;
    char buf[4096];
    while (true) {
      struct pollfd p {
        pty_.main.Get(), POLLIN, 0
      };
      // A timeout of 0 only asks whether something is waiting. A blocking read would hang here,
      // because the open replica means that the end of the output is not signalled.
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(pty_.main.Get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Blocks until `want` has been printed; what was read.
  std::string AwaitOutput(const std::string& want) {
    std::string out;
    char buf[256];
    // The text is collected across reads, so `want` is found even when it arrives in pieces.
    // Anything read past it is consumed too and will not show up in a later Output call.
    while (out.find(want) == std::string::npos) {
      ssize_t n = ::read(pty_.main.Get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Both sides stay open for the whole test. On Linux, reading the main side fails once the last
  // replica descriptor is closed, which would otherwise happen when a child ends.
  lib::proc::Pty pty_;
};

TEST_F(AttachedTest, TerminalWorkspaceAndExactEnvironment) {
  TempDir ws;
  // Run blocks this thread until the child ends, and the child waits for a line, so the typing has
  // to come from another thread.
  std::thread typist([&] {
    (void)AwaitOutput("ready");
    // The line break completes the shell's read.
    ASSERT_EQ(::write(pty_.main.Get(), "typed\n", 6), 6);
  });
  // Exit status 9 reports a stream that is not a terminal. The script then prints the line it
  // read, its directory and its sorted environment, with line breaks turned into commas so that
  // everything fits between one pair of brackets.
  Status st = Run(lib::base::Context::Background(),
                  "test -t 0 && test -t 1 && test -t 2 || exit 9; printf ready; read line; "
                  "printf '[%s|%s|%s]' \"$line\" \"$(pwd)\" \"$(env | sort | tr '\\n' ,)\"",
                  ws.Path().string(), {"PATH=/usr/bin:/bin", "ONLY=this"});
  typist.join();
  EXPECT_OK(st);
  std::string out = Output();
  // The temporary directory may be reached through a link, so the expected path is resolved before
  // it is compared with what the shell prints.
  EXPECT_NE(out.find("[typed|" + fs::canonical(ws.Path()).string() + "|"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ONLY=this,"), std::string::npos) << out;
  // HOME is normally set for the test itself; its absence in the child shows that nothing was
  // added to the given environment.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST_F(AttachedTest, ExitStatusesAndSignals) {
  // The signal cases give -1, whichever signal it was, and "exit 255" shows that a real status of
  // 255 is not confused with that.
  struct Case {
    const char* script;
    std::optional<int> code;  // nullopt: success
  } cases[] = {{"exit 0", std::nullopt},
               {"exit 3", 3},
               {"kill -KILL $$", -1},
               {"kill -TERM $$", -1},
               {"exit 255", 255}};
  for (const Case& c : cases) {
    Status st = Run(lib::base::Context::Background(), c.script);
    if (!c.code) {
      EXPECT_OK(st);
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.script;
    EXPECT_EQ(SilentExitCode(st.error()), c.code) << c.script;
    EXPECT_EQ(st.error().Message(), "agent exited with status " + std::to_string(*c.code));
    // Callers wrap it; the proof that the agent ran survives.
    EXPECT_EQ(SilentExitCode(Error::Wrap(st.error(), "run claude")), c.code);
  }
}

// An agent that could not be started must not look like one that ran and failed. Neither error
// here may be mistaken for an exit status.
TEST_F(AttachedTest, UnstartableExecutableNamesItsBase) {
  TempDir dir;
  Status st = ExecuteAttached(lib::base::Context::Background(), Term(),
                              (dir.Path() / "claude").string(), {}, "", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(SilentExitCode(st.error()).has_value());
  // The prefix uses only the file name, while the cause keeps the full path.
  EXPECT_EQ(st.error().Message(), "launch claude: fork/exec " + (dir.Path() / "claude").string() +
                                      ": no such file or directory");
  // The shell exists but the workspace does not, and this too is reported as a launch failure.
  st = Run(lib::base::Context::Background(), "exit 0", (dir.Path() / "gone").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("launch sh: chdir ")) << st.error().Message();
}

TEST_F(AttachedTest, EndOfContextKillsTheAgent) {
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  std::string printed;
  // The thread takes its own copy of the cancel function. It waits for ";" because the process id
  // is complete only once that has been printed.
  std::thread canceller([&, cancel = cancel] {
    printed = AwaitOutput(";");
    cancel();
  });
  // The agent would wait for input for ever; only the kill ends it.
  Status st = Run(ctx, "printf 'waiting:%s;' $$; read never; exit 0");
  // `printed` is written by the other thread, so it may be read only after the join.
  canceller.join();
  ASSERT_TRUE(printed.starts_with("waiting:")) << printed;
  // "waiting:" is 8 characters long, and std::stoi stops at the semicolon: "waiting:1234;" gives
  // 1234.
  pid_t pid = std::stoi(printed.substr(8));
  // Gone and reaped by the time the call returns.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only probes for the process. An unreaped child would still be found, so ESRCH shows
  // that it was also waited for.
  EXPECT_EQ(errno, ESRCH);
  ASSERT_FALSE(st.has_value());
  // The kill came from the cancellation, so the caller sees the context's error and not an exit
  // status of -1.
  EXPECT_FALSE(SilentExitCode(st.error()).has_value());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(st.error().Message(), ctx.Err()->Message());

  st = Run(ctx, "exit 0");  // an ended context starts nothing
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), ctx.Err()->Message());
}

TEST(DelimitAgentPromptTest, Table) {
  // The rows come in contrasts: the same "--max-turns" with and without codex, and "exec" as first
  // argument, as later argument and without codex. A "--" already present is treated as an
  // ordinary option, so a second one follows it. Rows without a prompt word come back unchanged.
  struct Case {
    Strings args;
    bool codex;
    Strings want;
  } cases[] = {
      {{"--max-turns", "3", "fix", "it"}, false, {"--max-turns", "3", "--", "fix", "it"}},
      {{"--max-thinking-tokens", "9", "-p", "go"},
       false,
       {"--max-thinking-tokens", "9", "-p", "--", "go"}},
      {{"--model=x", "go"}, false, {"--model=x", "--", "go"}},
      {{"-m", "opus", "--", "go"}, false, {"-m", "opus", "--", "--", "go"}},
      {{"--max-turns", "3"}, true, {"--max-turns", "--", "3"}},
      {{"exec", "--json", "word"}, true, {"exec", "--json", "--", "word"}},
      {{"--json", "exec", "x"}, true, {"--json", "--", "exec", "x"}},
      {{"exec", "--json"}, true, {"exec", "--json"}},
      {{"exec"}, false, {"--", "exec"}},
      {{}, false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DelimitAgentPrompt(c.args, c.codex), c.want);
}

TEST(NamesTest, SettingsLabelAndAdvisorModel) {
  EXPECT_EQ(ClientSettingsLabel("  Codex-Desktop "), "Codex");
  EXPECT_EQ(ClientSettingsLabel("KILO-vscode"), "Kilo Code");
  // An unknown client gets the fallback label, not an empty text.
  EXPECT_EQ(ClientSettingsLabel("cursor"), "Claude Code");
  // The blank advisor entry is present but must not hide the model entry.
  std::map<std::string, std::string> cfg = {{"advisorModel", "  "}, {"model", " opus-4 "}};
  EXPECT_EQ(ClaudeAdvisorModel(&cfg), "opus-4");
  cfg["advisorModel"] = " haiku\t";
  EXPECT_EQ(ClaudeAdvisorModel(&cfg), "haiku");
  EXPECT_EQ(ClaudeAdvisorModel(nullptr), "");
  ASSERT_OK_AND_ASSIGN(SubscriberCredential none, NoSubscriberLoader()());
  EXPECT_EQ(none.AccessToken, "");
  EXPECT_EQ(none.AccountID, "");
}

TEST(NewRunAuthManagerTest, ReadsTheDeploymentsCredentialFile) {
  config::Config cfg;
  cfg.Product = "kestrova";
  cfg.Environment = "staging";
  // Expiry is given in seconds since the epoch. An hour ahead keeps both tokens valid, so the
  // token returned depends on the file chosen and not on its age.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auth::CredentialStore store(config::CredentialPath("kestrova", "staging"));
  ASSERT_OK(store.Save({.AccessToken = "staging-token", .ExpiresAt = now + 3600}));
  // Another deployment's file is not read.
  auth::CredentialStore other(config::CredentialPath("kestrova", "prod"));
  ASSERT_OK(other.Save({.AccessToken = "prod-token", .ExpiresAt = now + 3600}));
  // The manager is given only the configuration, so getting the staging token shows that the path
  // was derived from its product and environment.
  std::unique_ptr<auth::AuthManager> mgr = NewRunAuthManager(cfg);
  ASSERT_OK_AND_ASSIGN(std::string token, mgr->GetAccessToken());
  EXPECT_EQ(token, "staging-token");
}

TEST(ResolvedExecutableTest, AbsoluteAndResolved) {
  ASSERT_OK_AND_ASSIGN(std::string self, ResolvedExecutable());
  EXPECT_TRUE(fs::path(self).is_absolute());
  // This ties the test to the name of its own binary; renaming the build target means changing it
  // here.
  EXPECT_EQ(fs::path(self).filename(), "internal_launch_test");
  // Resolving the result again changes nothing, so no link is left in it.
  EXPECT_EQ(fs::canonical(self).string(), self);
}

}  // namespace
}  // namespace kestrova::launch
