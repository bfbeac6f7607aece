// The egress hosts of a Claude Desktop session, and the CONNECT proxy inside
// a private network namespace (scripts/netns-run) between curl and a real
// TLS server, openssl s_server.
#include "cli/desktopcommon/egress_proxy.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/net/http_server.h"
#include "lib/net/test_child.h"
#include "lib/net/test_hostile.h"
#include "lib/proc/run.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli::desktopcommon {
namespace {

using lib::base::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a token in three dot-separated parts with the organisation in the middle one. The name is
// pasted into the JSON unescaped, so callers must pass one without quotes or backslashes.
std::string TokenFor(std::string_view org) {
  std::string payload = R"({"organization_name":")" + std::string(org) + R"("})";
  return "e30." + lib::base::Base64Encode(payload, lib::base::kBase64RawURL) + ".sig";
}

// Gives each value a spelling the host reader has to undo: mixed case, a trailing dot, ports other
// than 443, an IPv6 literal in brackets, and an MCP domain with blanks and dots at both ends. The
// refusal cases start from this same configuration and spoil one field, so it must stay acceptable
// as a whole.
config::Config PlatformConfig() {
  config::Config cfg;
  cfg.Platform.APIURL = "https://App.Example.COM./api";
  cfg.Platform.PolicyURL = "https://policy.example.com:8443/v1";
  cfg.Auth.KeycloakRealmURL = "https://[fd00::1]:9443/realms/k";
  cfg.Platform.MCPDomain = " .mcp.Example.com. ";
  return cfg;
}

// The listener reads a head only as every other reader of the same bytes
// would: lines end in CR LF, the request line is three words with no
// control character, and header names are tokens.
TEST(ProxyRequestHead, ReadOnlyWhenEveryReaderAgrees) {
  // A case without a wanted head is one the parser must refuse outright; a partly filled head
  // would fail it.
  struct Case {
    std::string name, head;
    std::optional<ProxyRequestHead> want;
  };
  // The string with the NUL is built with an explicit length, since a plain literal would end at
  // that byte and test a different input. The length counts 7 for the method, 1 blank, 6 for the
  // target with its NUL, 1 blank, 8 for the version and 4 for the two line ends, 27 in all. Change
  // it together with the text.
  const std::vector<Case> cases = {
      {"connect",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\nproxy-AUTHORIZATION:  Basic x \r\n\r\n",
       ProxyRequestHead{
           .method = "CONNECT", .target = "a.example:443", .proxy_authorization = "Basic x"}},
      {"no headers", "GET /v1/models HTTP/1.1\r\n\r\n",
       ProxyRequestHead{.method = "GET", .target = "/v1/models"}},
      {"the first credential counts",
       "CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: one\r\nProxy-Authorization: two\r\n\r\n",
       ProxyRequestHead{.method = "CONNECT", .target = "a:443", .proxy_authorization = "one"}},
      {"bare CR in the request line", "CONNECT a\rb:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"bare LF in the request line", "CONNECT a:443\nX HTTP/1.1\r\n\r\n", std::nullopt},
      {"bare LF ends a header", "CONNECT a:443 HTTP/1.1\r\nHost: a\nProxy-Authorization: x\r\n\r\n",
       std::nullopt},
      {"bare CR in a header value", "CONNECT a:443 HTTP/1.1\r\nHost: a\rb\r\n\r\n", std::nullopt},
      {"control character in the method", "CON\x01NECT a:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"tab in the request line", "CONNECT\ta:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"NUL in the target", std::string("CONNECT a\0:443 HTTP/1.1\r\n\r\n", 27), std::nullopt},
      {"control character in a header name", "CONNECT a:443 HTTP/1.1\r\nX\x7f: 1\r\n\r\n",
       std::nullopt},
      {"blank in a header name", "CONNECT a:443 HTTP/1.1\r\nProxy-Authorization : x\r\n\r\n",
       std::nullopt},
      {"header line without a colon", "CONNECT a:443 HTTP/1.1\r\nnot a header\r\n\r\n",
       std::nullopt},
      {"two blanks", "CONNECT  a:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"four words", "CONNECT a:443 HTTP/1.1 x\r\n\r\n", std::nullopt},
      {"no version", "CONNECT a:443 \r\n\r\n", std::nullopt},
      {"no line end", "CONNECT a:443 HTTP/1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxyRequestHead> got = ParseProxyRequestHead(c.head);
    // Stops the test when one side has a head and the other has none, so both optionals can be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->method, c.want->method);
    EXPECT_EQ(got->target, c.want->target);
    EXPECT_EQ(got->proxy_authorization, c.want->proxy_authorization);
  }
  // What follows the blank line is not the head's.
  EXPECT_TRUE(ParseProxyRequestHead("CONNECT a:443 HTTP/1.1\r\n\r\n\x01\rbody\n").has_value());
}

// The body after a head is read as its server would read it, or left
// whole to that server when this listener cannot be sure.
TEST(BodyFraming, FromTheHead) {
  using K = BodyFraming::Kind;
  // The headers are the part that varies; the loop puts them between a fixed request line with a
  // Host header and the blank line.
  struct Case {
    std::string headers;
    K kind;
    uint64_t length;
  };
  // Repeated lengths are accepted when they agree, as 7 and 7 do, and make the framing unknown
  // when they differ, as 7 and 8 do. The long run of nines does not fit in uint64_t, so it must
  // come out as unknown and not as a wrapped or clipped number.
  const std::vector<Case> cases = {
      {"", K::kNone, 0},
      {"Content-Length: 12\r\n", K::kLength, 12},
      {"content-length:  7 \r\nContent-Length: 7\r\n", K::kLength, 7},
      {"Transfer-Encoding: Chunked\r\n", K::kChunked, 0},
      {"Content-Length: 7\r\nContent-Length: 8\r\n", K::kUnknown, 0},
      {"Content-Length: +7\r\n", K::kUnknown, 0},
      {"Content-Length: 99999999999999999999999\r\n", K::kUnknown, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", K::kUnknown, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", K::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // The length of 5 stands after the blank line and so belongs to the body. In the case with no
    // extra headers a reader that ran past the blank line would report a length of 5 instead of no
    // body.
    BodyFraming got = BodyFramingOf("POST /v1/messages HTTP/1.1\r\nHost: x\r\n" + c.headers +
                                    "\r\nContent-Length: 5\r\n");
    EXPECT_EQ(got.kind, c.kind);
    // Checked for the other kinds as well, where it has to stay 0: a refused header must not leave
    // behind a number it had already read.
    EXPECT_EQ(got.length, c.length);
  }
}

// The port is a number a dial reads the same way, or the target is refused:
// a letter in it would otherwise survive into the allow set's spelling.
TEST(NormalizeConnectTarget, PortIsANumberFrom1To65535) {
  // A leading zero is dropped, so "a:0443" and "a:443" meet in one spelling and match the same
  // entry of the allow set. The two ends of the range, 1 and 65535, are paired with their refused
  // neighbours, 0 and 65536.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Acme.MCP.Test.:443", "acme.mcp.test:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"a:0443", "a:443"},
      {"a:65535", "a:65535"},
      {"a:1", "a:1"},
      {"acme.mcp.te)[st:44C", std::nullopt},
      {"a:44C", std::nullopt},
      {"a:0", std::nullopt},
      {"a:65536", std::nullopt},
      {"a:+443", std::nullopt},
      {"a: 443", std::nullopt},
      {"a:", std::nullopt},
      {"a:4430000", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(NormalizeConnectTarget(target), want) << target;
  }
}

// What the server behind the front answers at /ok.
lib::net::Handler AnswersOk() {
  return lib::net::Reply([](const lib::net::ServerRequest&) {
    return lib::net::Response{.status = 200, .body = "ok"};
  });
}

// The child half of the descriptor-limit test: the front and the server
// behind it under a limit of 64 descriptors, the front's connection cap
// named by the parent, what they log on stdout.
TEST(FrontChildProcess, Serve) {
  // The variable is what tells the child from an ordinary run of the whole suite. Without the skip
  // an ordinary run would lower its own descriptor limit and then wait here for ever.
  const char* cap = std::getenv("KV_FRONT_SERVE_CHILD");
  if (cap == nullptr) GTEST_SKIP() << "run by DescriptorExhaustionNeverSpins";
  // Set before the front exists, because a cap of 0 is worked out from the limit in force: a
  // quarter of 64 is 16 connections, which at two descriptors each take 32 and leave room for the
  // server behind, whose sockets count against the same process.
  rlimit lim{.rlim_cur = 64, .rlim_max = 64};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  // Sends stderr where stdout goes, so the parent finds messages from either in one output.
  dup2(1, 2);
  // Each line is flushed at once, since stdout is block buffered when it is not a terminal and the
  // parent waits for a log line while this process keeps running.
  lib::base::SetLogOutput([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  lib::net::Server inner({.handler_threads = 2});
  inner.Handle("GET", "/ok", AnswersOk());
  ASSERT_TRUE(inner.Start());
  ConnectFront front({.inner_port = inner.Port(),
                      .proxy_token = "t",
                      .allow = {"x.example:443"},
                      .max_connections = std::strtoul(cap, nullptr, 10)});
  ASSERT_TRUE(front.Listen("127.0.0.1", 0));
  // The parent waits for " ready" and then scans the number after "port ", so the wording and the
  // order of this line are a contract between the two tests. The flush matters as much, for the
  // process does not exit and would leave the line in its buffer.
  std::printf("port %d ready\n", front.Port());
  std::fflush(stdout);
  while (true) pause();
}

// Clients whose bodies never come, more than the descriptors allow: the
// front does not spin on accept, and serves again once they leave.
TEST(ConnectFrontTest, DescriptorExhaustionNeverSpins) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* cap;
    // Whether the child is expected to hit its descriptor limit. It does not under the default cap
    // of 16 connections, and does under a cap of 1000, which 64 descriptors cannot reach.
    bool runs_out;
  } cases[] = {{"the default cap", "0", false}, {"no cap below the limit", "1000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runs_out && lib::net::kSanitizersNeedDescriptors) {
      std::printf("%s: not run under the sanitizers\n", c.name);
      continue;
    }
    // Set just before the spawn so that the child inherits it, and removed right after. Left in
    // place, it would make the serving test run for real if this process came to it later, in a
    // shuffled or repeated run.
    setenv("KV_FRONT_SERVE_CHILD", c.cap, 1);
    lib::net::TestChild child({"/proc/self/exe", "--gtest_filter=FrontChildProcess.Serve"});
    unsetenv("KV_FRONT_SERVE_CHILD");
    ASSERT_TRUE(child.Spawned());
    ASSERT_TRUE(child.ReadUntil(" ready")) << child.Output();
    int port = 0;
    // Having seen " ready", the test knows the number in front of it has arrived whole, so the
    // scan cannot pick up a port cut short.
    ASSERT_EQ(std::sscanf(child.Output().c_str() + child.Output().find("port "), "port %d", &port),
              1);
    lib::net::Fds held;
    // A hundred clients are more than 64 descriptors can serve. Each one announces a body of 100
    // bytes and sends none of it, which keeps its request unfinished and its connection occupied.
    // The kernel completes a connect from the listen backlog, so connecting can succeed for
    // clients the front has not accepted.
    for (int i = 0; i < 100; ++i) {
      int fd = lib::net::HostileConnect(port);
      ASSERT_GE(fd, 0);
      held.fds.push_back(fd);
      ASSERT_TRUE(
          lib::net::SendAll(fd, "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    }
    if (c.runs_out) {
      // Proves the shortage really came about before the processor time is measured; otherwise a
      // quiet front would pass without having been tested.
      ASSERT_TRUE(child.ReadUntil("Too many open files")) << child.Output();
    }
    // The first waits of 5, 10, 20, 40, 80 and 160 ms add up to 315 ms, so by the end of this
    // sleep the retries are already far apart.
    std::this_thread::sleep_for(500ms);  // past the first back-offs
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    long before = lib::net::ProcessCpuTicks(child.Pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(2s);
    // At 100 ticks a second the window of two seconds holds 200 ticks for one core, and the bound
    // below is 100 * 2 / 10 = 20. A loop that retried accept without waiting would use close to
    // the full 200.
    long used = lib::net::ProcessCpuTicks(child.Pid()) - before;
    // Under a tenth of one core over the window.
    EXPECT_LT(used, ticks_per_second * 2 / 10) << used << " ticks";
    for (int fd : held.fds) close(fd);
    // Emptied once the descriptors are closed, because the next connect may be given one of the
    // same numbers and the list would then name it twice.
    held.fds.clear();
    int fd = lib::net::HostileConnect(port);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_TRUE(lib::net::SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The request asks for the connection to be closed, which gives this read an end to wait for.
    // The generous limit covers a back-off that has grown to a second and the time the front needs
    // to notice that the clients have left.
    lib::net::Ending end = lib::net::ReadToEnd(fd, 30s);
    EXPECT_TRUE(end.bytes.starts_with("HTTP/1.1 200 OK")) << end.bytes;
  }
}

// At its cap the front takes no new client: one waits in the backlog and
// is served as soon as one of those before it goes.
TEST(ConnectFrontTest, OpenConnectionsAreCapped) {
  using namespace std::chrono_literals;
  lib::net::Server inner;
  inner.Handle("POST", "/ok", AnswersOk());
  inner.Handle("GET", "/ok", AnswersOk());
  ASSERT_TRUE(inner.Start());
  ConnectFront front({.inner_port = inner.Port(),
                      .proxy_token = "t",
                      .allow = {"x.example:443"},
                      .max_connections = 2});
  ASSERT_TRUE(front.Listen("127.0.0.1", 0));
  lib::net::Fds held;
  // Waiting for the answer on each connection shows that the front has accepted it. Without that
  // the third client could arrive while a place was still free, and the test would prove nothing
  // about the cap.
  for (int i = 0; i < 2; ++i) {
    int fd = lib::net::HostileConnect(front.Port());
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    // Answered through the front, then kept open.
    ASSERT_TRUE(lib::net::SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(lib::net::ReadUntilText(fd, "\r\n\r\nok", 30s));
  }
  // Connecting and sending both succeed although the front has not accepted: the kernel holds the
  // connection in the backlog and keeps the request bytes until someone reads them.
  int late = lib::net::HostileConnect(front.Port());
  ASSERT_GE(late, 0);
  held.fds.push_back(late);
  ASSERT_TRUE(lib::net::SendAll(late, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Not taken while the two stay.
  lib::net::Ending early = lib::net::ReadToEnd(late, 500ms);
  // Still open and without a byte means waiting. A front that turned clients away at its cap would
  // show up here as a closed connection or as an error answer.
  EXPECT_FALSE(early.closed);
  EXPECT_EQ(early.bytes, "");
  // Frees one of the two places. The entry is erased as well so that the list does not keep a
  // closed descriptor.
  close(held.fds[0]);
  held.fds.erase(held.fds.begin());
  lib::net::Ending end = lib::net::ReadToEnd(late, 30s);
  EXPECT_TRUE(end.bytes.starts_with("HTTP/1.1 200 OK")) << end.bytes;
}

TEST(EgressHosts, FromThePlatformURLsAndTheOrganisation) {
  config::Config cfg = PlatformConfig();
  ASSERT_OK_AND_ASSIGN(std::vector<std::string> hosts,
                       ClaudeDesktopMCPEgressHosts(&cfg, TokenFor("Acme")));
  // The ports 8443 and 9443 of the configured URLs are gone and the IPv6 address has lost its
  // brackets: this list holds bare hosts in sorted order. "Acme" from the token and the trimmed
  // MCP domain make up the first one.
  EXPECT_THAT(hosts, ElementsAre("acme.mcp.example.com", "app.example.com", "fd00::1",
                                 "policy.example.com"));
  // The port becomes 443 for each host, whatever its URL said. The brackets come back for the IPv6
  // address, since its last group could not be told from the port without them.
  EXPECT_EQ(EgressAllowSet(hosts),
            (std::set<std::string>{"acme.mcp.example.com:443", "app.example.com:443",
                                   "[fd00::1]:443", "policy.example.com:443"}));
}

TEST(EgressHosts, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string token;
    std::string error;
  };
  // The expected messages quote the value as it was configured, not as trimmed. For the domain
  // ".." trimming leaves nothing, and the message still shows the two dots.
  const Case cases[] = {
      {"empty policy URL", [](config::Config& c) { c.Platform.PolicyURL = ""; }, TokenFor("acme"),
       "parse policy URL for Claude Desktop MCP egress: \"\""},
      {"API URL without a host", [](config::Config& c) { c.Platform.APIURL = "https:///api"; },
       TokenFor("acme"), "parse API URL for Claude Desktop MCP egress: \"https:///api\""},
      {"MCP domain with a port",
       [](config::Config& c) { c.Platform.MCPDomain = "mcp.example.com:443"; }, TokenFor("acme"),
       "invalid MCP domain for Claude Desktop egress: \"mcp.example.com:443\""},
      {"MCP domain with a path", [](config::Config& c) { c.Platform.MCPDomain = "mcp.example/x"; },
       TokenFor("acme"), "invalid MCP domain for Claude Desktop egress: \"mcp.example/x\""},
      {"MCP domain with a user", [](config::Config& c) { c.Platform.MCPDomain = "u@mcp.example"; },
       TokenFor("acme"), "invalid MCP domain for Claude Desktop egress: \"u@mcp.example\""},
      {"MCP domain of dots only", [](config::Config& c) { c.Platform.MCPDomain = ".."; },
       TokenFor("acme"), "invalid MCP domain for Claude Desktop egress: \"..\""},
      {"no organisation", [](config::Config&) {}, "not-a-jwt",
       "resolve Tool Router host for Claude Desktop MCP egress: malformed JWT"},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each case, so that one case's damage does not carry over into the
    // next.
    config::Config cfg = PlatformConfig();
    c.change(cfg);
    Result<std::vector<std::string>> got = ClaudeDesktopMCPEgressHosts(&cfg, c.token);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // A missing configuration is reported as an error before anything is read from it, even with a
  // token that would do.
  Result<std::vector<std::string>> none = ClaudeDesktopMCPEgressHosts(nullptr, TokenFor("acme"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "platform configuration is required for Claude Desktop MCP egress");
}

// The script's output: "== name" lines, each followed by its case's lines.
std::map<std::string, std::vector<std::string>> Cases(const std::string& out) {
  std::map<std::string, std::vector<std::string>> cases;
  // Null until the first "== " line, so whatever is printed before it is dropped.
  std::vector<std::string>* current = nullptr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      // "== tls" yields the key "tls". Indexing creates the entry, so a case that printed nothing
      // is present with no lines, and a name that comes up twice collects the lines of both.
      current = &cases[line.substr(3)];
    } else if (current && !line.empty()) {
      current->push_back(line);
    }
  }
  return cases;
}

// Gives each line its newline back, which lets a check for "\ntext\n" match a whole line and not
// just a part of one. Such a check cannot match the first line, as nothing precedes it.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(NetnsEgressTest, TunnelsAndRefusalsThroughTheShim) {
  lib::testing::TempDir dir;
  lib::testing::WriteFile(dir.Path() / "hosts",
                          "127.0.0.1 localhost\n"
                          "192.0.2.10 acme.mcp.test\n"
                          "127.0.0.5 closed.mcp.test\n"
                          "127.0.0.6 echo.mcp.test\n"
                          "192.0.2.10 example.com\n");
  const std::string src = KESTROVA_SOURCE_DIR;
  // The first argument is the program's own name. What follows "--" is the command to run inside
  // the namespace: the shell, its script, the temporary directory and the helper program.
  lib::proc::Command cmd{.path = src + "/scripts/netns-run",
                         .args = {"netns-run", "--hosts", (dir.Path() / "hosts").string(), "--",
                                  "sh", src + "/cli/desktopcommon/testdata/netns_egress.sh",
                                  dir.Path().string(), KESTROVA_EGRESS_PROXY_TEST_HELPER},
                         .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
  // Bounds the whole script, so that a tunnel that hangs ends as a failed run after two minutes
  // instead of stalling the suite.
  auto [ctx, cancel] =
      lib::base::WithTimeout(lib::base::Context::Background(), std::chrono::seconds(120));
  ASSERT_OK_AND_ASSIGN(lib::proc::RunResult r, lib::proc::Run(ctx, cmd));
  cancel();
  ASSERT_TRUE(r.state.Success()) << r.state.String() << "\n" << r.out.data << r.err.data;
  // Not const, because the lookups below use the indexing operator. A case missing from the output
  // reads as an empty list and fails its own check.
  auto cases = Cases(r.out.data);

  // Through the tunnel, TLS is between curl and the server alone.
  EXPECT_THAT(cases["tls"], ElementsAre("connect 200 status 200", "page")) << r.out.data;
  // An untrusted certificate has to be noticed by curl itself, which shows that the tunnel carries
  // the server's certificate through to the client.
  EXPECT_THAT(Joined(cases["tls-untrusted"]), HasSubstr("certificate")) << r.out.data;
  EXPECT_THAT(cases["tunnel-407"], ElementsAre("connect 407")) << r.out.data;

  const std::string challenge = "Proxy-Authenticate: Basic realm=\"kestrova-mcp\"";
  // Missing credentials and a wrong user must get the same status, challenge and body.
  for (const char* name : {"no-credentials", "other-user"}) {
    std::string got = Joined(cases[name]);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 407 ")) << name << "\n" << got;
    EXPECT_THAT(got, HasSubstr(challenge)) << name;
    EXPECT_THAT(got, HasSubstr("\nproxy authentication required\n")) << name;
  }
  // These requests are refused by the allow set, all with the same answer. Only one trailing dot
  // is dropped when a target is normalised, so a host written with two keeps one and matches no
  // entry.
  for (const char* name : {"port-80", "two-dots", "other-host"}) {
    std::string got = Joined(cases[name]);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 403 ")) << name << "\n" << got;
    EXPECT_THAT(got, HasSubstr("\nproxy destination unavailable\n")) << name;
  }
  // A destination that is allowed but cannot be reached is told apart from a forbidden one: 502
  // here, 403 above.
  std::string refused = Joined(cases["nothing-listening"]);
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 502 ")) << refused;
  EXPECT_THAT(refused, HasSubstr("\nproxy upstream unavailable\n")) << refused;

  // Everything but CONNECT reaches the shim's own handler, token test first.
  EXPECT_THAT(cases["relay"], ElementsAre("401", "200")) << r.out.data;

  // Upper case and one trailing dot match; the tunnel outlives the server.
  EXPECT_THAT(cases["tunnel"], ElementsAre("established 1", "shutdown 1", "after-shutdown ping",
                                           "new-connection refused"))
      << r.out.data << r.err.data;
}

}  // namespace
}  // namespace kestrova::cli::desktopcommon
