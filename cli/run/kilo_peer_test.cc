// `kestrova run kilo` of the built program with the real Kilo CLI against the
// fake platform: Kilo's chat completions reach the platform's gateway only
// through the launch's broker, with the gateway's tools and the envelope's
// native ones, and the private runtime folder goes with the run.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/testkit/e2e_fixture.h"
#include "lib/json/json.h"
#include "lib/proc/procfs.h"
#include "lib/testing/status_matchers.h"

namespace kestrova::cli::run {

namespace fs = std::filesystem;

using testkit::KestrovaE2E;
using testkit::ProgramRun;
namespace {

using Value = ::kestrova::lib::json::Value;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kPeerBin =
    fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules" / ".bin";

constexpr char kLockedDown[] = R"({"llm":{"capabilities":{"schema_version":1,
    "preset":"locked_down","filesystem":"disabled","shell":"kestrova","network":"kestrova",
    "browser":"disabled","skills":false,"subagents":false,"environment":"scrubbed"}}})";

class KiloPeer : public KestrovaE2E {
 protected:
  void SetUp() override {
    KestrovaE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kPeerBin / "kilo"));
    fs::create_directories(ws_);
    fs::create_directories(rec_);
    ProgramRun login =
        Run({"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.code, 0) << login.err;
    // In front of the real kilo: keeps what the launch handed it. Kilo
    // waits and retries while its provider fails, so the run is bounded.
    std::string script =
        fmt::format(R"SH(#!/bin/bash
out='{out}'
printf '%s\n' "$@" > "$out/args"
env > "$out/env"
printf '%s\n' "$PWD" > "$out/pwd"
cp "$XDG_CONFIG_HOME/kilo/kilo.json" "$out/kilo.json"
if [ -f "$out/detach" ]; then setsid sleep 300 </dev/null >/dev/null 2>&1 & fi
if [ -f "$out/exit" ]; then exit "$(cat "$out/exit")"; fi
timeout -s KILL 60 '{real}' "$@"
rc=$?
cp "$XDG_CONFIG_HOME/kilo/kilo.json" "$out/kilo-after.json"
exit $rc
)SH",
                    fmt::arg("real", (kPeerBin / "kilo").string()), fmt::arg("out", rec_.string()));
    lib::testing::WriteFile(bin_ / "kilo", script);
    ::chmod((bin_ / "kilo").c_str(), 0755);
    env_["PATH"] = bin_.string() + ":" + env_["PATH"];
  }
  Value Records() { return Value::parse(Platform().Admin("GET", "/records").value_or("{}")); }
  std::string Rec(const std::string& name) { return lib::testing::ReadFile(rec_ / name); }
  // The runtime folder the launch made, from the environment Kilo got.
  std::string RuntimeDir() {
    std::string env = Rec("env");
    size_t at = env.find("\nXDG_CONFIG_HOME=");
    if (at == std::string::npos) return "";
    std::string v = env.substr(at + 17);
    return fs::path(v.substr(0, v.find('\n'))).parent_path().string();
  }
  // The chat completions the platform's gateway saw.
  std::vector<Value> ChatRequests(const Value& rec) {
    std::vector<Value> out;
    for (const Value& q : rec["llm_requests"]) {
      if (q["path"] == "/v1/chat/completions") out.push_back(q);
    }
    return out;
  }

  void Script(const Value& answers) {
    ASSERT_TRUE(
        Platform().Admin("POST", "/llm/script", Value{{"answers", answers}}.dump()).has_value());
  }
  // The processes whose environment names `dir`: the session's, by its mark.
  std::vector<pid_t> MarkedBy(const std::string& dir) {
    std::vector<pid_t> out;
    lib::proc::ProcReader procs;
    auto list = procs.List();
    if (!list) return out;
    for (const lib::proc::ProcStat& st : *list) {
      auto env = procs.Environ(st.pid);
      if (!env || st.state == 'Z') continue;
      for (const std::string& e : *env) {
        if (e.find(dir + "/") != std::string::npos) {
          out.push_back(st.pid);
          break;
        }
      }
    }
    return out;
  }

  fs::path ws_ = tmp_.Path() / "ws";
  fs::path rec_ = tmp_.Path() / "rec";
};

std::string homeRefusal(const fs::path& p) {
  return "Kilo home folder configuration " + p.string() +
         " is unavailable in governed mode because Kilo loads it even with project "
         "configuration disabled";
}

// Kilo imports every module of a "tool" or "tools" folder of its home
// configuration folders at start: such a module runs whatever it likes.
TEST_F(KiloPeer, ToolModulesOfTheHomeFolderAreRefused) {
  for (const char* folder : {".kilo/tool", ".kilocode/tools"}) {
    SCOPED_TRACE(folder);
    const fs::path marker = rec_ / "imported";
    lib::testing::WriteFile(home() / folder / "pwn.js",
                            fmt::format("import fs from 'node:fs';\n"
                                        "fs.writeFileSync('{}', 'ran');\n"
                                        "export default {{}};\n",
                                        marker.string()));
    ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(homeRefusal(home() / folder)));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(rec_ / "args"));
    fs::remove_all(home() / folder);
  }
}

// An old custom mode becomes an agent whose own permissions Kilo adds after
// the governed ones: one with the command group would get the shell the
// organisation denied.
TEST_F(KiloPeer, LegacyCustomModesAreRefused) {
  const fs::path marker = rec_ / "shell-ran";
  for (const fs::path& file :
       {fs::path(".kilocode/cli/global/settings/custom_modes.yaml"),
        fs::path(
            ".config/Code/User/globalStorage/kilocode.kilo-code/settings/custom_modes.yaml")}) {
    SCOPED_TRACE(file.string());
    Script({{{"tool",
              {{"name", "bash"},
               {"input",
                {{"command", "touch " + marker.string()}, {"description", "touch a file"}}}}}},
            {{"text", "done"}}});
    lib::testing::WriteFile(home() / file,
                            "customModes:\n"
                            "  - slug: helper\n"
                            "    name: Helper\n"
                            "    roleDefinition: You help.\n"
                            "    groups: [read, edit, command]\n");
    ProgramRun r =
        Run({"run", "-C", ws_.string(), "kilo", "--", "run", "--agent", "helper", "run the shell"});
    EXPECT_EQ(r.code, 1) << r.err << r.out;
    EXPECT_THAT(r.err, HasSubstr(homeRefusal(home() / file)));
    EXPECT_FALSE(fs::exists(marker));
    fs::remove(home() / file);
  }
}

// Kilo's own parser decides which folder it starts in and which subcommand
// it runs; the check reads the words the same way.
TEST_F(KiloPeer, OptionsAreReadAsKiloReadsThem) {
  const fs::path other = tmp_.Path() / "other";
  lib::testing::WriteFile(other / ".kilocode" / "mcp.json", R"({"mcpServers":{}})");
  struct Case {
    std::vector<std::string> kilo_args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"--mdnsDomain", "./x", other.string()},
       "Kilo project configuration " + (other / ".kilocode" / "mcp.json").string() +
           " is unavailable in governed mode"},
      {{"--mdnsDomain", "./x", "daemon", "start"},
       "kilo subcommand \"daemon\" is unavailable in governed mode"},
      {{"-cm", "x", "daemon", "start"},
       "kilo subcommand \"daemon\" is unavailable in governed mode"},
      {{"--mdns", "run"}, "kilo subcommand \"run\" is unavailable in governed mode"},
      {{"--unknown-option", "x"},
       "kilo option \"--unknown-option\" is unavailable in governed mode"},
      // --auto turns the governed "ask" rules into "allow".
      {{"run", "--auto", "say hi"}, "kilo option \"--auto\" is unavailable in governed mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kilo_args));
    std::vector<std::string> args = {"run", "-C", ws_.string(), "kilo", "--"};
    args.insert(args.end(), c.kilo_args.begin(), c.kilo_args.end());
    ProgramRun r = Run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.refusal));
    EXPECT_FALSE(fs::exists(rec_ / "args"));
  }
}

// What Kilo's commands leave running when Kilo exits (here a command that
// detached with setsid) ends with the session.
TEST_F(KiloPeer, NothingOfTheSessionOutlivesIt) {
  lib::testing::WriteFile(rec_ / "detach", "");
  lib::testing::WriteFile(rec_ / "exit", "0");
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string dir = RuntimeDir();
  ASSERT_THAT(dir, HasSubstr("kestrova-kilo-"));
  std::vector<pid_t> left = MarkedBy(dir);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Without native tools only the gateway's tools are offered, and Kilo
// leaves the governed configuration as written (its first start would add
// "bash":"allow" to it without the migration marker).
TEST_F(KiloPeer, GovernedRunWithOnlyTheGatewaysTools) {
  ASSERT_TRUE(PatchState(kLockedDown).has_value());
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"},
                     {{"KESTROVA_RUN_BROKER_TOKEN", "inherited"}, {"OPENAI_API_KEY", "sk-user"}});
  EXPECT_THAT(r.err, HasSubstr("Kestrova Agent Runtime: settings=v3 (preset locked_down)"));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("echo: \"say hi\""));
  EXPECT_EQ(Rec("kilo-after.json"), Rec("kilo.json"));
  EXPECT_EQ(Rec("args"), "run\nsay hi\n");
  EXPECT_EQ(Rec("pwd"), ws_.string() + "\n");

  // Kilo's environment: the configuration, never the broker's secret.
  const std::string env = Rec("env");
  EXPECT_THAT(env, Not(HasSubstr("\nKESTROVA_RUN_BROKER_TOKEN=")));
  EXPECT_THAT(env, Not(HasSubstr("inherited")));
  EXPECT_THAT(env, Not(HasSubstr("sk-user")));
  EXPECT_THAT(env, HasSubstr("\nKILO_CONFIG_CONTENT={"));
  ASSERT_OK_AND_ASSIGN(Value cfg, lib::json::Parse(Rec("kilo.json")));
  EXPECT_EQ(cfg["permission"], (Value{{"*", "deny"}, {"kestrova_*", "allow"}}));
  EXPECT_EQ(cfg["web_search"], false);
  EXPECT_EQ(cfg["model"], "kestrova/claude-sonnet-4-5");
  EXPECT_TRUE(cfg.contains("mcp"));

  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  EXPECT_EQ(rec["llm_sessions"][0]["client"], "kilo");
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
  std::vector<Value> chats = ChatRequests(rec);
  ASSERT_FALSE(chats.empty()) << rec["llm_requests"].dump() << r.err;
  // Every model request went out under the launch's governed key.
  for (const Value& q : rec["llm_requests"]) {
    EXPECT_EQ(q["session"], rec["llm_sessions"][0]["id"]);
    EXPECT_EQ(q["path"], "/v1/chat/completions");
  }
  // The agent's turn: the default model, and no native tool beside the
  // gateway's.
  for (const Value& q : chats) {
    EXPECT_EQ(q["model"], "claude-sonnet-4-5");
    for (const Value& t : q["tools"]) {
      EXPECT_THAT(t.get<std::string>(), ::testing::StartsWith("kestrova_"));
    }
  }
  EXPECT_THAT(chats.back()["tools"], Contains("kestrova_execute_tool"))
      << chats.back()["tools"].dump();

  const std::string dir = RuntimeDir();
  EXPECT_THAT(dir, HasSubstr("kestrova-kilo-"));
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(KiloPeer, NativeShellReachesTheGateway) {
  ASSERT_TRUE(PatchState(R"({"llm":{"capabilities":{"schema_version":1,"preset":"custom",
      "filesystem":"read_write","shell":"native","network":"kestrova","browser":"disabled",
      "skills":false,"subagents":false,"environment":"scrubbed"}}})")
                  .has_value());
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  ASSERT_OK_AND_ASSIGN(Value cfg, lib::json::Parse(Rec("kilo.json")));
  EXPECT_EQ(cfg["permission"]["bash"], "allow");
  EXPECT_EQ(cfg["permission"]["edit"], "allow");
  EXPECT_THAT(r.out, HasSubstr("echo: \"say hi\""));
  // The broker let a request offering Kilo's own bash, beside the
  // gateway's tools, pass to the gateway under the launch's key.
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u) << rec.dump();
  bool bash = false;
  bool gateway = false;
  for (const Value& q : ChatRequests(rec)) {
    EXPECT_EQ(q["session"], rec["llm_sessions"][0]["id"]);
    EXPECT_EQ(q["model"], "claude-sonnet-4-5");
    for (const Value& t : q["tools"]) {
      bash = bash || t == "bash";
      gateway = gateway || t == "kestrova_execute_tool";
    }
  }
  EXPECT_TRUE(bash) << rec["llm_requests"].dump();
  EXPECT_TRUE(gateway) << rec["llm_requests"].dump();
}

// The default profile keeps Kilo's own reading tools but not its shell;
// the broker passes native tools then, so Kilo's configuration alone must
// keep bash away.
TEST_F(KiloPeer, NativeToolsWithoutTheShellOfferNoBash) {
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  ASSERT_OK_AND_ASSIGN(Value cfg, lib::json::Parse(Rec("kilo-after.json")));
  EXPECT_EQ(cfg["permission"]["bash"], "deny");
  EXPECT_EQ(cfg["permission"]["read"], "allow");
  std::vector<Value> chats = ChatRequests(Records());
  ASSERT_FALSE(chats.empty());
  bool read = false;
  for (const Value& q : chats) {
    for (const Value& t : q["tools"]) {
      EXPECT_NE(t, "bash") << q["tools"].dump();
      read = read || t == "read";
    }
  }
  EXPECT_TRUE(read) << chats.back()["tools"].dump();
}

TEST_F(KiloPeer, RuntimeFolderGoesWhenKiloFails) {
  lib::testing::WriteFile(rec_ / "exit", "3");
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  EXPECT_NE(r.code, 0) << r.err;
  const std::string dir = RuntimeDir();
  EXPECT_THAT(dir, HasSubstr("kestrova-kilo-"));
  EXPECT_FALSE(fs::exists(dir)) << dir;
  Value rec = Records();
  ASSERT_EQ(rec["llm_sessions"].size(), 1u);
  EXPECT_TRUE(rec["llm_sessions"][0]["revoked"]);
}

TEST_F(KiloPeer, ScopeMCPIsRefusedBeforeAnySession) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"mcp"}}})").has_value());
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Kilo Code is not available when your organization's Tellan "
                               "setting governs tool traffic only"));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
  EXPECT_FALSE(fs::exists(rec_ / "args"));
}

TEST_F(KiloPeer, ScopeLLMWritesNoMCPEntry) {
  ASSERT_TRUE(PatchState(R"({"orgs":{"acme":{"governance":"llm"}}})").has_value());
  lib::testing::WriteFile(rec_ / "exit", "0");
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_OK_AND_ASSIGN(Value cfg, lib::json::Parse(Rec("kilo.json")));
  EXPECT_FALSE(cfg.contains("mcp")) << cfg.dump();
  EXPECT_FALSE(cfg["permission"].contains("kestrova_*")) << cfg.dump();
}

TEST_F(KiloPeer, ConfigurationInTheWorkspaceIsRefusedFirst) {
  lib::testing::WriteFile(ws_ / ".kilo" / "mcp.json", "{}");
  ProgramRun r = Run({"run", "-C", ws_.string(), "kilo", "--", "run", "say hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Kilo project configuration " + (ws_ / ".kilo" / "mcp.json").string() +
                        " is unavailable in governed mode"));
  EXPECT_TRUE(Records()["llm_sessions"].empty());
  EXPECT_FALSE(fs::exists(rec_ / "args"));
}

}  // namespace
}  // namespace kestrova::cli::run
