// The provider of one synced installation ("embedded" built-in module or
// "managed_local_mcp" package): it keeps the definition as synced, latches
// itself invalid for good once the current sync cache no longer grants that
// exact binding (the provider manager then hides it and every call is refused
// with a request to sync and restart), starts its inner provider lazily and
// tells the gateway which installation it stands for.
//
//   ASSIGN_OR_RETURN(auto p, gateway::ResolveInstallation({.Confirm = store, ...}, def));
//   RETURN_IF_ERROR(manager.Add(p));   // started by the call road at its first call
//
// Threading: every method may run concurrently; only Start and Stop take the
// wrapper's lock (the inner provider guards itself). Available is called by
// the provider manager under its read lock and calls only the loader.
#ifndef KESTROVA_INTERNAL_GATEWAY_START_INSTALLED_H_
#define KESTROVA_INTERNAL_GATEWAY_START_INSTALLED_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cache/config.h"
#include "internal/embedded/confirm.h"
#include "internal/embedded/embedded.h"
#include "internal/embedded/modules/registry.h"
#include "internal/provider/provider.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace kestrova::gateway {

// The current sync bundle, refused when the signed-in principal differs.
using BundleLoader = std::function<lib::base::Result<std::shared_ptr<const cache::ConfigBundle>>()>;

// A provider whose waits can be cut short from outside before Stop takes
// any lock (the credential-bearing provider waiting on the platform).
class Interruptible {
 public:
  virtual ~Interruptible() = default;
  virtual void Interrupt() = 0;
};

class InstalledProvider final : public provider::ToolProvider,
                                public provider::NamedProvider,
                                public provider::AvailabilityReporter,
                                public provider::ConfirmationInfo,
                                public provider::SyncedInstallation {
 public:
  // `cleans_up_after_failed_start`: a local MCP provider stops itself after
  // a failed start; a built-in module's provider is stopped here.
  InstalledProvider(std::shared_ptr<provider::ToolProvider> inner, cache::ServerDef definition,
                    BundleLoader current, std::string scope, bool cleans_up_after_failed_start,
                    Interruptible* interrupt = nullptr);

  std::string Slug() const override { return def_.Slug; }
  std::string Name() const override { return def_.Name; }
  std::string InstallationID() const override { return def_.ID; }
  std::string ModuleSlug() const override { return inner_->Slug(); }
  const std::string& RuntimeKind() const { return def_.Runtime.Kind; }
  const cache::ServerDef& Definition() const { return def_; }
  bool Available() const override;

  lib::base::Status Start(const lib::base::Context& ctx) override;
  lib::base::Status Stop(const lib::base::Context& ctx) override;
  lib::base::Result<std::vector<lib::mcp::Tool>> ListTools(const lib::base::Context& ctx) override;
  lib::base::Result<provider::ToolListing> FindTool(const lib::base::Context& ctx,
                                                    std::string_view name) override;
  lib::base::Result<lib::mcp::CallToolResult> CallTool(const lib::base::Context& ctx,
                                                       const provider::ToolCall& call) override;
  bool IsDestructive(const std::string& tool) const override;
  std::string PreviewTool(const lib::base::Context& ctx, const std::string& tool,
                          const provider::Json& arguments) const override;
  provider::ProviderStatus Status() const override;

  const provider::NamedProvider* AsNamedProvider() const override { return this; }
  const provider::AvailabilityReporter* AsAvailabilityReporter() const override { return this; }
  const provider::ConfirmationInfo* AsConfirmationInfo() const override { return this; }
  const provider::SyncedInstallation* AsSyncedInstallation() const override { return this; }

  const std::shared_ptr<provider::ToolProvider>& InnerForTest() const { return inner_; }

 private:
  lib::base::Status guard() const;

  const std::shared_ptr<provider::ToolProvider> inner_;
  const cache::ServerDef def_;
  const std::string fingerprint_;
  const BundleLoader current_;
  const std::string scope_;
  const bool self_cleaning_;
  Interruptible* const interrupt_;
  std::mutex lifecycle_;
  bool stopped_ = false;  // under lifecycle_
  mutable std::atomic<bool> invalid_{false};
  // The bundle object whose server entry last matched the fingerprint: a
  // bundle is immutable, so only a new one needs hashing again.
  mutable std::mutex matched_mu_;
  mutable std::shared_ptr<const cache::ConfigBundle> matched_;
};

// Configuration keys each built-in module accepts (by module slug).
const std::vector<std::string>& AcceptedConfigKeys(const std::string& module_slug);

// The synced tools against the module's compiled ones: the same names with
// byte-equal input schemas; descriptions and hints may differ.
lib::base::Status ManifestMatches(const std::vector<cache::ToolDef>& synced,
                                  const std::vector<embedded::ToolDef>& compiled);

struct InstallationInput {
  std::shared_ptr<embedded::ConfirmationStore> Confirm;
  std::map<std::string, std::string> Credentials;
  std::function<std::map<std::string, std::string>()> RefreshCredentials;
  std::shared_ptr<embedded::modules::SecretAccessor> Accessor;
  provider::Json Configuration;  // null: none
  BundleLoader Current;
  std::string Scope;
};

// Binds an "embedded" installation to its built-in module.
lib::base::Result<std::shared_ptr<InstalledProvider>> ResolveInstallation(
    const InstallationInput& in, const cache::ServerDef& def);

}  // namespace kestrova::gateway

#endif  // KESTROVA_INTERNAL_GATEWAY_START_INSTALLED_H_
