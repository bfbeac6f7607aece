// The `serve` command's pieces: its options (shared with the root's --stdio
// road), how it reads its environment, the tasks that end it (signals, the
// parent's exit) and the bounded stop of the providers. Only this folder
// includes it.
//
//   ServeOptions& o = ServeOpts();
//   ASSIGN_OR_RETURN(M2MCreds m2m, resolveM2MCreds(o.client_id, o.client_secret, cfg_id, lookup));
//
// The option values are written while the arguments are parsed and only
// read afterwards; the tasks below each own one thread, joined when the
// object goes away (no task outlives `runServe`).
#ifndef KESTROVA_CLI_SERVE_H_
#define KESTROVA_CLI_SERVE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/internal.h"
#include "internal/provider/provider.h"

namespace kestrova::cli {

// The options of `serve`, registered on the root command as well.
struct ServeOptions {
  std::string client_id;
  std::string client_secret;
  bool disable_policy_cache = false;
  bool first_class_tools = false;
  int64_t first_class_budget = 128000;
  std::string cluster_creds_project;
  std::string kubeconfig_secret;
  std::string cluster_sa_key_secret;
  std::string gcp_sa_key_secret;
  std::string gcp_sa_key_project;
};
ServeOptions& ServeOpts();

void registerM2MFlags(Command& cmd);
void registerFirstClassFlags(Command& cmd);
void registerClusterCredsFlags(Command& cmd);
void registerGCPSAKeyFlags(Command& cmd);

std::unique_ptr<Command> newServeCmd();
// The whole serving road; the action of `serve` and the root's --stdio.
Status runServe(Command& cmd, const config::Config& cfg);

using LookupFunc = std::function<std::optional<std::string>(std::string_view)>;

struct M2MCreds {
  std::string client_id;
  std::string client_secret;
  bool on = false;
};
// Options first, then KESTROVA_CLIENT_ID / KESTROVA_CLIENT_SECRET; the
// configured id counts only once an id or a secret was given.
Result<M2MCreds> resolveM2MCreds(std::string_view id_option, std::string_view secret_option,
                                 std::string_view configured_id, const LookupFunc& lookup);

struct FirstClassSettings {
  bool enabled = false;
  int64_t budget = 128000;
};
// The configuration's [gateway] values, replaced by the options the command
// line gave.
Result<FirstClassSettings> firstClassSettings(const Command& cmd, const config::Config& cfg);

// KESTROVA_BLOCKED_COMMANDS: a JSON array of texts; blank or null is none.
Result<std::vector<std::string>> serveBlockedCommands(std::string_view text);

// The environment a Kestrova-launched Claude Desktop hands its gateway.
struct DesktopContextReply {
  std::string token;
  std::map<std::string, std::string> env;
  std::string error;
};
using FetchDesktopContextFunc = std::function<Result<DesktopContextReply>(std::string_view op)>;
// Asks the desktop supervisor's control socket; replaceable for tests.
FetchDesktopContextFunc& fetchClaudeDesktopContextFunc();
// The client of the control socket at `socket_path`.
Result<DesktopContextReply> fetchDesktopContextAt(const std::string& socket_path,
                                                  std::string_view op);

// The variables a desktop context may set in this process: the ones the
// gateway's MCP server entry carries.
bool isDesktopContextVariable(std::string_view name);
// With KESTROVA_DESKTOP_STATIC_PROFILE "1": fetches the context and sets its
// variables in this process (before any thread starts); any other name is
// refused with a line on `err`.
Status applyClaudeDesktopStaticContext(std::ostream& err, const LookupFunc& lookup);

// Stops every provider under a 30 s bound and reports a failure on `err`.
inline constexpr std::chrono::seconds kProviderStopBound{30};
void stopProviderManager(const std::shared_ptr<provider::Manager>& mgr, std::ostream& err,
                         std::chrono::nanoseconds bound = kProviderStopBound);

// Writes one whole line to a stream several threads write to.
void writeLine(std::ostream& out, std::string_view line);

// SIGINT and SIGTERM while it lives: the first prints "Shutting down..." and
// cancels; after it (or once `ctx` ends) the signals get their default
// action again.
class SignalTask {
 public:
  SignalTask(const Context& ctx, std::function<void()> cancel, std::ostream& err);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;
  // True once a signal was taken.
  bool Signalled() const { return signalled_.load(); }

 private:
  struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe();
    bool Open(int flags);
    void Poke();
  };
  std::shared_ptr<Pipe> stop_;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

// Compares the parent process id every `interval`; a change prints "Parent
// process exited, shutting down..." and cancels. Ends then, or when it goes
// away.
class ParentWatcher {
 public:
  using ParentFunc = std::function<pid_t()>;
  ParentWatcher(std::function<void()> cancel, std::ostream& err,
                std::chrono::nanoseconds interval = std::chrono::seconds(2),
                ParentFunc parent = nullptr);
  ~ParentWatcher();
  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;
  bool Fired() const { return fired_.load(); }

 private:
  std::pair<Context, std::function<void()>> stop_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace kestrova::cli

#endif  // KESTROVA_CLI_SERVE_H_
