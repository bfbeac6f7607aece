// The built `kestrova serve` against the fake platform, as an agent runs it:
// initialize over standard input and output, the degraded gateway before
// any sign-in, the ways it ends (end of input, SIGTERM, the parent's exit)
// with the providers stopped and no child left behind, the client secret
// out of the commands' reach, and Claude Code's own MCP check
// (`claude mcp list`).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/json/json.h"
#include "lib/proc/run.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli::serve {

namespace json = ::kestrova::lib::json;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json::Value;

const fs::path kBinary = fs::path(KESTROVA_BINARY_DIR) / "cmd" / "kestrova" / "kestrova";
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules";

// Reads what a descriptor gives until `done` says enough, the descriptor
// ends or `limit` passes (the bound of a broken run, never an assertion).
bool readUntil(int fd, std::string& acc, const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(acc)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return done(acc);
    acc.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// `kestrova serve` with its standard input, output and error on pipes. With
// `via_parent`, a shell starts it and stays its parent until killed.
class ServeChild {
 public:
  ServeChild(const std::map<std::string, std::string>& env, std::vector<std::string> args,
             bool via_parent = false) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv;
    if (via_parent) {
      std::string cmd = "exec 3<&0; \"$0\"";
      for (size_t i = 0; i < args.size(); ++i) cmd += fmt::format(" \"${}\"", i + 1);
      cmd += " <&3 & echo \"$!\" >&2; exec 3<&-; wait";
      argv = {"/bin/sh", "-c", cmd, kBinary.string()};
    } else {
      argv = {kBinary.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (via_parent && pid_ > 0) {
      parent_ = pid_;
      readUntil(err_, err_text_, [](const std::string& s) { return s.find('\n') != s.npos; });
      pid_ = std::stoi(err_text_.substr(0, err_text_.find('\n')));
      err_text_.erase(0, err_text_.find('\n') + 1);
    }
  }
  ~ServeChild() {
    for (pid_t p : {pid_, parent_}) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  pid_t pid() const { return pid_; }
  pid_t parent() const { return parent_; }

  void Send(const Json& msg) {
    std::string line = msg.dump() + "\n";
    (void)!::write(in_, line.data(), line.size());
  }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  // The answer with this id.
  Json Answer(int64_t id) {
    Json found;
    readUntil(out_, out_text_, [&](const std::string& s) {
      size_t start = 0;
      for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        Json m = Json::parse(s.substr(start, nl - start), nullptr, false);
        if (m.is_object() && m.contains("id") && m["id"] == id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitForErr(const std::string& want) {
    return readUntil(err_, err_text_, [&](const std::string& s) { return s.find(want) != s.npos; });
  }
  // Reads standard error to its end (every writer gone) and reaps the child.
  int Finish() {
    readUntil(
        err_, err_text_, [](const std::string&) { return false; }, 90s);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  const std::string& Err() const { return err_text_; }

  static Json Initialize(int64_t id = 1) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "e2e-client"}, {"version", "1"}}}}}};
  }

 private:
  pid_t pid_ = -1;
  pid_t parent_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// Every process whose parent is `pid`.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.insert(std::stoi(name));
  }
  return out;
}

// Whether `pid` is a process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A `sleep` process below `pid`, waited for up to five seconds; -1 if none.
pid_t sleepingBelow(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : childrenOf(p)) {
        std::ifstream comm(fmt::format("/proc/{}/comm", c));
        std::string name;
        std::getline(comm, name);
        if (name == "sleep") return c;
        todo.push_back(c);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// `command` through the gateway's shell as call `id`, with its own
// time-out where `timeout_seconds` is above 0.
void SendShellCall(ServeChild& serve, int64_t id, const std::string& command,
                   int timeout_seconds = 0) {
  Json args = {{"command", command}};
  if (timeout_seconds > 0) args["timeout_seconds"] = timeout_seconds;
  Json call = {{"slug", "shell"}, {"tool", "shell_exec"}, {"args", args}};
  Json params = {{"name", "execute_tool"}, {"arguments", call}};
  serve.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
}

class ServeE2E : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    // Orphans of the gateway come to this process, so none can hide.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A gateway that ended early must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    PlatformSuite::SetUp();
    if (HasFatalFailure()) return;
    env_ = Platform().Environment();
    env_["HOME"] = (tmp_.Path() / "home").string();
    env_["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(tmp_.Path() / "home");
  }

  lib::proc::RunResult Kestrova(std::vector<std::string> args) {
    lib::proc::Command cmd{.path = kBinary.string(), .args = {"kestrova"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 90s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : lib::proc::RunResult{};
  }

  // Signed in with client credentials and synced, with the shell provider
  // installed for the organisation.
  void SignInAndSync() {
    Json state = State();
    Json servers = state["orgs"]["acme"]["servers"];
    lib::proc::Command manifest{
        .path = "/usr/bin/python3",
        .args = {
            "python3",
            (fs::path(KESTROVA_SOURCE_DIR) / "test" / "platform" / "embedded_server.py").string(),
            kBinary.string(), "shell"}};
    for (auto& [k, v] : env_) manifest.env.push_back(k + "=" + v);
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 60s);
    auto shell = lib::proc::Run(ctx, manifest);
    cancel();
    ASSERT_TRUE(shell.has_value() && shell->state.ExitCode() == 0)
        << (shell ? shell->err.data : shell.error().Message());
    servers.push_back(Json::parse(shell->out.data));
    ASSERT_TRUE(PatchState(Json{{"orgs", {{"acme", {{"servers", servers}}}}}}.dump()).has_value());
    auto login = Kestrova(
        {"auth", "login", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
    ASSERT_EQ(login.state.ExitCode(), 0) << login.err.data;
    ASSERT_TRUE(
        fs::exists(tmp_.Path() / "home" / ".kestrova" / "cache" / "kestrova-local" / "config.json"))
        << login.out.data << login.err.data;
  }

  lib::testing::TempDir tmp_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServeE2E, InitializeThenEndOfInputExitsZero) {
  SignInAndSync();
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  Json init = serve.Answer(1);
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  serve.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  Json list = serve.Answer(2);
  std::vector<std::string> names;
  for (const Json& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("execute_tool"));
  serve.CloseInput();
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_THAT(serve.Err(), Not(HasSubstr("[shutdown] provider cleanup")));
}

// The MCP SDK's own client over stdio: the server it names, the tools it
// lists and a governed shell call.
TEST_F(ServeE2E, SdkClientInitializesListsAndCalls) {
  SignInAndSync();
  const std::string script = R"JS(
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
const transport = new StdioClientTransport({ command: process.argv[1], args: ['serve'],
                                             env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'sdk-e2e', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const call = await client.callTool({ name: 'execute_tool', arguments: {
  slug: 'shell', tool: 'shell_exec', args: { command: 'echo sdk-$((6*7))' } } });
console.log(JSON.stringify({ server: client.getServerVersion(), tools: tools.map((t) => t.name),
                             call }));
await client.close();
)JS";
  lib::proc::Command cmd{
      .path = "/usr/bin/env",
      .args = {"env", "node", "--input-type=module", "-e", script, kBinary.string()}};
  for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
  cmd.dir = kPeers.parent_path().string();
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 90s);
  auto r = lib::proc::Run(ctx, cmd);
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->state.ExitCode(), 0) << r->err.data;
  Json got = Json::parse(r->out.data, nullptr, false);
  EXPECT_EQ(got["server"]["name"], "Kestrova Gateway") << r->out.data;
  EXPECT_THAT(got["tools"], ::testing::Contains("execute_tool"));
  EXPECT_THAT(got["call"].dump(), HasSubstr("sdk-42")) << r->err.data;
}

// Never signed in: the degraded gateway serves and offers authenticate.
TEST_F(ServeE2E, NotSignedInOffersAuthenticate) {
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  EXPECT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  serve.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  Json list = serve.Answer(2);
  std::vector<std::string> names;
  for (const Json& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("authenticate")) << list.dump();
  serve.CloseInput();
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_THAT(serve.Err(),
              HasSubstr("[serve] starting in degraded mode (authentication required)"));
}

// SIGTERM in the middle of a shell command: the gateway says so, ends 0,
// and the command's process does not outlive it.
TEST_F(ServeE2E, SigtermEndsACallInFlightAndLeavesNoChild) {
  SignInAndSync();
  // The fake platform is this process's child too.
  const std::set<pid_t> before = childrenOf(::getpid());
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  SendShellCall(serve, 2, "sleep 300", 600);
  // The command runs once a process below the gateway sleeps.
  ASSERT_GT(sleepingBelow(serve.pid()), 0) << serve.Answer(2).dump() << serve.Err();
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_THAT(serve.Err(), HasSubstr("Shutting down...\n"));
  // Anything the gateway left running is now this process's child.
  EXPECT_EQ(childrenOf(::getpid()), before);
}

// The agent closing its end in the middle of a long shell command: the call
// is cancelled as on SIGTERM, the gateway ends 0 and the command's process
// is gone, well before the command's own time-out.
TEST_F(ServeE2E, EndOfInputEndsACallInFlightAndItsProcess) {
  SignInAndSync();
  const std::set<pid_t> before = childrenOf(::getpid());
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  SendShellCall(serve, 2, "echo hi; sleep 600", 600);
  const pid_t sleep_pid = sleepingBelow(serve.pid());
  ASSERT_GT(sleep_pid, 0) << serve.Answer(2).dump() << serve.Err();
  serve.CloseInput();
  // The bound of a broken run, far below the command's 600 s.
  for (int i = 0; i < 900 && running(sleep_pid); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(running(sleep_pid)) << serve.Err();
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_EQ(childrenOf(::getpid()), before);
}

// A command that detaches from its call ends with the call: it ran in the
// call's own process table, which goes when the command's shell exits.
TEST_F(ServeE2E, WhatACommandDetachedEndsWithItsCall) {
  SignInAndSync();
  const std::set<pid_t> before = childrenOf(::getpid());
  const fs::path mark = tmp_.Path() / "detached-ran";
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const std::string command =
      fmt::format("setsid -f sh -c 'sleep 3; touch {}'; echo detached-$((6*7))", mark.string());
  SendShellCall(serve, 2, command);
  Json answer = serve.Answer(2);
  ASSERT_FALSE(answer["result"].value("isError", false)) << answer.dump() << serve.Err();
  ASSERT_THAT(answer.dump(), HasSubstr("detached-42"));
  // Past the detached command's own sleep, with the gateway still serving:
  // it never got to its second step.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(mark)) << serve.Err();
  serve.CloseInput();
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_EQ(childrenOf(::getpid()), before) << "nothing came to this process";
}

TEST_F(ServeE2E, ParentExitIsNoticedAndEndsZero) {
  SignInAndSync();
  const std::set<pid_t> before = childrenOf(::getpid());
  ServeChild serve(env_, {"serve"}, /*via_parent=*/true);
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  ASSERT_EQ(::kill(serve.parent(), SIGKILL), 0);
  ::waitpid(serve.parent(), nullptr, 0);
  // Orphaned, the gateway is now this process's child (subreaper).
  int st = serve.Finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << serve.Err();
  EXPECT_THAT(serve.Err(), HasSubstr("Parent process exited, shutting down...\n"));
  EXPECT_EQ(childrenOf(::getpid()), before);
}

// A shell command through the gateway, asked again while the warming
// gateway answers that it is still starting; the whole answer as text.
std::string shellThroughGateway(ServeChild& serve, int64_t& id, const std::string& command) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    SendShellCall(serve, ++id, command);
    text = serve.Answer(id).dump();
    if (text.find("warming") == std::string::npos) return text;
    std::this_thread::sleep_for(100ms);
  }
  return text;
}

// The client credentials `serve` signs in with, from its environment or its
// command line, are out of reach of the commands the agent runs: not in
// their environment, and not in the gateway's own command line.
TEST_F(ServeE2E, ClientSecretFromTheEnvironmentNeverReachesACommand) {
  SignInAndSync();
  const std::map<std::string, std::map<std::string, std::string>> modes = {
      {"not governed", {}},
      {"governed, inherit",
       {{"KESTROVA_GOVERNED_RUN", "1"}, {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "inherit"}}},
  };
  for (const auto& [mode, vars] : modes) {
    SCOPED_TRACE(mode);
    std::map<std::string, std::string> env = env_;
    env.insert(vars.begin(), vars.end());
    env["KESTROVA_CLIENT_ID"] = "acme-m2m";
    env["KESTROVA_CLIENT_SECRET"] = "acme-m2m-secret";
    ServeChild serve(env, {"serve"});
    serve.Send(ServeChild::Initialize());
    ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
    serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    int64_t id = 1;
    const std::string got = shellThroughGateway(serve, id, "env");
    // The command ran and printed its environment.
    ASSERT_THAT(got, HasSubstr("HOME=")) << serve.Err();
    EXPECT_THAT(got, Not(HasSubstr("acme-m2m-secret")));
    EXPECT_THAT(got, Not(HasSubstr("KESTROVA_CLIENT_ID")));
    EXPECT_THAT(got, Not(HasSubstr("KESTROVA_CLIENT_SECRET")));
    // Nor from the gateway's own environment block, which any process of
    // the user may read.
    const std::string block = shellThroughGateway(
        serve, id,
        fmt::format("tr '\\0' ' ' </proc/{}/environ; echo; echo ran-$((6*7))", serve.pid()));
    ASSERT_THAT(block, HasSubstr("ran-42")) << serve.Err();
    EXPECT_THAT(block, Not(HasSubstr("acme-m2m-secret")));
  }
}

TEST_F(ServeE2E, ClientSecretOnTheCommandLineIsBlanked) {
  SignInAndSync();
  ServeChild serve(env_,
                   {"serve", "--client-id", "acme-m2m", "--client-secret", "acme-m2m-secret"});
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  std::ifstream in(fmt::format("/proc/{}/cmdline", serve.pid()));
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_THAT(cmdline, HasSubstr(" serve --client-id acme-m2m --client-secret xxxxxxxxxxxxxxx"));
  EXPECT_THAT(cmdline, Not(HasSubstr("acme-m2m-secret")));
  // What a command of the agent reads of its gateway's command line, and
  // the sign-in still used the secret as given.
  int64_t id = 1;
  const std::string got = shellThroughGateway(
      serve, id,
      fmt::format("tr '\\0' ' ' </proc/{}/cmdline; echo; echo ran-$((6*7))", serve.pid()));
  ASSERT_THAT(got, HasSubstr("ran-42")) << serve.Err();
  // Commands run in a process table of their own: the gateway's is not in it.
  EXPECT_THAT(got, Not(HasSubstr("--client-id acme-m2m")));
  EXPECT_THAT(got, Not(HasSubstr("acme-m2m-secret")));
}

// With the shell allowed by policy, the kernel's guard stops what a command
// would do to the gateway's own state and to ssh's configuration, and
// ordinary work in the command's folder goes on.
TEST_F(ServeE2E, TheKernelGuardsWhatAShellCommandTouches) {
  SignInAndSync();
  const fs::path home = tmp_.Path() / "home";
  fs::create_directories(home / ".ssh");
  lib::testing::WriteFile(home / ".ssh" / "config", "Host work\n");
  lib::testing::WriteFile(home / ".kestrova" / "config.toml", "# mine\n");
  ASSERT_TRUE(fs::exists(home / ".kestrova" / ".key")) << "signed in, the key is sealed here";
  ServeChild serve(env_, {"serve"});
  serve.Send(ServeChild::Initialize());
  ASSERT_EQ(serve.Answer(1)["result"]["serverInfo"]["name"], "Kestrova Gateway") << serve.Err();
  serve.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  int64_t id = 1;
  struct Case {
    const char* command;
    bool works;
  };
  const Case cases[] = {
      {"echo x > ~/.kestrova/config.toml", false},
      {"cat ~/.kestrova/.key", false},
      {"echo x >> ~/.ssh/config", false},
      {"echo x > ./notes.txt", true},
  };
  for (const Case& c : cases) {
    // Each answer shows the command ran (done-25) and whether it did its work (did-42).
    const std::string got = shellThroughGateway(
        serve, id, fmt::format("{} && echo did-$((6*7)); echo done-$((5*5))", c.command));
    ASSERT_THAT(got, HasSubstr("done-25")) << c.command << "\n" << got << serve.Err();
    EXPECT_EQ(got.find("did-42") != std::string::npos, c.works) << c.command << "\n" << got;
  }
  EXPECT_EQ(lib::testing::ReadFile(home / ".kestrova" / "config.toml"), "# mine\n");
  EXPECT_EQ(lib::testing::ReadFile(home / ".ssh" / "config"), "Host work\n");
  EXPECT_EQ(lib::testing::ReadFile(home / "notes.txt"), "x\n");
}

// Claude Code's own MCP check starts the gateway and finds it connected.
TEST_F(ServeE2E, ClaudeCodeListsTheGatewayConnected) {
  SignInAndSync();
  const fs::path cfg = tmp_.Path() / "claude";
  fs::create_directories(cfg);
  env_["CLAUDE_CONFIG_DIR"] = cfg.string();
  Json entry = {{"type", "stdio"}, {"command", kBinary.string()}, {"args", {"serve"}}};
  auto run = [&](std::vector<std::string> args) {
    lib::proc::Command cmd{.path = (kPeers / ".bin" / "claude").string(), .args = {"claude"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    cmd.dir = tmp_.Path().string();
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), 120s);
    auto r = lib::proc::Run(ctx, cmd);
    cancel();
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : lib::proc::RunResult{};
  };
  auto add = run({"mcp", "add-json", "kestrova", entry.dump()});
  ASSERT_EQ(add.state.ExitCode(), 0) << add.out.data << add.err.data;
  auto list = run({"mcp", "list"});
  EXPECT_EQ(list.state.ExitCode(), 0) << list.err.data;
  EXPECT_THAT(list.out.data,
              HasSubstr("kestrova: " + kBinary.string() + " serve - \u2714 Connected"))
      << list.out.data << list.err.data;
}

}  // namespace
}  // namespace kestrova::cli::serve
