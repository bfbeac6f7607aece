/*
 * Builds the closures that fill a BootstrapOptions and holds two process-wide values, a sync hook
 * and a version text, behind one mutex. Each option function captures its argument and returns a
 * closure that writes it when applied, so of two options setting the same field the one applied
 * later wins. The hook and version may be set and read from different threads, and readers get
 * copies.
 */
#include "internal/gateway/bootstrap.h"

#include <mutex>
#include <utility>

namespace kestrova::gateway {

namespace base = ::kestrova::lib::base;

namespace {

// Function-local statics are built on first use, so the setters also work from another file's
// static initialiser.
std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
M2MSyncFunc& hookSlot() {
  static M2MSyncFunc hook;
  return hook;
}
std::string& versionSlot() {
  static std::string version;
  return version;
}

}  // namespace

BootstrapOption WithBootstrapFirstClassTools(bool enabled, int64_t budget) {
  return [enabled, budget](BootstrapOptions& o) {
    o.FirstClassTools = enabled;
    o.FirstClassBudget = budget;
  };
}
BootstrapOption WithHarnessTokenSource(MCPTokenFunc source) {
  return [source = std::move(source)](BootstrapOptions& o) { o.HarnessToken = source; };
}
BootstrapOption WithBootstrapClientInfoObserver(ClientInfoObserver observer) {
  return [observer = std::move(observer)](BootstrapOptions& o) { o.ClientInfo = observer; };
}
BootstrapOption WithGovernedMode() {
  return [](BootstrapOptions& o) { o.ManagedLocalVerifiedOnly = true; };
}
BootstrapOption WithBootstrapRuntimeView(RuntimeView view) {
  return [view = std::move(view)](BootstrapOptions& o) { o.View = view; };
}
BootstrapOption WithBootstrapBlockedCommands(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](BootstrapOptions& o) { o.BlockedCommands = patterns; };
}
// Different slugs add up, but a second option for one slug replaces its whole map: {a} and then
// {b} leaves only {b}.
BootstrapOption WithEmbeddedCreds(std::string module_slug,
                                  std::map<std::string, std::string> creds) {
  return [slug = std::move(module_slug), creds = std::move(creds)](BootstrapOptions& o) {
    o.EmbeddedCreds[slug] = creds;
  };
}
BootstrapOption WithDisablePolicyCache() {
  return [](BootstrapOptions& o) { o.DisablePolicyCache = true; };
}

void SetM2MSyncHook(M2MSyncFunc hook) {
  std::lock_guard lock(hookMu());
  hookSlot() = std::move(hook);
}
// The copy lets the caller run the hook with the lock released, so a hook may itself call
// SetM2MSyncHook.
M2MSyncFunc M2MSyncHook() {
  std::lock_guard lock(hookMu());
  return hookSlot();
}

void SetProgramVersion(std::string version) {
  std::lock_guard lock(hookMu());
  versionSlot() = std::move(version);
}
std::string ProgramVersion() {
  std::lock_guard lock(hookMu());
  return versionSlot().empty() ? std::string("dev") : versionSlot();
}

base::Result<BootstrapResult> Bootstrap(const base::Context&, const config::Config&,
                                        const BootstrapSink&, const std::optional<M2MOptions>&,
                                        const std::vector<BootstrapOption>&) {
  return std::unexpected(base::Error("bootstrap: unimplemented"));
}

}  // namespace kestrova::gateway
