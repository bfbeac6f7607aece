// Test-only: a suite of bootstrap runs against the fake platform. The fake's
// CA is trusted for the whole suite and the command line's sync routine is
// installed as the bootstrap's sync hook for each test.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_SUITE_H_
#define KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_SUITE_H_

#include <cstdlib>
#include <optional>

#include "internal/cache/runtime.h"
#include "internal/gateway/start/bootstrap.h"
#include "internal/sync/syncer.h"
#include "test/platform/cc/platform_suite.h"

namespace kestrova::gateway {

// The command line's sync routine, as `kestrova sync` runs it.
inline lib::base::Status RunSyncForTest(const lib::base::Context& ctx, const config::Config& cfg,
                                        auth::AuthManager& auth, const BootstrapSink&) {
  sync::Syncer s(
      cfg.Platform.MCPDomain,
      [&auth]() { return auth.GetAccessTokenContext(lib::base::Context::Background()); },
      cache::CachePath(cfg.Product, cfg.Environment), std::nullopt);
  s.SetOutput(nullptr);
  ASSIGN_OR_RETURN(sync::SyncResult unused, s.Sync(ctx), "sync failed");
  (void)unused;
  return {};
}

class BootstrapPlatformSuite : public test::platform::PlatformSuite {
 protected:
  static void SetUpTestSuite() {
    PlatformSuite::SetUpTestSuite();
    if (!Started()) return;
    setenv("SSL_CERT_FILE", Platform().CAFile().c_str(), 1);
  }

  void SetUp() override {
    PlatformSuite::SetUp();
    if (HasFatalFailure()) return;  // no platform: nothing below can run
    SetM2MSyncHook(RunSyncForTest);
  }
};

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_BOOTSTRAP_SUITE_H_
