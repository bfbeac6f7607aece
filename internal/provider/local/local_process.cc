#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "internal/provider/local/local_internal.h"
#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/hex.h"
#include "lib/base/log.h"
#include "lib/base/percent.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/net/http_client.h"
#include "lib/proc/lookpath.h"

namespace kestrova::provider::local {

std::string StartupError::Diagnostic() const {
  std::string out;
  if (!Output.empty()) {
    std::vector<std::string_view> lines;
    std::string_view rest = Output;
    while (true) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out = fmt::format(
        "; last {} {} of the server's stderr (untrusted server output; configured values "
        "redacted):",
        lines.size(), lines.size() == 1 ? "line" : "lines");
    for (std::string_view l : lines) {
      out += "\n  | ";
      out += l;
    }
  } else {
    out = "; the server wrote nothing to stderr";
  }
  if (!LogPath.empty()) out += "\nfull server output: " + LogPath;
  return out;
}

namespace internal {

void Signal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::IsClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool Signal::Wait(const base::Context& ctx) {
  auto self = shared_from_this();
  auto reg = ctx.OnDone([self] {
    { std::lock_guard l(self->mu_); }
    self->cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

namespace {
const base::Error kPermanentMarker("permanent start error");
constexpr size_t kMaxLine = 65536;
}  // namespace

base::Error PermanentStartError(const base::Error& e) {
  return base::Error::WithCauses(e.Message(), {e, kPermanentMarker});
}
bool IsPermanentStartError(const base::Error& e) { return e.Is(kPermanentMarker); }

std::vector<std::string> SecretVariants(std::string_view v) {
  if (v.size() < 4) return {};
  if (v.size() < 8) return {std::string(v)};
  std::string quoted = base::Quote(v);
  return {
      std::string(v),
      base::Base64Encode(v, base::kBase64Std),
      base::Base64Encode(v, base::kBase64RawStd),
      base::Base64Encode(v, base::kBase64URL),
      base::Base64Encode(v, base::kBase64RawURL),
      base::HexEncode(v),
      base::HexEncodeUpper(v),
      base::QueryEscape(v),
      base::PathEscape(v),
      quoted.substr(1, quoted.size() - 2),
  };
}

std::vector<std::string> ConfiguredSecrets(const store::TransportConfig& t) {
  std::vector<std::string> out;
  auto add = [&](const std::string& value) {
    for (std::string& s : SecretVariants(value)) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  };
  for (const auto& [_, v] : t.Env) add(v);
  for (const auto& [_, v] : t.Headers) add(v);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

RedactingLogWriter::RedactingLogWriter(Writer dest, std::vector<std::string> secrets)
    : dest_(std::move(dest)), secrets_(std::move(secrets)) {}

void RedactingLogWriter::writeLineLocked(std::string_view line) {
  std::string out(line);
  for (const std::string& s : secrets_) {
    if (s.empty()) continue;
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "[REDACTED]");
      pos += 10;
    }
  }
  if (dest_) dest_(out);
}

void RedactingLogWriter::Write(std::string_view data) {
  static constexpr std::string_view kNotice = "[local-mcp stderr line omitted: exceeds 64 KiB]\n";
  std::lock_guard l(mu_);
  pending_.append(data);
  while (!pending_.empty()) {
    size_t nl = pending_.find('\n');
    if (dropping_line_) {
      if (nl == std::string::npos) {
        pending_.clear();
        break;
      }
      pending_.erase(0, nl + 1);
      dropping_line_ = false;
      continue;
    }
    if (nl == std::string::npos) {
      if (pending_.size() <= kMaxLine) break;
      if (dest_) dest_(kNotice);
      pending_.clear();
      dropping_line_ = true;
      continue;
    }
    if (nl + 1 > kMaxLine) {
      if (dest_) dest_(kNotice);
    } else {
      writeLineLocked(std::string_view(pending_).substr(0, nl + 1));
    }
    pending_.erase(0, nl + 1);
  }
}

void RedactingLogWriter::Flush() {
  std::lock_guard l(mu_);
  if (dropping_line_) {
    pending_.clear();
    dropping_line_ = false;
    return;
  }
  if (!pending_.empty()) writeLineLocked(pending_);
  pending_.clear();
}

void StartupCapture::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (finished_) return;
  buf_.append(data);
  if (buf_.size() > kHoldLimit) {
    size_t cut = buf_.size() - kKeep;
    buf_.erase(0, cut);
    dropped_ += cut;
  }
}

size_t StartupCapture::Held() const {
  std::lock_guard l(mu_);
  return buf_.size();
}

std::pair<std::string, size_t> StartupCapture::Snapshot() const {
  std::lock_guard l(mu_);
  if (buf_.size() <= kKeep) return {buf_, dropped_};
  size_t cut = buf_.size() - kKeep;
  return {buf_.substr(cut), dropped_ + cut};
}

void StartupCapture::Finish() {
  std::lock_guard l(mu_);
  finished_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
}

std::string SanitizeServerOutput(std::string_view text) {
  std::string s = base::ReplaceInvalidRuns(text);
  static const re2::RE2 kEscapes(
      "\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)?|\\x1b[@-_]");
  re2::RE2::GlobalReplace(&s, kEscapes, "");
  std::string crlf;
  crlf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    crlf.push_back(s[i]);
  }
  std::string out;
  out.reserve(crlf.size());
  std::string_view rest = crlf;
  while (!rest.empty()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                          static_cast<utf8proc_ssize_t>(rest.size()), &cp);
    if (n <= 0) {  // cannot happen after the replacement above; drop the byte
      rest.remove_prefix(1);
      continue;
    }
    std::string_view ch = rest.substr(0, static_cast<size_t>(n));
    rest.remove_prefix(static_cast<size_t>(n));
    if (cp == '\r' || cp == '\n') {
      out.push_back('\n');
    } else if (cp == '\t') {
      out.push_back(' ');
    } else if (cp < 32 || cp == 127 || (cp >= 128 && cp <= 159)) {
      continue;
    } else if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CF) {
      continue;
    } else {
      out.append(ch);
    }
  }
  return out;
}

std::string StartupExcerpt(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\v' ||
                             line.back() == '\f' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!base::TrimSpace(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
  auto joinedSize = [&] {
    size_t n = lines.empty() ? 0 : lines.size() - 1;
    for (const auto& l : lines) n += l.size();
    return n;
  };
  while (lines.size() > 1 && joinedSize() > 2048) lines.erase(lines.begin());
  if (lines.size() == 1 && lines[0].size() > 2048) {
    size_t start = lines[0].size() - 2045;
    while (start < lines[0].size() &&
           (static_cast<unsigned char>(lines[0][start]) & 0xC0) == 0x80) {
      ++start;
    }
    lines[0] = "\u2026" + lines[0].substr(start);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string StartupLogName(std::string_view slug) {
  std::string out;
  std::string_view rest = slug;
  while (!rest.empty()) {
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80) {
      bool ok = std::isalnum(c) || c == '-' || c == '_' || c == '.';
      out.push_back(ok ? static_cast<char>(c) : '_');
      rest.remove_prefix(1);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(rest);
    out.push_back('_');
    rest.remove_prefix(r.width > 0 ? r.width : 1);
  }
  size_t dots = out.find_first_not_of('.');
  out = dots == std::string::npos ? "" : out.substr(dots);
  if (out.empty()) out = "server";
  return out + ".log";
}

std::optional<base::Error> ExitErrorOf(const lib::proc::ProcessState& st) {
  if (st.Success()) return std::nullopt;
  return base::Error::WithPayload(st.String(), st);
}

std::string DescribeProcessExit(const std::optional<base::Error>& exit_err) {
  if (!exit_err) return "exited unexpectedly";
  if (const auto* st = exit_err->As<lib::proc::ProcessState>()) {
    if (st->Signaled()) {
      return "exited unexpectedly from signal " + lib::proc::SignalString(st->TermSignal());
    }
    return fmt::format("exited unexpectedly with status {}", st->Exited() ? st->ExitCode() : -1);
  }
  return "exited unexpectedly: " + exit_err->Message();
}

std::optional<TransportType> ParseTransportType(std::string_view s) {
  if (s.empty() || s == "stdio") return TransportType::kStdio;
  if (s == "http") return TransportType::kHttp;
  if (s == "sse") return TransportType::kSse;
  return std::nullopt;
}

std::string_view TransportTypeName(TransportType t) {
  switch (t) {
    case TransportType::kStdio: return "stdio";
    case TransportType::kHttp: return "http";
    case TransportType::kSse: return "sse";
  }
  return "stdio";
}

std::chrono::nanoseconds StartupWindow(int ready_timeout_seconds) {
  if (ready_timeout_seconds > 0) return std::chrono::seconds(ready_timeout_seconds + 10);
  return std::chrono::seconds(40);
}

base::Result<lib::proc::Command> NewLocalCommand(const store::TransportConfig& t) {
  lib::proc::Command cmd;
  std::string path = t.Command;
  if (path.find('/') == std::string::npos) {
    ASSIGN_OR_RETURN(path, lib::proc::LookPath(t.Command));
  }
  cmd.path = path;
  cmd.args.push_back(t.Command);
  for (const auto& a : t.Args) cmd.args.push_back(a);
  cmd.dir = t.Cwd;
  cmd.grouping = lib::proc::Grouping::kNewGroup;
  if (!t.StrictEnv) {
    for (std::string& e : lib::proc::Environ()) {
      std::string name = e.substr(0, e.find('='));
      if (!t.Env.contains(name)) cmd.env.push_back(std::move(e));
    }
  }
  for (const auto& [k, v] : t.Env) cmd.env.push_back(k + "=" + v);  // map: sorted by name
  return cmd;
}

base::Result<std::shared_ptr<ManagedProcess>> ManagedProcess::Start(Options opts) {
  if (opts.tasks == nullptr) return base::Fail("spawn: no task set to run the child's tasks");
  lib::proc::Command cmd = std::move(opts.command);
  cmd.std_err = lib::proc::Stdio::Pipe();
  if (opts.stdio_pipes) {
    cmd.std_in = lib::proc::Stdio::Pipe();
    cmd.std_out = lib::proc::Stdio::Pipe();
  } else {
    cmd.std_in = lib::proc::Stdio::Null();
    cmd.std_out = lib::proc::Stdio::Null();
  }
  auto abandon_fd = std::make_shared<lib::proc::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*abandon_fd) return base::Fail(lib::proc::ErrnoError("eventfd", errno));
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> proc, lib::proc::Process::Start(cmd));
  std::shared_ptr<ManagedProcess> mp(new ManagedProcess());
  mp->tasks_ = opts.tasks;
  mp->pid_ = proc->Pid();
  mp->pgid_ = proc->Pgid();
  mp->abandon_fd_ = abandon_fd;
  if (opts.stdio_pipes) {
    mp->stdin_ = std::move(proc->Stdin());
    mp->stdout_ = std::move(proc->Stdout());
  }
  auto err = std::make_shared<lib::proc::UniqueFd>(std::move(proc->Stderr()));
  mp->proc_ = std::move(proc);
  auto [reap_ctx, stop_reaping] = base::WithCancel(base::Context::Background());
  mp->stop_reaping_ = stop_reaping;
  auto drained = mp->drained_;
  opts.tasks->Spawn([err, abandon_fd, sink = std::move(opts.stderr_sink),
                     flush = std::move(opts.flush), drained] {
    char buf[8192];
    while (true) {
      pollfd fds[2] = {{err->Get(), POLLIN, 0}, {abandon_fd->Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(err->Get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
    }
    err->Reset();
    if (flush) flush();
    drained->Close();
  });
  // The reaper holds the process alive until the child is gone.
  opts.tasks->Spawn([mp, reap_ctx = reap_ctx, stdio = opts.stdio_pipes] {
    base::Result<lib::proc::ProcessState> st = mp->proc_->Wait(reap_ctx);
    if (!st) return;  // abandoned
    // Without a session pipe, reaping completes once the stderr copy has ended.
    if (!stdio) mp->drained_->Wait(base::Context::Background());
    {
      std::lock_guard l(mp->mu_);
      mp->exit_err_ = ExitErrorOf(*st);
    }
    mp->done_->Close();
  });
  return mp;
}

ManagedProcess::~ManagedProcess() { ReleasePipes(); }

lib::proc::UniqueFd ManagedProcess::TakeStdin() {
  std::lock_guard l(mu_);
  return std::move(stdin_);
}
lib::proc::UniqueFd ManagedProcess::TakeStdout() {
  std::lock_guard l(mu_);
  return std::move(stdout_);
}

void ManagedProcess::ReleasePipes() {
  std::lock_guard l(mu_);
  stdin_.Reset();
  stdout_.Reset();
}

void ManagedProcess::Abandon() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(abandon_fd_->Get(), &one, sizeof one);
  if (stop_reaping_) stop_reaping_();
}

std::optional<base::Error> ManagedProcess::ExitError() const {
  std::lock_guard l(mu_);
  return exit_err_;
}

bool ManagedProcess::treeExited(std::chrono::nanoseconds limit) {
  auto gone = [&] {
    return done_->IsClosed() && !lib::proc::GroupExists(pgid_) && !proc_->TreeAlive();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (gone()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return gone();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Status ManagedProcess::terminate() {
  base::Status term = proc_->SignalTree(SIGTERM);
  if (treeExited(grace_period)) return base::Ok();
  base::Status kill = proc_->SignalTree(SIGKILL);
  if (treeExited(kill_wait)) return base::Ok();
  std::vector<base::Error> errs;
  if (!term && !term.error().Is(lib::proc::kErrProcessDone)) {
    errs.push_back(base::Error::Wrap(term.error(), "send SIGTERM"));
  }
  if (!kill && !kill.error().Is(lib::proc::kErrProcessDone)) {
    errs.push_back(base::Error::Wrap(kill.error(), "send SIGKILL"));
  }
  errs.push_back(base::Error("process group did not exit after SIGKILL"));
  return base::Fail(errs.size() == 1 ? errs[0] : base::Error::Join(std::move(errs)));
}

base::Status ManagedProcess::Terminate(const base::Context& ctx) {
  std::call_once(terminate_once_, [this] {
    tasks_->Spawn([self = shared_from_this()] {
      self->terminate_result_ = self->terminate();
      self->terminate_done_->Close();
    });
  });
  if (!terminate_done_->Wait(ctx)) return base::Fail(*ctx.Err());
  return terminate_result_;
}

base::Status ManagedProcess::Discard(const base::Context& ctx) {
  base::Status st = Terminate(ctx);
  ReleasePipes();
  return st;
}

base::Status WaitForReadyOrExit(const base::Context& ctx, const std::string& url,
                                std::chrono::nanoseconds window, ManagedProcess* process) {
  static const lib::net::Client client(lib::net::ClientOptions{.proxy = std::string()});
  const auto deadline = std::chrono::steady_clock::now() + window;
  auto pause = std::chrono::milliseconds(100);
  auto cancelled = [&] {
    return base::Error::Wrap(*ctx.Err(), "context cancelled waiting for " + url);
  };
  while (true) {
    if (process != nullptr && process->Done()->IsClosed()) {
      return base::Fail("subprocess " + DescribeProcessExit(process->ExitError()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          fmt::format("server at {} not ready after {}", url, base::FormatDuration(window)));
    }
    if (ctx.Done()) return base::Fail(cancelled());
    {
      base::ScopedContext probe(base::WithTimeout(ctx, std::chrono::seconds(2)));
      // Any answer's head means ready; an event stream's body never ends.
      auto resp = client.Stream(
          probe.ctx(), lib::net::Request{.method = "GET", .url = url},
          [](const lib::net::Response&) { return false; }, [](std::string_view) { return false; });
      if (resp) return base::Ok();
    }
    // Wait for the pause, the child's exit or the context, whichever first.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.Done()) return base::Fail(cancelled());
      if (process != nullptr && process->Done()->IsClosed()) break;
      ctx.WaitFor(std::chrono::milliseconds(20));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

}  // namespace internal
}  // namespace kestrova::provider::local
