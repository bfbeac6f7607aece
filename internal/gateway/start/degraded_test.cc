// The degraded gateway against the fake platform's identity service: the
// unavailable answers, `authenticate` through a URL-mode elicitation and a
// fake `xdg-open` that completes the sign-in, the post-sign-in sync, the
// one upgrade, and the fallback without a browser.
#include "internal/gateway/start/degraded.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/confirm.h"
#include "internal/gateway/gateway_test_util.h"
#include "internal/gateway/start/remote_instructions.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::FakeProvider;

// One initialized client session; answers elicitation/create with "accept"
// and keeps what it was asked.
class Session {
 public:
  // Runs the whole handshake, so a constructed Session is ready for calls. Declare it after the
  // gateway: the destructor detaches from a server that must still exist.
  Session(mcp::Server& server, Json caps) : server_(server) {
    // Receives what the server sends to the client. Messages other than elicitation/create,
    // including those without a method, are accepted and dropped.
    session_ = std::make_shared<mcp::ServerSession>([this](const Json& m) {
      if (m.value("method", "") == "elicitation/create") {
        {
          // The gateway elicits from a thread of its own, so the list needs a lock. It is released
          // before the reply is delivered.
          std::lock_guard l(mu_);
          elicitations_.push_back(m["params"]);
        }
        // Answers from inside the send callback, echoing the request's id so that the server can
        // match the reply to its waiting call.
        session_->DeliverResponse(
            Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"action", "accept"}}}});
      }
      return base::Ok();
    });
    server_.AttachSession(session_);
    // Uses id 1, and later requests count up from there. The notification that follows has no id,
    // as it expects no reply.
    init_ = Send("initialize", Json{{"protocolVersion", "2025-11-25"},
                                    {"capabilities", std::move(caps)},
                                    {"clientInfo", {{"name", "agent"}, {"version", "1"}}}});
    (void)server_.Handle(Context::Background(), session_,
                         Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Session() { server_.DetachSession(session_); }
  Json Send(const std::string& method, Json params) {
    // Handled directly in the calling thread with no transport between, so when Send returns the
    // tool's handler has finished. A failed Handle yields a null Json.
    auto r = server_.Handle(
        Context::Background(), session_,
        Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
    return r ? *r : Json();
  }
  Json Call(const std::string& tool) {
    return Send("tools/call", {{"name", tool}, {"arguments", Json::object()}});
  }
  std::vector<std::string> ToolNames() {
    const Json listed = Send("tools/list", Json::object());
    std::vector<std::string> out;
    for (const Json& t : listed["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }
  std::vector<Json> Elicitations() {
    std::lock_guard l(mu_);
    return elicitations_;
  }
  const Json& Init() const { return init_; }

 private:
  mcp::Server& server_;
  std::shared_ptr<mcp::ServerSession> session_;
  int id_ = 0;
  Json init_;
  std::mutex mu_;
  std::vector<Json> elicitations_;
};

// Tool answers are JSON inside a text item, so they are parsed a second time here. Plain-text
// errors such as "authentication failed: ..." make parse throw.
Json Answer(const Json& rpc) {
  return Json::parse(rpc["result"]["content"][0]["text"].get<std::string>());
}

// Points a config at the fake platform and gives each test its own home directory, so credentials
// and caches from one sign-in cannot leak into the next test.
class DegradedTest : public test::platform::PlatformSuite {
 public:
  void SetUp() override {
    PlatformSuite::SetUp();
    if (HasFatalFailure()) return;
    cfg_.Product = "kestrova";
    cfg_.Environment = "local";
    cfg_.Auth.KeycloakRealmURL = Platform().RealmURL();
    cfg_.Auth.ClientID = "kestrova-cli";
    cfg_.Platform.MCPDomain = Platform().MCPDomain();
    // getenv may return null, which std::string cannot be built from.
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    path_saved_ = true;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early; without the flag it would overwrite PATH with a
    // value that was never saved.
    if (path_saved_) setenv("PATH", saved_path_.c_str(), 1);
  }

  // A fake `xdg-open` first on PATH: it follows the sign-in link with curl
  // to the loopback callback and loads it, as a browser would.
  void InstallFakeBrowser() {
    auto bin = tmp_.Path() / "bin";
    std::filesystem::create_directories(bin);
    lib::testing::WriteFile(bin / "xdg-open", fmt::format(R"SH(#!/bin/bash
c() {{ curl -sS --max-time 20 --cacert '{ca}' -b '{out}/jar' -c '{out}/jar' "$@"; }}
url="$1"
echo "$url" >> '{out}/opened'
for i in $(seq 1 10); do
  case "$url" in http://127.0.0.1:*) break;; esac
  url=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
  [ -n "$url" ] || exit 1
done
page=$(c -o /dev/null -w '%{{redirect_url}}' "$url")
[ -z "$page" ] || c -o /dev/null "$page"
)SH",
                                                          fmt::arg("ca", Platform().CAFile()),
                                                          fmt::arg("out", tmp_.Path().string())));
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The old PATH stays behind the new directory because the script still needs curl and seq.
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  // Stands in for Bootstrap: counts its runs, fails while `fail_` is set,
  // else builds a gateway over an installed shell.
  BootstrapFunc CountingBootstrap() {
    // Captures the fixture, so `fail_` is read when the bootstrap runs, not when the gateway is
    // built.
    return [this](const Context&, const config::Config&, const BootstrapSink&,
                  const std::optional<M2MOptions>& m2m,
                  const std::vector<BootstrapOption>& options) -> base::Result<BootstrapResult> {
      runs_++;
      // Pins the upgrade's contract: it passes no M2M options and no bootstrap options.
      EXPECT_FALSE(m2m.has_value());
      EXPECT_TRUE(options.empty());
      if (fail_) return base::Fail("cached principal does not match; run 'kestrova sync'");
      auto mgr = std::make_shared<provider::Manager>();
      auto shell = std::make_shared<FakeProvider>("shell", std::vector<std::string>{"shell_exec"});
      // Installation id and module slug mark this as an installed shell; the filter check later
      // adds a second provider with the same slug.
      shell->installation_id = "srv-shell";
      shell->module_slug = "shell";
      EXPECT_TRUE(mgr->Add(shell));
      auto g = Gateway::New(mgr, nullptr, embedded::NewConfirmationStore(6h));
      // Registered on the full gateway only, so seeing it through the degraded server proves that
      // prompts are carried over.
      g->MCPServer().AddPrompt(
          {.name = "skill_triage", .description = "Triage"},
          [](const Context&, const mcp::GetPromptRequest&) {
            return base::Result<mcp::GetPromptResult>(mcp::GetPromptResult{.description = "T"});
          });
      return BootstrapResult{.Gateway = g, .Manager = mgr};
    };
  }

  // Must stay ahead of home_, whose initializer reads its path: members are built in declaration
  // order.
  lib::testing::TempDir tmp_;
  // Each test its own credential file and caches.
  lib::testing::ScopedEnv home_{{{"HOME", tmp_.Path().string()}}};
  // Initialized before SetUp can report a missing platform, hence the Started() check before
  // Platform() is used.
  lib::testing::ScopedEnv ca_{{{"SSL_CERT_FILE", Started() ? Platform().CAFile() : ""}}};
  config::Config cfg_;
  std::string saved_path_;
  bool path_saved_ = false;
  // Counts upgrade attempts, not authenticate calls: two sign-ins on one gateway leave it at 1.
  std::atomic<int> runs_{0};
  bool fail_ = false;
};

TEST_F(DegradedTest, ToolsBeforeSignInOnlyExplain) {
  DegradedGateway d("no cached config — run 'kestrova sync' first: missing", cfg_, nullptr,
                    CountingBootstrap());
  Session s(d.MCPServer(), Json::object());
  // Elicitation is a capability that clients declare, so the server's initialize result must not
  // list it even though the option is on.
  EXPECT_EQ(s.Init()["result"]["capabilities"].contains("elicitation"), false);
  EXPECT_FALSE(s.Init()["result"]["capabilities"]["tools"].value("listChanged", false));
  // The listing comes back sorted by name, not in the order of registration.
  EXPECT_EQ(s.ToolNames(), (std::vector<std::string>{
                               "authenticate", "confirm_action", "describe_tools", "execute_tool",
                               "help", "list_servers", "list_tools", "search_tools"}));
  Json r = s.Call("list_servers");
  EXPECT_EQ(r["result"]["isError"], true);
  // Compared byte for byte: this pins the sorted keys, the dash passed through unescaped and the
  // constructor's reason repeated word for word.
  EXPECT_EQ(r["result"]["content"][0]["text"],
            R"({"action":"Call the 'authenticate' tool to start the login )"
            R"(flow.","message":"This tool is unavailable because Kestrova is not )"
            R"(authenticated. Call the 'authenticate' tool first, or ask the user to run )"
            R"('kestrova auth login'.","reason":"no cached config — run 'kestrova sync' first: )"
            R"(missing","status":"authentication_required"})");
}

TEST_F(DegradedTest, AuthenticateElicitsSignsInSyncsAndUpgradesOnce) {
  InstallFakeBrowser();
  DegradedGateway d("not signed in", cfg_, nullptr, CountingBootstrap());
  // Declares URL mode, without which the gateway would send no elicitation.
  Session s(d.MCPServer(), Json{{"elicitation", {{"url", Json::object()}}}});
  // A prompt of the full gateway comes along with its tools.
  Json r = s.Call("authenticate");
  ASSERT_FALSE(r["result"].value("isError", false)) << r.dump();
  Json a = Answer(r);
  // "ready" comes only from a successful upgrade; a sign-in without one says "authenticated".
  EXPECT_EQ(a["status"], "ready") << a.dump();
  EXPECT_EQ(a["message"], "Authentication successful. All tools are now available.");
  EXPECT_EQ(runs_.load(), 1);
  ASSERT_TRUE(d.UpgradeResult().has_value());

  // The gateway joins its elicitation thread before authenticate returns, so this list is final.
  std::vector<Json> asked = s.Elicitations();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["mode"], "url");
  EXPECT_EQ(asked[0]["message"], "Log in to Kestrova to enable all tools.");
  const std::string id = asked[0]["elicitationId"];
  // 16 random bytes in hex.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string url = asked[0]["url"];
  // rfind with position 0 tests for a prefix: the link must lead to the realm's authorization
  // endpoint.
  EXPECT_EQ(url.rfind(Platform().RealmURL() + "/protocol/openid-connect/auth?", 0), 0u) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  // One line means the browser was started once, and with the same link the client was shown.
  EXPECT_EQ(lib::testing::ReadFile(tmp_.Path() / "opened"), url + "\n");

  // The sign-in reached the credential file and the sync the cache.
  EXPECT_TRUE(std::filesystem::exists(cfg_.CredentialPath()));
  // The bootstrap here is a fake that fetches nothing, so this request comes from the gateway's
  // own sync.
  EXPECT_FALSE(Requests("/api/registry/cli/sync-bundle").empty());
  // Exactly the full gateway's tools now; authenticate is gone.
  std::vector<std::string> names = s.ToolNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "authenticate"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "shell_exec"), names.end());
  // A tool the degraded set never had, so it can only have come with the swap.
  EXPECT_NE(std::find(names.begin(), names.end(), "reconnect_server"), names.end());
  // The full gateway's skill prompts came along.
  Json prompts = s.Send("prompts/list", Json::object());
  ASSERT_EQ(prompts["result"]["prompts"].size(), 1u) << prompts.dump();
  EXPECT_EQ(prompts["result"]["prompts"][0]["name"], "skill_triage");
  // Init was captured before the upgrade. The session is not initialized again, so prompts had to
  // be declared from the start.
  EXPECT_TRUE(s.Init()["result"]["capabilities"].contains("prompts"));
  // The full gateway's filter came along: a second shell provider hides
  // shell_exec here too.
  auto other = std::make_shared<FakeProvider>("shell-2", std::vector<std::string>{"shell_exec"});
  other->installation_id = "srv-shell-2";
  other->module_slug = "shell";
  // UpgradeResult returns a copy, but its Manager is shared, so this adds the provider to the live
  // gateway.
  ASSERT_OK(d.UpgradeResult()->Manager->Add(other));
  names = s.ToolNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "shell_exec"), names.end());
}

// Signed in, but the upgrade fails: the answer asks for a restart, and says
// so plainly when the sync failed too. A second call signs in again without
// a second upgrade.
TEST_F(DegradedTest, FailedUpgradeAsksForARestartAndNamesAFailedSync) {
  InstallFakeBrowser();
  fail_ = true;
  // Makes the sync fail while the sign-in still works, so both failures meet in one answer.
  ASSERT_OK(Fault(R"({"path":"/api/registry/cli/sync-bundle","status":500,"body":"down"})"));
  DegradedGateway d("not signed in", cfg_, nullptr, CountingBootstrap());
  Session s(d.MCPServer(), Json::object());
  Json first = Answer(s.Call("authenticate"));
  EXPECT_EQ(first["status"], "authenticated");
  const std::string message = first["message"];
  EXPECT_EQ(message.find("Sync completed"), std::string::npos) << message;
  EXPECT_NE(message.find("the sync failed: "), std::string::npos) << message;
  EXPECT_NE(message.find("Run 'kestrova sync'"), std::string::npos) << message;
  EXPECT_EQ(runs_.load(), 1);
  // The browser login does not depend on the elicitation.
  EXPECT_TRUE(s.Elicitations().empty());  // the client did not declare URL mode

  Json after = s.Call("execute_tool");
  EXPECT_EQ(after["result"]["isError"], true);
  // The flag was set before the sync and the upgrade failed, so the other tools now ask for a
  // restart, not a sign-in.
  EXPECT_EQ(Answer(after)["status"], "restart_required");

  // With the fault gone the second sync succeeds, yet the status stays "authenticated" because the
  // first bootstrap error is kept.
  ASSERT_OK(Platform().Admin("DELETE", "/faults"));
  Json second = Answer(s.Call("authenticate"));
  EXPECT_EQ(second["status"], "authenticated");
  EXPECT_EQ(second["message"],
            "Authentication successful. Sync completed. Please restart the MCP connection to "
            "load all tools.");
  // Still 1 after two calls: the failed attempt is not repeated.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_FALSE(d.UpgradeResult().has_value());
}

TEST_F(DegradedTest, WithoutABrowserTheAnswerSaysHowToSignIn) {
  auto empty = tmp_.Path() / "nobin";
  std::filesystem::create_directories(empty);
  // Replaces PATH instead of extending it, so an xdg-open installed on the machine cannot be found
  // either. TearDown puts the old value back.
  setenv("PATH", empty.c_str(), 1);
  DegradedGateway d("not signed in", cfg_, nullptr, CountingBootstrap());
  Session s(d.MCPServer(), Json::object());
  Json r = s.Call("authenticate");
  // Having no browser is not a tool error: the answer tells the user what to do.
  EXPECT_FALSE(r["result"].value("isError", false));
  Json a = Answer(r);
  EXPECT_EQ(a["status"], "authentication_required");
  EXPECT_EQ(a["command"], "kestrova auth login");
  const std::string url = a["auth_url"];
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(a["instructions"][1],
            "Alternatively, the user can open this URL directly in their browser: " + url);
  // No sign-in was awaited, so the flag is unset and the bootstrap never ran.
  EXPECT_FALSE(d.Authenticated());
  EXPECT_EQ(runs_.load(), 0);
}

// The remote instruction source signs in from the credential file alone and
// opens a connection of its own for every call.
TEST_F(DegradedTest, RemoteInstructionSourceReadsTheRoutersInstructions) {
  InstructionSource source = NewRemoteInstructionSource(cfg_);
  // HOME is a new directory, so there is no credential file yet.
  auto none = source(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("no stored credentials: ", 0), 0u)
      << none.error().Message();

  InstallFakeBrowser();
  // Only the credential file is wanted from this sign-in. The failing bootstrap leaves the gateway
  // degraded, hence "authenticated" and not "ready" below.
  fail_ = true;
  DegradedGateway d("not signed in", cfg_, nullptr, CountingBootstrap());
  Session s(d.MCPServer(), Json::object());
  ASSERT_EQ(Answer(s.Call("authenticate"))["status"], "authenticated");

  MarkRequests();
  InstructionSource signed_in = NewRemoteInstructionSource(cfg_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(std::string text, signed_in(Context::Background()));
    EXPECT_EQ(text, "Kestrova tool router for Acme Corp. Use search_tools to find tools.");
  }
  int initializes = 0;
  for (const nlohmann::json& r : Requests("/mcp")) {
    // The quotes in the pattern keep "notifications/initialized" from counting, so each connection
    // adds one.
    initializes += r.dump().find("\"initialize\"") != std::string::npos;
  }
  // Two reads, two handshakes; a connection kept open between them would give 1.
  EXPECT_EQ(initializes, 2);
}

}  // namespace
}  // namespace kestrova::gateway
