/*
 * Tests the server over real pipes, mostly through ServeStdio running on a background thread.
 * Served owns the pipes and that thread; a test then either connects the library's client or reads
 * and writes raw lines, not both. The cases cover negotiation, error mapping, malformed input,
 * worker limits, cancellation, requests from server to client, and table changes. Blocking
 * handlers are steered with promises and shared futures, so a test knows a call is running before
 * it takes its next step.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/mcp/client.h"
#include "lib/mcp/fd_io.h"
#include "lib/mcp/server.h"
#include "lib/mcp/stdio_server.h"
#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {
namespace {

using base::Context;
using base::Result;
using namespace std::chrono_literals;

// A server served over two pipes in a background thread.
class Served {
 public:
  // Starts serving at once, so tools the first request needs must be registered before this. The
  // thread uses this object and the server by reference; both must stay in place until serving
  // ends. In each pipe, end 0 is read and end 1 is written: the server reads c2s_[0] and writes
  // s2c_[1]. Any error_log a test passes is replaced by a silent one.
  explicit Served(Server& server, StdioServerOptions opts = {}) {
    EXPECT_EQ(pipe2(c2s_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(s2c_, O_CLOEXEC), 0);
    opts.error_log = [](const std::string&) {};
    done_ = std::async(std::launch::async, [this, &server, opts] {
      return ServeStdio(ctx_, server, c2s_[0], s2c_[1], opts);
    });
  }
  // Ends the input first, through the client or by closing our write end, because end of input is
  // what lets ServeStdio return. The server's own two descriptors are closed only after that
  // thread has finished, since it would otherwise go on using numbers that may already belong to
  // something else.
  ~Served() {
    if (client_) (void)client_->Close();
    if (c2s_[1] >= 0) close(c2s_[1]);
    cancel_();
    // The future is no longer valid once a test has called Wait, and waiting on it then would be
    // an error.
    if (done_.valid()) done_.wait();
    close(c2s_[0]);
    close(s2c_[1]);
    if (s2c_[0] >= 0) close(s2c_[0]);
  }
  // Our client over the pipes (takes over the client's ends).
  Client& Connect(ClientOptions opts = {}) {
    client_ = NewStdioClient(s2c_[0], c2s_[1], std::move(opts));
    // The client owns these ends now. The -1 keeps the destructor from closing them a second time,
    // and it also means the raw access below works only without a client.
    s2c_[0] = c2s_[1] = -1;
    EXPECT_TRUE(client_->Start(Context::Background()));
    return *client_;
  }
  // Runs the whole handshake with the given capabilities, so a test starts with a session that
  // receives change notices.
  Client& ConnectInitialized(ClientOptions opts = {}, Json caps = Json::object()) {
    Client& c = Connect(std::move(opts));
    InitializeRequest req{.capabilities = std::move(caps), .client_info = {"test", "1"}};
    EXPECT_TRUE(c.Initialize(Context::Background(), req));
    // Messages are read in order: once this is answered the server has seen
    // notifications/initialized too.
    EXPECT_TRUE(c.Ping(Context::Background()));
    return c;
  }
  // Raw access.
  void WriteLine(const std::string& line) { ASSERT_TRUE(internal::WriteAll(c2s_[1], line + "\n")); }
  // Returns the next line as JSON, or null at the end of the stream, on a read error or for text
  // that does not parse. The reader is kept between calls so that anything it has read ahead is
  // there for the next one.
  Json ReadMessage() {
    if (!reader_) reader_ = std::make_unique<internal::LineReader>(s2c_[0]);
    auto line = reader_->Next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return nullptr;
    return ParseJson(**line).value_or(nullptr);
  }
  // Gives the server its end of input while our read end stays open for answers still to come.
  void CloseInput() {
    close(c2s_[1]);
    c2s_[1] = -1;
  }
  // Returns what ServeStdio returned. It takes the result out of the future, so it can be called
  // once per object.
  base::Status Wait() { return done_.get(); }
  void Cancel() { cancel_(); }

 private:
  int c2s_[2];
  int s2c_[2];
  Context ctx_ = Context::Background();
  base::CancelFunc cancel_ = [] {};
  std::future<base::Status> done_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<internal::LineReader> reader_;

 public:
  // Lets a test serve under a cancellable context; set before construction.
  static std::pair<Context, base::CancelFunc> MakeCtx() {
    return base::WithCancel(Context::Background());
  }
};

// Gives back a pointer because a Server holds a mutex and cannot be moved. The echo tool answers
// "" when "text" is missing and throws when it is not a string, which some tests rely on.
std::unique_ptr<Server> EchoServer(ServerOptions opts = {}) {
  auto s = std::make_unique<Server>(Implementation{"test-server", "1.2.3"}, std::move(opts));
  s->AddTool(NewTool("echo", "Echo"), [](const Context&, const CallToolRequest& r) {
    return Result<CallToolResult>(TextResult(r.arguments.value("text", "")));
  });
  return s;
}

// A session given up while it starts: Close on another thread waits for the
// transport's Start instead of tearing its reader down under it, and a Start
// after Close fails.
TEST(ClientTest, CloseRacingStartIsOrdered) {
  // Which of Start and Close comes first is left to the scheduler, so the race is run 50 times to
  // meet both orders. Close must succeed in either.
  for (int i = 0; i < 50; ++i) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    auto client = NewStdioClient(in[0], out[1]);
    std::thread starter([&] { (void)client->Start(Context::Background()); });
    EXPECT_TRUE(client->Close());
    starter.join();
    // Whichever call won, the client is closed by now, so this Start must fail with the
    // transport's own error.
    auto again = client->Start(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kErrTransportClosed)) << again.error().Message();
    // Only the test's ends are closed here; the other two were handed to the client.
    close(in[1]);
    close(out[0]);
  }
}

// A version the server knows is echoed, and anything else gets the newest: "2026-07-28" and the
// empty string are both answered with "2025-11-25". Each case gets its own server and connection,
// so no earlier handshake can influence it.
TEST(StdioServerTest, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked;
    std::string answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    auto owned = EchoServer({.instructions = "read me"});
    Server& server = *owned;
    Served served(server);
    Client& client = served.Connect();
    auto init = client.Initialize(Context::Background(),
                                  {.protocol_version = c.asked, .client_info = {"t", "1"}});
    ASSERT_TRUE(init) << init.error().Message();
    EXPECT_EQ(init->protocol_version, c.answered) << c.asked;
    EXPECT_EQ(init->server_info.name, "test-server");
    EXPECT_EQ(init->instructions, "read me");
  }
}

// The hook runs on the serving side before the answer is sent, so `seen` is set by the time
// Initialize returns. It edits the result of this one handshake: "base" becomes "base\n\nmore".
TEST(StdioServerTest, AfterInitializeHookSeesClientInfoAndRewritesInstructions) {
  std::string seen;
  auto owned = EchoServer(
      {.instructions = "base",
       .after_initialize = {[&](const Context&, const InitializeRequest& req, InitializeResult& r) {
         seen = req.client_info.name;
         r.instructions += "\n\nmore";
       }}});
  Server& server = *owned;
  Served served(server);
  Client& client = served.Connect();
  auto init = client.Initialize(Context::Background(), {.client_info = {"agent-x", "9"}});
  ASSERT_TRUE(init);
  EXPECT_EQ(seen, "agent-x");
  EXPECT_EQ(init->instructions, "base\n\nmore");
}

// Tools are registered out of order, and a filter removes one of the four. The client must see the
// other three by name: alpha, mid, zeta.
TEST(StdioServerTest, ListsToolsSortedAndThroughFilters) {
  Server server({"s", "1"});
  for (const char* name : {"zeta", "alpha", "mid", "hidden"}) {
    server.AddTool(NewTool(name, ""), [](const Context&, const CallToolRequest&) {
      return Result<CallToolResult>(TextResult(""));
    });
  }
  server.AddToolFilter([](const Context&, std::vector<Tool> tools) {
    std::erase_if(tools, [](const Tool& t) { return t.name == "hidden"; });
    return tools;
  });
  Served served(server);
  auto tools = served.ConnectInitialized().ListAllTools(Context::Background());
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const Tool& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

// Separates the ways a call can end. A handler's ErrorResult is a successful answer with is_error
// set, while a failed Result, an unknown tool and an unknown method come back as protocol errors
// with a code.
TEST(StdioServerTest, CallOutcomes) {
  auto owned = EchoServer();
  Server& server = *owned;
  server.AddTool(NewTool("fails", ""),
                 [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                   // A cause with its own protocol code still reaches the client as -32603.
                   return base::Fail(base::Error::Wrap(
                       ToError({.code = kInvalidParams, .message = "deep"}), "provider down"));
                 });
  server.AddTool(NewTool("refuses", ""), [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(ErrorResult("not allowed"));
  });
  Served served(server);
  Client& client = served.ConnectInitialized();
  auto ctx = Context::Background();

  // The plain success, which also shows that is_error stays false when the handler does not set
  // it.
  auto ok = client.CallTool(ctx, {.name = "echo", .arguments = {{"text", "hi"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content.at(0).text, "hi");
  EXPECT_FALSE(ok->is_error);

  auto refused = client.CallTool(ctx, {.name = "refuses"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->content.at(0).text, "not allowed");

  struct Case {
    const char* tool;
    int code;
    std::string message;
  } cases[] = {{"fails", kInternalError, "provider down: deep"},
               {"missing", kInvalidParams, "Tool missing not found"}};
  // For "fails" the inner code is replaced by the internal one, yet the text keeps both layers,
  // "provider down: deep". For "missing" the code blames the request, since no handler ran.
  for (const Case& c : cases) {
    auto r = client.CallTool(ctx, {.name = c.tool});
    ASSERT_FALSE(r) << c.tool;
    const RpcError* rpc = r.error().As<RpcError>();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, c.code);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto unknown = client.Request(ctx, "resources/list", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().As<RpcError>()->code, kMethodNotFound);
}

// Sends raw lines, because the library's client would not produce such messages. All cases share
// one connection, so each one also shows that the line before it did no damage.
TEST(StdioServerTest, MalformedInputIsAnsweredAndServingGoesOn) {
  auto owned = EchoServer();
  Server& server = *owned;
  Served served(server);
  struct Case {
    std::string line;
    int code;
    Json id;
  } cases[] = {
      {"{not json", kParseError, nullptr},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", kInvalidRequest, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", kInvalidRequest, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       kInvalidParams, 6},
      // Members of the wrong type are protocol errors, never a crash.
      {R"({"jsonrpc":2,"id":5,"method":"ping"})", kInvalidRequest, 5},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","method":5})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":5}})", kInvalidParams, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":7})", kInvalidParams, 8},
      // The echo handler reads "text" as a string: it throws, and the call fails.
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
       kInternalError, 9},
      // Nested too deep to copy or write safely.
      {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":)" + std::string(50000, '[') +
           std::string(50000, ']') + "}",
       kParseError, nullptr},
  };
  // One answer is read per line, in step. Where the id could not be read or is not a valid id, the
  // expected id is null; otherwise the request's id comes back.
  for (const Case& c : cases) {
    served.WriteLine(c.line);
    Json m = served.ReadMessage();
    EXPECT_EQ(m["error"]["code"], c.code) << c.line.substr(0, 120);
    EXPECT_EQ(m["id"], c.id) << c.line.substr(0, 120);
  }
  // Notifications and answers with members of the wrong type get no reply
  // and leave the server serving.
  for (const char* line :
       {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":5})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[]}})",
        R"({"jsonrpc":"2.0","id":3,"error":{"message":5}})",
        R"({"jsonrpc":"2.0","id":3,"result":{}})"}) {
    served.WriteLine(line);
  }
  // The four lines above must stay unanswered. The proof is that the next message read is the
  // answer to this ping, recognisable by its text id "p".
  served.WriteLine(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(served.ReadMessage().dump(), R"({"result":{},"jsonrpc":"2.0","id":"p"})");
  // A request still queued when the input ends is answered before serving ends.
  served.WriteLine(
      MakeRequest(9, "tools/call", Json{{"name", "echo"}, {"arguments", {{"text", "last"}}}})
          .dump());
  // The input ends before the answer is read, so the call may still be queued or running at that
  // moment.
  served.CloseInput();
  EXPECT_EQ(served.ReadMessage().dump(),
            R"({"result":{"content":[{"type":"text","text":"last"}]},"jsonrpc":"2.0","id":9})");
  EXPECT_TRUE(served.Wait());  // end of input is success
}

// With cancel_at_end_of_input, a call still running when the input ends is
// cancelled and serving ends with success; without it the call runs on.
TEST(StdioServerTest, EndOfInputCancelsRunningCallsWhenAsked) {
  // The same scenario runs twice, and only the option differs. WaitFor returns true when the
  // context was cancelled and false when the time ran out, which gives the expected value
  // directly.
  for (bool cancel_at_end : {true, false}) {
    SCOPED_TRACE(cancel_at_end);
    auto owned = EchoServer();
    std::promise<void> started;
    std::atomic<bool> cancelled{false};
    // Bounded so the run without the option ends too; that run lets it
    // finish, so it is kept short there.
    const auto bound = cancel_at_end ? 120s : 200ms;
    // Signals that it is running, then waits on its own call's context. If the cancel never came
    // in the first run, the wait would end after 120 seconds with false and the check below would
    // fail.
    owned->AddTool(NewTool("wait", ""), [&](const Context& ctx, const CallToolRequest&) {
      started.set_value();
      cancelled = ctx.WaitFor(bound);
      return Result<CallToolResult>(TextResult("waited"));
    });
    Served served(*owned, {.cancel_at_end_of_input = cancel_at_end});
    served.WriteLine(MakeRequest(1, "tools/call", Json{{"name", "wait"}}).dump());
    // The input must not end before the handler runs, or there would be no running call to cancel.
    started.get_future().wait();
    served.CloseInput();
    EXPECT_TRUE(served.Wait());
    EXPECT_EQ(cancelled.load(), cancel_at_end);
  }
}

// Nesting up to the reader's cap is served, and the handler gets the
// whole value (moved to it, never copied on the way).
TEST(StdioServerTest, NestingUpToTheCapIsServed) {
  // The handler reports how deep its argument is, so the answer shows that the whole value arrived
  // and not only that the message was accepted.
  auto owned = EchoServer();
  Server& server = *owned;
  server.AddTool(NewTool("depth", ""), [](const Context&, const CallToolRequest& r) {
    int depth = 1;
    // Follows the first element down to the empty array at the bottom. Counting starts at 1 for
    // the outermost array, so [] gives 1 and [[]] gives 2.
    for (const Json* j = &r.arguments["a"]; j->is_array() && !j->empty(); j = &(*j)[0]) ++depth;
    return Result<CallToolResult>(TextResult(std::to_string(depth)));
  });
  Served served(server);
  // The message, its params and the arguments take three levels.
  const int depth = kMaxJsonDepth - 3;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  served.WriteLine(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"depth","arguments":{"a":)" +
      deep + "}}}");
  Json m = served.ReadMessage();
  ASSERT_TRUE(m.contains("result")) << m.dump().substr(0, 200);
  EXPECT_EQ(m["result"]["content"][0]["text"], std::to_string(depth));
}

// A line over the cap is refused as soon as the cap is passed, without
// holding it, and the line after it is served.
TEST(StdioServerTest, LineOverTheCapIsRefusedAndTheStreamStaysInStep) {
  // The cap applies to the whole line, so a string of exactly the cap's length plus the JSON
  // around it is over.
  auto owned = EchoServer();
  Served served(*owned);
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                     std::string(internal::kMaxMessageBytes, 'a') + R"("}})";
  // The writer blocks whenever the pipe is full, so it has its own thread and the test can read
  // the refusal while the long line is still being written.
  auto writer = std::async(std::launch::async, [&] {
    served.WriteLine(huge);
    served.WriteLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  });
  Json refused = served.ReadMessage();
  EXPECT_EQ(refused["error"]["code"], kInvalidRequest);
  // The line is refused before it is parsed, so its id 1 is unknown and the answer carries null.
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("longer than"), std::string::npos);
  // Getting the answer to id 2 next shows that the rest of the long line was skipped and not read
  // as further messages.
  EXPECT_EQ(served.ReadMessage().dump(), R"({"result":{},"jsonrpc":"2.0","id":2})");
  writer.get();
}

// Throws from each place where the server calls registered code: a hook, a tool handler and a
// filter. Each must end as an internal error that carries the exception's text, on a connection
// that goes on working.
TEST(StdioServerTest, ThrowingHandlersAndHooksFailOnlyTheirRequest) {
  Server server(
      {"s", "1"},
      {.after_initialize = {[](const Context&, const InitializeRequest& r, InitializeResult&) {
         if (r.client_info.name == "boom") throw std::runtime_error("hook broke");
       }}});
  server.AddTool(NewTool("throws", ""),
                 [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                   // Thrown on the transport's thread. Handle catches it there and adds the method
                   // name before the text, hence the search for a part of the message below.
                   throw std::logic_error("handler broke");
                 });
  // Throws on every listing. tools/call does not go through filters, so its failure below comes
  // from the handler alone.
  server.AddToolFilter([](const Context&, std::vector<Tool>) -> std::vector<Tool> {
    throw std::runtime_error("filter broke");
  });
  Served served(server);
  Client& client = served.Connect();
  auto ctx = Context::Background();
  auto init = client.Initialize(ctx, {.client_info = {"boom", "1"}});
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().As<RpcError>()->code, kInternalError);
  EXPECT_NE(init.error().Message().find("hook broke"), std::string::npos) << init.error().Message();
  // The same session may initialize again after the failed attempt, and with another client name
  // the hook lets it pass.
  ASSERT_TRUE(client.Initialize(ctx, {.client_info = {"fine", "1"}}));
  struct Case {
    std::string method;
    Json params;
    std::string what;
  } cases[] = {{"tools/call", Json{{"name", "throws"}}, "handler broke"},
               {"tools/list", Json::object(), "filter broke"}};
  for (const Case& c : cases) {
    auto r = client.Request(ctx, c.method, c.params);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().As<RpcError>()->code, kInternalError);
    EXPECT_NE(r.error().Message().find(c.what), std::string::npos) << r.error().Message();
  }
  // A last request on the same connection, after three failures.
  EXPECT_TRUE(client.Ping(ctx));
}

// The client's answers to the server's own requests are read as leniently:
// an error member of the wrong shape fails the handler's request.
TEST(StdioServerTest, MalformedAnswersToTheServersRequestsFailThatRequest) {
  // The test plays the client by hand, so that it can send answers the library's client would not
  // produce. The tool passes on whatever ElicitUrl gave it, either the action or the error's text,
  // which makes the outcome visible in the call's result.
  auto owned = EchoServer({.elicitation = true});
  Server& server = *owned;
  server.AddTool(NewTool("login", ""), [](const Context& ctx, const CallToolRequest& r) {
    auto answer =
        r.session->ElicitUrl(ctx, {.message = "m", .elicitation_id = "i", .url = "https://x/"});
    return Result<CallToolResult>(
        TextResult(answer ? "action " + answer->action : answer.error().Message()));
  });
  Served served(server);
  // Declares the url mode in the handshake. Without it ElicitUrl would refuse before sending
  // anything, and there would be no request to answer wrongly.
  served.WriteLine(MakeRequest(1, "initialize",
                               Json{{"protocolVersion", "2025-11-25"},
                                    {"capabilities", {{"elicitation", {{"url", Json::object()}}}}},
                                    {"clientInfo", {{"name", "raw"}, {"version", "1"}}}})
                       .dump());
  ASSERT_TRUE(served.ReadMessage().contains("result"));
  served.WriteLine(MakeNotification("notifications/initialized", std::nullopt).dump());
  struct Case {
    std::string answer_body;  // the answer's members after its id
    std::string text;         // what the handler saw
  } cases[] = {
      {R"("error":{"code":"x","message":5})", "malformed error response"},
      {R"("error":5)", "malformed error response"},
      {R"("result":{"action":5})", "elicitation/create: answer has no action"},
      {R"("result":[1])", "elicitation/create: answer has no action"},
      {R"("result":{"action":"accept"})", "action accept"},
  };
  int id = 10;
  for (const Case& c : cases) {
    // Each round has four messages: our call, the server's question, our answer to it, and the
    // result of the call. The call stays open while the question is pending.
    served.WriteLine(MakeRequest(id, "tools/call", Json{{"name", "login"}}).dump());
    Json ask = served.ReadMessage();
    ASSERT_EQ(ask.value("method", ""), "elicitation/create");
    // Answers under the server's own id, which is separate from ours: the questions are numbered
    // from 0 while the calls count from 10.
    served.WriteLine(R"({"jsonrpc":"2.0","id":)" + ask["id"].dump() + "," + c.answer_body + "}");
    Json done = served.ReadMessage();
    EXPECT_EQ(done["id"], id);
    // Even an error member of the wrong shape ends as a normal tool result, because the handler
    // turned the failure into text.
    EXPECT_EQ(done["result"]["content"][0]["text"], c.text) << c.answer_body;
    ++id;
  }
}

// A request starts on the reading thread; one that does not return soon
// must not keep the next requests from being read and answered.
// Right after another request, while an idle thread still watches for
// slow ones, and after a pause long enough for it to have stopped watching.
class SlowHandlerTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// Blocks one call inside its handler and requires a second call to be answered meanwhile. If the
// reading thread stayed in the slow handler, the echo request would sit unread in the pipe.
TEST_P(SlowHandlerTest, DoesNotHoldUpReading) {
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::promise<void> started;
  auto owned = EchoServer();
  owned->AddTool(NewTool("slow", ""), [&](const Context&, const CallToolRequest&) {
    started.set_value();
    release.wait();
    return Result<CallToolResult>(TextResult("done"));
  });
  Served served(*owned);
  Client& client = served.ConnectInitialized();
  // The parameter chooses the moment of the slow call: directly after the handshake's last
  // request, or after a 200 ms pause.
  std::this_thread::sleep_for(GetParam());
  auto slow = std::async(std::launch::async,
                         [&] { return client.CallTool(Context::Background(), {.name = "slow"}); });
  // Waits until the slow handler is running, so the echo cannot be handled ahead of it.
  started.get_future().wait();
  auto echo = std::async(std::launch::async, [&] {
    return client.CallTool(Context::Background(),
                           {.name = "echo", .arguments = {{"text", "meanwhile"}}});
  });
  // The outcome is only recorded here and checked after the release. A failed check before it
  // would leave the handler blocked, and the futures' destructors would then wait for it.
  bool answered_meanwhile = echo.wait_for(30s) == std::future_status::ready;
  release_promise.set_value();  // ends both waits either way
  EXPECT_TRUE(answered_meanwhile);
  auto r = echo.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.at(0).text, "meanwhile");
  ASSERT_TRUE(slow.get());
}

INSTANTIATE_TEST_SUITE_P(StdioServerTest, SlowHandlerTest,
                         ::testing::Values(std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(200)));

// Many callers on one session, answers coming back in bursts: each call
// gets its own answer and none is left waiting (a lost wake-up would end
// its wait only at its deadline).
TEST(StdioServerTest, ManyConcurrentCallersEachGetTheirOwnAnswer) {
  // Sends 16 times 300, or 4800 calls over one connection. Each has a text of its own, such as
  // "3/17" for thread 3 and call 17, so an answer given to the wrong caller is recognised by its
  // content.
  auto owned = EchoServer();
  Served served(*owned);
  Client& client = served.ConnectInitialized();
  constexpr int kThreads = 16, kCalls = 300;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int t = 0; t < kThreads; ++t) {
    // Each caller collects its mismatches and returns them, so that the checks are made on the
    // test's thread. The context is copied into each caller, and all of them share its 60-second
    // deadline.
    callers.push_back(std::async(std::launch::async, [&, t, ctx = ctx] {
      std::vector<std::string> wrong;
      for (int i = 0; i < kCalls; ++i) {
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        auto r = client.CallTool(ctx, {.name = "echo", .arguments = {{"text", text}}});
        if (!r) {
          wrong.push_back(text + ": " + r.error().Message());
        } else if (r->content.empty() || r->content[0].text != text) {
          wrong.push_back(text + " answered as " + (r->content.empty() ? "" : r->content[0].text));
        }
      }
      return wrong;
    }));
  }
  for (auto& c : callers) {
    std::vector<std::string> wrong = c.get();
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls went wrong, first " << wrong.front();
  }
  cancel();
}

// Both limits are tested with calls that cannot finish by themselves, so the counts do not depend
// on timing: what runs keeps running and what waits keeps waiting until the release.
TEST(StdioServerTest, NeverRunsMoreThanTheWorkersAndRefusesWhenTheQueueIsFull) {
  std::atomic<int> running{0}, peak{0};
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  Server server({"s", "1"});
  server.AddTool(NewTool("slow", ""), [&](const Context&, const CallToolRequest&) {
    int now = ++running;
    int p = peak.load();
    // Raises the peak to `now` unless it is already higher. A failed exchange loads the current
    // peak into `p`, so the loop ends as soon as another thread has recorded a larger number.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    release.wait();
    --running;
    return Result<CallToolResult>(TextResult("done"));
  });
  Served served(server, {.workers = 2, .queue_size = 3});
  // 2 run, 3 wait, the sixth is refused at once while the others still run.
  auto send = [&](int id) {
    served.WriteLine(MakeRequest(id, "tools/call", Json{{"name", "slow"}}).dump());
  };
  send(0);
  send(1);
  // Gives the first two calls up to 5 seconds to occupy both workers. Only then is it certain that
  // the next ones go to the queue.
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.load(), 2);
  // Calls 2, 3 and 4 fill the three places of the queue, so call 5 is the one refused. Its answer
  // is the first to arrive, since no other call can finish yet.
  for (int i = 2; i < 6; ++i) send(i);
  Json refused = served.ReadMessage();
  EXPECT_EQ(refused["id"], 5);
  EXPECT_EQ(refused["error"]["code"], kInternalError);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("queue is full"),
            std::string::npos);
  release_promise.set_value();
  std::set<int> answered;
  // Two workers finish in no fixed order, so the ids are compared as a set.
  for (int i = 0; i < 5; ++i) answered.insert(served.ReadMessage()["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{0, 1, 2, 3, 4}));
  // Checked after all answers are in, so it also covers the queued calls that ran after the
  // release.
  EXPECT_EQ(peak.load(), 2);
}

// Counts this process's threads.
int ThreadCount() {
  // /proc/self/task has one entry per thread; names starting with a dot are the directory's own
  // entries. The result is 0 if the directory cannot be opened.
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Checks both sides of the default pool: 32 overlapping calls must all run at the same time, while
// calls that do not overlap must not make the pool grow.
TEST(StdioServerTest, DefaultPoolRunsAnAgentsConcurrentCallsAtOnceAndGrowsOnlyAsTheyOverlap) {
  constexpr int kCallers = 32;
  std::atomic<int> inside{0};
  std::mutex mu;
  std::condition_variable cv;
  Server server({"s", "1"});
  server.AddTool(NewTool("meet", ""), [&](const Context&, const CallToolRequest&) {
    std::unique_lock<std::mutex> l(mu);
    // The count only rises, so once it reaches 32 the condition stays true and each waiter gets
    // through, however late it wakes.
    ++inside;
    cv.notify_all();
    // Every caller waits until all are inside: with fewer places than
    // callers this ends only at the timeout.
    bool met = cv.wait_for(l, 10s, [&] { return inside.load() >= kCallers; });
    return Result<CallToolResult>(TextResult(met ? "met" : "alone"));
  });
  server.AddTool(NewTool("quick", ""), [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(TextResult("quick"));
  });
  // Taken before serving starts, so the differences below include the serving thread itself.
  const int before = ThreadCount();
  Served served(server);
  auto send = [&](int id, const char* tool = "meet") {
    served.WriteLine(MakeRequest(id, "tools/call", Json{{"name", tool}}).dump());
  };
  // Reads each answer before sending the next call, so no two of these calls overlap from the
  // client's side.
  for (int i = 100; i < 110; ++i) {
    send(i, "quick");
    ASSERT_EQ(served.ReadMessage()["id"], i);
  }
  // Calls one at a time need the serving thread and a spare or two (one may
  // start while the first is not yet waiting), far from a full pool.
  EXPECT_LE(ThreadCount() - before, 4);
  // All 32 requests are written without reading an answer in between, because none can come before
  // the last caller is inside.
  for (int i = 1; i <= kCallers; ++i) send(i);
  std::set<int> answered;
  for (int i = 0; i < kCallers; ++i) {
    Json m = served.ReadMessage();
    EXPECT_EQ(m["result"]["content"][0]["text"], "met") << m.dump();
    answered.insert(m["id"].get<int>());
  }
  // The ids go into a set, so 32 entries mean that each call was answered and none twice.
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCallers));
  // The pool may now have grown to the number of callers, with two more threads allowed: at most
  // 34 above the starting count.
  EXPECT_LE(ThreadCount() - before, kCallers + 2);
}

// Follows one cancellation across the connection: the caller's context ends, its call returns at
// once with that cause, and the handler on the server sees its own context end.
TEST(StdioServerTest, ClientCancellationCancelsTheHandlerAndSendsNoAnswer) {
  std::promise<void> started;
  std::promise<bool> saw_cancel;
  auto owned = EchoServer();
  Server& server = *owned;
  server.AddTool(NewTool("wait", ""), [&](const Context& ctx, const CallToolRequest&) {
    started.set_value();
    // True only if the wait ended by cancellation, so a cancel that never reached the server would
    // show up as false after 10 seconds.
    saw_cancel.set_value(ctx.WaitFor(10s));
    return Result<CallToolResult>(TextResult("late"));
  });
  Served served(server);
  Client& client = served.ConnectInitialized();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto call = std::async(std::launch::async,
                         [&, ctx = ctx] { return client.CallTool(ctx, {.name = "wait"}); });
  // Cancelling earlier could end the call before the handler exists, and then saw_cancel would
  // never be set.
  started.get_future().wait();
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_TRUE(saw_cancel.get_future().get());
  // The session stays usable and the late answer never shows up as a reply.
  auto ok = client.CallTool(Context::Background(), {.name = "echo", .arguments = {{"text", "x"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content.at(0).text, "x");
}

// A call with a 50 ms deadline waits in its handler while another call on the same session has
// none. The first must fail with the deadline error and the second must be unaffected by it.
TEST(StdioServerTest, DeadlineOfACallIsItsOwn) {
  auto owned = EchoServer();
  Server& server = *owned;
  server.AddTool(NewTool("wait", ""), [](const Context& ctx, const CallToolRequest&) {
    ctx.WaitFor(10s);
    return Result<CallToolResult>(TextResult(""));
  });
  Served served(server);
  Client& client = served.ConnectInitialized();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 50ms);
  auto slow = std::async(std::launch::async,
                         [&, ctx = ctx] { return client.CallTool(ctx, {.name = "wait"}); });
  auto fast =
      client.CallTool(Context::Background(), {.name = "echo", .arguments = {{"text", "f"}}});
  ASSERT_TRUE(fast);
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
}

// One server meets two clients in turn. What a client declared is kept per session, so the first
// may be asked and the second is refused although the server allows elicitation for both.
TEST(StdioServerTest, ElicitationOnlyWhenTheClientDeclaredUrlMode) {
  auto owned = EchoServer({.elicitation = true});
  Server& server = *owned;
  server.AddTool(NewTool("login", ""), [](const Context& ctx, const CallToolRequest& r) {
    auto answer = r.session->ElicitUrl(
        ctx, {.message = "Log in", .elicitation_id = "e1", .url = "https://login.example/x"});
    // Turns the refusal into an error result, so the client can read its reason as text.
    if (!answer) return Result<CallToolResult>(ErrorResult(answer.error().Message()));
    return Result<CallToolResult>(TextResult(answer->action));
  });
  {
    Served served(server);
    Json seen;
    ClientOptions opts{.on_elicit = [&](const Context&, const Json& params) {
      seen = params;
      return Result<ElicitResult>(ElicitResult{.action = "accept"});
    }};
    Client& client =
        served.ConnectInitialized(opts, Json{{"elicitation", {{"url", Json::object()}}}});
    auto r = client.CallTool(Context::Background(), {.name = "login"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content.at(0).text, "accept");
    // Compares the whole text, so the order of the members counts too: it is the order in which
    // ElicitUrl sets them.
    EXPECT_EQ(
        seen.dump(),
        R"({"mode":"url","message":"Log in","elicitationId":"e1","url":"https://login.example/x"})");
  }
  {
    // This client declared only the form mode. ElicitUrl refuses before it writes anything, so no
    // elicitation callback is needed.
    Served served(server);
    Client& client =
        served.ConnectInitialized({}, Json{{"elicitation", {{"form", Json::object()}}}});
    auto r = client.CallTool(Context::Background(), {.name = "login"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(r->content.at(0).text, kErrElicitationUnsupported.Message());
  }
}

// Shows that answers to the server's questions do not need a free worker. If they were queued
// behind the two waiting calls, those calls would wait for them without end.
TEST(StdioServerTest, AnswersReachHandlersWhileEveryWorkerWaitsForOne) {
  // Both workers wait on the client; only the reader can hand them the answers.
  auto owned = EchoServer({.elicitation = true});
  Server& server = *owned;
  server.AddTool(NewTool("login", ""), [](const Context& ctx, const CallToolRequest& r) {
    auto answer =
        r.session->ElicitUrl(ctx, {.message = "m", .elicitation_id = "i", .url = "https://x/"});
    return Result<CallToolResult>(TextResult(answer ? answer->action : answer.error().Message()));
  });
  Served served(server, {.workers = 2});
  std::atomic<int> asked{0};
  std::promise<void> both_asked;
  std::shared_future<void> barrier = both_asked.get_future().share();
  ClientOptions opts{.on_elicit = [&](const Context&, const Json&) {
    // The second question opens the barrier. Both callbacks must be able to run at the same time
    // on the client for this to happen.
    if (++asked == 2) both_asked.set_value();
    barrier.wait();  // answer only once both workers are waiting
    return Result<ElicitResult>(ElicitResult{.action = "accept"});
  }};
  Client& client =
      served.ConnectInitialized(opts, Json{{"elicitation", {{"url", Json::object()}}}});
  auto a = std::async(std::launch::async,
                      [&] { return client.CallTool(Context::Background(), {.name = "login"}); });
  auto b = std::async(std::launch::async,
                      [&] { return client.CallTool(Context::Background(), {.name = "login"}); });
  for (auto* f : {&a, &b}) {
    // The bounded wait turns a deadlock into a failed check with a clear place.
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content.at(0).text, "accept");
  }
  EXPECT_EQ(asked.load(), 2);
}

// Replaces the table while a client is connected and follows the change to it: first the notice,
// then the new listing, then the failing call to the tool that is gone.
TEST(StdioServerTest, ReplacingTheToolTableNotifiesInitializedClients) {
  auto owned = EchoServer({.tools_list_changed = true});
  Server& server = *owned;
  Served served(server);
  std::promise<std::string> note;
  std::atomic<bool> once{false};
  Client& client = served.ConnectInitialized({.on_notification = [&](const Json& n) {
    // A promise can be set once only, and DeleteTools at the end of the test causes a second
    // notice, so only the first is passed on.
    if (!once.exchange(true)) note.set_value(n.value("method", ""));
  }});
  // Added as b, then a, so that the listing below shows the order by name and not the order of
  // insertion.
  std::vector<ServerTool> next;
  next.push_back({NewTool("b", ""), [](const Context&, const CallToolRequest&) {
                    return Result<CallToolResult>(TextResult("b"));
                  }});
  next.push_back({NewTool("a", ""), [](const Context&, const CallToolRequest&) {
                    return Result<CallToolResult>(TextResult("a"));
                  }});
  server.SetTools(std::move(next));
  auto f = note.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "notifications/tools/list_changed");
  auto tools = client.ListAllTools(Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_FALSE(client.CallTool(Context::Background(), {.name = "echo"}));  // gone
  // Removes one of the two new tools; the server's own view then holds just "b".
  server.DeleteTools({"a"});
  EXPECT_EQ(server.Tools().size(), 1u);
}

// Pins the exact text of a prompt listing and of a prompt's result. The argument's empty
// description is left out of the listing, while its required flag is sent.
TEST(StdioServerTest, PromptsAndLogging) {
  auto owned = EchoServer({.prompts = true, .logging = true});
  Server& server = *owned;
  server.AddPrompt(
      {.name = "skill_x", .description = "X", .arguments = {{"b", "", true}}},
      [](const Context&, const GetPromptRequest& r) {
        GetPromptResult out{.description = "X"};
        // at() throws if the argument is missing, which the server would answer with an internal
        // error. The request below supplies it.
        out.messages.push_back({.role = "user", .content = TextContent(r.arguments.at("b"))});
        return Result<GetPromptResult>(out);
      });
  Served served(server);
  Client& client = served.ConnectInitialized();
  auto ctx = Context::Background();
  auto list = client.Request(ctx, "prompts/list", std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(
      list->dump(),
      R"({"prompts":[{"name":"skill_x","description":"X","arguments":[{"name":"b","required":true}]}]})");
  auto got =
      client.Request(ctx, "prompts/get", Json{{"name", "skill_x"}, {"arguments", {{"b", "v"}}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(
      got->dump(),
      R"({"description":"X","messages":[{"role":"user","content":{"type":"text","text":"v"}}]})");
  EXPECT_TRUE(client.Request(ctx, "logging/setLevel", Json{{"level", "debug"}}));
  // The same method without a level is refused as invalid params.
  EXPECT_FALSE(client.Request(ctx, "logging/setLevel", Json::object()));
}

// A swap of both tables: the prompts of the new set are served with its
// tools, the old prompts are gone, and both announced changes arrive.
TEST(StdioServerTest, SwappingToolsAndPromptsTogether) {
  // Both kinds of change notice are switched on, as either would otherwise be dropped before it is
  // sent.
  auto owned =
      EchoServer({.tools_list_changed = true, .prompts = true, .prompts_list_changed = true});
  Server& server = *owned;
  server.AddPrompt({.name = "old"}, [](const Context&, const GetPromptRequest&) {
    return Result<GetPromptResult>(GetPromptResult{});
  });
  Served served(server);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> notes;
  Client& client = served.ConnectInitialized({.on_notification = [&](const Json& n) {
    // Notices arrive on one of the client's threads, so the set is guarded and the test is woken
    // after each one.
    std::lock_guard l(mu);
    notes.insert(n.value("method", ""));
    cv.notify_all();
  }});
  std::vector<ServerTool> tools;
  tools.push_back({NewTool("t", ""), [](const Context&, const CallToolRequest&) {
                     return Result<CallToolResult>(TextResult("t"));
                   }});
  std::vector<ServerPrompt> prompts;
  prompts.push_back(
      {{.name = "skill_new", .description = "N"}, [](const Context&, const GetPromptRequest&) {
         return Result<GetPromptResult>(GetPromptResult{.description = "N"});
       }});
  server.SetToolsAndPrompts(std::move(tools), std::move(prompts));
  {
    std::unique_lock l(mu);
    // Waits for two different method names. A repeated notice would not add to the set, so the
    // size reaches 2 only when both kinds have come.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return notes.size() == 2; }));
  }
  EXPECT_EQ(notes, (std::set<std::string>{"notifications/prompts/list_changed",
                                          "notifications/tools/list_changed"}));
  auto ctx = Context::Background();
  auto list = client.Request(ctx, "prompts/list", std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dump(), R"({"prompts":[{"name":"skill_new","description":"N"}]})");
  auto got = client.Request(ctx, "prompts/get", Json{{"name", "skill_new"}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["description"], "N");
  // The server's own lists must agree with what the client was told: one prompt and one tool, with
  // nothing left of the old set or of echo.
  ASSERT_EQ(server.Prompts().size(), 1u);
  EXPECT_EQ(server.Prompts()[0].prompt.name, "skill_new");
  ASSERT_EQ(server.Tools().size(), 1u);
  EXPECT_EQ(server.Tools()[0].tool.name, "t");
}

// Calls ServeStdio directly, because Served runs under a background context that is not cancelled.
// The input stays open, so only the cancelled context can end serving, and its error must be the
// return value.
TEST(StdioServerTest, ContextEndStopsServingWithItsError) {
  auto owned = EchoServer();
  Server& server = *owned;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return ServeStdio(ctx, server, in[0], out[1], {.error_log = [](const std::string&) {}});
  });
  // May happen before or after the other thread has begun to serve; the expected result is the
  // same.
  cancel();
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  // Serving leaves the descriptors it was given open, so the test closes all four.
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// The wake-up registered on the serving context may still be running on the
// cancelling thread when serving ends: it must not touch the finished
// reader, whose descriptor numbers may by then belong to someone else.
TEST(StdioServerTest, LateWakeUpTouchesNothingAfterServingEnds) {
  // Builds a fixed order of events: the cancel starts and is held in the first callback, serving
  // ends through the end of input, its freed descriptor numbers are taken again, and only then may
  // the server's callback run.
  auto owned = EchoServer();
  Server& server = *owned;
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Registered first, so it runs first and holds back the server's own.
  std::promise<void> release;
  auto released = release.get_future().share();
  // Blocks the cancelling thread inside cancel(), after the context is marked done but before the
  // later callbacks run. The future is captured by value, so the callback has its own handle on
  // it.
  auto hold = ctx.OnDone([released] { released.wait(); });
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return ServeStdio(ctx, server, in[0], out[1], {.error_log = [](const std::string&) {}});
  });
  ASSERT_TRUE(internal::WriteAll(in[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                        "\n"));
  internal::LineReader answers(out[0]);
  auto pong = answers.Next();
  ASSERT_TRUE(pong && *pong);  // serving: its wake-up is registered
  // Needs its own thread, since cancel() does not return until the hold is released.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!ctx.Done()) std::this_thread::yield();
  close(in[1]);  // end of input ends serving while the cancel is under way
  // Serving must report success here: the end of input ended it, although the context is already
  // cancelled.
  ASSERT_TRUE(done.get());
  // Take up the numbers serving let go of, with ends that can be written
  // either way.
  int fresh[4][2];
  // New descriptors get the lowest free numbers, so these eight are likely to cover the ones
  // serving has just closed.
  for (auto& p : fresh) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p), 0);
  }
  release.set_value();
  // Once the cancelling thread has ended, the late callback has run and whatever it was going to
  // do is done.
  canceller.join();
  for (auto& p : fresh) {
    for (int fd : p) {
      char c;
      // The sockets are non-blocking and nobody wrote to them, so a read fails at once. A byte
      // written to either end of a pair by mistake could be read at the other, which is why both
      // ends are tried.
      EXPECT_EQ(read(fd, &c, 1), -1) << "a stray byte reached a descriptor serving had closed";
    }
    close(p[0]);
    close(p[1]);
  }
  // in[1] is missing from the list because it was closed above to end the input.
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace kestrova::lib::mcp
