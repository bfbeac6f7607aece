#include "cli/common/governance.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/common/options.h"
#include "internal/auth/auth.h"
#include "internal/cache/runtime.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"

namespace kestrova::cli::common {

using lib::base::Context;
using lib::base::Result;

namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

governance::Scope resolveLaunchGovernanceScope(const Context& ctx, const config::Config* cfg,
                                               std::ostream& out) {
  if (!runGatewaySecretName().empty() || cfg == nullptr) return governance::Parse("both");
  governance::Resolved r = resolveAndTellGovernanceScope(ctx, *cfg, out);
  // The launch goes on with the fetched scope.
  if (r.cache_error.has_value()) {
    out << fmt::format(
               "kestrova: could not save your organization's Tellan governance setting ({})\n",
               r.cache_error->Message())
        << std::flush;
  }
  return r.scope;
}

}  // namespace

governance::Resolved resolveAndTellGovernanceScope(const Context& ctx, const config::Config& c,
                                                   std::ostream& out) {
  const config::Config* cfg = &c;
  auto mgr = auth::NewAuthManager({
      .RealmURL = cfg->Auth.KeycloakRealmURL,
      .ClientID = cfg->Auth.ClientID,
      .CredPath = config::CredentialPath(cfg->Product, cfg->Environment),
  });
  governance::Resolved r = governanceResolver(*cfg, mgr->AccessTokenFunc()).Resolve(ctx);
  if (r.error.has_value()) {
    out << fmt::format(
        "kestrova: could not read your organization's Tellan governance setting ({}); using the {} "
        "value {}\n",
        r.error->Message(), r.source, lib::base::Quote(r.scope.value));
  }
  if (r.scope.value == "llm") {
    out << "kestrova: your organization's Tellan setting governs model traffic only; the Kestrova "
           "MCP server is not added\n";
  } else if (r.scope.value == "mcp") {
    out << "kestrova: your organization's Tellan setting governs tool traffic only; the client "
           "uses "
           "its own model sign-in\n";
  }
  out << std::flush;
  return r;
}

GovernanceScopeFunc launchGovernanceScope = resolveLaunchGovernanceScope;

governance::Resolver governanceResolver(const config::Config& cfg, governance::TokenFunc token) {
  return governance::Resolver{
      .APIURL = cfg.Platform.APIURL,
      .CacheFile = governance::CachePath(cache::CacheDir(cfg.Product, cfg.Environment)),
      .PlatformToken = std::move(token),
  };
}

governance::Scope supervisorGovernanceScope(const Context& ctx, std::string_view explicit_scope,
                                            std::ostream& out) {
  if (!trim(explicit_scope).empty()) return governance::Parse(explicit_scope);
  // Settings that name no usable deployment give no cache to read: the
  // default scope then holds.
  Result<config::Config> cfg = loadConfig();
  return launchGovernanceScope(ctx, cfg ? &*cfg : nullptr, out);
}

std::string runGatewaySecretName() {
  if (std::string env = trim(lib::platform::Getenv("KESTROVA_RUN_GATEWAY_SECRET")); !env.empty()) {
    return env;
  }
  return trim(Globals().run_gateway_secret);
}

}  // namespace kestrova::cli::common
