/*
 * Checks the shim in three stages: writing a launch as environment variables, reading those back
 * into a configuration, and starting the bundled kilo with a filtered environment. The base
 * fixture builds a fake application, a session folder and a launch record, and its tests edit a
 * written record and load it directly. The derived fixture puts that record into the real process
 * environment and calls the shim's entry point, with exec either recorded through a seam or really
 * carried out in a forked child. Tests that change launch_ must do so before calling written(),
 * which reads it at that moment.
 */
#include "cli/kilo/desktop_shim.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/kilo/desktop_install.h"
#include "cli/run/kilo_args.h"
#include "lib/base/seam.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::kilo {
namespace {

namespace fs = std::filesystem;
using lib::base::Result;
using lib::base::ScopedOverride;
using lib::base::Status;
using lib::testing::ReadFile;
using lib::testing::ScopedEnv;
using lib::testing::TempDir;
using lib::testing::WriteFile;

// The file holds this text plus a newline, and the loaded configuration is expected to hold it
// without the newline. The "kvbr_" start matters: a file with just "secret" is refused as invalid.
constexpr char kToken[] = "kvbr_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Splits each entry at its first '=', so "A=b=c" gives "A" and "b=c", and an entry without '='
// gets an empty value. If a name occurs twice, the later entry wins.
std::map<std::string, std::string> asMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    out[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  return out;
}

// Returns names in sorted order, since they come from a map.
std::vector<std::string> namesWithPrefix(const std::map<std::string, std::string>& env,
                                         const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// A fake Kilo.app whose bundled `kilo` records how it was started, a
// runtime folder with its broker secret, and a launch record for them.
class KiloDesktopShim : public ::testing::Test {
 protected:
  // The override reads app_ through this at each call. app_ is declared before install_, so it is
  // built earlier and destroyed later than the override that uses it.
  KiloDesktopShim() : install_(KiloDesktopInstallDirSeam(), [this] { return app_.string(); }) {
    real_ = app_ / "Contents" / "Resources" / "kilo" / "darwin-x64" / "bin" / "kilo";
    WriteFile(real_,
              "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$SHIM_RECORD/argv\"\n"
              "env > \"$SHIM_RECORD/env\"\npwd > \"$SHIM_RECORD/cwd\"\n");
    ::chmod(real_.c_str(), 0755);
    // The shim is expected to point KILO_TREE_SITTER_WASM_DIR at this folder beside the binary.
    fs::create_directories(real_.parent_path() / "tree-sitter");
    fs::create_directories(session_);
    fs::create_directories(workspace_);
    fs::create_directories(record_);
    token_ = session_ / "broker-token";
    // Written with a trailing newline, so a successful load also shows that the reader strips it.
    WriteFile(token_, std::string(kToken) + "\n");
    ::chmod(token_.c_str(), 0600);
    launch_.RealBinary = real_.string();
    launch_.BrokerBase = "http://127.0.0.1:4567";
    launch_.TokenFile = token_.string();
    // The default model is in the list as well, which is why it shows up twice after a load.
    launch_.Models = {"fast", "slow"};
    launch_.Model = "fast";
    launch_.Workspace = workspace_.string();
    launch_.MCPCommand = "/usr/local/bin/kestrova";
    launch_.MCPArgs = {"--product", "kestrova", "--env", "prod", "serve"};
    launch_.Instructions = "Stay in the workspace.";
    launch_.Harness = "kilo-desktop";
    launch_.Capabilities = runtimecaps::GuardedDevelopment();
    launch_.SessionDir = session_.string();
  }

  // Turns the current launch_ into "NAME=value" entries. A failure is noted without stopping the
  // test, and an empty list is returned, so later at() lookups on the map would throw.
  std::vector<std::string> written() {
    Result<std::vector<std::string>> env =
        kiloDesktopEnvironment("/usr/local/bin/kestrova", xdgConfig(), xdgData(), launch_);
    EXPECT_TRUE(env.has_value());
    return env.value_or(std::vector<std::string>{});
  }
  // The configuration home lies inside the session folder, where the shim insists on it; the data
  // home lies outside, under the history folder.
  std::string xdgConfig() const { return (session_ / "xdg-config").string(); }
  std::string xdgData() const { return (tmp_.Path() / "history" / "xdg-data").string(); }

  // Feeds the reader from a map instead of the process environment. A name missing from the map is
  // reported as unset, which lets cases tell "unset" from "empty".
  Status load(const std::map<std::string, std::string>& env, KiloDesktopShimConfig* out) {
    return loadKiloDesktopShimConfig(
        [&](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        out);
  }

  // Declaration order matters here: the paths below are built from tmp_, and install_ needs app_.
  TempDir tmp_;
  fs::path app_ = tmp_.Path() / "Applications" / "Kilo.app";
  ScopedOverride<std::function<std::string()>> install_;
  fs::path real_;
  fs::path session_ = tmp_.Path() / "kvkd-1";
  fs::path workspace_ = tmp_.Path() / "work";
  fs::path record_ = tmp_.Path() / "record";
  fs::path token_;
  KiloDesktopLaunch launch_;
};

// Full launch, written and read back. Besides equality it pins the variables meant for the
// application itself and shows that leftovers from an outer launcher are dropped.
TEST_F(KiloDesktopShim, WrittenRecordReadsBackEqual) {
  // Left over from a launcher that ran this one: neither may reach the
  // application.
  ScopedEnv inherited(
      {{"KESTROVA_RUN_BROKER_TOKEN", "kvbr_old"}, {"KESTROVA_KILO_DESKTOP_STRAY", "x"}});
  launch_.Capabilities.Environment = runtimecaps::kInherit;
  const std::map<std::string, std::string> env = asMap(written());
  // The exact count matters: the inherited KESTROVA_KILO_DESKTOP_STRAY has the same prefix and
  // would make it fifteen.
  EXPECT_EQ(namesWithPrefix(env, "KESTROVA_KILO_DESKTOP_").size(), 14u);
  EXPECT_EQ(env.count("KESTROVA_KILO_DESKTOP_SCOPE"), 0u);
  EXPECT_EQ(env.at("KILO_CODE_CLI_PATH"), "/usr/local/bin/kestrova");
  EXPECT_EQ(env.at("KILO_DISABLE_PROJECT_CONFIG"), "1");
  EXPECT_EQ(env.at("KILO_TELEMETRY_LEVEL"), "off");
  EXPECT_EQ(env.at("XDG_CONFIG_HOME"), xdgConfig());
  EXPECT_EQ(env.at("XDG_DATA_HOME"), xdgData());
  EXPECT_EQ(env.count("KESTROVA_RUN_BROKER_TOKEN"), 0u);

  KiloDesktopShimConfig got;
  ASSERT_OK(load(env, &got));
  KiloDesktopShimConfig want;
  // Copies just the launch part of the configuration; the fields the reader adds, such as the
  // token and the two XDG folders, are filled in below.
  static_cast<KiloDesktopLaunch&>(want) = launch_;
  // The default model comes once from its own variable and again first in
  // the list.
  want.Models = {"fast", "fast", "slow"};
  want.BrokerToken = kToken;
  want.XDGConfig = xdgConfig();
  want.XDGData = xdgData();
  EXPECT_EQ(got, want);
}

// Without an MCP entry the written scope is "llm" and the empty argument list is written as the
// JSON text "null", which the reader must accept in this scope. The sidecar configuration must
// then have no "mcp" key at all.
TEST_F(KiloDesktopShim, LLMOnlyLaunchNeedsNoMCPEntry) {
  launch_.MCPCommand.clear();
  launch_.MCPArgs.clear();
  launch_.Capabilities.WithoutKestrovaMCP = true;
  const std::map<std::string, std::string> env = asMap(written());
  EXPECT_EQ(env.at("KESTROVA_KILO_DESKTOP_SCOPE"), "llm");
  EXPECT_EQ(env.at("KESTROVA_KILO_DESKTOP_MCP_ARGS"), "null");
  KiloDesktopShimConfig got;
  ASSERT_OK(load(env, &got));
  EXPECT_EQ(got.MCPCommand, "");
  EXPECT_TRUE(got.MCPArgs.empty());
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> sidecar, kiloDesktopSidecarEnvironment({}, got));
  const std::string config = asMap(sidecar).at("KILO_CONFIG_CONTENT");
  EXPECT_EQ(config.find("\"mcp\""), std::string::npos) << config;
  // The same configuration is handed over twice, as a variable and as a file, and the two texts
  // must be identical.
  EXPECT_EQ(ReadFile(session_ / "xdg-config" / "kilo" / "kilo.json"), config);
}

// Each case changes one thing in a record that is otherwise good, so the expected message shows
// which check refused it.
TEST_F(KiloDesktopShim, BadBootstrapsAreRefused) {
  const std::string resources = (app_ / "Contents" / "Resources" / "kilo").string();
  const std::string target = "bundled Kilo target is missing or invalid";
  const std::string identity = "provider, model, or MCP identity is missing";
  const std::string mcp_args = "MCP arguments are missing or invalid";
  const std::string caps = "runtime capabilities are missing or invalid";
  struct Case {
    std::string name;
    // A value replaces the variable, and nullopt removes it, so an unset variable can be tested
    // apart from a blank one.
    std::map<std::string, std::optional<std::string>> change;
    std::string want;
  };
  // Several paths are chosen to defeat a plain text comparison. The one with ".." starts in the
  // right folder and ends in "kilo", but its three steps up lead from Resources/kilo/darwin-x64 to
  // Contents, and so to Contents/MacOS/kilo. The sibling "kilo-x" shares the folder's name as a
  // prefix without being inside it.
  const std::vector<Case> cases = {
      {"kilo outside the bundle", {{"KESTROVA_KILO_DESKTOP_BIN", "/usr/bin/kilo"}}, target},
      {"relative kilo",
       {{"KESTROVA_KILO_DESKTOP_BIN", "Contents/Resources/kilo/bin/kilo"}},
       target},
      {"kilo through ..",
       {{"KESTROVA_KILO_DESKTOP_BIN", resources + "/darwin-x64/../../../MacOS/kilo"}},
       target},
      {"kilo folder's sibling", {{"KESTROVA_KILO_DESKTOP_BIN", resources + "-x/bin/kilo"}}, target},
      {"another program in the bundle",
       {{"KESTROVA_KILO_DESKTOP_BIN", resources + "/darwin-x64/bin/sh"}},
       target},
      {"trailing slash", {{"KESTROVA_KILO_DESKTOP_BIN", real_.string() + "/"}}, target},
      {"blank broker", {{"KESTROVA_KILO_DESKTOP_BROKER_BASE", "  "}}, identity},
      {"no model", {{"KESTROVA_KILO_DESKTOP_MODEL", std::nullopt}}, identity},
      // Its JSON entry would name another model.
      {"model not UTF-8",
       {{"KESTROVA_KILO_DESKTOP_MODEL", "fast \xff\xff"}},
       "the default model is not UTF-8 text"},
      {"no MCP command in a full launch", {{"KESTROVA_KILO_DESKTOP_MCP_COMMAND", ""}}, identity},
      {"relative workspace",
       {{"KESTROVA_KILO_DESKTOP_WORKSPACE", "work"}},
       "workspace must be an absolute, cleaned path"},
      {"unclean workspace",
       {{"KESTROVA_KILO_DESKTOP_WORKSPACE", workspace_.string() + "/."}},
       "workspace must be an absolute, cleaned path"},
      {"empty MCP arguments", {{"KESTROVA_KILO_DESKTOP_MCP_ARGS", "[]"}}, mcp_args},
      {"MCP arguments not texts", {{"KESTROVA_KILO_DESKTOP_MCP_ARGS", "[1]"}}, mcp_args},
      {"models not JSON",
       {{"KESTROVA_KILO_DESKTOP_MODELS", "fast,slow"}},
       "allowed models are invalid"},
      {"no capabilities", {{"KESTROVA_KILO_DESKTOP_CAPABILITIES", " "}}, caps},
      {"empty capabilities", {{"KESTROVA_KILO_DESKTOP_CAPABILITIES", "{}"}}, caps},
      {"null capabilities", {{"KESTROVA_KILO_DESKTOP_CAPABILITIES", "null"}}, caps},
      {"unknown filesystem mode",
       {{"KESTROVA_KILO_DESKTOP_CAPABILITIES",
         R"({"schema_version":1,"filesystem":"everything"})"}},
       caps},
      {"no data home",
       {{"KESTROVA_KILO_DESKTOP_XDG_DATA", ""}},
       "Kestrova-owned XDG directories are missing"},
      {"no token file",
       {{"KESTROVA_KILO_DESKTOP_BROKER_TOKEN_FILE", " "}},
       "broker capability path is missing"},
      {"token file gone",
       {{"KESTROVA_KILO_DESKTOP_BROKER_TOKEN_FILE", (session_ / "gone").string()}},
       "stat broker capability: stat " + (session_ / "gone").string() +
           ": no such file or directory"},
  };
  const std::map<std::string, std::string> base = asMap(written());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy, so one case's change can't leak into the next.
    std::map<std::string, std::string> env = base;
    for (const auto& [name, value] : c.change) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    KiloDesktopShimConfig got;
    Status st = load(env, &got);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// The file must be a regular one with mode 0600, and its content must look like a token. Each step
// puts right what the step before broke, so that the next check is the one reached.
TEST_F(KiloDesktopShim, BrokerTokenFileRules) {
  KiloDesktopShimConfig got;
  const std::map<std::string, std::string> env = asMap(written());

  ::chmod(token_.c_str(), 0644);
  Status st = load(env, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "broker capability file must be a regular mode-0600 file");

  ::chmod(token_.c_str(), 0600);
  // The mode is correct again at this point, so the refusal can come only from the content.
  WriteFile(token_, "secret\n");
  st = load(env, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "broker capability is invalid");
  EXPECT_EQ(got.XDGData, xdgData()) << "the record is filled as far as the reader got";

  fs::remove(token_);
  // A directory with mode 0600 passes a test of the permission bits alone; it has to be refused
  // for not being a regular file.
  fs::create_directory(token_);
  ::chmod(token_.c_str(), 0600);
  st = load(env, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "broker capability file must be a regular mode-0600 file");
}

// Traces the list by hand: "fast" comes first as the default, then "fast" from the list, the blank
// and empty entries vanish, and " slow " and "\t\nwide\n" are trimmed. The scope is matched
// without regard to case or surrounding blanks.
TEST_F(KiloDesktopShim, BlankModelsAreSkippedAndScopeIsNormalised) {
  std::map<std::string, std::string> env = asMap(written());
  env["KESTROVA_KILO_DESKTOP_MODELS"] = R"(["fast", " ", "", " slow ", "\t\nwide\n"])";
  env["KESTROVA_KILO_DESKTOP_SCOPE"] = " LLM ";
  // This is not JSON, so a successful load shows that the arguments are not parsed in the LLM
  // scope.
  env["KESTROVA_KILO_DESKTOP_MCP_ARGS"] = "not read";
  KiloDesktopShimConfig got;
  ASSERT_OK(load(env, &got));
  EXPECT_EQ(got.Models, (std::vector<std::string>{"fast", "fast", "slow", "wide"}));
  // The variable still holds a command from the full launch; the scope makes the reader leave it
  // out.
  EXPECT_EQ(got.MCPCommand, "");
}

// The process environment of a sidecar start, as Kilo Desktop gives it.
class KiloDesktopShimRun : public KiloDesktopShim {
 protected:
  // Writes the record first, then installs it in the process environment and moves into the
  // workspace. Only the prefixed variables are taken over, so the other values the shim sets must
  // come from the shim itself.
  void SetUp() override {
    std::map<std::string, std::optional<std::string>> vars;
    for (const auto& [name, value] : asMap(written())) {
      if (name.starts_with("KESTROVA_KILO_DESKTOP_")) vars[name] = value;
    }
    // The extra variables each have an expected fate: the stray, the gateway key and KILO_DEBUG
    // must be dropped, the server password must pass, and the tree-sitter folder must be replaced.
    vars["KESTROVA_KILO_DESKTOP_STRAY"] = "x";
    vars["KESTROVA_RUN_GATEWAY_API_KEY"] = "gateway-secret";
    vars["KILO_SERVER_PASSWORD"] = "pw";
    vars["KILO_DEBUG"] = "1";
    vars["KILO_TREE_SITTER_WASM_DIR"] = "/elsewhere";
    vars["SHIM_RECORD"] = record_.string();
    // An empty home folder of its own keeps the user's real Kilo configuration from causing a
    // refusal.
    vars["HOME"] = home_.string();
    fs::create_directories(home_);
    env_.emplace(vars);
    // The current folder belongs to the whole process, so it is saved here and put back in
    // TearDown, before tmp_ is destroyed together with the workspace.
    old_cwd_ = fs::current_path();
    fs::current_path(workspace_);
    // Left in the data home so that a test can see the shim remove it before kilo starts.
    WriteFile(fs::path(xdgData()) / "kilo" / "auth.json", "{}");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  struct Exec {
    std::string path;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };
  // Runs the shim with exec recorded instead of done.
  KiloDesktopShimOutcome run(const std::vector<std::string>& args, std::optional<Exec>* exec,
                             std::string* err) {
    // The recorder returns a failure because a successful exec would not return at all. After a
    // recorded start the outcome is therefore that of a failed exec and says nothing about a real
    // one; tests look at *exec instead. If the shim refuses earlier, *exec stays empty.
    ScopedOverride rec(KiloDesktopShimExecSeam(),
                       [&](const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) -> Status {
                         *exec = Exec{path, argv, asMap(env)};
                         return lib::base::Fail("recorded");
                       });
    ::testing::internal::CaptureStderr();
    KiloDesktopShimOutcome out = MaybeRunKiloDesktopShim(args);
    *err = ::testing::internal::GetCapturedStderr();
    return out;
  }

  std::optional<ScopedEnv> env_;
  fs::path old_cwd_;
  fs::path home_ = tmp_.Path() / "home";
};

// Follows a good launch up to the exec call: arguments pass unchanged after the real binary's
// path, the launch description and the gateway key are gone, and the configuration files are
// already on disk.
TEST_F(KiloDesktopShimRun, BecomesTheRealKiloWithTheGovernedEnvironment) {
  std::optional<Exec> exec;
  std::string err;
  run({"run", "say hi", "--print-logs"}, &exec, &err);
  ASSERT_TRUE(exec.has_value()) << err;
  EXPECT_EQ(exec->path, real_.string());
  EXPECT_EQ(exec->argv,
            (std::vector<std::string>{real_.string(), "run", "say hi", "--print-logs"}));
  EXPECT_TRUE(namesWithPrefix(exec->env, "KESTROVA_KILO_DESKTOP_").empty());
  EXPECT_EQ(exec->env.count("KESTROVA_RUN_GATEWAY_API_KEY"), 0u);
  EXPECT_EQ(exec->env.count("KILO_DEBUG"), 0u);
  EXPECT_EQ(exec->env.at("KILO_SERVER_PASSWORD"), "pw");
  EXPECT_EQ(exec->env.at("KILO_TREE_SITTER_WASM_DIR"),
            (real_.parent_path() / "tree-sitter").string());
  EXPECT_EQ(exec->env.at("XDG_CONFIG_HOME"), xdgConfig());
  EXPECT_EQ(exec->env.at("KILO_CONFIG_CONTENT"),
            ReadFile(session_ / "xdg-config" / "kilo" / "kilo.json"));
  // The instructions were given without a newline; the file ends with one.
  EXPECT_EQ(ReadFile(session_ / "xdg-config" / "kestrova" / "kestrova-instructions.md"),
            "Stay in the workspace.\n");
  EXPECT_FALSE(fs::exists(fs::path(xdgData()) / "kilo" / "auth.json"));
}

// Covers both kinds of refusal: exit code 64 when the launch description is bad, and 1 when the
// description is good but the surroundings or the preparation are not. In both the shim reports
// the launch as handled, so the caller doesn't go on to the ordinary commands.
TEST_F(KiloDesktopShimRun, RefusalsNeverStartKilo) {
  struct Case {
    std::string name;
    std::function<void()> change;
    int code;
    // The expected start of the message, since some messages go on with a path. Empty stands for
    // the project configuration message, which is filled in at the check; comparing with an empty
    // prefix would accept anything.
    std::string err;
  };
  // The changes act on the live environment and on real files, so each must be undone at the end
  // of the loop body.
  const std::vector<Case> cases = {
      {"bin outside the bundle", [&] { env_->Set("KESTROVA_KILO_DESKTOP_BIN", "/usr/bin/kilo"); },
       64,
       "kestrova: invalid Kilo Desktop shim bootstrap: bundled Kilo target is missing or "
       "invalid\n"},
      {"readable token", [&] { ::chmod(token_.c_str(), 0644); }, 64,
       "kestrova: invalid Kilo Desktop shim bootstrap: broker capability file must be a regular "
       "mode-0600 file\n"},
      {"Kilo configuration in the home folder",
       [&] { WriteFile(home_ / run::kiloHomeConfigPaths().front(), "{}"); }, 1,
       "kestrova: Kilo home folder configuration "},
      {"project configuration in the current folder",
       [&] { WriteFile(workspace_ / run::kiloProjectConfigPaths().front(), "{}"); }, 1, ""},
      {"configuration home outside the session",
       [&] { env_->Set("KESTROVA_KILO_DESKTOP_XDG_CONFIG", (tmp_.Path() / "cfg").string()); }, 1,
       "kestrova: prepare Kilo Desktop sidecar: refusing to write Kilo configuration: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::optional<Exec> exec;
    std::string err;
    KiloDesktopShimOutcome out = run({"run"}, &exec, &err);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_FALSE(exec.has_value());
    EXPECT_TRUE(err.starts_with(c.err.empty() ? "kestrova: Kilo project configuration " : c.err))
        << err;
    // Undo for the next case.
    env_->Set("KESTROVA_KILO_DESKTOP_BIN", real_.string());
    // All undo steps run after each case, whichever one it was; removing a file or folder that
    // isn't there does no harm.
    env_->Set("KESTROVA_KILO_DESKTOP_XDG_CONFIG", xdgConfig());
    ::chmod(token_.c_str(), 0600);
    fs::remove_all(workspace_ / fs::path(run::kiloProjectConfigPaths().front()).parent_path());
    fs::remove(home_ / run::kiloHomeConfigPaths().front());
  }
  // The refusal must come before anything is created in the folder outside the session.
  EXPECT_FALSE(fs::exists(tmp_.Path() / "cfg"));
}

// An empty variable counts as not being a sidecar start: the shim reports nothing handled and
// prints nothing, even though the rest of the record is present.
TEST_F(KiloDesktopShimRun, EmptyBinIsOrdinaryKestrova) {
  env_->Set("KESTROVA_KILO_DESKTOP_BIN", "");
  std::optional<Exec> exec;
  std::string err;
  EXPECT_FALSE(run({"run"}, &exec, &err).handled);
  EXPECT_FALSE(exec.has_value());
  EXPECT_EQ(err, "");
}

// The real process replacement: a child becomes the recording `kilo`.
TEST_F(KiloDesktopShimRun, ExecReplacesTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // On success this call doesn't return, because the child has become the script. If it does
    // return, _exit skips the test framework's and the fixture's cleanup, which belong to the
    // parent. The codes tell the cases apart: 99 for not handled, 164 for a bad description (100 +
    // 64), and 0 only from the script.
    KiloDesktopShimOutcome out = MaybeRunKiloDesktopShim({"run", "say hi"});
    ::_exit(out.handled ? 100 + out.exit_code : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(record_ / "argv"), real_.string() + "\nrun\nsay hi\n");
  // The new program must start in the folder the shim was started in.
  EXPECT_EQ(ReadFile(record_ / "cwd"), workspace_.string() + "\n");
  const std::string env = ReadFile(record_ / "env");
  EXPECT_NE(env.find("KILO_SERVER_PASSWORD=pw\n"), std::string::npos);
  EXPECT_EQ(env.find("KESTROVA_KILO_DESKTOP_"), std::string::npos) << env;
  EXPECT_EQ(env.find("gateway-secret"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::cli::kilo
