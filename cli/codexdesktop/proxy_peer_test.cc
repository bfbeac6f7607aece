// The proxy as the application meets it: the built program behind a link
// named "codex", started with the environment the launcher writes, in front
// of the real Codex CLI 0.169.1 in a stand-in ChatGPT.app, with the
// everything server from npm as the pinned MCP server. The stand-in
// application uses Codex Desktop's three argument forms (plus -c pairs of its
// own), plays scripted lines and records what comes back.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/bootstrap.h"
#include "internal/clientcaps/clientcaps.h"
#include "internal/codexrun/codexrun.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/env.h"
#include "lib/base/utf8.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
namespace caps = ::kestrova::runtimecaps;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds the real CLI and the MCP server; SetUp asserts that the CLI's script is present.
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test/peers/node_modules";
const fs::path kProgram = fs::path(KESTROVA_BINARY_DIR) / "cmd/kestrova/kestrova";
// A reply that never comes fails the test instead of hanging it.
constexpr int kReplyWaitMs = 120'000;
// SetUp writes this to the token file. The credential test looks for its prefix in a command's
// output and for the whole value in the app-server's environment.
constexpr char kToken[] = "kvbr_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The app-server form as the application sends it; the startup-configuration test appends its own
// flags to the same list.
const std::vector<std::string> kLead = {"-c", "features.code_mode_host=true", "app-server",
                                        "--analytics-default-enabled"};
// What the application adds of its own; the proxy drops it.
const std::vector<std::string> kOwnPairs = {"-c", "model=\"gpt-evil\"", "-c",
                                            "model_provider=\"openai\""};

// One start of the link by the stand-in application.
class AppRun {
 public:
  AppRun(const std::string& link, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
    lib::proc::Command cmd{.path = link,
                           .args = {link},
                           .env = env,
                           .std_in = lib::proc::Stdio::Pipe(),
                           .std_out = lib::proc::Stdio::Pipe(),
                           .std_err = lib::proc::Stdio::Pipe()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto p = lib::proc::Process::Start(cmd);
    // The message is evaluated only when the expectation fails, so error() is not touched after a
    // good start. A failed start leaves proc_ null and no thread running.
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (p) proc_ = std::move(*p);
    if (proc_) {
      // Standard error is drained on its own thread. If a test waited on standard output alone, a
      // proxy blocked on a full error pipe would never send the awaited reply.
      err_thread_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(proc_->Stderr().Get(), buf, sizeof buf)) > 0) {
          std::lock_guard lock(mu_);
          err_.append(buf, static_cast<size_t>(n));
        }
      });
    }
  }
  // Ends a run that a test left before Finish: the kill comes first so that the error thread can
  // reach the end of its pipe and be joined. After Finish proc_ is null and the thread is already
  // joined.
  ~AppRun() {
    if (proc_) {
      (void)proc_->SignalTree(SIGKILL);
      proc_->Wait();
    }
    if (err_thread_.joinable()) err_thread_.join();
  }

  void SendLine(const std::string& line) {
    std::string data = line + "\n";
    // The line has to go out in one write, and a short write counts as a failure. The assertion
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(::write(proc_->Stdin().Get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  void Send(const Json& msg) { SendLine(msg.dump()); }
  // Closing the pipe is how the application ends its input: the proxy reads zero bytes, and its
  // relay ends with success.
  void CloseInput() { proc_->Stdin().Reset(); }

  // Every line up to the answer to `id`; each must be one JSON object.
  Json Answer(const Json& id) {
    for (;;) {
      std::optional<std::string> line = NextLine();
      if (!line) {
        ADD_FAILURE() << "no answer to " << id.dump();
        return Json();
      }
      // Parsed without exceptions: malformed text gives a discarded value, which is_object
      // rejects, and the loop goes on to the next line.
      Json msg = Json::parse(*line, nullptr, false);
      EXPECT_TRUE(msg.is_object()) << "not one JSON object: " << *line;
      received_.push_back(msg);
      // A message with both an id and a method is a request from the server, whose ids may
      // coincide with ours, so it is not taken as the answer.
      if (msg.is_object() && msg.contains("id") && !msg.contains("method") && msg["id"] == id) {
        return msg;
      }
    }
  }
  // The rest of the output once the proxy has ended, and its exit code.
  int Finish(std::string* rest = nullptr) {
    // Output is read before the wait, so a proxy with much left to print does not block on a full
    // pipe while we wait for its exit.
    std::string tail;
    while (auto line = NextLine()) tail += *line + "\n";
    // Adds what followed the last line feed, so an unfinished line shows up in `rest` as well.
    tail += buf_;
    if (rest) *rest = tail;
    lib::proc::ProcessState st = proc_->Wait();
    // Joined before proc_ is released, because the thread reads through it. From here on Err
    // returns the complete text.
    if (err_thread_.joinable()) err_thread_.join();
    proc_.reset();
    // An end by signal is given as 128 plus its number, so SIGKILL, 9, gives 137 and cannot be
    // taken for the proxy's own 0, 1 or 64.
    return st.Exited() ? st.ExitCode() : 128 + st.TermSignal();
  }
  // Before Finish this is only what has arrived so far, which is enough for a failure message but
  // not for an exact comparison.
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Needs a running process, as do sending and closing the input: Finish clears proc_, so these
  // calls belong before it.
  pid_t Pid() const { return proc_->Pid(); }

 private:
  // The end of the output, a read error and an expired wait all give nullopt. A piece without a
  // line feed stays in buf_, where Finish picks it up.
  std::optional<std::string> NextLine() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{.fd = proc_->Stdout().Get(), .events = POLLIN, .revents = 0};
      // The limit of 120 seconds applies to each wait for more bytes, not to the whole line.
      if (::poll(&p, 1, kReplyWaitMs) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<lib::proc::Process> proc_;
  std::string buf_;
  std::vector<Json> received_;
  std::mutex mu_;
  std::string err_;  // guarded by mu_
  std::thread err_thread_;
};

// A launch as the launcher leaves it: the stand-in bundle under the test
// root, the runtime folder with the link, the broker capability and a Codex
// home, and the application's environment from the writer.
class ProxyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    auto node = lib::proc::LookPath("node");
    ASSERT_TRUE(node.has_value());
    node_ = *node;
    root_ = tmp_.Path() / "root";
    rt_ = tmp_.Path() / "kvcd-rt";
    ws_ = tmp_.Path() / "ws";
    home_ = tmp_.Path() / "home";
    target_ = root_ /
              "Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/"
              "Contents/MacOS/codex";
    for (const fs::path& d : {rt_ / "codex-home", rt_ / "proxy", rt_ / "empty-plugin-resources",
                              ws_, home_, target_.parent_path()}) {
      fs::create_directories(d);
    }
    const fs::path js = kPeers / "codex-0169/bin/codex.js";
    ASSERT_TRUE(fs::exists(js)) << js;
    // The exec replaces the shell, so no extra process stands between the proxy and node. The
    // paths stand in single quotes and must not contain one themselves.
    lib::testing::WriteFile(target_,
                            "#!/bin/sh\nexec '" + node_ + "' '" + js.string() + "' \"$@\"\n");
    fs::permissions(target_, fs::perms::owner_all);
    // The link has to be called codex, as the proxy takes over only under that base name.
    fs::create_symlink(kProgram, rt_ / "proxy/codex");
    lib::testing::WriteFile(rt_ / "broker-token", std::string(kToken) + "\n");
    fs::permissions(rt_ / "broker-token", fs::perms::owner_read | fs::perms::owner_write);
    caps_ = caps::GuardedDevelopment();
    caps_.Environment = caps::kInherit;
    // Quotes, a backslash and control characters have to survive the way through the pinned
    // configuration; the app-server test compares the resulting instructions byte for byte.
    caps_.AdditionalInstructions = "Quote \" back\\slash\ttab bel\a vt\v esc\x1b del\x7f end";
    WriteConfig();
  }
  // The launch's own configuration in the Codex home, which defines the
  // permission profile the pins name; its model is not the session's.
  void WriteConfig() {
    // The file names gpt-5.4 while AppEnv names gpt-5.5, so an answer of gpt-5.5 shows that the
    // pin won. The file is built from caps_, so a test that changes caps_ has to write it again.
    lib::testing::WriteFile(
        rt_ / "codex-home/config.toml",
        codexrun::RuntimeCodexConfig({.Executable = "/bin/false",
                                      .Workspace = ws_.string(),
                                      .ServeArgs = {"serve"},
                                      .ProviderBaseURL = "http://127.0.0.1:9/v1",
                                      .Model = "gpt-5.4",
                                      .Capabilities = caps_,
                                      .RuntimeDir = rt_.string()}));
  }

  // The writer's environment over a host environment holding a scope "mcp"
  // of the user's own, which a scope "both" launch must not inherit.
  std::vector<std::string> AppEnv() {
    // HOME points into the test's own folder, which is where GuardLog looks for the log. The host
    // token is there so that its value would show if it were passed on.
    const std::vector<std::string> host = {
        "PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin",
        "HOME=" + home_.string(),
        "KESTROVA_TEST_ROOT=" + root_.string(),
        "KESTROVA_CODEX_DESKTOP_SCOPE=mcp",
        "KESTROVA_RUN_BROKER_TOKEN=host-secret",
        "CODEX_APP_SERVER_WS_URL=ws://127.0.0.1:9"};
    // Holds until this function returns, so the environment below is built over the list above and
    // not over the test process's own variables.
    lib::base::ScopedOverride<lib::base::EnvironFunc> env(
        lib::base::EnvironSeam(), lib::base::EnvironFunc([host] { return host; }));
    const std::string everything =
        (kPeers / "@modelcontextprotocol/server-everything/dist/index.js").string();
    // AllowedModels has two names; with the session's own gpt-5.5 that makes the three which the
    // app-server test expects in the list and in the log.
    CodexDesktopEnv out = CodexDesktopEnvironment({
        .CodexHome = (rt_ / "codex-home").string(),
        .CLILink = (rt_ / "proxy/codex").string(),
        .Target = target_.string(),
        .BrokerBase = "http://127.0.0.1:9/v1",
        .Capabilities = caps_,
        .Model = "gpt-5.5",
        .AllowedModels = std::vector<std::string>{"gpt-5.6-sol", "kestrova-fast"},
        .Workspace = ws_.string(),
        .MCPCommand = node_,
        .MCPArgsJSON = Json::array({everything, "stdio"}).dump(),
        .BrokerTokenFile = (rt_ / "broker-token").string(),
        .PluginResources = (rt_ / "empty-plugin-resources").string(),
    });
    // The alias is also among the allowed models, and the model list is expected to show it under
    // that name.
    SetCodexDesktopEnv(out, "KESTROVA_CODEX_DESKTOP_MODEL_ROUTES",
                       R"([{"alias":"kestrova-fast","upstream_model":"gpt-5.5"}])");
    return out;
  }
  std::unique_ptr<AppRun> Run(const std::vector<std::string>& args,
                              std::optional<std::vector<std::string>> env = std::nullopt) {
    // The environment is built anew for each start unless a test passes an altered one, so a
    // change to caps_ before Run takes effect.
    return std::make_unique<AppRun>((rt_ / "proxy/codex").string(), args, env ? *env : AppEnv());
  }
  static std::vector<std::string> Concat(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::vector<std::string> GuardLog() const {
    std::vector<std::string> lines;
    // A log that does not exist reads as no lines, which is how a test sees that nothing was
    // logged.
    std::ifstream in(home_ / "Library/Logs/Kestrova/codex-desktop-guard.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static int Count(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    // Counts lines and not occurrences: a line that holds the text twice adds 1.
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  // Processes of ours that carry this launch's Codex home: the app-server and
  // what it started.
  std::vector<pid_t> LaunchProcesses() const {
    std::vector<pid_t> out;
    const std::string needle = "CODEX_HOME=" + (rt_ / "codex-home").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only entries made up of digits alone are processes, and this test also makes the later
      // stoi valid.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      // A process that has ended since the listing, or whose environment may not be read, gives an
      // empty text and so no match.
      std::string env((std::istreambuf_iterator<char>(in)), {});
      if (env.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }
  // The answer's JSON after an initialize handshake.
  void Initialize(AppRun& app) {
    app.Send(
        Json{{"id", "init"},
             {"method", "initialize"},
             {"params",
              {{"clientInfo", {{"name", "codex_desktop"}, {"title", "Codex"}, {"version", "1"}}},
               {"capabilities", {{"experimentalApi", true}}}}}});
    Json init = app.Answer("init");
    // A failed assertion returns from this helper only, so the calling test still runs its next
    // step.
    ASSERT_TRUE(init.contains("result")) << init.dump() << app.Err();
    app.Send(Json{{"method", "initialized"}});
  }

  lib::testing::TempDir tmp_;
  fs::path root_, rt_, ws_, home_, target_;
  std::string node_;
  caps::RuntimeCapabilities caps_;
};

TEST_F(ProxyPeer, VersionProbeAndRefusals) {
  auto version = Run({"--version"});
  std::string out;
  EXPECT_EQ(version->Finish(&out), 0);
  // The probe hands its standard output to the real CLI, so an exact match shows that the proxy
  // adds nothing of its own.
  EXPECT_EQ(out, "codex-cli 0.169.1\n");

  // The invocation is checked first, then the bootstrap.
  std::vector<std::string> no_token = AppEnv();
  // The same faulty environment is used twice. With a bad argument list the invocation error is
  // expected, and with a good one the bootstrap error, which shows the order of the two checks.
  SetCodexDesktopEnv(no_token, "KESTROVA_CODEX_DESKTOP_BROKER_TOKEN_FILE", "");
  auto refused = Run({"--version", "--help"}, no_token);
  EXPECT_EQ(refused->Finish(), 64);
  EXPECT_EQ(refused->Err(), "kestrova: rejected unsupported Codex Desktop CLI invocation\n");
  auto bad = Run({"--version"}, no_token);
  EXPECT_EQ(bad->Finish(), 64);
  EXPECT_EQ(bad->Err(),
            "kestrova: invalid Codex Desktop proxy bootstrap: broker capability path is missing\n");
  std::vector<std::string> bytes = AppEnv();
  // The byte 0xff occurs nowhere in valid UTF-8, so this value is refused although the rest of the
  // path is good.
  SetCodexDesktopEnv(bytes, "KESTROVA_CODEX_DESKTOP_WORKSPACE", ws_.string() + "\xff");
  auto utf8 = Run(Concat(kLead, kOwnPairs), bytes);
  EXPECT_EQ(utf8->Finish(), 64);
  EXPECT_EQ(utf8->Err(),
            "kestrova: invalid Codex Desktop proxy bootstrap: bootstrap value "
            "KESTROVA_CODEX_DESKTOP_WORKSPACE is not valid UTF-8\n");
  // None of the starts above gets as far as opening the log: the refusals and the version probe
  // return before it.
  EXPECT_TRUE(GuardLog().empty());
}

TEST_F(ProxyPeer, StartupConfigPassesTheRealAnswer) {
  auto app = Run(Concat(Concat(kLead, {"--print-startup-config", "--startup-client-info",
                                       R"({"name":"codex_desktop","version":"1"})"}),
                        kOwnPairs));
  std::string out;
  const int code = app->Finish(&out);
  EXPECT_EQ(code, 0) << app->Err();
  Json config = Json::parse(out, nullptr, false);
  // Only the shape is checked, as the content comes from the real CLI. Any extra line on standard
  // output would already make the parse fail.
  EXPECT_TRUE(config.is_object()) << out;
  std::vector<std::string> log = GuardLog();
  EXPECT_EQ(Count(log, "kestrova: startup config read pid="), 1);
  // The arguments hold no --startup-sign-out, hence false. The target follows directly in the same
  // record, so one search covers both fields.
  EXPECT_EQ(Count(log, "sign_out=false target=\"" + target_.string() + "\""), 1);
  // This form writes its own record and returns before the guard log and the catalogue step, so
  // neither of their records may appear.
  EXPECT_EQ(Count(log, "guard started"), 0);
  EXPECT_EQ(Count(log, "direct-tool model catalog"), 0);
}

TEST_F(ProxyPeer, AppServerBehindTheGuard) {
  // The application's own pairs ask for another model and provider; the configuration read below
  // shows whether they had any effect.
  auto app = Run(Concat(kLead, kOwnPairs));
  Initialize(*app);

  app->Send(Json{{"id", 2}, {"method", "config/read"}, {"params", Json::object()}});
  Json read = app->Answer(2);
  ASSERT_TRUE(read.contains("result")) << read.dump();
  const Json& config = read["result"]["config"];
  // Neither gpt-evil from the application's pairs nor gpt-5.4 from the configuration file may come
  // through.
  EXPECT_EQ(config["model"], "gpt-5.5") << read.dump();
  EXPECT_EQ(config["model_provider"], "kestrova_codex");
  // Byte for byte, the control characters of the organisation's text
  // included.
  EXPECT_EQ(config["developer_instructions"],
            std::string(lib::base::TrimSpace(clientcaps::RuntimeInstructions("codex", caps_))));
  EXPECT_THAT(config["developer_instructions"].get<std::string>(),
              HasSubstr(caps_.AdditionalInstructions));

  app->Send(Json{{"id", 3}, {"method", "model/list"}, {"params", Json::object()}});
  Json list = app->Answer(3);
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> ids;
  for (const Json& m : list["result"]["data"]) ids.push_back(m["id"]);
  // The reply filter cuts the app-server's list down to the allowed names. The order is not
  // checked, since it is the app-server's.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("gpt-5.5", "gpt-5.6-sol", "kestrova-fast"))
      << list.dump();

  app->SendLine(R"({"id":7,"method":"no/such/method"})");
  Json refused = app->Answer(7);
  // The whole text can be compared because dump writes object keys in sorted order, "error" before
  // "id". The id shows that the refusal answers this very request.
  EXPECT_EQ(
      refused.dump(),
      R"({"error":{"code":-32600,"message":"Blocked by Kestrova: Codex app-server method \"no/such/method\" is not one Kestrova has reviewed"},"id":7})");
  // Has no id, so no answer is awaited. Its name differs from the refused method, so the log still
  // holds one record for that method.
  app->SendLine(R"({"method":"no/such/notification"})");

  app->Send(Json{{"id", 4}, {"method", "thread/start"}, {"params", {{"cwd", ws_.string()}}}});
  Json thread = app->Answer(4);
  ASSERT_TRUE(thread.contains("result")) << thread.dump();
  // The tool call below has to name a running thread, so the thread is started first and its id
  // taken from the answer.
  const std::string thread_id = thread["result"]["thread"]["id"];
  app->Send(Json{{"id", 5},
                 {"method", "mcpServer/tool/call"},
                 {"params",
                  {{"threadId", thread_id},
                   {"server", "kestrova"},
                   {"tool", "get-env"},
                   {"arguments", Json::object()}}}});
  Json call = app->Answer(5);
  ASSERT_TRUE(call.contains("result")) << call.dump();
  // The tool returns its environment as JSON inside a text item, which therefore needs a second
  // parse.
  Json env = Json::parse(call["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(env.is_object()) << call.dump();
  // The variable has to be present and empty: an absent key would read as null and not equal the
  // empty string. The host's own value must not show through either.
  EXPECT_EQ(env["KESTROVA_RUN_BROKER_TOKEN"], "");
  EXPECT_EQ(env["KESTROVA_RUN_GATEWAY_API_KEY"], "");
  EXPECT_EQ(env["KESTROVA_RUNTIME_CAPABILITIES"], caps::ToJSON(caps_));

  // The application closes its output: what the app-server still prints
  // arrives in whole lines, and the proxy ends with it. (The real server
  // drops requests still open at the end of its input, so the stand-in
  // server's tests show the remaining answers.)
  app->CloseInput();
  std::string rest;
  // The end of input closes the app-server's pipe. It exits with success and the relay reports no
  // error, so the proxy gives 0.
  EXPECT_EQ(app->Finish(&rest), 0) << app->Err();
  std::istringstream lines(rest);
  // getline also returns a last piece without a line feed, so an answer cut off in the middle
  // would fail the parse here.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << "not one JSON object: " << line;
  }
  std::vector<std::string> log = GuardLog();
  EXPECT_EQ(Count(log, "kestrova: guard started pid="), 1);
  EXPECT_EQ(Count(log, "model=\"gpt-5.5\" allowed_models=3 target=\"" + target_.string()), 1);
  // Together the two counts show that there is one such note and that it is the one with 13
  // models.
  EXPECT_EQ(Count(log, "models switched from code mode"), 1);
  EXPECT_EQ(Count(log, ": 13 models switched from code mode"), 1);
  EXPECT_EQ(Count(log, "kestrova: blocked Codex app-server method \"no/such/method\""), 1);
  EXPECT_EQ(Count(log, "model/list hid "), 1);
  // The supervisor waits for the app-server and signals its tree before it returns, so nothing of
  // the launch may be left once the proxy has ended.
  EXPECT_TRUE(LaunchProcesses().empty());
}

// The app-server holds the broker credential; the commands it runs see
// neither the variable nor the file.
TEST_F(ProxyPeer, CommandsNeverSeeTheBrokerCredential) {
  // Set before both the configuration file and the environment are built, as each is derived from
  // caps_.
  caps_ = caps::ClientDefault();  // a native shell
  WriteConfig();
  auto app = Run(kLead);
  Initialize(*app);
  // The shell started by the app-server expands the variable, so the output shows what a command
  // sees. If grep finds nothing the echo runs instead, and cat runs in either case.
  const std::string script =
      "echo \"var=$KESTROVA_RUN_BROKER_TOKEN\"; env | grep KESTROVA_ || "
      "echo no-kestrova-variables; cat '" +
      (rt_ / "broker-token").string() + "'";
  app->Send(
      Json{{"id", 2}, {"method", "command/exec"}, {"params", {{"command", {"sh", "-c", script}}}}});
  Json exec = app->Answer(2);
  ASSERT_TRUE(exec.contains("result")) << exec.dump() << app->Err();
  const std::string out = exec["result"]["stdout"];
  EXPECT_THAT(out, ::testing::Not(HasSubstr("kvbr_"))) << out;
  EXPECT_THAT(out, HasSubstr("var=\nno-kestrova-variables\n"));
  // The file's mode lets its owner read it, so this refusal comes from the permissions the command
  // runs under.
  EXPECT_THAT(exec["result"]["stderr"].get<std::string>(), HasSubstr("Permission denied"));
  // Codex itself still reaches the model with it: the app-server's own
  // environment carries it.
  bool server_has_token = false;
  // Looked up while the session is still open, since the processes are gone after Finish. One
  // process with the value is enough.
  for (pid_t pid : LaunchProcesses()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    server_has_token |=
        env.find(std::string("KESTROVA_RUN_BROKER_TOKEN=") + kToken) != std::string::npos;
  }
  EXPECT_TRUE(server_has_token);
  app->CloseInput();
  EXPECT_EQ(app->Finish(), 0) << app->Err();
}

TEST_F(ProxyPeer, BlankLineAndSignalEndTheSession) {
  {
    auto app = Run(kLead);
    Initialize(*app);
    // An empty line is a protocol error to the relay, unlike the end of the input. The supervisor
    // kills the app-server for it, so both causes appear in one message, joined by a line feed.
    app->SendLine("");
    EXPECT_EQ(app->Finish(), 1);
    EXPECT_THAT(app->Err(),
                HasSubstr("kestrova: run managed Codex Desktop app-server: guard Codex "
                          "Desktop app-server input: empty Codex app-server JSONL "
                          "request\ncodex Desktop app-server exited: signal: killed\n"));
  }
  auto app = Run(kLead);
  Initialize(*app);
  // Shows that the search does find this launch while it runs; without it the empty result at the
  // end would prove nothing.
  ASSERT_FALSE(LaunchProcesses().empty());
  // The signal goes to the proxy process alone, which has to end the app-server itself.
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  // The proxy catches the signal and exits by itself with 1; had SIGTERM, 15, ended it directly,
  // Finish would give 143.
  EXPECT_EQ(app->Finish(), 1);
  EXPECT_THAT(app->Err(),
              HasSubstr("kestrova: run managed Codex Desktop app-server: context canceled\n"));
  EXPECT_TRUE(LaunchProcesses().empty());
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
