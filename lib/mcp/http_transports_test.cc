/*
 * Tests the event parser and URL helpers directly, and the two clients against real HTTP servers
 * run inside the test process. FakeEndpoint plays a streamable server: tests set its status, body
 * or stall fields, drive a client through Start, Initialize and a call, then check the error or
 * the recorded requests. Its handler works concurrently with the test body, so state that both
 * touch while requests run is atomic or locked.
 */
#include "lib/mcp/http_transports.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/mcp/wire.h"
#include "lib/net/http_server.h"

namespace kestrova::lib::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;

TEST(SseParserTest, SplitsEventsWhereverChunksEnd) {
  // Covers a comment line, both CRLF and LF line ends, data spread over two lines, and a field
  // with no space after the colon.
  const std::string stream =
      ": comment\r\nevent: endpoint\r\ndata: /message?id=1\r\n\r\n"
      "data: {\"a\":\ndata: 1}\n\nid: 7\ndata:x\n\n";
  // Steps of 1, 3 and 7 cut lines, field names and CRLF pairs at different places; 1000 exceeds
  // the stream's length and delivers it in one piece. All must give the same three events.
  for (size_t step : {1u, 3u, 7u, 1000u}) {
    internal::SseParser p;
    std::vector<internal::SseEvent> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      p.Feed(std::string_view(stream).substr(i, step), [&](const internal::SseEvent& e) {
        got.push_back(e);
        return true;
      });
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0].event, "endpoint");
    EXPECT_EQ(got[0].data, "/message?id=1");
    // Two data lines are joined by a newline, and the last one's own newline is gone.
    EXPECT_EQ(got[1].data, "{\"a\":\n1}");
    EXPECT_EQ(got[2].id, "7");
    EXPECT_EQ(got[2].data, "x");
  }
}

// An event may not grow past the cap, whether in one endless line or in
// many data lines; parsing stops and says why.
TEST(SseParserTest, AnEventOverTheCapStopsParsing) {
  struct Case {
    std::string stream;
    bool overflows;
  } cases[] = {
      {"data: 12345678\n\n", false},
      {"data: 123456789012345678901", true},
      {"data: 1234567\ndata: 1234567\ndata: 1234567\n", true},
      {"data: 1234567\n\ndata: 1234567\n\ndata: 1234567\n\n", false},
  };
  // With a cap of 20, the first stream peaks at its 14-byte line. The second passes the cap within
  // one line. In the third, 8 stored bytes plus the 13 of the next line make 21. The fourth holds
  // the same data but ends each event with a blank line, which resets the count.
  for (const Case& c : cases) {
    internal::SseParser p(20);
    int events = 0;
    bool go_on = true;
    // Single bytes make the parser add up the size over many calls, so no one chunk is too large
    // by itself.
    for (char ch : c.stream) {
      go_on = p.Feed(std::string_view(&ch, 1), [&](const internal::SseEvent&) {
        ++events;
        return true;
      });
      if (!go_on) break;
    }
    EXPECT_EQ(p.Overflowed(), c.overflows) << c.stream;
    EXPECT_EQ(go_on, !c.overflows) << c.stream;
    if (c.overflows) {
      // Overflow is final: even a blank line, which would normally end an event, is refused.
      EXPECT_FALSE(p.Feed("\n\n", [](const internal::SseEvent&) { return true; }));
    }
  }
}

// The three cases are an absolute path, a relative name that replaces the last segment and drops
// the base's query, and a full URL that ignores the base.
TEST(SseParserTest, ResolvesEndpoints) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h:1/sse", "/message?s=1", "http://h:1/message?s=1"},
      {"http://h:1/a/sse?x=y", "message", "http://h:1/a/message"},
      {"http://h:1/sse", "http://other/m", "http://other/m"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ResolveUrl(c.base, c.ref), c.want) << c.ref;
  EXPECT_EQ(internal::UrlOrigin("HTTP://H:1/x?y"), "http://h:1");
}

// A minimal streamable-HTTP MCP endpoint whose answers the test steers.
class FakeEndpoint {
 public:
  FakeEndpoint() {
    // One handler takes the POSTs as well as the DELETE, and Serve tells them apart.
    server_.Handle("", "/mcp", [this](const net::ServerRequest& req, net::ResponseWriter& w) {
      Serve(req, w);
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string Url() const { return server_.URL() + "/mcp"; }

  // The status and stall fields are atomic because the handler reads them while a test may change
  // them.
  std::atomic<int> init_status{200};  // answer to initialize
  std::atomic<int> call_status{200};  // answer to tools/call
  std::atomic<bool> stall{false};     // tools/call waits for the client to go away
  // When set, tools/call is answered with call_status, this media type and
  // this body, "ID" in it replaced by the request's id.
  std::string call_media;
  // Neither this nor call_media is locked, so set both before the client sends its first request.
  std::string call_body;
  // Guards seen, which the handler appends to and tests read.
  std::mutex mu;
  std::vector<net::ServerRequest> seen;

 private:
  // Records the request, then answers by kind: DELETE, notification, initialize, tools/list, and
  // anything else as a tool call. For tool calls, stall wins over call_body, and call_body over a
  // bare call_status.
  void Serve(const net::ServerRequest& req, net::ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(req);
    }
    if (req.method == "DELETE") {
      (void)w.Send({.status = 200});
      return;
    }
    // An unreadable body becomes an empty object, which has no id and so is answered like a
    // notification.
    Json msg = ParseJson(req.body).value_or(Json::object());
    std::string method = msg.value("method", "");
    if (!msg.contains("id")) {
      (void)w.Send({.status = 202});
      return;
    }
    if (method == "initialize") {
      if (init_status != 200) {
        (void)w.Send({.status = init_status, .body = "no"});
        return;
      }
      // Names a fixed protocol version whatever the client asked for, so a test can see that the
      // server's choice is adopted.
      Json result = {{"protocolVersion", "2025-06-18"},
                     {"capabilities", Json::object()},
                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
      (void)w.Send({.status = 200,
                    .headers = {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                    .body = MakeResult(msg["id"], result).dump()});
      return;
    }
    if (method == "tools/list") {
      // An event stream: a notification, our answer, then the stream stays open.
      (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
      (void)w.Write("event: message\ndata: " +
                    MakeNotification("notifications/tools/list_changed", std::nullopt).dump() +
                    "\n\n");
      Json result = {{"tools", Json::array({Json{{"name", "t1"}}})}};
      (void)w.Write("data: " + MakeResult(msg["id"], result).dump() + "\n\n");
      // Holds the stream open after the answer. A client that read to the end of the stream would
      // be stuck here for up to 10 seconds.
      w.Ctx().WaitFor(10s);
      return;
    }
    if (stall) {
      w.Ctx().WaitFor(10s);
      return;
    }
    if (!call_body.empty()) {
      std::string body = call_body;
      // Replaces each occurrence in turn and ends when none is left, so the id's own text must not
      // contain "ID".
      for (size_t at; (at = body.find("ID")) != std::string::npos;)
        body.replace(at, 2, msg["id"].dump());
      (void)w.Send(
          {.status = call_status, .headers = {{"Content-Type", call_media}}, .body = body});
      return;
    }
    if (call_status != 200) {
      (void)w.Send({.status = call_status, .body = "boom\n"});
      return;
    }
    (void)w.Send({.status = 200,
                  .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                  .body = MakeResult(msg["id"], ToJson(TextResult("ok"))).dump()});
  }

  net::Server server_;
};

// Walks through a whole session, then checks the headers the server recorded. The session id is
// absent from the first request, because the server hands it out only in the answer to initialize.
TEST(StreamableHttpTest, SessionHeadersStreamsAndDelete) {
  // Declared before the client, so it is destroyed after it and is still there for the client's
  // last request.
  FakeEndpoint ep;
  std::atomic<int> notes{0};
  auto client =
      NewStreamableHttpClient(ep.Url(),
                              {.headers = {{"X-Fixed", "f"}},
                               .header_func =
                                   [](const Context&) {
                                     return std::vector<net::Header>{{"Authorization", "Bearer t"}};
                                   }},
                              {.on_notification = [&](const Json&) { ++notes; }});
  ASSERT_TRUE(client);
  Client& c = **client;
  auto ctx = Context::Background();
  ASSERT_TRUE(c.Start(ctx));
  // Asks for a newer version than the fake offers; the result must show the server's.
  auto init = c.Initialize(ctx, {.protocol_version = "2026-07-28", .client_info = {"t", "1"}});
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->protocol_version, "2025-06-18");
  auto tools = c.ListTools(ctx);  // returns although the stream stays open
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->tools.at(0).name, "t1");
  // The notification precedes the answer in the same stream, so it has been handled by the time
  // ListTools returns.
  EXPECT_EQ(notes.load(), 1);
  auto call = c.CallTool(ctx, {.name = "x"});
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(call->content.at(0).text, "ok");
  EXPECT_TRUE(c.Close());

  std::lock_guard<std::mutex> lock(ep.mu);
  ASSERT_GE(ep.seen.size(), 5u);
  const net::ServerRequest& first = ep.seen.front();
  EXPECT_FALSE(first.GetHeader("mcp-session-id"));
  EXPECT_EQ(first.GetHeader("accept").value_or(""), "application/json, text/event-stream");
  EXPECT_EQ(first.GetHeader("x-fixed").value_or(""), "f");
  EXPECT_EQ(first.GetHeader("authorization").value_or(""), "Bearer t");
  // The third request is certain to follow the answer to initialize, so it must carry both the
  // session id and the agreed version.
  const net::ServerRequest& later = ep.seen[2];
  EXPECT_EQ(later.GetHeader("mcp-session-id").value_or(""), "s-1");
  EXPECT_EQ(later.GetHeader("mcp-protocol-version").value_or(""), "2025-06-18");
  EXPECT_EQ(ep.seen.back().method, "DELETE");
  EXPECT_EQ(ep.seen.back().GetHeader("mcp-session-id").value_or(""), "s-1");
}

// Each case makes either initialize or the tool call fail and names the error expected. A 401 must
// be recognised in both places, while a 405 means a legacy server only as the answer to
// initialize.
TEST(StreamableHttpTest, ConditionsAreDistinguishable) {
  struct Case {
    int init_status;
    int call_status;
    const base::Error* is;
    // Zero means that no status payload is checked.
    int http_status;
  } cases[] = {
      {401, 200, &kErrUnauthorized, 0},
      {405, 200, &kErrLegacySseServer, 0},
      {200, 404, &kErrSessionTerminated, 0},
      {200, 401, &kErrUnauthorized, 0},
      {200, 502, nullptr, 502},
  };
  for (const Case& c : cases) {
    // A new server for each case, as the client keeps session state. It must outlive the client,
    // whose destruction still sends a DELETE when a session is open.
    FakeEndpoint ep;
    ep.init_status = c.init_status;
    ep.call_status = c.call_status;
    auto client = NewStreamableHttpClient(ep.Url());
    ASSERT_TRUE(client);
    auto ctx = Context::Background();
    ASSERT_TRUE((*client)->Start(ctx));
    auto init = (*client)->Initialize(ctx, {.client_info = {"t", "1"}});
    // Only a placeholder, overwritten in both branches below.
    base::Error err("none");
    if (!init) {
      err = init.error();
    } else {
      auto r = (*client)->CallTool(ctx, {.name = "x"});
      ASSERT_FALSE(r);
      err = r.error();
    }
    if (c.is) {
      EXPECT_TRUE(err.Is(*c.is)) << err.Message();
    }
    if (c.http_status) {
      // The payload gives the status as a number, so callers need not parse the text.
      const HttpStatusError* s = err.As<HttpStatusError>();
      ASSERT_NE(s, nullptr) << err.Message();
      EXPECT_EQ(s->status, c.http_status);
      // The server sent "boom\n"; the trailing newline is not part of the message.
      EXPECT_EQ(err.Message(), "request failed with status 502: boom");
    }
  }
}

// Answers of the wrong shape fail their call; none of them aborts.
TEST(StreamableHttpTest, HostileAnswersFailTheCall) {
  struct Case {
    int status;
    std::string media;
    std::string body;
    std::string message;  // of the call's error
  };
  // The first body has a number where the session check expects text, so it stays a plain status
  // error. The second carries our id but also a "method", so it is no answer. In the last, an
  // array and a number come before the real answer and must not end the stream.
  std::vector<Case> cases = {
      {400, "application/json", R"({"error":{"message":5}})",
       R"(request failed with status 400: {"error":{"message":5}})"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":ID,"method":5})",
       "tools/call: the server sent no response"},
      {200, "application/json", R"({"jsonrpc":"2.0","id":ID,"error":{"code":"x","message":5}})",
       "malformed error response"},
      {200, "text/event-stream",
       "data: [1]\n\ndata: 5\n\ndata: "
       "{\"jsonrpc\":\"2.0\",\"id\":ID,\"error\":{\"code\":1,\"message\":\"m\"}}\n\n",
       "m"},
  };
  // The filler alone equals the limit, so the few bytes around it, such as "data: ", push both
  // answers over.
  const std::string huge(internal::kMaxMessageBytes, 'a');
  const std::string too_long =
      "answer to tools/call longer than " + std::to_string(internal::kMaxMessageBytes) + " bytes";
  cases.push_back({200, "application/json",
                   R"({"jsonrpc":"2.0","id":ID,"result":{"x":")" + huge + "\"}}", too_long});
  cases.push_back({200, "text/event-stream", "data: " + huge + "\n\n", too_long});
  for (const Case& c : cases) {
    FakeEndpoint ep;
    ep.call_status = c.status;
    ep.call_media = c.media;
    ep.call_body = c.body;
    auto client = NewStreamableHttpClient(ep.Url());
    ASSERT_TRUE(client);
    auto ctx = Context::Background();
    ASSERT_TRUE((*client)->Start(ctx));
    ASSERT_TRUE((*client)->Initialize(ctx, {.client_info = {"t", "1"}}));
    auto r = (*client)->CallTool(ctx, {.name = "x"});
    // Shortened so that a failure does not print the oversized body.
    ASSERT_FALSE(r) << c.body.substr(0, 100);
    EXPECT_EQ(r.error().Message(), c.message) << c.body.substr(0, 100);
  }
}

// Three ways to get no answer at all: time runs out, the caller cancels, or no one listens. Each
// must keep its own error.
TEST(StreamableHttpTest, DeadlineCancellationAndRefusal) {
  FakeEndpoint ep;
  // The handler waits up to 10 seconds, so the 100 ms deadline below is what ends the call.
  ep.stall = true;
  auto client = NewStreamableHttpClient(ep.Url());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(Context::Background()));
  ASSERT_TRUE((*client)->Initialize(Context::Background(), {.client_info = {"t", "1"}}));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
  auto r = (*client)->CallTool(ctx, {.name = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().Message();

  auto [cctx, ccancel] = base::WithCancel(Context::Background());
  // Cancelled before the call starts, so the call must fail without waiting for the stalled
  // server.
  ccancel();
  auto c2 = (*client)->CallTool(cctx, {.name = "x"});
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().Is(base::kCanceled));

  std::string dead;
  {
    // Started only to obtain a port, then destroyed at the end of the block, so nothing listens at
    // that address any more.
    net::Server gone;
    ASSERT_TRUE(gone.Start());
    dead = gone.URL() + "/mcp";
  }
  auto refused = NewStreamableHttpClient(dead);
  // Creating and starting the client still succeed, because the first connection is made by
  // Initialize.
  ASSERT_TRUE(refused);
  ASSERT_TRUE((*refused)->Start(Context::Background()));
  auto init = (*refused)->Initialize(Context::Background(), {.client_info = {"t", "1"}});
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Is(net::kErrConnectionRefused)) << init.error().Message();
  // The scheme is checked at creation, so this fails without any request.
  EXPECT_FALSE(NewStreamableHttpClient("ftp://x/mcp"));
}

// The server names an endpoint on a foreign host, and Start must fail instead of accepting it as
// the address for messages.
TEST(SseClientTest, RefusesAnEndpointOfAnotherOrigin) {
  net::Server server;
  server.Handle("GET", "/sse", [](const net::ServerRequest&, net::ResponseWriter& w) {
    (void)w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    (void)w.Write("event: endpoint\ndata: http://evil.example/message\n\n");
    // Keeps the stream open, so the failure comes from the refusal and not from the stream ending.
    w.Ctx().WaitFor(10s);
  });
  ASSERT_TRUE(server.Start());
  auto client = NewSseClient(server.URL() + "/sse");
  ASSERT_TRUE(client);
  // Bounds the test if the refusal never comes; the text check below tells that timeout from the
  // expected error.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
  auto st = (*client)->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("another origin"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace kestrova::lib::mcp
