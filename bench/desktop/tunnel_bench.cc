// Bytes through the egress proxy's CONNECT tunnel beside a direct
// connection: curl fetches one file of N MiB (default 256) over TLS from
// openssl s_server, once straight and once through a ConnectFront that
// allows the server (after one unmeasured warm-up fetch), and the two rates
// are printed with their ratio (tunnel over direct; 1.0 means the tunnel
// costs nothing).
//
//   build/test/bench/desktop/bench_desktop_tunnel [MiB]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/harness.h"
#include "cli/desktopcommon/egress_proxy.h"
#include "lib/base/context.h"
#include "lib/proc/process.h"
#include "lib/proc/run.h"

namespace cli = kestrova::cli;
namespace proc = kestrova::lib::proc;
namespace fs = std::filesystem;
using kestrova::lib::base::Context;

namespace {

constexpr char kProxyToken[] = "kvds_bench";

// The running s_server and the scratch folder, ended and removed on the
// way out of a failure too.
proc::Process* g_server = nullptr;
fs::path g_dir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_desktop_tunnel: %s\n", why.c_str());
  if (g_server) (void)g_server->SignalTree(SIGKILL);
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
  std::exit(1);
}

std::string Program(const char* name) {
  auto path = proc::LookPath(name);
  if (!path) Die(fmt::format("{} is not on PATH", name));
  return *path;
}

proc::RunResult RunOrDie(const std::vector<std::string>& args, const std::string& dir) {
  proc::Command cmd{
      .path = Program(args[0].c_str()), .args = args, .env = proc::Environ(), .dir = dir};
  auto r = proc::Run(Context::Background(), cmd);
  if (!r) Die(fmt::format("{}: {}", args[0], r.error().Message()));
  if (!r->state.Success()) Die(fmt::format("{}: {}: {}", args[0], r->state.String(), r->err.data));
  return std::move(*r);
}

// The port from s_server's "ACCEPT 127.0.0.1:<port>" line, read within 10 s.
int AcceptedPort(proc::Process& server) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = server.Stdout().Get(), .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (size_t at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
      size_t end = seen.find('\n', at);
      if (end != std::string::npos) return std::atoi(seen.c_str() + at + 17);
    }
  }
  Die("openssl s_server did not report its port: " + seen);
}

// Bytes per second of one fetch; the whole file must arrive.
double Fetch(const std::vector<std::string>& extra, const std::string& url, const fs::path& ca,
             uintmax_t want) {
  std::vector<std::string> args = {"curl",      "-sS",       "--fail",
                                   "--cacert",  ca.string(), "-o",
                                   "/dev/null", "-w",        "%{size_download} %{time_total}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  proc::RunResult r = RunOrDie(args, "");
  unsigned long long got = 0;
  double took = 0;
  if (std::sscanf(r.out.data.c_str(), "%llu %lf", &got, &took) != 2 || got != want || took <= 0)
    Die(fmt::format("curl fetched {}, wanted {} bytes", r.out.data, want));
  return static_cast<double>(got) / took;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = kestrova::bench::Runs(argc, argv, 256);
  char tmpl[] = "/tmp/kestrova-bench-tunnel-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  const fs::path dir = tmpl;
  g_dir = dir;
  RunOrDie({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj",
            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
           dir.string());
  const uintmax_t size = static_cast<uintmax_t>(mib) << 20;
  {
    std::FILE* f = std::fopen((dir / "payload.bin").c_str(), "wb");
    if (!f) Die("create payload");
    std::fclose(f);
    fs::resize_file(dir / "payload.bin", size);
  }

  proc::Command server_cmd{.path = Program("openssl"),
                           .args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                    "cert.pem", "-key", "key.pem", "-WWW"},
                           .env = proc::Environ(),
                           .dir = dir.string(),
                           .std_out = proc::Stdio::Pipe()};
  auto server = proc::Process::Start(server_cmd);
  if (!server) Die("start openssl s_server: " + server.error().Message());
  g_server = server->get();
  const int port = AcceptedPort(**server);
  const std::string target = fmt::format("127.0.0.1:{}", port);
  const std::string url = fmt::format("https://{}/payload.bin", target);

  // Nothing but CONNECT reaches the relay here, so its inner port is moot.
  cli::desktopcommon::ConnectFront front(
      {.inner_port = 9, .proxy_token = kProxyToken, .allow = {target}});
  if (auto st = front.Listen("127.0.0.1", 0); !st) Die("listen: " + st.error().Message());
  const std::string proxy = fmt::format(
      "http://{}:{}@127.0.0.1:{}", cli::desktopcommon::kEgressProxyUser, kProxyToken, front.Port());

  // One unmeasured fetch first, so neither side pays for the cold start.
  Fetch({}, url, dir / "cert.pem", size);
  const double direct = Fetch({}, url, dir / "cert.pem", size);
  const double tunnel = Fetch({"--proxytunnel", "-x", proxy}, url, dir / "cert.pem", size);
  std::printf("payload     %d MiB over TLS from openssl s_server, one measured fetch each\n", mib);
  std::printf("direct      %8.1f MiB/s\n", direct / (1 << 20));
  std::printf("tunnel      %8.1f MiB/s\n", tunnel / (1 << 20));
  std::printf("ratio       %8.3f (tunnel / direct)\n", tunnel / direct);

  front.Close();
  (void)(*server)->Terminate(std::chrono::seconds(2), std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
