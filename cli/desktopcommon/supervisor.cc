#include "cli/desktopcommon/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/common/launch_client.h"
#include "internal/gatewaycred/gatewaycred.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"
#include "lib/proc/signal_cancel.h"

namespace kestrova::cli::desktopcommon {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
using lib::proc::UniqueFd;

namespace {

// The most the parent reads of a readiness line.
constexpr size_t kMaxReadyLine = 1 << 20;

int remainingMillis(lib::base::SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
}

// One line from `fd`, up to the deadline or the context's end; "EOF" when
// the writer closed its end without writing.
Result<std::string> readReadyLine(const Context& ctx, int fd, lib::base::SteadyTime deadline) {
  std::string buf;
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail("read readiness pipe: i/o timeout");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, remainingMillis(deadline));
    if (n < 0 && errno != EINTR) return Fail(lib::proc::ErrnoError("poll readiness pipe", errno));
    if (n <= 0) continue;
    char chunk[4096];
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(lib::proc::ErrnoError("read readiness pipe", errno));
    if (r == 0) {
      if (lib::base::TrimSpace(buf).empty()) return Fail("EOF");
      return buf;
    }
    buf.append(chunk, static_cast<size_t>(r));
    if (size_t nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
    if (buf.size() > kMaxReadyLine) return Fail("readiness line is too long");
  }
}

Result<DesktopSessionReady> decodeReady(std::string_view line) {
  ASSIGN_OR_RETURN(lib::json::Value v, lib::json::Parse(line));
  if (!v.is_object()) return Fail("readiness line is not a JSON object");
  DesktopSessionReady out;
  for (auto [key, field] : {std::pair{"error", &out.error}, std::pair{"notice", &out.notice}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("readiness line: {} is not a string", key));
    *field = it->get<std::string>();
  }
  if (auto it = v.find("summary"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("readiness line: summary is not a list");
    for (const auto& s : *it) {
      if (!s.is_string()) return Fail("readiness line: summary holds a non-string");
      out.summary.push_back(s.get<std::string>());
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> DesktopGovernanceArgs(std::string_view scope) {
  if (scope.empty() || scope == "both") return {};
  return {"--governance", std::string(scope)};
}

lib::base::Replaceable<std::chrono::nanoseconds>& DesktopSupervisorReadyTimeoutSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::chrono::nanoseconds>(std::chrono::seconds(30));
  return *seam;
}

Status StartDesktopSessionSupervisor(const Context& ctx, std::ostream& err,
                                     const DesktopSupervisorLaunch& launch) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Fail(Error::Wrap(lib::proc::ErrnoError("pipe", errno),
                            "create Desktop supervisor readiness pipe"));
  UniqueFd r(fds[0]), w(fds[1]);

  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/kestrova-" +
                        lower(launch.label) + "-desktop-supervisor-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return Fail(Error::Wrap(lib::proc::ErrnoError("mkdtemp " + pattern, errno),
                            "create Desktop supervisor log directory"));
  const std::string log_dir = pattern;
  const std::string log_path = log_dir + "/supervisor.log";
  auto drop_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  };

  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) {
    Error e = lib::proc::ErrnoError("open " + log_path, errno);
    w.Reset();
    drop_dir();
    return Fail(Error::Wrap(e, "open Desktop supervisor log"));
  }

  std::vector<std::string> args = {launch.executable, launch.hidden_command,
                                   "--workspace",     launch.workspace,
                                   "--ready-fd",      "3",
                                   "--log-dir",       log_dir};
  args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
  std::vector<std::string> env = lib::proc::Environ();
  for (auto [prefix, value] : {std::pair<std::string_view, const std::string*>{
                                   "KESTROVA_ENVIRONMENT=", &launch.environment},
                               {"KESTROVA_PRODUCT=", &launch.product}}) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(std::string(prefix) + *value);
  }
  auto child = lib::proc::Process::Start({.path = launch.executable,
                                          .args = args,
                                          .env = env,
                                          .std_in = lib::proc::Stdio::Null(),
                                          .std_out = lib::proc::Stdio::Fd(log.Get()),
                                          .std_err = lib::proc::Stdio::Fd(log.Get()),
                                          .grouping = lib::proc::Grouping::kNewSession,
                                          .extra_fds = {{.child_fd = 3, .parent_fd = w.Get()}},
                                          // It reaps what it starts itself; orphans of
                                          // the application are not handed to it.
                                          .subreaper = false});
  if (!child) {
    w.Reset();
    drop_dir();
    return Fail(Error::Wrap(child.error(), "start Desktop session supervisor"));
  }
  // The supervisor's exit now ends the stream.
  w.Reset();

  const auto deadline =
      std::chrono::steady_clock::now() + DesktopSupervisorReadyTimeoutSeam().Get();
  auto line = readReadyLine(ctx, r.Get(), deadline);
  Result<DesktopSessionReady> ready =
      line ? decodeReady(*line) : Result<DesktopSessionReady>(Fail(line.error()));
  if (!ready)
    return Fail(Error::Wrap(
        ready.error(),
        fmt::format("wait for Desktop session supervisor readiness (log: {})", log_path)));
  if (ready->error.empty()) {
    err << fmt::format("Kestrova {} Desktop session started (supervisor pid={}); log={}\n",
                       launch.label, (*child)->Pid(), log_path);
    WriteDesktopSessionReady(err, ready->notice, ready->summary);
    return Ok();
  }
  (void)(*child)->Wait(ctx);
  return Fail(
      fmt::format("desktop session supervisor failed: {} (log: {})", ready->error, log_path));
}

void WriteDesktopSessionReady(std::ostream& w, std::string_view notice,
                              const std::vector<std::string>& summary) {
  for (const std::string& line : summary) {
    const std::string clean = gatewaycred::LaunchLineText(line);
    if (!clean.empty()) w << clean << '\n';
  }
  std::string n(lib::base::TrimSpace(notice));
  if (n.empty()) return;
  std::replace(n.begin(), n.end(), '\n', ' ');
  w << "kestrova: notice: " << n << '\n';
}

DesktopSessionNotifier::~DesktopSessionNotifier() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void DesktopSessionNotifier::Notify(const Status& err, const DesktopSessionReady* ready) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  lib::json::OrderedValue v = lib::json::OrderedValue::object();
  if (!err) {
    v["error"] = err.error().Message();
  } else if (ready) {
    if (!ready->notice.empty()) v["notice"] = ready->notice;
    if (!ready->summary.empty()) v["summary"] = ready->summary;
  }
  if (auto text = lib::json::Marshal(v)) {
    const std::string line = *text + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a parent that stopped waiting: nothing to do
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd_);
  fd_ = -1;
}

Status RunDesktopSupervisorBody(const Context& ctx, const DesktopSupervisorOptions& options,
                                const DesktopSupervisorBody& body) {
  DesktopSessionNotifier ready(options.ready_fd);
  Status result;
  {
    auto [body_ctx, cancel] = lib::base::WithCancel(ctx);
    lib::proc::SignalCancel signals(cancel);
    result = body(body_ctx, ready);
    cancel();
  }
  if (!result) {
    ready.Notify(result);
  } else if (!options.log_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(options.log_dir, ec);
  }
  return result;
}

gatewaycred::AcquireOptions DesktopAcquireOptions(const config::Config& cfg, std::string client,
                                                  gatewaycred::TokenFunc token, std::ostream& err) {
  return {
      .api_url = cfg.Platform.APIURL,
      .client = std::move(client),
      .token = std::move(token),
      .http = &common::launchHTTPClient(),
      .product = cfg.Product,
      .environment = cfg.Environment,
      .notice = [&err](std::string_view s) { err << s << std::flush; },
  };
}

Result<std::string> DesktopSupervisorFlags::Workspace(std::string_view required,
                                                      std::string_view failure) const {
  if (workspace.empty()) return Fail(std::string(required));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(workspace, ec);
  if (ec) return Fail(Error::Wrap(Error(ec.message()), std::string(failure)));
  return abs.lexically_normal().string();
}

void AddDesktopSupervisorFlags(lib::cmdline::Command& cmd, DesktopSupervisorFlags& flags,
                               const std::string& workspace_help, bool hidden_profile) {
  cmd.Flags().StringVar(&flags.workspace, "workspace", "", workspace_help);
  cmd.Flags().IntVar(&flags.ready_fd, "ready-fd", -1, "private readiness pipe descriptor");
  cmd.Flags().StringVar(&flags.log_dir, "log-dir", "", "private supervisor log directory");
  if (hidden_profile) {
    cmd.Flags().StringVar(&flags.profile, "profile", "", "deprecated and ignored").Hide();
  }
  cmd.Flags().StringVar(&flags.governance, "governance", "",
                        "Tellan governance scope inherited from kestrova run");
}

}  // namespace kestrova::cli::desktopcommon
