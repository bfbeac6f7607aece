/*
 * Runs the guard and the notify call over real Unix sockets in temporary folders. RawListener
 * plays a dead or mute instance, and Shown collects what the server passes to its show callback
 * from connection threads. Some clients are shell commands, so printf, socat and timeout must be
 * installed. Several checks measure time against the server's and client's two-second deadline,
 * with slack on both sides.
 */
#include "internal/gui/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/testing/testing.h"

namespace kestrova::gui {
namespace {

namespace fs = std::filesystem;
using lib::testing::RunCommand;
using lib::testing::TempDir;

const std::string kURL = "http://127.0.0.1:4242/?t=abc";

// A bound, listening socket at path; closing it leaves the file behind, as
// a killed instance does.
int RawListener(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes keeps the zero byte that addr{} put at the end.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// The mask keeps the nine read, write and execute bits, so set-id and sticky bits do not affect a
// comparison.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The callback runs on the server's threads while the test reads the list, so both sides take mu.
struct Shown {
  std::mutex mu;
  std::vector<std::string> urls;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& u) {
      std::lock_guard lock(mu);
      urls.push_back(u);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return urls.size();
  }
  // The server shows after it has replied: give it a moment to get there.
  size_t CountAfterReply(size_t want) {
    // Waits at most 200 times 10 ms, about 2 s, and stops early once want is reached.
    for (int i = 0; i < 200 && Count() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The extra pause lets a surplus call arrive and be counted. With want at 0 it is the whole
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Count();
  }
};

TEST(InstanceGuardTest, AnswersEveryCommandAndShowsOnlyOnShow) {
  TempDir dir;
  // "cfg" does not exist yet, so Acquire has to create it, and the mode checked below is the one
  // it sets on a new folder.
  const fs::path path = dir.Path() / "cfg" / "gui.sock";
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  EXPECT_EQ(Mode(path.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(Mode(path), fs::perms::owner_read | fs::perms::owner_write);
  Shown shown;
  (*guard)->Serve([] { return kURL; }, shown.Fn());

  struct Case {
    std::string sent;  // printf format
    bool shows;
  };
  // The backslashes are doubled so that printf, not the C++ compiler, turns them into control
  // characters. "  show  " has no line feed and still counts, while "showx" shows that the whole
  // trimmed word must match. The empty case sends nothing: the end of input reaches the server as
  // a hang-up of the sending side, which it answers.
  const Case cases[] = {
      {"show\\n", true},   {"show\\r\\n", true}, {"  show  ", true}, {"ping\\n", false},
      {"showx\\n", false}, {"hello\\n", false},  {"", false},
  };
  for (const Case& c : cases) {
    size_t before = shown.Count();
    // By -t 3 socat waits up to 3 s for the reply after its input ends, longer than the server's
    // own deadline.
    auto run =
        RunCommand("printf '" + c.sent + "' | socat -t 3 - UNIX-CONNECT:'" + path.string() + "'");
    EXPECT_EQ(run.out, kURL + "\n") << "sent " << c.sent;
    // The list is not cleared between cases, so each one is measured from the count before it.
    size_t want = before + (c.shows ? 1 : 0);
    EXPECT_EQ(shown.CountAfterReply(want), want) << "sent " << c.sent;
  }
  std::lock_guard lock(shown.mu);
  for (const std::string& u : shown.urls) EXPECT_EQ(u, kURL);
}

TEST(InstanceGuardTest, NotifyAsksShowOrPingAndTrimsTheReply) {
  TempDir dir;
  const std::string path = (dir.Path() / "gui.sock").string();
  auto guard = InstanceGuard::Acquire(path);
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  Shown shown;
  (*guard)->Serve([] { return "  " + kURL + " \r"; }, shown.Fn());
  auto ping = NotifyRunningInstance(path, false);
  ASSERT_TRUE(ping.has_value()) << ping.error().Message();
  EXPECT_EQ(*ping, kURL);
  EXPECT_EQ(shown.CountAfterReply(0), 0u);
  auto show = NotifyRunningInstance(path, true);
  ASSERT_TRUE(show.has_value()) << show.error().Message();
  EXPECT_EQ(*show, kURL);
  EXPECT_EQ(shown.CountAfterReply(1), 1u);
}

TEST(InstanceGuardTest, SilentClientIsClosedAtTheDeadlineWithoutReply) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_TRUE(guard.has_value());
  Shown shown;
  (*guard)->Serve([] { return kURL; }, shown.Fn());
  // A client that connects and says nothing; the server ends the exchange.
  auto start = std::chrono::steady_clock::now();
  // With -u socat only copies from the socket to its output, so no command is sent. The 10 s
  // timeout ends the run if the server never closes.
  auto run = RunCommand("timeout 10 socat -u UNIX-CONNECT:'" + path.string() + "' -");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.out, "");
  // The lower bound allows 100 ms of slack under the 2000 ms deadline; the upper one tells the
  // server's close from the 10 s timeout.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << "the server did not close at its deadline";
  EXPECT_EQ(shown.Count(), 0u);
}

// Exchanges at once are bounded: past them a connection is closed unanswered
// at once, and answering resumes when the silent ones hang up.
TEST(InstanceGuardTest, ConnectionsBeyondTheBoundAreClosedUnanswered) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_TRUE(guard.has_value());
  (*guard)->Serve([] { return kURL; }, nullptr);
  std::vector<int> silent;
  // Must equal kMaxConns in instance.cc: with fewer silent clients the next one would be admitted
  // and answered.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    silent.push_back(fd);
  }
  // Must stay well below 2 s, or the silent exchanges would expire and free their places before
  // the extra client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
  auto start = std::chrono::steady_clock::now();
  auto over = NotifyRunningInstance(path.string(), false);
  // Less than the 2 s deadline, which shows that the client was turned away and did not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The client may notice the close while sending or while reading, so the test does not fix the
  // error text.
  ASSERT_FALSE(over.has_value()) << *over;
  for (int fd : silent) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they end at the hang-up
  // The hang-ups ended the silent exchanges, but their entries are cleared only when this
  // connection is accepted, before the bound is checked.
  auto later = NotifyRunningInstance(path.string(), false);
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(*later, kURL);
}

TEST(InstanceGuardTest, LiveInstanceIsNotTakenOver) {
  TempDir dir;
  const std::string path = (dir.Path() / "gui.sock").string();
  auto first = InstanceGuard::Acquire(path);
  ASSERT_TRUE(first.has_value());
  (*first)->Serve([] { return kURL; }, nullptr);
  // The bind fails because the file exists, and the probe then connects, so the file is left in
  // place.
  auto second = InstanceGuard::Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kErrAnotherInstance));
  EXPECT_EQ(second.error().Message(), "another kestrova-gui instance is already running");
  auto still = NotifyRunningInstance(path, false);
  ASSERT_TRUE(still.has_value()) << "the live socket was replaced";
  EXPECT_EQ(*still, kURL);
}

TEST(InstanceGuardTest, StaleSocketIsTakenOverWithOwnerOnlyMode) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  ::close(RawListener(path));
  ::chmod(path.c_str(), 0777);
  // The stale file was widened to 0777, so the owner-only mode checked below must come from the
  // new socket.
  ASSERT_TRUE(fs::is_socket(path));
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();
  EXPECT_EQ(Mode(path), fs::perms::owner_read | fs::perms::owner_write);
  (*guard)->Serve([] { return kURL; }, nullptr);
  auto reply = NotifyRunningInstance(path.string(), false);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, kURL);
}

TEST(InstanceGuardTest, AFileThatIsNotASocketIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  // The bind and the dial both fail on a regular file, so only the file type check keeps it from
  // being removed.
  lib::testing::WriteFile(path, "keep me");
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_FALSE(guard.has_value());
  EXPECT_FALSE(guard.error().Is(kErrAnotherInstance));
  EXPECT_EQ(guard.error().Message(), "remove stale socket " + path.string() + ": not a socket");
  EXPECT_EQ(lib::testing::ReadFile(path), "keep me");
}

TEST(InstanceGuardTest, ListenerThatNeverAnswersFailsTheNotifyAtTheDeadline) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  // Nobody accepts, yet the kernel completes the connect and buffers the command. Dialing and
  // sending succeed, and only the read runs into the deadline.
  int fd = RawListener(path);
  auto start = std::chrono::steady_clock::now();
  auto reply = NotifyRunningInstance(path.string(), true);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "read reply: i/o timeout");
  EXPECT_LT(took, std::chrono::milliseconds(4000));

  // One that accepts and closes at once gives an empty reply.
  fs::path other = dir.Path() / "other.sock";
  int lis = RawListener(other);
  // Reads the command before closing: on Linux, closing with unread data gives the client a
  // connection reset where this test expects an end of stream.
  std::thread closer([lis] {
    int c = ::accept(lis, nullptr, nullptr);
    char buf[16];
    (void)!::read(c, buf, sizeof(buf));
    ::close(c);
  });
  auto empty = NotifyRunningInstance(other.string(), false);
  closer.join();
  ::close(lis);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "read reply: empty reply");

  auto none = NotifyRunningInstance((dir.Path() / "absent.sock").string(), false);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("No such file"), std::string::npos)
      << none.error().Message();
}

TEST(InstanceGuardTest, CloseRemovesOnlyItsOwnSocketAndTwiceIsHarmless) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  {
    // The destructor at the end of this scope calls Close a third time.
    auto guard = InstanceGuard::Acquire(path.string());
    ASSERT_TRUE(guard.has_value());
    (*guard)->Serve([] { return kURL; }, nullptr);
    (*guard)->Close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    (*guard)->Close();
  }
  auto guard = InstanceGuard::Acquire(path.string());
  ASSERT_TRUE(guard.has_value());
  // Someone else's socket now sits at the path: closing must not remove it.
  fs::remove(path);
  // The path is the same but the inode is not the one the guard recorded, so Close must leave this
  // file.
  int fd = RawListener(path);
  (*guard)->Close();
  EXPECT_TRUE(fs::is_socket(path)) << "close removed a socket it did not bind";
  ::close(fd);
}

TEST(InstanceGuardTest, TwoStartsOnOneStaleFileTakeItOverOnce) {
  TempDir dir;
  const fs::path path = dir.Path() / "gui.sock";
  // The race depends on timing, so one round would prove little.
  for (int round = 0; round < 20; ++round) {
    ::close(RawListener(path));  // stale
    // Each thread writes only its own index and is joined before the arrays are read, so they need
    // no lock.
    std::unique_ptr<InstanceGuard> guards[2];
    std::string errors[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        ready++;
        // Spins until both threads run, so that the two Acquire calls start as close together as
        // possible.
        while (ready < 2) {
        }
        auto g = InstanceGuard::Acquire(path.string());
        if (g) {
          // The loser may probe before the winner calls Serve. The socket is listening already, so
          // the connect succeeds and the winner counts as live.
          guards[i] = std::move(*g);
          guards[i]->Serve([] { return kURL; }, nullptr);
        } else {
          errors[i] = g.error().Message();
        }
      });
    }
    for (auto& t : starts) t.join();
    int listening = (guards[0] ? 1 : 0) + (guards[1] ? 1 : 0);
    ASSERT_EQ(listening, 1) << "round " << round << ": " << errors[0] << " | " << errors[1];
    // Picks the loser's message: index 1 if the first start won, otherwise index 0.
    EXPECT_EQ(errors[guards[0] ? 1 : 0], "another kestrova-gui instance is already running");
    auto reply = NotifyRunningInstance(path.string(), false);
    ASSERT_TRUE(reply.has_value()) << "round " << round << ": the winner's socket is gone";
    EXPECT_EQ(*reply, kURL);
    for (auto& g : guards) g.reset();  // Close removes the file; the next round makes a stale one
  }
}

}  // namespace
}  // namespace kestrova::gui
