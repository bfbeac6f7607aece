// `kestrova run kilo-desktop` of the built program against the fake platform
// and a fake Kilo.app whose bundled kilo is the real kilo: the stand-in
// starts its sidecar from KILO_CODE_CLI_PATH, which is this program as the
// shim, which becomes the real kilo on the governed configuration.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/kilo/desktop_e2e_fixture.h"
#include "lib/proc/process.h"
#include "test/desktop/fake_claude_app.h"
#include "test/desktop/kilo_fake_apps.h"

namespace kestrova::cli::kilo {

using testkit::kBinary;
using testkit::ProgramRun;
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class KiloDesktopSessionE2E : public KiloDesktopE2E {
 protected:
  void SetUp() override {
    KiloDesktopE2E::SetUp();
    if (HasFatalFailure()) return;
    MakeApp(kKiloPeerBin / "kilo");
  }
  void MakeApp(const fs::path& kilo) {
    fs::remove_all(root_ / "Applications" / "Kilo.app");
    auto app = test::desktop::MakeFakeKiloApp(root_, kilo);
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    contents_ = *app;
  }
  // `run kilo-desktop` in ws_, which returns once its supervisor runs.
  void Start(StartedSession* s, std::map<std::string, std::string> extra = {}) {
    StartSession(s, "kilo-desktop", "Kilo", std::move(extra));
  }
  // The launch's runtime folder, from the environment Kilo Desktop got.
  static std::string Runtime(const std::vector<std::string>& rec) {
    return Value(rec, "env KESTROVA_KILO_DESKTOP_SESSION_DIR=");
  }
};

// The sidecar becomes the real kilo, whose chat completions reach the
// gateway under the launch's key; after the quit nothing of the launch is
// left.
TEST_F(KiloDesktopSessionE2E, SidecarBecomesTheRealKiloAndTheSessionCleansUp) {
  Orders("run $KILO_CODE_CLI_PATH|run|say hi\nexit 0\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string app = Value(rec, "pid ");
  const std::string runtime = Runtime(rec);
  EXPECT_THAT(runtime, StartsWith("/tmp/kvkd-"));
  EXPECT_EQ(Value(rec, "env KILO_CODE_CLI_PATH="), kBinary.string());
  EXPECT_EQ(Value(rec, "cwd "), ws_.string());
  ASSERT_TRUE(AwaitExit(s.supervisor));

  const std::string out = lib::testing::ReadFile(rec_ / ("run-" + app + ".out"));
  EXPECT_EQ(lib::testing::ReadFile(rec_ / ("run-" + app + ".status")), "status 0\n") << out;
  EXPECT_THAT(out, HasSubstr("echo: \"say hi\""));
  lib::json::Value records = Records();
  ASSERT_EQ(records["llm_sessions"].size(), 1u) << records.dump();
  EXPECT_EQ(records["llm_sessions"][0]["client"], "kilo");
  EXPECT_TRUE(records["llm_sessions"][0]["revoked"]);
  std::vector<lib::json::Value> chats = ChatRequests();
  ASSERT_FALSE(chats.empty()) << records["llm_requests"].dump();
  for (const lib::json::Value& q : chats) EXPECT_EQ(q["session"], records["llm_sessions"][0]["id"]);

  EXPECT_FALSE(fs::exists(runtime)) << runtime;
  EXPECT_TRUE(OwnerRecords("kilo-desktop").empty());
  EXPECT_FALSE(fs::exists(s.log.parent_path())) << "a clean session removes its log folder";
}

// What reaches the real kilo: a recording program in the bundle's place.
TEST_F(KiloDesktopSessionE2E, SidecarEnvironmentContract) {
  const fs::path script = tmp_.Path() / "record-kilo";
  lib::testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + rec_.string() +
                                      "/sidecar-args'\nenv > '" + rec_.string() +
                                      "/sidecar-env'\n");
  ::chmod(script.c_str(), 0755);
  MakeApp(script);
  Orders("run $KILO_CODE_CLI_PATH|run|say hi|--flag\nexit 0\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s, {{"KESTROVA_RUN_GATEWAY_API_KEY", "sk-inherited"},
                                     {"KESTROVA_KILO_DESKTOP_STRAY", "stray"}}));
  ASSERT_TRUE(AwaitExit(s.supervisor));

  EXPECT_EQ(lib::testing::ReadFile(rec_ / "sidecar-args"), "run\nsay hi\n--flag\n");
  const std::string env = "\n" + lib::testing::ReadFile(rec_ / "sidecar-env");
  EXPECT_THAT(env, Not(HasSubstr("\nKESTROVA_KILO_DESKTOP_")));
  EXPECT_THAT(env, Not(HasSubstr("\nKESTROVA_RUN_GATEWAY_API_KEY=")));
  EXPECT_THAT(env, Not(HasSubstr("sk-inherited")));
  EXPECT_THAT(env, HasSubstr("\nKILO_SERVER_PASSWORD=standin-password\n"));
  EXPECT_THAT(env, Not(HasSubstr("\nKILO_DEBUG=")));
  EXPECT_THAT(env, HasSubstr("\nKILO_CONFIG_CONTENT={"));
  const fs::path bundled = test::desktop::FakeKiloAppBundledKilo(root_);
  EXPECT_THAT(env, HasSubstr("\nKILO_TREE_SITTER_WASM_DIR=" +
                             (bundled.parent_path() / "tree-sitter").string() + "\n"));
}

// Under scope "llm" the launch has no gateway MCP server: the shim is told
// so and the governed configuration has no "mcp" member.
TEST_F(KiloDesktopSessionE2E, ScopeLLMWritesNoGatewayEntry) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  const fs::path script = tmp_.Path() / "record-kilo";
  lib::testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$KILO_CONFIG_CONTENT\" > '" +
                                      rec_.string() + "/sidecar-config'\n");
  ::chmod(script.c_str(), 0755);
  MakeApp(script);
  Orders("run $KILO_CODE_CLI_PATH|run|say hi\nexit 0\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  EXPECT_EQ(Value(rec, "env KESTROVA_KILO_DESKTOP_SCOPE="), "llm");
  EXPECT_EQ(Value(rec, "env KESTROVA_KILO_DESKTOP_MCP_COMMAND="), "");
  auto cfg = lib::json::Parse(lib::testing::ReadFile(rec_ / "sidecar-config"));
  ASSERT_TRUE(cfg.has_value()) << lib::testing::ReadFile(rec_ / "sidecar-config");
  EXPECT_FALSE(cfg->contains("mcp")) << cfg->dump();
  EXPECT_EQ((*cfg)["model"], "kestrova/claude-sonnet-4-5");
}

// A Kilo Desktop of the user's own is found after the history was claimed;
// the launch ends with the quit hint and gives the history back.
TEST_F(KiloDesktopSessionE2E, AlreadyRunningKiloDesktopIsRefused) {
  test::desktop::WriteStandInOrders(contents_, "");
  lib::proc::Command own{.path = (contents_ / "MacOS" / "Kilo").string()};
  auto user_app = lib::proc::Process::Start(own);
  ASSERT_TRUE(user_app.has_value()) << user_app.error().Message();
  kill_.push_back((*user_app)->Pid());
  ProgramRun r = Launch({"run", "-C", ws_.string(), "kilo-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Kilo Desktop is already running; quit it (Cmd-Q) and launch "
                               "again from Kestrova"));
  EXPECT_FALSE(ProcessGone((*user_app)->Pid())) << "the user's Kilo Desktop is left alone";
  EXPECT_TRUE(OwnerRecords("kilo-desktop").empty());
  EXPECT_TRUE(fs::exists(Histories("kilo-desktop"))) << "the history was claimed before the check";
  EXPECT_TRUE(Records()["llm_sessions"][0]["revoked"]);
}

// Without native tools the launch is refused before any broker, folder or
// history.
TEST_F(KiloDesktopSessionE2E, LockdownIsRefusedBeforeAnything) {
  Orders("exit 0\n");
  ASSERT_TRUE(PatchState(R"({"llm":{"capabilities":{"schema_version":1,
      "preset":"locked_down","filesystem":"disabled","shell":"kestrova","network":"kestrova",
      "browser":"disabled","skills":false,"subagents":false,"environment":"scrubbed"}}})")
                  .has_value());
  ProgramRun r = Launch({"run", "-C", ws_.string(), "kilo-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Kilo Desktop cannot be locked down yet: it can open any project folder "
                        "from inside the app"));
  EXPECT_FALSE(fs::exists(Histories("kilo-desktop")));
  EXPECT_TRUE(fs::is_empty(rec_));
}

// SIGTERM to the supervisor kills Kilo Desktop's group and still removes
// the runtime folder and the owner record; the log stays.
TEST_F(KiloDesktopSessionE2E, SigtermToTheSupervisorKillsTheGroup) {
  Orders("");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const pid_t app = std::stoi(Value(rec, "pid "));
  kill_.push_back(app);
  const std::string runtime = Runtime(rec);
  ASSERT_TRUE(fs::exists(runtime));
  ASSERT_EQ(OwnerRecords("kilo-desktop").size(), 1u);
  ASSERT_EQ(::kill(s.supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(AwaitExit(app));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_TRUE(OwnerRecords("kilo-desktop").empty());
  EXPECT_TRUE(fs::exists(s.log.parent_path())) << "a failed session keeps its log";
}

#ifdef KESTROVA_TEST_SEAMS
// A broker that stops serving while Kilo Desktop runs ends the session:
// the application's group is killed, the runtime folder and the owner
// record go, and the log keeps the broker's error.
TEST_F(KiloDesktopSessionE2E, ABrokerThatStopsServingEndsTheSession) {
  Orders("");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const pid_t app = std::stoi(Value(rec, "pid "));
  kill_.push_back(app);
  const std::string runtime = Runtime(rec);
  ASSERT_TRUE(StopBrokerServing(Value(rec, "env KESTROVA_KILO_DESKTOP_BROKER_BASE="),
                                Value(rec, "env KESTROVA_KILO_DESKTOP_BROKER_TOKEN_FILE="),
                                "listener gone"));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(AwaitExit(app));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_TRUE(OwnerRecords("kilo-desktop").empty());
  EXPECT_THAT(
      lib::testing::ReadFile(s.log),
      HasSubstr("Error: Kilo Desktop inference broker stopped unexpectedly: listener gone"));
  EXPECT_TRUE(Records()["llm_sessions"][0]["revoked"]);
}
#endif

// Kilo configuration in the home folder would reach the sidecar: refused
// by run and by the supervisor.
TEST_F(KiloDesktopSessionE2E, HomeConfigurationIsRefused) {
  Orders("exit 0\n");
  lib::testing::WriteFile(home() / ".kilo" / "kilo.json", "{}");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "-C", ws_.string(), "kilo-desktop"},
        std::vector<std::string>{"kilo-desktop-session", "--workspace", ws_.string()}}) {
    ProgramRun r = Run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr((home() / ".kilo" / "kilo.json").string())) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("supervisor"))) << "refused before any supervisor";
  }
  EXPECT_TRUE(fs::is_empty(rec_));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
}

TEST_F(KiloDesktopSessionE2E, ScopeMCPIsRefusedByRunAndBySupervisor) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  Orders("exit 0\n");
  ProgramRun r = Launch({"run", "-C", ws_.string(), "kilo-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Kilo Code is not available when your organization's "
                               "Tellan setting governs tool traffic only"));
  EXPECT_THAT(r.err, Not(HasSubstr("session started")));
  ProgramRun supervisor =
      Run({"kilo-desktop-session", "--workspace", ws_.string(), "--governance", "mcp"});
  EXPECT_EQ(supervisor.code, 1);
  EXPECT_THAT(supervisor.err, HasSubstr("Kilo Code is not available"));
  ProgramRun positional = Run({"kilo-desktop-session", "extra"});
  EXPECT_EQ(positional.code, 1);
  EXPECT_THAT(positional.err, Not(HasSubstr("Usage:")));
  ProgramRun empty = Run({"kilo-desktop-session", "--governance", "llm"});
  EXPECT_THAT(empty.err, HasSubstr("Error: Kilo Desktop session workspace is required"));
  EXPECT_TRUE(fs::is_empty(rec_));
}

}  // namespace
}  // namespace kestrova::cli::kilo
