/*
 * Wraps a synced installation's provider so that calls reach it only while the current bundle
 * still grants the definition it was built from. ResolveInstallation checks a definition against
 * its built-in module and builds the wrapper; Start, ListTools, FindTool, CallTool and PreviewTool
 * then pass through guard, which asks Available. Available reloads the bundle and may set the
 * invalid_ latch, which is never cleared. Start and Stop share one lock, and a stopped wrapper
 * cannot be started again.
 */
#include "internal/gateway/start/installed.h"

#include <chrono>

#include <fmt/format.h>

#include "lib/json/json.h"

namespace kestrova::gateway {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

namespace {

// A failed built-in start is cleaned up on a context of its own: the
// caller's may be the one that just ended.
constexpr std::chrono::seconds kFailedStartStopTimeout{30};

constexpr std::string_view kEmbeddedKind = "embedded";

}  // namespace

// fingerprint_ is computed from def_, not from the moved-from parameter, so def_ has to stay
// declared before it in the class.
InstalledProvider::InstalledProvider(std::shared_ptr<provider::ToolProvider> inner,
                                     cache::ServerDef definition, BundleLoader current,
                                     std::string scope, bool cleans_up_after_failed_start,
                                     Interruptible* interrupt)
    : inner_(std::move(inner)),
      def_(std::move(definition)),
      fingerprint_(def_.Fingerprint()),
      current_(std::move(current)),
      scope_(std::move(scope)),
      self_cleaning_(cleans_up_after_failed_start),
      interrupt_(interrupt) {}

bool InstalledProvider::Available() const {
  if (invalid_.load()) return false;
  auto bundle = current_();
  if (!bundle) {
    // Another account's token: final. An unreadable cache or a failed token
    // refresh only hides the installation for this lookup.
    if (bundle.error().Is(provider::ErrSyncedBindingChanged)) invalid_.store(true);
    return false;
  }
  // A successful load that yields no bundle latches too, just as a bundle of another scope does.
  if (!*bundle || (*bundle)->PrincipalScope != scope_) {
    invalid_.store(true);
    return false;
  }
  {
    std::lock_guard lock(matched_mu_);
    // Comparing pointers is enough because matched_ keeps its bundle alive, so a new bundle cannot
    // reuse the address. The lock is not held while hashing; two callers may both hash a new
    // bundle and store the same result.
    if (matched_ == *bundle) return true;
  }
  for (const cache::ServerDef& s : (*bundle)->Servers) {
    if (s.Slug != def_.Slug) continue;
    // An empty fingerprint never counts as a match, so such a definition latches at its first
    // lookup. Only the first entry with this slug is considered.
    if (!fingerprint_.empty() && s.Fingerprint() == fingerprint_) {
      std::lock_guard lock(matched_mu_);
      matched_ = *bundle;
      return true;
    }
    break;
  }
  invalid_.store(true);
  return false;
}

Status InstalledProvider::guard() const {
  if (Available()) return {};
  return Fail(fmt::format("installation {} changed or was disabled; sync and restart the gateway",
                          def_.Slug));
}

// The lock is held through the inner start, so a second caller waits, then finds the provider
// running and returns success without starting it twice.
Status InstalledProvider::Start(const Context& ctx) {
  std::lock_guard lock(lifecycle_);
  if (stopped_) return Fail("installation stopped");
  RETURN_IF_ERROR(guard());
  if (inner_->Status().State == provider::kStateRunning) return {};
  // The type is spelled in full because inside a member function the plain name Status finds the
  // method.
  lib::base::Status started = inner_->Start(ctx);
  if (!started && !self_cleaning_) {
    // The caller gets the error of the start; the result of this cleanup is dropped.
    lib::base::ScopedContext stop(
        lib::base::WithTimeout(Context::Background(), kFailedStartStopTimeout));
    (void)inner_->Stop(stop.ctx());
  }
  return started;
}

Status InstalledProvider::Stop(const Context& ctx) {
  // Before the lock: a start waiting on the credential service holds it.
  if (interrupt_) interrupt_->Interrupt();
  std::lock_guard lock(lifecycle_);
  if (stopped_) return {};
  // Both flags are set before the inner stop: new calls are refused while it runs, and a later
  // Stop returns success without reaching the inner provider again, whatever this one returned.
  stopped_ = true;
  invalid_.store(true);
  return inner_->Stop(ctx);
}

Result<std::vector<lib::mcp::Tool>> InstalledProvider::ListTools(const Context& ctx) {
  RETURN_IF_ERROR(guard());
  return inner_->ListTools(ctx);
}

Result<provider::ToolListing> InstalledProvider::FindTool(const Context& ctx,
                                                          std::string_view name) {
  RETURN_IF_ERROR(guard());
  return inner_->FindTool(ctx, name);
}

Result<lib::mcp::CallToolResult> InstalledProvider::CallTool(const Context& ctx,
                                                             const provider::ToolCall& call) {
  RETURN_IF_ERROR(guard());
  bool synced = false;
  // Only names in the synced definition get through, even if the inner provider offers more tools.
  // With "search" synced, a call to "push" is refused here.
  for (const cache::ToolDef& t : def_.Tools) synced = synced || t.Name == call.name;
  if (!synced) return Fail("tool absent from installation manifest");
  return inner_->CallTool(ctx, call);
}

bool InstalledProvider::IsDestructive(const std::string& tool) const {
  if (const provider::ConfirmationInfo* info = inner_->AsConfirmationInfo()) {
    return info->IsDestructive(tool);
  }
  // A package's tools are the publisher's: each one counts as destructive.
  return true;
}

std::string InstalledProvider::PreviewTool(const Context& ctx, const std::string& tool,
                                           const provider::Json& arguments) const {
  // The interface returns plain text, so the refusal is worded as a preview instead of an error.
  if (!guard()) return "Installation is no longer available";
  if (const provider::ConfirmationInfo* info = inner_->AsConfirmationInfo()) {
    return info->PreviewTool(ctx, tool, arguments);
  }
  return "";
}

provider::ProviderStatus InstalledProvider::Status() const {
  if (!Available()) {
    return {.State = std::string(provider::kStateError), .Error = "installation binding changed"};
  }
  return inner_->Status();
}

// The lists are static, so the returned reference stays valid. An unlisted slug gets the empty
// list, which makes ResolveInstallation refuse any property.
const std::vector<std::string>& AcceptedConfigKeys(const std::string& module_slug) {
  static const std::vector<std::string> kKubernetes = {"default_context"};
  static const std::vector<std::string> kPostgres = {"read_url", "write_url", "auth"};
  static const std::vector<std::string> kNone;
  if (module_slug == "kubernetes") return kKubernetes;
  if (module_slug == "postgresql") return kPostgres;
  return kNone;
}

Status ManifestMatches(const std::vector<cache::ToolDef>& synced,
                       const std::vector<embedded::ToolDef>& compiled) {
  // Equal sizes plus the erase below make this a one-to-one match, so no check for leftover
  // compiled tools is needed.
  if (synced.size() != compiled.size()) {
    return Fail(
        "catalog tool manifest does not match compiled module; update CLI/catalog together");
  }
  std::map<std::string, std::string> schemas;
  for (const embedded::ToolDef& t : compiled) {
    // Both sides in the standard encoding: object keys sorted.
    ASSIGN_OR_RETURN(schemas[t.Name], lib::json::Marshal(lib::json::Value(t.InputSchema)));
  }
  for (const cache::ToolDef& t : synced) {
    ASSIGN_OR_RETURN(std::string text, lib::json::Marshal(t.InputSchema));
    auto it = schemas.find(t.Name);
    if (it == schemas.end() || it->second != text) {
      return Fail(fmt::format("catalog tool {} differs from compiled module", t.Name));
    }
    // Each compiled tool can be used once. Synced x, x against compiled x, y passes the size
    // check, but the second x finds no entry and fails.
    schemas.erase(it);
  }
  return {};
}

Result<std::shared_ptr<InstalledProvider>> ResolveInstallation(const InstallationInput& in,
                                                               const cache::ServerDef& def) {
  if (def.Runtime.Kind != kEmbeddedKind) {
    return Fail(fmt::format("runtime {} is not available in this release", def.Runtime.Kind));
  }
  auto row = embedded::modules::Resolve(def.Runtime.Ref);
  if (!row || row->InternalOnly) return Fail("unknown or internal runtime reference");
  RETURN_IF_ERROR(cache::ValidateConfiguration(def.ConfigurationSchema, def.Configuration));
  // Passing the definition's own schema is not enough: a property must also be one the module
  // accepts, with a string value. So {"default_context": 3} is refused for kubernetes with the
  // same message as an unknown key.
  const std::vector<std::string>& accepted = AcceptedConfigKeys(row->Slug);
  if (def.Configuration.is_object()) {
    for (const auto& [key, value] : def.Configuration.items()) {
      bool ok = value.is_string();
      if (ok) {
        ok = false;
        for (const std::string& k : accepted) ok = ok || k == key;
      }
      if (!ok) return Fail(fmt::format("module does not support configuration property {}", key));
    }
  }
  embedded::modules::Context mctx{.Confirm = in.Confirm,
                                  .Credentials = in.Credentials,
                                  .RefreshCredentials = in.RefreshCredentials,
                                  .Accessor = in.Accessor,
                                  .Configuration = in.Configuration};
  if (def.Configuration.is_object()) {
    auto ctx_it = def.Configuration.find("default_context");
    if (ctx_it != def.Configuration.end() && ctx_it->is_string()) {
      // Written into the module's own copy of the credentials, replacing an entry of that name
      // supplied by the caller.
      mctx.Credentials["default_context"] = ctx_it->get<std::string>();
    }
  }
  // Here the synced configuration replaces the one from the input; other modules keep the input's.
  if (row->Slug == "postgresql") mctx.Configuration = def.Configuration;
  std::shared_ptr<embedded::EmbeddedProvider> module = row->Factory(mctx);
  if (!module) return Fail("unknown or internal runtime reference");
  // The module has to be built first, as its compiled tool list comes from the instance's
  // manifest.
  RETURN_IF_ERROR(ManifestMatches(def.Tools, module->Manifest().Meta.CLIConfig.Tools));
  return std::make_shared<InstalledProvider>(std::move(module), def, in.Current, in.Scope,
                                             /*cleans_up_after_failed_start=*/false);
}

}  // namespace kestrova::gateway
