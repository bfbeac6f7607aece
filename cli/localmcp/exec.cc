/*
 * Runs one setup command with the verified binary of a synced local MCP server and reports the run
 * for audit. The command handler refuses to work inside a governed session, builds a runner from
 * the configuration, the synced bundle and a fresh token, and passes it the slug and the remaining
 * words. The runner checks the installation and the sign-in, has the binary and environment
 * prepared, starts the child on this terminal and waits for it. Signals reach the waiting code
 * through a pipe whose descriptor is a process-wide global, so only one child can be run this way
 * at a time. The audit report is sent after the child has ended, and its failure doesn't change
 * the result of the run.
 */
#include "cli/common/auth_manager.h"
#include "cli/common/options.h"
#include "cli/common/version.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "cli/localmcp/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/cache/runtime.h"
#include "internal/gateway/start/managed_creds.h"
#include "internal/toolrouter/client.h"
#include "lib/base/quote.h"
#include "lib/platform/system.h"
#include "lib/proc/fd.h"

namespace kestrova::cli::localmcp {

using common::CLIVersion;
using common::commandAuthManager;
using common::loadConfig;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;
using lib::base::Status;
using lib::cmdline::Command;

using lib::base::Fail;
using lib::base::Ok;
using lib::base::Quote;
using lib::base::Wrap;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;
using lib::proc::UniqueFd;

namespace {

// Compared with the runtime kind in the synced bundle; Run refuses an installation of any other
// kind.
constexpr std::string_view kManagedLocalKind = "managed_local_mcp";

// The write end of the pipe the signal handler reports to while one
// runForeground runs; -1 otherwise.
volatile sig_atomic_t g_signal_fd = -1;

// Runs in signal context, so it does nothing but write(), which is async-signal-safe. The signal
// number travels as a single byte. errno is put back because the interrupted code may be about to
// read it.
void onForegroundSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_fd >= 0) (void)!::write(g_signal_fd, &b, 1);
  errno = saved;
}

// Both ends close themselves, so early returns in runForeground don't leak descriptors.
struct PipePair {
  UniqueFd read, write;
};

Result<PipePair> makePipe() {
  int fds[2];
  // O_NONBLOCK keeps the handler from hanging on a full pipe and lets the reader drain until read
  // fails. O_CLOEXEC keeps both ends out of the child.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// SIGINT and SIGTERM reported to a pipe while it lives; the earlier
// dispositions come back when it goes.
class SignalSubscription {
 public:
  explicit SignalSubscription(int write_fd) {
    // The descriptor is set before the handlers go in, so the first signal already finds a pipe to
    // write to.
    g_signal_fd = write_fd;
    struct sigaction sa {};
    sa.sa_handler = onForegroundSignal;
    sigemptyset(&sa.sa_mask);
    // Restarts calls such as waitpid that a signal interrupts. poll isn't restarted even with this
    // flag, which is why the forwarding loop checks for EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~SignalSubscription() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // Cleared only after the old dispositions are back, so the handler has a valid descriptor for
    // as long as it is installed.
    g_signal_fd = -1;
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// An empty lookup falls back to the process environment. An unset variable and an empty one give
// the same result.
std::string lookupOrEmpty(const gateway::EnvLookup& lookup, const std::string& name) {
  auto v = lookup ? lookup(name) : lib::platform::LookupEnv(name);
  return v.value_or("");
}

}  // namespace

// Keeps the first word and the option names and counts what is dropped. For {"init", "--domain=x",
// "-pS3cret", "foo"} it keeps init, --domain and -p, and the count goes up for "x", "S3cret" and
// "foo", giving "init --domain -p (3 values omitted)".
std::string execAuditArgs(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  std::vector<std::string> kept = {args[0]};
  int omitted = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      kept.push_back(a);
    } else if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      // Without an "=", eq is npos and substr keeps the whole word, so "--read-only" stays as it
      // is and adds nothing to the count.
      kept.push_back(a.substr(0, eq));
      if (eq != std::string::npos) ++omitted;
    } else if (a.size() > 1 && a[0] == '-') {
      // A short option keeps its letter; whatever is glued to it ("-pS3cret",
      // "-p=x") is a value.
      kept.push_back(a.substr(0, 2));
      if (a.size() > 2) ++omitted;
    } else {
      // Plain words land here, and so do an empty argument and a lone "-", which fails the length
      // test above.
      ++omitted;
    }
  }
  std::string out = fmt::format("{}", fmt::join(kept, " "));
  if (omitted > 0) {
    out += fmt::format(" ({} {} omitted)", omitted, omitted == 1 ? "value" : "values");
  }
  return out;
}

std::string execAuditToolName(const std::string& version, const std::vector<std::string>& args) {
  return fmt::format("local-mcp exec {}: {}", version, execAuditArgs(args));
}

// The calling thread waits for the child while a second thread passes signals on. The pipes are
// declared before the subscription, so on every return the old handlers are restored before the
// descriptors close.
Result<lib::proc::ProcessState> runForeground(const lib::proc::Command& child) {
  ASSIGN_OR_RETURN(PipePair signals, makePipe());
  ASSIGN_OR_RETURN(PipePair stop, makePipe());
  // Subscribed before the child starts: a SIGTERM that arrives during the start waits as a byte in
  // the pipe until the thread reads it.
  SignalSubscription subscription(signals.write.Get());
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> p, lib::proc::Process::Start(child));
  std::thread forward([&] {
    pollfd fds[2] = {{.fd = signals.read.Get(), .events = POLLIN, .revents = 0},
                     {.fd = stop.read.Get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop pipe is looked at first, so once the child has been waited for, pending signal
      // bytes are left unread.
      if (fds[1].revents) return;
      unsigned char sig = 0;
      // Empties the pipe, since several signals may have come in before one wake-up. The SIGINT
      // bytes are read and dropped here.
      while (::read(signals.read.Get(), &sig, 1) == 1) {
        // The terminal sends its interrupt to the child itself.
        if (sig == SIGTERM) (void)p->Signal(SIGTERM);
      }
    }
  });
  lib::proc::ProcessState st = p->Wait();
  // One byte wakes the thread out of its endless poll. The join must follow, because the thread
  // uses p and the pipes by reference.
  const unsigned char done = 1;
  (void)!::write(stop.write.Get(), &done, 1);
  forward.join();
  return st;
}

// Checks that fail before the child is started return at once and leave no audit report. From the
// start attempt on, a report is sent whether the child ran, failed or couldn't be started.
Status LocalMcpExecRunner::Run(const Context& ctx, const std::string& slug,
                               const std::vector<std::string>& args) const {
  // Points into Bundle, which this const method doesn't change, so it stays valid to the end of
  // the run. The first server with the slug wins.
  const cache::ServerDef* def = nullptr;
  for (const cache::ServerDef& s : Bundle.Servers) {
    if (s.Slug == slug) {
      def = &s;
      break;
    }
  }
  if (!def) {
    return Fail(fmt::format(
        "no synced installation with slug {} — run 'kestrova sync' after it's installed and "
        "connected",
        Quote(slug)));
  }
  if (def->Runtime.Kind != kManagedLocalKind) {
    return Fail(fmt::format("{} is not a tenant-published local MCP server", Quote(slug)));
  }
  // The bundle must belong to the principal of the current token. Otherwise one user's synced
  // installations would be run with another user's sign-in.
  auto scope = cache::ScopeFromToken(Token);
  if (!scope || *scope != Bundle.PrincipalScope) {
    return Fail("your synced config is for a different sign-in — run 'kestrova sync' first");
  }
  // Inside this method the name CLIVersion is the runner's string member, which hides the function
  // of that name imported above. An empty Credentials function results in a null credential
  // source.
  ASSIGN_OR_RETURN(gateway::ManagedExec prepared,
                   gateway::PrepareManagedExec(
                       ctx, {.Installation = *def,
                             .Command = args,
                             .CLIVersion = CLIVersion,
                             .ArtifactCacheDir = CacheDir,
                             .OrganizationID = auth::OrganizationIDFromToken(Token),
                             .PublisherKeys = PublisherKeys,
                             .CredentialSource = Credentials ? Credentials(*def) : nullptr,
                             .LookupEnv = LookupEnv}));
  std::ostream& err = *Stderr;
  // The terminal shows the arguments in full, unlike the audit entry. The flush puts this line
  // ahead of the output of the child, which writes to the same terminal.
  err << fmt::format("Running {} {} (signature verified): {}\n", slug, prepared.Version,
                     fmt::join(args, " "))
      << std::flush;
  lib::proc::Command child{
      .path = prepared.Path,
      .env = prepared.Env,
      .dir = std::filesystem::path(prepared.Path).parent_path().string(),
      .std_in = lib::proc::Stdio::Inherit(),
      .std_out = lib::proc::Stdio::Inherit(),
      .std_err = lib::proc::Stdio::Inherit(),
      // In the terminal's foreground group, where its interrupt and its
      // input reach the child.
      .grouping = lib::proc::Grouping::kSameGroup,
  };
  // The program path goes first as argv[0], followed by the prepared arguments.
  child.args = {prepared.Path};
  child.args.insert(child.args.end(), prepared.Args.begin(), prepared.Args.end());
  // A steady clock, so that a change of the system time during a long sign-in doesn't distort the
  // reported duration.
  const auto started = std::chrono::steady_clock::now();
  auto ran = runForeground(child);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string what = slug + " " + args.front();
  std::optional<Error> failure;
  std::string audit_error;
  if (!ran) {
    failure = Wrap(ran.error(), "run " + what);
    audit_error = "could not start";
  } else if (!ran->Success()) {
    // A child killed by a signal has no exit code and is reported as status -1.
    const int code = ran->Signaled() ? -1 : ran->ExitCode();
    failure = Error(fmt::format("{} exited with status {}; its output is above", what, code));
    audit_error = fmt::format("exit status {}", code);
  }
  if (Audit) {
    // Based on a background context, not on ctx, so a cancelled command still gets its report out,
    // within the time limit.
    auto [actx, cancel] = lib::base::WithTimeout(Context::Background(), kExecAuditTimeout);
    Status sent = Audit(actx, {.MCPServerID = def->ID,
                               .MCPServerName = def->Name,
                               .ToolName = execAuditToolName(prepared.Version, args),
                               .Status = failure ? "error" : "success",
                               .ExecutionTime = seconds,
                               .ErrorMessage = audit_error});
    cancel();
    if (!sent) {
      err << fmt::format("warning: could not record this run in the audit log: {}\n",
                         sent.error().Message())
          << std::flush;
    }
  }
  if (failure) return Fail(*failure);
  return Ok();
}

// Collects what Run needs and stops at the first piece that is missing. The runner keeps a pointer
// to the command's error stream, so cmd must outlive it.
Result<std::unique_ptr<LocalMcpExecRunner>> newLocalMcpExecRunner(Command& cmd) {
  ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
  auto bundle = cache::LoadConfig(cache::CachePath(cfg.Product, cfg.Environment));
  if (!bundle) return Fail("no cached config — run 'kestrova sync' first");
  std::shared_ptr<auth::AuthManager> mgr = commandAuthManager(cfg);
  auto token = mgr->GetAccessTokenContext(cmd.GetContext());
  if (!token) {
    return Fail(Error::WithCauses(
        fmt::format("get auth token: {} — run 'kestrova auth login'", token.error().Message()),
        {token.error()}));
  }
  ASSIGN_OR_RETURN(std::string org, toolrouter::OrgSlugFromJWT(*token),
                   "extract org slug from token");
  auto r = std::make_unique<LocalMcpExecRunner>();
  r->Bundle = std::move(*bundle);
  r->Token = *token;
  r->CLIVersion = CLIVersion();
  r->CacheDir = cache::CacheDir(cfg.Product, cfg.Environment);
  r->PublisherKeys = cfg.Managed.PublisherKeys;
  r->Auth = mgr;
  // The scope is copied out of r->Bundle when the lambda is made, so the bundle must already have
  // been moved in. The lambda shares ownership of the manager, which keeps it alive for the
  // credential sources.
  r->Credentials = [mgr, scope = r->Bundle.PrincipalScope,
                    domain = cfg.Platform.MCPDomain](const cache::ServerDef& def) {
    return gateway::NewManagedCredentialSource(mgr->AccessTokenFunc(), scope, def, domain);
  };
  r->Reporter = std::make_shared<policy::AuditReporter>(
      fmt::format("https://{}.{}/api/policy/v1", org, cfg.Platform.MCPDomain),
      mgr->AccessTokenFunc());
  // Captures the reporter by shared pointer, so it must be created first.
  r->Audit = [reporter = r->Reporter](const Context& ctx, const policy::ToolCallReport& report) {
    return reporter->SendToolCall(ctx, report);
  };
  r->LookupEnv = [](const std::string& name) { return lib::platform::LookupEnv(name); };
  r->Stderr = &cmd.ErrOrStderr();
  return r;
}

namespace {

constexpr const char* kExecLong =
    "Run a one-time setup command (such as a sign-in) with the binary a governed session\n"
    "would launch for a tenant-published local MCP server: your arguments instead of its\n"
    "server arguments, attached to this terminal.\n\n"
    "The installation must be synced ('kestrova sync') and, if it takes per-user\n"
    "credentials, connected. Its manifest must verify against a compiled Kestrova key or\n"
    "a tenant key your organization pins by MDM, as for a governed launch; local approvals\n"
    "('kestrova local-mcp trust') do not apply. The first argument must be one of the\n"
    "setup commands the publisher listed when signing.\n\n"
    "The command gets the same environment as a launch (only the variables the manifest\n"
    "allowlists, plus the bound credentials) and runs in the binary's cache directory, so\n"
    "a .env file in the working directory is never read. Each run is recorded in the\n"
    "organization's audit log with the server, version, subcommand and flag names, leaving\n"
    "out flag values and other arguments. exec refuses to run inside a governed session\n"
    "(Tellan, kestrova run).";

constexpr const char* kExecExample =
    "  kestrova local-mcp exec auth0 -- init --read-only --no-interaction\n"
    "  kestrova local-mcp exec auth0 -- session";

Status runExec(Command& cmd, const Args& args) {
  // Tested before anything is loaded, so a governed session is refused without reading the
  // configuration or asking for a token.
  if (lookupOrEmpty(nullptr, "KESTROVA_GOVERNED_RUN") == "1") {
    return Fail(
        "'kestrova local-mcp exec' runs in your own terminal, not inside a governed session");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<LocalMcpExecRunner> runner, newLocalMcpExecRunner(cmd));
  // args[0] is the slug, and the command's minimum of one argument guarantees that it exists.
  std::vector<std::string> setup(args.begin() + 1, args.end());
  // Removes only a separator directly after the slug: "auth0 -- init --read-only" gives {"init",
  // "--read-only"}. A later "--" belongs to the setup command and stays.
  if (!setup.empty() && setup.front() == "--") setup.erase(setup.begin());
  // The child inherits stdout, so text still buffered here would otherwise appear after the
  // child's own output.
  cmd.OutOrStdout() << std::flush;
  return runner->Run(cmd.GetContext(), args[0], setup);
}

}  // namespace

std::unique_ptr<Command> newLocalMcpExecCmd() {
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "exec <slug> -- <setup-command> [args...]",
      .short_help = "Run a one-time setup command (such as a sign-in) with a tenant local MCP "
                    "server's verified binary",
      .long_help = kExecLong,
      .example = kExecExample,
      .args = lib::cmdline::MinimumNArgs(1),
      .run = runExec,
      .silence_usage = true,
  });
  // Every word after the slug is the setup command's, options included.
  cmd->Flags().SetInterspersed(false);
  return cmd;
}

}  // namespace kestrova::cli::localmcp
