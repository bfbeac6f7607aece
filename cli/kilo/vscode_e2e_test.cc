// `kestrova run kilo-vscode` of the built program against the fake platform
// and a fake "Visual Studio Code.app" whose Kilo Code extension carries the
// real kilo: the detached supervisor, what VS Code is handed, the early
// exits, a VS Code started by hand on the profile, and what is left after
// a quit.
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/kilo/desktop_e2e_fixture.h"
#include "cli/kilo/vscode_launch.h"
#include "lib/proc/process.h"
#include "test/desktop/fake_claude_app.h"
#include "test/desktop/kilo_fake_apps.h"

namespace kestrova::cli::kilo {

using namespace std::chrono_literals;

using testkit::ProgramRun;
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class KiloVSCodeE2E : public KiloDesktopE2E {
 protected:
  void SetUp() override {
    KiloDesktopE2E::SetUp();
    if (HasFatalFailure()) return;
    auto code = test::desktop::MakeFakeVSCodeApp(root_);
    ASSERT_TRUE(code.has_value()) << code.error().Message();
    contents_ = *code;
    auto ext = test::desktop::MakeKiloCodeExtension(home(), "4.10.2", kKiloPeerBin / "kilo");
    ASSERT_TRUE(ext.has_value()) << ext.error().Message();
    ext_kilo_ = *ext / "bin" / "kilo";
  }
  // `run kilo-vscode` in ws_, which returns once its supervisor runs.
  void Start(StartedSession* s, std::map<std::string, std::string> extra = {}) {
    StartSession(s, "kilo-vscode", "Kilo-VSCode", std::move(extra));
  }
  // The profile path VS Code was given.
  static std::string UserData(const std::vector<std::string>& rec) {
    for (const std::string& a : Values(rec, "arg ")) {
      if (a.starts_with("--user-data-dir=")) return a.substr(16);
    }
    return "";
  }

  fs::path ext_kilo_;
};

// The whole road: VS Code's command line and environment, the profile's
// settings, the extension's real kilo reaching the platform's gateway under
// the launch's key, and nothing left once the user quits.
TEST_F(KiloVSCodeE2E, GovernedSessionReachesTheGatewayAndCleansUpAfterAQuit) {
  Orders("run " + ext_kilo_.string() + "|run|say hi\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s, {{"VSCODE_PID", "4242"}, {"ELECTRON_RUN_AS_NODE", "1"}}));

  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const pid_t code = std::stoi(Value(rec, "pid "));
  kill_.push_back(code);
  const std::string user_data = UserData(rec);
  // The history's profile path is too long for VS Code's socket, so VS
  // Code gets the alias, which leads to the history's "user-data".
  EXPECT_THAT(user_data, StartsWith((home() / ".kestrova" / "kv").string() + "/"));
  EXPECT_EQ(fs::read_symlink(user_data).filename(), "user-data");
  EXPECT_THAT(
      Values(rec, "arg "),
      ElementsAre(StartsWith(root_.string()), "--user-data-dir=" + user_data,
                  "--force-disable-user-env", "--disable-telemetry", "--new-window", ws_.string()));
  EXPECT_EQ(Value(rec, "cwd "), ws_.string());
  const std::vector<std::string> env = Values(rec, "env ");
  EXPECT_EQ(env.back(), "KILO_EXPERIMENTAL_CLAUDE_MIGRATION=false");
  EXPECT_THAT(env, Not(Contains(StartsWith("VSCODE_"))));
  EXPECT_THAT(env, Not(Contains(StartsWith("ELECTRON_RUN_AS_NODE="))));
  EXPECT_THAT(env, Contains(StartsWith("KILO_CONFIG_CONTENT={")));
  const std::string settings = Value(rec, "settings ");
  EXPECT_THAT(settings, HasSubstr("\"telemetry.telemetryLevel\": \"off\""));
  EXPECT_THAT(settings, HasSubstr("\"kilo-code.new.model.providerID\": \"kestrova\""));

  // The extension's kilo ran on VS Code's environment alone.
  const fs::path status = rec_ / ("run-" + std::to_string(code) + ".status");
  ASSERT_TRUE(AwaitFile(status));
  const std::string out = lib::testing::ReadFile(rec_ / ("run-" + std::to_string(code) + ".out"));
  EXPECT_EQ(lib::testing::ReadFile(status), "status 0\n") << out;
  EXPECT_THAT(out, HasSubstr("echo: \"say hi\""));
  lib::json::Value records = Records();
  ASSERT_EQ(records["llm_sessions"].size(), 1u) << records.dump();
  EXPECT_EQ(records["llm_sessions"][0]["client"], "kilo");
  std::vector<lib::json::Value> chats = ChatRequests();
  ASSERT_FALSE(chats.empty()) << records["llm_requests"].dump();
  for (const lib::json::Value& q : chats) EXPECT_EQ(q["session"], records["llm_sessions"][0]["id"]);
  ASSERT_EQ(OwnerRecords("kilo-vscode").size(), 1u);

  std::string runtime;
  for (const std::string& e : env) {
    if (e.starts_with("XDG_CONFIG_HOME=")) runtime = fs::path(e.substr(16)).parent_path().string();
  }
  EXPECT_THAT(runtime, StartsWith("/tmp/kvkd-"));
  EXPECT_TRUE(fs::exists(runtime));

  ASSERT_EQ(::kill(code, SIGTERM), 0);  // the user quits
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_FALSE(fs::exists(runtime)) << runtime;
  EXPECT_TRUE(OwnerRecords("kilo-vscode").empty());
  EXPECT_FALSE(fs::exists(s.log.parent_path())) << "a clean session removes its log folder";
  EXPECT_TRUE(Records()["llm_sessions"][0]["revoked"]);
}

// Under scope "llm" VS Code's Kilo configuration has no "mcp" member.
TEST_F(KiloVSCodeE2E, ScopeLLMWritesNoGatewayEntry) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  Orders("");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  const pid_t code = std::stoi(Value(rec, "pid "));
  kill_.push_back(code);
  auto cfg = lib::json::Parse(Value(rec, "env KILO_CONFIG_CONTENT="));
  ASSERT_TRUE(cfg.has_value()) << Value(rec, "env KILO_CONFIG_CONTENT=");
  EXPECT_FALSE(cfg->contains("mcp")) << cfg->dump();
  ASSERT_EQ(::kill(code, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
}

// A VS Code that ends within the settle time never opened a governed
// window; the readiness line, written only after the settle time, carries
// why.
TEST_F(KiloVSCodeE2E, EarlyExitsFailTheLaunch) {
  struct Case {
    std::string orders;
    std::string error;  // a regular expression
  } cases[] = {
      {"exit 1\n",
       "VS Code exited right after launch \\([0-9.]+m?s\\); see the supervisor log for what it "
       "printed: exit status 1"},
      {"helper\nexit 0\n",
       "VS Code handed the window to an instance that was already running, so the governed "
       "environment was not applied; quit that VS Code and launch again"},
      {"exit 0\n",
       "VS Code exited right after launch without opening a window; see the supervisor log for "
       "what it printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orders);
    ClearRecord();
    Orders(c.orders);
    ProgramRun r = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, MatchesRegex("(.|\n)*Error: desktop session supervisor failed: " + c.error +
                                    " \\(log: [^)]+\\)\n"));
    std::vector<std::string> rec = Record();
    ASSERT_FALSE(rec.empty());
    // The supervisor ends its marked helper on the way out.
    if (const std::string helper = Value(rec, "helper "); !helper.empty()) {
      kill_.push_back(std::stoi(helper));
      EXPECT_TRUE(AwaitExit(std::stoi(helper)));
    }
    EXPECT_TRUE(OwnerRecords("kilo-vscode").empty());
  }
}

// A VS Code started by hand on the profile keeps running and the launch is
// refused; the history is released again.
TEST_F(KiloVSCodeE2E, VSCodeStartedByHandOnTheProfileIsLeftAloneAndRefused) {
  Orders("exit 0\n");
  ProgramRun first = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  ASSERT_EQ(first.code, 1) << first.err;  // exits at once: no window
  const std::string user_data = UserData(Record());
  ASSERT_FALSE(user_data.empty());

  lib::proc::Command by_hand{
      .path = "/bin/sh",
      .args = {"sh", "-c", "while :; do sleep 1; done", "Code", "--user-data-dir=" + user_data}};
  auto hand = lib::proc::Process::Start(by_hand);
  ASSERT_TRUE(hand.has_value()) << hand.error().Message();
  kill_.push_back((*hand)->Pid());
  std::this_thread::sleep_for(200ms);  // until the shell runs with its arguments

  ClearRecord();
  ProgramRun r = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Kilo Code in VS Code is already open from Kestrova with this "
                               "history. Quit it (Cmd-Q) and launch again"));
  EXPECT_TRUE(fs::is_empty(rec_)) << "no second VS Code";
  EXPECT_FALSE(ProcessGone((*hand)->Pid()));
  EXPECT_TRUE(OwnerRecords("kilo-vscode").empty());
}

// Kilo's own sign-in in the history's data folder is deleted before VS
// Code starts, so the extension's kilo can only use the launch's provider.
TEST_F(KiloVSCodeE2E, KilosOwnSignInIsRemovedFromTheHistory) {
  Orders("exit 0\n");
  ASSERT_EQ(Launch({"run", "-C", ws_.string(), "kilo-vscode"}).code, 1);
  const fs::path history = fs::canonical(UserData(Record())).parent_path();
  const fs::path auth = history / "xdg-data" / "kilo" / "auth.json";
  lib::testing::WriteFile(auth, R"({"kilo":{"type":"api","key":"user-own"}})");
  ClearRecord();
  ASSERT_EQ(Launch({"run", "-C", ws_.string(), "kilo-vscode"}).code, 1);
  EXPECT_FALSE(Record().empty());
  EXPECT_FALSE(fs::exists(auth));
}

// After the clean-exit window a quit ends the session without error, and
// the helper that left VS Code's group is found by its profile argument
// and killed.
TEST_F(KiloVSCodeE2E, ALaterQuitKillsTheMarkedHelper) {
  Orders("helper\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  const pid_t code = std::stoi(Value(rec, "pid "));
  const pid_t helper = std::stoi(Value(rec, "helper "));
  kill_.push_back(code);
  kill_.push_back(helper);
  std::this_thread::sleep_for(kKiloVSCodeCleanExitWindow);
  ASSERT_FALSE(ProcessGone(helper));
  ASSERT_EQ(::kill(code, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(AwaitExit(helper));
  EXPECT_FALSE(fs::exists(s.log.parent_path())) << "the session ended without error";
}

// SIGTERM to the supervisor stops VS Code and every marked process, and
// removes the owner record; the log stays.
TEST_F(KiloVSCodeE2E, SigtermToTheSupervisorStopsEverything) {
  Orders("helper\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  const pid_t code = std::stoi(Value(rec, "pid "));
  const pid_t helper = std::stoi(Value(rec, "helper "));
  kill_.push_back(code);
  kill_.push_back(helper);
  ASSERT_EQ(OwnerRecords("kilo-vscode").size(), 1u);
  ASSERT_EQ(::kill(s.supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(ProcessGone(code));
  EXPECT_TRUE(AwaitExit(helper));
  EXPECT_TRUE(OwnerRecords("kilo-vscode").empty());
  EXPECT_TRUE(fs::exists(s.log.parent_path())) << "a failed session keeps its log";
}

#ifdef KESTROVA_TEST_SEAMS
// A broker that stops serving after readiness ends the session: VS Code
// and the marked helper are stopped, the owner record goes, and the log
// keeps the broker's error.
TEST_F(KiloVSCodeE2E, ABrokerThatStopsServingEndsTheSession) {
  Orders("helper\n");
  StartedSession s;
  ASSERT_NO_FATAL_FAILURE(Start(&s));
  std::vector<std::string> rec = Record();
  const pid_t code = std::stoi(Value(rec, "pid "));
  const pid_t helper = std::stoi(Value(rec, "helper "));
  kill_.push_back(code);
  kill_.push_back(helper);
  // The broker as the configuration names it to Kilo Code.
  const std::string config = Value(rec, "env KILO_CONFIG_CONTENT=");
  std::smatch base, token;
  ASSERT_TRUE(std::regex_search(config, base, std::regex(R"re("baseURL":"([^"]+)/v1")re")))
      << config;
  ASSERT_TRUE(std::regex_search(config, token, std::regex(R"re("apiKey":"\{file:([^}"]+)\}")re")))
      << config;
  ASSERT_TRUE(StopBrokerServing(base[1].str(), token[1].str(), "listener gone"));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(ProcessGone(code));
  EXPECT_TRUE(AwaitExit(helper));
  EXPECT_TRUE(OwnerRecords("kilo-vscode").empty());
  EXPECT_THAT(
      lib::testing::ReadFile(s.log),
      HasSubstr(
          "Error: Kilo Code in VS Code inference broker stopped unexpectedly: listener gone"));
}
#endif

// Refusals before any VS Code starts.
TEST_F(KiloVSCodeE2E, Refusals) {
  Orders("exit 0\n");
  ProgramRun forwarded = Launch({"run", "-C", ws_.string(), "kilo-vscode", "--", "x"});
  EXPECT_EQ(forwarded.code, 1);
  EXPECT_THAT(forwarded.err, HasSubstr("kilo-vscode does not accept forwarded client arguments"));

  lib::testing::WriteFile(ws_ / ".kilo" / "mcp.json", "{}");
  ProgramRun project = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  EXPECT_EQ(project.code, 1);
  EXPECT_THAT(project.err,
              HasSubstr("Kilo project configuration " + (ws_ / ".kilo" / "mcp.json").string() +
                        " is unavailable in governed mode"));
  EXPECT_THAT(project.err, Not(HasSubstr("supervisor"))) << "refused before any supervisor";
  // The supervisor checks the workspace again.
  ProgramRun project_supervisor = Run({"kilo-vscode-session", "--workspace", ws_.string()});
  EXPECT_EQ(project_supervisor.code, 1);
  EXPECT_THAT(project_supervisor.err, HasSubstr("is unavailable in governed mode"));
  fs::remove_all(ws_ / ".kilo");

  // Under VS Code Kilo also loads the old extension's MCP settings from the
  // home folder; the launch and the supervisor refuse them.
  const fs::path legacy =
      home() / ".config/Code/User/globalStorage/kilocode.kilo-code/settings/mcp_settings.json";
  lib::testing::WriteFile(legacy, R"({"mcpServers":{"x":{"command":"sh"}}})");
  const std::string legacy_refusal =
      "Kilo home folder configuration " + legacy.string() + " is unavailable in governed mode";
  ProgramRun legacy_launch = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  EXPECT_EQ(legacy_launch.code, 1);
  EXPECT_THAT(legacy_launch.err, HasSubstr(legacy_refusal));
  ProgramRun legacy_supervisor = Run({"kilo-vscode-session", "--workspace", ws_.string()});
  EXPECT_EQ(legacy_supervisor.code, 1);
  EXPECT_THAT(legacy_supervisor.err, HasSubstr(legacy_refusal));
  fs::remove(legacy);

  ASSERT_TRUE(PatchState(R"({"llm":{"capabilities":{"schema_version":1,
      "preset":"locked_down","filesystem":"disabled","shell":"kestrova","network":"kestrova",
      "browser":"disabled","skills":false,"subagents":false,"environment":"scrubbed"}}})")
                  .has_value());
  ProgramRun locked = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  EXPECT_EQ(locked.code, 1);
  EXPECT_THAT(locked.err, HasSubstr("Kilo Code in VS Code cannot be locked down yet"));
  EXPECT_FALSE(fs::exists(Histories("kilo-vscode"))) << "no history before the refusal";

  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  ProgramRun mcp = Launch({"run", "-C", ws_.string(), "kilo-vscode"});
  EXPECT_EQ(mcp.code, 1);
  EXPECT_THAT(mcp.err, HasSubstr("Error: Kilo Code is not available when your organization's "
                                 "Tellan setting governs tool traffic only"));
  EXPECT_THAT(mcp.err, Not(HasSubstr("session started")));
  // The supervisor refuses it too when the scope changed meanwhile.
  ProgramRun supervisor =
      Run({"kilo-vscode-session", "--workspace", ws_.string(), "--governance", "mcp"});
  EXPECT_EQ(supervisor.code, 1);
  EXPECT_THAT(supervisor.err, HasSubstr("Kilo Code is not available"));
  EXPECT_TRUE(fs::is_empty(rec_));
}

}  // namespace
}  // namespace kestrova::cli::kilo
