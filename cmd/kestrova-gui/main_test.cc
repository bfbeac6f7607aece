// The built kestrova-gui, run as a user would with a home folder of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "lib/testing/testing.h"
#include "test/platform/cc/fake_platform.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::RunCommand;
using lib::testing::TempDir;

const std::string kBin = KESTROVA_GUI_BINARY;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string Env(const fs::path& home) {
  return "env -u KESTROVA_PRODUCT -u KESTROVA_ENVIRONMENT -u KESTROVA_API_URL HOME=" + Q(home) +
         " ";
}

TEST(GuiEntryTest, VersionPrintsOnlyTheVersionAndStartsNothing) {
  TempDir home;
  auto run = RunCommand(Env(home.Path()) + kBin + " -version 2>" + Q(home.Path() / "err"));
  EXPECT_EQ(ExitCode(run.status), 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("v[0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
  EXPECT_EQ(ReadFile(home.Path() / "err"), "");
  EXPECT_FALSE(fs::exists(home.Path() / "Library")) << "a log folder was created";
  EXPECT_FALSE(fs::exists(home.Path() / ".kestrova"));
  auto twin = RunCommand(Env(home.Path()) + kBin + " --version");
  EXPECT_EQ(twin.out, run.out);
}

TEST(GuiEntryTest, OptionErrors) {
  TempDir home;
  struct Case {
    std::string args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"-h", 0, "Usage of kestrova-gui:"},
      {"--help", 0, "Usage of kestrova-gui:"},
      {"-bogus", 2, "flag provided but not defined: -bogus\nUsage of kestrova-gui:"},
      {"-version=maybe", 2, "invalid boolean value \"maybe\" for -version"},
  };
  for (const Case& c : cases) {
    fs::path err = home.Path() / "err";
    auto run = RunCommand(Env(home.Path()) + kBin + " " + c.args + " 2>" + Q(err));
    EXPECT_EQ(ExitCode(run.status), c.code) << c.args;
    std::string got = ReadFile(err);
    EXPECT_TRUE(got.starts_with(c.err)) << c.args << ": " << got;
    EXPECT_NE(got.find("-no-window"), std::string::npos) << c.args;
    EXPECT_FALSE(fs::exists(home.Path() / "Library")) << c.args;
  }
}

// A start that cannot open its display ends at once: it stops the start-up
// sweep instead of waiting for it, and logs no "shutting down" for a start
// that never got going.
TEST(GuiEntryTest, FailedStartStopsTheSweepAndSaysNoShuttingDown) {
  TempDir home;
  const fs::path bin = home.Path() / "bin";
  fs::create_directories(bin);
  lib::testing::WriteFile(bin / "kestrova",
                          "#!/bin/sh\necho $$ > \"$HOME/sweep.pid\"\nexec sleep 600\n");
  fs::permissions(bin / "kestrova", fs::perms::owner_all);
  auto run =
      RunCommand("env -u DISPLAY " + Env(home.Path()) + "PATH=" + Q(bin) +
                 ":\"$PATH\" timeout 60 " + kBin + " -no-window 2>" + Q(home.Path() / "err"));
  EXPECT_EQ(ExitCode(run.status), 1) << "124: the start waited for the sweep";
  EXPECT_NE(ReadFile(home.Path() / "err").find("open display"), std::string::npos)
      << ReadFile(home.Path() / "err");
  std::string log = ReadFile(home.Path() / "Library" / "Logs" / "Kestrova" / "gui.log");
  EXPECT_NE(log.find("kestrova-gui: started version="), std::string::npos) << log;
  EXPECT_EQ(log.find("shutting down"), std::string::npos) << log;
  if (fs::exists(home.Path() / "sweep.pid")) {
    const pid_t pid = static_cast<pid_t>(std::stol(ReadFile(home.Path() / "sweep.pid")));
    EXPECT_EQ(::kill(pid, 0), -1) << "the sweep's child outlived the companion";
  }
}

struct Started {
  std::string out, err, status_code;
};

// Starts the companion, waits for its address, asks /api/status with the
// token it printed, and ends it.
Started StartAndAsk(const fs::path& home) {
  fs::path out = home / "out", err = home / "err";
  std::string script =
      "(exec " + Env(home) + kBin + " -no-window >" + Q(out) + " 2>" + Q(err) +
      ") & pid=$!; for i in $(seq 200); do grep -q 'GUI running' " + Q(out) +
      " 2>/dev/null && break; sleep 0.05; done; url=$(sed -n 's/^Kestrova GUI running: //p' " +
      Q(out) +
      "); base=${url%%/?t=*}; tok=${url##*t=}; curl -s -o /dev/null -w '%{http_code}' -H "
      "\"Authorization: Bearer $tok\" \"$base/api/status\"; kill $pid; wait $pid 2>/dev/null";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  return {ReadFile(out), ReadFile(err), run.out};
}

// The notices the companion serves name the Debian package of every library
// the built program links.
TEST(GuiEntryTest, LicencesNameEveryLinkedPackage) {
  TempDir home;
  const fs::path out = home.Path() / "out", notices = home.Path() / "notices";
  std::string script =
      "(exec " + Env(home.Path()) + kBin + " -no-window >" + Q(out) + " 2>/dev/null) & pid=$!; " +
      "for i in $(seq 200); do grep -q 'GUI running' " + Q(out) +
      " 2>/dev/null && break; sleep 0.05; done; url=$(sed -n 's/^Kestrova GUI running: //p' " +
      Q(out) +
      "); base=${url%%/?t=*}; tok=${url##*t=}; curl -s -H \"Authorization: Bearer $tok\" "
      "\"$base/licenses.txt\" > " +
      Q(notices) + "; kill $pid; wait $pid 2>/dev/null";
  RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  const std::string text = ReadFile(notices);
  ASSERT_TRUE(text.starts_with("Third-party software notices for kestrova-gui (the tray app)\n"))
      << text.substr(0, 200);
  const std::vector<std::string> linked = lib::testing::LinkedDebianPackages(kBin);
  ASSERT_FALSE(linked.empty());
  for (const std::string& pkg : linked) {
    EXPECT_NE(text.find("; Debian package " + pkg + ")\n"), std::string::npos) << pkg;
  }
  // Their licence texts come with them.
  EXPECT_NE(text.find("GNU Lesser General Public License"), std::string::npos);
}

TEST(GuiEntryTest, StartPrintsTheAddressAndLogsItWithoutTheToken) {
  TempDir home;
  Started s = StartAndAsk(home.Path());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      s.out, m,
      std::regex("^Kestrova GUI running: http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{64})\n"
                 "Quit from the tray menu, the app menu, or with Ctrl-C\\.\n$")))
      << s.out;
  const std::string port = m[1], token = m[2];
  EXPECT_EQ(s.status_code, "200");
  fs::path log = home.Path() / "Library" / "Logs" / "Kestrova" / "gui.log";
  ASSERT_TRUE(fs::exists(log));
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("kestrova-gui: local server listening on 127.0.0.1:" + port),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kestrova-gui: started version="), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(s.err.find(token), std::string::npos) << "the token reached standard error";
  EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(GuiEntryTest, UnwritableLogFolderStillServes) {
  TempDir home;
  // A file where the log folder's parent should be: the folder cannot be made.
  fs::create_directories(home.Path() / "Library");
  lib::testing::WriteFile(home.Path() / "Library" / "Logs", "not a folder");
  Started s = StartAndAsk(home.Path());
  EXPECT_NE(s.err.find("kestrova-gui: diagnostics will not be written to a file: "),
            std::string::npos)
      << s.err;
  EXPECT_NE(s.err.find("kestrova-gui: local server listening on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(s.status_code, "200");
}

// Signed in and synced against the fake platform, the log still never holds
// the page token.
TEST(GuiEntryTest, SignInAndSyncKeepTheTokenOutOfTheLog) {
  TempDir home;
  auto pf = test::platform::FakePlatform::Start(home.Path() / "platform");
  ASSERT_TRUE(pf.has_value()) << pf.error().Message();
  std::string key(32, '\x07');
  lib::testing::WriteFile(home.Path() / "master.key", key);
  std::string env = "env -u KESTROVA_PRODUCT HOME=" + Q(home.Path()) +
                    " KESTROVA_MASTER_KEY_FILE=" + Q(home.Path() / "master.key");
  for (const auto& [k, v] : (*pf)->Environment()) env += " " + k + "='" + v + "'";
  const fs::path out = home.Path() / "out", err = home.Path() / "err", jar = home.Path() / "jar";
  std::string script =
      "(exec " + env + " " + kBin + " -no-window >" + Q(out) + " 2>" + Q(err) +
      ") & pid=$!; for i in $(seq 200); do grep -q 'GUI running' " + Q(out) +
      " 2>/dev/null && break; sleep 0.05; done; url=$(sed -n 's/^Kestrova GUI running: //p' " +
      Q(out) + "); base=${url%%/?t=*}; tok=${url##*t=}; ca=" + Q((*pf)->CAFile()) +
      "; a=$(curl -s -X POST -H \"Authorization: Bearer $tok\" \"$base/api/auth/login\" | sed "
      "-n 's/.*\"auth_url\":\"\\([^\"]*\\)\".*/\\1/p' | sed 's/\\\\u0026/\\&/g'); "
      "for i in $(seq 10); do case \"$a\" in http://127.0.0.1:*) break;; esac; a=$(curl -s "
      "--cacert \"$ca\" -b " +
      Q(jar) + " -c " + Q(jar) +
      " -o /dev/null -w '%{redirect_url}' \"$a\"); done; curl -s -o /dev/null \"$a\"; for i in "
      "$(seq 200); do curl -s -H \"Authorization: Bearer $tok\" \"$base/api/status\" | grep -q "
      "'\"LastSyncMsg\":\"Synced' && break; sleep 0.1; done; curl -s -H \"Authorization: Bearer "
      "$tok\" \"$base/api/status\"; kill $pid; wait $pid 2>/dev/null";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  EXPECT_NE(run.out.find("\"Authenticated\":true"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"LastSyncMsg\":\"Synced "), std::string::npos) << run.out;
  std::smatch m;
  const std::string printed = ReadFile(out);
  ASSERT_TRUE(std::regex_search(printed, m, std::regex("t=([0-9a-f]{64})"))) << printed;
  const std::string token = m[1];
  std::string text = ReadFile(home.Path() / "Library" / "Logs" / "Kestrova" / "gui.log");
  EXPECT_NE(text.find("kestrova-gui: local server listening on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(ReadFile(err).find(token), std::string::npos);
}

// A second start hands over to the first and ends with its address.
TEST(GuiEntryTest, SecondStartPrintsTheRunningAddress) {
  TempDir home;
  const fs::path out = home.Path() / "out", out2 = home.Path() / "out2";
  std::string script = "(exec " + Env(home.Path()) + kBin + " -no-window >" + Q(out) +
                       " 2>/dev/null) & pid=$!; " +
                       "for i in $(seq 200); do grep -q 'GUI running' " + Q(out) +
                       " 2>/dev/null && break; sleep 0.05; done; " + Env(home.Path()) + kBin +
                       " >" + Q(out2) + " 2>/dev/null; echo $?; kill $pid; wait $pid 2>/dev/null";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  EXPECT_EQ(run.out, "0\n");
  std::smatch m;
  const std::string first = ReadFile(out);
  ASSERT_TRUE(std::regex_search(first, m, std::regex("running: (\\S+)\n"))) << first;
  EXPECT_EQ(ReadFile(out2), "Kestrova GUI is already running: " + m[1].str() + "\n");
}

TEST(GuiEntryTest, RunningInstanceThatNeverAnswersEndsTheSecondStart) {
  TempDir home;
  fs::create_directories(home.Path() / ".kestrova");
  const fs::path sock = home.Path() / ".kestrova" / "gui.sock", err = home.Path() / "err";
  // A listener whose backlog takes the connection but which never reads it.
  std::string script =
      "(exec python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); "
      "s.bind(sys.argv[1]); s.listen(4); time.sleep(30)' " +
      Q(sock) + ") & pid=$!; for i in $(seq 100); do [ -S " + Q(sock) +
      " ] && break; sleep 0.05; done; " + Env(home.Path()) + kBin + " -no-window 2>" + Q(err) +
      "; echo $?; kill $pid";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  EXPECT_TRUE(run.out.starts_with("1\n")) << run.out;
  EXPECT_NE(ReadFile(err).find("kestrova-gui: kestrova-gui is already running but did not "
                               "respond: read reply: i/o timeout\n"),
            std::string::npos)
      << ReadFile(err);
}

// Another client than the companion itself speaks to the running companion's
// socket: socat with the line protocol's commands, and one that says nothing.
TEST(GuiEntryTest, RunningCompanionAnswersOnItsSocket) {
  TempDir home;
  const fs::path out = home.Path() / "out", sock = home.Path() / ".kestrova" / "gui.sock";
  std::string script =
      "(exec " + Env(home.Path()) + kBin + " -no-window >" + Q(out) +
      " 2>/dev/null) & pid=$!; for i in $(seq 200); do grep -q 'GUI running' " + Q(out) +
      " 2>/dev/null && break; sleep 0.05; done; echo \"mode $(stat -c %a " + Q(sock) +
      ")\"; echo \"show $(printf 'show\\r\\n' | socat -t 3 - UNIX-CONNECT:" + Q(sock) +
      ")\"; echo \"ping $(printf 'ping' | socat -t 3 - UNIX-CONNECT:" + Q(sock) +
      ")\"; s=$(date +%s%N); n=$(timeout 10 socat -u UNIX-CONNECT:" + Q(sock) +
      " - | wc -c); echo \"silent $n $(( ($(date +%s%N) - s) / 1000000 ))\"; kill $pid; wait "
      "$pid 2>/dev/null";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  std::smatch m;
  const std::string first = ReadFile(out);
  ASSERT_TRUE(std::regex_search(first, m, std::regex("running: (\\S+)\n"))) << first;
  const std::string url = m[1];
  ASSERT_TRUE(std::regex_search(
      run.out, m, std::regex("^mode 600\nshow (\\S*)\nping (\\S*)\nsilent ([0-9]+) ([0-9]+)\n$")))
      << run.out;
  EXPECT_EQ(m[1].str(), url);
  EXPECT_EQ(m[2].str(), url);
  EXPECT_EQ(m[3].str(), "0") << "a client that said nothing got a reply";
  // Closed at the 2 s deadline, not at once and not only by socat's end.
  const int ms = std::stoi(m[4].str());
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 8000);
}

// Two starts at once on a socket file that a dead instance left: one takes
// it over and serves, the other hands over to it, in every round.
TEST(GuiEntryTest, TwoStartsRacingOnAStaleSocketTakeItOverOnce) {
  TempDir home;
  fs::create_directories(home.Path() / ".kestrova");
  const fs::path dir = home.Path();
  const std::string sock = Q(dir / ".kestrova" / "gui.sock");
  const std::string start = "(exec " + Env(dir) + kBin + " -no-window >" + Q(dir) + "/out.$r.";
  std::string script =
      "for r in $(seq 20); do rm -f " + sock +
      "; python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + sock +
      "; [ -S " + sock + " ] || echo \"round $r: no stale socket\"; " + start +
      "a 2>/dev/null) & a=$!; " + start +
      "b 2>/dev/null) & b=$!; for i in $(seq 400); do fin=0; for p in a b; do eval pid=\\$$p; "
      "if grep -q 'GUI running' " +
      Q(dir) +
      "/out.$r.$p 2>/dev/null || ! kill -0 $pid 2>/dev/null; then fin=$((fin+1)); "
      "fi; done; [ $fin = 2 ] && break; sleep 0.05; done; line=\"round $r\"; for p in a b; do "
      "eval pid=\\$$p; if kill -0 $pid 2>/dev/null; then line=\"$line live\"; else wait $pid; "
      "line=\"$line exit$?\"; fi; done; echo \"$line $(stat -c %a " +
      sock +
      ")\"; kill $a $b 2>/dev/null; wait $a $b "
      "2>/dev/null; done";
  auto run = RunCommand("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  std::istringstream lines(run.out);
  std::string line;
  int rounds = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("round ([0-9]+) (\\S+) (\\S+) (\\S+)")))
        << run.out;
    const std::string r = m[1];
    ++rounds;
    const bool a_live = m[2] == "live", b_live = m[3] == "live";
    ASSERT_NE(a_live, b_live) << line << ": exactly one must listen";
    EXPECT_EQ(a_live ? m[3].str() : m[2].str(), "exit0") << line;
    EXPECT_EQ(m[4].str(), "600") << line << ": the socket that replaced the stale one";
    const std::string winner = ReadFile(dir / ("out." + r + (a_live ? ".a" : ".b")));
    const std::string loser = ReadFile(dir / ("out." + r + (a_live ? ".b" : ".a")));
    std::smatch w;
    ASSERT_TRUE(std::regex_search(winner, w, std::regex("^Kestrova GUI running: (\\S+)\n")))
        << line << ": " << winner;
    EXPECT_EQ(loser, "Kestrova GUI is already running: " + w[1].str() + "\n") << line;
  }
  EXPECT_EQ(rounds, 20) << run.out;
}

}  // namespace
}  // namespace kestrova
