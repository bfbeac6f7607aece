/*
 * Exercises the control socket from both ends. Most tests start a real server in a temporary
 * folder and talk to it with raw sockets, so they check exact reply bytes, refusals, limits and
 * the life of the socket file. Since client and server then share one process, the test's own pid
 * is registered as the desktop to get answers, and the seams change what the server believes about
 * user and ancestry. The fetch tests turn this round and feed the client fixed replies from a fake
 * session.
 */
#include "cli/desktopcommon/context.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/proc/fd.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::desktopcommon {
namespace {

using lib::base::Result;
using lib::base::ScopedOverride;
using lib::proc::UniqueFd;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The server is started with this token, so finding it in a reply shows that the request was
// granted.
constexpr char kToken[] = "kvds_0123";

// Returns an empty descriptor when the connection fails, which callers test for. The address is
// zeroed and at most its size minus one is copied, so the path stays terminated.
UniqueFd Dial(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

// Everything the server sends until it closes, waiting at most `limit`.
std::string ReadAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // The remaining time is worked out anew on each pass, so `limit` covers the whole answer and
    // not each read. Running out adds "<timeout>", which keeps a stalled server distinct from one
    // that closed without a word.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return out + "<timeout>";
    }
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `request` (then ends our side) and returns the whole answer.
std::string Exchange(const std::string& path, const std::string& request) {
  UniqueFd fd = Dial(path);
  if (!fd) return "<no connection>";
  size_t off = 0;
  while (off < request.size()) {
    // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into a failed call instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd.Get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return "<write failed>";
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd.Get(), SHUT_WR);
  return ReadAll(fd.Get());
}

// Binds a socket at `path` and closes it, as a crashed session leaves it.
void LeaveDeadSocket(const std::string& path) {
  // Closing a bound Unix socket does not remove its name, so the file stays behind with nobody
  // listening.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

// Every test gets its own folder. The "run" subfolder is not made here, so Start has to create it
// unless a test did so first.
class DesktopContextTest : public ::testing::Test {
 protected:
  std::string Sock() const { return (dir_.Path() / "run" / "claude-desktop.sock").string(); }
  std::unique_ptr<DesktopContextServer> Started(
      std::optional<std::map<std::string, std::string>> env = std::map<std::string, std::string>{
          {"KESTROVA_GOVERNED_RUN", "1"}}) {
    auto s = std::make_unique<DesktopContextServer>(Sock(), kToken, std::move(env));
    EXPECT_OK(s->Start(lib::base::Context::Background()));
    return s;
  }

  lib::testing::TempDir dir_;
};

TEST_F(DesktopContextTest, AnswersTheLaunchedDesktopItself) {
  auto server = Started();
  server->SetDesktopPID(::getpid());
  // The request is 19 bytes long, so 4096 - 19 spaces fill it up to exactly 4096 bytes. The 904
  // x's added in the last case bring it to 5000; they would spoil the JSON if they were read, so a
  // token in reply proves where the cut is.
  std::string padded = R"({"op":"credential"})" + std::string(4096 - 19, ' ');
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"credential", "{\"op\":\"credential\"}\n",
       R"({"token":"kvds_0123"})"
       "\n"},
      {"mcp context", "{\"op\":\"mcp-context\",\"x\":1}\n",
       R"({"env":{"KESTROVA_GOVERNED_RUN":"1"}})"
       "\n"},
      {"ops are case-sensitive", "{\"op\":\"Credential\"}\n",
       R"({"error":"unknown op \"Credential\""})"
       "\n"},
      {"no op", "{}\n",
       R"({"error":"unknown op \"\""})"
       "\n"},
      {"op of another type", "{\"op\":5}\n",
       R"({"error":"malformed request"})"
       "\n"},
      {"not json", "credential\n",
       R"({"error":"malformed request"})"
       "\n"},
      {"only the first line", "{\"op\":\"credential\"}\n{\"op\":",
       R"({"token":"kvds_0123"})"
       "\n"},
      // 5000 bytes without a line feed: only the first 4096 are read.
      {"long junk is cut", std::string(5000, 'a'),
       R"({"error":"malformed request"})"
       "\n"},
      {"cut at 4096 bytes", padded + std::string(904, 'x'),
       R"({"token":"kvds_0123"})"
       "\n"},
  };
  // Each case opens its own connection, since the server answers one request and closes.
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(Sock(), c.request), c.reply) << c.name;
  }
}

TEST_F(DesktopContextTest, RefusesBeforeTheDesktopRunsWhateverTheOp) {
  auto server = Started();
  // Even "junk" gets the not-running error and not "malformed request", which shows that the
  // caller is checked before the request is parsed.
  for (const char* req : {"{\"op\":\"credential\"}\n", "{\"op\":\"bogus\"}\n", "junk\n"}) {
    EXPECT_EQ(Exchange(Sock(), req), R"({"error":"no Kestrova Claude Desktop is running yet"})"
                                     "\n")
        << req;
  }
  server->SetDesktopPID(::getpid());
  // Setting 0 withdraws the earlier pid, so a caller that would have been answered is refused
  // again.
  server->SetDesktopPID(0);
  EXPECT_THAT(Exchange(Sock(), "{\"op\":\"credential\"}\n"), HasSubstr("is running yet"));
}

TEST_F(DesktopContextTest, RefusesAnotherUser) {
  auto server = Started();
  server->SetDesktopPID(::getpid());
  // The connection really comes from this user; moving the server's idea of its own id up by one
  // makes the two differ without needing a second account.
  ScopedOverride uid(DesktopContextUserIdSeam(), [] { return ::getuid() + 1; });
  EXPECT_EQ(Exchange(Sock(), "{\"op\":\"credential\"}\n"),
            R"({"error":"caller runs as another user"})"
            "\n");
}

// Real processes: socat under a shell that plays Claude Desktop is
// answered; the same socat under a shell beside it is not.
TEST_F(DesktopContextTest, AnswersOnlyDescendantsOfTheDesktop) {
  auto server = Started();
  // The shell waits for a line before it connects, so the pid can be registered first. The socket
  // path is passed as $0, and -t5 gives socat up to five seconds to receive the reply after its
  // input has ended.
  const std::string script =
      "read go; printf '{\"op\":\"credential\"}\\n' | socat -t5 - UNIX-CONNECT:\"$0\"";
  auto start = [&]() {
    lib::proc::Command cmd{.path = "/bin/sh",
                           .args = {"sh", "-c", script, Sock()},
                           .env = lib::proc::Environ(),
                           .std_in = lib::proc::Stdio::Pipe(),
                           .std_out = lib::proc::Stdio::Pipe()};
    auto p = lib::proc::Process::Start(cmd);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  };
  auto desktop = start();
  auto beside = start();
  // Registered while both shells still wait, so neither request can arrive before the server knows
  // the desktop.
  server->SetDesktopPID(desktop->Pid());
  for (auto* p : {desktop.get(), beside.get()}) {
    ASSERT_EQ(::write(p->Stdin().Get(), "go\n", 3), 3);
    p->Stdin().Reset();
  }
  EXPECT_EQ(ReadAll(desktop->Stdout().Get()), R"({"token":"kvds_0123"})"
                                              "\n");
  // Same user, same script and same parent as the other shell: only the missing link to the
  // registered pid causes the refusal.
  EXPECT_EQ(ReadAll(beside->Stdout().Get()),
            R"({"error":"caller was not started by the Kestrova-launched Claude Desktop"})"
            "\n");
  desktop->Wait();
  beside->Wait();
}

TEST_F(DesktopContextTest, AncestryWalkIsBounded) {
  auto server = Started();
  server->SetDesktopPID(2);  // never an ancestor in the fakes below
  // Atomic because the parent lookup runs on the server's connection thread while the test thread
  // resets and reads the count.
  std::atomic<int> lookups = 0;
  struct Case {
    const char* name;
    std::function<Result<pid_t>(pid_t)> parent;
    int lookups;
    std::string error;
  } cases[] = {
      {"a cycle stops once seen", [](pid_t p) -> Result<pid_t> { return p; }, 1,
       "caller was not started by the Kestrova-launched Claude Desktop"},
      // Stops by itself at 200 lookups, so a missing bound fails, not hangs.
      {"endless chain stops at 64",
       [&](pid_t p) -> Result<pid_t> {
         if (lookups > 200) return lib::base::Fail("runaway");
         return p + 1;
       },
       64, "caller was not started by the Kestrova-launched Claude Desktop"},
      {"lookup failure", [](pid_t) -> Result<pid_t> { return lib::base::Fail("gone"); }, 1,
       "inspect caller ancestry: gone"},
  };
  for (Case& c : cases) {
    lookups = 0;
    // Wraps the case's function to count calls, and is put in place before the request so that
    // every lookup of the exchange is seen.
    auto counted = [&, fn = c.parent](pid_t p) {
      ++lookups;
      return fn(p);
    };
    ScopedOverride seam(DesktopContextParentSeam(), counted);
    EXPECT_EQ(Exchange(Sock(), "{\"op\":\"credential\"}\n"), "{\"error\":\"" + c.error + "\"}\n")
        << c.name;
    EXPECT_EQ(lookups, c.lookups) << c.name;
  }
}

TEST_F(DesktopContextTest, SilentPeerGetsNoAnswer) {
  auto server = Started();
  server->SetDesktopPID(::getpid());
  // Connects as an accepted caller but sends nothing, not even an end of stream, so only the
  // server's deadline can finish the exchange. The 6 seconds allowed are longer than that
  // deadline; a server that kept waiting would yield "<timeout>" instead of the empty string.
  UniqueFd fd = Dial(Sock());
  ASSERT_TRUE(fd);
  // The 2-second deadline ends the exchange; the write under it fails.
  EXPECT_EQ(ReadAll(fd.Get(), std::chrono::seconds(6)), "");
}

TEST_F(DesktopContextTest, DropsConnectionsBeyondTheLimit) {
  auto server = Started();
  server->SetDesktopPID(::getpid());
  // Holding the descriptors keeps all 32 connections open, and as they send nothing each keeps its
  // place until its deadline. The next connection is number 33 and is closed without a reply, not
  // even an error line.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(Dial(Sock()));
  EXPECT_EQ(Exchange(Sock(), "{\"op\":\"credential\"}\n"), "");
  silent.clear();
}

TEST_F(DesktopContextTest, StartPreparesFolderAndSocketModes) {
  // The folder is made beforehand with mode 0755 to show that Start tightens an existing folder to
  // 0700 and does not only set the mode on one it creates.
  std::filesystem::create_directories(dir_.Path() / "run");
  ::chmod((dir_.Path() / "run").c_str(), 0755);
  auto server = Started();
  struct stat st;
  ASSERT_EQ(::stat((dir_.Path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesktopContextTest, StartHandlesWhatLiesAtThePath) {
  // Three things can lie at the path, each with its own outcome: a regular file is refused and
  // left alone, a dead socket is replaced, and a socket with a live server is refused.
  std::filesystem::create_directories(dir_.Path() / "run");
  lib::testing::WriteFile(Sock(), "mine");
  DesktopContextServer blocked(Sock(), kToken, std::nullopt);
  auto st = blocked.Start(lib::base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), Sock() + " exists and is not a socket; remove it and retry");
  // The refusal must not cost the user the file, so its content is read back.
  EXPECT_EQ(lib::testing::ReadFile(Sock()), "mine");

  std::filesystem::remove(Sock());
  LeaveDeadSocket(Sock());
  auto live = Started();
  live->SetDesktopPID(::getpid());
  EXPECT_THAT(Exchange(Sock(), "{\"op\":\"credential\"}\n"), HasSubstr(kToken));

  // The second server carries another token, so the last check also shows that the first one still
  // owns the path.
  DesktopContextServer second(Sock(), "other", std::nullopt);
  st = second.Start(lib::base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "another Kestrova Claude Desktop session holds the control socket " + Sock() +
                "; quit that Claude Desktop and retry");
  // The live session still answers.
  EXPECT_THAT(Exchange(Sock(), "{\"op\":\"credential\"}\n"), HasSubstr(kToken));
}

TEST_F(DesktopContextTest, CloseRemovesTheSocketOnce) {
  auto server = Started();
  ASSERT_OK(server->Close());
  EXPECT_FALSE(std::filesystem::exists(Sock()));
  // Closing again reports success, so an explicit Close and the one in the destructor can both
  // run.
  EXPECT_OK(server->Close());
  // Close is final: a later Start fails and must not bring the socket file back.
  auto st = server->Start(lib::base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "claude Desktop control socket is closed");
  EXPECT_FALSE(std::filesystem::exists(Sock()));
}

TEST_F(DesktopContextTest, EndingTheContextClosesTheServer) {
  auto [ctx, cancel] = lib::base::WithCancel(lib::base::Context::Background());
  DesktopContextServer server(Sock(), kToken, std::nullopt);
  ASSERT_OK(server.Start(ctx));
  ASSERT_TRUE(std::filesystem::exists(Sock()));
  cancel();
  // Cancelling does not wait for the server to finish closing, so the test polls for up to 500 x
  // 10 ms, about 5 seconds, for the file to go.
  for (int i = 0; i < 500 && std::filesystem::exists(Sock()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(Sock()));
  EXPECT_EQ(Exchange(Sock(), "{\"op\":\"credential\"}\n"), "<no connection>");
  // The context has already ended the server, and an explicit Close after that still succeeds.
  EXPECT_OK(server.Close());
}

TEST_F(DesktopContextTest, FetchReadsTheSessionsAnswer) {
  // Started without an MCP environment, so the same session can give a token but has no context to
  // hand out.
  auto server = Started(std::nullopt);
  auto r = FetchClaudeDesktopContextAt(Sock(), "credential");
  ASSERT_FALSE(r.has_value());
  // The client puts "refused: " before the server's own error text, which tells a refusal apart
  // from a failed connection.
  EXPECT_EQ(r.error().Message(), "refused: no Kestrova Claude Desktop is running yet");

  server->SetDesktopPID(::getpid());
  ASSERT_OK_AND_ASSIGN(DesktopContextReply reply,
                       FetchClaudeDesktopContextAt(Sock(), "credential"));
  EXPECT_EQ(reply.token, kToken);
  // The caller is accepted here, yet an answer without an environment is an error for this op and
  // not an empty map.
  r = FetchClaudeDesktopContextAt(Sock(), "mcp-context");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the Kestrova Claude Desktop session returned no MCP context");

  ASSERT_OK(server->Close());
  r = FetchClaudeDesktopContextAt(Sock(), "credential");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("no Kestrova Claude Desktop session is running: "));
}

// A stand-in session that answers every connection with `reply`.
class FakeSession {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The thread accepts one connection, reads once, sends the fixed reply and ends.
  FakeSession(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_.Get(), 4), 0);
    thread_ = std::thread([this] {
      UniqueFd c(::accept(fd_.Get(), nullptr, nullptr));
      if (!c) return;
      char buf[256];
      (void)!::read(c.Get(), buf, sizeof(buf));
      (void)!::send(c.Get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    });
  }
  // Waits for the thread, which ends only after a client has connected; each instance therefore
  // needs one fetch before it goes out of scope.
  ~FakeSession() { thread_.join(); }

 private:
  // Used by the thread, and so declared before it and kept alive until the join is done.
  std::string reply_;
  UniqueFd fd_;
  std::thread thread_;
};

TEST_F(DesktopContextTest, FetchRejectsBadAnswers) {
  // No real server runs here, so the test makes the folder that Start would have made.
  std::filesystem::create_directories(dir_.Path() / "run");
  // Wrong types count as malformed, while a missing or empty token is a well-formed answer without
  // a credential. The empty token also comes without a line feed, so the end of the stream ends
  // the line too. In the last case the error wins although a token is present.
  struct Case {
    const char* op;
    std::string reply;
    std::string error;
  } cases[] = {
      {"credential", "not json\n", "malformed answer from the Kestrova Claude Desktop session"},
      {"credential", "{\"token\":7}\n",
       "malformed answer from the Kestrova Claude Desktop session"},
      {"mcp-context", "{\"env\":{\"A\":1}}\n",
       "malformed answer from the Kestrova Claude Desktop session"},
      {"credential", "{}\n", "the Kestrova Claude Desktop session returned no credential"},
      {"credential", "{\"token\":\"\"}",
       "the Kestrova Claude Desktop session returned no credential"},
      {"credential", "{\"error\":\"nope\",\"token\":\"t\"}\n", "refused: nope"},
  };
  for (const Case& c : cases) {
    // The fake leaves its socket file behind, and bind fails on a name that exists, so the path is
    // cleared before each case.
    std::filesystem::remove(Sock());
    FakeSession fake(Sock(), c.reply);
    auto r = FetchClaudeDesktopContextAt(Sock(), c.op);
    ASSERT_FALSE(r.has_value()) << c.reply;
    EXPECT_EQ(r.error().Message(), c.error) << c.reply;
  }
  // The counterpart with a string value: the same shape that failed with the number 1 is accepted
  // with "1".
  std::filesystem::remove(Sock());
  FakeSession env(Sock(), "{\"env\":{\"A\":\"1\"}}\n");
  ASSERT_OK_AND_ASSIGN(DesktopContextReply reply,
                       FetchClaudeDesktopContextAt(Sock(), "mcp-context"));
  EXPECT_EQ(reply.env, (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
}  // namespace kestrova::cli::desktopcommon
