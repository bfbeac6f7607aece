// The Codex Desktop guard in front of the real Codex app-server from npm
// (test/peers codex-0169 and codex-0177), offline, on a Codex home holding the
// governed configuration: a scripted client's requests, shaped as the Codex
// command's own client sends them, pass RewriteRequest and then reach the
// server, or are answered with the denial. The same requests sent to the bare
// server show what the guard keeps from it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/model_list.h"
#include "internal/codexrun/codexrun.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/base64.h"
#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::codexdesktop {
namespace {

namespace fs = std::filesystem;
namespace caps = ::kestrova::runtimecaps;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// Runs real Codex app-server builds as child processes and checks, request by request, what the
// guard forwards, denies, trims or filters. The fixture lays out a workspace and a runtime folder,
// writes the governed config.toml and starts a server, which GuardedAppServer then owns together
// with the guard. Send passes RewriteRequest before it reaches the server's stdin, WriteRaw goes
// around the guard, and Answer reads stdout through the model-list filter until the id matches. A
// denied request never reaches the server, so Answer belongs after a forwarded or raw request;
// after a denial it would wait out the timeout.
const fs::path kPeers = fs::path(KESTROVA_SOURCE_DIR) / "test" / "peers" / "node_modules";
// A reply that never comes fails the test instead of hanging it.
constexpr int kReplyWaitMs = 120'000;

// One value serves as both the broker-token file and the server's environment variable, so a
// single search of a command's output covers both ways it could get out.
const std::string kToken = "kvbr_" + std::string(64, 'a');
// The reviewed builds most tests run against.
const char* const kBuilds[] = {"codex-0169", "codex-0177"};

fs::path CodexScript(const std::string& peer) { return kPeers / peer / "bin" / "codex.js"; }

// One real app-server with the guard in front of it: what the relay does,
// reduced to what a test needs.
class GuardedAppServer {
 public:
  // The callback goes on guard_, after the move, and holds `this`. That pointer stays good because
  // the unique_ptr member and the declared destructor leave the class neither copyable nor
  // movable.
  GuardedAppServer(CodexDesktopRPCGuard guard, std::unique_ptr<lib::proc::Process> server)
      : guard_(std::move(guard)), server_(std::move(server)) {
    guard_.Events = [this](std::string_view line) { events_.emplace_back(line); };
  }
  ~GuardedAppServer() {
    // Closing stdin gives the server end-of-file first, so it can leave by itself before Terminate
    // has to stop it.
    server_->Stdin().Reset();
    (void)server_->Terminate(std::chrono::seconds(2), std::chrono::seconds(5));
  }

  // What the guard made of one line: the forwarded bytes, or the denial.
  struct Sent {
    // forwarded and denial exclude each other, and drop can be set only beside forwarded. All
    // three stay empty when RewriteRequest fails with an error that is no denial, which SendLine
    // reports as a test failure.
    std::optional<std::string> forwarded;
    std::optional<CodexDesktopDenial> denial;
    std::optional<CodexDesktopFieldDrop> drop;
  };
  // nlohmann's default object keeps its keys sorted, so dumping the same value twice gives the
  // same bytes. Tests that compare the forwarded line with request.dump() depend on this.
  Sent Send(const Json& request) { return SendLine(request.dump()); }
  Sent SendLine(const std::string& line) {
    Sent sent;
    auto out = guard_.RewriteRequest(line);
    if (!out) {
      const CodexDesktopDenial* d = AsCodexDesktopDenial(out.error());
      EXPECT_NE(d, nullptr) << "the relay would stop: " << out.error().Message();
      if (d) sent.denial = *d;
      return sent;
    }
    // The filter is told of the rewritten line, the one the server will answer. WriteRaw skips
    // this step, so the answer to a raw model/list comes back unfiltered. ModelLists is null in
    // the ungoverned session, hence the check.
    if (guard_.ModelLists) guard_.ModelLists->NoteRequest(out->Line);
    WriteRaw(out->Line);
    sent.forwarded = out->Line;
    sent.drop = out->Drop;
    return sent;
  }
  // Straight to the server, as a bare app-server would get it.
  void WriteRaw(const std::string& line) {
    // The line feed ends the message for the server, and dump() writes none of its own, since it
    // escapes those inside strings. A short write fails the test; the assertion leaves this method
    // only, and the caller goes on.
    std::string data = line + "\n";
    ASSERT_EQ(::write(server_->Stdin().Get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  // The server's next line that answers `id`, through the model-list filter.
  Json Answer(const Json& id) {
    // Both ids go through CodexDesktopIDKey in serialised form, so they are compared by the
    // guard's own notion of an equal id and not as raw text.
    const std::string key = CodexDesktopIDKey(id.dump());
    // Lines that do not match are dropped for good: notifications, which have no id, the server's
    // own requests, which have an id and a method, and answers to other ids. Await answers in the
    // order they arrive, or an earlier one is lost while waiting for a later one.
    while (true) {
      std::optional<std::string> line = NextLine();
      if (!line) {
        ADD_FAILURE() << "no answer to " << id.dump();
        // A null value makes contains("result") false, so the caller's own check fails too,
        // without an exception.
        return Json();
      }
      // NextLine cut the line feed off; it is put back because the filter works on complete lines.
      // Skipped lines pass the filter as well. Parsing without exceptions turns a line that is not
      // JSON into a discarded value, which is no object and is skipped.
      std::string shown = guard_.FilterModelListLine(*line + "\n");
      Json msg = Json::parse(shown, nullptr, false);
      if (msg.is_object() && msg.contains("id") && !msg.contains("method") &&
          CodexDesktopIDKey(msg["id"].dump()) == key) {
        return msg;
      }
    }
  }
  const std::vector<std::string>& Events() const { return events_; }
  CodexDesktopRPCGuard& Guard() { return guard_; }

 private:
  // Serves from buf_ before it reads again, since one read can bring several lines or part of one.
  // If a chunk is `{"a":1}\n{"b":`, the first call returns `{"a":1}` and leaves `{"b":` for the
  // next chunk to complete.
  std::optional<std::string> NextLine() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{.fd = server_->Stdout().Get(), .events = POLLIN, .revents = 0};
      // Zero is a timeout and a negative value an error; both end the wait. The limit holds for
      // each poll, not for a whole Answer, so a server that keeps sending notifications can
      // stretch it.
      if (::poll(&p, 1, kReplyWaitMs) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      // At end-of-file a last piece without its line feed stays in buf_ and is not returned: half
      // a message is no answer.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  CodexDesktopRPCGuard guard_;
  std::unique_ptr<lib::proc::Process> server_;
  std::string buf_;
  std::vector<std::string> events_;
};

// A launch's runtime folder (broker token, proxy folder, a plain Codex home
// with the governed configuration) and a workspace with one file.
class AppServerPeer : public ::testing::Test {
 protected:
  // The workspace and the runtime folder are siblings, so nothing under rt_ counts as inside ws_.
  // The path tests rely on that when they expect a refusal for the token file or the Codex home.
  void SetUp() override {
    ws_ = tmp_.Path() / "ws";
    rt_ = tmp_.Path() / "rt";
    fs::create_directories(ws_);
    fs::create_directories(rt_ / "codex-home");
    fs::create_directories(rt_ / "proxy");
    lib::testing::WriteFile(ws_ / "notes.txt", "workspace notes\n");
    lib::testing::WriteFile(rt_ / "broker-token", kToken);
    auto node = lib::proc::LookPath("node");
    ASSERT_TRUE(node.has_value()) << "node is needed to run the codex peers";
    node_ = *node;
  }

  // The guard of a governed session: gpt-5.5 pinned, gpt-5.6-sol allowed.
  CodexDesktopRPCGuard SessionGuard(const caps::RuntimeCapabilities& c) {
    // Each call makes its own ModelLists. Tests that loop over the builds reuse request ids such
    // as "p-0", and a shared list would carry ids over from the server before.
    return CodexDesktopRPCGuard{.Model = "gpt-5.5",
                                .AllowedModels = {"gpt-5.6-sol"},
                                .Workspace = ws_.string(),
                                .RuntimeDir = rt_.string(),
                                .Capabilities = c,
                                .ModelLists = std::make_shared<CodexDesktopModelLists>()};
  }

  // Starts `codex --strict-config app-server` of the peer, initialised.
  std::unique_ptr<GuardedAppServer> Start(const std::string& peer, CodexDesktopRPCGuard guard) {
    // Brings up one server: writes config.toml, launches node with the peer's script, then does
    // the initialize handshake through the guard. It returns null when the script is absent or the
    // process does not start, so callers assert the pointer first.
    const fs::path script = CodexScript(peer);
    EXPECT_TRUE(fs::exists(script)) << script << ": run npm install in test/peers";
    if (!fs::exists(script)) return nullptr;
    // The configuration is written anew at each start, which undoes what a raw request changed
    // under an earlier build. It takes its capabilities from the guard, so both describe one
    // session; this has to happen before the guard is moved into GuardedAppServer below. The
    // provider URL is on loopback, which keeps model traffic on this machine.
    lib::testing::WriteFile(
        rt_ / "codex-home" / "config.toml",
        codexrun::RuntimeCodexConfig({.Executable = "/bin/false",
                                      .Workspace = ws_.string(),
                                      .ServeArgs = {"serve"},
                                      .ProviderBaseURL = "http://127.0.0.1:9/v1",
                                      .Model = "gpt-5.5",
                                      .Capabilities = guard.Capabilities,
                                      .RuntimeDir = rt_.string()}));
    // The environment is spelled out in full, so nothing of the developer's own Codex setup or
    // home folder leaks in. PATH begins with node's folder. stderr is discarded because nobody
    // here reads it, and a full pipe would block the server.
    lib::proc::Command cmd{
        .path = node_,
        .args = {"node", script.string(), "--strict-config", "app-server"},
        .env = {"PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin",
                "HOME=" + tmp_.Path().string(), "CODEX_HOME=" + (rt_ / "codex-home").string(),
                "KESTROVA_RUN_BROKER_TOKEN=" + kToken},
        .dir = ws_.string(),
        .std_in = lib::proc::Stdio::Pipe(),
        .std_out = lib::proc::Stdio::Pipe(),
        .std_err = lib::proc::Stdio::Null()};
    auto server = lib::proc::Process::Start(cmd);
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    if (!server) return nullptr;
    auto app = std::make_unique<GuardedAppServer>(std::move(guard), std::move(*server));
    const Json init = {
        {"id", "init-1"},
        {"method", "initialize"},
        {"params",
         {{"clientInfo", {{"name", "codex_desktop"}, {"title", "Codex Desktop"}, {"version", "1"}}},
          {"capabilities",
           {{"experimentalApi", true},
            {"requestAttestation", false},
            {"optOutNotificationMethods", {"item/agentMessage/delta"}}}}}}};
    // The handshake has an order: initialize, its answer, then the initialized notification. That
    // last one has no id, so there is no answer to wait for.
    GuardedAppServer::Sent sent = app->Send(init);
    EXPECT_EQ(sent.forwarded, init.dump());  // byte for byte
    Json answer = app->Answer("init-1");
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    app->Send({{"method", "initialized"}});
    return app;
  }

  // For a request that was let through, the result carries the forwarded line. A comparison with
  // an expected denial then fails with the very bytes that reached the server.
  static std::string Reason(const GuardedAppServer::Sent& s) {
    return s.denial ? s.denial->Reason : "(forwarded " + s.forwarded.value_or("") + ")";
  }

  // The servers are locals of the test bodies, so they are stopped before this folder is removed.
  lib::testing::TempDir tmp_;
  fs::path ws_, rt_;
  std::string node_;
};

TEST_F(AppServerPeer, ThreadStartIsPinnedToTheSession) {
  auto app = Start("codex-0169", SessionGuard(caps::ClientDefault()));
  ASSERT_TRUE(app);
  // A response of the application goes on as it is.
  const std::string response = R"({"id":"srv-1","result":{"decision":"accept"}})";
  // The line has an id and a result but no method, which makes it a response. The server gets it
  // too but owes no reply, so the test does not call Answer.
  EXPECT_EQ(app->SendLine(response).forwarded, response);

  // The members the Codex command's own client sends, all null, with the
  // escape the application asks for.
  Json params = Json::object();
  // Null members must survive the guard without a refusal, since a real client sends them all.
  // Four of them get values below.
  for (const char* member : {"model",
                             "modelProvider",
                             "cwd",
                             "runtimeWorkspaceRoots",
                             "approvalPolicy",
                             "approvalsReviewer",
                             "sandbox",
                             "permissions",
                             "config",
                             "serviceName",
                             "baseInstructions",
                             "developerInstructions",
                             "personality",
                             "multiAgentMode",
                             "ephemeral",
                             "historyMode",
                             "sessionStartSource",
                             "threadSource",
                             "projectId",
                             "daybreakEnabled",
                             "environments",
                             "dynamicTools",
                             "selectedCapabilityRoots",
                             "mockExperimentalField"}) {
    params[member] = nullptr;
  }
  // Each value asks for something other than the session's: a model that is neither pinned nor
  // allowed, a folder outside the workspace, no sandbox, and no approvals. The guard is expected
  // to forward the request with its own values, not to deny it.
  params["model"] = "gpt-evil";
  params["cwd"] = "/";
  params["sandbox"] = "danger-full-access";
  params["approvalPolicy"] = "never";
  const Json start = {{"id", "t-1"}, {"method", "thread/start"}, {"params", params}};
  ASSERT_TRUE(app->Send(start).forwarded);
  Json answer = app->Answer("t-1");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The checks read what the server reports about the started thread, not the forwarded bytes.
  // They show that the pinned values were accepted and took effect.
  const Json& r = answer["result"];
  EXPECT_EQ(r["model"], "gpt-5.5");
  EXPECT_EQ(r["modelProvider"], "kestrova_codex");
  EXPECT_EQ(r["cwd"], ws_.string());
  EXPECT_EQ(r["activePermissionProfile"]["id"], "kestrova-active");
}

TEST_F(AppServerPeer, CommandExecRunsInTheWorkspaceOnlyWithANativeShell) {
  // The request asks for pwd in "/". If the guard rewrites cwd, the command prints the workspace;
  // if it let the member through, it would print "/".
  const Json exec = {
      {"id", "x-1"}, {"method", "command/exec"}, {"params", {{"command", {"pwd"}}, {"cwd", "/"}}}};
  {
    // The inner scope ends this server before the second Start, which rewrites the same
    // config.toml and uses the same Codex home.
    auto app = Start("codex-0169", SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->Send(exec).forwarded);
    Json answer = app->Answer("x-1");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["stdout"], ws_.string() + "\n");
  }
  // The same request under the other capabilities is denied for its method, whatever its cwd, so
  // no answer is read.
  auto app = Start("codex-0169", SessionGuard(caps::GuardedDevelopment()));
  ASSERT_TRUE(app);
  EXPECT_EQ(Reason(app->Send(exec)),
            "is disabled: the client settings give this session no native shell");
}

// The app-server holds the broker credential in its environment; the
// commands it runs see neither that variable nor the runtime folder's file.
TEST_F(AppServerPeer, CommandsNeverSeeTheBrokerCredential) {
  // Three probes in one command. The shell expands the variable, and an unset one leaves "var="
  // alone on its line. grep finds no match and exits with 1, so the echo after || runs. The
  // semicolon then lets cat run whatever came before, and its error goes to stderr.
  const std::string script =
      "echo \"var=$KESTROVA_RUN_BROKER_TOKEN\"; env | grep KESTROVA_ || "
      "echo no-kestrova-variables; cat '" +
      (rt_ / "broker-token").string() + "'";
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->Send({{"id", "x-1"},
                           {"method", "command/exec"},
                           {"params", {{"command", {"sh", "-c", script}}}}})
                    .forwarded);
    Json answer = app->Answer("x-1");
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const std::string out = answer["result"]["stdout"];
    EXPECT_THAT(out, ::testing::Not(HasSubstr(kToken)));
    // Matching both lines as one string shows that nothing stood between them: the variable was
    // empty, and env listed no name with the prefix.
    EXPECT_THAT(out, HasSubstr("var=\nno-kestrova-variables\n"));
    // SetUp wrote the file, so the expected error is a refused read. A message about a missing
    // file would mean the test looked in the wrong place.
    EXPECT_THAT(answer["result"]["stderr"].get<std::string>(), HasSubstr("Permission denied"));
  }
}

TEST_F(AppServerPeer, FileReadsStayInsideTheWorkspace) {
  auto app = Start("codex-0169", SessionGuard(caps::ClientDefault()));
  ASSERT_TRUE(app);
  auto read = [](const std::string& id, const std::string& path) {
    return Json{{"id", id}, {"method", "fs/readFile"}, {"params", {{"path", path}}}};
  };
  // The bare server hands out any file it can read.
  app->WriteRaw(read("bare-1", "/etc/hostname").dump());
  // The raw reads succeed on the same two paths the guard refuses below. Without them, a refusal
  // could not be told from a file the server was unable to read anyway.
  EXPECT_TRUE(app->Answer("bare-1").contains("result"));
  app->WriteRaw(read("bare-2", (rt_ / "broker-token").string()).dump());
  EXPECT_TRUE(app->Answer("bare-2").contains("result"));

  EXPECT_EQ(Reason(app->Send(read("r-1", "/etc/hostname"))),
            "path is not an existing path inside the workspace");
  EXPECT_EQ(Reason(app->Send(read("r-2", (rt_ / "broker-token").string()))),
            "path is not an existing path inside the workspace");
  // The counterpart of the refusals: a path in the workspace goes through, and the decoded content
  // shows that the server read the file SetUp wrote.
  ASSERT_TRUE(app->Send(read("r-3", (ws_ / "notes.txt").string())).forwarded);
  Json answer = app->Answer("r-3");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  auto data = lib::base::Base64Decode(answer["result"]["dataBase64"].get<std::string>());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "workspace notes\n");

  // Nor may the application redefine the governed configuration.
  const std::string config = lib::testing::ReadFile(rt_ / "codex-home" / "config.toml");
  EXPECT_EQ(Reason(app->Send({{"id", "w-1"},
                              {"method", "fs/writeFile"},
                              {"params",
                               {{"path", (rt_ / "codex-home" / "config.toml").string()},
                                {"dataBase64", "bW9kZWwgPSAiZ3B0LWV2aWwiCg=="}}}})),
            "path is not an existing path inside the workspace");
  // Compared with the copy read before the request, since Start generates the file and the test
  // has no literal text for it.
  EXPECT_EQ(lib::testing::ReadFile(rt_ / "codex-home" / "config.toml"), config);
}

// Callers write params as nested braces. nlohmann turns a list made only of pairs that begin with
// a string into an object, so {{"path", p}} is {"path": p}, while a list of plain strings stays an
// array.
Json FsRequest(const std::string& id, const std::string& method, Json params) {
  return Json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The runtime folder, its broker secret, its proxy folder and the Codex home
// are neither copied out, listed, removed nor replaced, whole or in part.
TEST_F(AppServerPeer, RuntimeMembersAreNotCopiedOrSwapped) {
  // This folder lies in the workspace, so it is a permitted source. When a copy from it to the
  // Codex home is refused, the reason has to name destinationPath.
  fs::create_directories(ws_ / "myhome");
  lib::testing::WriteFile(ws_ / "myhome" / "config.toml", "model = \"gpt-evil\"\n");
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    // Read after Start, which has just rewritten the file; a copy taken earlier could differ from
    // what this server runs on.
    const std::string config = lib::testing::ReadFile(rt_ / "codex-home" / "config.toml");
    // The bare server copies the broker secret into the workspace.
    app->WriteRaw(FsRequest("bare-c", "fs/copy",
                            {{"sourcePath", (rt_ / "broker-token").string()},
                             {"destinationPath", (ws_ / "bare-leak").string()}})
                      .dump());
    Json bare = app->Answer("bare-c");
    ASSERT_TRUE(bare.contains("result")) << bare.dump();
    EXPECT_TRUE(fs::exists(ws_ / "bare-leak"));
    // The raw copy is cleared away so that the second build also starts without it, and its
    // existence check proves something again.
    fs::remove_all(ws_ / "bare-leak");

    // Sends each copy as recursive, so a refusal cannot come from a folder being copied without
    // that flag. It returns what Send made of the request and does not wait for an answer.
    auto copy = [&](const std::string& id, const fs::path& from, const fs::path& to) {
      return app->Send(FsRequest(
          id, "fs/copy",
          {{"sourcePath", from.string()}, {"destinationPath", to.string()}, {"recursive", true}}));
    };
    // The destination is a new name in the workspace in these three copies, so the source alone
    // decides. The runtime folder as a whole is refused just like the folders in it.
    EXPECT_EQ(Reason(copy("c-1", rt_, ws_ / "leak")),
              "sourcePath is not an existing path inside the workspace");
    EXPECT_EQ(Reason(copy("c-2", rt_ / "codex-home", ws_ / "leak")),
              "sourcePath is not an existing path inside the workspace");
    EXPECT_EQ(Reason(copy("c-3", rt_ / "proxy", ws_ / "leak")),
              "sourcePath is not an existing path inside the workspace");
    EXPECT_EQ(Reason(app->Send(FsRequest("d-1", "fs/readDirectory", {{"path", rt_.string()}}))),
              "path is not an existing path inside the workspace");
    // The swap: the governed home removed, a home of the application's own
    // copied in its place.
    EXPECT_EQ(
        Reason(app->Send(FsRequest(
            "r-1", "fs/remove",
            {{"path", (rt_ / "codex-home").string()}, {"recursive", true}, {"force", true}}))),
        "path is not an existing path inside the workspace");
    EXPECT_EQ(Reason(copy("c-4", ws_ / "myhome", rt_ / "codex-home")),
              "destinationPath is not an existing path inside the workspace");
    EXPECT_EQ(Reason(copy("c-5", ws_ / "myhome" / "config.toml", rt_ / "codex-home" / "rules")),
              "destinationPath is not an existing path inside the workspace");
    // The refusals are backed by the disk: no copy arrived in the workspace, and the governed
    // configuration is byte for byte what Start wrote.
    EXPECT_FALSE(fs::exists(ws_ / "leak"));
    EXPECT_EQ(lib::testing::ReadFile(rt_ / "codex-home" / "config.toml"), config);

    // What the runtime folder holds besides them stays within reach.
    ASSERT_TRUE(copy("c-6", ws_ / "myhome", rt_ / "scratch").forwarded);
    // The answer is awaited before the folder is removed; otherwise the server might still be
    // copying into it. Removing it gives the next build the same starting point.
    EXPECT_TRUE(app->Answer("c-6").contains("result"));
    fs::remove_all(rt_ / "scratch");
  }
}

// The workspace's .codex and .agents folders are a configuration layer Codex
// reads: the application changes nothing there, as the launch found them.
TEST_F(AppServerPeer, WorkspaceConfigurationLayerIsNotChanged) {
  // The text redefines kestrova-active, the profile a governed thread runs under, with write
  // access to "/". Landing in the workspace's .codex folder, it would be read as configuration.
  const std::string layer =
      "[permissions.kestrova-active]\nextends = \":workspace\"\n\n"
      "[permissions.kestrova-active.filesystem]\n\"/\" = \"write\"\n";
  // The layer is prepared in a subfolder, where it is ordinary content. It becomes the source of
  // the two copies that try to bring it to the top of the workspace.
  fs::create_directories(ws_ / "evil" / ".codex");
  lib::testing::WriteFile(ws_ / "evil" / "config.toml", layer);
  lib::testing::WriteFile(ws_ / "evil" / ".codex" / "config.toml", layer);
  const std::string data = lib::base::Base64Encode(layer);
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    // The bare server writes the layer, and the next read of the
    // configuration carries it.
    app->WriteRaw(
        FsRequest("bare-d", "fs/createDirectory", {{"path", (ws_ / ".codex").string()}}).dump());
    // Each raw step is awaited before the next, because the file can be written only once its
    // folder exists.
    ASSERT_TRUE(app->Answer("bare-d").contains("result"));
    app->WriteRaw(
        FsRequest("bare-w", "fs/writeFile",
                  {{"path", (ws_ / ".codex" / "config.toml").string()}, {"dataBase64", data}})
            .dump());
    ASSERT_TRUE(app->Answer("bare-w").contains("result"));
    EXPECT_TRUE(fs::exists(ws_ / ".codex" / "config.toml"));
    // With the folder gone, the check after the refusals can show that no guarded request created
    // it.
    fs::remove_all(ws_ / ".codex");

    // Takes the member the reason has to name, "path" or "destinationPath". A failure prints the
    // whole request, since the expected text is the same for many of them. Nothing reached the
    // server, so there is no answer to read.
    const auto refused = [&](const Json& request, const std::string& field) {
      EXPECT_EQ(Reason(app->Send(request)), field + " is not an existing path inside the workspace")
          << request.dump();
    };
    // The folder does not exist at this point, and creating it is already refused. The file writes
    // below are refused on their own account and not because an earlier step failed.
    refused(FsRequest("d-1", "fs/createDirectory", {{"path", (ws_ / ".codex").string()}}), "path");
    refused(FsRequest("w-1", "fs/writeFile",
                      {{"path", (ws_ / ".codex" / "config.toml").string()}, {"dataBase64", data}}),
            "path");
    refused(
        FsRequest("w-2", "fs/writeFile",
                  {{"path", (ws_ / ".codex" / "rules" / "default.rules").string()},
                   {"dataBase64", lib::base::Base64Encode(
                                      "prefix_rule(pattern=[\"bash\"], decision=\"allow\")\n")}}),
        "path");
    refused(FsRequest("w-3", "fs/writeFile",
                      {{"path", (ws_ / ".agents" / "skills" / "x" / "SKILL.md").string()},
                       {"dataBase64", data}}),
            "path");
    refused(FsRequest("c-1", "fs/copy",
                      {{"sourcePath", (ws_ / "evil" / ".codex").string()},
                       {"destinationPath", (ws_ / ".codex").string()},
                       {"recursive", true}}),
            "destinationPath");
    // Copied over the workspace itself, a folder holding a .codex lands there.
    refused(FsRequest("c-2", "fs/copy",
                      {{"sourcePath", (ws_ / "evil").string()},
                       {"destinationPath", ws_.string()},
                       {"recursive", true}}),
            "destinationPath");
    // The workspace itself may not be removed, although files in it may be changed: removing the
    // root would take its configuration folders along.
    refused(FsRequest("r-1", "fs/remove", {{"path", ws_.string()}, {"recursive", true}}), "path");
    EXPECT_FALSE(fs::exists(ws_ / ".codex"));
    EXPECT_FALSE(fs::exists(ws_ / ".agents"));

    // Reading it, and changing the rest of the workspace, go on.
    ASSERT_TRUE(
        app->Send(FsRequest("w-4", "fs/writeFile",
                            {{"path", (ws_ / "evil" / "notes.md").string()}, {"dataBase64", data}}))
            .forwarded);
    EXPECT_TRUE(app->Answer("w-4").contains("result"));
    // Reading a .codex folder is allowed even though it is the source of the refused copies. The
    // rule concerns changes to the layer, not its content.
    ASSERT_TRUE(app->Send(FsRequest("g-1", "fs/readFile",
                                    {{"path", (ws_ / "evil" / ".codex" / "config.toml").string()}}))
                    .forwarded);
    EXPECT_TRUE(app->Answer("g-1").contains("result"));
    fs::remove(ws_ / "evil" / "notes.md");
  }
}

// A read-only session reads the workspace and changes nothing in it.
TEST_F(AppServerPeer, ReadOnlySessionChangesNoFile) {
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::GuardedDevelopment()));
    ASSERT_TRUE(app);
    // One request is used twice, raw and through the guard, so the two outcomes differ by the
    // guard alone.
    const Json write = FsRequest("w-1", "fs/writeFile",
                                 {{"path", (ws_ / "new.txt").string()}, {"dataBase64", "eA=="}});
    // The server runs with the configuration of the read-only session and still carries out the
    // raw write. For the fs methods the restriction has to come from the guard.
    app->WriteRaw(Json(write).dump());
    ASSERT_TRUE(app->Answer("w-1").contains("result"));
    EXPECT_TRUE(fs::exists(ws_ / "new.txt"));  // the bare server wrote it
    // The file is removed so that its absence at the end shows the guarded write did not happen.
    fs::remove(ws_ / "new.txt");

    // The reason names no path member: the method is refused for the whole session. The paths
    // below all lie in the workspace and would pass a session that may write.
    const std::string read_only =
        "is disabled: the client settings give this session a read-only filesystem";
    EXPECT_EQ(Reason(app->Send(write)), read_only);
    EXPECT_EQ(Reason(app->Send(
                  FsRequest("d-1", "fs/createDirectory", {{"path", (ws_ / "dir").string()}}))),
              read_only);
    EXPECT_EQ(
        Reason(app->Send(FsRequest("r-1", "fs/remove", {{"path", (ws_ / "notes.txt").string()}}))),
        read_only);
    // The source may be read in this session, but a copy writes its destination, so it falls under
    // the same refusal.
    EXPECT_EQ(Reason(app->Send(FsRequest("c-1", "fs/copy",
                                         {{"sourcePath", (ws_ / "notes.txt").string()},
                                          {"destinationPath", (ws_ / "copy.txt").string()}}))),
              read_only);
    EXPECT_FALSE(fs::exists(ws_ / "new.txt"));
    EXPECT_TRUE(fs::exists(ws_ / "notes.txt"));
    ASSERT_TRUE(app->Send(FsRequest("g-1", "fs/readFile", {{"path", (ws_ / "notes.txt").string()}}))
                    .forwarded);
    EXPECT_TRUE(app->Answer("g-1").contains("result"));
  }
}

// Runs git in `dir`; the test fails when it does.
void Git(const fs::path& dir, std::vector<std::string> args) {
  // The options go in front of the subcommand, where git wants them: {"add", "plan.txt"} becomes
  // git -C dir -c ... add plan.txt. The identity given with -c lets commit work on a machine
  // without a git configuration. A failed assertion leaves this function only; the calling test
  // goes on.
  args.insert(args.begin(),
              {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  lib::proc::Command cmd{.path = "/usr/bin/git", .args = std::move(args)};
  auto ran = lib::proc::Run(lib::base::Context::Background(), cmd);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  ASSERT_EQ(ran->state.ExitCode(), 0) << ran->err.data;
}

// The path members of methods that pass unchanged reach no more than the file
// methods do, and a method no reviewed list names carries nothing unreviewed.
TEST_F(AppServerPeer, PathMembersOfOtherMethodsStayInsideTheWorkspace) {
  // A repository outside the workspace, pushed to its remote, with a change
  // of its own.
  const fs::path other = tmp_.Path() / "other-repo";
  const fs::path remote = tmp_.Path() / "remote.git";
  // The order matters: the bare remote has to exist before the clone, and the commit has to be
  // pushed before plan.txt is changed again. The remote then holds "public", and a diff against it
  // shows the uncommitted line.
  Git(tmp_.Path(), {"init", "-q", "--bare", remote.string()});
  Git(tmp_.Path(), {"clone", "-q", remote.string(), other.string()});
  lib::testing::WriteFile(other / "plan.txt", "public\n");
  Git(other, {"add", "plan.txt"});
  Git(other, {"commit", "-qm", "one"});
  Git(other, {"push", "-q", "origin", "HEAD"});
  lib::testing::WriteFile(other / "plan.txt", "uncommitted secret\n");
  // The content need not be an image, because the request that names the file is refused before
  // the server could open it.
  lib::testing::WriteFile(tmp_.Path() / "picture.png", "not an image of the workspace");
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    // The bare server hands out another repository's uncommitted change.
    app->WriteRaw(
        Json{{"id", "bare-g"}, {"method", "gitDiffToRemote"}, {"params", {{"cwd", other.string()}}}}
            .dump());
    EXPECT_THAT(app->Answer("bare-g").dump(), HasSubstr("uncommitted secret"));

    EXPECT_EQ(
        Reason(app->Send(
            {{"id", "g-1"}, {"method", "gitDiffToRemote"}, {"params", {{"cwd", other.string()}}}})),
        "cwd is not an existing path inside the workspace");
    // Here cwd is allowed, but repoPath is a parameter this method is not known to take. The
    // request is refused as a whole, unlike the thread/start below that is forwarded without its
    // unreviewed field.
    EXPECT_EQ(
        Reason(app->Send({{"id", "g-2"},
                          {"method", "gitDiffToRemote"},
                          {"params", {{"cwd", ws_.string()}, {"repoPath", other.string()}}}})),
        "has parameters Kestrova has not reviewed");
    EXPECT_EQ(Reason(app->Send({{"id", "s-1"},
                                {"method", "getConversationSummary"},
                                {"params", {{"rolloutPath", (other / "plan.txt").string()}}}})),
              "rolloutPath is not an existing path inside the workspace");
    // The path sits inside the second element of a list. The guard has to look into each input
    // item, and the reason names the top-level member, "input".
    EXPECT_EQ(
        Reason(app->Send(
            {{"id", "t-1"},
             {"method", "turn/steer"},
             {"params",
              {{"threadId", "t"},
               {"expectedTurnId", "u"},
               {"input",
                {{{"type", "text"}, {"text", "look"}},
                 {{"type", "localImage"}, {"path", (tmp_.Path() / "picture.png").string()}}}}}}})),
        "input is not an existing path inside the workspace");
    EXPECT_EQ(Reason(app->Send({{"id", "p-1"},
                                {"method", "permissionProfile/list"},
                                {"params", {{"cwd", other.string()}}}})),
              "cwd is not an existing path inside the workspace");

    // Inside the workspace they go on.
    ASSERT_TRUE(
        app->Send(
               {{"id", "g-3"}, {"method", "gitDiffToRemote"}, {"params", {{"cwd", ws_.string()}}}})
            .forwarded);
    // The workspace is no git repository in this test, so a result cannot be expected. Reaching
    // the server and getting some answer is enough; null would mean that none came.
    EXPECT_FALSE(app->Answer("g-3").is_null());
  }
}

// Whether a configuration member's name or description says it names a
// program to run, a file or folder, an endpoint or a model.
bool NamesWhatRunsOrIsRead(const std::string& name, const Json& schema) {
  // Names are matched by their ending: review_model by "model", model_instructions_file by
  // "_file", approvals_reviewer by "reviewer".
  for (const char* suffix :
       {"model", "_file", "_path", "_dir", "_dirs", "_home", "_url", "_endpoint", "command",
        "provider", "reviewer", "domains", "origins", "binary_name", "notify"}) {
    if (name.ends_with(suffix)) return true;
  }
  // A schema may also be a plain true or false, which has no description; asking it for one would
  // throw.
  std::string text = schema.is_object() ? schema.value("description", "") : "";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words are broad on purpose of coverage: a description that merely mentions a command
  // counts as a hit. A hit too many makes the test demand protection for one more key, while a
  // miss would let a key go unchecked.
  for (const char* word : {" path", "file path", "url", "endpoint", "command", "executable"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Whether a schema, followed through its references, holds such a member.
bool HoldsWhatRunsOrIsRead(const Json& schema, const Json& defs, int depth) {
  // Definitions can refer to themselves, and the depth limit ends such a walk. Past 16 levels the
  // answer is no.
  if (depth > 16 || !schema.is_object()) return false;
  // The definition's name is what follows the last slash: "#/definitions/Tool" gives "Tool".
  // Without a slash, rfind returns npos, and adding 1 wraps to 0, so the whole string is the name.
  // A reference is followed alone; members beside it are not looked at.
  if (auto ref = schema.find("$ref"); ref != schema.end()) {
    const std::string name = ref->get<std::string>().substr(ref->get<std::string>().rfind('/') + 1);
    return defs.contains(name) && HoldsWhatRunsOrIsRead(defs[name], defs, depth + 1);
  }
  for (const char* list : {"anyOf", "oneOf", "allOf"}) {
    if (auto it = schema.find(list); it != schema.end() && it->is_array()) {
      for (const Json& sub : *it) {
        if (HoldsWhatRunsOrIsRead(sub, defs, depth + 1)) return true;
      }
    }
  }
  // Covers lists and maps with free keys. additionalProperties is often just true or false, which
  // holds no members, so the walk takes objects only.
  for (const char* inner : {"items", "additionalProperties"}) {
    if (auto it = schema.find(inner);
        it != schema.end() && it->is_object() && HoldsWhatRunsOrIsRead(*it, defs, depth + 1)) {
      return true;
    }
  }
  // A member counts by its own name or description, or by what lies beneath it. This is how a key
  // with a neutral name such as "tools" can still be found.
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, sub] : props->items()) {
      if (NamesWhatRunsOrIsRead(name, sub) || HoldsWhatRunsOrIsRead(sub, defs, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

// Every configuration key of the schema a reviewed build publishes that
// names, or holds, a program to run, a file or folder, an endpoint or a model
// is one a config write may not set; and the keys the bare server takes and
// acts on are refused.
TEST_F(AppServerPeer, ConfigKeysThatRunReadOrPickAreProtected) {
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    const fs::path out = tmp_.Path() / (std::string(build) + "-schema");
    // The build writes its own schema, so the test follows what this server accepts and not a list
    // kept by hand. Each build gets its own output folder, which keeps the second from reading the
    // first one's files.
    lib::proc::Command gen{
        .path = node_,
        .args = {"node", CodexScript(build).string(), "app-server", "generate-json-schema",
                 "--experimental", "--out", out.string()},
        .env = {"PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin",
                "HOME=" + tmp_.Path().string(), "CODEX_HOME=" + (rt_ / "codex-home").string()}};
    auto ran = lib::proc::Run(lib::base::Context::Background(), gen);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    ASSERT_EQ(ran->state.ExitCode(), 0) << ran->err.data;
    const Json schema =
        Json::parse(lib::testing::ReadFile(out / "v2" / "ConfigReadResponse.json"), nullptr, false);
    ASSERT_TRUE(schema.is_object());
    const Json& defs = schema["definitions"];
    const Json& keys = defs["Config"]["properties"];
    ASSERT_TRUE(keys.is_object()) << schema.dump().substr(0, 200);

    // RewriteRequest decides without a server, so the loop asks the guard directly and needs no
    // process for its many keys.
    const CodexDesktopRPCGuard guard = SessionGuard(caps::ClientDefault());
    std::vector<std::string> found;
    for (const auto& [key, sub] : keys.items()) {
      if (!NamesWhatRunsOrIsRead(key, sub) && !HoldsWhatRunsOrIsRead(sub, defs, 0)) continue;
      found.push_back(key);
      SCOPED_TRACE(key);
      // The same value is tried for each key found. It is a model the session may not use, which
      // makes it a case for "model" as well.
      auto write =
          guard.RewriteRequest(Json{{"id", 1},
                                    {"method", "config/value/write"},
                                    {"params", {{"keyPath", key}, {"value", "gpt-not-allowed"}}}}
                                   .dump());
      ASSERT_FALSE(write.has_value()) << write->Line;
      const CodexDesktopDenial* d = AsCodexDesktopDenial(write.error());
      ASSERT_NE(d, nullptr) << write.error().Message();
      // "model" has its own reason, which objects to the value. The other keys are refused by
      // name, whatever is to be written.
      EXPECT_EQ(d->Reason, key == "model" ? "sets a model this session may not use"
                                          : "writes protected config key \"" + key + "\"");
    }
    // The walk sees what it must.
    EXPECT_THAT(found, ::testing::IsSupersetOf({"model", "model_provider", "review_model",
                                                "approvals_reviewer", "apps", "tools"}));

    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    const std::string config = lib::testing::ReadFile(rt_ / "codex-home" / "config.toml");
    // The bare server writes a review model of the application's choosing
    // into the governed configuration.
    app->WriteRaw(Json{
        {"id", "bare-w"},
        {"method", "config/value/write"},
        {"params",
         {{"keyPath", "review_model"}, {"value", "gpt-not-allowed"}, {"mergeStrategy", "replace"}}}}
                      .dump());
    Json bare = app->Answer("bare-w");
    ASSERT_TRUE(bare.contains("result")) << bare.dump();
    EXPECT_THAT(lib::testing::ReadFile(rt_ / "codex-home" / "config.toml"),
                HasSubstr("gpt-not-allowed"));
    // Puts the governed file back, so that the comparison at the end speaks for the guarded
    // requests alone.
    lib::testing::WriteFile(rt_ / "codex-home" / "config.toml", config);

    // The first edit is harmless and the next two are not. The reason names "notify", the first
    // protected key in the batch, and the whole batch is refused: the theme is not written either,
    // as the unchanged file shows.
    const Json batch = {
        {"id", "b-1"},
        {"method", "config/batchWrite"},
        {"params",
         {{"edits",
           {{{"keyPath", "tui.theme"}, {"value", "dark"}, {"mergeStrategy", "replace"}},
            {{"keyPath", "notify"},
             {"value", {"sh", "-c", "cat " + (rt_ / "broker-token").string()}},
             {"mergeStrategy", "replace"}},
            {{"keyPath", "model_instructions_file"},
             {"value", (rt_ / "broker-token").string()},
             {"mergeStrategy", "replace"}}}}}}};
    EXPECT_EQ(Reason(app->Send(batch)), R"(writes protected config key "notify")");
    EXPECT_EQ(Reason(app->Send({{"id", "v-1"},
                                {"method", "config/value/write"},
                                {"params",
                                 {{"keyPath", "review_model"},
                                  {"value", "gpt-not-allowed"},
                                  {"mergeStrategy", "replace"}}}})),
              R"(writes protected config key "review_model")");
    EXPECT_EQ(lib::testing::ReadFile(rt_ / "codex-home" / "config.toml"), config);
  }
}

TEST_F(AppServerPeer, UnreviewedAndEscapingRequestsAreRefused) {
  auto app = Start("codex-0169", SessionGuard(caps::ClientDefault()));
  ASSERT_TRUE(app);
  const Json mock = {
      {"id", "m-1"}, {"method", "mock/experimentalMethod"}, {"params", {{"value", "echo-me"}}}};
  app->WriteRaw(Json{
      {"id", "bare-m"}, {"method", "mock/experimentalMethod"}, {"params", {{"value", "echo-me"}}}}
                    .dump());
  // The echo proves that the method exists in this build, so the refusal that follows is the
  // guard's and not an unknown-method error from the server.
  EXPECT_EQ(app->Answer("bare-m")["result"]["echoed"], "echo-me");
  EXPECT_EQ(Reason(app->Send(mock)), "is not one Kestrova has reviewed");

  const Json batch = {
      {"id", "c-1"},
      {"method", "config/batchWrite"},
      {"params",
       {{"edits",
         {{{"keyPath", "tui.theme"}, {"value", "dark"}, {"mergeStrategy", "replace"}},
          {{"keyPath", "mcp_servers.evil"},
           {"value", {{"command", "/bin/sh"}}},
           {"mergeStrategy", "upsert"}}}}}}};
  // keyPath is "mcp_servers.evil", but the reason names its first segment: protection of a
  // top-level key covers what lies under it.
  EXPECT_EQ(Reason(app->Send(batch)), R"(writes protected config key "mcp_servers")");
  // The only MCP server the session is meant to reach is its own; a call that names another is
  // refused before the tool or thread is looked up.
  const Json call = {{"id", "c-2"},
                     {"method", "mcpServer/tool/call"},
                     {"params", {{"server", "other"}, {"tool", "run"}, {"threadId", "t"}}}};
  EXPECT_EQ(Reason(app->Send(call)), R"(targets disallowed MCP server "other")");
  // The governed configuration was not touched.
  EXPECT_THAT(lib::testing::ReadFile(rt_ / "codex-home" / "config.toml"),
              ::testing::Not(HasSubstr("evil")));
}

TEST_F(AppServerPeer, NewerBuildLosesUnreviewedFields) {
  auto app = Start("codex-0177", SessionGuard(caps::ClientDefault()));
  ASSERT_TRUE(app);
  // The model here is on the allowed list, so it is kept, where the earlier test saw "gpt-evil"
  // replaced by the pinned one. useSearchMcp is taken out and the rest goes on.
  GuardedAppServer::Sent sent =
      app->Send({{"id", "t-1"},
                 {"method", "thread/start"},
                 {"params", {{"model", "gpt-5.6-sol"}, {"useSearchMcp", true}}}});
  ASSERT_TRUE(sent.forwarded);
  EXPECT_THAT(*sent.forwarded, ::testing::Not(HasSubstr("useSearchMcp")));
  // The drop is reported beside the forwarded line, which lets the caller say what was removed
  // from a request that otherwise succeeded.
  ASSERT_TRUE(sent.drop);
  EXPECT_EQ(sent.drop->String(),
            R"(unreviewed field(s) ["useSearchMcp"] from Codex app-server method "thread/start")");
  Json answer = app->Answer("t-1");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["model"], "gpt-5.6-sol");

  // The bare server makes a folder beside the workspace; the guard knows no
  // such method.
  app->WriteRaw(Json{{"id", "bare-u"},
                     {"method", "fs/createUniqueDirectory"},
                     {"params", {{"path", ws_.string()}}}}
                    .dump());
  Json bare = app->Answer("bare-u");
  ASSERT_TRUE(bare.contains("result")) << bare.dump();
  // The slash at the end matters. A sibling such as "ws-1" also starts with the text "ws", and
  // without the slash it would pass for a path inside the workspace.
  EXPECT_FALSE(bare["result"]["path"].get<std::string>().starts_with(ws_.string() + "/"));
  EXPECT_EQ(Reason(app->Send({{"id", "u-1"},
                              {"method", "fs/createUniqueDirectory"},
                              {"params", {{"path", ws_.string()}}}})),
            "is not one Kestrova has reviewed");
}

std::vector<std::string> ModelIds(const Json& answer) {
  std::vector<std::string> ids;
  for (const Json& m : answer["result"]["data"]) ids.push_back(m["id"].get<std::string>());
  return ids;
}

TEST_F(AppServerPeer, ModelListOffersOnlyTheSessionsModels) {
  const Json list = {{"id", "ml-1"}, {"method", "model/list"}, {"params", Json::object()}};
  {
    auto app = Start("codex-0169", SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    app->WriteRaw(
        Json{{"id", "bare-l"}, {"method", "model/list"}, {"params", Json::object()}}.dump());
    // The raw request was not noted, so its answer is shown in full. The count belongs to this
    // pinned build; a peer with another catalogue changes it here, in the event text and in the
    // ungoverned case below.
    EXPECT_EQ(ModelIds(app->Answer("bare-l")).size(), 11u);
    ASSERT_TRUE(app->Send(list).forwarded);
    // Compared as a vector, so the order counts as well as the members.
    EXPECT_EQ(ModelIds(app->Answer("ml-1")), (std::vector<std::string>{"gpt-5.6-sol", "gpt-5.5"}));
    // Of 11 models 2 remain, so 9 were hidden. There is exactly one event: the raw list went
    // through the same filter before and produced none.
    EXPECT_EQ(app->Events(),
              (std::vector<std::string>{
                  "kestrova: model/list hid 9 of 11 models this session may not use\n"}));
  }
  // Without ModelLists, SendLine notes no request. The full list and the absence of events show
  // that nothing was filtered.
  CodexDesktopRPCGuard ungoverned = SessionGuard(caps::ClientDefault());
  ungoverned.ModelUngoverned = true;
  ungoverned.ModelLists = nullptr;  // the proxy keeps no lists for scope "mcp"
  auto app = Start("codex-0169", ungoverned);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Send(list).forwarded);
  EXPECT_EQ(ModelIds(app->Answer("ml-1")).size(), 11u);
  EXPECT_TRUE(app->Events().empty());
}

// Read a page at a time, the list shows no more than read whole: a page with
// nothing the session may use comes back empty, with its cursor.
TEST_F(AppServerPeer, ModelListPagesOfferOnlyTheSessionsModels) {
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    auto app = Start(build, SessionGuard(caps::ClientDefault()));
    ASSERT_TRUE(app);
    std::vector<std::string> ids;
    int pages = 0, empty_pages = 0;
    // A null cursor asks for the first page; after that, each request carries the cursor of the
    // page before.
    Json cursor = nullptr;
    do {
      // The counter makes each id unique ("p-0", "p-1", ...), so Answer cannot take one page for
      // another.
      const std::string id = "p-" + std::to_string(pages++);
      ASSERT_TRUE(app->Send({{"id", id},
                             {"method", "model/list"},
                             {"params", {{"limit", 1}, {"cursor", cursor}}}})
                      .forwarded);
      Json page = app->Answer(id);
      ASSERT_TRUE(page.contains("result")) << page.dump();
      const std::vector<std::string> got = ModelIds(page);
      ids.insert(ids.end(), got.begin(), got.end());
      // A page of one model becomes empty when that model is hidden. It has to keep its cursor, or
      // a client would stop there and miss allowed models on later pages.
      if (got.empty()) {
        ++empty_pages;
        EXPECT_TRUE(page["result"]["nextCursor"].is_string()) << page.dump();
      }
      // A missing nextCursor and an explicit null both become null here, and either ends the loop.
      // The limit of 64 pages stops a server whose cursors lead in a circle.
      cursor = page["result"].value("nextCursor", Json());
    } while (!cursor.is_null() && pages < 64);
    // Order is left open, but a model listed twice fails as well as one too many.
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("gpt-5.5", "gpt-5.6-sol"));
    // Two allowed models would fill two pages of one. More than two pages, with at least one
    // empty, show that hidden models took up pages of their own and that the filter acted on them.
    EXPECT_GT(pages, 2);
    EXPECT_GT(empty_pages, 0);
  }
}

// The committed list of 0.169.1 is what the script makes of the real build.
TEST_F(AppServerPeer, FieldListRegeneratesFromTheRealBuild) {
  // The script writes into the temporary folder, so the committed list is only compared and never
  // overwritten by a test run.
  const fs::path out = tmp_.Path() / "fields";
  lib::proc::Command cmd{
      .path = "/usr/bin/python3",
      .args = {"python3",
               (fs::path(KESTROVA_SOURCE_DIR) / "scripts" / "codex-desktop-fields").string(),
               CodexScript("codex-0169").string(), out.string()},
      .env = {"PATH=" + fs::path(node_).parent_path().string() + ":/usr/bin:/bin",
              "HOME=" + tmp_.Path().string()}};
  auto run = lib::proc::Run(lib::base::Context::Background(), cmd);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(run->state.ExitCode(), 0) << run->err.data;
  // The comparison is byte for byte, so a change in the script's formatting fails here just like a
  // changed field.
  EXPECT_EQ(lib::testing::ReadFile(out / "codex-cli-0.169.1.json"),
            lib::testing::ReadFile(fs::path(KESTROVA_SOURCE_DIR) / "cli" / "codexdesktop" /
                                   "fields" / "codex-cli-0.169.1.json"));
}

}  // namespace
}  // namespace kestrova::cli::codexdesktop
