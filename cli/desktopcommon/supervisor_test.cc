// The desktop session supervisor: the parent side against a helper
// supervisor program (supervisor_test_helper.cc) in each of its
// ways of reporting, and the child side's notifier over a pipe.
#include "cli/desktopcommon/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::desktopcommon {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool WaitGone(const fs::path& p) {
  for (int i = 0; i < 1000 && fs::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !fs::exists(p);
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Starts the helper in `mode`; the log path is parsed from the outcome.
  lib::base::Status Start(const std::string& mode, std::string_view scope = "llm") {
    DesktopSupervisorLaunch launch{.workspace = "/work/space",
                                   .executable = KESTROVA_SUPERVISOR_HELPER,
                                   .hidden_command = "desktop-session",
                                   .label = "Claude",
                                   .extra_args = DesktopGovernanceArgs(scope),
                                   .environment = "staging",
                                   .product = "kv"};
    launch.extra_args.insert(launch.extra_args.end(),
                             {"--mode", mode, "--record", record_.string()});
    err_.str("");
    lib::base::Status st =
        StartDesktopSessionSupervisor(lib::base::Context::Background(), err_, launch);
    const std::string text = st ? err_.str() : st.error().Message();
    std::string log;
    if (RE2::PartialMatch(text, R"((/\S*/kestrova-claude-desktop-supervisor-\w+/supervisor\.log))",
                          &log))
      log_ = log;
    return st;
  }

  TempDir dir_;
  lib::testing::ScopedEnv env_{{{"TMPDIR", dir_.Path().string()},
                                {"KESTROVA_ENVIRONMENT", "prod"},
                                {"KESTROVA_PRODUCT", "other"}}};
  fs::path record_ = dir_.Path() / "record";
  std::ostringstream err_;
  fs::path log_;
};

TEST_F(SupervisorTest, ReadyWithSummary) {
  ASSERT_OK(Start("summary"));
  ASSERT_FALSE(log_.empty()) << err_.str();
  EXPECT_EQ(log_.parent_path().parent_path(), dir_.Path());
  std::vector<std::string> out = Lines(err_.str());
  ASSERT_EQ(out.size(), 4u) << err_.str();
  EXPECT_TRUE(RE2::FullMatch(
      out[0], R"(Kestrova Claude Desktop session started \(supervisor pid=\d+\); log=)" +
                  RE2::QuoteMeta(log_.string())))
      << out[0];
  EXPECT_THAT(std::vector(out.begin() + 1, out.end()), ElementsAre("first line", "caf ok", "last"));

  // What the supervisor was given.
  std::vector<std::string> rec = Lines(ReadFile(record_));
  std::vector<std::string> args, fds, env;
  for (const std::string& l : rec) {
    if (l.starts_with("arg ")) args.push_back(l.substr(4));
    if (l.starts_with("fd ")) fds.push_back(l.substr(3));
    if (l.starts_with("env ")) env.push_back(l.substr(4));
  }
  EXPECT_THAT(
      args, ElementsAre(KESTROVA_SUPERVISOR_HELPER, "desktop-session", "--workspace", "/work/space",
                        "--ready-fd", "3", "--log-dir", log_.parent_path().string(), "--governance",
                        "llm", "--mode", "summary", "--record", record_.string()));
  ASSERT_EQ(fds.size(), 4u) << ::testing::PrintToString(fds);
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 " + log_.string());
  EXPECT_EQ(fds[2], "2 " + log_.string());
  EXPECT_THAT(fds[3], ::testing::StartsWith("3 pipe:"));
  EXPECT_THAT(rec, ::testing::Contains("leader yes"));
  EXPECT_THAT(env, ElementsAre("2 KESTROVA_ENVIRONMENT=staging", "1 KESTROVA_PRODUCT=kv"));

  // A successful supervisor removes its log folder.
  EXPECT_TRUE(WaitGone(log_.parent_path()));
}

TEST_F(SupervisorTest, NoticeOnOneLine) {
  ASSERT_OK(Start("notice", "both"));
  std::vector<std::string> out = Lines(err_.str());
  ASSERT_EQ(out.size(), 2u) << err_.str();
  EXPECT_EQ(out[1], "kestrova: notice: two lines");
  EXPECT_THAT(ReadFile(record_), Not(HasSubstr("--governance")));
}

TEST_F(SupervisorTest, FailuresNameTheLogAndKeepIt) {
  struct Case {
    std::string mode;
    std::string want;  // with <log> for the log file
  } cases[] = {
      {"silent", "wait for Desktop session supervisor readiness (log: <log>): EOF"},
      {"flood",
       "wait for Desktop session supervisor readiness (log: <log>): readiness line is "
       "too long"},
      {"error", "desktop session supervisor failed: profile write failed (log: <log>)"},
  };
  for (const Case& c : cases) {
    log_.clear();
    lib::base::Status st = Start(c.mode);
    ASSERT_FALSE(st) << c.mode;
    ASSERT_FALSE(log_.empty()) << st.error().Message();
    std::string want = c.want;
    want.replace(want.find("<log>"), 5, log_.string());
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(fs::exists(log_)) << c.mode;
  }
  // The failed body's "Error: " line is in the log the user is pointed at.
  EXPECT_THAT(ReadFile(log_), HasSubstr("supervising\nError: profile write failed\n"));
}

TEST_F(SupervisorTest, ASlowSupervisorIsLeftRunning) {
  lib::base::ScopedOverride quick(DesktopSupervisorReadyTimeoutSeam(),
                                  std::chrono::nanoseconds(std::chrono::milliseconds(200)));
  lib::base::Status st = Start("slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wait for Desktop session supervisor readiness (log: " +
                                      log_.string() + "): read readiness pipe: i/o timeout");
  EXPECT_TRUE(fs::exists(log_));
}

TEST_F(SupervisorTest, SignalsCancelTheBody) {
  ASSERT_OK(Start("wait"));
  int pid = 0;
  ASSERT_TRUE(RE2::PartialMatch(err_.str(), R"(pid=(\d+))", &pid));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The body saw its context end and returned; the folder went with it.
  EXPECT_TRUE(WaitGone(log_.parent_path()));
  EXPECT_EQ(ReadFile(record_.string() + ".cancelled"), "cancelled\n");
}

TEST(DesktopGovernanceArgs, OnlyANarrowedScopeIsPassed) {
  EXPECT_THAT(DesktopGovernanceArgs(""), ElementsAre());
  EXPECT_THAT(DesktopGovernanceArgs("both"), ElementsAre());
  EXPECT_THAT(DesktopGovernanceArgs("llm"), ElementsAre("--governance", "llm"));
  EXPECT_THAT(DesktopGovernanceArgs("mcp"), ElementsAre("--governance", "mcp"));
}

std::string Drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(DesktopSessionNotifier, WritesOnceAndCloses) {
  struct Case {
    lib::base::Status err;
    std::optional<DesktopSessionReady> ready;
    std::string want;
  } cases[] = {
      {lib::base::Fail("no <profile>"), DesktopSessionReady{.notice = "n"},
       "{\"error\":\"no \\u003cprofile\\u003e\"}\n"},
      {lib::base::Ok(), DesktopSessionReady{.error = "x", .notice = "n", .summary = {"a", "b"}},
       "{\"notice\":\"n\",\"summary\":[\"a\",\"b\"]}\n"},
      {lib::base::Ok(), std::nullopt, "{}\n"},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
      DesktopSessionNotifier notify(p[1]);
      notify.Notify(c.err, c.ready ? &*c.ready : nullptr);
      notify.Notify(lib::base::Fail("later"));
      // Written and closed at once, not when the notifier goes.
      EXPECT_EQ(Drain(p[0]), c.want);
    }
    ::close(p[0]);
  }
  DesktopSessionNotifier none(-1);
  none.Notify(lib::base::Fail("nobody listens"));
}

TEST(RunDesktopSupervisorBody, ReportsAFailureUnlessAlreadyReported) {
  TempDir dir;
  const fs::path log = dir.Path() / "log";
  for (bool reported_first : {false, true}) {
    fs::create_directories(log);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    lib::base::Status st = RunDesktopSupervisorBody(
        lib::base::Context::Background(), {.ready_fd = p[1], .log_dir = log.string()},
        [&](const lib::base::Context&, DesktopSessionNotifier& ready) -> lib::base::Status {
          if (reported_first) ready.Notify(lib::base::Ok());
          return lib::base::Fail("launch failed");
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(Drain(p[0]), reported_first ? "{}\n" : "{\"error\":\"launch failed\"}\n");
    ::close(p[0]);
    EXPECT_TRUE(fs::exists(log));
  }
  EXPECT_OK(RunDesktopSupervisorBody(lib::base::Context::Background(), {.log_dir = log.string()},
                                     [](const lib::base::Context&, DesktopSessionNotifier& ready) {
                                       ready.Notify(lib::base::Ok());
                                       return lib::base::Ok();
                                     }));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace kestrova::cli::desktopcommon
