// Credentials of a managed local MCP package: the values are never stored on
// the machine. A credential source asks the platform for the current values
// of one installation and its exact manifest; the credential-bearing
// provider fetches them before every start and every call, runs the package
// as a child with them in its environment, replaces the child when they
// change, stops it when the platform withdraws them, and keeps the child's
// own error texts from the agent.
//
//   ManagedCredentialSource src = NewManagedCredentialSource(token, scope, def, domain);
//   auto p = std::make_shared<ManagedCredentialProvider>(ctx, *manifest.CredentialSchema, src,
//                                                        launch_def);
//
// Threading: Start, CallTool and Stop of one provider run one at a time (a
// one-slot queue whose wait ends with the caller's context); Status and
// ListTools take no slot; Interrupt may run at any time and cancels every
// wait. The provider owns its child and its child's lifetime.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_MANAGED_CREDS_H_
#define KESTROVA_INTERNAL_GATEWAY_START_MANAGED_CREDS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/artifact/credential_schema.h"
#include "internal/cache/config.h"
#include "internal/gateway/start/installed.h"
#include "internal/gateway/start/managed_exec.h"
#include "internal/gateway/start/managed_verify.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// "credential manifest changed; sync and restart the gateway".
extern const lib::base::Error ErrCredentialManifestChanged;
// "credential request denied".
extern const lib::base::Error ErrCredentialRequestDenied;
// "credential service unavailable; retry".
extern const lib::base::Error ErrCredentialServiceUnavailable;

// The whole exchange with the credential service.
inline constexpr std::chrono::seconds kCredentialFetchTimeout{15};
inline constexpr size_t kMaxCredentialResponseBytes = 6356992;
// How long a replaced or withdrawn child may take to stop.
inline constexpr std::chrono::seconds kCredentialChildStopTimeout{30};

using CredentialTokenFunc =
    std::function<lib::base::Result<std::string>(const lib::base::Context&)>;

ManagedCredentialSource NewManagedCredentialSource(CredentialTokenFunc token, std::string scope,
                                                   cache::ServerDef def, std::string mcp_domain);

lib::base::Result<std::map<std::string, std::string>> FetchManagedCredentials(
    const lib::base::Context& ctx, const std::string& url, const std::string& token);

// The platform has spoken (not connected, manifest changed, denied, another
// principal): the running child must go. Anything else is passing.
bool AuthoritativeCredentialFailure(const lib::base::Error& err);

// Makes a child provider over a launch definition, alive while ctx lives.
using ChildFactory = std::function<std::shared_ptr<provider::ToolProvider>(
    const lib::base::Context&, const cache::ServerDef&)>;

class ManagedCredentialProvider final : public provider::ToolProvider,
                                        public provider::NamedProvider,
                                        public Interruptible {
 public:
  ManagedCredentialProvider(const lib::base::Context& ctx, artifact::CredentialSchema schema,
                            ManagedCredentialSource source, cache::ServerDef launch,
                            ChildFactory new_child = nullptr);
  ~ManagedCredentialProvider() override;

  std::string Slug() const override { return def_.Slug; }
  std::string Name() const override { return def_.Name; }
  provider::ProviderStatus Status() const override;
  // The synced tools; needs no credentials and starts nothing.
  lib::base::Result<std::vector<lib::mcp::Tool>> ListTools(const lib::base::Context& ctx) override;
  lib::base::Status Start(const lib::base::Context& ctx) override;
  lib::base::Result<lib::mcp::CallToolResult> CallTool(const lib::base::Context& ctx,
                                                       const provider::ToolCall& call) override;
  lib::base::Status Stop(const lib::base::Context& ctx) override;
  void Interrupt() override;
  const provider::NamedProvider* AsNamedProvider() const override { return this; }

 private:
  struct Slot;
  lib::base::Status acquire(const lib::base::Context& ctx);
  void release();
  lib::base::Status refresh(const lib::base::Context& ctx);
  lib::base::Status closeChildWithin(const lib::base::Context& ctx);
  lib::base::Status closeChild();

  lib::base::Context ctx_;
  lib::base::CancelFunc shutdown_;
  const cache::ServerDef def_;
  const artifact::CredentialSchema schema_;
  const ManagedCredentialSource source_;
  const ChildFactory new_child_;
  const std::shared_ptr<Slot> slot_;

  // Under the slot.
  lib::base::CancelFunc child_cancel_;
  std::optional<std::map<std::string, std::string>> values_;
  bool stopped_ = false;

  mutable std::mutex status_mu_;
  std::shared_ptr<provider::ToolProvider> inner_;  // written under slot and status_mu_
};

// The default child: a local MCP provider with a discarded diagnostic sink
// and the start-up logs in the companion's "local-mcp" log folder.
std::shared_ptr<provider::ToolProvider> NewManagedChild(const lib::base::Context& ctx,
                                                        const cache::ServerDef& def);
// The companion's "local-mcp" log folder, empty when there is no home.
std::string ManagedStartupLogDir();

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_MANAGED_CREDS_H_
