// `kestrova run claude-desktop` of the built program against the fake
// platform and the stand-in of a fake Claude.app: the detached supervisor,
// what Claude Desktop is handed, and what is left once it has quit.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/contract.h"
#include "cli/claudedesktop/managed.h"
#include "cli/testkit/e2e_fixture.h"
#include "lib/platform/system.h"
#include "lib/platform/paths.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "test/desktop/fake_claude_app.h"
#include "test/desktop/processes.h"

namespace kestrova::cli::claudedesktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::kBinary;
using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using test::desktop::AwaitExit;
using test::desktop::ProcessGone;

class ClaudeDesktopRunE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    SetUpAfterPlatform();
  }
  void SetUpAfterPlatform() {
    env_["KESTROVA_TEST_ROOT"] = root_.string();
    fs::create_directories(ws_);
    fs::create_directories(rec_);
    auto contents = test::desktop::MakeFakeClaudeApp(root_);
    ASSERT_TRUE(contents.has_value()) << contents.error().Message();
    contents_ = *contents;
    std::string markers;
    for (const ContractCapability& c : BaseContract()) markers += std::string(c.marker) + " ";
    lib::testing::WriteFile(contents_ / "Resources" / "ion-dist" / "assets" / "v1" / "main.js",
                            markers);
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
  }

  // A failed check must not leave a stand-in running: every one that wrote
  // a record and still runs the fake Claude.app goes.
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rec_, ec)) {
      if (e.path().extension() != ".txt") continue;
      const std::string pid = e.path().stem().string();
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink("/proc/" + pid + "/exe", link_ec);
      if (!link_ec && exe.string().starts_with(root_.string() + "/")) {
        ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  // The stand-in's one record.
  std::vector<std::string> Record() {
    for (const auto& e : fs::directory_iterator(rec_)) {
      if (e.path().extension() != ".txt") continue;
      std::vector<std::string> lines;
      std::istringstream in(lib::testing::ReadFile(e.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines;
    }
    return {};
  }
  static std::string Value(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return "";
  }

  // The user's own Claude Desktop: the stand-in started as a user would,
  // with the environment the program gets. Its record is RecordOf(pid).
  std::unique_ptr<lib::proc::Process> StartClaudeDesktop() {
    const std::string exe = (contents_ / "MacOS" / "Claude").string();
    lib::proc::Command cmd{.path = exe, .args = {exe}};
    for (const auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto app = lib::proc::Process::Start(cmd);
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return app ? std::move(*app) : nullptr;
  }
  // The record of stand-in `pid`, waiting up to 60 s for it.
  std::vector<std::string> RecordOf(pid_t pid) {
    const fs::path file = rec_ / (std::to_string(pid) + ".txt");
    for (int i = 0; i < 600 && !fs::exists(file); ++i) std::this_thread::sleep_for(100ms);
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(file) ? lib::testing::ReadFile(file) : "");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path ClaudeConfig() const {
    return home() / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  }

  fs::path root_ = tmp_.Path() / "root";
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
  fs::path contents_;
};

// Model traffic only: the fake platform's MCP domain carries a port, which
// the MCP egress of scope "both" refuses, so the session here governs the
// model traffic alone (no platform token asked, no gateway MCP server).
TEST_F(ClaudeDesktopRunE2E, GovernedSessionRunsDetachedAndCleansUpAfterAQuit) {
  // Native client tools off: the session's folder is a temporary one.
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"llm"}},
      "llm":{"capabilities":{"schema_version":1,"preset":"custom","filesystem":"disabled",
        "shell":"disabled","network":"disabled","browser":"disabled","skills":false,
        "subagents":false,"environment":"scrubbed"}}})")
                  .has_value());
  test::desktop::WriteStandInOrders(
      contents_,
      "record " + rec_.string() + "\n" + test::desktop::StandInClientOrder() + "exit 0\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  const std::regex started(
      "Kestrova Claude Desktop session started \\(supervisor pid=([0-9]+)\\); log=([^\\n]+)\\n");
  ASSERT_TRUE(std::regex_search(r.err, m, started)) << r.err;
  const pid_t supervisor = std::stoi(m[1]);
  const fs::path log = m[2].str();
  EXPECT_THAT(r.err, HasSubstr("kestrova: models - ")) << "the launch summary";
  ASSERT_TRUE(AwaitExit(supervisor));

  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string data = Value(rec, "env CLAUDE_USER_DATA_DIR=");
  EXPECT_EQ(Value(rec, "env KESTROVA_DESKTOP_WORKSPACE="), ws_.string());
  // The profile applied: model traffic to the loopback shim with its own
  // token, and no gateway MCP server under "llm".
  const std::string applied = Value(rec, "applied ");
  ASSERT_FALSE(applied.empty()) << ::testing::PrintToString(rec);
  nlohmann::json profile = nlohmann::json::parse(applied);
  EXPECT_THAT(profile["inferenceGatewayBaseUrl"].get<std::string>(),
              StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(profile["inferenceGatewayApiKey"].get<std::string>(), StartsWith("kvds_"));
  EXPECT_TRUE(profile.value("managedMcpServers", nlohmann::json::array()).empty()) << applied;
  // Claude Desktop's model traffic works through the shim.
  nlohmann::json client = nlohmann::json::parse(Value(rec, "client "), nullptr, false);
  ASSERT_TRUE(client.is_object()) << Value(rec, "client ");
  EXPECT_TRUE(client["errors"].empty()) << client.dump();
  EXPECT_EQ(client.value("answer", ""), "echo: hello from the stand-in") << client.dump();

  // Nothing of the session is left.
  EXPECT_FALSE(fs::exists(cfgDir() / "desktop" / "claude-desktop-run.json"));
  ASSERT_FALSE(data.empty());
  EXPECT_THAT(data, ::testing::Not(HasSubstr("Claude-3p")));
  EXPECT_FALSE(fs::exists(data)) << data;
  EXPECT_FALSE(fs::exists(log)) << "a clean session removes its log folder";
  nlohmann::json records =
      nlohmann::json::parse(Platform().Admin("GET", "/records").value_or("{}"));
  int desktop_sessions = 0;
  for (const auto& s : records["llm_sessions"]) {
    if (s["client"] == "claude") {
      ++desktop_sessions;
      EXPECT_TRUE(s["revoked"].get<bool>()) << s.dump();
    }
  }
  EXPECT_EQ(desktop_sessions, 1);
}

// SIGTERM to the supervisor ends the session: Claude Desktop's whole group
// goes, a child that ignores SIGTERM included, and so does the run state;
// the log folder stays for the user.
TEST_F(ClaudeDesktopRunE2E, SigtermToTheSupervisorKillsTheGroup) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\nchild\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  const std::regex started(
      "Kestrova Claude Desktop session started \\(supervisor pid=([0-9]+)\\); log=([^\\n]+)\\n");
  ASSERT_TRUE(std::regex_search(r.err, m, started)) << r.err;
  const pid_t supervisor = std::stoi(m[1]);
  const fs::path log = m[2].str();
  std::vector<std::string> rec;
  for (int i = 0; i < 200 && rec.empty(); ++i) {
    rec = Record();
    if (rec.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(rec.empty());
  const pid_t app = std::stoi(Value(rec, "pid "));
  const pid_t child = std::stoi(Value(rec, "child "));
  ASSERT_FALSE(ProcessGone(app));
  ASSERT_FALSE(ProcessGone(child));
  EXPECT_TRUE(fs::exists(cfgDir() / "desktop" / "claude-desktop-run.json"));

  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(supervisor));
  EXPECT_TRUE(ProcessGone(app));
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_FALSE(fs::exists(cfgDir() / "desktop" / "claude-desktop-run.json"));
  EXPECT_TRUE(fs::exists(log)) << "a failed session keeps its log";
  nlohmann::json records =
      nlohmann::json::parse(Platform().Admin("GET", "/records").value_or("{}"));
  ASSERT_EQ(records["llm_sessions"].size(), 1u) << records.dump();
  EXPECT_TRUE(records["llm_sessions"][0]["revoked"].get<bool>());
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
}

// The supervisor's own refusals, before any Claude Desktop starts; the
// deprecated --profile is taken and ignored.
TEST_F(ClaudeDesktopRunE2E, SupervisorRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"desktop-session", "--workspace", ws_.string(), "--governance", "mcp", "--profile", "old"},
       "Error: Claude Desktop session supervisor started for an organization that governs tool "
       "traffic only; launch again with kestrova run claude-desktop\n"},
      {{"desktop-session", "--governance", "llm"},
       "Error: Desktop session workspace is required\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage:")));
  }
  EXPECT_TRUE(Record().empty());
}

// The organisation turned to tool traffic only after `run` resolved its
// scope: the supervisor finds "mcp" again and `run` reports its refusal.
TEST_F(ClaudeDesktopRunE2E, SupervisorThatFindsToolOnlyGovernanceFailsTheRun) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  ASSERT_TRUE(Fault(R"({"path":"/api/identity/organizations/current","times":1,"status":200,
                       "body":{"id":"acme","name":"acme","tellan_governance":"both"}})")
                  .has_value());
  test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\nexit 0\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Error: desktop session supervisor failed: Claude Desktop session "
                        "supervisor started for an organization that governs tool traffic only; "
                        "launch again with kestrova run claude-desktop (log: "))
      << r.err;
  EXPECT_TRUE(Record().empty());
}

TEST_F(ClaudeDesktopRunE2E, MissingInstallationStartsNoSupervisor) {
  fs::remove_all(root_ / "Applications");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("session started")));
  EXPECT_THAT(r.err, HasSubstr("Error: "));
}

// Tool traffic only: the user's own Claude Desktop gets the connector in a
// new claude_desktop_config.json and is opened with `open -a` and nothing
// of our environment but HOME; started so (by a fake `open` that records
// what it got), it runs the connector's `serve` and lists its tools.
TEST_F(ClaudeDesktopRunE2E, ToolOnlyGovernanceOpensTheUsersClaudeDesktopWithTheConnector) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  const fs::path opened = tmp_.Path() / "open.log";
  const fs::path open = root_ / "usr" / "bin" / "open";
  fs::create_directories(open.parent_path());
  lib::testing::WriteFile(
      open, fmt::format("#!/bin/sh\n"
                        "{{ printf 'arg %s\\n' \"$@\"; tr '\\0' '\\n' < /proc/$$/environ | sed "
                        "'s/^/env /'; }} > '{}'\n"
                        "/usr/bin/setsid \"$2/Contents/MacOS/Claude\" </dev/null >/dev/null "
                        "2>&1 &\n",
                        opened.string()));
  fs::permissions(open, fs::perms(0755));
  test::desktop::WriteStandInOrders(
      contents_,
      "record " + rec_.string() + "\n" + test::desktop::StandInClientOrder() + "exit 0\n");

  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path config =
      home() / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  EXPECT_THAT(r.err,
              HasSubstr("Kestrova Claude Desktop: tool traffic only; Kestrova connector in " +
                        config.string() + "\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("session started")));
  nlohmann::json cfg = nlohmann::json::parse(lib::testing::ReadFile(config));
  ASSERT_EQ(cfg.size(), 1u) << cfg.dump();
  ASSERT_EQ(cfg["mcpServers"].size(), 1u) << cfg.dump();
  EXPECT_TRUE(cfg["mcpServers"].contains("kestrova")) << cfg.dump();

  std::istringstream log(lib::testing::ReadFile(opened));
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  EXPECT_THAT(
      lines, ::testing::ElementsAre("arg -a", "arg " + (root_ / "Applications/Claude.app").string(),
                                    "env HOME=" + home().string()));

  std::vector<std::string> rec;
  for (int i = 0; i < 600 && rec.empty(); ++i) {
    rec = Record();
    if (rec.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(rec.empty());
  nlohmann::json client = nlohmann::json::parse(Value(rec, "client "), nullptr, false);
  ASSERT_TRUE(client.is_object()) << Value(rec, "client ");
  EXPECT_EQ(client["configServers"], nlohmann::json({"kestrova"})) << client.dump();
  EXPECT_TRUE(client["errors"].empty()) << client.dump();
  EXPECT_THAT(client.value("tools", nlohmann::json::array()), Contains("execute_tool"))
      << client.dump();
}

// Tool traffic only with the user's Claude Desktop open: the launch stops
// before it writes the connector. Run from a terminal inside Claude Desktop
// (a command the stand-in runs as its child) it quits nothing; run outside
// it, "refuse" refuses at once, and "quit" finds no way to quit here.
TEST_F(ClaudeDesktopRunE2E, ToolOnlyLaunchWhileClaudeDesktopIsOpenRefuses) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  const std::string open_refusal =
      "Error: Claude Desktop is open: quit it and launch again, so Tellan can add the Kestrova "
      "connector before Claude Desktop starts\n";
  const std::string quitting = "kestrova: quitting Claude Desktop so Tellan";
  struct Case {
    std::string name;
    bool inside;
    std::vector<std::string> flags;
    std::string error;
    bool quits;
  } cases[] = {
      {"inside",
       true,
       {},
       "Error: Claude Desktop is open and this command is running inside it: quit Claude "
       "Desktop, then launch it from Kestrova Tellan or run kestrova run claude-desktop from a "
       "terminal outside it\n",
       false},
      {"refuse", false, {"--if-claude-desktop-open", "refuse"}, open_refusal, false},
      {"no osascript", false, {}, open_refusal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run", "-C", ws_.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("claude-desktop");
    std::string orders = "record " + rec_.string() + "\n";
    if (c.inside) {
      orders += "run '" + kBinary.string() + "'";
      for (const std::string& a : args) orders += " '" + a + "'";
      orders += " 2>&1\n";
    }
    test::desktop::WriteStandInOrders(contents_, orders);
    std::unique_ptr<lib::proc::Process> app = StartClaudeDesktop();
    ASSERT_TRUE(app);
    std::vector<std::string> rec = RecordOf(app->Pid());
    ASSERT_FALSE(rec.empty());
    ProgramRun r;
    if (c.inside) {
      ASSERT_FALSE(Value(rec, "ran ").empty()) << ::testing::PrintToString(rec);
      r.code = std::stoi(Value(rec, "ran "));
      r.err = Value(rec, "ran-out ");
      // The record keeps the output on one line.
      r.err = std::regex_replace(r.err, std::regex("\\\\n"), "\n");
    } else {
      r = Run(args);
    }
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.err.find(quitting) != std::string::npos, c.quits) << r.err;
    EXPECT_FALSE(fs::exists(ClaudeConfig())) << "nothing is written";
    EXPECT_FALSE(ProcessGone(app->Pid())) << "Claude Desktop keeps running";
    (void)app->SignalGroup(SIGKILL);
    app->Wait();
  }
}

// Claude Desktop quits on the request but opens again within two seconds
// (a fake osascript ends the stand-in and starts another one after a
// second): the launch gives up and writes nothing.
TEST_F(ClaudeDesktopRunE2E, ToolOnlyLaunchFailsWhenClaudeDesktopOpensAgain) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\n");
  std::unique_ptr<lib::proc::Process> app = StartClaudeDesktop();
  ASSERT_TRUE(app);
  ASSERT_FALSE(RecordOf(app->Pid()).empty());
  const fs::path quit_log = tmp_.Path() / "osascript.log";
  const fs::path osascript = root_ / "usr" / "bin" / "osascript";
  fs::create_directories(osascript.parent_path());
  lib::testing::WriteFile(
      osascript,
      fmt::format("#!/bin/sh\n"
                  "echo \"$*\" >> '{log}'\n"
                  "kill {pid}\n"
                  "(sleep 1; exec /usr/bin/setsid '{exe}') </dev/null >/dev/null 2>&1 &\n",
                  fmt::arg("log", quit_log.string()), fmt::arg("pid", app->Pid()),
                  fmt::arg("exe", (contents_ / "MacOS" / "Claude").string())));
  fs::permissions(osascript, fs::perms(0755));

  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  // Ended by the quit request unless the launch never sent it.
  if (!ProcessGone(app->Pid())) (void)app->SignalGroup(SIGKILL);
  app->Wait();
  // The one that opened again.
  std::vector<pid_t> reopened;
  for (int i = 0; i < 100 && reopened.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(rec_)) {
      if (e.path().extension() != ".txt") continue;
      pid_t pid = std::stoi(e.path().stem().string());
      if (pid != app->Pid()) reopened.push_back(pid);
    }
    if (reopened.empty()) std::this_thread::sleep_for(100ms);
  }
  for (pid_t pid : reopened) ::kill(pid, SIGKILL);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("kestrova: quitting Claude Desktop so Tellan can add the Kestrova "
                               "connector; Tellan opens it again once the connector is in "
                               "place\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: Claude Desktop opened again while Tellan was waiting for "
                               "it to quit: quit Claude Desktop and launch again\n"));
  EXPECT_EQ(lib::testing::ReadFile(quit_log),
            "-e tell application id \"com.anthropic.claudefordesktop\" to quit\n")
      << "one quit request";
  EXPECT_EQ(reopened.size(), 1u);
  EXPECT_FALSE(fs::exists(ClaudeConfig())) << "nothing is written";
}

// A connector a tool-only launch left stays while Claude Desktop runs, and
// goes with the first sync under another scope once it has quit; the
// user's own servers stay.
TEST_F(ClaudeDesktopRunE2E, SyncKeepsTheConnectorWhileClaudeDesktopRuns) {
  const std::string before = R"({
  "mcpServers": {
    "kestrova": {"command": "/opt/kestrova", "args": ["serve"],
                 "env": {"KESTROVA_TELLAN_MANAGED": "1"}},
    "mine": {"command": "/usr/bin/mine"}
  }
})";
  fs::create_directories(ClaudeConfig().parent_path());
  lib::testing::WriteFile(ClaudeConfig(), before);
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"both"}}})").has_value());
  test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\n");
  std::unique_ptr<lib::proc::Process> app = StartClaudeDesktop();
  ASSERT_TRUE(app);
  ASSERT_FALSE(RecordOf(app->Pid()).empty());

  ProgramRun open = Run({"sync"});
  EXPECT_EQ(open.code, 0) << open.err;
  EXPECT_THAT(open.err,
              HasSubstr("kestrova: Claude Desktop is running, so the Tellan connector stays in " +
                        ClaudeConfig().string() +
                        " for now; Tellan removes it on a sync after Claude Desktop quits\n"));
  EXPECT_EQ(lib::testing::ReadFile(ClaudeConfig()), before);

  ASSERT_TRUE(app->SignalGroup(SIGKILL).has_value());
  app->Wait();
  ProgramRun closed = Run({"sync"});
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_THAT(closed.err,
              HasSubstr("kestrova: removed the Tellan connector from " + ClaudeConfig().string() +
                        "; your organization no longer governs tool traffic only\n"));
  nlohmann::json left = nlohmann::json::parse(lib::testing::ReadFile(ClaudeConfig()));
  EXPECT_EQ(left["mcpServers"], nlohmann::json::parse(R"({"mine": {"command": "/usr/bin/mine"}})"));
}

// Scope "both" needs the MCP domain without a port, and a managed shim its
// fixed port: inside a private network namespace (scripts/netns-run) the
// fake platform is reached on 127.0.0.1:443 (socat in front of its own
// port) under its portless names, and no other program holds the port.
// Each test runs itself again in one; the run inside does the work.
constexpr char kInsideNetns[] = "KESTROVA_CLAUDE_DESKTOP_NETNS";

class ClaudeDesktopBothE2E : public ClaudeDesktopRunE2E {
 protected:
  void SetUp() override {
    if (!inside_) return;
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    auto socat =
        lib::proc::Process::Start({.path = "/usr/bin/socat",
                                   .args = {"socat", "TCP-LISTEN:443,bind=127.0.0.1,fork,reuseaddr",
                                            fmt::format("TCP:127.0.0.1:{}", Platform().Port())},
                                   .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(socat.has_value()) << socat.error().Message();
    socat_ = std::move(*socat);
    env_.erase("KESTROVA_TEST_PLATFORM_PORT");
    env_["KESTROVA_API_URL"] = "https://app.kestrova.localhost/api";
    env_["KESTROVA_POLICY_URL"] = "https://app.kestrova.localhost/api";
    ClaudeDesktopRunE2E::SetUpAfterPlatform();
  }
  void TearDown() override {
    if (socat_) {
      (void)socat_->SignalGroup(SIGKILL);
      socat_->Wait();
    }
  }

  // Outside the namespace: runs this test again inside one, takes its
  // result and returns true, so the body stops. Inside: false.
  bool RanInsideNetns() {
    if (inside_) return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    lib::testing::TempDir dir;
    lib::testing::WriteFile(dir.Path() / "hosts",
                            "127.0.0.1 localhost app.kestrova.localhost auth.kestrova.localhost "
                            "acme.kestrova.localhost globex.kestrova.localhost\n");
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return true;
    self[n] = '\0';
    std::vector<std::string> env = lib::proc::Environ();
    env.push_back(std::string(kInsideNetns) + "=1");
    const std::string src = KESTROVA_SOURCE_DIR;
    lib::proc::Command cmd{
        .path = src + "/scripts/netns-run",
        .args = {"netns-run", "--hosts", (dir.Path() / "hosts").string(), "--reserve-ports",
                 std::to_string(kDefaultBrokerPort), "--", self,
                 fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
        .env = env};
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 180s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r.has_value()) return true;
    if (r->err.data.find("unshare failed") != std::string::npos) {
      [&] {
        GTEST_SKIP() << "this machine allows no private network namespace: " << r->err.data;
      }();
      return true;
    }
    EXPECT_TRUE(r->state.Success()) << r->out.data << r->err.data;
    EXPECT_THAT(r->out.data, HasSubstr("[  PASSED  ] 1 test.")) << r->out.data;
    return true;
  }

  // The stand-in's client record: what it got through its entry.
  static nlohmann::json ClientRecord(const std::vector<std::string>& rec) {
    return nlohmann::json::parse(Value(rec, "client "), nullptr, false);
  }

  // The platform's Messages requests under the one Claude Desktop agent
  // session, which must be revoked by now.
  std::vector<nlohmann::json> GovernedMessages() {
    nlohmann::json records =
        nlohmann::json::parse(Platform().Admin("GET", "/records").value_or("{}"));
    std::vector<nlohmann::json> out;
    std::string session;
    for (const auto& s : records["llm_sessions"]) {
      if (s["client"] != "claude") continue;
      EXPECT_TRUE(session.empty()) << "a second Claude Desktop agent session: " << s.dump();
      EXPECT_TRUE(s["revoked"].get<bool>()) << s.dump();
      session = s["id"].get<std::string>();
    }
    for (const auto& q : records["llm_requests"]) {
      if (q["session"] == session && q["path"] == "/v1/messages") out.push_back(q);
    }
    return out;
  }

  // Installs, under the test root, the Claude Desktop profile `claude-policy
  // print --desktop-managed` renders for the fake platform's tier (the shim
  // on the default fixed port), turns on claude_desktop_managed, adds the
  // managed markers to the assets and puts this build's program where the
  // profile's launcher lies. Returns the installed payload as JSON.
  fs::path InstallManagedProfile() {
    const fs::path caps = tmp_.Path() / "caps.json";
    lib::testing::WriteFile(caps, R"({"schema_version": 1, "preset": "guarded_development",
      "filesystem": "read_only", "shell": "kestrova", "network": "kestrova",
      "browser": "disabled", "skills": true, "subagents": true, "environment": "scrubbed"})");
    ProgramRun render =
        Run({"claude-policy", "print", "--desktop-managed", "--capabilities", caps.string(),
             "--egress-host", "acme.kestrova.localhost", "--folder", ws_.string()});
    EXPECT_EQ(render.code, 0) << render.err;
    const fs::path prefs = root_ / "Library" / "Managed Preferences";
    fs::create_directories(prefs);
    lib::testing::WriteFile(tmp_.Path() / "profile.mobileconfig", render.out);
    // The payload as the device installs it, and as JSON for the stand-in.
    const fs::path entry = tmp_.Path() / "installed.json";
    EXPECT_TRUE(
        Python("import json,plistlib,sys\n"
               "p = plistlib.load(open(sys.argv[1], 'rb'))['PayloadContent'][0]\n"
               "plistlib.dump(p, open(sys.argv[2], 'wb'))\n"
               "json.dump(p, open(sys.argv[3], 'w'))\n"
               "plistlib.dump({'claude_desktop_managed': True}, open(sys.argv[4], 'wb'))\n",
               {(tmp_.Path() / "profile.mobileconfig").string(),
                (prefs / "com.anthropic.claudefordesktop.plist").string(), entry.string(),
                (prefs / "ai.kestrova.cli.plist").string()}));
    std::string markers;
    for (const ContractCapability& c : BaseContract()) markers += std::string(c.marker) + " ";
    for (const ContractCapability& c : ManagedContract()) markers += std::string(c.marker) + " ";
    lib::testing::WriteFile(contents_ / "Resources" / "ion-dist" / "assets" / "v1" / "main.js",
                            markers);
    // The launcher the profile names is this build's program.
    const fs::path launcher = root_ / lib::platform::GovernedLauncher().substr(1);
    fs::create_directories(launcher.parent_path());
    fs::create_symlink(kBinary, launcher);
    return entry;
  }

  // Runs a Python script with `args`; true when it succeeded.
  bool Python(const std::string& script, std::vector<std::string> args) {
    lib::proc::Command py{.path = "/usr/bin/python3",
                          .args = {"python3", "-c", script},
                          .env = {"PATH=/usr/bin:/bin"}};
    py.args.insert(py.args.end(), args.begin(), args.end());
    auto r = lib::proc::Run(lib::base::Context::Background(), py);
    EXPECT_TRUE(r.has_value() && r->state.Success()) << (r ? r->err.data : r.error().Message());
    return r.has_value() && r->state.Success();
  }

  const fs::path sock_ = home() / "Library/Application Support/Kestrova/run/claude-desktop.sock";

  const bool inside_ = lib::platform::Getenv(kInsideNetns) == "1";
  std::unique_ptr<lib::proc::Process> socat_;
};

// The address part ("127.0.0.1:<port>") of an http URL, past any user.
std::string HostPort(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
}

// Claude Desktop, as the stand-in acts it, uses what the session gave it:
// the models and one streamed answer through the shim under the governed
// key, and the gateway's tools from `serve`, its MCP traffic through the
// shim's egress proxy to the organisation's hosts alone.
TEST_F(ClaudeDesktopBothE2E, BothScopesGovernModelsAndTools) {
  if (RanInsideNetns()) return;
  test::desktop::WriteStandInOrders(
      contents_,
      "record " + rec_.string() + "\n" + test::desktop::StandInClientOrder() + "exit 0\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  const std::regex started(
      "Kestrova Claude Desktop session started \\(supervisor pid=([0-9]+)\\); log=([^\\n]+)\\n");
  ASSERT_TRUE(std::regex_search(r.err, m, started)) << r.err;
  const fs::path log = m[2].str();
  EXPECT_THAT(r.err, HasSubstr("kestrova: models - ")) << "the launch summary";
  ASSERT_TRUE(AwaitExit(std::stoi(m[1])));
  std::vector<std::string> rec = Record();
  EXPECT_FALSE(fs::exists(log)) << "a clean session removes its log folder";
  const std::string data = Value(rec, "env CLAUDE_USER_DATA_DIR=");
  ASSERT_FALSE(data.empty());
  // Native tools are on: the persistent folder stays, the session's entry
  // retired from it.
  EXPECT_THAT(data, ::testing::EndsWith("Claude-3p"));
  EXPECT_TRUE(fs::exists(data));
  EXPECT_FALSE(
      fs::exists(fs::path(data) / "configLibrary" / "00000000-0000-4000-8000-000000000566.json"));
  const std::string applied = Value(rec, "applied ");
  ASSERT_FALSE(applied.empty()) << ::testing::PrintToString(rec);
  nlohmann::json profile = nlohmann::json::parse(applied);
  ASSERT_EQ(profile["managedMcpServers"].size(), 1u) << applied;
  const nlohmann::json& server = profile["managedMcpServers"][0];
  EXPECT_EQ(server["args"].back(), "serve");
  const std::string proxy = server["env"]["KESTROVA_MCP_PROXY_URL"].get<std::string>();
  EXPECT_THAT(proxy, StartsWith("http://kestrova:kvds_"));
  EXPECT_EQ(HostPort(proxy), HostPort(profile["inferenceGatewayBaseUrl"].get<std::string>()))
      << "the proxy is the shim's";
  EXPECT_EQ(server["env"]["KESTROVA_DESKTOP_WORKSPACE"], ws_.string());
  EXPECT_THAT(profile["coworkEgressAllowedHosts"], Contains("acme.kestrova.localhost")) << applied;

  nlohmann::json client = ClientRecord(rec);
  ASSERT_TRUE(client.is_object()) << Value(rec, "client ");
  EXPECT_TRUE(client["errors"].empty()) << client.dump();
  EXPECT_FALSE(client.value("models", nlohmann::json::array()).empty()) << client.dump();
  EXPECT_EQ(client.value("answer", ""), "echo: hello from the stand-in") << client.dump();
  EXPECT_THAT(client.value("tools", nlohmann::json::array()), Contains("execute_tool"))
      << client.dump();
  std::vector<nlohmann::json> messages = GovernedMessages();
  ASSERT_EQ(messages.size(), 1u) << "the stand-in's one message, under the session's key";
  EXPECT_TRUE(messages[0]["stream"].get<bool>());
  EXPECT_FALSE(fs::exists(cfgDir() / "desktop" / "claude-desktop-run.json"));
}

// Under device management: an installed profile as `claude-policy print
// --desktop-managed` renders it, with the shim on its fixed port. Claude
// Desktop, as the stand-in acts it, takes the shim's token from the
// credential helper and `serve` its context from the control socket, both
// as its descendants; the same helper run by the test is refused.
TEST_F(ClaudeDesktopBothE2E, ManagedSessionServesTheFixedPortAndTheSocket) {
  if (RanInsideNetns()) return;
  const fs::path entry = InstallManagedProfile();
  if (HasFailure()) return;
  // A socket a crashed session left behind: nobody answers, so it is
  // replaced.
  fs::create_directories(sock_.parent_path());
  fs::permissions(sock_.parent_path(), fs::perms(0700));
  ASSERT_TRUE(
      Python("import socket,sys\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.bind(sys.argv[1])\n"
             "s.close()\n",
             {sock_.string()}));
  ASSERT_TRUE(fs::is_socket(sock_));

  const fs::path& sock = sock_;
  test::desktop::WriteStandInOrders(
      contents_, "record " + rec_.string() + "\nentry " + entry.string() + "\n" +
                     test::desktop::StandInClientOrder() +
                     "run printf '{\"op\":\"credential\"}\\n' | socat -t5 - 'UNIX-CONNECT:" +
                     sock.string() + "'\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("supervisor pid=([0-9]+)\\)"))) << r.err;
  const pid_t supervisor = std::stoi(m[1]);
  // A check that stops the test early still ends the session.
  struct EndSession {
    pid_t pid;
    ~EndSession() {
      if (!ProcessGone(pid)) ::kill(pid, SIGTERM);
    }
  } end_session{supervisor};
  std::vector<std::string> rec;
  for (int i = 0; i < 600 && rec.empty(); ++i) {
    rec = Record();
    if (rec.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(rec.empty());
  EXPECT_THAT(rec, ::testing::Not(Contains(StartsWith("file ")))) << "no profile is written";

  nlohmann::json installed = nlohmann::json::parse(lib::testing::ReadFile(entry));
  EXPECT_EQ(installed["inferenceGatewayBaseUrl"], "http://127.0.0.1:47566");
  nlohmann::json client = ClientRecord(rec);
  ASSERT_TRUE(client.is_object()) << Value(rec, "client ");
  EXPECT_TRUE(client["errors"].empty()) << client.dump();
  const std::string key = client.value("key", "");
  EXPECT_THAT(key, StartsWith("kvds_")) << "the helper's token";
  EXPECT_EQ(client["helper"]["stdout"], "{\"token\":\"" + key + "\"}\n");
  // A socat the stand-in ran is answered too, with the same token.
  EXPECT_EQ(Value(rec, "ran "), "0");
  EXPECT_EQ(Value(rec, "ran-out "), "{\"token\":\"" + key + "\"}\\n");
  EXPECT_EQ(client.value("answer", ""), "echo: hello from the stand-in") << client.dump();
  EXPECT_THAT(client.value("tools", nlohmann::json::array()), Contains("execute_tool"))
      << client.dump();

  // The helper outside Claude Desktop, while the session runs.
  ProgramRun outside = Run({"--debug", "zurare-daduroz-evuridi", "credential"});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_THAT(outside.err,
              HasSubstr("Claude Desktop on this Mac runs only when opened from Kestrova "
                        "(menu-bar app).\nkestrova: refused: caller was not started by the "
                        "Kestrova-launched Claude Desktop\n"));

  EXPECT_TRUE(fs::exists(fs::symlink_status(sock))) << sock;
  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(supervisor));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_FALSE(fs::exists(cfgDir() / "desktop" / "claude-desktop-run.json"));
  EXPECT_EQ(GovernedMessages().size(), 1u);
}

// A control socket that answers belongs to another session: the launch
// stops before Claude Desktop starts, and the socket is left alone.
TEST_F(ClaudeDesktopBothE2E, ManagedLaunchStopsAtALiveControlSocket) {
  if (RanInsideNetns()) return;
  InstallManagedProfile();
  if (HasFailure()) return;
  fs::create_directories(sock_.parent_path());
  fs::permissions(sock_.parent_path(), fs::perms(0700));
  auto listener = lib::proc::Process::Start(
      {.path = "/usr/bin/socat",
       .args = {"socat", "UNIX-LISTEN:" + sock_.string() + ",fork", "SYSTEM:true"},
       .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  for (int i = 0; i < 100 && !fs::exists(fs::symlink_status(sock_)); ++i)
    std::this_thread::sleep_for(50ms);
  test::desktop::WriteStandInOrders(contents_, "record " + rec_.string() + "\nexit 0\n");
  ProgramRun r = Run({"run", "-C", ws_.string(), "claude-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: desktop session supervisor failed: another Kestrova Claude "
                               "Desktop session holds the control socket " +
                               sock_.string() + "; quit that Claude Desktop and retry (log: "))
      << r.err;
  EXPECT_TRUE(Record().empty()) << "no Claude Desktop started";
  EXPECT_TRUE(fs::exists(fs::symlink_status(sock_)));
  (void)(*listener)->SignalGroup(SIGKILL);
  (*listener)->Wait();
}

}  // namespace
}  // namespace kestrova::cli::claudedesktop
