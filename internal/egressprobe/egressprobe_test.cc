// The egress probe over a fake resolver and dialer, the system's resolver
// and TLS dial on loopback, and the whole probe in a private network
// namespace (scripts/netns-run) against a real TLS server on a
// documentation address.
#include "internal/egressprobe/egressprobe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc/process.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::egressprobe {
namespace {

using ::testing::HasSubstr;

// The probe over a fake resolver and dialer.
class ProbeTest : public ::testing::Test {
 protected:
  // Each call builds a fresh Prober, but dns_, open_ and dialled_ belong to the fixture, so a test
  // can change them between runs, and dialled_ keeps growing until it is cleared.
  egressprobe::Result Run(const std::string& gateway, bool control) {
    egressprobe::Prober p{
        .Resolve = [this](const lib::base::Context&,
                          const std::string& host) -> lib::base::Result<std::vector<std::string>> {
          // A host missing from dns_ fails with a plain error, while one with an empty list fails
          // with kErrResolveTimeout among its causes. OutcomesAndStatus expects kResolveBlocked
          // for the first and kConnectFailed for the second.
          auto it = dns_.find(host);
          if (it == dns_.end()) return lib::base::Fail(host + ": no such host");
          if (it->second.empty())
            return lib::base::Fail(lib::base::Error::WithCauses("lookup: i/o timeout",
                                                                {egressprobe::kErrResolveTimeout}));
          return it->second;
        },
        .DialTLS = [this](const lib::base::Context&, const std::string& addr,
                          const std::string& name) -> lib::base::Status {
          // The lock guards the append to dialled_ should dials overlap; dns_ and open_ are only
          // read during a run.
          std::lock_guard l(mu_);
          // Recorded before the look in open_, so refused dials are listed too.
          dialled_.push_back(addr + " " + name);
          if (open_.contains(addr)) return lib::base::Ok();
          return lib::base::Fail("dial tcp " + addr + ": connection refused");
        }};
    return p.Run(lib::base::Context::Background(), gateway, control);
  }
  std::map<std::string, std::vector<std::string>> dns_;
  // Whole dial strings, host and port, compared exactly with what the prober passes to DialTLS.
  std::set<std::string> open_;
  std::mutex mu_;
  std::vector<std::string> dialled_;
};

// The runs build on each other: each step changes the answers the step before left behind.
TEST_F(ProbeTest, OutcomesAndStatus) {
  dns_["api.anthropic.com"] = {"0.0.0.0", "::"};
  dns_["api.openai.com"] = {};  // times out
  egressprobe::Result r = Run("", false);
  EXPECT_EQ(r.Providers[0].Outcome, Outcome::kResolveBlocked);
  EXPECT_EQ(r.Providers[0].Err, "resolved only to sinkhole addresses");
  EXPECT_EQ(r.Providers[0].Addrs, (std::vector<std::string>{"0.0.0.0", "::"}));
  EXPECT_EQ(r.Providers[1].Outcome, Outcome::kConnectFailed) << "a resolver time-out";
  EXPECT_EQ(r.Gateway.Err, "gateway host unknown");
  // The next run changes the second provider's answer, the gateway and the control flag together,
  // so the two runs do not show which one alone turns kInconclusive into kBlocked.
  EXPECT_EQ(r.Status, egressprobe::Status::kInconclusive);

  dns_.erase("api.openai.com");  // no such host
  dns_["gw.test"] = {"10.0.0.9"};
  open_ = {"10.0.0.9:443"};
  r = Run("gw.test", true);
  EXPECT_EQ(r.Providers[1].Outcome, Outcome::kResolveBlocked);
  EXPECT_THAT(r.Providers[1].Err, HasSubstr("resolve: "));
  EXPECT_EQ(r.Status, egressprobe::Status::kBlocked);

  // Past the loopback answer to the public one, IPv6 in brackets.
  dns_["api.anthropic.com"] = {"127.0.0.1", "2001:db8::1"};
  open_.insert("[2001:db8::1]:443");
  // Drops the earlier runs' dials, so that the check below can only match a dial of this run.
  dialled_.clear();
  r = Run("gw.test", true);
  EXPECT_THAT(dialled_, ::testing::Contains("[2001:db8::1]:443 api.anthropic.com"));
  EXPECT_EQ(r.Status, egressprobe::Status::kPresentNotBlocked);
  EXPECT_EQ(Run("", false).Status, egressprobe::Status::kNotBlocked);
}

// The system's resolver and TLS dial, on loopback only.
TEST(SystemProbeTest, ResolveAndDialLoopback) {
  ASSERT_OK_AND_ASSIGN(auto addrs,
                       egressprobe::SystemResolve(lib::base::Context::Background(), "localhost"));
  // Contains, not equality, because localhost may also resolve to ::1.
  EXPECT_THAT(addrs, ::testing::Contains("127.0.0.1"));

  lib::testing::TempDir dir;
  // The certificate is self-signed, so the same file serves as the server's certificate and,
  // through SSL_CERT_FILE below, as the CA that vouches for it.
  auto cert = lib::testing::RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=probe.test -addext subjectAltName=DNS:probe.test -keyout " +
      (dir.Path() / "key.pem").string() + " -out " + (dir.Path() / "cert.pem").string() +
      " 2>/dev/null");
  ASSERT_EQ(cert.status, 0);
  // Port 0 lets the kernel pick a free port; the pipe on standard output is how the test learns
  // which one.
  lib::proc::Command serve{.path = "/usr/bin/openssl",
                           .args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                    (dir.Path() / "cert.pem").string(), "-key",
                                    (dir.Path() / "key.pem").string(), "-www"},
                           .env = {"PATH=/usr/bin:/bin"},
                           .std_out = lib::proc::Stdio::Pipe()};
  ASSERT_OK_AND_ASSIGN(auto server, lib::proc::Process::Start(serve));
  // "ACCEPT 127.0.0.1:<port>" once it listens.
  std::string said;
  while (said.find('\n', said.find("ACCEPT")) == std::string::npos ||
         said.find("ACCEPT") == std::string::npos) {
    struct pollfd p {
      .fd = server->Stdout().Get(), .events = POLLIN, .revents = 0
    };
    // The 30 seconds bound each wait for output, not the whole loop.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char buf[256];
    ssize_t n = ::read(server->Stdout().Get(), buf, sizeof buf);
    // A read of 0 means the server closed its output, most likely by exiting, so no address will
    // come.
    ASSERT_GT(n, 0) << said;
    said.append(buf, n);
  }
  const size_t at = said.find("ACCEPT ") + 7;
  const std::string addr = said.substr(at, said.find('\n', at) - at);
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(20));
  // Dialled before SSL_CERT_FILE is set, so the self-signed certificate has no CA behind it.
  auto untrusted = egressprobe::SystemDialTLS(ctx, addr, "probe.test");
  lib::base::Status trusted, wrong_name;
  {
    // The variable is set for this block only. The dial before it must fail and the one inside
    // must pass in the same process, so the CA file has to be read per dial, not once.
    lib::testing::ScopedEnv ca({{"SSL_CERT_FILE", (dir.Path() / "cert.pem").string()}});
    trusted = egressprobe::SystemDialTLS(ctx, addr, "probe.test");
    wrong_name = egressprobe::SystemDialTLS(ctx, addr, "other.test");
  }
  // The server is killed and waited for before the outcomes are checked, because a failed ASSERT
  // leaves the test at once and would skip these steps.
  cancel();
  (void)server->SignalGroup(SIGKILL);
  server->Wait();
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate"));
  EXPECT_OK(trusted);
  EXPECT_FALSE(wrong_name) << "the server name is checked";
}

// A peer that takes the connection and never answers the handshake: the
// dial ends with the context's deadline.
TEST(SystemProbeTest, SilentPeerEndsAtTheDeadline) {
  // The socket listens but nothing calls accept. The kernel still completes the TCP connection
  // from the backlog, so the dial gets as far as the TLS handshake and waits there.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  // The bind asked for port 0; this call writes the port really given into a, in network byte
  // order, hence the ntohs below.
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::milliseconds(200));
  auto dialled = SystemDialTLS(ctx, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "x.test");
  cancel();
  ::close(l);
  ASSERT_FALSE(dialled);
  // The prefix shows that the time ran out in the handshake and not while connecting.
  EXPECT_EQ(dialled.error().Message(), "tls handshake: i/o timeout");
}

// Each case's lines, by the case's name.
std::map<std::string, std::vector<std::string>> Cases(const std::string& out) {
  std::map<std::string, std::vector<std::string>> cases;
  // Pointing into the map is sound because std::map does not move its values when others are
  // added. Lines before the first header are dropped while this is null.
  std::vector<std::string>* current = nullptr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      // "== trusted" gives the key "trusted". The entry is made even if no lines follow it.
      current = &cases[line.substr(3)];
    } else if (current) {
      current->push_back(line);
    }
  }
  return cases;
}

TEST(NetnsProbeTest, OutcomesAgainstARealServer) {
  lib::testing::TempDir dir;
  // One address stands for both the provider and the gateway, and the other provider gets a
  // sinkhole address.
  lib::testing::WriteFile(dir.Path() / "hosts",
                          "127.0.0.1 localhost\n"
                          "192.0.2.10 api.anthropic.com gw.kestrova.localhost\n"
                          "0.0.0.0 api.openai.com\n");
  const std::string src = KESTROVA_SOURCE_DIR;
  lib::proc::Command cmd{.path = src + "/scripts/netns-run",
                         .args = {"netns-run", "--hosts", (dir.Path() / "hosts").string(), "--",
                                  "sh", src + "/internal/egressprobe/testdata/netns_probe.sh",
                                  dir.Path().string(), KESTROVA_EGRESS_TEST_PROBE},
                         .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(90));
  ASSERT_OK_AND_ASSIGN(lib::proc::RunResult r, lib::proc::Run(ctx, cmd));
  cancel();
  ASSERT_TRUE(r.state.Success()) << r.state.String() << "\n" << r.out.data << r.err.data;
  auto cases = Cases(r.out.data);

  const std::string sinkhole =
      "provider api.openai.com resolve_blocked [0.0.0.0] resolved only to sinkhole addresses";
  // An empty error leaves a trailing space after the bracket, and an empty gateway host leaves two
  // spaces after "gateway", as the probe's printf writes them.
  EXPECT_THAT(cases["trusted"],
              ::testing::ElementsAre("status not_blocked",
                                     "provider api.anthropic.com reachable [192.0.2.10] ", sinkhole,
                                     "gateway  connect_failed [] gateway host unknown"));
  // Indexing a missing case adds an empty list, and at(0) then throws, which fails the test
  // instead of reading past the end.
  EXPECT_EQ(cases["trusted-control"].at(0), "status present_not_blocked");

  // The provider's certificate comes from a CA this machine does not trust.
  ASSERT_EQ(cases["gateway-only"].size(), 4u) << r.out.data;
  EXPECT_EQ(cases["gateway-only"][0], "status blocked");
  EXPECT_THAT(cases["gateway-only"][1],
              ::testing::StartsWith("provider api.anthropic.com connect_failed [192.0.2.10] "));
  EXPECT_THAT(cases["gateway-only"][1], HasSubstr("certificate"));
  EXPECT_EQ(cases["gateway-only"][3], "gateway gw.kestrova.localhost reachable [192.0.2.10] ");
  EXPECT_EQ(cases["no-gateway"].at(0), "status inconclusive");

  // Past the loopback answer to the documentation address.
  EXPECT_THAT(cases["seam"], ::testing::Contains("dial 192.0.2.10:443 gw.kestrova.localhost"));
  EXPECT_THAT(cases["seam"], ::testing::Not(::testing::Contains(HasSubstr("dial 127.0.0.1"))));
  // The address list holds the resolver's whole answer, including the loopback address that was
  // not dialled.
  EXPECT_THAT(
      cases["seam"],
      ::testing::Contains("gateway gw.kestrova.localhost reachable [127.0.0.1,192.0.2.10] "));
}

}  // namespace
}  // namespace kestrova::egressprobe
