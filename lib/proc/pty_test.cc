#include "lib/proc/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lib/proc/test_util.h"

namespace kestrova::lib::proc {
namespace {

using testutil::Sh;

// Reads the main side until `want` has appeared, the terminal ends, or 10 s.
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every replica holder has gone
    got.append(buf, n);
  }
  return got;
}

TEST(PtyTest, EchoRoundTripThroughCat) {
  Command c;
  c.path = "/bin/cat";
  auto p = StartOnPty(c);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(::write(p->main.Get(), "hello\n", 6), 6);
  // The terminal echoes the line, then cat prints it back.
  EXPECT_EQ(ReadUntil(p->main.Get(), "hello\r\nhello\r\n"), "hello\r\nhello\r\n");
  ASSERT_EQ(::write(p->main.Get(), "\x04", 1), 1);  // end of input
  EXPECT_TRUE(p->process->Wait().Success());
}

TEST(PtyTest, EchoOffKeepsTypedTextOutOfTheOutput) {
  auto p = StartOnPty(Sh("read x; echo \"got:$x\""), {.echo = false});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(::write(p->main.Get(), "secret\n", 7), 7);
  std::string out = ReadUntil(p->main.Get(), "got:secret\r\n");
  EXPECT_EQ(out, "got:secret\r\n");
  EXPECT_TRUE(p->process->Wait().Success());
}

TEST(PtyTest, TerminalIsControllingAndSized) {
  auto p = StartOnPty(Sh("stty size; [ -t 0 ] && echo tty; echo direct > /dev/tty; "
                         "ps -o sid= -o tty= -p $$ | tr -s ' '"),
                      {.rows = 40, .cols = 120});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::string out = ReadUntil(p->main.Get(), "pts/");
  std::string tail = ReadUntil(p->main.Get(), "\n");
  out += tail;
  EXPECT_EQ(out.substr(0, out.find("direct")), "40 120\r\ntty\r\n");
  EXPECT_NE(out.find("direct\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(p->process->Pid()) + " pts/"), std::string::npos) << out;
  EXPECT_TRUE(p->process->Wait().Success());
}

TEST(PtyTest, OpenPtyGivesAWorkingPair) {
  auto pty = OpenPty({.echo = false});
  ASSERT_TRUE(pty.has_value()) << pty.error().Message();
  EXPECT_EQ(pty->name.rfind("/dev/pts/", 0), 0u);
  EXPECT_NE(::fcntl(pty->main.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pty->replica.Get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(pty->replica.Get(), "x\n", 2), 2);
  EXPECT_EQ(ReadUntil(pty->main.Get(), "\n"), "x\r\n");
}

}  // namespace
}  // namespace kestrova::lib::proc
