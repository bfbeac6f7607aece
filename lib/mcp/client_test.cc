#include "lib/mcp/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/mcp/fd_io.h"
#include "lib/mcp/wire.h"

namespace kestrova::lib::mcp {
namespace {

using namespace std::chrono_literals;

// A transport that hands the client one server request while it closes, as
// a reading thread does when the server's message arrives at that moment.
class RequestOnCloseTransport final : public Transport {
 public:
  explicit RequestOnCloseTransport(std::vector<Json>* sent) : sent_(sent) {}
  base::Status Start(const base::Context&, MessageHandler on_message,
                     CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    return base::Ok();
  }
  base::Status Send(const base::Context&, const Json& msg) override {
    std::lock_guard lock(mu_);
    sent_->push_back(msg);
    return base::Ok();
  }
  base::Status Close() override {
    if (closes_++ == 0) {
      on_message_(Json{{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "elicitation/create"},
                       {"params", {{"mode", "url"}, {"url", "https://example.test/"}}}});
      on_close_(base::Error("closed"));
    }
    return base::Ok();
  }

 private:
  std::vector<Json>* sent_;
  std::mutex mu_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  int closes_ = 0;
};

TEST(ClientTest, ServerRequestArrivingDuringCloseIsAnsweredAndJoined) {
  std::vector<Json> sent;
  std::atomic<int> elicited = 0;
  {
    Client client(std::make_unique<RequestOnCloseTransport>(&sent),
                  {.on_elicit = [&](const base::Context&, const Json&) {
                    ++elicited;
                    return base::Result<ElicitResult>(ElicitResult{.action = "decline"});
                  }});
    ASSERT_TRUE(client.Start(base::Context::Background()));
  }  // closes; a helper thread left unjoined would abort the program here
  EXPECT_EQ(elicited.load(), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 7);
  EXPECT_EQ(sent[0]["result"]["action"], "decline");
}

// A stdio client whose server is the test, line by line.
class RawServer {
 public:
  explicit RawServer(ClientOptions opts = {}) {
    EXPECT_EQ(pipe2(c2s_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(s2c_, O_CLOEXEC), 0);
    client_ = NewStdioClient(s2c_[0], c2s_[1], std::move(opts));
    EXPECT_TRUE(client_->Start(base::Context::Background()));
    reader_ = std::make_unique<internal::LineReader>(c2s_[0]);
  }
  ~RawServer() {
    (void)client_->Close();
    close(c2s_[0]);
    close(s2c_[1]);
  }
  Client& client() { return *client_; }
  void WriteLine(const std::string& line) { ASSERT_TRUE(internal::WriteAll(s2c_[1], line + "\n")); }
  Json ReadMessage() {
    auto line = reader_->Next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return nullptr;
    return ParseJson(**line).value_or(nullptr);
  }

 private:
  int c2s_[2];
  int s2c_[2];
  std::unique_ptr<Client> client_;
  std::unique_ptr<internal::LineReader> reader_;
};

// What a server sends the client is read without trusting its types: a
// request of the wrong shape is answered with a protocol error, an answer of
// the wrong shape fails its call, and the reading goes on.
TEST(StdioClientTest, HostileServerLinesAreProtocolErrors) {
  std::atomic<int> notes{0};
  RawServer server({.on_notification = [&](const Json& n) {
    ++notes;
    (void)n.at("method").get<std::string>();  // what a caller may rely on
  }});
  auto ctx = base::Context::Background();
  // Server requests and notifications.
  server.WriteLine(R"({"jsonrpc":"2.0","id":1,"method":5})");
  Json answer = server.ReadMessage();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["error"]["code"], kInvalidRequest);
  server.WriteLine(R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})");
  EXPECT_EQ(server.ReadMessage().dump(), R"({"result":{},"jsonrpc":"2.0","id":null})");
  server.WriteLine(R"({"jsonrpc":"2.0","method":5})");
  server.WriteLine("[" + std::string(50000, '[') + std::string(50000, ']') + "]");

  // Answers to our calls.
  struct Case {
    std::string answer_body;  // after the id
    int code;
    std::string message;
  } cases[] = {
      {R"("error":{"code":-32000,"message":5})", -32000, "malformed error response"},
      {R"("error":{"code":"x","message":"m"})", kInternalError, "m"},
      {R"("error":{"code":12345678901,"message":"m"})", kInternalError, "m"},
      {R"("error":5)", kInternalError, "malformed error response"},
  };
  for (const Case& c : cases) {
    auto call = std::async(std::launch::async,
                           [&] { return server.client().Request(ctx, "x", std::nullopt); });
    Json req = server.ReadMessage();
    server.WriteLine(R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + "," + c.answer_body + "}");
    auto r = call.get();
    ASSERT_FALSE(r) << c.answer_body;
    const RpcError* rpc = r.error().As<RpcError>();
    ASSERT_NE(rpc, nullptr) << r.error().Message();
    EXPECT_EQ(rpc->code, c.code) << c.answer_body;
    EXPECT_EQ(r.error().Message(), c.message) << c.answer_body;
  }
  // A well-formed call still works, and no bad notification reached the caller.
  auto ping = std::async(std::launch::async, [&] { return server.client().Ping(ctx); });
  Json req = server.ReadMessage();
  server.WriteLine(MakeResult(req["id"], Json::object()).dump());
  EXPECT_TRUE(ping.get());
  EXPECT_EQ(notes.load(), 0);
}

// An answer over the size cap cannot be matched to its call: every waiting
// call fails instead of waiting for ever, and the session goes on.
TEST(StdioClientTest, AnOverlongServerLineFailsTheWaitingCalls) {
  RawServer server;
  auto ctx = base::Context::Background();
  auto call = std::async(std::launch::async, [&] { return server.client().Ping(ctx); });
  Json req = server.ReadMessage();
  std::string huge = R"({"result":{"x":")" + std::string(internal::kMaxMessageBytes, 'a') +
                     R"("},"jsonrpc":"2.0","id":)" + req["id"].dump() + "}";
  auto writer = std::async(std::launch::async, [&] { server.WriteLine(huge); });
  bool failed_by_the_line = call.wait_for(30s) == std::future_status::ready;
  if (!failed_by_the_line) (void)server.client().Close();  // ends the wait
  auto r = call.get();
  writer.get();
  ASSERT_TRUE(failed_by_the_line);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("longer than"), std::string::npos) << r.error().Message();
  auto again = std::async(std::launch::async, [&] { return server.client().Ping(ctx); });
  req = server.ReadMessage();
  server.WriteLine(MakeResult(req["id"], Json::object()).dump());
  EXPECT_TRUE(again.get());
}

// The cap holds before the line ends: a writer that never sends a newline
// gets a refusal instead of a reader that buffers for ever.
TEST(LineReaderTest, RefusesAnOverlongLineBeforeItsEnd) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_TRUE(internal::WriteAll(p[1], "123456789"));
  internal::LineReader reader(p[0], 8);
  auto next = std::async(std::launch::async, [&] { return reader.Next(); });
  bool refused_early = next.wait_for(30s) == std::future_status::ready;
  if (!refused_early) reader.Interrupt();  // ends the wait
  auto line = next.get();
  EXPECT_TRUE(refused_early);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(internal::kErrLineTooLong)) << line.error().Message();
  ASSERT_TRUE(internal::WriteAll(p[1], "more\nnext\n"));
  auto after = reader.Next();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, "next");
  close(p[0]);
  close(p[1]);
}

// Lines are cut at newlines wherever reads end; a line over the cap is
// refused and skipped to its newline, so the next line comes out whole.
TEST(LineReaderTest, FramesLinesAndSkipsOverlongOnes) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> lines;  // "!" for kErrLineTooLong
  } cases[] = {
      {{"a\nb\r\n", "c"}, {"a", "b", "c"}},
      {{"12345678\n123456789\nok\n"}, {"12345678", "!", "ok"}},
      {{"1234", "56789", "0\n", "next\n"}, {"!", "next"}},
      {{std::string(200000, 'x'), std::string(100000, 'y') + "\nafter\n"}, {"!", "after"}},
      {{"ok\n1234567890123"}, {"ok", "!"}},
      {{"\n\n"}, {"", ""}},
  };
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    auto writer = std::async(std::launch::async, [&] {
      for (const std::string& w : c.writes) {
        EXPECT_TRUE(internal::WriteAll(p[1], w));
        std::this_thread::yield();
      }
      close(p[1]);
    });
    internal::LineReader reader(p[0], 8);
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        ASSERT_TRUE(line.error().Is(internal::kErrLineTooLong)) << line.error().Message();
        got.push_back("!");
        continue;
      }
      if (!*line) break;
      got.emplace_back(**line);
    }
    writer.get();
    close(p[0]);
    EXPECT_EQ(got, c.lines) << c.writes.front().substr(0, 40);
  }
}

}  // namespace
}  // namespace kestrova::lib::mcp
