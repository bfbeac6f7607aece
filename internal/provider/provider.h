// The contract every source of tools satisfies (local MCP servers, the remote
// proxy, built-in providers, the gateway's installation wrappers) and the
// Manager: the registry that resolves a server slug to its provider.
//
//   provider::Manager m;
//   RETURN_IF_ERROR(m.Add(std::make_shared<MyProvider>()));
//   if (auto p = m.Resolve("github")) {
//     ASSIGN_OR_RETURN(auto r, p->CallTool(ctx, {.name = "x", .arguments = args}));
//   }
//
// Optional capabilities (NamedProvider, ServerSlugResolver,
// AvailabilityReporter, StagedStopper, ConfirmationInfo, SyncedInstallation,
// and the remote proxy itself) are separate interfaces a provider may also implement; the
// contract's As...() accessors hand them out, so callers ask and never cast.
//
// Threading: Manager is safe for concurrent use. It calls Available() and
// HasServerSlug() while holding its read lock, so those must never call back
// into Add/Remove nor take a lock that such a caller could hold. Each provider
// guards its own state.
#ifndef KESTROVA_INTERNAL_PROVIDER_PROVIDER_H_
#define KESTROVA_INTERNAL_PROVIDER_PROVIDER_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/mcp/types.h"

namespace kestrova::provider {

namespace base = ::kestrova::lib::base;
namespace mcp = ::kestrova::lib::mcp;
using Json = mcp::Json;

// "stopped", "starting", "running", "stopping" or "error".
using ProviderState = std::string;
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateError = "error";

struct ProviderStatus {
  ProviderState State{kStateStopped};
  // The text of the last failure while state is "error", empty otherwise.
  std::string Error;
  bool operator==(const ProviderStatus&) const = default;
};

// The agent's confirmation carried by a call ("confirmed" and
// "confirmation_token").
struct CallConfirmation {
  bool confirmed = false;
  std::string token;
};

// What the gateway knows of a call beyond its name and arguments.
struct CallScope {
  // The server slug the agent addressed, set when the answering provider is
  // not that slug's own (the remote proxy answers for its servers).
  std::optional<std::string> ServerSlug;
  std::optional<CallConfirmation> Confirmation;
};

// One tool call on its way to a provider.
struct ToolCall {
  std::string name;
  Json arguments = Json::object();  // a JSON object
  CallScope scope;
};

// What a provider's tool list says of one tool name.
enum class ToolListing {
  kListed,
  kAbsent,
  kEmpty,  // the list is empty, which says nothing of any name
};

class NamedProvider;
class ServerSlugResolver;
class AvailabilityReporter;
class StagedStopper;
class ConfirmationInfo;
class SyncedInstallation;
namespace remote {
class RemoteProxyProvider;
}

class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  virtual base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx,
                                                     const ToolCall& call) = 0;
  virtual base::Result<std::vector<mcp::Tool>> ListTools(const base::Context& ctx) = 0;
  // Whether `name` is in the list ListTools would answer now. By default it
  // asks ListTools; a provider that keeps its list current answers from it,
  // and asks ListTools on a miss.
  virtual base::Result<ToolListing> FindTool(const base::Context& ctx, std::string_view name);
  virtual std::string Slug() const = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual ProviderStatus Status() const = 0;
  // The context bounds the wait.
  virtual base::Status Stop(const base::Context& ctx) = 0;

  // Optional capabilities: each returns the provider's own implementation
  // (usually `this`), or nullptr when the provider does not offer it.
  virtual const NamedProvider* AsNamedProvider() const { return nullptr; }
  virtual const ServerSlugResolver* AsServerSlugResolver() const { return nullptr; }
  virtual const AvailabilityReporter* AsAvailabilityReporter() const { return nullptr; }
  virtual StagedStopper* AsStagedStopper() { return nullptr; }
  virtual const ConfirmationInfo* AsConfirmationInfo() const { return nullptr; }
  virtual const SyncedInstallation* AsSyncedInstallation() const { return nullptr; }
  // The remote proxy (provider/remote), whose own operations the gateway's
  // meta-tools use; nullptr for every other provider.
  virtual remote::RemoteProxyProvider* AsRemoteProxy() { return nullptr; }
  // The tool list a provider keeps built and shares read-only (the
  // built-in providers), so a reader need not copy it through ListTools;
  // nullptr for every other provider.
  virtual std::shared_ptr<const std::vector<mcp::Tool>> SharedTools() const { return nullptr; }
};

// A human-readable name (see DisplayName).
class NamedProvider {
 public:
  virtual ~NamedProvider() = default;
  virtual std::string Name() const = 0;
};

// A provider that answers for server slugs other than its own.
class ServerSlugResolver {
 public:
  virtual ~ServerSlugResolver() = default;
  virtual bool HasServerSlug(std::string_view slug) const = 0;
};

// A provider that can be registered yet unusable; false hides it from Get,
// Resolve and List. Providers without it count as available.
class AvailabilityReporter {
 public:
  virtual ~AvailabilityReporter() = default;
  virtual bool Available() const = 0;
};

// Returns once the begun stop has finished or the context has ended.
using StopWaiter = std::function<base::Status(const base::Context&)>;

// A provider whose stop can be begun without waiting for it.
class StagedStopper {
 public:
  virtual ~StagedStopper() = default;
  virtual StopWaiter InitiateStop() = 0;
};

// What the gateway asks a provider before a call that may need confirmation.
class ConfirmationInfo {
 public:
  virtual ~ConfirmationInfo() = default;
  virtual bool IsDestructive(const std::string& tool) const = 0;
  // One-line description of what the call would do; empty when unknown.
  virtual std::string PreviewTool(const base::Context& ctx, const std::string& tool,
                                  const Json& arguments) const = 0;
};

// A provider that stands for one synced installation.
class SyncedInstallation {
 public:
  virtual ~SyncedInstallation() = default;
  virtual std::string InstallationID() const = 0;
  // The inner provider's slug: the module's ("shell") for a built-in one.
  virtual std::string ModuleSlug() const = 0;
};

// "synced binding changed".
extern const base::Error ErrSyncedBindingChanged;
// "principal changed: synced binding changed"; Is(ErrSyncedBindingChanged).
extern const base::Error ErrPrincipalChanged;

// Name() when the provider is a NamedProvider with a non-empty name, else Slug().
std::string DisplayName(const ToolProvider& p);
// False only for an AvailabilityReporter that says so.
bool IsAvailable(const ToolProvider& p);
// ModuleSlug() of a synced installation, else Slug().
std::string ModuleSlugOf(const ToolProvider& p);

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fails with "duplicate provider slug: <slug>" and changes nothing when
  // the slug is taken.
  base::Status Add(std::shared_ptr<ToolProvider> p);
  // An unknown slug is no error.
  void Remove(const std::string& slug);
  // The available provider registered under exactly `slug`, or nullptr.
  std::shared_ptr<ToolProvider> Get(const std::string& slug) const;
  // Get, else the first available ServerSlugResolver claiming `slug`.
  std::shared_ptr<ToolProvider> Resolve(const std::string& slug) const;
  // Available providers, in registration order.
  std::vector<std::shared_ptr<ToolProvider>> List() const;
  // Every provider, in registration order.
  std::vector<std::shared_ptr<ToolProvider>> All() const;

  // Starts List() in order; on the first failure rolls back the started
  // ones (30-second context of its own) and returns "start <slug>: <cause>"
  // joined with any roll-back failures.
  base::Status StartAll(const base::Context& ctx);
  // Stops All() from last to first, every staged stop begun before any is
  // awaited; failures "stop <slug>: <cause>" joined in that order.
  base::Status StopAll(const base::Context& ctx);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ToolProvider>> providers_;
  std::vector<std::string> order_;
};

}  // namespace kestrova::provider

#endif  // KESTROVA_INTERNAL_PROVIDER_PROVIDER_H_
