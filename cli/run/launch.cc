// The launch core the Claude Code and Codex launchers share.
#include "cli/run/launch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/common/auth_monitor.h"
#include "cli/common/governance.h"
#include "cli/common/options.h"
#include "internal/broker/broker.h"
#include "internal/harness/harness.h"
#include "internal/secrets/secrets.h"
#include "lib/net/http_client.h"

namespace kestrova::cli::run {

using lib::base::Error;
using lib::base::Fail;
using runtimecaps::RuntimeCapabilities;
namespace fs = std::filesystem;

// The strict size comparison makes sure there is a character at name.size() to read, and the '='
// test keeps a name from matching a longer one: "PATH" matches "PATH=/bin" and "PATH=", but not
// "PATHS=x" or a bare "PATH".
bool hasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}
void removeNames(launch::Env& env, std::initializer_list<std::string_view> names) {
  // Duplicates go too: each entry is tested on its own, so a name set twice leaves no second value
  // behind.
  std::erase_if(env, [&](const std::string& e) {
    for (std::string_view n : names) {
      if (hasName(e, n)) return true;
    }
    return false;
  });
}

// A private folder, removed with everything in it when this goes away.
Result<std::unique_ptr<RuntimeDir>> RuntimeDir::Make(std::string_view prefix,
                                                     std::string_view failure) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), std::string(failure)));
  // mkdtemp overwrites the six X characters in place, so after it succeeds templ holds the real
  // path, and the folder is open to its owner only.
  std::string templ = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(Error::Wrap(Error(std::strerror(errno)), std::string(failure)));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RuntimeDir>(new RuntimeDir(templ));
}

RuntimeDir::~RuntimeDir() {
  // With an error code remove_all reports a failed removal there instead of throwing, which a
  // destructor must not do. Files sealed to 0400 don't prevent removal, as deleting needs write
  // permission on the folder, not on the file.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Status SealRuntimeFile(const std::string& path) {
  if (::chmod(path.c_str(), 0400) != 0) {
    return Fail(Error(fmt::format("seal {}: {}", path, std::strerror(errno))));
  }
  return lib::base::Ok();
}

Monitor::Monitor(const Context& parent, const std::function<std::thread(const Context&)>& start) {
  // The task gets a child context, so cancelling it ends this task and leaves the parent running,
  // while cancelling the parent still reaches the task.
  auto [ctx, cancel] = lib::base::WithCancel(parent);
  cancel_ = std::move(cancel);
  thread_ = start(ctx);
}

Monitor::~Monitor() {
  // Cancel comes before join; the other way round, join would wait for a task nobody had told to
  // stop. A default-built Monitor has neither a cancel function nor a thread, and both tests skip
  // it.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

RunAuthMonitor::RunAuthMonitor(const Context& ctx, const config::Config* cfg, std::ostream& err) {
  if (cfg == nullptr) return;
  // The manager must exist before the Monitor is built, because the Monitor's constructor calls
  // the lambda at once and the lambda dereferences mgr_. The assignment then moves the thread into
  // monitor_, which has none yet; assigning over a running thread would terminate the program.
  mgr_ = launch::NewRunAuthManager(*cfg);
  monitor_ = Monitor(ctx, [this, &err](const Context& c) {
    return common::startAuthHealthMonitor(c, *mgr_, err);
  });
}

Status closeBroker(broker::Broker& b, Status result) {
  // The broker is closed whatever the launch's result was. A clean close returns that result
  // unchanged, a failed close after a successful launch returns the close error, and two failures
  // are joined so neither hides the other.
  Status closed = b.Close();
  if (closed) return result;
  if (result) return closed;
  return Fail(Error::Join({result.error(), closed.error()}));
}

std::string announceGovernedHarness(const Context& ctx, const config::Config* cfg,
                                    const gatewaycred::Credential& cred, const std::string& scope,
                                    std::ostream& err) {
  harness::CredentialView view{
      .has_configuration = cfg != nullptr, .client_name = cred.client_name, .scope = scope};
  std::string name = harness::GovernedHarnessName(&view);
  if (!name.empty()) harness::AnnounceGovernedHarnessAttribution(ctx, cfg, name, err);
  return name;
}

std::vector<std::string> serveArgs(const config::Config& cfg) {
  return {"--product", cfg.Product, "--env", cfg.Environment, "serve"};
}

config::Config governedRunnerConfig() {
  config::Config cfg = config::Load(config::DefaultConfigPath());
  common::applyOverrides(cfg);
  return cfg;
}

void printRuntimeLine(std::ostream& out, std::string_view settings, const config::Config* cfg,
                      const RuntimeCapabilities& caps, const std::string& workspace) {
  out << fmt::format(
      "Kestrova Agent Runtime: settings={}; env={}; filesystem={}; shell={}; network={}; "
      "skills={}; subagents={}; workspace={}\n",
      settings, runtimeEnvLabel(cfg), caps.Filesystem, caps.Shell, caps.Network, caps.Skills,
      caps.Subagents, workspace);
}

RuntimeCapabilities scopedRuntimeCapabilities(const governance::Scope& scope,
                                              RuntimeCapabilities caps) {
  // Other scopes keep the envelope as it is. Under "llm", filesystem "disabled" with shell and
  // network both "kestrova" becomes shell "disabled", network "native" and preset "custom"; with
  // filesystem "read_write" the shell would become "native".
  if (scope.value != "llm") return caps;
  bool changed = false;
  if (caps.Shell == "kestrova") {
    // A native shell can write files, so it replaces the gateway's only where the envelope already
    // grants read and write access.
    caps.Shell = caps.Filesystem == "read_write" ? "native" : "disabled";
    changed = true;
  }
  if (caps.Network == "kestrova") {
    caps.Network = "native";
    changed = true;
  }
  // The preset's name no longer describes the changed values. An envelope that used neither
  // gateway shell nor gateway network keeps its preset, yet still gets WithoutKestrovaMCP below.
  if (changed) caps.Preset = "custom";
  caps.WithoutKestrovaMCP = true;
  return caps;
}

Result<std::unique_ptr<gatewaycred::Credential>> acquireHeadlessSession(Command& cmd,
                                                                        const config::Config& cfg) {
  const std::string& project = common::Globals().gcp_project;
  // Checked first, so a missing project fails before a secret accessor is created.
  if (project.empty()) return Fail("--gateway-secret requires --gcp-project");
  ASSIGN_OR_RETURN(auto accessor, secrets::NewGCPSecretAccessor(cmd.GetContext()));
  return gatewaycred::AcquireHeadless(cmd.GetContext(), cfg.Platform.APIURL, project,
                                      common::runGatewaySecretName(), std::move(accessor));
}

std::string runtimeEnvLabel(const config::Config* cfg) {
  if (cfg == nullptr) return "unknown";
  return cfg->Product + "/" + cfg->Environment;
}

}  // namespace kestrova::cli::run
