/*
 * Runs a Node child process that answers requests in JSON lines. The parts are found and tried
 * first; Start then launches the script and waits for its ready line. Each Call enters an id in
 * pending_, writes one line and sleeps on cv_ until the reader thread fills that entry, the driver
 * is marked dead or the context ends. mu_ guards this shared state and write_mu_ the child's
 * input; where both are held, write_mu_ is taken first. The reader uses the Driver's members, so
 * Stop must join it before the object goes.
 */
#include "internal/agentguard/sandbox.h"
#include "internal/embedded/playwright/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "lib/base/env.h"
#include "lib/proc/run.h"

extern const char kKestrovaPlaywrightDriverScript[];

namespace kestrova::embedded::playwright {
namespace {

using base::Fail;

constexpr size_t kStderrTail = 4096;
constexpr auto kReadyWithin = std::chrono::seconds(20);
constexpr auto kExitWithin = std::chrono::seconds(5);

constexpr auto kResolveWithin = std::chrono::seconds(20);
// What the driver prints on standard output, and in its first line on
// standard error, when playwright-core cannot be loaded.
constexpr std::string_view kNoModule = "playwright-core is not installed where NODE_PATH points";

std::string Env(std::string_view name) { return base::LookupEnv(name).value_or(""); }

// The driver's environment: ours with NODE_PATH set to the modules folder
// and nothing that would load other code into node.
std::vector<std::string> driverEnvironment(const DriverSettings& s) {
  std::vector<std::string> env = lib::proc::Environ();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("NODE_PATH=") || e.starts_with("KESTROVA_PLAYWRIGHT_CHROMIUM=") ||
           e.starts_with("NODE_OPTIONS=");
  });
  // Without a modules folder NODE_PATH is absent altogether; FromEnvironment has by then copied an
  // inherited value into modules.
  if (!s.modules.empty()) env.push_back("NODE_PATH=" + s.modules);
  env.push_back("KESTROVA_PLAYWRIGHT_CHROMIUM=" + s.chromium);
  return env;
}

// Asks node itself, with the driver's environment, whether it can load
// playwright-core, so the check and the driver never disagree.
base::Status requireModule(const DriverSettings& s) {
  lib::proc::Command cmd{
      .path = s.node,
      .args = {s.node, "--input-type=commonjs", "-e", "require.resolve('playwright-core')"},
      .env = driverEnvironment(s)};
  base::ScopedContext ctx(base::WithTimeout(base::Context::Background(), kResolveWithin));
  ASSIGN_OR_RETURN(cmd, agentguard::Confine(std::move(cmd), agentguard::Program::kPlaywright));
  ASSIGN_OR_RETURN(lib::proc::RunResult r,
                   lib::proc::Run(ctx.ctx(), cmd, {.stdout_cap = 4096, .stderr_cap = 4096}),
                   "look for playwright-core");
  // A run cut short says nothing about the module, so it is reported as itself before the exit
  // state is looked at.
  if (r.interrupted) return Fail(base::Wrap(*r.interrupted, "look for playwright-core"));
  if (r.state.Success()) return {};
  return Fail(
      fmt::format("{} ({}); install it there (npm install playwright-core) or set "
                  "KESTROVA_PLAYWRIGHT_MODULES to the node_modules folder that holds it",
                  kNoModule, s.modules.empty() ? "NODE_PATH is not set" : s.modules));
}

}  // namespace

DriverSettings DriverSettings::FromEnvironment() {
  DriverSettings s{.node = Env("KESTROVA_PLAYWRIGHT_NODE"),
                   .modules = Env("KESTROVA_PLAYWRIGHT_MODULES"),
                   .chromium = Env("KESTROVA_PLAYWRIGHT_CHROMIUM")};
  if (s.modules.empty()) s.modules = Env("NODE_PATH");
  return s;
}

base::Result<DriverSettings> CheckInstall(DriverSettings s) {
  ASSIGN_OR_RETURN(s, FindParts(std::move(s)));
  RETURN_IF_ERROR(requireModule(s));
  return s;
}

// Fills only what is empty: a node or Chromium path already set wins over PATH. Chromium must be
// executable wherever its path came from.
base::Result<DriverSettings> FindParts(DriverSettings s) {
  if (s.node.empty()) {
    auto node = lib::proc::LookPath("node");
    if (!node) return Fail("node not found on PATH (set KESTROVA_PLAYWRIGHT_NODE)");
    s.node = *node;
  }
  if (s.chromium.empty()) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      if (auto c = lib::proc::LookPath(name)) {
        s.chromium = *c;
        break;
      }
    }
    if (s.chromium.empty()) {
      return Fail(
          "no Chromium found on PATH (install the system's chromium or set "
          "KESTROVA_PLAYWRIGHT_CHROMIUM); browsers are never downloaded");
    }
  }
  if (::access(s.chromium.c_str(), X_OK) != 0)
    return Fail(fmt::format("chromium {} is not executable", s.chromium));
  return s;
}

base::Result<std::unique_ptr<Driver>> Driver::Start(const DriverSettings& s) {
  lib::proc::Command cmd{
      .path = s.node,
      .args = {s.node, "--input-type=commonjs", "-e", kKestrovaPlaywrightDriverScript},
      .env = driverEnvironment(s),
      .std_in = lib::proc::Stdio::Pipe(),
      .std_out = lib::proc::Stdio::Pipe(),
      .std_err = lib::proc::Stdio::Pipe()};
  ASSIGN_OR_RETURN(cmd, agentguard::Confine(std::move(cmd), agentguard::Program::kPlaywright));
  ASSIGN_OR_RETURN(auto process, lib::proc::Process::Start(cmd));
  std::unique_ptr<Driver> d(new Driver());
  d->process_ = std::move(process);
  d->reader_ = std::thread([p = d.get()] { p->Read(); });
  std::unique_lock lock(d->mu_);
  if (!d->cv_.wait_for(lock, kReadyWithin, [&] { return d->ready_ || d->dead_; })) {
    // Stop joins the reader, which needs mu_ to finish, so holding the lock across it would
    // deadlock.
    lock.unlock();
    d->Stop();
    // Spelled base::Fail because the plain name means the member here, which marks the driver
    // dead.
    return base::Fail(fmt::format("driver did not answer within {}s", kReadyWithin.count()));
  }
  if (d->dead_) {
    std::string why = *d->dead_;
    lock.unlock();
    d->Stop();
    return base::Fail(why);
  }
  return d;
}

Driver::~Driver() { Stop(); }

// Marks the driver dead for good and wakes all waiting calls. The first reason is kept, so the
// exit message Read sends at its end does not replace an earlier one. Call it without mu_ held.
void Driver::Fail(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (!dead_) dead_ = std::move(why);
  }
  cv_.notify_all();
}

// Reads answers and the driver's standard error until both end.
void Driver::Read() {
  int out = process_->Stdout().Get(), err = process_->Stderr().Get();
  std::string line;
  bool out_open = true, err_open = true, oversize = false;
  char buf[65536];
  while (out_open || err_open) {
    // poll ignores a negative descriptor, so a stream that has ended drops out while the other is
    // still read.
    pollfd p[2] = {{.fd = out_open ? out : -1, .events = POLLIN, .revents = 0},
                   {.fd = err_open ? err : -1, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) {
      ssize_t n = ::read(err, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        err_open = false;
      } else if (n > 0) {
        std::lock_guard lock(mu_);
        stderr_tail_.append(buf, static_cast<size_t>(n));
        // Keeps the newest bytes: with 5000 held, the first 904 go and 4096 stay.
        if (stderr_tail_.size() > kStderrTail)
          stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
      }
    }
    if (!p[0].revents) continue;
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_open = false;
      continue;
    }
    for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      // A line may span many reads, so its size is checked before each piece is added. Once over
      // kMaxLine (100663296 bytes) the rest is skipped up to the newline.
      if (!oversize && line.size() + piece.size() > kMaxLine) {
        oversize = true;
        line.clear();
      }
      if (!oversize) line.append(piece);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (oversize) {
        // The call waiting for it cannot be told which one it was: every
        // call fails rather than one waiting forever.
        Fail(fmt::format("driver sent an answer over {} bytes", kMaxLine));
        oversize = false;
        continue;
      }
      // Parsing without exceptions turns a bad line into a discarded value, which is not an object
      // and is skipped below.
      auto msg = DriverJson::parse(line, nullptr, false);
      line.clear();
      if (!msg.is_object()) continue;
      int64_t id = msg.value("id", int64_t{0});
      std::lock_guard lock(mu_);
      // Id 0 marks the driver's own messages, which is why calls count from 1. An answer whose id
      // is no longer pending, as after a cancelled call, is dropped.
      if (id == 0) {
        if (msg.value("ready", false)) ready_ = true;
        if (auto e = msg.find("error"); e != msg.end() && e->is_string() && !fatal_) {
          fatal_ = e->get<std::string>();
        }
      } else if (auto it = pending_.find(id); it != pending_.end()) {
        it->second = std::move(msg);
      }
      cv_.notify_all();
    }
  }
  lib::proc::ProcessState st = process_->Wait();
  std::string tail;
  {
    std::lock_guard lock(mu_);
    // The driver's own account of why it ends beats whatever it last
    // printed on standard error.
    tail = fatal_ ? *fatal_ : stderr_tail_;
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  // The trailing line ends are gone by now, so "a\nb\n" gives "b" and not an empty last line.
  if (size_t nl = tail.rfind('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
  Fail(tail.empty() ? fmt::format("driver exited ({})", st.String())
                    : fmt::format("driver exited ({}): {}", st.String(), tail));
}

base::Result<DriverJson> Driver::Call(const base::Context& ctx, std::string_view op,
                                      DriverJson args) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (dead_) return base::Fail(*dead_);
    id = next_id_++;
    // The empty entry must exist before the request is written, or a quick answer would find no
    // slot and be dropped.
    pending_[id];
  }
  args["id"] = id;
  args["op"] = op;
  // Line breaks inside strings are escaped, so a request stays on one line; invalid UTF-8 is
  // replaced instead of making dump throw.
  std::string line = args.dump(-1, ' ', false, DriverJson::error_handler_t::replace) + "\n";
  {
    // Held for the whole line so that two callers' requests cannot mix. It is not mu_, because a
    // write can block on a full pipe while the reader needs mu_ to take in answers.
    std::lock_guard lock(write_mu_);
    int fd = process_->Stdin().Get();
    for (std::string_view rest(line); !rest.empty();) {
      ssize_t n = fd < 0 ? -1 : ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard l(mu_);
        pending_.erase(id);
        return base::Fail(dead_.value_or("driver is not accepting requests"));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  base::Context::Registration reg = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    // Taking and releasing mu_ first keeps this wake-up from falling between a waiter's check of
    // ctx.Done() and its sleep, where it would be lost.
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_[id].has_value() || dead_ || ctx.Done(); });
  std::optional<DriverJson> answer = std::move(pending_[id]);
  pending_.erase(id);
  // The answer is looked at first, so one that arrived just before the driver died or the context
  // ended is still returned.
  if (!answer) {
    if (dead_) return base::Fail(*dead_);
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  if (answer->contains("error")) {
    const auto& e = (*answer)["error"];
    return base::Fail(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return answer->value("result", DriverJson());
}

// Does its work once; a later call finds it done and returns success, even if the first had to
// kill the process.
base::Status Driver::Stop() {
  base::Status result;
  std::call_once(stop_once_, [this, &result] {
    if (!process_) return;
    {
      // Waits for a request in mid-write, so the descriptor is not closed under it.
      std::lock_guard lock(write_mu_);
      process_->Stdin().Reset();
    }
    base::ScopedContext wait(base::WithTimeout(base::Context::Background(), kExitWithin));
    auto done = process_->Wait(wait.ctx());
    if (!done) {
      (void)process_->SignalTree(SIGKILL);
      process_->Wait();
      result = base::Fail("driver did not exit after its input closed; killed");
    }
    // Read returns only after both output pipes have ended, so the join comes after the process
    // has been waited for.
    if (reader_.joinable()) reader_.join();
  });
  return result;
}

}  // namespace kestrova::embedded::playwright
