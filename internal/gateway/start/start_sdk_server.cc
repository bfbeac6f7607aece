// The warming or the degraded gateway, served on standard input and output
// for the SDK client's end-to-end test. Its bootstrap stands in for
// Bootstrap: it signs in as a machine against the fake platform (whose test
// makes it slow) and builds a gateway over the shell and utilities
// providers; each run appends a line to $KESTROVA_TEST_RUNS.
//
// Usage: start_sdk_server warming|degraded
// Environment: KESTROVA_TEST_REALM (identity realm), KESTROVA_TEST_MCP_DOMAIN,
// KESTROVA_TEST_RUNS (a file), KESTROVA_TEST_RELEASE (warming: the
// bootstrap starts once this file exists), KESTROVA_GOVERNED_RUN,
// KESTROVA_RUNTIME_CAPABILITIES.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/auth/auth.h"
#include "internal/embedded/confirm.h"
#include "internal/embedded/shell/shell.h"
#include "internal/embedded/utilities/utilities.h"
#include "internal/gateway/start/degraded.h"
#include "internal/gateway/start/remote_instructions.h"
#include "internal/gateway/start/warming.h"
#include "lib/mcp/stdio_server.h"

namespace gw = ::kestrova::gateway;
namespace base = ::kestrova::lib::base;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

base::Result<gw::BootstrapResult> TestBootstrap(const base::Context& ctx,
                                                const kestrova::config::Config& cfg,
                                                const gw::BootstrapSink&,
                                                const std::optional<gw::M2MOptions>&,
                                                const std::vector<gw::BootstrapOption>&) {
  { std::ofstream(Env("KESTROVA_TEST_RUNS"), std::ios::app) << "run\n"; }
  if (const std::string release = Env("KESTROVA_TEST_RELEASE"); !release.empty()) {
    while (!std::filesystem::exists(release)) {
      RETURN_IF_ERROR(ctx.Sleep(std::chrono::milliseconds(20)));
    }
  }
  std::shared_ptr<kestrova::auth::AuthManager> auth =
      kestrova::auth::NewAuthManager({.RealmURL = cfg.Auth.KeycloakRealmURL,
                                      .ClientID = "acme-m2m",
                                      .ClientSecret = "acme-m2m-secret"});
  ASSIGN_OR_RETURN(std::string token, auth->GetAccessTokenContext(ctx),
                   "m2m authentication failed");
  (void)token;
  auto store = kestrova::embedded::NewConfirmationStore(std::chrono::hours(6));
  auto mgr = std::make_shared<kestrova::provider::Manager>();
  auto shell = kestrova::embedded::shell::New(store);
  auto utilities = kestrova::embedded::utilities::New(store);
  RETURN_IF_ERROR(mgr->Add(shell));
  RETURN_IF_ERROR(mgr->Add(utilities));
  RETURN_IF_ERROR(mgr->StartAll(ctx));
  return gw::BootstrapResult{
      .Gateway = gw::Gateway::New(mgr, nullptr, store), .Manager = mgr, .Auth = auth};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  kestrova::config::Config cfg;
  cfg.Product = "kestrova";
  cfg.Environment = "local";
  cfg.Auth.KeycloakRealmURL = Env("KESTROVA_TEST_REALM");
  cfg.Auth.ClientID = "kestrova-cli";
  cfg.Platform.MCPDomain = Env("KESTROVA_TEST_MCP_DOMAIN");
  auto diag = [](std::string_view line) { std::cerr << line << "\n"; };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  if (mode == "degraded") {
    gw::DegradedGateway d("no cached config — run 'kestrova sync' first", cfg, diag, TestBootstrap);
    auto served = kestrova::lib::mcp::ServeStdio(ctx, d.MCPServer());
    if (auto r = d.UpgradeResult()) {
      base::ScopedContext stop(
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
      (void)r->Manager->StopAll(stop.ctx());
    }
    cancel();
    return served ? 0 : 1;
  }

  const bool governed = Env("KESTROVA_GOVERNED_RUN") == "1";
  auto view = gw::ResolveRuntimeView(Env("KESTROVA_RUNTIME_CAPABILITIES"), governed, diag);
  if (!view) {
    std::cerr << view.error().Message() << "\n";
    return 1;
  }
  auto warming = gw::NewWarmingGateway(diag, nullptr, *view);
  // A governed run without machine credentials: the router's instructions
  // straight from the credential file (none here, so it fails at once).
  if (governed) warming->SetInstructionSource(gw::NewRemoteInstructionSource(cfg));
  warming->StartBackgroundBootstrap(
      ctx, gw::WarmingBootstrap(*warming, cfg, diag, std::nullopt, {}, TestBootstrap));
  auto served = kestrova::lib::mcp::ServeStdio(ctx, warming->MCPServer());
  warming->Close();
  cancel();
  return served ? 0 : 1;
}
