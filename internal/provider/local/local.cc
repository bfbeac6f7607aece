/*
 * Runs one MCP server as a child process and answers tool calls through a client connected to it
 * over stdio, SSE or streamable HTTP. A tool call goes through ensureRunning, which starts the
 * child when the provider is stopped or a retry is due, or waits for the start already in flight.
 * LocalState keeps the state machine under mu, while starting, supervising and stopping run on
 * tasks that compare the generation number before they change the state, so an overtaken task
 * cannot overwrite a newer one. The provider's destructor begins a stop and joins those tasks
 * before it lets the state go.
 */
#include "internal/provider/local/local.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/provider/local/local_internal.h"
#include "internal/provider/mcphttp/redirect.h"
#include "lib/base/duration.h"
#include "lib/base/log.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/mcp/client.h"
#include "lib/mcp/http_transports.h"
#include "lib/net/http_client.h"

namespace kestrova::provider::local {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace internal {

constexpr auto kCloseTimeout = seconds(8);
// Of a session close's 8 seconds, what the MCP session may take before the
// child is ended regardless: the child's stop needs up to 7 more.
constexpr auto kClientCloseTimeout = std::chrono::milliseconds(1000);
// Bounds the wait for a start that a stop has cancelled. A start attempt and a session are never
// both present, so a stop spends this or kCloseTimeout, not their sum.
constexpr auto kStartGiveUp = seconds(7);

// The tool list of one session, kept for FindTool from the last live list
// until the server says notifications/tools/list_changed. Kept only for a
// server over stdio that declared tools.listChanged: the client reads its
// notifications between calls too, in order with its answers.
class KeptToolList {
 public:
  void SetKept() {
    std::lock_guard l(mu_);
    kept_ = true;
  }
  // Forgets the list; a live list asked before this is not kept either.
  void Changed() {
    std::lock_guard l(mu_);
    ++epoch_;
    tools_.reset();
  }
  uint64_t Epoch() const {
    std::lock_guard l(mu_);
    return epoch_;
  }
  // Keeps `tools`, listed live after Epoch() answered `epoch`, unless the
  // server said its list changed since.
  void Store(uint64_t epoch, const std::vector<mcp::Tool>& tools) {
    std::lock_guard l(mu_);
    if (kept_ && epoch == epoch_) tools_ = std::make_shared<const std::vector<mcp::Tool>>(tools);
  }
  // The kept list; null when there is none.
  std::shared_ptr<const std::vector<mcp::Tool>> Current() const {
    std::lock_guard l(mu_);
    return tools_;
  }

 private:
  mutable std::mutex mu_;
  bool kept_ = false;
  uint64_t epoch_ = 0;
  std::shared_ptr<const std::vector<mcp::Tool>> tools_;
};

// One child process with the client that speaks to it. Close may be called from several threads:
// the clean-up runs once, and the callers share its result through close_done.
struct LocalSession : std::enable_shared_from_this<LocalSession> {
  Tasks* tasks = nullptr;  // the provider's, which outlive the session's tasks
  // Shared with the client's notification hook, which the client may call
  // until it is closed.
  std::shared_ptr<KeptToolList> tools = std::make_shared<KeptToolList>();
  uint64_t generation = 0;
  std::shared_ptr<mcp::Client> client;
  std::shared_ptr<ManagedProcess> process;
  base::CancelFunc cancel;
  std::once_flag close_once;
  std::shared_ptr<Signal> close_done = Signal::New();
  base::Status close_err;

  base::Status Close(const base::Context& ctx);
  void finishClose();
};

// One start, shared by the calls that wait for it. runStart sets either session or err and then
// closes done, so both are read without a lock, but only after done.
struct StartAttempt {
  uint64_t generation = 0;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<Signal> done = Signal::New();
  std::shared_ptr<LocalSession> session;  // valid once done
  std::optional<base::Error> err;
};

struct StopAttempt {
  std::shared_ptr<Signal> done = Signal::New();
  base::Status err;
};

// The provider's state machine. Stopped, and error once a retry is due, lead to starting; starting
// leads to running or error; running turns to error when the child exits; a stop takes any state
// but stopped through stopping to stopped. Methods ending in Locked expect mu to be held.
struct LocalState : std::enable_shared_from_this<LocalState> {
  store::ServerConfig config;
  base::Context lifecycle = base::Context::Background();
  Writer stderr_writer;
  std::vector<mcp::Tool> cached_tools;  // guarded by mu
  std::string startup_log_dir;
  base::Context::Registration lifecycle_hook;

  mutable std::mutex mu;
  ProviderStatus status;
  // Raised by each start and each stop, never lowered. With generation 4 starting, a stop makes it
  // 5, and the start then finds 4 != 5 and discards its session.
  uint64_t generation = 0;
  std::shared_ptr<StartAttempt> attempt;
  std::shared_ptr<LocalSession> session;
  std::shared_ptr<StopAttempt> stop;
  std::optional<base::Error> last_err;
  bool retryable = false;
  int retry_failures = 0;
  std::optional<base::WallTime> retry_at;

  const base::Clock* clock = &base::SystemClock();
  std::function<nanoseconds(int)> retry_delay = LocalRetryDelay;

  // Every thread of the provider; joined by the provider's destructor.
  Tasks tasks;

  void setStateLocked(std::string_view state, std::string err, uint64_t gen) {
    status = ProviderStatus{std::string(state), std::move(err)};
    base::LogLine(
        fmt::format("[local-mcp] slug={} generation={} state={}", config.Slug, gen, state));
  }
  // Moves to the error state. A retryable failure raises the count before asking for the delay, so
  // the first failure passes 1 to retry_delay. A permanent one leaves no retry time, and
  // ensureRunning repeats its error until a stop clears it.
  void recordFailureLocked(const base::Error& e, bool can_retry) {
    last_err = e;
    retryable = can_retry;
    if (can_retry) {
      ++retry_failures;
      retry_at = clock->Now() +
                 std::chrono::duration_cast<base::WallTime::duration>(retry_delay(retry_failures));
    } else {
      retry_at.reset();
    }
    setStateLocked(kStateError, e.Message(), generation);
  }
  // A successful start also lands here, so a server that starts and then exits waits the first
  // delay again, however often that happens.
  void clearFailureLocked() {
    last_err.reset();
    retryable = false;
    retry_failures = 0;
    retry_at.reset();
  }

  base::Result<std::shared_ptr<LocalSession>> ensureRunning(const base::Context& ctx);
  std::shared_ptr<StartAttempt> beginStartLocked();
  void runStart(std::shared_ptr<StartAttempt> a);
  void supervise(std::shared_ptr<LocalSession> s);
  StopWaiter initiateStop();
  void finishStop(uint64_t gen, std::shared_ptr<StartAttempt> a, std::shared_ptr<LocalSession> s,
                  std::shared_ptr<StopAttempt> stop_attempt);

  base::Result<std::shared_ptr<LocalSession>> createSession(const base::Context& attempt_ctx,
                                                            const base::Context& startup_ctx,
                                                            uint64_t gen);
  base::Error startupFailure(const base::Error& e, StartupCapture& capture);
  std::string writeStartupLog(const base::Error& e, const std::string& output, size_t dropped);
};

namespace {

base::Status joinOrOk(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(base::Error::Join(std::move(errs)));
}

// Uses a background context because the caller's may already have ended, for example on a start-up
// time-out, and the child must still be stopped. The status is dropped: it must not replace the
// error the caller is about to report.
void closeWithFreshContext(const std::shared_ptr<LocalSession>& s) {
  base::ScopedContext close(base::WithTimeout(base::Context::Background(), kCloseTimeout));
  (void)s->Close(close.ctx());
}

base::Status waitForStart(const base::Context& ctx, const std::shared_ptr<StartAttempt>& a) {
  if (!a) return base::Fail("provider startup state is missing its attempt");
  if (!a->done->Wait(ctx)) return base::Fail(*ctx.Err());
  return base::Ok();
}

}  // namespace

// The context limits only this caller's wait. The clean-up continues on its own task when the wait
// ends early, and a later call can still collect its result.
base::Status LocalSession::Close(const base::Context& ctx) {
  std::call_once(close_once, [this] {
    // The clean-up holds the session: its owner may drop it as soon as
    // close_done is signalled, or when a waiter's context ends first.
    tasks->Spawn([self = shared_from_this()] { self->finishClose(); });
  });
  if (!close_done->Wait(ctx)) return base::Fail(*ctx.Err());
  return close_err;
}

// Runs once, on a task. Closes the client, then stops the child and drains its stderr side by side
// under one deadline, and collects the errors of the steps that finished. close_err is set and the
// pipes are released before close_done closes, so a caller woken by it finds both done.
void LocalSession::finishClose() {
  if (cancel) cancel();
  base::ScopedContext cleanup(base::WithTimeout(base::Context::Background(), kCloseTimeout));
  const base::Context& ctx = cleanup.ctx();
  // Each clean-up step reports through its own signal, so collection can stop
  // at the clean-up deadline while a step still runs.
  std::vector<std::pair<std::string, std::shared_ptr<Signal>>> steps;
  // On the heap and shared, because a step that outlasts the deadline still writes its result
  // after this function has returned.
  auto results = std::make_shared<std::vector<std::pair<std::string, base::Status>>>();
  auto results_mu = std::make_shared<std::mutex>();
  auto run = [&](std::string op, std::function<base::Status()> fn) {
    auto sig = Signal::New();
    steps.emplace_back(op, sig);
    tasks->Spawn([op, fn = std::move(fn), sig, results, results_mu] {
      base::Status st = fn();
      {
        std::lock_guard l(*results_mu);
        results->emplace_back(op, st);
      }
      sig->Close();
    });
  };
  std::vector<base::Error> errs;
  if (client) {
    // The session first, while the server still answers (a streamable HTTP
    // session ends with a DELETE to it); the child only afterwards.
    auto c = client;
    auto closed = std::make_shared<base::Status>();
    auto sig = Signal::New();
    // Close takes no context, so it runs on a task and the wait for it is bounded instead. The
    // task owns references to the client and the result, and may finish after the wait gave up.
    tasks->Spawn([c, closed, sig] {
      *closed = c->Close();
      sig->Close();
    });
    base::ScopedContext close(base::WithTimeout(ctx, kClientCloseTimeout));
    if (!sig->Wait(close.ctx())) {
      errs.push_back(base::Error::Wrap(*close.ctx().Err(), "close MCP client"));
    } else if (!*closed) {
      errs.push_back(base::Error::Wrap(closed->error(), "close MCP client"));
    }
  }
  if (process) {
    auto p = process;
    base::Context cctx = ctx;
    run("terminate subprocess", [p, cctx] { return p->Terminate(cctx); });
    auto drained = p->StderrDrained();
    run("drain subprocess stderr", [drained, cctx]() -> base::Status {
      if (!drained->Wait(cctx)) return base::Fail(*cctx.Err());
      return base::Ok();
    });
  }
  for (auto& [op, sig] : steps) {
    if (!sig->Wait(ctx)) {
      errs.push_back(base::Error::Wrap(*ctx.Err(), "session cleanup"));
      break;
    }
  }
  {
    std::lock_guard l(*results_mu);
    for (auto& [op, st] : *results) {
      if (!st) errs.push_back(base::Error::Wrap(st.error(), op));
    }
  }
  close_err = joinOrOk(std::move(errs));
  if (process) {
    process->ReleasePipes();
    // Whatever still waits on the child ends now, so the owner's join does
    // not wait for a child that outlived its stop.
    process->Abandon();
  }
  cleanup.Cancel();
  close_done->Close();
}

// Adds what the server printed to a start-up error. Callers close the session first: that waits,
// within its deadline, for stderr to drain, so the snapshot can include the child's last words.
base::Error LocalState::startupFailure(const base::Error& e, StartupCapture& capture) {
  auto [text, dropped] = capture.Snapshot();
  capture.Finish();
  // A cancelled start says nothing about the server, so it gets no excerpt and no log file.
  if (e.Is(base::kCanceled)) return e;
  std::string cleaned = SanitizeServerOutput(text);
  StartupError se{.Err = e, .Output = StartupExcerpt(cleaned), .LogPath = ""};
  se.LogPath = writeStartupLog(e, cleaned, dropped);
  std::string message = e.Message() + se.Diagnostic();
  return base::Error::WithCauses(std::move(message),
                                 {e, base::Error::WithPayload("startup diagnostics", se)});
}

// Best effort: if the directory, open, write or close fails, the path is empty and the start-up
// error is reported without a log.
std::string LocalState::writeStartupLog(const base::Error& e, const std::string& output,
                                        size_t dropped) {
  if (startup_log_dir.empty()) return "";
  std::error_code ec;
  std::filesystem::create_directories(startup_log_dir, ec);
  if (ec) return "";
  ::chmod(startup_log_dir.c_str(), 0700);
  std::string path =
      (std::filesystem::path(startup_log_dir) / StartupLogName(config.Slug)).string();
  std::string content = fmt::format("{} local MCP {} failed to start: {}\n",
                                    base::FormatRFC3339(clock->Now(), base::TimeZone::Local()),
                                    base::Quote(config.Slug), e.Message());
  content += "--- server stderr (untrusted server output; configured values redacted) ---\n";
  if (dropped > 0) content += fmt::format("[{} earlier bytes dropped]\n", dropped);
  content += output;
  if (!output.empty() && output.back() != '\n') content.push_back('\n');
  // O_NOFOLLOW makes the open fail if the path is a symbolic link, so the log is not written
  // through one. The mode here counts only for a new file; the fchmod below also narrows one that
  // already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "";
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return "";
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return "";
  return path;
}

namespace {

// Refuses settings that no retry can mend, before a child is spawned. The command is needed for
// the HTTP types too, since the server behind the URL is started as a child process as well.
base::Result<TransportType> validateConfig(const store::ServerConfig& c) {
  const std::string& configured = c.Transport.Type;
  std::string_view shown = configured.empty() ? "stdio" : std::string_view(configured);
  if (base::TrimSpace(c.Transport.Command).empty()) {
    return base::Fail(PermanentStartError(
        base::Error(fmt::format("{} transport for {} has no command configured; refusing to start",
                                shown, base::Quote(c.Slug)))));
  }
  std::optional<TransportType> type = ParseTransportType(configured);
  if (!type) {
    return base::Fail(
        PermanentStartError(base::Error("unsupported transport type " + base::Quote(configured))));
  }
  if (*type != TransportType::kStdio && base::TrimSpace(c.Transport.URL).empty()) {
    return base::Fail(PermanentStartError(
        base::Error(fmt::format("URL is required for {} transport", TransportTypeName(*type)))));
  }
  return *type;
}

// The server's capabilities have tools.listChanged true.
bool DeclaresToolsListChanged(const Json& caps) {
  const auto tools = caps.find("tools");
  if (tools == caps.end() || !tools->is_object()) return false;
  const auto changed = tools->find("listChanged");
  return changed != tools->end() && changed->is_boolean() && changed->get<bool>();
}

// Follows redirects only within the origin of the first request.
std::shared_ptr<const lib::net::Client> sameOriginHttpClient() {
  return std::make_shared<const lib::net::Client>(
      lib::net::ClientOptions{.redirects = mcphttp::SameOriginMcpRedirects()});
}

}  // namespace

// Spawns the child, connects a client and runs the MCP handshake. attempt_ctx carries the session
// for its whole life; startup_ctx limits only the waits here. Once fresh holds the process, each
// failure path closes fresh, or the child would be left running.
base::Result<std::shared_ptr<LocalSession>> LocalState::createSession(
    const base::Context& attempt_ctx, const base::Context& startup_ctx, uint64_t gen) {
  ASSIGN_OR_RETURN(TransportType type, validateConfig(config));
  auto [session_ctx, session_cancel] = base::WithCancel(attempt_ctx);
  auto capture = std::make_shared<StartupCapture>();
  const store::TransportConfig& t = config.Transport;

  Writer primary = stderr_writer;
  auto writer = std::make_shared<RedactingLogWriter>(
      [primary, capture](std::string_view b) {
        capture->Write(b);
        if (primary) primary(b);
      },
      ConfiguredSecrets(t));
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<LocalSession>> {
    session_cancel();
    return base::Fail(std::move(e));
  };

  auto cmd = NewLocalCommand(t);
  if (!cmd) return fail(base::Error::Wrap(cmd.error(), "spawn " + t.Command));
  auto proc =
      ManagedProcess::Start({.command = std::move(*cmd),
                             .tasks = &tasks,
                             .stderr_sink = [writer](std::string_view b) { writer->Write(b); },
                             .flush = [writer] { writer->Flush(); },
                             .stdio_pipes = type == TransportType::kStdio});
  if (!proc) return fail(base::Error::Wrap(proc.error(), "spawn " + t.Command));
  std::shared_ptr<ManagedProcess> process = *proc;

  auto fresh = std::make_shared<LocalSession>();  // not yet the state's session
  fresh->tasks = &tasks;
  fresh->generation = gen;
  fresh->process = process;
  fresh->cancel = session_cancel;

  if (type == TransportType::kStdio) {
    // The client takes the descriptors over.
    lib::proc::UniqueFd out = process->TakeStdout();
    lib::proc::UniqueFd in = process->TakeStdin();
    // The hook holds the list and not the session: the session owns the client, so a reference
    // back would be a cycle that keeps both alive.
    fresh->client = mcp::NewStdioClient(
        out.Release(), in.Release(), {.on_notification = [tools = fresh->tools](const Json& n) {
          const auto method = n.find("method");
          if (method != n.end() && *method == "notifications/tools/list_changed") tools->Changed();
        }});
  } else {
    nanoseconds window = t.ReadyTimeout > 0 ? nanoseconds(seconds(t.ReadyTimeout)) : seconds(30);
    base::Status ready = WaitForReadyOrExit(startup_ctx, t.URL, window, process.get());
    if (!ready) {
      closeWithFreshContext(fresh);
      return fail(startupFailure(base::Error::Wrap(ready.error(), "server not ready"), *capture));
    }
    mcp::HttpTransportOptions http{.http = sameOriginHttpClient()};
    for (const auto& [k, v] : t.Headers) http.headers.push_back({k, v});
    const bool sse = type == TransportType::kSse;
    base::Result<std::unique_ptr<mcp::Client>> c =
        sse ? mcp::NewSseClient(t.URL, http) : mcp::NewStreamableHttpClient(t.URL, http);
    if (!c) {
      closeWithFreshContext(fresh);
      return fail(base::Error::Wrap(c.error(), sse ? "create sse client" : "create http client"));
    }
    fresh->client = std::move(*c);
  }

  // Start on the session's context (a stream may live on it), waiting no
  // longer than the start-up window.
  auto started = Signal::New();
  auto start_result = std::make_shared<base::Status>();
  // The task owns references to the client and the result, so it can outlive a wait that timed
  // out. start_result is read only after started closes.
  tasks.Spawn([client = fresh->client, session_ctx, started, start_result] {
    *start_result = client->Start(session_ctx);
    started->Close();
  });
  if (!started->Wait(startup_ctx)) {
    session_cancel();
    closeWithFreshContext(fresh);
    return fail(startupFailure(base::Error::Wrap(*startup_ctx.Err(), "start transport"), *capture));
  }
  if (!*start_result) {
    closeWithFreshContext(fresh);
    return fail(
        startupFailure(base::Error::Wrap(start_result->error(), "start transport"), *capture));
  }
  mcp::InitializeRequest init;
  init.protocol_version = "2026-07-28";
  init.client_info = {"kestrova-gateway", "0.1.0"};
  auto ir = fresh->client->Initialize(startup_ctx, init);
  if (!ir) {
    closeWithFreshContext(fresh);
    return fail(startupFailure(base::Error::Wrap(ir.error(), "initialize"), *capture));
  }
  if (type == TransportType::kStdio && DeclaresToolsListChanged(ir->capabilities)) {
    fresh->tools->SetKept();
  }
  capture->Finish();
  return fresh;
}

// The number rises and the state changes under one lock, so two calls that both want a start
// cannot both begin one: the second sees starting and joins this attempt.
std::shared_ptr<StartAttempt> LocalState::beginStartLocked() {
  ++generation;
  auto a = std::make_shared<StartAttempt>();
  a->generation = generation;
  // Derived from the provider's lifecycle and not from the calling context, so a caller that gives
  // up does not cancel a start others wait for.
  auto [ctx, cancel] = base::WithCancel(lifecycle);
  a->ctx = ctx;
  a->cancel = cancel;
  attempt = a;
  setStateLocked(kStateStarting, "", generation);
  return a;
}

void LocalState::runStart(std::shared_ptr<StartAttempt> a) {
  base::Result<std::shared_ptr<LocalSession>> r = [&] {
    base::ScopedContext startup(
        base::WithTimeout(a->ctx, StartupWindow(config.Transport.ReadyTimeout)));
    return createSession(a->ctx, startup.ctx(), a->generation);
  }();
  std::unique_lock l(mu);
  // A stop changes all three of these under mu, so a start it overtook cannot publish its session
  // or its failure.
  const bool current =
      attempt == a && generation == a->generation && status.State == kStateStarting;
  if (current && !r) {
    base::Error err = base::Error::Wrap(r.error(), "start " + config.Slug);
    a->err = err;
    attempt.reset();
    recordFailureLocked(err, !IsPermanentStartError(r.error()));
    a->done->Close();
    return;
  }
  if (current) {
    session = *r;
    attempt.reset();
    clearFailureLocked();
    a->session = *r;
    setStateLocked(kStateRunning, "", generation);
    a->done->Close();
    l.unlock();
    if ((*r)->process) {
      tasks.Spawn([self = shared_from_this(), s = *r] { self->supervise(s); });
    }
    return;
  }
  l.unlock();
  // Closed without mu, since this may take up to 8 seconds, and before done closes, so
  // finishStop's wait on done covers the child's clean-up as well.
  if (r) closeWithFreshContext(*r);
  a->err = base::Error("local MCP startup superseded by shutdown or a newer generation");
  a->done->Close();
}

// Watches for the child to exit on its own. If the session is still the current one, the failure
// is recorded as retryable and the session is closed. A deliberate stop has already taken the
// session out of the state, and then finishStop closes it.
void LocalState::supervise(std::shared_ptr<LocalSession> s) {
  // A closed session's child may be abandoned: Done would never close.
  while (!s->process->Done()->WaitFor(std::chrono::milliseconds(50))) {
    if (s->close_done->IsClosed()) return;
  }
  std::optional<base::Error> exit_err = s->process->ExitError();
  {
    std::lock_guard l(mu);
    if (session != s || s->generation != generation || status.State != kStateRunning) return;
    // Taken out of the state before the slow close, so new calls meet the error and its retry
    // delay and not a dead session.
    session.reset();
    recordFailureLocked(
        base::Error(fmt::format("local MCP {} {}; the failed tool call was not retried",
                                base::Quote(config.Slug), DescribeProcessExit(exit_err))),
        true);
  }
  closeWithFreshContext(s);
}

// Returns the running session, starting one or waiting for one as the state demands. The lock is
// released before each wait, and the loop repeats only after a stop has finished, to read the
// state afresh.
base::Result<std::shared_ptr<LocalSession>> LocalState::ensureRunning(const base::Context& ctx) {
  while (true) {
    std::unique_lock l(mu);
    if (lifecycle.Done()) {
      return base::Fail(base::Error::Wrap(
          *lifecycle.Err(), fmt::format("provider {} is shutting down", config.Slug)));
    }
    const std::string state = status.State;
    std::shared_ptr<StartAttempt> a;
    if (state == kStateRunning) {
      if (!session)
        return base::Fail(fmt::format("provider {} is running without a session", config.Slug));
      return session;
    } else if (state == kStateStopped) {
      a = beginStartLocked();
      l.unlock();
      tasks.Spawn([self = shared_from_this(), a] { self->runStart(a); });
    } else if (state == kStateStarting) {
      a = attempt;
      l.unlock();
    } else if (state == kStateStopping) {
      auto st = stop;
      l.unlock();
      if (!st) return base::Fail("provider stopping state is missing its attempt");
      if (!st->done->Wait(ctx)) return base::Fail(*ctx.Err());
      // A clean-up error goes to the callers that waited for that stop. The state is stopped by
      // then, so a later call starts anew.
      if (!st->err) return base::Fail(st->err.error());
      continue;
    } else if (state == kStateError) {
      if (!retryable) return base::Fail(*last_err);
      base::WallTime now = clock->Now();
      if (retry_at && now < *retry_at) {
        auto left = std::chrono::round<std::chrono::milliseconds>(*retry_at - now);
        return base::Fail(
            base::Error::Wrap(*last_err, fmt::format("provider {} retry available in {}",
                                                     config.Slug, base::FormatDuration(left))));
      }
      a = beginStartLocked();
      l.unlock();
      tasks.Spawn([self = shared_from_this(), a] { self->runStart(a); });
    } else {
      return base::Fail(
          fmt::format("provider {} has unknown state {}", config.Slug, base::Quote(state)));
    }
    RETURN_IF_ERROR(waitForStart(ctx, a));
    if (a->err) return base::Fail(*a->err);
    if (!a->session) return base::Fail("provider startup completed without a session");
    return a->session;
  }
}

// Begins a stop and returns at once with a function that waits for it. Callers during one stop get
// waiters on the same attempt, and a waiter's context limits its wait, not the stop.
StopWaiter LocalState::initiateStop() {
  auto waiter = [](std::shared_ptr<StopAttempt> st) -> StopWaiter {
    return [st](const base::Context& ctx) -> base::Status {
      if (!st) return base::Fail("provider stopping state is missing its attempt");
      if (!st->done->Wait(ctx)) return base::Fail(*ctx.Err());
      return st->err;
    };
  };
  std::unique_lock l(mu);
  if (status.State == kStateStopped) return [](const base::Context&) { return base::Ok(); };
  if (status.State == kStateStopping) return waiter(stop);
  ++generation;
  const uint64_t gen = generation;
  setStateLocked(kStateStopping, "", gen);
  auto st = std::make_shared<StopAttempt>();
  stop = st;
  auto a = std::exchange(attempt, nullptr);
  auto s = std::exchange(session, nullptr);
  l.unlock();
  if (a && a->cancel) a->cancel();
  tasks.Spawn([self = shared_from_this(), gen, a, s, st] { self->finishStop(gen, a, s, st); });
  return waiter(st);
}

// Waits for the cancelled start or closes the session, then reports. The state becomes stopped
// even when the clean-up failed or timed out; the error itself goes to those who wait on this
// attempt, and the log only notes that there was one.
void LocalState::finishStop(uint64_t gen, std::shared_ptr<StartAttempt> a,
                            std::shared_ptr<LocalSession> s, std::shared_ptr<StopAttempt> st) {
  std::vector<base::Error> errs;
  if (a && !a->done->WaitFor(kStartGiveUp)) {
    errs.emplace_back("timed out waiting for startup cleanup");
  }
  if (s) {
    base::ScopedContext close(base::WithTimeout(base::Context::Background(), kCloseTimeout));
    base::Status cs = s->Close(close.ctx());
    if (!cs) errs.push_back(cs.error());
  }
  std::lock_guard l(mu);
  const bool failed = !errs.empty();
  if (generation == gen && status.State == kStateStopping) {
    status = ProviderStatus{std::string(kStateStopped), ""};
    clearFailureLocked();
  }
  st->err = joinOrOk(std::move(errs));
  st->done->Close();
  base::LogLine(
      fmt::format("[local-mcp] slug={} generation={} state={}", config.Slug, gen, kStateStopped));
  if (failed)
    base::LogLine(
        fmt::format("[local-mcp] slug={} generation={} cleanup failed", config.Slug, gen));
}

}  // namespace internal

// Doubles from 250 ms per failure up to 5 s: 1 gives 250 ms, 2 gives 500 ms, 5 gives 4 s, and 6
// reaches 8 s and is cut to 5 s. The loop ends once d passes the cap, so a large count cannot
// overflow it; zero or less gives 250 ms.
std::chrono::nanoseconds LocalRetryDelay(int failures) {
  nanoseconds d = std::chrono::milliseconds(250);
  while (failures > 1 && d < seconds(5)) {
    d *= 2;
    --failures;
  }
  return std::min<nanoseconds>(d, seconds(5));
}

LocalMcpOption WithStartupLogDir(std::string dir) {
  return [dir = std::move(dir)](LocalMcpProvider& p) { p.SetStartupLogDir(dir); };
}

LocalMcpProvider::LocalMcpProvider() : s_(std::make_shared<internal::LocalState>()) {}

LocalMcpProvider::~LocalMcpProvider() {
  s_->lifecycle_hook = {};
  // A dropped provider leaves no child behind and no thread running.
  (void)s_->initiateStop();
  // Tasks hold references to the state, but s_ keeps it alive until Join returns, so the last
  // reference is not dropped on a thread that belongs to it.
  s_->tasks.Join();
}

std::shared_ptr<LocalMcpProvider> NewLocalMcpProvider(const base::Context& ctx,
                                                      Writer stderr_writer,
                                                      store::ServerConfig config,
                                                      std::vector<LocalMcpOption> options) {
  return NewLocalMcpProviderWithTools(ctx, std::move(stderr_writer), std::move(config), {},
                                      std::move(options));
}

std::shared_ptr<LocalMcpProvider> NewLocalMcpProviderWithTools(
    const base::Context& ctx, Writer stderr_writer, store::ServerConfig config,
    std::vector<mcp::Tool> tools, std::vector<LocalMcpOption> options) {
  std::shared_ptr<LocalMcpProvider> p(new LocalMcpProvider());
  auto& s = *p->s_;
  s.config = std::move(config);
  s.lifecycle = ctx;
  s.stderr_writer = std::move(stderr_writer);
  s.cached_tools = std::move(tools);
  for (auto& opt : options) opt(*p);
  // Weak, because the context may outlive the provider: a strong reference would let the callback
  // keep the state alive.
  std::weak_ptr<internal::LocalState> weak = p->s_;
  s.lifecycle_hook = ctx.OnDone([weak] {
    auto st = weak.lock();
    if (!st) return;
    // Begun here, awaited on a task: the cancelling thread is not held.
    StopWaiter wait = st->initiateStop();
    st->tasks.Spawn([slug = st->config.Slug, wait = std::move(wait)] {
      base::ScopedContext stop(base::WithTimeout(base::Context::Background(), seconds(8)));
      if (!wait(stop.ctx())) {
        base::LogLine(fmt::format("[local-mcp] slug={} shutdown cleanup failed", slug));
      }
    });
  });
  return p;
}

// Starts the server if needed. The local session reference keeps the client alive for the whole
// call even if a stop drops it from the state. A failed call is returned as it is and not
// repeated, since the tool may already have acted.
base::Result<mcp::CallToolResult> LocalMcpProvider::CallTool(const base::Context& ctx,
                                                             const ToolCall& call) {
  ASSIGN_OR_RETURN(auto session, s_->ensureRunning(ctx));
  return session->client->CallTool(
      ctx, mcp::CallToolRequest{.name = call.name, .arguments = call.arguments});
}

// Does not start the server, unlike CallTool: when it is not running, the cached list answers.
base::Result<std::vector<mcp::Tool>> LocalMcpProvider::ListTools(const base::Context& ctx) {
  return listTools(ctx, /*use_kept=*/true);
}

base::Result<std::vector<mcp::Tool>> LocalMcpProvider::listTools(const base::Context& ctx,
                                                                 bool use_kept) {
  std::shared_ptr<internal::LocalSession> session;
  std::string state;
  std::vector<mcp::Tool> cached;
  {
    std::lock_guard l(s_->mu);
    session = s_->session;
    state = s_->status.State;
    // A list the server keeps us told of answers as a live one would.
    if (use_kept && state == kStateRunning && session) {
      if (auto kept = session->tools->Current()) return *kept;
    }
    // A running server is asked; its lists are long, so copy only when the
    // cached one is the answer.
    if (state != kStateRunning || !session) cached = s_->cached_tools;
  }
  if (state == kStateRunning && session) {
    // Read before the request goes out. If it is 3 here and the server announces a change while
    // answering, the epoch becomes 4 and Store(3) drops a list that may be old.
    const uint64_t epoch = session->tools->Epoch();
    ASSIGN_OR_RETURN(mcp::ListToolsResult r, session->client->ListTools(ctx));
    session->tools->Store(epoch, r.tools);
    std::lock_guard l(s_->mu);
    // The session may have been replaced during the call; a list from an old one must not
    // overwrite the cache.
    if (s_->session == session && s_->status.State == kStateRunning) s_->cached_tools = r.tools;
    return std::move(r.tools);
  }
  if (!cached.empty()) return cached;
  return base::Fail(
      fmt::format("provider {} is {} and has no cached tools", s_->config.Slug, state));
}

// A hit in the kept list answers without asking the server. A miss asks live with use_kept false,
// as the same kept list would otherwise come back. With no running server the cached list decides,
// or an error is returned when there is none.
base::Result<ToolListing> LocalMcpProvider::FindTool(const base::Context& ctx,
                                                     std::string_view name) {
  std::shared_ptr<const std::vector<mcp::Tool>> kept;
  {
    std::lock_guard l(s_->mu);
    if (s_->status.State == kStateRunning && s_->session) kept = s_->session->tools->Current();
  }
  if (kept) {
    if (kept->empty()) return ToolListing::kEmpty;
    for (const mcp::Tool& t : *kept) {
      if (t.name == name) return ToolListing::kListed;
    }
  }
  // Nothing kept, or a miss: the server may have a tool it has not told of.
  ASSIGN_OR_RETURN(std::vector<mcp::Tool> tools, listTools(ctx, /*use_kept=*/false));
  if (tools.empty()) return ToolListing::kEmpty;
  for (const mcp::Tool& t : tools) {
    if (t.name == name) return ToolListing::kListed;
  }
  return ToolListing::kAbsent;
}

std::string LocalMcpProvider::Slug() const { return s_->config.Slug; }
std::string LocalMcpProvider::Name() const { return s_->config.Name; }

base::Status LocalMcpProvider::Start(const base::Context& ctx) {
  ASSIGN_OR_RETURN(auto session, s_->ensureRunning(ctx));
  (void)session;
  return base::Ok();
}

ProviderStatus LocalMcpProvider::Status() const {
  std::lock_guard l(s_->mu);
  return s_->status;
}

base::Status LocalMcpProvider::Stop(const base::Context& ctx) { return InitiateStop()(ctx); }
StopWaiter LocalMcpProvider::InitiateStop() { return s_->initiateStop(); }

// The clock is borrowed and must outlive the provider. This and the setters below write without
// mu, so call them before the first start.
void LocalMcpProvider::SetClock(const base::Clock* clock) { s_->clock = clock; }
void LocalMcpProvider::SetRetryDelay(std::function<std::chrono::nanoseconds(int)> delay) {
  s_->retry_delay = std::move(delay);
}
void LocalMcpProvider::SetStartupLogDir(std::string dir) { s_->startup_log_dir = std::move(dir); }

}  // namespace kestrova::provider::local
