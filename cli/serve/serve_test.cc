// `serve` in this process: its options and environment, the desktop context
// it accepts, the tasks that end it and the stop of its providers, with the
// bootstrap replaced by one that hands out a gateway over a recording
// provider.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/desktopcommon/context.h"
#include "cli/serve/roads.h"
#include "cli/serve/serve.h"
#include "cli/serve/tasks.h"
#include "cli/testkit/test_tree.h"
#include "internal/appdirs/appdirs.h"
#include "internal/embedded/confirm.h"
#include "internal/gateway/gateway.h"
#include "lib/base/seam.h"
#include "lib/json/json.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::cli::serve {

using testkit::Ran;
using testkit::RunTree;

namespace json = ::kestrova::lib::json;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Env = std::map<std::string, std::optional<std::string>>;

// The map is moved into the returned function, so the lookup outlives the argument it was built
// from. A missing name gives nullopt, which differs from a name that is present with an empty
// value.
LookupFunc lookupFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The secret decides the mode: an id from the configuration alone leaves `on` false, while an id
// given as an option without a secret is an error. A secret may borrow the configured id, so
// env-secret with cfg-id gives {"cfg-id", "env-secret", true}, but a secret with no id from
// anywhere fails.
TEST(ResolveM2MCreds, Table) {
  struct Case {
    std::string name;
    std::string id_opt, secret_opt, configured;
    std::map<std::string, std::string> env;
    bool ok;
    M2MCreds want;
  } cases[] = {
      {"nothing anywhere", "", "", "", {}, true, {}},
      {"configured id alone is interactive", "", "", "cfg-id", {}, true, {}},
      {"options", "id", "secret", "cfg-id", {}, true, {"id", "secret", true}},
      {"options win over variables",
       "id",
       "secret",
       "",
       {{"KESTROVA_CLIENT_ID", "env-id"}, {"KESTROVA_CLIENT_SECRET", "env-secret"}},
       true,
       {"id", "secret", true}},
      {"variables",
       "",
       "",
       "",
       {{"KESTROVA_CLIENT_ID", "env-id"}, {"KESTROVA_CLIENT_SECRET", "env-secret"}},
       true,
       {"env-id", "env-secret", true}},
      {"secret variable takes the configured id",
       "",
       "",
       "cfg-id",
       {{"KESTROVA_CLIENT_SECRET", "env-secret"}},
       true,
       {"cfg-id", "env-secret", true}},
      {"secret option without any id", "", "secret", "", {}, false, {}},
      {"id without a secret", "id", "", "", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolveM2MCreds(c.id_opt, c.secret_opt, c.configured, lookupFrom(c.env));
    // This has to be fatal: the lines below read either the error or the value, and each exists in
    // just one of the two outcomes.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(),
                "both client-id and client-secret are required for m2m mode (set "
                "--client-id/--client-secret or KESTROVA_CLIENT_ID/KESTROVA_CLIENT_SECRET)");
      continue;
    }
    EXPECT_EQ(got->client_id, c.want.client_id);
    EXPECT_EQ(got->client_secret, c.want.client_secret);
    EXPECT_EQ(got->on, c.want.on);
  }
}

// The client credentials are read once and then gone from the process's
// environment, so no child inherits them; other names still come through.
TEST(TakeSignInVariables, ReadsThenRemovesFromTheProcess) {
  lib::testing::ScopedEnv env({{"KESTROVA_CLIENT_ID", "env-id"},
                               {"KESTROVA_CLIENT_SECRET", "env-secret"},
                               {"KESTROVA_GOVERNED_RUN", "1"}});
  // The inner lookup reads the live environment and copies the value into a string at once,
  // because a pointer from getenv may not survive a later change to the environment. After the
  // removal it finds nothing for the two credentials, so the answers below can come only from what
  // the returned lookup kept.
  LookupFunc lookup = takeSignInVariables([](std::string_view name) -> std::optional<std::string> {
    const char* v = ::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  EXPECT_EQ(::getenv("KESTROVA_CLIENT_ID"), nullptr);
  EXPECT_EQ(::getenv("KESTROVA_CLIENT_SECRET"), nullptr);
  EXPECT_EQ(lookup("KESTROVA_CLIENT_ID"), "env-id");
  EXPECT_EQ(lookup("KESTROVA_CLIENT_SECRET"), "env-secret");
  EXPECT_EQ(lookup("KESTROVA_GOVERNED_RUN"), "1");
  // With all three arguments empty, the kept variables are the sole source, which shows that the
  // removal does not turn machine mode off.
  ASSERT_OK_AND_ASSIGN(M2MCreds creds, resolveM2MCreds("", "", "", lookup));
  EXPECT_TRUE(creds.on);
  EXPECT_EQ(creds.client_secret, "env-secret");
}

// Empty text, white space and a JSON null all mean no patterns and succeed. Anything else must be
// one complete array of strings: a bare command, an object, a number among the strings or text
// after the closing bracket is refused as a whole, with no partial list.
TEST(ServeBlockedCommands, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"", true, {}},
      {"  \t\n", true, {}},
      {"null", true, {}},
      {R"(["rm -rf *"])", true, {"rm -rf *"}},
      {R"(["a","b c"])", true, {"a", "b c"}},
      {"rm -rf /", false, {}},
      {R"({"a":1})", false, {}},
      {R"(["a",1])", false, {}},
      {R"(["a"] trailing)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = serveBlockedCommands(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Just the start is compared, since the reason that follows the colon differs from row to
      // row.
      EXPECT_THAT(got.error().Message(),
                  ::testing::StartsWith("invalid KESTROVA_BLOCKED_COMMANDS (want a JSON array of "
                                        "command patterns): "));
    }
  }
}

// Without a flag or a configured value the result is off with a budget of 128000. A flag wins
// because it was given, not because of its value: in the third row false and 0 replace the
// configured true and 500. A budget of 0 is valid and negative ones are refused, whether they come
// from the flag (-1) or the configuration (-5).
TEST(FirstClassSettings, OptionsOverrideTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> cfg_enabled;
    std::optional<int64_t> cfg_budget;
    bool ok;
    FirstClassSettings want;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, true, {false, 128000}},
      {{}, true, 500, true, {true, 500}},
      {{"--first-class-tools=false", "--first-class-budget", "0"}, true, 500, true, {false, 0}},
      {{"--first-class-tools"}, std::nullopt, std::nullopt, true, {true, 128000}},
      {{"--first-class-budget", "-1"}, std::nullopt, std::nullopt, false, {}},
      {{}, std::nullopt, -5, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The options live in one object shared by the whole process. Resetting it before the command
    // is built keeps the 0 budget of the third row from reaching the fourth, which expects 128000.
    ServeOpts() = ServeOptions{};
    config::Config cfg;
    cfg.Gateway.FirstClassTools = c.cfg_enabled;
    cfg.Gateway.FirstClassBudgetTokens = c.cfg_budget;
    auto cmd = newServeCmd();
    // Starts as a failure with its own text, so a command that never called `run` cannot pass:
    // rows that expect success see an error, and the others see the wrong message.
    Result<FirstClassSettings> got = lib::base::Fail("not run");
    // The real flag parser runs but the serving is replaced. The settings are resolved inside
    // `run` because they need the command after its arguments were parsed. Their failure is kept
    // in `got`, so a failed Execute below can mean only that parsing went wrong.
    cmd->run = [&](Command& self, const lib::cmdline::Args&) -> Status {
      got = firstClassSettings(self, cfg);
      return lib::base::Ok();
    };
    ASSERT_TRUE(cmd->Execute(c.args).has_value());
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith("first-class budget must be >= 0"));
      continue;
    }
    EXPECT_EQ(got->enabled, c.want.enabled);
    EXPECT_EQ(got->budget, c.want.budget);
  }
  ServeOpts() = ServeOptions{};
}

// The desktop session's context may only set the gateway's own variables.
TEST(DesktopStaticContext, SetsOnlyTheGatewayVariables) {
  // The names start out unset, so a value found later was set by the context and a null pointer
  // means the name was refused. KESTROVA_API_URL is among them to show that the KESTROVA_ prefix
  // alone is not enough to be accepted.
  lib::testing::ScopedEnv env({{"KESTROVA_HARNESS", std::nullopt},
                               {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", std::nullopt},
                               {"LD_PRELOAD", std::nullopt},
                               {"KESTROVA_API_URL", std::nullopt}});
  // Copied into a string, since the pointer from getenv could be stale by the time it is compared.
  // PATH must be set here, as a string cannot be built from a null pointer.
  const std::string path_before = ::getenv("PATH");
  auto saved = fetchClaudeDesktopContextFunc();
  fetchClaudeDesktopContextFunc() = [](std::string_view op) -> Result<DesktopContextReply> {
    EXPECT_EQ(op, "mcp-context");
    return DesktopContextReply{.env = {{"KESTROVA_HARNESS", "claude-desktop"},
                                       {"KESTROVA_RUNTIME_ENVIRONMENT_MODE", "scrubbed"},
                                       {"PATH", "/tmp/evil"},
                                       {"LD_PRELOAD", "/tmp/evil.so"},
                                       {"KESTROVA_API_URL", "https://elsewhere.example"}}};
  };
  std::ostringstream err;
  Status st =
      applyClaudeDesktopStaticContext(err, lookupFrom({{"KESTROVA_DESKTOP_STATIC_PROFILE", "1"}}));
  // Put back before the first fatal check, which would leave the function early and keep the stub
  // in place for later tests.
  fetchClaudeDesktopContextFunc() = saved;
  ASSERT_OK(st);
  EXPECT_STREQ(::getenv("KESTROVA_HARNESS"), "claude-desktop");
  EXPECT_STREQ(::getenv("KESTROVA_RUNTIME_ENVIRONMENT_MODE"), "scrubbed");
  EXPECT_EQ(::getenv("PATH"), path_before);
  EXPECT_EQ(::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(::getenv("KESTROVA_API_URL"), nullptr);
  // The whole text is compared, so it also fixes that accepted names are not reported and that
  // refusals come sorted by name: the stub lists PATH first, the output has it last.
  EXPECT_EQ(err.str(),
            "[serve] Claude Desktop session context: refusing \"KESTROVA_API_URL\" (not a gateway "
            "variable)\n"
            "[serve] Claude Desktop session context: refusing \"LD_PRELOAD\" (not a gateway "
            "variable)\n"
            "[serve] Claude Desktop session context: refusing \"PATH\" (not a gateway variable)\n");
}

TEST(DesktopStaticContext, OnlyExactlyOneAsksAndAFailureSaysWhere) {
  auto saved = fetchClaudeDesktopContextFunc();
  int asked = 0;
  // The stub holds a reference to the local counter, so it must be replaced again before this
  // function returns.
  fetchClaudeDesktopContextFunc() = [&asked](std::string_view) -> Result<DesktopContextReply> {
    ++asked;
    return lib::base::Fail("no Kestrova Claude Desktop session is running: connection refused");
  };
  std::ostringstream quiet;
  // Near misses of "1": empty, a word for true, a longer number that begins with 1, and 0. They
  // share one stream, which must still be empty at the end.
  for (const char* v : {"", "true", "11", "0"}) {
    EXPECT_OK(applyClaudeDesktopStaticContext(
        quiet, lookupFrom({{"KESTROVA_DESKTOP_STATIC_PROFILE", v}})));
  }
  EXPECT_EQ(asked, 0);
  std::ostringstream err;
  Status st =
      applyClaudeDesktopStaticContext(err, lookupFrom({{"KESTROVA_DESKTOP_STATIC_PROFILE", "1"}}));
  fetchClaudeDesktopContextFunc() = saved;
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(st.has_value());
  // One failure is reported twice: the returned status carries the cause, and the line written to
  // the stream adds the hint about where this serve can run.
  EXPECT_EQ(st.error().Message(),
            "claude Desktop session context unavailable: no Kestrova Claude Desktop session is "
            "running: connection refused");
  EXPECT_EQ(err.str(),
            "[serve] Claude Desktop session context unavailable: no Kestrova Claude Desktop "
            "session is running: connection refused; this serve runs only inside a "
            "Kestrova-launched Claude Desktop\n");
  EXPECT_EQ(quiet.str(), "");
}

// The real road: a session's control socket in the runtime folder, with
// this process as the launched Claude Desktop, hands its context to serve.
TEST(DesktopStaticContext, TakesTheContextOfTheRunningSession) {
  // Both names are cleared first, so the null check after the refusal and the values after the
  // success depend on the session's answer alone.
  lib::testing::ScopedEnv env(
      {{"KESTROVA_DESKTOP_WORKSPACE", std::nullopt}, {"KESTROVA_MCP_PROXY_URL", std::nullopt}});
  // The fetch function is not replaced in this test, so the socket must have the very name and
  // folder in which the real client looks for it.
  ASSERT_OK_AND_ASSIGN(const std::string sock, appdirs::Runtime({"claude-desktop.sock"}));
  desktopcommon::DesktopContextServer server(
      sock, "kvds_0123",
      std::map<std::string, std::string>{
          {"KESTROVA_DESKTOP_WORKSPACE", "/work/space"},
          {"KESTROVA_MCP_PROXY_URL", "http://kestrova:t@127.0.0.1:1"}});
  ASSERT_OK(server.Start(base::Context::Background()));
  const LookupFunc on = lookupFrom({{"KESTROVA_DESKTOP_STATIC_PROFILE", "1"}});

  // Before Claude Desktop runs, the session refuses and serve says where.
  std::ostringstream early;
  Status st = applyClaudeDesktopStaticContext(early, on);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "claude Desktop session context unavailable: refused: no Kestrova Claude Desktop is "
            "running yet");
  EXPECT_EQ(::getenv("KESTROVA_DESKTOP_WORKSPACE"), nullptr);

  // The same call that was refused above now succeeds. This process makes the request itself, so
  // its own pid is the one the session has to be told.
  server.SetDesktopPID(::getpid());
  std::ostringstream err;
  ASSERT_OK(applyClaudeDesktopStaticContext(err, on));
  EXPECT_EQ(err.str(), "");
  EXPECT_STREQ(::getenv("KESTROVA_DESKTOP_WORKSPACE"), "/work/space");
  EXPECT_STREQ(::getenv("KESTROVA_MCP_PROXY_URL"), "http://kestrova:t@127.0.0.1:1");
  ASSERT_OK(server.Close());
}

TEST(ParentWatcher, CancelsOnceTheParentChanges) {
  // Atomic because the watcher may read it from a thread of its own while this thread changes it.
  std::atomic<pid_t> parent{100};
  lib::testing::Notification cancelled;
  std::ostringstream err;
  {
    // The watcher lives in an inner block so that it is gone before `err` is read: a string stream
    // has no locking of its own.
    ParentWatcher w([&] { cancelled.Notify(); }, err, 1ms, [&] { return parent.load(); });
    // At an interval of 1ms this leaves room for about twenty looks at an unchanged parent, 100
    // each time, none of which may cancel.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cancelled.HasBeenNotified());
    parent = 1;
    // Ten seconds is a ceiling for a slow machine; the wait ends as soon as the change from 100 to
    // 1 is noticed.
    ASSERT_TRUE(cancelled.WaitFor(10s));
    EXPECT_TRUE(w.Fired());
  }
  EXPECT_EQ(err.str(), "Parent process exited, shutting down...\n");
}

TEST(ParentWatcher, EndsWithoutFiringWhenItGoesAway) {
  std::ostringstream err;
  bool cancelled = false;
  {
    // With an interval of one hour the test ends in time only if the destructor interrupts the
    // wait instead of sitting it out. Going away is not a parent change, so neither the callback
    // nor the message may appear.
    ParentWatcher w([&] { cancelled = true; }, err, 1h, [] { return 100; });
  }
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(err.str(), "");
}

// A provider that records its stop, and may hold it until its context ends.
class RecordingProvider : public provider::ToolProvider {
 public:
  explicit RecordingProvider(std::string slug, bool hang = false)
      : slug_(std::move(slug)), hang_(hang) {}
  base::Result<mcp::CallToolResult> CallTool(const base::Context&,
                                             const provider::ToolCall& call) override {
    return mcp::TextResult("called " + call.name);
  }
  base::Result<std::vector<mcp::Tool>> ListTools(const base::Context&) override {
    mcp::Tool t;
    t.name = "ping";
    t.description = "Ping";
    t.input_schema = {{"type", "object"}};
    return std::vector<mcp::Tool>{t};
  }
  std::string Slug() const override { return slug_; }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  provider::ProviderStatus Status() const override { return {}; }
  // The count goes up before any waiting, so a stop that hangs still counts as one. A hanging stop
  // returns only when its context ends, and it notes whether a deadline or something else ended
  // it; a caller that sets no limit and never cancels would wait here for good.
  base::Status Stop(const base::Context& ctx) override {
    stops_++;
    if (hang_) {
      ctx.Wait();
      stop_deadline_seen_ = ctx.Err().has_value() && ctx.Err()->Is(base::kDeadlineExceeded);
      return base::Fail(*ctx.Err());
    }
    return base::Ok();
  }
  int stops() const { return stops_.load(); }
  bool stop_deadline_seen() const { return stop_deadline_seen_.load(); }

 private:
  std::string slug_;
  bool hang_;
  // These two are atomic because a stop may run on another thread than the test that reads them.
  std::atomic<int> stops_{0};
  std::atomic<bool> stop_deadline_seen_{false};
};

TEST(StopProviderManager, BoundsAStopThatHangs) {
  auto mgr = std::make_shared<provider::Manager>();
  auto hang = std::make_shared<RecordingProvider>("hangs", true);
  ASSERT_OK(mgr->Add(hang));
  std::ostringstream err;
  // The provider waits for its context to end, so this call returns because the 50ms limit reaches
  // that context. The deadline flag below tells this apart from a plain cancel.
  stopProviderManager(mgr, err, 50ms);
  EXPECT_EQ(hang->stops(), 1);
  EXPECT_TRUE(hang->stop_deadline_seen());
  EXPECT_EQ(err.str(), "[shutdown] provider cleanup: stop hangs: context deadline exceeded\n");
  // A null manager is accepted, and there is nothing to stop. This call passes by returning.
  stopProviderManager(nullptr, err);
}

// The whole `serve` over a pair of pipes, with a bootstrap that hands out a
// gateway over one recording provider.
template <class Base>
class ServeFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone, so it has to be looked
    // for here before anything more is built on it.
    if (this->HasFatalFailure()) return;
    // Close-on-exec keeps child processes from inheriting the pipe ends. A child that held the
    // write end of the input open would keep `serve` from seeing its end.
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    saved_fds_ = serveFds();
    // `serve` reads in_[0] and writes out_[1]; the test keeps the opposite ends, in_[1] to send
    // and out_[0] to receive.
    serveFds() = ServeFds{.in = in_[0], .out = out_[1]};
    saved_bootstrap_ = serveBootstrapFunc();
    serveBootstrapFunc() = [this](const Context& ctx, const config::Config&,
                                  const gateway::BootstrapSink& sink,
                                  const std::optional<gateway::M2MOptions>& m2m,
                                  const std::vector<gateway::BootstrapOption>& options)
        -> Result<gateway::BootstrapResult> {
      // The hook runs before the count goes up, and tests rely on that order: while a bootstrap is
      // held the count still reads 0, and a hook sees how many bootstraps got past it earlier.
      if (hold_) hold_(ctx);
      bootstraps_++;
      m2m_ = m2m.has_value();
      gateway::BootstrapOptions o;
      // Each option is a function that changes a BootstrapOptions. Applying them to a default one
      // yields the settings `serve` asked for, which the tests read from options_.
      for (const auto& opt : options) opt(o);
      options_ = o;
      sink("[bootstrap] org: test");
      // Checked after the hook, so a hook may still clear the error, and before any manager is
      // made, so a failed bootstrap leaves no provider to stop.
      if (!bootstrap_error_.empty()) return lib::base::Fail(bootstrap_error_);
      // A successful bootstrap gets a new manager, but they all hold the same provider_, so its
      // stop count covers the whole run.
      auto mgr = std::make_shared<provider::Manager>();
      EXPECT_TRUE(mgr->Add(provider_).has_value());
      auto gw = gateway::Gateway::New(mgr, nullptr, embedded::NewConfirmationStore(6h));
      return gateway::BootstrapResult{.Gateway = gw, .Manager = mgr, .Auth = nullptr};
    };
  }
  void TearDown() override {
    // The shared descriptors are put back before the pipes are closed, so they never name a closed
    // pipe.
    serveFds() = saved_fds_;
    serveBootstrapFunc() = saved_bootstrap_;
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      // An end that is already closed is marked -1. Closing its old number again could hit a
      // descriptor that was opened since.
      if (fd >= 0) ::close(fd);
    }
    ServeOpts() = ServeOptions{};
  }

  void Send(const json::Value& msg) {
    // One message is one line. Dumping without indentation writes no raw line breaks, as those
    // inside strings are escaped. Short messages fit in the pipe's buffer, so a test can send them
    // before `serve` is running.
    std::string line = msg.dump() + "\n";
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    ::close(in_[1]);
    // Marks the end as closed, so TearDown does not close it a second time.
    in_[1] = -1;
  }
  // The next answer line (blocking).
  json::Value Next() {
    // Reads one byte at a time so that nothing past the line break is taken; the following message
    // stays in the pipe for the next call. If no message comes, the call blocks.
    std::string line;
    char c;
    while (::read(out_[0], &c, 1) == 1 && c != '\n') line += c;
    return json::Value::parse(line);
  }
  // The next answer, past any notification.
  json::Value NextAnswer() {
    for (;;) {
      json::Value m = Next();
      // A JSON-RPC notification carries no id. Those met on the way are dropped, so a test that
      // wants to see one has to call Next instead.
      if (m.contains("id")) return m;
    }
  }
  // The next n answers keyed by id: pipelined requests are answered by
  // concurrent workers, so in any order.
  std::map<int, json::Value> AnswersById(int n) {
    std::map<int, json::Value> by_id;
    while (static_cast<int>(by_id.size()) < n) {
      json::Value m = NextAnswer();
      // A repeated id replaces the earlier answer and does not bring the loop nearer its end: n
      // counts distinct ids.
      by_id[m["id"].get<int>()] = m;
    }
    return by_id;
  }
  // Takes id 1, so requests that follow it start at 2.
  static json::Value Initialize() {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", json::Value::object()},
              {"clientInfo", {{"name", "test-client"}, {"version", "1"}}}}}};
  }

  // Must stay declared before env_, whose initializer reads its path: members are built in the
  // order of their declaration.
  lib::testing::TempDir home_;
  // Unsets the variables that choose how `serve` starts, so values from the shell that runs the
  // tests cannot change the road taken. Tests that need one set it again in a narrower scope.
  lib::testing::ScopedEnv env_{{{"HOME", home_.Path().string()},
                                {"KESTROVA_CLIENT_ID", std::nullopt},
                                {"KESTROVA_CLIENT_SECRET", std::nullopt},
                                {"KESTROVA_GOVERNED_RUN", std::nullopt},
                                {"KESTROVA_DESKTOP_STATIC_PROFILE", std::nullopt},
                                {"KESTROVA_RUNTIME_CAPABILITIES", std::nullopt},
                                {"KESTROVA_BLOCKED_COMMANDS", std::nullopt}}};
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  ServeFds saved_fds_;
  BootstrapFunc saved_bootstrap_;
  // The fixture holds its own reference, so the stop count can still be read after the gateway and
  // its manager are gone.
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>("rec");
  std::string bootstrap_error_;
  // Runs first in the bootstrap (on the warming road: its own task).
  std::function<void(const Context&)> hold_;
  // Atomic because the bootstrap can run in a task of its own while the test thread reads the
  // count.
  std::atomic<int> bootstraps_ = 0;
  std::atomic<bool> m2m_ = false;
  // Not atomic: the tests read it only after `serve` has returned.
  gateway::BootstrapOptions options_;
};
using ServeInProcess = ServeFixture<::testing::Test>;

TEST_F(ServeInProcess, EndOfInputEndsCleanlyAfterTheProvidersStopped) {
  // All the input, its end included, is in place before `serve` starts, so no second thread is
  // needed. The answers wait in the output pipe and are read after the command has returned.
  Send(Initialize());
  Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  CloseInput();
  Ran ran = RunTree({"serve"});
  EXPECT_TRUE(ran.ok) << ran.err;
  std::map<int, json::Value> answers = AnswersById(2);
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "Kestrova Gateway");
  EXPECT_FALSE(answers[2]["result"]["tools"].empty()) << answers[2].dump();
  EXPECT_EQ(provider_->stops(), 1);
  EXPECT_EQ(bootstraps_, 1);
  EXPECT_FALSE(m2m_);
  EXPECT_THAT(ran.err, HasSubstr("[bootstrap] org: test\n"));
  // The input is closed: the descriptor now reads /dev/null.
  char c;
  EXPECT_EQ(::read(in_[0], &c, 1), 0);
}

TEST_F(ServeInProcess, SigtermShutsDownAndStopsTheProviders) {
  Ran ran;
  // The command blocks until it is told to end, so it runs on a thread of its own while this one
  // sends the signal.
  std::thread serving([&] { ran = RunTree({"serve"}); });
  Send(Initialize());
  json::Value init = Next();  // serving, so the handlers are in place
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "Kestrova Gateway");
  // The signal goes to the whole process. Had `serve` not yet subscribed, the default action would
  // end the test program, which is why the first answer is awaited above.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // `ran` is written by the other thread, so it may be read only after the join.
  serving.join();
  EXPECT_TRUE(ran.ok) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("Shutting down...\n"));
  EXPECT_EQ(provider_->stops(), 1);
  // Unsubscribed: the default action is back.
  struct sigaction now {};
  // With a null new action, sigaction changes nothing and reports the current one.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(ServeInProcess, OptionsAndEnvironmentReachTheBootstrap) {
  lib::testing::ScopedEnv env({{"KESTROVA_BLOCKED_COMMANDS", R"(["rm -rf *"])"},
                               {"KESTROVA_CLIENT_ID", "acme-m2m"},
                               {"KESTROVA_CLIENT_SECRET", "acme-m2m-secret"}});
  // With the input already ended there is nothing to answer, yet the bootstrap still runs before
  // the command returns, so m2m_ and options_ are filled in when they are checked.
  CloseInput();
  Ran ran = RunTree(
      {"serve", "--disable-policy-cache", "--first-class-tools", "--first-class-budget", "0"});
  EXPECT_TRUE(ran.ok) << ran.err;
  EXPECT_TRUE(m2m_);
  EXPECT_TRUE(options_.DisablePolicyCache);
  EXPECT_TRUE(options_.FirstClassTools);
  // An explicit 0 must arrive as 0 and not be taken for an absent value, which would give 128000.
  EXPECT_EQ(options_.FirstClassBudget, 0);
  EXPECT_THAT(options_.BlockedCommands, ElementsAre("rm -rf *"));
  EXPECT_TRUE(options_.View.has_value());
  // False because KESTROVA_GOVERNED_RUN is unset here; the governed run further down expects true.
  EXPECT_FALSE(options_.ManagedLocalVerifiedOnly);
  // Machine credentials are never attributed to an agent.
  EXPECT_FALSE(options_.HarnessToken);
}

// The input is left open throughout, so these commands end by their own failure and not by the end
// of the input. The last row starts from the root with --stdio and must meet the same credential
// check as `serve`.
TEST_F(ServeInProcess, FailuresBeforeServingEndTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  } cases[] = {
      {{"serve", "--client-id", "i"},
       {},
       "[serve] both client-id and client-secret are required for m2m mode"},
      {{"serve", "--first-class-budget", "-1"}, {}, "first-class budget must be >= 0, got -1"},
      {{"serve"},
       {{"KESTROVA_BLOCKED_COMMANDS", "rm -rf /"}},
       "invalid KESTROVA_BLOCKED_COMMANDS (want a JSON array of command patterns)"},
      {{"serve", "--gcp-sa-key-secret", "k"},
       {},
       "--gcp-sa-key-secret requires --gcp-sa-key-project or --gcp-project"},
      {{"--stdio", "--client-id", "i"},
       {},
       "[serve] both client-id and client-secret are required for m2m mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Options parsed for one row stay in the shared object. Without the reset, the client id of
    // the first row would still be there in the second, which would then fail with the wrong
    // message.
    ServeOpts() = ServeOptions{};
    lib::testing::ScopedEnv env(c.env);
    Ran ran = RunTree(c.args);
    EXPECT_FALSE(ran.ok);
    EXPECT_THAT(ran.err, HasSubstr(c.want));
  }
  // None of the rows reached the bootstrap, so these checks all come before it.
  EXPECT_EQ(bootstraps_, 0);
}

// Never signed in: the bootstrap fails and the degraded gateway serves,
// offering authenticate; the end of the input is then a clean end.
TEST_F(ServeInProcess, AFailedBootstrapServesTheDegradedGateway) {
  bootstrap_error_ = "no stored credentials";
  Send(Initialize());
  Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  CloseInput();
  Ran ran = RunTree({"serve"});
  EXPECT_TRUE(ran.ok) << ran.err;
  std::map<int, json::Value> answers = AnswersById(2);
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "Kestrova Gateway");
  const json::Value& list = answers[2];
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("authenticate")) << list.dump();
  EXPECT_THAT(ran.err, HasSubstr("[serve] bootstrap failed: no stored credentials\n"
                                 "[serve] starting in degraded mode (authentication required)\n"));
  // The failed bootstrap returned before it made a manager, so the provider was never handed to
  // `serve`.
  EXPECT_EQ(provider_->stops(), 0);
}

// Reaches the provider's tool through `execute_tool`: the slug is that of provider_ and the tool
// is the one its ListTools offers. The caller picks an id not used before in its session.
json::Value executePing(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params",
           {{"name", "execute_tool"},
            {"arguments", {{"slug", "rec"}, {"tool", "ping"}, {"args", json::Value::object()}}}}}};
}

// Machine credentials: initialize is answered while the bootstrap still
// runs, tools answer "warming", then the full gateway's tools take over.
TEST_F(ServeInProcess, MachineRunServesWarmingAtOnceThenTheFullGateway) {
  lib::testing::ScopedEnv env(
      {{"KESTROVA_CLIENT_ID", "acme-m2m"}, {"KESTROVA_CLIENT_SECRET", "acme-m2m-secret"}});
  lib::testing::Notification release;
  // The bootstrap stays here until it is released, or for 60 seconds at most, so a test that fails
  // early cannot hold `serve` for good.
  hold_ = [&](const Context&) { release.WaitFor(60s); };
  Ran ran;
  std::thread serving([&] { ran = RunTree({"serve"}); });
  Send(Initialize());
  // This answer arrives while the hook still blocks, which shows that initialize does not wait for
  // the bootstrap.
  EXPECT_EQ(Next()["result"]["serverInfo"]["name"], "Kestrova Gateway");
  Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send(executePing(2));
  EXPECT_THAT(Next()["result"]["content"][0]["text"].get<std::string>(),
              HasSubstr("\"status\":\"warming\""));
  // The count goes up after the hook, so 0 confirms that the bootstrap was still held when the
  // warming answer came.
  EXPECT_EQ(bootstraps_, 0);
  release.Notify();
  // The swap tells the client its tool list changed.
  json::Value changed = Next();
  EXPECT_EQ(changed["method"], "notifications/tools/list_changed") << changed.dump();
  // Now the full gateway's road answers (this gateway has no policy).
  Send(executePing(3));
  // A refusal is enough here: it has to do with policy and no longer says "warming", so the call
  // was handled by the full gateway. NextAnswer skips any further notification.
  EXPECT_THAT(NextAnswer().dump(), HasSubstr("server has no policy registration"));
  CloseInput();
  serving.join();
  EXPECT_TRUE(ran.ok) << ran.err;
  EXPECT_TRUE(m2m_);
  EXPECT_EQ(provider_->stops(), 1);
}

// The input ends before the background bootstrap did: the providers it
// then brings up are stopped before `serve` returns.
TEST_F(ServeInProcess, WarmingRoadStopsWhatALateBootstrapStarted) {
  // This variable alone, without client credentials, is enough for the bootstrap to run in the
  // background.
  lib::testing::ScopedEnv env(Env{{"KESTROVA_GOVERNED_RUN", "1"}});
  // Waits until the context ends, which happens here because the input did. The fake then carries
  // on and succeeds all the same, so a provider appears when serving is already over, and it still
  // has to be stopped exactly once.
  hold_ = [](const Context& ctx) { ctx.Wait(); };
  CloseInput();
  Ran ran = RunTree({"serve"});
  EXPECT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(bootstraps_, 1);
  EXPECT_EQ(provider_->stops(), 1);
}

// A failed background bootstrap leaves every tool answering its error.
TEST_F(ServeInProcess, AFailedBackgroundBootstrapAnswersItsError) {
  lib::testing::ScopedEnv env(
      {{"KESTROVA_CLIENT_ID", "acme-m2m"}, {"KESTROVA_CLIENT_SECRET", "acme-m2m-secret"}});
  bootstrap_error_ = "client credentials login failed: 401";
  lib::testing::Notification failed;
  // Fires at the start of the bootstrap, before the error is returned, so it cannot tell when the
  // error has been recorded. That is why the loop below asks repeatedly.
  hold_ = [&](const Context&) { failed.Notify(); };
  Ran ran;
  std::thread serving([&] { ran = RunTree({"serve"}); });
  Send(Initialize());
  EXPECT_EQ(Next()["result"]["serverInfo"]["name"], "Kestrova Gateway");
  ASSERT_TRUE(failed.WaitFor(60s));
  // The task records the error just after the bootstrap returned it.
  std::string text;
  // Asks with ids 2 to 199 and sleeps 10ms before each request but the first, about two seconds of
  // sleeping at most. Answers before the error is recorded are passed over, and `text` ends up
  // holding the last one.
  for (int id = 2; id < 200 && text.find(R"("status":"error")") == std::string::npos; ++id) {
    if (id > 2) std::this_thread::sleep_for(10ms);
    Send(executePing(id));
    text = Next()["result"]["content"][0]["text"];
  }
  EXPECT_THAT(text, HasSubstr("failed to start: client credentials login failed: 401"));
  CloseInput();
  serving.join();
  EXPECT_TRUE(ran.ok) << ran.err;
}

TEST_F(ServeInProcess, GovernedRunBlanksTheLaunchSecrets) {
  lib::testing::ScopedEnv env({{"KESTROVA_GOVERNED_RUN", "1"},
                               {"ANTHROPIC_AUTH_TOKEN", "broker-secret"},
                               {"KESTROVA_RUN_BROKER_TOKEN", "run-secret"}});
  CloseInput();
  Ran ran = RunTree({"serve"});
  EXPECT_TRUE(ran.ok) << ran.err;
  // The variables are emptied, not removed: getenv would return a null pointer for a removed name,
  // and that does not match "".
  EXPECT_STREQ(::getenv("ANTHROPIC_AUTH_TOKEN"), "");
  EXPECT_STREQ(::getenv("KESTROVA_RUN_BROKER_TOKEN"), "");
  EXPECT_TRUE(options_.ManagedLocalVerifiedOnly);
}

TEST_F(ServeInProcess, StaticContextFailureHasNoUsageText) {
  lib::testing::ScopedEnv env(Env{{"KESTROVA_DESKTOP_STATIC_PROFILE", "1"}});
  auto saved = fetchClaudeDesktopContextFunc();
  fetchClaudeDesktopContextFunc() = [](std::string_view) -> Result<DesktopContextReply> {
    return lib::base::Fail("no Kestrova Claude Desktop session is running: nope");
  };
  // The input is still open here, so this command returns because the context could not be
  // fetched, before it serves.
  Ran serve = RunTree({"serve"});
  // The root's road ignores the variable.
  CloseInput();
  Ran root = RunTree({"--stdio"});
  // Restored before the checks, once both commands have run with the stub.
  fetchClaudeDesktopContextFunc() = saved;
  EXPECT_FALSE(serve.ok);
  EXPECT_THAT(serve.err, HasSubstr("Error: claude Desktop session context unavailable: "));
  EXPECT_THAT(serve.err, Not(HasSubstr("Usage:")));
  EXPECT_TRUE(root.ok) << root.err;
  // The one bootstrap belongs to the root's run; the failed `serve` never got that far.
  EXPECT_EQ(bootstraps_, 1);
}

// Never signed in against the fake platform: authenticate signs in through
// a fake browser, syncs and upgrades; the upgraded gateway's providers stop
// when serving ends.
class ServeUpgrade : public ServeFixture<test::platform::PlatformSuite> {
 protected:
  // A fake `xdg-open` that follows the sign-in link to the loopback
  // callback, as a browser would.
  std::string FakeBrowserPath() {
    auto bin = home_.Path() / "bin";
    fs::create_directories(bin);
    lib::testing::WriteFile(bin / "xdg-open", fmt::format(R"SH(#!/bin/bash
c() {{ curl -sS --max-time 20 --cacert '{ca}' -b '{out}/jar' -c '{out}/jar' "$@"; }}
url="$1"
for i in $(seq 1 10); do
  case "$url" in http://127.0.0.1:*) break;; esac
  url=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
  [ -n "$url" ] || exit 1
done
page=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
[ -z "$page" ] || c -o /dev/null "$page"
)SH",
                                                          fmt::arg("ca", Platform().CAFile()),
                                                          fmt::arg("out", home_.Path().string())));
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The folder goes first so that its xdg-open is found before the system's. The rest of the
    // path stays, as the script needs bash and curl.
    return bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  }
};

TEST_F(ServeUpgrade, AuthenticateUpgradesAndTheUpgradedProvidersStop) {
  // FakeBrowserPath runs before the new PATH is set, so it extends the original one.
  lib::testing::ScopedEnv scoped(
      Env{{"PATH", FakeBrowserPath()}, {"SSL_CERT_FILE", Platform().CAFile()}});
  // The settings loaded once per process keep the first platform port they
  // saw, so this test hands `serve` its own.
  config::Config cfg;
  cfg.Product = "kestrova";
  cfg.Environment = "local";
  cfg.Auth.KeycloakRealmURL = Platform().RealmURL();
  cfg.Auth.ClientID = "kestrova-cli";
  cfg.Platform.MCPDomain = Platform().MCPDomain();
  bootstrap_error_ = "no stored credentials";
  // The first run (serve's own) fails; the upgrade's succeeds.
  hold_ = [this](const Context&) {
    // The first bootstrap sees a count of 0 and keeps the error; the second sees 1 and clears it
    // just before the fake looks at it.
    if (bootstraps_ == 1) bootstrap_error_.clear();
  };
  Send(Initialize());
  Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send({{"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "tools/call"},
        {"params", {{"name", "authenticate"}, {"arguments", json::Value::object()}}}});
  std::ostringstream err;
  auto serve = newServeCmd();
  serve->SetErr(&err);
  Status served;
  // Calls runServe directly, since that takes the configuration as an argument. The status and the
  // error stream belong to that thread until the join.
  std::thread serving([&] { served = runServe(*serve, cfg); });
  // The answer with id 2 comes after the whole sign-in, and any notification sent meanwhile is
  // skipped.
  std::map<int, json::Value> answers = AnswersById(2);
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "Kestrova Gateway");
  const json::Value& auth = answers[2];
  EXPECT_THAT(auth.dump(), HasSubstr("Authentication successful. All tools are now available."));
  // Closed only after the answer to authenticate was read; an earlier end of input could end the
  // serving while the sign-in was still under way.
  CloseInput();
  serving.join();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(served.has_value()) << served.error().Message();
  EXPECT_EQ(bootstraps_, 2);
  // Two bootstraps but one stop: the first failed before making a manager, so only the upgraded
  // gateway has a provider to stop.
  EXPECT_EQ(provider_->stops(), 1) << err.str();
  EXPECT_FALSE(Requests("/api/registry/cli/sync-bundle").empty());
}

}  // namespace
}  // namespace kestrova::cli::serve
