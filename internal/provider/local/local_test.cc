/*
 * Exercises providers of local MCP servers, and the process, redaction and output helpers under
 * them, largely against real child processes run through node or sh. A provider test builds a
 * server configuration or a cached definition, makes a provider that begins stopped, brings it up
 * with Start or a first CallTool, and then checks replies, error texts and Status. Small shell
 * scripts write process ids or start markers into a temporary directory, so a test can count
 * children, signal them and see that they are gone. The HTTP tests start their servers through one
 * helper that picks a port and retries. Output sinks and fake clocks are handed over as callbacks
 * or pointers, so they are declared before the provider that uses them and outlive it. Tests of
 * the lower layers call the internal functions directly, with exact byte counts at the limits.
 */
#include "internal/provider/local/local.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cache/config.h"
#include "internal/provider/debug.h"
#include "internal/provider/local/local_internal.h"
#include "lib/base/base64.h"
#include "lib/json/json.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::provider::local {

namespace json = ::kestrova::lib::json;

namespace {

using base::Context;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Built from the source directory macro, so the tests do not depend on the directory they are run
// from. The node packages have to be installed below it, since the scripts are handed to node by
// full path.
const fs::path kPeers =
    fs::path(KESTROVA_SOURCE_DIR) / "test/peers/node_modules/@modelcontextprotocol";

// A sink for the output a provider passes on. The mutex is needed because the test thread reads
// the text while the provider may still be writing to it from another thread.
struct Captured {
  std::mutex mu;
  std::string text;
  // The callback keeps a bare pointer to this object, so the object must neither move nor die
  // while a provider holds the callback. The bytes are copied into text, because a string_view
  // owns nothing and is only good for the call.
  Writer writer() {
    return [this](std::string_view b) {
      std::lock_guard l(mu);
      text.append(b);
    };
  }
};

// Ports for the HTTP servers a provider starts. The port is in the server's
// configuration before the child exists, so the child cannot pick its own:
// one is drawn at random below the kernel's range for outgoing connections,
// and a start the child failed because the port was taken is tried again on
// another, a bounded number of times.
constexpr int kPortTries = 10;

// The generator is shared by all callers and std::mt19937 is not thread-safe, so the lock covers
// the draw. Both bounds are inclusive: 20000 and 32000 can come up, and both lie under 32768,
// where the default Linux range for outgoing connections begins. Nothing reserves the port, so
// another process can still take it before the child binds it.
int randomPort() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard l(mu);
  return std::uniform_int_distribution<int>(20000, 32000)(gen);
}

// Whether a start failed for want of the port. server-everything's SSE mode
// says nothing of a taken port: its listen callback gets the error, ignores
// it, and the child exits before it ever answers.
bool portTaken(const base::Error& start, std::string_view child_stderr) {
  // The first two texts are looked for in the child's own output, the third in the provider's
  // error. The third matches whenever the child exits before it is ready, whatever the reason, so
  // a server that exits for some other cause is also tried on further ports until the tries run
  // out.
  return child_stderr.find("EADDRINUSE") != std::string_view::npos ||
         child_stderr.find("already in use") != std::string_view::npos ||
         start.Message().find("server not ready: subprocess exited") != std::string::npos;
}

// Members are destroyed in reverse order, so the provider goes before the sink its writer points
// into. The sink is held by shared_ptr so that its address stays the same when this struct is
// moved or returned.
struct StartedOnPort {
  std::shared_ptr<Captured> err;  // the child's standard error; outlives the provider
  std::shared_ptr<LocalMcpProvider> provider;
  int port = 0;
  base::Status started;
};

// Starts the provider that `config` describes for a port on a port no one
// else holds; the last attempt's outcome if every port tried was taken.
StartedOnPort startOnFreePort(const Context& ctx,
                              const std::function<store::ServerConfig(int)>& config) {
  // Attempts count from 1 to kPortTries, so at most ten children are started. They all share the
  // deadline in ctx: slow failures use up the time of the later tries.
  for (int attempt = 1;; ++attempt) {
    StartedOnPort s{.err = std::make_shared<Captured>(), .port = randomPort()};
    // The configuration is built anew for each attempt, as the port goes into both the child's
    // environment and the URL. The provider's lifetime hangs on the background context, not on
    // ctx, which bounds only the start and the stop.
    s.provider = NewLocalMcpProvider(Context::Background(), s.err->writer(), config(s.port));
    s.started = s.provider->Start(ctx);
    // On success, or on the last try, the provider is returned as it stands, without a stop. A
    // failure that is not about the port is returned further down, after the stop, so callers
    // should look at started and not at Status to learn how the start went.
    if (s.started || attempt == kPortTries) return s;
    // Once stopped, the child's standard error has been read to its end.
    (void)s.provider->Stop(ctx);
    // The lock is declared after s and is therefore released first, while the mutex still exists.
    // This holds for the return below too: the shared sink has moved into the result by then.
    std::lock_guard l(s.err->mu);
    if (!portTaken(s.started.error(), s.err->text)) return s;
  }
}

// Compares whole names, case included. An empty listing gives false.
bool hasTool(const std::vector<mcp::Tool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

// A listing does not start the server, so before the first run there is nothing to answer with and
// ListTools fails. The call starts the child by itself, and the live listing taken afterwards is
// what ListTools still returns once the provider is stopped.
TEST(LocalMcpProviderTest, EverythingOverStdioStartsOnFirstCall) {
  Captured err;
  store::ServerConfig cfg{
      .Slug = "everything",
      .Name = "Everything",
      .Type = "local",
      .Transport = {.Type = "stdio",
                    .Command = "node",
                    .Args = {(kPeers / "server-everything/dist/index.js").string(), "stdio"}}};
  // The sink is declared first and so is destroyed after the provider, which may write to it until
  // its child is gone.
  auto p = NewLocalMcpProvider(Context::Background(), err.writer(), cfg);
  EXPECT_EQ(p->Status().State, "stopped");
  auto none = p->ListTools(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "provider everything is stopped and has no cached tools");

  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  auto r = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "hello"}}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->content.empty());
  EXPECT_NE(r->content[0].text.find("hello"), std::string::npos);
  EXPECT_EQ(p->Status().State, "running");
  auto tools = p->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_TRUE(hasTool(*tools, "echo"));

  ASSERT_TRUE(p->Stop(ctx));
  EXPECT_EQ(p->Status().State, "stopped");
  auto cached = p->ListTools(ctx);
  ASSERT_TRUE(cached) << "the last listing is kept";
  EXPECT_TRUE(hasTool(*cached, "echo"));
  EXPECT_TRUE(p->Stop(ctx)) << "stopping a stopped provider is no error";
}

TEST(LocalMcpProviderTest, ToolsFromCache) {
  const json::Value schema = {
      {"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}};
  // Three cases: a full definition, one without a schema, and one whose schema holds a NaN, for
  // which JSON has no notation. A bad schema costs only itself: the tool stays in the result, in
  // its place.
  std::vector<cache::ToolDef> defs = {
      {.Name = "search",
       .Description = "find <things>",
       .InputSchema = schema,
       .Annotations = {{"readOnlyHint", true}, {"title", "Search"}}},
      {.Name = "bare", .Description = ""},
      {.Name = "nan", .InputSchema = {{"type", "object"}, {"minimum", std::nan("")}}},
  };
  auto tools = ToolsFromCache(defs);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "search");
  EXPECT_EQ(tools[0].description, "find <things>");
  // The text is compared byte for byte. Keys come out in alphabetical order (properties, required,
  // type), although the schema above is written with type first.
  EXPECT_EQ(tools[0].raw_input_schema,
            R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})");
  EXPECT_EQ(tools[1].raw_input_schema, "") << "no synced schema: the default one";
  EXPECT_EQ(tools[2].raw_input_schema, "") << "a schema that does not encode is dropped";
  // With no raw schema kept, the encoder still emits an inputSchema, the plain object type. A
  // client thus sees a valid schema for the tool whose own could not be encoded.
  EXPECT_EQ(mcp::ToJson(tools[2])["inputSchema"], Json({{"type", "object"}}));
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    // The synced annotations are not carried over; the library's defaults are.
    ASSERT_TRUE(t.annotations.has_value());
    // The definition of the first tool says title "Search" and readOnlyHint true, so seeing
    // neither here shows that synced hints were ignored and not merged with the defaults.
    EXPECT_EQ(t.annotations->title, "");
    EXPECT_EQ(t.annotations->read_only_hint, false);
    EXPECT_EQ(t.annotations->destructive_hint, true);
    EXPECT_EQ(t.annotations->idempotent_hint, false);
    EXPECT_EQ(t.annotations->open_world_hint, true);
  }
  EXPECT_EQ(mcp::ToJson(tools[0])["inputSchema"], schema);
}

// A synced server offers its synced tools without being started, starts on
// the first call, and from then on lists what the server itself offers.
TEST(LocalMcpProviderTest, FromCacheListsSyncedToolsThenStartsOnCall) {
  cache::ServerDef def;
  def.Slug = "synced-everything";
  def.Name = "Synced Everything";
  def.Description = "the reference server";
  def.Transport = {.Type = "stdio",
                   .Command = "node",
                   .Args = {(kPeers / "server-everything/dist/index.js").string(), "stdio"},
                   .Env = {{"KESTROVA_SYNCED", "1"}},
                   .ReadyTimeout = 5};
  // The name is one the real server does not offer, so its presence or absence tells which of the
  // two lists an answer came from.
  def.Tools = {
      {.Name = "only-in-cache", .Description = "synced", .InputSchema = {{"type", "object"}}}};
  Captured err;
  auto p = NewLocalMcpProviderFromCache(Context::Background(), err.writer(), def);
  EXPECT_EQ(p->Slug(), "synced-everything");
  EXPECT_EQ(p->Name(), "Synced Everything");
  EXPECT_EQ(DisplayName(*p), "Synced Everything");

  auto cached = p->ListTools(Context::Background());
  ASSERT_TRUE(cached) << cached.error().Message();
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0].name, "only-in-cache");
  EXPECT_EQ((*cached)[0].raw_input_schema, R"({"type":"object"})");
  EXPECT_EQ(p->Status().State, "stopped") << "listing never starts the server";

  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  auto r = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "from the cache"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->content.at(0).text.find("from the cache"), std::string::npos);
  EXPECT_EQ(p->Status().State, "running");
  auto live = p->ListTools(ctx);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(hasTool(*live, "echo"));
  EXPECT_FALSE(hasTool(*live, "only-in-cache")) << "the server's list replaces the synced one";
  ASSERT_TRUE(p->Stop(ctx));
  auto after = p->ListTools(ctx);
  ASSERT_TRUE(after);
  EXPECT_TRUE(hasTool(*after, "echo")) << "the last live listing is kept once stopped";
}

// The definition's transport reaches the child field by field.
TEST(LocalMcpProviderTest, FromCacheCarriesTheTransport) {
  lib::testing::TempDir dir;
  const fs::path out = dir.Path() / "env.txt";
  cache::ServerDef def;
  def.Slug = "env";
  // With sh -c, the word after the script becomes $0 and the next one $1, so $1 is "arg one", its
  // space intact. ${HOME-unset} prints "unset" only if HOME is missing altogether, which shows
  // that the test's own environment was not passed down. The script then exits without speaking
  // MCP, so Start must fail, but by then the file has been written.
  def.Transport = {
      .Command = "sh",
      .Args = {"-c", "printf '%s|%s|%s' \"$A\" \"${HOME-unset}\" \"$1\" > \"$OUT\"; exit 4", "sh",
               "arg one"},
      .Env = {{"A", "from-def"}, {"OUT", out.string()}},
      .StrictEnv = true};
  auto p = NewLocalMcpProviderFromCache(Context::Background(), nullptr, def);
  auto none = p->ListTools(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "provider env is stopped and has no cached tools");
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 30s));
  const Context& ctx = scoped.ctx();
  ASSERT_FALSE(p->Start(ctx));
  EXPECT_EQ(lib::testing::ReadFile(out), "from-def|unset|arg one")
      << "strict environment, arguments kept";

  // The definition now names sse without a URL. The start is refused for the missing URL, which
  // shows that the type was carried over as well; had it been lost, the command would have been
  // run over stdio as above.
  def.Transport = {.Type = "sse", .Command = "true"};
  auto sse = NewLocalMcpProviderFromCache(Context::Background(), nullptr, def);
  auto r = sse->Start(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start env: URL is required for sse transport");
}

// Callers that arrive together at a stopped provider share one start and one
// session; two stops share one stop attempt.
TEST(LocalMcpProviderTest, ConcurrentCallersShareOneStart) {
  lib::testing::TempDir dir;
  const fs::path starts = dir.Path() / "starts";
  // The script appends a line before it turns into node, so the file holds one line for each child
  // ever started. With "exec" node replaces the shell and takes over its pipes and process id.
  store::ServerConfig cfg{
      .Slug = "shared",
      .Type = "local",
      .Transport = {
          .Command = "sh",
          .Args = {"-c", "echo start >> \"$1\"; exec node \"$2\" stdio", "sh", starts.string(),
                   (kPeers / "server-everything/dist/index.js").string()}}};
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  constexpr int kCallers = 6;
  // Each thread writes only the slot of its own index and the main thread reads them after the
  // joins, so no lock is needed. The vector has its full size from the start and does not
  // reallocate under the threads.
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // The index in the message makes the six requests distinct. If replies on the shared session
      // were handed to the wrong caller, caller 2 would get the text of another one and report
      // "wrong answer".
      auto r = p->CallTool(
          ctx, {.name = "echo", .arguments = Json{{"message", "caller " + std::to_string(i)}}});
      if (!r)
        failures[i] = r.error().Message();
      else if (r->content.empty() ||
               r->content[0].text.find("caller " + std::to_string(i)) == std::string::npos)
        failures[i] = "wrong answer";
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(failures[i], "") << "caller " << i;
  EXPECT_EQ(lib::testing::ReadFile(starts), "start\n") << "one child for all callers";

  // The second slot is written by the other thread and read only after its join. Both results have
  // to be success, whichever stop gets there first.
  base::Status stops[2];
  std::thread other([&] { stops[1] = p->Stop(ctx); });
  stops[0] = p->Stop(ctx);
  other.join();
  EXPECT_TRUE(stops[0]) << stops[0].error().Message();
  EXPECT_TRUE(stops[1]) << stops[1].error().Message();
  EXPECT_EQ(p->Status().State, "stopped");
}

// A stop during a start cancels it: the start's waiters learn it was
// superseded, the child is gone and the provider ends stopped.
TEST(LocalMcpProviderTest, StopDuringStartSupersedesIt) {
  lib::testing::TempDir dir;
  const fs::path pidfile = dir.Path() / "pid";
  // Never answers initialize.
  store::ServerConfig cfg{
      .Slug = "slow",
      .Type = "local",
      .Transport = {.Command = "sh",
                    .Args = {"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", pidfile.string()}}};
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 30s));
  const Context& ctx = scoped.ctx();
  // Empty until Start returns in the other thread. It is read only after the join, which also
  // makes the write visible here.
  std::optional<base::Status> started;
  std::thread caller([&] { started = p->Start(ctx); });
  // Stop once the child is running, that is mid-start.
  while (!fs::exists(pidfile) || lib::testing::ReadFile(pidfile).empty()) {
    // The shell creates the file when it opens the redirection and writes the id a moment later,
    // which is why the loop condition also waits for content. The check on the context bounds the
    // wait if the child never comes up.
    ASSERT_FALSE(ctx.Done());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(p->Status().State, "starting");
  base::Status stopped = p->Stop(ctx);
  caller.join();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().Message(),
            "local MCP startup superseded by shutdown or a newer generation");
  EXPECT_EQ(p->Status().State, "stopped");
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // has not been waited for still counts as existing, so a failing kill shows that it was reaped,
  // not merely killed.
  const int pid = std::stoi(lib::testing::ReadFile(pidfile));
  EXPECT_NE(::kill(pid, 0), 0) << "the child was reaped";
}

TEST(LocalMcpProviderTest, EverythingOverHttpAndSse) {
  for (std::string mode : {"streamableHttp", "sse"}) {
    SCOPED_TRACE(mode);
    base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
    const Context& ctx = scoped.ctx();
    // The port goes to the server through PORT and to the provider through the URL, and the two
    // must agree. The mode words are the server's own: "streamableHttp" is the transport type
    // "http" here and is served under /mcp, while "sse" has the same name on both sides and is
    // served under /sse.
    StartedOnPort s = startOnFreePort(ctx, [&](int port) {
      return store::ServerConfig{
          .Slug = "ev-" + mode,
          .Type = "local",
          .Transport = {.Type = mode == "sse" ? "sse" : "http",
                        .Command = "node",
                        .Args = {(kPeers / "server-everything/dist/index.js").string(), mode},
                        .Env = {{"PORT", std::to_string(port)}},
                        .URL = "http://127.0.0.1:" + std::to_string(port) +
                               (mode == "sse" ? "/sse" : "/mcp")}};
    });
    ASSERT_TRUE(s.started) << s.started.error().Message();
    auto& p = s.provider;
    auto r = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "over " + mode}}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(p->Status().State, "running");
    EXPECT_NE(r->content.at(0).text.find("over " + mode), std::string::npos);
    auto tools = p->ListTools(ctx);
    ASSERT_TRUE(tools) << tools.error().Message();
    EXPECT_TRUE(hasTool(*tools, "echo"));
    // The session is closed (DELETE for streamable HTTP) before the child
    // is ended, so a stop that did its job reports success.
    base::Status stopped = p->Stop(ctx);
    EXPECT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(p->Status().State, "stopped");
  }
}

// testdata/changing_server.mjs, declaring tools.listChanged or not.
store::ServerConfig changingServer(bool declares) {
  // The script learns from its environment whether to declare listChanged and where the MCP SDK
  // lies. The tests drive it by calling its tools: "add" and "remove" change what it offers, and
  // "lists" returns how many tools/list requests it has seen.
  return {.Slug = "changing",
          .Type = "local",
          .Transport = {
              .Type = "stdio",
              .Command = "node",
              .Args = {(fs::path(KESTROVA_SOURCE_DIR) /
                        "internal/provider/local/testdata/changing_server.mjs")
                           .string()},
              .Env = {{"LIST_CHANGED", declares ? "1" : "0"}, {"SDK", (kPeers / "sdk").string()}}}};
}

// The existence check answers as a live tools/list would after every
// change, whether the server announces its changes or not; only a server
// that declared it does is spared the live list on a hit.
TEST(LocalMcpProviderTest, FindToolFollowsAServerWhoseToolsChange) {
  struct Case {
    bool declares;
    int lists_per_hit;  // tools/list requests a found tool costs
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.declares ? "declares listChanged" : "changes without a word");
    base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
    const Context& ctx = scoped.ctx();
    Captured err;
    auto p = NewLocalMcpProvider(Context::Background(), err.writer(), changingServer(c.declares));
    ASSERT_OK(p->Start(ctx));
    // Reports a failed call through EXPECT and returns an empty string, so the test goes on. Where
    // a number is expected, std::stoi would then throw and end the test.
    auto call = [&](const std::string& tool, const std::string& name = "") {
      auto r = p->CallTool(ctx, {.name = tool, .arguments = Json{{"name", name}}});
      EXPECT_TRUE(r && !r->is_error && !r->content.empty()) << tool;
      return r && !r->content.empty() ? r->content[0].text : std::string();
    };
    // A failed lookup is recorded as a test failure and then counts as kEmpty, which is neither of
    // the values compared with below, so it cannot pass for a found or an absent tool.
    auto find = [&](const std::string& name) {
      auto r = p->FindTool(ctx, name);
      EXPECT_TRUE(r) << r.error().Message();
      return r.value_or(ToolListing::kEmpty);
    };
    EXPECT_EQ(find("echo"), ToolListing::kListed);
    EXPECT_EQ(find("later"), ToolListing::kAbsent);
    call("add", "later");
    EXPECT_EQ(find("later"), ToolListing::kListed);
    call("remove", "echo");
    EXPECT_EQ(find("echo"), ToolListing::kAbsent);  // a kept list would still have it
    EXPECT_EQ(find("later"), ToolListing::kListed);

    auto listed = p->ListTools(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_TRUE(hasTool(*listed, "later"));
    EXPECT_FALSE(hasTool(*listed, "echo"));

    // The server's count so far is the baseline. Only the difference matters, because the lookups
    // above have already caused an unstated number of list requests.
    const int before = std::stoi(call("lists"));
    // Five lookups that hit and three listings make eight answers. If the server declares its
    // changes, all eight come from the kept list and the count does not move; otherwise each asks
    // the server and the count rises by 8. Reading the counter is a tools/call and adds nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(find("later"), ToolListing::kListed);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->ListTools(ctx));
    EXPECT_EQ(std::stoi(call("lists")) - before, 8 * c.lists_per_hit);
    // A miss is always asked live.
    EXPECT_EQ(find("never"), ToolListing::kAbsent);
    // The miss adds exactly one request in both cases: 0 + 1 = 1 for the declaring server and 8 +
    // 1 = 9 for the silent one.
    EXPECT_EQ(std::stoi(call("lists")) - before, 8 * c.lists_per_hit + 1);
    call("add", "again");
    // Listing straight after a change must already show it, also where the kept list had just been
    // serving the answers.
    listed = p->ListTools(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_TRUE(hasTool(*listed, "again"));
    ASSERT_OK(p->Stop(ctx));
  }
}

// Our own HTTP server (testdata/http_server.mjs) in one of its modes.
store::ServerConfig testHttpServer(const std::string& slug, const std::string& mode, int port) {
  // The slug is chosen by the caller because it shows up in the provider's error texts. PORT and
  // the URL carry the same number, and MODE picks the behaviour under test.
  return {.Slug = slug,
          .Type = "local",
          .Transport = {.Type = "http",
                        .Command = "node",
                        .Args = {(fs::path(KESTROVA_SOURCE_DIR) /
                                  "internal/provider/local/testdata/http_server.mjs")
                                     .string()},
                        .Env = {{"PORT", std::to_string(port)},
                                {"MODE", mode},
                                {"SDK", (kPeers / "sdk").string()}},
                        .URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp"}};
}

// The session DELETE is answered slowly: a stop that ended the child while
// the DELETE was in flight would fail although it did its job.
TEST(LocalMcpProviderTest, StopClosesTheSessionBeforeEndingTheServer) {
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  StartedOnPort s =
      startOnFreePort(ctx, [](int port) { return testHttpServer("slow", "slow-delete", port); });
  ASSERT_TRUE(s.started) << s.started.error().Message();
  auto& p = s.provider;
  // The call makes sure that a session is in use before the stop, so that there is something to
  // close.
  auto r = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"m", 1}}});
  ASSERT_TRUE(r) << r.error().Message();
  base::Status stopped = p->Stop(ctx);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(p->Status().State, "stopped");
}

// A redirect that is not followed fails with the reason, not as a 3xx.
TEST(LocalMcpProviderTest, RefusedRedirectsSayWhy) {
  struct Case {
    std::string mode;
    std::string want;  // %d: the port
  } cases[] = {
      {"cross-origin",
       "refusing cross-origin MCP redirect from http://127.0.0.1:%d to http://localhost:%d"},
      {"redirect-loop", "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
    const Context& ctx = scoped.ctx();
    StartedOnPort s =
        startOnFreePort(ctx, [&](int port) { return testHttpServer("r", c.mode, port); });
    auto& p = s.provider;
    const base::Status& st = s.started;
    std::string want = c.want;
    // Replaces the markers one at a time until none is left. With port 23456 both places in the
    // first text become 23456. The loop ends because the digits put in never contain a new marker,
    // and a text without markers is left as it is.
    for (size_t at; (at = want.find("%d")) != std::string::npos;)
      want.replace(at, 2, std::to_string(s.port));
    ASSERT_FALSE(st);
    // The reason has to appear somewhere after the "start r: " prefix, and the bare redirect
    // status must not appear at all. Neither reason looks like a taken port, so the helper returns
    // the failure without trying another one.
    const std::string msg = st.error().Message();
    EXPECT_TRUE(msg.starts_with("start r: ")) << msg;
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    EXPECT_EQ(msg.find("status 307"), std::string::npos) << msg;
    EXPECT_TRUE(p->Stop(ctx));
  }
}

// A server that dies while running is noticed without a call: the provider
// records a retryable failure naming the exit, refuses within the delay and
// then starts a new child.
TEST(LocalMcpProviderTest, ChildDeathIsRecordedAndRetriedAfterTheDelay) {
  lib::testing::TempDir dir;
  const fs::path pids = dir.Path() / "pids";
  store::ServerConfig cfg{
      .Slug = "dies",
      .Type = "local",
      .Transport = {.Command = "sh",
                    .Args = {"-c", "echo $$ >> \"$1\"; exec node \"$2\" stdio", "sh", pids.string(),
                             (kPeers / "server-everything/dist/index.js").string()}}};
  // The retry delay is measured on this clock, which moves only when told to. Real time spent in
  // the test therefore does not shorten the delay, and the message below can be compared with
  // exactly 250ms.
  lib::testing::FakeClock clock;
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  p->SetClock(&clock);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  ASSERT_TRUE(p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "first"}}}));
  // One child has run so far, so the file has one line and std::stoi stops at its newline. The id
  // is node's own, since "exec" kept the shell's, and the signal therefore hits the server and not
  // a wrapper.
  const pid_t first = std::stoi(lib::testing::ReadFile(pids));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  while (p->Status().State == "running" && !ctx.Done()) std::this_thread::sleep_for(10ms);
  const std::string died =
      "local MCP \"dies\" exited unexpectedly from signal killed; the failed tool call was not "
      "retried";
  EXPECT_EQ(p->Status().State, "error");
  EXPECT_EQ(p->Status().Error, died);

  // Refused without starting anything: the count of lines at the end stays at two, one for the
  // first child and one for the retry.
  auto early = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "early"}}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "provider dies retry available in 250ms: " + died);
  // The first delay is 250 ms, so 251 puts the clock just past it.
  clock.Advance(251ms);
  auto again = p->CallTool(ctx, {.name = "echo", .arguments = Json{{"message", "again"}}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->content.at(0).text.find("again"), std::string::npos);
  const std::string started = lib::testing::ReadFile(pids);
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << "a second child";
  ASSERT_TRUE(p->Stop(ctx));
}

// A server that never answers initialize: the start ends with the start-up
// window (ready time-out plus 10 s), not with the caller's patience.
TEST(LocalMcpProviderTest, StartEndsWithTheStartupWindow) {
  // The window is the ready time-out plus 10 s: 5 gives 15 s. Zero and negative values both give
  // 40 s, that is a default of 30 s plus the same 10.
  EXPECT_EQ(internal::StartupWindow(5), 15s);
  EXPECT_EQ(internal::StartupWindow(0), 40s);
  EXPECT_EQ(internal::StartupWindow(-3), 40s);

  // A ready time-out of 1 gives a window of 11 s, well inside the caller's 60, so a deadline error
  // here can only come from the window. These are real seconds, which this test has to sit out.
  store::ServerConfig cfg{.Slug = "mute",
                          .Type = "local",
                          .Transport = {.Command = "sleep", .Args = {"600"}, .ReadyTimeout = 1}};
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  base::Status st = p->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_FALSE(ctx.Done()) << "the caller's context did not end the wait";
  EXPECT_TRUE(st.error().Message().starts_with("start mute: initialize: ")) << st.error().Message();
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(p->Status().State, "error");
  ASSERT_TRUE(p->Stop(ctx));
}

TEST(LocalMcpProviderTest, FilesystemServer) {
  lib::testing::TempDir dir;
  lib::testing::WriteFile(dir.Path() / "note.txt", "filesystem peer");
  store::ServerConfig cfg{
      .Slug = "fs",
      .Type = "local",
      .Transport = {
          .Command = "node",
          .Args = {(kPeers / "server-filesystem/dist/index.js").string(), dir.Path().string()}}};
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  ASSERT_TRUE(p->Start(ctx));
  auto tools = p->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  // The read tool goes by either of two names depending on the installed server, so the test
  // accepts both and calls the one that is listed.
  EXPECT_TRUE(hasTool(*tools, "read_text_file") || hasTool(*tools, "read_file"));
  auto r =
      p->CallTool(ctx, {.name = hasTool(*tools, "read_text_file") ? "read_text_file" : "read_file",
                        .arguments = Json{{"path", (dir.Path() / "note.txt").string()}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content.at(0).text, "filesystem peer");
  ASSERT_TRUE(p->Stop(ctx));
}

TEST(LocalMcpProviderTest, FailingServerReportsRedactedStderrAndLog) {
  lib::testing::TempDir dir;
  const std::string secret = "s3cr3t-token-value";
  // The script below encodes the same value with the base64 tool. It uses printf and not echo,
  // because a trailing newline would be encoded too and give a different text from this one.
  const std::string b64 = base::Base64Encode(secret);
  Captured err;
  lib::testing::FakeClock clock;
  // The slug holds a slash to see what becomes of it in the log's file name. The script writes the
  // configured value once as it is and once encoded, the second time beside colour escapes, and
  // exits with 3 before answering initialize.
  store::ServerConfig cfg{
      .Slug = "bad/server",
      .Type = "local",
      .Transport = {
          .Command = "sh",
          .Args = {"-c",
                   "echo \"starting with $API_TOKEN\" >&2; printf '\\033[31mred\\033[0m %s\\n' "
                   "\"$(printf %s \"$API_TOKEN\" | base64)\" >&2; exit 3"},
          .Env = {{"API_TOKEN", secret}}}};
  auto p = NewLocalMcpProvider(Context::Background(), err.writer(), cfg,
                               {WithStartupLogDir((dir.Path() / "local-mcp").string())});
  p->SetClock(&clock);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 30s));
  const Context& ctx = scoped.ctx();
  auto r = p->CallTool(ctx, {.name = "x", .arguments = Json::object()});
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  EXPECT_EQ(msg.find(b64), std::string::npos) << msg;
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(msg.rfind("start bad/server: initialize: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("; last 2 lines of the server's stderr (untrusted server output; configured "
                     "values redacted):\n  | starting with [REDACTED]\n  | red [REDACTED]"),
            std::string::npos)
      << msg;
  // The slash becomes an underscore, so the slug names one file in the log directory and not a
  // file in a subdirectory "bad". The messages themselves keep the slug as configured.
  const fs::path log = dir.Path() / "local-mcp" / "bad_server.log";
  EXPECT_NE(msg.find("\nfull server output: " + log.string()), std::string::npos) << msg;
  // The typed error can be got back from the general one, so a caller can read the log path
  // without searching the message for it.
  const auto* se = r.error().As<StartupError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->LogPath, log.string());

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read or write the log. The mask leaves just the permission bits of st_mode,
  // without the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = lib::testing::ReadFile(log);
  EXPECT_EQ(content.find(secret), std::string::npos);
  EXPECT_NE(content.find(" local MCP \"bad/server\" failed to start: initialize: "),
            std::string::npos);
  EXPECT_NE(
      content.find("--- server stderr (untrusted server output; configured values redacted) ---\n"
                   "starting with [REDACTED]\nred [REDACTED]\n"),
      std::string::npos)
      << content;
  {
    // The lock is confined to this block. Later calls start the child again, and its output goes
    // through the same writer; with the mutex still held here, that writer would block.
    std::lock_guard l(err.mu);
    EXPECT_EQ(err.text.find(secret), std::string::npos);
    EXPECT_NE(err.text.find("starting with [REDACTED]\n"), std::string::npos);
  }
  EXPECT_EQ(p->Status().State, "error");
  // Retryable: within the delay the call fails at once, naming the cause.
  auto again = p->CallTool(ctx, {.name = "x", .arguments = Json::object()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind(
                "provider bad/server retry available in 250ms: start bad/server", 0),
            0u)
      << again.error().Message();
  // Past the first delay the third call really starts a child again, hence the plain "start"
  // error. That is the second failure in a row, so the fourth call is told 500ms, twice the first
  // delay. The clock stands still between the two, which keeps the number exact.
  clock.Advance(251ms);
  auto third = p->CallTool(ctx, {.name = "x", .arguments = Json::object()});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message().rfind("start bad/server: ", 0), 0u);
  auto fourth = p->CallTool(ctx, {.name = "x", .arguments = Json::object()});
  EXPECT_EQ(fourth.error().Message().rfind("provider bad/server retry available in 500ms", 0), 0u)
      << fourth.error().Message();
  ASSERT_TRUE(p->Stop(ctx));
  EXPECT_EQ(p->Status().State, "stopped");
}

// A fault in the configuration cannot mend itself, so it is kept and repeated word for word. A
// retryable failure would answer the second try with "retry available in ..." in front of the
// cause, as in the test before this one.
TEST(LocalMcpProviderTest, ConfigurationFaultsArePermanent) {
  struct Case {
    store::TransportConfig transport;
    std::string want;
  } cases[] = {
      {{.Command = "  "},
       "start c: stdio transport for \"c\" has no command configured; refusing to start"},
      {{.Type = "ws", .Command = "x"}, "start c: unsupported transport type \"ws\""},
      {{.Type = "sse", .Command = "x"}, "start c: URL is required for sse transport"},
  };
  for (const auto& c : cases) {
    auto p = NewLocalMcpProvider(Context::Background(), nullptr,
                                 {.Slug = "c", .Type = "local", .Transport = c.transport});
    auto r = p->CallTool(Context::Background(), {.name = "x", .arguments = Json::object()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    auto again = p->Start(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), c.want) << "same error, nothing retried";
    ASSERT_TRUE(p->Stop(Context::Background()));
    EXPECT_EQ(p->Status().State, "stopped");
  }
}

TEST(LocalMcpProviderTest, LifecycleEndStopsAndRefuses) {
  // The context given at creation bounds the life of the provider. The one passed to Start is a
  // different context and is never cancelled, so the refusal can come only from the provider's
  // own.
  auto [life, end] = base::WithCancel(Context::Background());
  auto p = NewLocalMcpProvider(life, nullptr,
                               {.Slug = "l", .Type = "local", .Transport = {.Command = "true"}});
  end();
  auto r = p->Start(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider l is shutting down: context canceled");
}

// A child that ignores SIGTERM and has a grandchild in its group: both are
// gone within the stop deadline and nothing is left unreaped.
TEST(ManagedProcessTest, StubbornTreeIsKilled) {
  lib::testing::TempDir dir;
  const fs::path pidfile = dir.Path() / "grandchild.pid";
  lib::proc::Command cmd;
  // Both shells ignore SIGTERM, and the sleeps they run inherit that. The inner script stands in
  // single quotes, so its $$ is expanded by the inner shell and names the grandchild; in double
  // quotes the outer shell would have put in its own id. The trap comes before the echo, so once
  // the file exists the grandchild is already deaf to SIGTERM.
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c",
              "trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > " + pidfile.string() +
                  "; while :; do sleep 0.05; done' & while :; do sleep 0.05; done"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  Tasks tasks;
  auto mp = internal::ManagedProcess::Start({.command = cmd, .tasks = &tasks});
  ASSERT_TRUE(mp) << mp.error().Message();
  auto proc = *mp;
  // The child leads a process group of its own, so its process id doubles as the group's id for
  // the check after the stop.
  const pid_t pgid = proc->Pid();
  for (int i = 0; i < 200 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pidfile));
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 8s));
  const Context& ctx = scoped.ctx();
  base::Status st = proc->Terminate(ctx);
  ASSERT_TRUE(st) << st.error().Message() << " (a context error: the 8 s ran out first)";
  EXPECT_FALSE(lib::proc::GroupExists(pgid)) << "no member left, zombies included";
  EXPECT_TRUE(proc->Done()->IsClosed());
  // A gentle stop cannot work on this tree, so an exit by SIGKILL shows that the stop went on to
  // force.
  EXPECT_EQ(internal::DescribeProcessExit(proc->ExitError()),
            "exited unexpectedly from signal killed");
}

// A server started through a wrapper that exits: the wrapper's children stay
// in its group, and the stop ends them and succeeds.
TEST(ManagedProcessTest, StopEndsTheChildrenOfAWrapperThatExited) {
  lib::testing::TempDir dir;
  const fs::path pidfile = dir.Path() / "child.pid";
  lib::proc::Command cmd;
  cmd.path = "/bin/sh";
  // $! is the id of the background sleep. The shell ends right after writing it, and as a script
  // it has no job control, so the sleep stays in the group the shell was started in.
  cmd.args = {"sh", "-c", "sleep 60 & echo $! > " + pidfile.string()};
  cmd.env = {"PATH=/usr/bin:/bin"};
  // A stdio server: its child holds the session pipes.
  Tasks tasks;
  auto mp = internal::ManagedProcess::Start({.command = cmd, .tasks = &tasks, .stdio_pipes = true});
  ASSERT_TRUE(mp) << mp.error().Message();
  auto proc = *mp;
  // Done concerns the direct child only: it closes although the sleep lives on and holds the
  // pipes. Waiting for it also makes sure that the id has been written before the file is read.
  ASSERT_TRUE(proc->Done()->WaitFor(30s)) << "the wrapper exited";
  const pid_t child = std::stoi(lib::testing::ReadFile(pidfile));
  ASSERT_EQ(::kill(child, 0), 0) << "its child runs on";
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 30s));
  const Context& ctx = scoped.ctx();
  base::Status st = proc->Terminate(ctx);
  EXPECT_TRUE(st) << st.error().Message();
  // The group still goes by the id of the wrapper, although that process ended long before the
  // stop.
  EXPECT_FALSE(lib::proc::GroupExists(proc->Pid()));
  ::kill(child, SIGKILL);
}

// Abandoning a child that still runs ends the tasks that wait on it, so the
// owner's join returns; the child itself is not touched.
TEST(ManagedProcessTest, AbandonEndsTheTasksThatWaitOnALiveChild) {
  lib::proc::Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"sleep", "60"};
  Tasks tasks;
  auto mp = internal::ManagedProcess::Start({.command = cmd, .tasks = &tasks});
  ASSERT_TRUE(mp) << mp.error().Message();
  auto proc = *mp;
  // Stderr counts as drained once its reading has ended, and for a live child that holds the other
  // end it would not end by itself. A timed-out wait is thus the expected result here.
  EXPECT_FALSE(proc->StderrDrained()->WaitFor(50ms)) << "the child holds its stderr";
  proc->Abandon();
  EXPECT_TRUE(proc->StderrDrained()->WaitFor(30s));
  // Without Abandon this join would have to wait for the child's 60 seconds to pass.
  tasks.Join();
  EXPECT_EQ(tasks.Unjoined(), 0u);
  // Done stays open because the child has not exited. The test itself therefore has to kill it at
  // the end.
  EXPECT_FALSE(proc->Done()->IsClosed());
  EXPECT_EQ(::kill(proc->Pid(), 0), 0) << "still running";
  ::kill(proc->Pid(), SIGKILL);
}

// Dropping a running provider stops its child before the destructor returns.
TEST(LocalMcpProviderTest, DroppedProviderHasStoppedItsChild) {
  lib::testing::TempDir dir;
  const fs::path pidfile = dir.Path() / "pid";
  store::ServerConfig cfg{
      .Slug = "dropped",
      .Type = "local",
      .Transport = {
          .Command = "sh",
          .Args = {"-c", "echo $$ > \"$1\"; exec node \"$2\" stdio", "sh", pidfile.string(),
                   (kPeers / "server-everything/dist/index.js").string()}}};
  auto p = NewLocalMcpProvider(Context::Background(), nullptr, cfg);
  base::ScopedContext scoped(base::WithTimeout(Context::Background(), 60s));
  const Context& ctx = scoped.ctx();
  ASSERT_TRUE(p->Start(ctx));
  const pid_t pid = std::stoi(lib::testing::ReadFile(pidfile));
  ASSERT_EQ(::kill(pid, 0), 0);
  // This is the only reference, so the destructor runs here, on this thread. The check right after
  // it needs no waiting loop, because the destructor has to finish the stop before it returns.
  p.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "the child was stopped and reaped";
}

// The words are matched exactly and with their case: "sse" is known, "SSE" is not. An unknown word
// gives no value instead of falling back to stdio. The loop checks that the name of each type
// parses back to the same type.
TEST(TransportTypeTest, WireWords) {
  using internal::TransportType;
  EXPECT_EQ(internal::ParseTransportType(""), TransportType::kStdio);
  EXPECT_EQ(internal::ParseTransportType("stdio"), TransportType::kStdio);
  EXPECT_EQ(internal::ParseTransportType("http"), TransportType::kHttp);
  EXPECT_EQ(internal::ParseTransportType("sse"), TransportType::kSse);
  EXPECT_EQ(internal::ParseTransportType("SSE"), std::nullopt);
  EXPECT_EQ(internal::ParseTransportType("ws"), std::nullopt);
  for (TransportType t : {TransportType::kStdio, TransportType::kHttp, TransportType::kSse}) {
    EXPECT_EQ(internal::ParseTransportType(internal::TransportTypeName(t)), t);
  }
}

TEST(RedactionTest, SecretVariantsAndLongLines) {
  // A value of three characters gives no variants and so is never redacted; replacing such short
  // strings would blot out ordinary text. Five characters are matched only as written, while the
  // longer value also gets encoded forms, such as base64 and the one with its newline escaped.
  EXPECT_TRUE(internal::SecretVariants("abc").empty());
  EXPECT_EQ(internal::SecretVariants("abcde"), std::vector<std::string>{"abcde"});
  auto v = internal::SecretVariants("pass word\n!");
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v[1], base::Base64Encode("pass word\n!"));
  EXPECT_EQ(v[9], "pass word\\n!");

  std::string out;
  // One value begins with another. The longer one must be replaced first, or "token-extended"
  // would come out as "[REDACTED]-extended". "xyz" is too short to count and stays in the output.
  store::TransportConfig t{.Env = {{"A", "token"}, {"B", "token-extended"}, {"C", "xyz"}}};
  internal::RedactingLogWriter w([&](std::string_view b) { out.append(b); },
                                 internal::ConfiguredSecrets(t));
  // Output is passed on by whole lines, so "part" is held back. A value split across two writes
  // could otherwise slip through in halves. The rest of the line joins it below, and Flush
  // releases a last line that has no newline.
  w.Write("a token-extended and token and xyz\npart");
  EXPECT_EQ(out, "a [REDACTED] and [REDACTED] and xyz\n");
  w.Write("ial token");
  w.Flush();
  EXPECT_EQ(out, "a [REDACTED] and [REDACTED] and xyz\npartial [REDACTED]");

  out.clear();
  // The limit of 65536 bytes counts the newline: 65535 characters and a newline just fit, and one
  // character more turns the whole line into the notice.
  w.Write(std::string(65535, 'a') + "\n");
  EXPECT_EQ(out.size(), 65536u);
  out.clear();
  w.Write(std::string(65536, 'b') + "\n");
  EXPECT_EQ(out, "[local-mcp stderr line omitted: exceeds 64 KiB]\n");
  out.clear();
  // The notice appears as soon as the limit is passed, without waiting for a newline. The rest of
  // that line is then swallowed with no second notice, and normal output resumes after the next
  // newline.
  w.Write(std::string(70000, 'c'));
  EXPECT_EQ(out, "[local-mcp stderr line omitted: exceeds 64 KiB]\n");
  w.Write("ccc\nnext\n");
  EXPECT_EQ(out, "[local-mcp stderr line omitted: exceeds 64 KiB]\nnext\n");
}

// What a server writes while it starts is held up to 128 KiB, then cut to
// its last 64 KiB, however much it writes.
TEST(StartupOutputTest, CaptureIsBounded) {
  internal::StartupCapture capture;
  std::string written;
  for (int i = 0; i < 1000; ++i) {
    // A chunk is 1000 bytes for one-digit numbers, 1001 for two and 1002 for three, so 1,001,890
    // in all. The limit is therefore crossed many times, and at varying places within a chunk.
    std::string chunk = std::to_string(i) + ":" + std::string(997, 'a' + i % 26) + "\n";
    capture.Write(chunk);
    written += chunk;
    ASSERT_LE(capture.Held(), internal::StartupCapture::kHoldLimit) << "after write " << i;
  }
  auto [text, dropped] = capture.Snapshot();
  // The snapshot is the last 65536 bytes even if more is held at that moment. The rest counts as
  // dropped: 1,001,890 - 65,536 = 936,354, so kept and dropped together make up all that was
  // written.
  EXPECT_EQ(text, written.substr(written.size() - 65536));
  EXPECT_EQ(dropped, written.size() - 65536);
  // Finishing frees what was held, and later writes are ignored, so a running server's output does
  // not pile up here.
  capture.Finish();
  capture.Write("after");
  EXPECT_EQ(capture.Held(), 0u);
}

// Only a few exact spellings switch it off. There is no trimming and no folding of case, so
// "FALSE", "no" and a zero after a blank all switch it on.
TEST(DebugSwitchTest, ValuesOfTheVariable) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},     {"0", false}, {"false", false},
               {"1", true},      {"FALSE", true}, {"no", true}, {" 0", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(DebugValueEnables(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(StartupOutputTest, CleaningExcerptAndNames) {
  // Colour escapes, the carriage return, the zero-width space and the control byte vanish, and the
  // tab becomes a blank. The byte 0xff is not valid UTF-8 and becomes the replacement character,
  // three bytes long.
  EXPECT_EQ(internal::SanitizeServerOutput("\x1b[31mred\x1b[0m\r\nta\tb\xe2\x80\x8bz\xff\x01"),
            "red\nta bz\xef\xbf\xbd");
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n\n";
  std::string ex = internal::StartupExcerpt(many);
  // The blank lines are dropped and the last 20 of the 30 lines are kept, 11 to 30. Joined without
  // a closing newline, they have 19 newlines between them.
  EXPECT_EQ(ex.substr(0, 8), "line 11\n");
  EXPECT_EQ(std::count(ex.begin(), ex.end(), '\n'), 19);
  std::string one =
      internal::StartupExcerpt(std::string(3000, 'x') + "\xc3\xa9" + std::string(2044, 'y'));
  EXPECT_EQ(one.substr(0, 3), "\u2026");
  // The tail of 2045 bytes would begin with the second byte of the two-byte character, so its
  // start moves on by one to the first y. That leaves 2044 bytes, and with the three bytes of the
  // ellipsis the excerpt has 2047.
  EXPECT_EQ(one.size(), 3 + 2045u - 1) << "moved to a character boundary";
  // Leading dots are dropped, so the log is not a hidden file, and a slug of nothing but dots
  // falls back to "server". The accented letter is two bytes but becomes a single underscore.
  EXPECT_EQ(internal::StartupLogName(".hidden/slug"), "hidden_slug.log");
  EXPECT_EQ(internal::StartupLogName("..."), "server.log");
  EXPECT_EQ(internal::StartupLogName("caf\xc3\xa9"), "caf_.log");
  // The delay doubles from 250 ms with each failure in a row: 250 ms, 500 ms, 1 s, 2 s, 4 s. The
  // sixth would be 8 s and is held at 5. The sixtieth checks that a long run of failures stays at
  // the cap, where plain doubling would overflow a 64-bit count.
  EXPECT_EQ(LocalRetryDelay(1), 250ms);
  EXPECT_EQ(LocalRetryDelay(3), 1s);
  EXPECT_EQ(LocalRetryDelay(6), 5s);
  EXPECT_EQ(LocalRetryDelay(60), 5s);
}

}  // namespace
}  // namespace kestrova::provider::local
