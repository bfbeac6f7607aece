#include "lib/mcp/client.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/seam.h"
#include "lib/mcp/fd_io.h"
#include "lib/mcp/peer_util.h"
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
    if (c2s_[0] >= 0) close(c2s_[0]);
    close(s2c_[1]);
  }
  Client& client() { return *client_; }
  void WriteLine(const std::string& line) { ASSERT_TRUE(internal::WriteAll(s2c_[1], line + "\n")); }
  // Bytes the client has written that the server has not read.
  int Unread() {
    int n = 0;
    EXPECT_EQ(ioctl(c2s_[0], FIONREAD, &n), 0);
    return n;
  }
  // The client's end of its output no longer blocks, as when it is handed
  // a descriptor set non-blocking: a write that fills the pipe waits in poll.
  void MakeClientOutputNonBlocking() { ASSERT_EQ(fcntl(c2s_[1], F_SETFL, O_NONBLOCK), 0); }
  // Reads what the client writes until its end is closed.
  size_t DrainToEnd() {
    size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = read(c2s_[0], buf, sizeof buf)) != 0;) {
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      n += static_cast<size_t>(r);
    }
    return n;
  }
  // The server stops reading for good: the client's writes fail.
  void CloseInput() {
    close(c2s_[0]);
    c2s_[0] = -1;
  }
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

// Callers read the server's output themselves while nothing else does; the
// client's own thread is kept out of the way (it would read only after an
// hour with no call waiting), so each test sees callers do all the reading.
class CallersReadTest : public ::testing::Test {
 protected:
  base::ScopedOverride<std::chrono::nanoseconds> grace_{internal::ReadGraceSeam(),
                                                        std::chrono::hours(1)};
};

// A call run on a thread of its own, with the thread it ran on.
struct Call {
  std::thread::id thread;
  base::Result<Json> result;
};
std::future<Call> Start(Client& client, const base::Context& ctx, std::string method) {
  return std::async(std::launch::async, [&client, ctx, method] {
    return Call{.thread = std::this_thread::get_id(),
                .result = client.Request(ctx, method, std::nullopt)};
  });
}
// Waits for a call that should end, ending it by closing the client if it
// does not (the test then fails on the false).
bool Ends(std::future<Call>& call, Client& client) {
  if (call.wait_for(30s) == std::future_status::ready) return true;
  (void)client.Close();
  return false;
}

// The first caller reads; an answer to a later caller that comes first is
// handed over, and the reader goes on until its own.
TEST_F(CallersReadTest, AnswersInTheOtherOrderReachTheirOwnCallers) {
  std::mutex mu;
  std::vector<std::thread::id> notified_on;
  RawServer server({.on_notification = [&](const Json&) {
    std::lock_guard lock(mu);
    notified_on.push_back(std::this_thread::get_id());
  }});
  auto ctx = base::Context::Background();
  auto first = Start(server.client(), ctx, "first");
  Json first_req = server.ReadMessage();
  auto second = Start(server.client(), ctx, "second");
  Json second_req = server.ReadMessage();
  ASSERT_EQ(first_req["method"], "first");
  ASSERT_EQ(second_req["method"], "second");

  server.WriteLine(R"({"jsonrpc":"2.0","method":"notifications/message"})");
  server.WriteLine(MakeResult(second_req["id"], Json{{"for", "second"}}).dump());
  ASSERT_TRUE(Ends(second, server.client()));
  Call second_call = second.get();
  ASSERT_TRUE(second_call.result) << second_call.result.error().Message();
  EXPECT_EQ((*second_call.result)["for"], "second");
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);  // its answer is not sent yet

  server.WriteLine(MakeResult(first_req["id"], Json{{"for", "first"}}).dump());
  ASSERT_TRUE(Ends(first, server.client()));
  Call first_call = first.get();
  ASSERT_TRUE(first_call.result) << first_call.result.error().Message();
  EXPECT_EQ((*first_call.result)["for"], "first");
  // Read by the first caller itself, not by a thread of the client's.
  std::lock_guard lock(mu);
  EXPECT_EQ(notified_on, std::vector<std::thread::id>{first_call.thread});
}

// A caller whose context ends while it reads stops at once, tells the
// server, and the reading goes on for the caller still waiting.
TEST_F(CallersReadTest, ACallerThatGivesUpWhileReadingLeavesTheReadingToTheOthers) {
  struct Case {
    const char* name;
    std::function<std::pair<base::Context, base::CancelFunc>()> derive;
    base::Error want;
  } cases[] = {
      {"cancelled", [] { return base::WithCancel(base::Context::Background()); }, base::kCanceled},
      {"deadline", [] { return base::WithTimeout(base::Context::Background(), 20ms); },
       base::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    auto [ctx, cancel] = c.derive();
    auto reader = Start(server.client(), ctx, "reader");
    Json reader_req = server.ReadMessage();
    auto waiter = Start(server.client(), base::Context::Background(), "waiter");
    Json waiter_req = server.ReadMessage();
    if (c.want.Is(base::kCanceled)) cancel();
    ASSERT_TRUE(Ends(reader, server.client()));
    Call gave_up = reader.get();
    ASSERT_FALSE(gave_up.result);
    EXPECT_TRUE(gave_up.result.error().Is(c.want)) << gave_up.result.error().Message();
    Json note = server.ReadMessage();
    EXPECT_EQ(note["method"], "notifications/cancelled");
    EXPECT_EQ(note["params"]["requestId"], reader_req["id"]);

    server.WriteLine(MakeResult(waiter_req["id"], Json{{"ok", true}}).dump());
    ASSERT_TRUE(Ends(waiter, server.client()));
    Call answered = waiter.get();
    ASSERT_TRUE(answered.result) << answered.result.error().Message();
    EXPECT_EQ((*answered.result)["ok"], true);
    cancel();
  }
}

// A request left queued behind another caller's write, which then fails,
// was never sent: its call fails with the session instead of waiting for an
// answer that cannot come.
TEST_F(CallersReadTest, ARequestQueuedBehindAFailedWriteFailsItsCall) {
  RawServer server;
  // More than the pipe holds, with the server reading nothing: the write
  // blocks part way.
  Json big = Json{{"blob", std::string(1 << 20, 'x')}};
  auto writer = std::async(std::launch::async, [&] {
    return server.client().Request(base::Context::Background(), "big", big);
  });
  while (server.Unread() < 4096) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto queued = Start(server.client(), ctx, "queued");
  // Time for it to queue its request behind the blocked write.
  std::this_thread::sleep_for(200ms);
  server.CloseInput();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  base::Result<Json> first = writer.get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrTransportClosed)) << first.error().Message();
  ASSERT_TRUE(Ends(queued, server.client()));
  Call second = queued.get();
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(second.result.error().Is(kErrTransportClosed)) << second.result.error().Message();
  cancel();
}

// Close while a large request is part way out: the descriptor is not
// closed under the writer, so the rest of the request cannot land in a file
// opened right after Close that is given the same number.
TEST_F(CallersReadTest, CloseDuringAWriteLeavesTheDescriptorToTheWriter) {
  RawServer server;
  server.MakeClientOutputNonBlocking();
  const std::string blob(4 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] {
    return server.client().Request(base::Context::Background(), "big", Json{{"blob", blob}});
  });
  while (server.Unread() < 4096) std::this_thread::sleep_for(1ms);
  auto closer = std::async(std::launch::async, [&] { return server.client().Close(); });
  // Time for a Close that does not wait to have closed the descriptor.
  std::this_thread::sleep_for(200ms);
  char dir_template[] = "/tmp/mcp-close-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) {
    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    opened.push_back(fd);
  }
  // The server reads again: the writer finishes (or would write on).
  const size_t drained = server.DrainToEnd();
  ASSERT_EQ(closer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closer.get());
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  (void)writer.get();
  for (size_t i = 0; i < opened.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(fstat(opened[i], &st), 0);
    EXPECT_EQ(st.st_size, 0) << "file " << i << " received request bytes";
    close(opened[i]);
    unlink((dir + "/f" + std::to_string(i)).c_str());
  }
  rmdir(dir.c_str());
  // The whole request went to the server.
  EXPECT_GT(drained, blob.size());
}

// A server that dies while a caller reads fails that call and the one
// waiting behind it, and every later call at once.
TEST_F(CallersReadTest, AServerDyingWhileACallerReadsFailsEveryCall) {
  testing::Child child = testing::Spawn({"sh", "-c", "read a; read b; kill -KILL $$"});
  ASSERT_TRUE(child);
  auto client = NewStdioClient(child.out, child.in);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(client->Start(ctx));
  // Both are waiting once the server has read both: each is registered
  // before it writes.
  auto reader = Start(*client, ctx, "reader");
  auto waiter = Start(*client, ctx, "waiter");
  for (auto* call : {&reader, &waiter}) {
    ASSERT_TRUE(Ends(*call, *client));
    Call failed = call->get();
    ASSERT_FALSE(failed.result);
    EXPECT_TRUE(failed.result.error().Is(kErrTransportClosed)) << failed.result.error().Message();
  }
  auto later = client->Ping(ctx);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kErrTransportClosed)) << later.error().Message();
  EXPECT_NE(later.error().Message().find("server closed its output"), std::string::npos)
      << later.error().Message();
  (void)client->Close();
  EXPECT_EQ(child.process->Wait().TermSignal(), SIGKILL);
}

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
