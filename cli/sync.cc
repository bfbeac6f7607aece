#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/claudedesktop/launch_first_party.h"
#include "cli/internal.h"
#include "internal/cache/runtime.h"
#include "internal/cache/tools.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/sync/binaries.h"
#include "internal/sync/syncer.h"

namespace kestrova::cli {

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Wrap;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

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

Status runSyncWithAuth(const Context& ctx, const config::Config& cfg, auth::AuthManager& mgr,
                       std::ostream& progress, std::ostream* summary, bool /*quiet*/) {
  // The token request must not be cut short by the command's context.
  sync::TokenFunc token = [&mgr]() { return mgr.GetAccessTokenContext(Context::Background()); };
  sync::Syncer syncer(cfg.Platform.MCPDomain, std::move(token),
                      cache::CachePath(cfg.Product, cfg.Environment),
                      cache::NewToolCache(cache::ToolCacheDir(cfg.Product, cfg.Environment),
                                          cache::kSyncedToolsTTL));
  syncer.SetOutput(&progress);
  syncer.SetBinaryManager(sync::MachineBinaryManager(cfg));
  progress << "[sync] Fetching configuration...\n" << std::flush;
  ASSIGN_OR_RETURN(sync::SyncResult r, syncer.Sync(ctx), "sync failed");
  if (summary == nullptr) return Ok();
  std::ostream& out = *summary;
  out << fmt::format(
      "Synced {} servers ({} remote, {} embedded, {} managed local MCP, {} unsupported)\n",
      r.ServerCount, r.RemoteCount, r.EmbeddedCount, r.ManagedLocalMcpCount, r.UnsupportedCount);
  if (!r.SkippedManaged.empty()) {
    out << fmt::format(
        "Skipped {} managed local MCP installation(s) whose manifest this CLI cannot read (see the "
        "[sync] lines above; upgrading the CLI usually fixes it): {}\n",
        r.SkippedManaged.size(), fmt::join(r.SkippedManaged, ", "));
  }
  if (r.RemoteToolsCached > 0 || r.RemoteToolsFailed > 0) {
    out << fmt::format("Cached tool catalogs for {}/{} remote servers\n", r.RemoteToolsCached,
                       r.RemoteToolsCached + r.RemoteToolsFailed);
  }
  if (r.BinariesDownloaded > 0)
    out << fmt::format("Downloaded {} binaries\n", r.BinariesDownloaded);
  out << std::flush;
  return Ok();
}

Status runSync(const Context& ctx, const config::Config& cfg, std::ostream& progress,
               std::ostream* summary, bool quiet) {
  auto mgr = auth::NewAuthManager({
      .RealmURL = cfg.Auth.KeycloakRealmURL,
      .ClientID = cfg.Auth.ClientID,
      .CredPath = config::CredentialPath(cfg.Product, cfg.Environment),
  });
  return runSyncWithAuth(ctx, cfg, *mgr, progress, summary, quiet);
}

std::unique_ptr<Command> newSyncCmd() {
  return std::make_unique<Command>(CommandSpec{
      .use = "sync",
      .short_help = "Sync enabled installations and their typed runtime configuration",
      .run = [](Command& cmd, const Args&) -> Status {
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        RETURN_IF_ERROR(
            runSync(cmd.GetContext(), cfg, cmd.ErrOrStderr(), &cmd.OutOrStdout(), false));
        // Resolving the scope refreshes its cache and tells the user what a
        // partial scope means. An unreachable platform leaves the cached
        // value in force; a cache that cannot be written is a failure of
        // this sync, since later offline runs would read a stale scope.
        if (!runGatewaySecretName().empty()) return Ok();
        governance::Resolved r =
            resolveAndTellGovernanceScope(cmd.GetContext(), cfg, cmd.ErrOrStderr());
        // The scope holds for this run even when it could not be cached, so
        // a connector that no longer fits it goes now.
        claudedesktop::ReconcileFirstPartyClaudeDesktop(r.scope.value, cmd.ErrOrStderr());
        if (r.cache_error.has_value()) {
          return Fail(
              Wrap(*r.cache_error,
                   "the inventory is synced but the governance setting could not be saved"));
        }
        return Ok();
      },
  });
}

void installM2MSyncHook() {
  gateway::SetM2MSyncHook([](const Context& ctx, const config::Config& cfg, auth::AuthManager& mgr,
                             const gateway::BootstrapSink& sink) -> Status {
    SinkBuf buf(sink);
    std::ostream progress(&buf);
    Status st = runSyncWithAuth(ctx, cfg, mgr, progress, nullptr, false);
    progress.flush();
    return st;
  });
}

}  // namespace kestrova::cli
