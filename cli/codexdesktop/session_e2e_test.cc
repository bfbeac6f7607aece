// `kestrova run codex-desktop` of the built program against the fake
// platform, a fake ChatGPT.app whose stand-in records what it was handed,
// and the real Codex CLI of test/peers as its bundled CLI (run through this
// program as the application runs it). Needs root for the CLI's private
// /etc/codex.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "internal/broker/broker.h"
#include "lib/base/hex.h"
#include "lib/crypto/crypto.h"
#include "lib/net/http_client.h"
#include "test/desktop/codex_app.h"
#include "test/desktop/processes.h"

namespace kestrova::cli::codexdesktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using test::desktop::AwaitExit;
using test::desktop::ProcessGone;

struct SupervisorStart {
  pid_t supervisor = 0;
  fs::path log;  // the log file, in a folder of its own
};

class CodexDesktopRunE2E : public KestrovaE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the bundled CLI needs root for its private /etc/codex";
    if (test::desktop::CodexPeerCLI("codex-0169").empty()) GTEST_SKIP() << "no codex-0169 peer";
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    env_["KESTROVA_TEST_ROOT"] = root_.string();
    fs::create_directories(ws_);
    fs::create_directories(rec_);
    // `defaults` answers that no MDM layer is set.
    fs::create_directories(root_ / "usr/bin");
    lib::testing::WriteFile(root_ / "usr/bin/defaults",
                            "#!/bin/sh\necho \"The domain/default pair of ($2, $3) does not "
                            "exist\" >&2\nexit 1\n");
    fs::permissions(root_ / "usr/bin/defaults", fs::perms(0755));
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
  }

  // The application with `cli` bundled, the policy for `scope` in place and
  // the stand-in's `orders`.
  void MakeApp(const std::string& cli, const std::string& scope, const std::string& orders) {
    auto contents = test::desktop::MakeFakeCodexApp(root_, {.cli = cli});
    ASSERT_TRUE(contents.has_value()) << contents.error().Message();
    contents_ = *contents;
    ProgramRun print = Run({"codex-desktop-policy", "print", "--scope", scope});
    ASSERT_EQ(print.code, 0) << print.err;
    lib::testing::WriteFile(root_ / "etc/codex/requirements.toml", print.out);
    Orders(orders);
  }

  // The stand-in's orders, after the one that has it record into rec_.
  void Orders(const std::string& orders) {
    test::desktop::WriteCodexStandInOrders(contents_, "record " + rec_.string() + "\n" + orders);
  }

  // `run codex-desktop` in `ws`, which returns once the supervisor it started
  // runs; `err` gets what the launch wrote.
  void Launch(SupervisorStart* s, std::string* err = nullptr, const fs::path& ws = {}) {
    ProgramRun r = Run({"run", "-C", (ws.empty() ? ws_ : ws).string(), "codex-desktop"});
    ASSERT_EQ(r.code, 0) << r.err;
    *s = Parse(r.err);
    ASSERT_GT(s->supervisor, 0) << r.err;
    started_.push_back(s->supervisor);
    if (err != nullptr) *err = r.err;
  }

  // A test that failed midway leaves no supervisor (and its stand-in)
  // running: each still running gets SIGTERM, then SIGKILL.
  void TearDown() override {
    for (pid_t p : started_) {
      if (ProcessGone(p) ||
          lib::testing::ReadFile(fs::path("/proc") / std::to_string(p) / "cmdline")
                  .find("codex-desktop-session") == std::string::npos) {
        continue;
      }
      ::kill(p, SIGTERM);
      for (int i = 0; i < 100 && !ProcessGone(p); ++i) std::this_thread::sleep_for(100ms);
      if (!ProcessGone(p)) ::kill(p, SIGKILL);
    }
    KestrovaE2E::TearDown();
  }

  // Empties the stand-in's record folder for the next launch.
  void ClearRecord() {
    fs::remove_all(rec_);
    fs::create_directories(rec_);
  }

  static SupervisorStart Parse(const std::string& err) {
    std::smatch m;
    const std::regex started(
        "Kestrova Codex Desktop session started \\(supervisor pid=([0-9]+)\\); log=([^\\n]+)\\n");
    if (!std::regex_search(err, m, started)) return {};
    return {std::stoi(m[1]), m[2].str()};
  }

  // The stand-in's one record, waiting up to 30 s for it.
  std::vector<std::string> Record() {
    for (int i = 0; i < 300; ++i) {
      for (const auto& e : fs::directory_iterator(rec_)) {
        if (e.path().extension() != ".txt") continue;
        std::vector<std::string> lines;
        std::istringstream in(lib::testing::ReadFile(e.path()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  static std::string Value(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return "";
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  // entry name -> "mode kind".
  static std::map<std::string, std::string> Entries(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> out;
    for (const std::string& l : lines) {
      if (!l.starts_with("entry ")) continue;
      const size_t sp = l.find(' ', 6);
      out[l.substr(6, sp - 6)] = l.substr(sp + 1);
    }
    return out;
  }

  nlohmann::json CodexSessions() {
    nlohmann::json records =
        nlohmann::json::parse(Platform().Admin("GET", "/records").value_or("{}"));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : records["llm_sessions"]) {
      if (s["client"] == "codex") out.push_back(s);
    }
    return out;
  }

  // The owner records of history folders that a session still claims.
  std::vector<fs::path> HistoryRecords() {
    std::vector<fs::path> out;
    const fs::path base = home() / "Library/Application Support/Kestrova/codex-desktop";
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (e.path().filename() == "launch.json") out.push_back(e.path());
    }
    return out;
  }

  fs::path root_ = tmp_.Path() / "root";
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
  fs::path contents_;
  std::vector<pid_t> started_;
};

// Gateway mode: the launch returns once the application runs, the
// application gets the runtime folder and the proxy in place of its CLI, and
// a quit leaves nothing behind: folder, log and credential all gone.
TEST_F(CodexDesktopRunE2E, GatewaySessionRunsDetachedAndCleansUpAfterAQuit) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "cli --version\nexit 0\n"));
  SupervisorStart s;
  std::string err;
  ASSERT_NO_FATAL_FAILURE(Launch(&s, &err));
  EXPECT_THAT(err, HasSubstr("kestrova: models - ")) << "the launch summary";
  ASSERT_TRUE(AwaitExit(s.supervisor));

  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  EXPECT_THAT(runtime, MatchesRegex("/tmp/kvcd-[0-9a-f]{16}"));
  EXPECT_EQ(Value(rec, "cwd "), ws_.string());
  EXPECT_EQ(Value(rec, "argv --user-data-dir="), runtime + "/user-data");
  EXPECT_TRUE(Has(rec, "argv --codex-browser-background-networking-disabled"));
  EXPECT_EQ(Value(rec, "env CODEX_APP_SERVER_FORCE_CLI="), "1");
  EXPECT_EQ(Value(rec, "env CODEX_CLI_PATH="), runtime + "/proxy/codex");
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE="), runtime + "/broker-token");
  EXPECT_FALSE(Has(rec, "env KESTROVA_RUN_BROKER_TOKEN=")) << "the broker secret is a file only";
  EXPECT_FALSE(Has(rec, "env CODEX_APP_SERVER_WS_URL="));
  EXPECT_FALSE(Has(rec, "env KESTROVA_CODEX_DESKTOP_SCOPE=")) << "scope both sets none";
  EXPECT_FALSE(Has(rec, "env KESTROVA_CODEX_DESKTOP_UNREVIEWED_CLI="));
  // The application's CLI is this program, which runs the real one.
  EXPECT_EQ(Value(rec, "cli-out "), "codex-cli 0.169.1");

  std::map<std::string, std::string> entries = Entries(rec);
  EXPECT_EQ(entries["user-data"], "700 directory");
  EXPECT_EQ(entries["proxy"], "700 directory");
  EXPECT_EQ(entries["proxy/codex"], "777 symbolic link");
  EXPECT_EQ(entries["empty-plugin-resources"], "700 directory");
  EXPECT_EQ(entries["broker-token"], "600 regular file");
  EXPECT_THAT(entries["codex-home"], ::testing::AnyOf("700 directory", "777 symbolic link"));
  const std::string home_kind = entries["codex-home"];
  if (home_kind == "700 directory") {
    EXPECT_EQ(entries["codex-home/config.toml"], "600 regular file");
    EXPECT_EQ(entries["codex-home/.codex-global-state.json"], "600 regular file");
  }

  EXPECT_FALSE(fs::exists(runtime)) << "the runtime folder goes with the session";
  EXPECT_TRUE(HistoryRecords().empty()) << "the history claim is released";
  EXPECT_FALSE(fs::exists(s.log.parent_path())) << "a clean session removes its log folder";
  nlohmann::json sessions = CodexSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]["revoked"].get<bool>()) << sessions.dump();
  const nlohmann::json& req = sessions[0]["request"];
  EXPECT_EQ(req.value("desktop_cli_version", ""), "codex-cli 0.169.1") << req.dump();
  EXPECT_EQ(req.value("desktop_cli_reviewed", false), true) << req.dump();
  EXPECT_FALSE(req.value("codex_catalog_models", nlohmann::json::array()).empty()) << req.dump();
}

// One app-server session as the application runs it, through this program
// standing in for its CLI: the real app-server reports the gateway's MCP
// server ready, and the turn reaches the fake LLM gateway with the pinned
// model, not the one the application asked for.
TEST_F(CodexDesktopRunE2E, AppServerSessionUsesTheGatewayAndThePinnedModel) {
  ASSERT_NO_FATAL_FAILURE(
      MakeApp("codex-0169", "both", "session " + ws_.string() + " gpt-asked-for\nexit 0\n"));
  MarkRequests();
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  std::string app;
  for (const std::string& l : rec) {
    if (l.starts_with("app ")) app += l + "\n";
  }
  nlohmann::json mcp = nlohmann::json::parse(Value(rec, "app session mcp "), nullptr, false);
  ASSERT_TRUE(mcp.is_object() && mcp.contains("result")) << app;
  bool ready = false;
  for (const auto& server : mcp["result"].value("data", nlohmann::json::array())) {
    if (server.value("name", "") == "kestrova") ready = true;
  }
  EXPECT_TRUE(ready) << app;
  nlohmann::json records =
      nlohmann::json::parse(Platform().Admin("GET", "/records").value_or("{}"));
  std::vector<std::string> models;
  for (const auto& q : records["llm_requests"]) {
    if (q.value("path", "") == "/v1/responses") models.push_back(q.value("model", ""));
  }
  ASSERT_FALSE(models.empty()) << app;
  for (const std::string& m : models) EXPECT_EQ(m, "gpt-5-codex") << app;
}

// The user's own ChatGPT sign-in passes through the broker; when OpenAI
// refuses it, the application is shown the repair link, the token is
// remembered as rejected, and the next launch does not send it again.
TEST_F(CodexDesktopRunE2E, RejectedChatGPTSignInIsRememberedAndRefused) {
  ASSERT_TRUE(PatchState(R"({"llm":{"requires_client_oauth":true}})").has_value());
  const std::string token = "chatgpt-token-openai-refuses";
  fs::create_directories(home() / ".codex");
  lib::testing::WriteFile(home() / ".codex/auth.json", R"({"tokens":{"access_token":")" + token +
                                                           R"(","account_id":"acct-1"}})");
  ASSERT_TRUE(Fault(R"({"path":"/api/llm-gateway/v1/responses","status":401,)"
                    R"("body":"{\"error\":{\"message\":\"token revoked\"}}"})")
                  .has_value());
  ASSERT_NO_FATAL_FAILURE(
      MakeApp("codex-0169", "both", "session " + ws_.string() + " gpt-5-codex\nexit 0\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  std::string app;
  for (const std::string& l : rec) {
    if (l.starts_with("app ")) app += l + "\n";
  }
  EXPECT_THAT(app, HasSubstr("/kestrova/reauth?")) << "the refusal offers the repair link";
  EXPECT_EQ(lib::testing::ReadFile(cfgDir() / "codex-rejected-token"),
            lib::base::HexEncode(lib::crypto::Sha256(token)) + "\n");

  ProgramRun again = Run({"run", "-C", ws_.string(), "codex-desktop"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err,
              HasSubstr("OpenAI rejected the Codex OAuth credential; run 'codex login'"));
}

// SIGTERM to the supervisor kills the application's group, still removes
// the runtime folder and revokes the credential; the log stays.
TEST_F(CodexDesktopRunE2E, SigtermToTheSupervisorKillsTheGroupAndRemovesTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "wait\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  ASSERT_TRUE(fs::exists(runtime));
  const pid_t app = std::stoi(Value(rec, "pid "));
  ASSERT_FALSE(ProcessGone(app));

  ASSERT_EQ(::kill(s.supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(ProcessGone(app));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_TRUE(fs::exists(s.log.parent_path())) << "a failed session keeps its log";
  EXPECT_THAT(lib::testing::ReadFile(s.log), HasSubstr("Error: "));
  EXPECT_TRUE(HistoryRecords().empty()) << "the history claim is released";
  nlohmann::json sessions = CodexSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]["revoked"].get<bool>());
}

#ifdef KESTROVA_TEST_SEAMS
// A broker that stops serving while the application runs ends the session:
// the group is killed, the runtime folder removed, the credential revoked,
// and the log keeps the broker's error.
TEST_F(CodexDesktopRunE2E, ABrokerThatStopsServingEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "wait\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  const pid_t app = std::stoi(Value(rec, "pid "));
  std::string base = Value(rec, "env KESTROVA_CODEX_DESKTOP_BROKER_BASE=");
  ASSERT_TRUE(base.ends_with("/v1")) << base;
  base.resize(base.size() - 3);
  lib::net::Client client;
  auto stopped = client.Do(
      lib::base::Context::Background(),
      {.method = "POST",
       .url = base + broker::kStopServingTestPath,
       .headers = {{"Authorization",
                    "Bearer " + lib::testing::ReadFile(
                                    Value(rec, "env KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE="))}},
       .body = "listener gone"});
  ASSERT_TRUE(stopped && stopped->status == 202);

  ASSERT_TRUE(AwaitExit(s.supervisor));
  EXPECT_TRUE(ProcessGone(app));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_THAT(
      lib::testing::ReadFile(s.log),
      HasSubstr("Error: Codex Desktop inference broker stopped unexpectedly: listener gone"));
  EXPECT_TRUE(HistoryRecords().empty()) << "the history claim is released";
  nlohmann::json sessions = CodexSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]["revoked"].get<bool>());
}
#endif

// Tool traffic only: no credential and no broker; the managed home links
// the user's own ChatGPT sign-in.
TEST_F(CodexDesktopRunE2E, ToolOnlySessionKeepsTheUsersSignIn) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "mcp", "exit 0\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  std::map<std::string, std::string> entries = Entries(rec);
  EXPECT_EQ(entries["codex-home"], "700 directory");
  EXPECT_EQ(entries["codex-home/auth.json"], "777 symbolic link");
  EXPECT_EQ(entries["codex-home/config.toml"], "600 regular file");
  EXPECT_EQ(entries.count("broker-token"), 0u);
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_SCOPE="), "mcp");
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_BROKER_BASE="), "");
  EXPECT_TRUE(CodexSessions().empty()) << "no governed credential in this mode";
  EXPECT_FALSE(fs::exists(runtime));
}

// What the application left behind is killed once it quits: a child in its
// group that ignores SIGTERM, and a process in a session of its own that
// runs from the runtime folder.
TEST_F(CodexDesktopRunE2E, QuitKillsWhatTheApplicationLeftRunning) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "child\nescapee\nexit 0\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const pid_t child = std::stoi(Value(rec, "child "));
  const pid_t escapee = std::stoi(Value(rec, "escapee "));
  EXPECT_TRUE(ProcessGone(child)) << "the group is killed after a normal quit";
  EXPECT_TRUE(ProcessGone(escapee)) << "a process naming the runtime folder is killed";
  EXPECT_FALSE(fs::exists(Value(rec, "runtime ")));
  EXPECT_FALSE(fs::exists(s.log.parent_path()));
  if (!ProcessGone(child)) ::kill(child, SIGKILL);
  if (!ProcessGone(escapee)) ::kill(escapee, SIGKILL);
}

// One history per identity: a second launch while the first runs is
// refused and leaves the first's runtime as it is.
TEST_F(CodexDesktopRunE2E, SecondLaunchWithTheSameHistoryIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "wait\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  ASSERT_EQ(Entries(rec)["codex-home"], "777 symbolic link") << "the session keeps history";

  ProgramRun second = Run({"run", "-C", ws_.string(), "codex-desktop"});
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err,
              HasSubstr("Codex Desktop is already open from Kestrova with this history. Quit it "
                        "(Cmd-Q) and launch again"));
  EXPECT_TRUE(fs::exists(runtime)) << "the first session's files stay";
  EXPECT_TRUE(fs::exists(runtime + "/codex-home/config.toml"));
  ASSERT_EQ(::kill(s.supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
}

// A supervisor killed outright leaves its application and runtime folder;
// the next launch with the same history closes both and says so in its log.
TEST_F(CodexDesktopRunE2E, NextLaunchClosesWhatAKilledSupervisorLeft) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "wait\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  std::vector<std::string> rec = Record();
  ASSERT_FALSE(rec.empty());
  const std::string runtime = Value(rec, "runtime ");
  const pid_t app = std::stoi(Value(rec, "pid "));
  ASSERT_EQ(::kill(s.supervisor, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  ASSERT_FALSE(ProcessGone(app)) << "nothing closed the application yet";
  ASSERT_TRUE(fs::exists(runtime));

  ClearRecord();
  SupervisorStart next;
  ASSERT_NO_FATAL_FAILURE(Launch(&next));
  ASSERT_FALSE(Record().empty());
  EXPECT_TRUE(ProcessGone(app));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_THAT(lib::testing::ReadFile(next.log),
              HasSubstr("Kestrova: closing Codex Desktop left behind by an earlier Kestrova "
                        "session (" +
                        runtime + ")"));
  ASSERT_EQ(::kill(next.supervisor, SIGTERM), 0);
  ASSERT_TRUE(AwaitExit(next.supervisor));
  if (!ProcessGone(app)) ::kill(app, SIGKILL);
}

// A bundled CLI newer than every reviewed build runs in compatibility mode
// when the organisation allows it, with the notice and the version in the
// application's environment; otherwise, and always under tool-only
// governance, the launch is refused before anything starts.
TEST_F(CodexDesktopRunE2E, UnreviewedBuildNeedsTheOrganisationsWord) {
  if (test::desktop::CodexPeerCLI("codex-0177").empty()) GTEST_SKIP() << "no codex-0177 peer";
  const std::string allowing =
      R"({"llm":{"capabilities":{"schema_version":1,"preset":"guarded_development",)"
      R"("filesystem":"read_only","shell":"kestrova","network":"kestrova","browser":"disabled",)"
      R"("skills":true,"subagents":true,"environment":"scrubbed",)"
      R"("unreviewed_desktop_builds":true}}})";
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0177", "both", "exit 0\n"));

  ProgramRun refused = Run({"run", "-C", ws_.string(), "codex-desktop"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Alternatively, a Kestrova admin can allow Codex Desktop "
                                     "versions Kestrova has not reviewed"));
  EXPECT_TRUE(fs::is_empty(rec_)) << "the application never started";

  ASSERT_TRUE(PatchOrg(allowing).has_value());
  SupervisorStart s;
  std::string allowed;
  ASSERT_NO_FATAL_FAILURE(Launch(&s, &allowed));
  EXPECT_THAT(allowed, HasSubstr("kestrova: notice: Codex Desktop bundles codex-cli 0.177.3, "
                                 "which Kestrova hasn't reviewed."));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_UNREVIEWED_CLI="), "codex-cli 0.177.3");
  nlohmann::json sessions = CodexSessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back()["request"].value("desktop_cli_reviewed", true), false);

  ClearRecord();
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  lib::testing::WriteFile(root_ / "etc/codex/requirements.toml",
                          Run({"codex-desktop-policy", "print", "--scope", "mcp"}).out);
  ProgramRun mcp = Run({"run", "-C", ws_.string(), "codex-desktop"});
  EXPECT_EQ(mcp.code, 1);
  EXPECT_THAT(mcp.err, HasSubstr("codex-cli 0.177.3"));
  EXPECT_THAT(mcp.err, HasSubstr("Alternatively, a Kestrova admin can allow"))
      << "tool-only sessions use the client-default envelope, which never allows it";
  EXPECT_TRUE(fs::is_empty(rec_)) << "the application never started";
}

// A workspace whose name holds a double quote, a backslash and a tab
// launches: the real CLI's strict reading of config.toml accepts it, and so
// does Python's TOML reader.
TEST_F(CodexDesktopRunE2E, WorkspaceWithTomlSpecialCharactersLaunches) {
  const fs::path odd = tmp_.Path() / "a \"quoted\" \\ back\ttab";
  fs::create_directories(odd);
  const fs::path copy = tmp_.Path() / "config-copy.toml";
  ASSERT_NO_FATAL_FAILURE(
      MakeApp("codex-0169", "both", "copy-config " + copy.string() + "\nexit 0\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s, nullptr, odd));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  ASSERT_TRUE(fs::exists(copy));
  lib::proc::Command py{.path = "/usr/bin/python3",
                        .args = {"python3", "-c",
                                 "import sys, tomllib\n"
                                 "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                                 "print('\\n'.join(d['projects'].keys()))",
                                 copy.string()},
                        .env = lib::proc::Environ()};
  auto ran = lib::proc::Run(lib::base::Context::Background(), py);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->state.Success()) << ran->err.data;
  EXPECT_EQ(ran->out.data, odd.string() + "\n");
}

// Only model traffic governed: the application is told so, and the model
// routes of the credential reach the proxy. Without routes no routes entry
// is left, not even one the supervisor inherited.
TEST_F(CodexDesktopRunE2E, ModelOnlyScopeAndModelRoutes) {
  ASSERT_TRUE(PatchOrg(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "llm", "exit 0\n"));
  SupervisorStart s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  ASSERT_TRUE(AwaitExit(s.supervisor));
  std::vector<std::string> rec = Record();
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_SCOPE="), "llm");
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_MODEL_ROUTES="),
            R"([{"alias":"gpt-5-codex","upstream_model":"gpt-5-codex","context_window":272000}])");

  ClearRecord();
  ASSERT_TRUE(
      PatchState(
          R"({"llm":{"codex_models":[],"codex_model":"gpt-5.5","allowed_models":["gpt-5.5"]}})")
          .has_value());
  ProgramRun none = Run({"run", "-C", ws_.string(), "codex-desktop"},
                        {{"KESTROVA_CODEX_DESKTOP_MODEL_ROUTES", R"([{"alias":"inherited"}])"}});
  ASSERT_EQ(none.code, 0) << none.err;
  s = Parse(none.err);
  ASSERT_TRUE(AwaitExit(s.supervisor));
  rec = Record();
  ASSERT_FALSE(rec.empty());
  EXPECT_FALSE(Has(rec, "env KESTROVA_CODEX_DESKTOP_MODEL_ROUTES="));
}

// A configured model the installed catalogue does not list ends the launch
// before the application starts.
TEST_F(CodexDesktopRunE2E, ModelOutsideTheCatalogueIsRefused) {
  ASSERT_TRUE(PatchState(R"({"llm":{"codex_model":"no-such-model"}})").has_value());
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "exit 0\n"));
  ProgramRun r = Run({"run", "-C", ws_.string(), "codex-desktop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no-such-model"));
  EXPECT_TRUE(fs::is_empty(rec_)) << "the application never started";
  nlohmann::json sessions = CodexSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]["revoked"].get<bool>());
}

// The supervisor run by hand: a relative workspace is made absolute; an
// application that dies of a signal ends the supervisor with an error,
// while one that quits ends it with 0.
TEST_F(CodexDesktopRunE2E, SupervisorExitFollowsTheApplication) {
  ASSERT_NO_FATAL_FAILURE(MakeApp("codex-0169", "both", "exit 0\n"));
  const std::string relative = fs::relative(ws_, fs::current_path()).string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  ProgramRun quit = Run({"codex-desktop-session", "--workspace", relative});
  EXPECT_EQ(quit.code, 0) << quit.err;
  std::vector<std::string> rec = Record();
  EXPECT_EQ(Value(rec, "cwd "), ws_.string());
  EXPECT_EQ(Value(rec, "env KESTROVA_CODEX_DESKTOP_WORKSPACE="), ws_.string());

  ClearRecord();
  Orders("crash\n");
  ProgramRun crashed = Run({"codex-desktop-session", "--workspace", ws_.string()});
  EXPECT_EQ(crashed.code, 1);
  EXPECT_THAT(crashed.err, HasSubstr("Error: Codex Desktop exited: signal: killed\n"));
  rec = Record();
  ASSERT_FALSE(rec.empty());
  EXPECT_FALSE(fs::exists(Value(rec, "runtime ")));
}

// The supervisor's own refusals, before any application starts.
TEST_F(CodexDesktopRunE2E, SupervisorWithoutWorkspaceIsRefused) {
  ProgramRun r = Run({"codex-desktop-session", "--governance", "llm", "--profile", "old"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Codex Desktop session workspace is required\n");
  ProgramRun extra = Run({"codex-desktop-session", "--workspace", ws_.string(), "positional"});
  EXPECT_EQ(extra.code, 1);
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
