// The roads of `serve`: warming, synchronous and degraded.
#include "cli/serve_roads.h"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cli/serve.h"
#include "lib/mcp/stdio_server.h"

namespace kestrova::cli {

using lib::base::Ok;

namespace {

// The sink holds `err` by reference, so the stream must outlive each copy of it. Lines go through
// writeLine's lock, so they stay whole beside those of other threads.
gateway::BootstrapSink sinkOf(std::ostream& err) {
  return [&err](std::string_view line) { writeLine(err, line); };
}

// Hands each whole line written to it to a bootstrap sink.
class SinkBuf : public std::stringbuf {
 public:
  explicit SinkBuf(const gateway::BootstrapSink& sink) : sink_(sink) {}
  ~SinkBuf() override { flushLines(true); }
  int sync() override {
    flushLines(false);
    return 0;
  }

 private:
  void flushLines(bool all) {
    std::string text = str();
    size_t start = 0;
    // Splits at each newline and drops it, but keeps empty lines: "a\n\n" gives the sink "a" and
    // then "".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      sink_(std::string_view(text).substr(start, nl - start));
    }
    if (all && start < text.size()) {
      sink_(std::string_view(text).substr(start));
      start = text.size();
    }
    str(text.substr(start));
  }
  const gateway::BootstrapSink& sink_;
};

}  // namespace

void installM2MSyncHook() {
  gateway::SetM2MSyncHook([](const Context& ctx, const config::Config& cfg, auth::AuthManager& mgr,
                             const gateway::BootstrapSink& sink) -> Status {
    // Declared before the stream that writes into it, so it is destroyed after that stream. Its
    // destructor still calls `sink`, which the caller keeps alive for the whole call.
    SinkBuf buf(sink);
    std::ostream progress(&buf);
    Status st = runSyncWithAuth(ctx, cfg, mgr, progress, nullptr, false);
    progress.flush();
    return st;
  });
}

// Returns a reference, so assigning to it replaces the bootstrap both roads look up when they run.
// The object is never deleted, so it stays usable during static destruction.
BootstrapFunc& serveBootstrapFunc() {
  static BootstrapFunc* f = new BootstrapFunc(
      [](const Context& ctx, const config::Config& cfg, const gateway::BootstrapSink& diag,
         const std::optional<gateway::M2MOptions>& m2m,
         const std::vector<gateway::BootstrapOption>& options) {
        return gateway::Bootstrap(ctx, cfg, diag, m2m, options);
      });
  return *f;
}

ServeFds& serveFds() {
  static ServeFds* fds = new ServeFds();
  return *fds;
}

Status serveStdioIO(const Context& ctx, lib::mcp::Server& server) {
  const ServeFds fds = serveFds();
  Status st = lib::mcp::ServeStdio(ctx, server, fds.in, fds.out);
  // Once serving ends, the input number is pointed at /dev/null rather than closed: later reads
  // see end of file, and no new descriptor can take that number. dup2 does not copy close-on-exec.
  // If the open fails, the input is left as it is and `st` is still returned.
  if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, fds.in);
    ::close(null);
  }
  return st;
}

Status runSyncRoad(ServeRoadInput& in, const ArmFunc& arm) {
  auto result = serveBootstrapFunc()(in.root, in.cfg, sinkOf(in.err), std::nullopt, in.options);
  if (!result) {
    writeLine(in.err, "[serve] bootstrap failed: " + result.error().Message());
    // TODO(serve): the degraded gateway once it is on main.
    return lib::base::Fail(result.error());
  }
  // The callback holds its own share of the manager, so it can run after `result` is gone, but
  // `err` must still exist then. A failed bootstrap returns earlier and arms nothing.
  arm([mgr = result->Manager, &err = in.err] { stopProviderManager(mgr, err); });
  return in.serve(in.root, result->Gateway->MCPServer());
}

// Differs from runSyncRoad in passing `in.m2m` to the bootstrap, where that road passes nullopt.
Status runWarmingRoad(ServeRoadInput& in, const ArmFunc& arm) {
  // TODO(serve): the warming gateway once it is on main; until then the
  // bootstrap runs first here too.
  auto result = serveBootstrapFunc()(in.root, in.cfg, sinkOf(in.err), in.m2m, in.options);
  if (!result) {
    writeLine(in.err, "[serve] bootstrap failed: " + result.error().Message());
    return lib::base::Fail(result.error());
  }
  arm([mgr = result->Manager, &err = in.err] { stopProviderManager(mgr, err); });
  // `result` stays in scope until serving returns, which keeps the gateway's server alive for the
  // call.
  return in.serve(in.root, result->Gateway->MCPServer());
}

}  // namespace kestrova::cli
