/*
 * Decides from the credential whether a launch's model traffic is captured, and if so wraps the
 * caller's stream function. Each Start function makes a store, tries to open a listener on it, and
 * returns a transport whose closure shares that store. A launch that does not match gets its base
 * function back, so the two can be chained, the transport of one serving as the base of the other.
 * Close stops the poller and listener but leaves the store and transport in place.
 */
#include "internal/usagecapture/usagecapture.h"

#include <utility>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/gatewaycred/gatewaycred.h"

namespace kestrova::usagecapture {
namespace {

std::string Folder(const CaptureOptions& o, std::string_view name) {
  // Only builds the path: "/c" and "usage" give "/c/usage".
  std::string dir = o.config_dir.empty() ? config::DefaultConfigDir() : o.config_dir;
  return dir + "/" + std::string(name);
}

}  // namespace

StreamFunc DirectStream(const lib::net::Client& client) {
  return [&client](const lib::base::Context& ctx, const lib::net::Request& req,
                   std::function<bool(const lib::net::Response&)> on_head,
                   std::function<bool(std::string_view)> on_chunk) {
    return client.Stream(ctx, req, std::move(on_head), std::move(on_chunk));
  };
}

void ClaudeUsage::Close() {
  // Null when the launch was not captured, or when the scope or gateway URL was empty.
  if (account) account->Close();
  if (local) local->Close();
}

void CodexUsage::Close() {
  if (local) local->Close();
}

ClaudeUsage StartClaudeUsage(const gatewaycred::Credential& cred, const Writer& warn,
                             StreamFunc base, const CaptureOptions& options) {
  if (!cred.requires_client_oauth ||
      (cred.client_name != "claude" && cred.client_name != "claude-desktop")) {
    return {.transport = std::move(base)};
  }
  ClaudeUsage u;
  u.store = std::make_shared<claudeusage::Store>();
  auto local = claudeusage::Listen(Folder(options, "usage"), cred.usage_scope, u.store);
  // A failed listener costs only the socket: local stays null, while the store and transport are
  // still set up.
  if (!local) {
    if (warn)
      warn(fmt::format("kestrova: Claude usage unavailable to Tellan: {}\n",
                       local.error().Message()));
  } else {
    u.local = std::shared_ptr<claudeusage::Local>(std::move(*local));
  }
  if (!cred.usage_scope.empty() && !cred.gateway_url.empty()) {
    u.account = std::make_shared<claudeusage::AccountPoller>(
        u.store, cred.gateway_url,
        [warn](std::string_view s) {
          // An empty std::function throws when called, so the copied writer is tested here too.
          if (warn) warn(s);
        },
        options.ca_file);
  }
  // Built last because it copies u.account, which would still be null earlier. The closure shares
  // ownership, so store and poller outlive the returned struct if a transport copy does.
  u.transport =
      [t = claudeusage::Transport{.base = std::move(base), .store = u.store, .account = u.account}](
          const lib::base::Context& ctx, const lib::net::Request& req,
          std::function<bool(const lib::net::Response&)> on_head,
          std::function<bool(std::string_view)> on_chunk) {
        return t.RoundTrip(ctx, req, std::move(on_head), std::move(on_chunk));
      };
  return u;
}

CodexUsage StartCodexUsage(const gatewaycred::Credential& cred, const Writer& warn, StreamFunc base,
                           const CaptureOptions& options) {
  if (cred.client_name != "codex" && cred.client_name != "codex-desktop") {
    return {.transport = std::move(base)};
  }
  CodexUsage u;
  u.store = std::make_shared<codexusage::Store>(cred.requires_client_oauth);
  // A folder name of its own keeps this listener apart from the Claude one under the same
  // configuration folder.
  auto local = codexusage::Listen(Folder(options, "codex-usage"), cred.usage_scope, u.store);
  if (!local) {
    if (warn)
      warn(fmt::format("kestrova: Codex usage unavailable to Tellan: {}\n",
                       local.error().Message()));
  } else {
    u.local = std::shared_ptr<claudeusage::Local>(std::move(*local));
  }
  u.transport = [t = codexusage::Transport{.base = std::move(base), .store = u.store}](
                    const lib::base::Context& ctx, const lib::net::Request& req,
                    std::function<bool(const lib::net::Response&)> on_head,
                    std::function<bool(std::string_view)> on_chunk) {
    return t.RoundTrip(ctx, req, std::move(on_head), std::move(on_chunk));
  };
  return u;
}

}  // namespace kestrova::usagecapture
