// The effective-policy check of Codex Desktop's own CLI.
#include "cli/codexdesktop/preflight.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/bootstrap.h"
#include "cli/codexdesktop/guard.h"
#include "cli/codexdesktop/replies.h"
#include "internal/runtimecaps/capabilities.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/proc/fd.h"
#include "lib/proc/process.h"

namespace kestrova::cli::codexdesktop {

using lib::base::Context;
using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace json = lib::json;
using namespace std::chrono_literals;

namespace {

// Bounds the exchange with the app-server as a whole, not each read.
constexpr auto kPreflightLimit = 10s;
// Needed because a descendant of the app-server may keep standard error open after the app-server
// has ended, and the stream's end would then not come.
constexpr auto kDrainLimit = 2s;
constexpr auto kStopGrace = 500ms;
// Waits are cut into slices of this length, so a blocked reader notices a cancelled context or a
// stop request within about 50 ms.
constexpr auto kPollStep = 50ms;
// An answer line is at most this long, as the CLI's own readers take them.
constexpr size_t kMaxLine = 64 << 10;
// What is kept of the app-server's standard error, and shown of it.
constexpr size_t kStderrKept = 64 << 10;
constexpr size_t kStderrShown = 512;

// Members of the wrong type make the whole line no answer, as a typed
// decoder has it; null stands for absent.
template <typename T>
bool readOptional(const json::Value& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  // Success with `out` left empty, so the policy check can later choose what an absent member
  // means.
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

// One value that is not a boolean fails the whole map. Entries read before it stay in `out`, which
// is harmless because decodeRequirements then drops the result.
bool readBoolMap(const json::Value& obj, const char* key, std::map<std::string, bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto& [k, v] : it->items()) {
    if (!v.is_boolean()) return false;
    out[k] = v.get<bool>();
  }
  return true;
}

// Returns nullopt when a known member has the wrong type, so a half-read policy never reaches
// validation. Members it does not know are ignored.
std::optional<CodexDesktopEffectiveRequirements> decodeRequirements(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  CodexDesktopEffectiveRequirements r;
  if (!readOptional(v, "allowAppshots", r.allowAppshots) ||
      !readOptional(v, "allowBrowserAndComputerUse", r.allowBrowserAndComputerUse) ||
      !readOptional(v, "modelProvider", r.modelProvider) ||
      !readOptional(v, "allowManagedHooksOnly", r.allowManagedHooksOnly) ||
      !readOptional(v, "allowRemoteControl", r.allowRemoteControl) ||
      !readOptional(v, "defaultPermissions", r.defaultPermissions) ||
      !readBoolMap(v, "allowedPermissionProfiles", r.allowedPermissionProfiles) ||
      !readBoolMap(v, "featureRequirements", r.featureRequirements)) {
    return std::nullopt;
  }
  if (auto it = v.find("allowedApprovalPolicies"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json::Value& e : *it) {
      // A policy that is not a string is kept as nullopt instead of being dropped, so it still
      // counts. With "never", an object and "on-request" the list has three entries, and the later
      // check for exactly two refuses it.
      r.allowedApprovalPolicies.push_back(e.is_string() ? std::optional(e.get<std::string>())
                                                        : std::nullopt);
    }
  }
  if (auto it = v.find("allowedWebSearchModes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json::Value& e : *it) {
      if (!e.is_string()) return std::nullopt;
      r.allowedWebSearchModes.push_back(e.get<std::string>());
    }
  }
  return r;
}

std::string shownStderr(std::string_view err) {
  std::string_view t = lib::base::TrimSpace(err);
  return std::string(t.substr(0, std::min(t.size(), kStderrShown)));
}

// Lines of a descriptor, each at most kMaxLine bytes, until its end or `ctx`.
class LineSource {
 public:
  // Borrows both the descriptor and the context, so they must outlive this object.
  LineSource(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {}
  // nullopt at the end of the output (or when ctx ended).
  Result<std::optional<std::string>> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      // With no newline yet, find gives npos and the minimum is the buffered size, so an endless
      // line is caught while it grows. A line of exactly 65536 bytes passes and one of 65537
      // fails.
      if (std::min(nl, buf_.size()) > kMaxLine) return Fail("answer line longer than 64 KiB");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional(std::move(line));
      }
      // Output that ends without a newline still yields its last piece as a line; the buffer is
      // then empty, and the next call reports the end.
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        return std::optional(std::exchange(buf_, {}));
      }
      // Tested only after the buffer has been searched, so complete lines that already arrived are
      // still handed out once the context is done.
      if (ctx_.Done()) return std::optional<std::string>();
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
      if (n < 0 && errno != EINTR) return Fail(lib::proc::ErrnoError("poll", errno));
      // Covers both a slice that ran out and an interrupted poll; going round again rechecks the
      // context.
      if (n <= 0) continue;
      char chunk[8192];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(lib::proc::ErrnoError("read", errno));
      }
      if (got == 0) {
        // Does not return yet: the next pass must first hand out whatever is left in the buffer.
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_;
  const Context& ctx_;
  std::string buf_;
  bool eof_ = false;
};

// Collects the first kStderrKept bytes of a stream on a thread of its own
// and reads the rest away; Collected joins it, waiting at most kDrainLimit
// for the stream's end.
class StderrCollector {
 public:
  // The thread uses the other members, so it is started in the body, after they have all been
  // initialized.
  explicit StderrCollector(lib::proc::UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::thread([this] {
      // Sets the flag from a destructor so that each way out of the thread, errors included, ends
      // the wait in Collected.
      struct Finished {
        std::atomic<bool>& flag;
        ~Finished() { flag.store(true); }
      } finished{finished_};
      char chunk[4096];
      while (!stop_.load()) {
        pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd_.Get(), chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        // Once the limit is reached, reading goes on but nothing is stored, because a full pipe
        // would block the app-server. With 65000 bytes held and 4096 read, room is 536, so 536 are
        // kept and the rest is dropped.
        const size_t room = kStderrKept - std::min(kStderrKept, data_.size());
        data_.append(chunk, std::min(room, static_cast<size_t>(got)));
      }
    });
  }
  // Joining here is required: destroying a std::thread that is still joinable ends the program.
  ~StderrCollector() { stop(); }
  std::string Collected() {
    const auto until = std::chrono::steady_clock::now() + kDrainLimit;
    while (!finished_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // The thread must be joined before data_ is read, since no lock protects it.
    stop();
    return data_;
  }

 private:
  // May be called repeatedly, as Collected and then the destructor do; the second call finds
  // nothing to join.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  lib::proc::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::string data_;  // written by the thread until it is joined
  std::thread thread_;
};

// Closes the app-server's input, gives it `grace` to end, then kills its
// group; at most once.
class Stopper {
 public:
  explicit Stopper(lib::proc::Process& child) : child_(child) {}
  // Covers the early returns: without an earlier Stop the app-server is killed at once, with no
  // grace.
  ~Stopper() { Stop(0ms); }
  void Stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    // End of input is the request to finish; the grace period gives the app-server time to act on
    // it.
    child_.Stdin().Reset();
    if (grace > 0ms) {
      auto [ctx, cancel] = lib::base::WithTimeout(Context::Background(), grace);
      const bool ended = child_.Wait(ctx).has_value();
      cancel();
      if (ended) return;
    }
    (void)child_.SignalGroup(SIGKILL);
    // Waits again after the kill, so the child has been collected before its Process object goes
    // away.
    child_.Wait();
  }

 private:
  lib::proc::Process& child_;
  bool stopped_ = false;
};

// The newline ends the message, as each request travels on a line of its own.
std::string request(const json::Value& v) {
  auto text = json::Marshal(v);
  return (text ? *text : std::string()) + "\n";
}

}  // namespace

// Reads the answers to both queries, since "requirements" and "data" are each optional. A result
// of the wrong shape gives nullopt, as text that is not a JSON object does, and the caller then
// skips the line.
std::optional<CodexDesktopRequirementsResponse> DecodeCodexDesktopRequirementsResponse(
    std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  CodexDesktopRequirementsResponse r;
  if (auto it = v->find("id"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.id = it->get<int64_t>();
  }
  if (auto it = v->find("error"); it != v->end()) r.error = it->dump();
  if (auto it = v->find("result"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    if (auto req = it->find("requirements"); req != it->end() && !req->is_null()) {
      r.requirements = decodeRequirements(*req);
      // Tells requirements that are present but malformed from absent ones: the first void the
      // line, the second leave the field unset and fail later in validation.
      if (!r.requirements) return std::nullopt;
    }
    if (auto data = it->find("data"); data != it->end() && !data->is_null()) {
      if (!data->is_array()) return std::nullopt;
      for (const json::Value& e : *data) {
        if (!e.is_object()) return std::nullopt;
        CodexDesktopPermissionProfile p;
        std::optional<std::string> id;
        std::optional<bool> allowed;
        if (!readOptional(e, "id", id) || !readOptional(e, "allowed", allowed)) {
          return std::nullopt;
        }
        p.id = id.value_or("");
        // A profile that does not say it is allowed counts as not allowed.
        p.allowed = allowed.value_or(false);
        r.data.push_back(std::move(p));
      }
    }
  }
  return r;
}

// The list is built on the first call and never freed, so the returned reference stays valid until
// the process ends.
const std::vector<std::string>& CodexDesktopPreflightFeatures() {
  // The client-default envelope adds nothing to what is always pinned off.
  static const auto* features = new std::vector<std::string>(
      CodexDesktopProxyConfig{.Capabilities = runtimecaps::ClientDefault()}.PinnedFeatures());
  return *features;
}

Status ValidateCodexDesktopPolicyResponses(const CodexDesktopRequirementsResponse& requirements,
                                           const CodexDesktopRequirementsResponse& profiles,
                                           std::string_view /*rules_version*/,
                                           bool pins_model_provider) {
  const std::optional<CodexDesktopEffectiveRequirements>& r = requirements.requirements;
  // Each default is the value that fails, so a setting the CLI does not report is refused like a
  // wrong one: absent allowAppshots reads as true, absent allowManagedHooksOnly as false.
  if (!r || r->allowAppshots.value_or(true) || !r->allowManagedHooksOnly.value_or(false) ||
      r->allowRemoteControl.value_or(true)) {
    return Fail(
        "effective Codex requirements do not disable appshots, remote control, and unmanaged "
        "hooks");
  }
  if (r->allowBrowserAndComputerUse.value_or(true)) {
    return Fail("effective Codex requirements do not disable browser and computer use");
  }
  // An unset provider compares unequal to the expected name and so fails too.
  if (pins_model_provider && r->modelProvider != kCodexDesktopModelProvider) {
    return Fail(
        "effective Codex requirements do not pin the model provider to the Kestrova gateway");
  }
  const auto& policies = r->allowedApprovalPolicies;
  // Requires exactly one occurrence, which together with the size test rules out duplicates:
  // "never" twice has size two but is refused. The order of the two does not matter.
  const auto holds = [&](const char* p) {
    return std::count(policies.begin(), policies.end(), std::optional<std::string>(p)) == 1;
  };
  if (policies.size() != 2 || !holds("never") || !holds("on-request")) {
    return Fail(
        "effective Codex requirements do not allow exactly the never and on-request approval "
        "policies (a stale device policy allows only never; reinstall it with `kestrova "
        "codex-desktop-policy install --force`)");
  }
  // Compares the whole map, so even an extra profile that is listed as false is refused here.
  if (r->defaultPermissions != kCodexDesktopPermissionProfile ||
      r->allowedPermissionProfiles !=
          std::map<std::string, bool>{{kCodexDesktopPermissionProfile, true}}) {
    return Fail(
        "effective Codex requirements do not exclusively allow the Kestrova permission profile");
  }
  // A vector comparison, so the modes must also come in this order.
  if (r->allowedWebSearchModes !=
      std::vector<std::string>{"disabled", "cached", "indexed", "live"}) {
    return Fail("effective Codex requirements do not expose the expected web-search modes");
  }
  const std::vector<std::string>& pinned = CodexDesktopPreflightFeatures();
  // The size test catches features beyond the pinned ones; the loop after it then needs each
  // pinned feature to be present and false.
  if (r->featureRequirements.size() != pinned.size()) {
    return Fail("effective Codex requirements contain an unexpected feature constraint");
  }
  for (const std::string& f : pinned) {
    auto it = r->featureRequirements.find(f);
    if (it == r->featureRequirements.end() || it->second) {
      return Fail(fmt::format("effective Codex requirements do not disable feature {}",
                              lib::base::Quote(f)));
    }
  }
  // Stays empty if our profile is not listed, which is refused below just as "not allowed" is.
  // Other profiles may be listed as long as none is allowed.
  std::optional<bool> ours;
  for (const CodexDesktopPermissionProfile& p : profiles.data) {
    if (p.id == kCodexDesktopPermissionProfile) {
      ours = p.allowed;
    } else if (p.allowed) {
      return Fail(fmt::format("effective Codex requirements allow unexpected permission profile {}",
                              lib::base::Quote(p.id)));
    }
  }
  if (!ours.value_or(false)) {
    return Fail("effective Codex requirements do not expose the Kestrova permission profile");
  }
  return Ok();
}

// Starts the CLI's app-server with the given home, asks it which policy is in force and validates
// the answers. Success needs both answers; an error reply, unreadable output, early exit or the
// time limit each give a failure.
Status ValidateEffectiveCodexDesktopPolicy(const Context& ctx, const std::string& cli,
                                           std::string_view rules_version, bool pins_model_provider,
                                           const std::string& codex_home,
                                           const std::string& workspace) {
  // Derived from the caller's context, so cancelling that ends the preflight early as well.
  lib::base::ScopedContext limited(lib::base::WithTimeout(ctx, kPreflightLimit));
  std::vector<std::string> env;
  // An inherited CODEX_HOME is dropped first, so the environment holds one entry and the child
  // cannot pick up another home.
  for (std::string& e : lib::proc::Environ()) {
    if (!e.starts_with("CODEX_HOME=")) env.push_back(std::move(e));
  }
  env.push_back("CODEX_HOME=" + codex_home);
  lib::proc::Command cmd{.path = cli,
                         .args = {cli, "--strict-config", "app-server"},
                         .env = std::move(env),
                         .std_in = lib::proc::Stdio::Pipe(),
                         .std_out = lib::proc::Stdio::Pipe(),
                         .std_err = lib::proc::Stdio::Pipe()};
  ASSIGN_OR_RETURN(std::unique_ptr<lib::proc::Process> child, lib::proc::Process::Start(cmd),
                   "start Codex policy preflight");
  // Started before anything is written or read, so that a chatty app-server does not stall on a
  // full error pipe while we wait for its answers.
  StderrCollector stderr_text(std::move(child->Stderr()));
  // Declared after the collector, so on return it is destroyed first: the app-server is killed,
  // and then the collector's thread is joined.
  Stopper stopper(*child);
  // The limit ends the app-server, not just our wait for it.
  lib::base::Context::Registration kill_at_limit =
      limited.ctx().OnDone([p = child.get()] { (void)p->SignalGroup(SIGKILL); });

  // "initialized" carries no id because it is a notification and gets no answer. Ids 2 and 3 are
  // what the loop below uses to tell the two answers apart.
  const json::Value requests[] = {
      {{"id", 1},
       {"method", "initialize"},
       {"params", {{"clientInfo", {{"name", "kestrova-policy-preflight"}, {"version", "1"}}}}}},
      {{"method", "initialized"}},
      {{"id", 2}, {"method", "configRequirements/read"}, {"params", nullptr}},
      {{"id", 3}, {"method", "permissionProfile/list"}, {"params", {{"cwd", workspace}}}},
  };
  CodexDesktopOutput in = CodexDesktopFdOutput(child->Stdin().Get());
  for (const json::Value& r : requests) {
    RETURN_IF_ERROR(in(request(r)), "write Codex policy preflight request");
  }

  std::optional<CodexDesktopRequirementsResponse> reqs, profiles;
  LineSource lines(child->Stdout().Get(), limited.ctx());
  // The answers may come in either order, mixed with other lines.
  while (!reqs || !profiles) {
    Result<std::optional<std::string>> line = lines.Next();
    if (!line) {
      // Stopping comes before Collected, so that standard error can reach its end and the wait
      // there need not run its full two seconds.
      stopper.Stop(kStopGrace);
      return Fail(fmt::format("read Codex policy preflight: {}: {}", line.error().Message(),
                              shownStderr(stderr_text.Collected())));
    }
    // Either the output ended or the limit passed; both lead to the "did not complete" failure
    // below.
    if (!*line) break;
    std::optional<CodexDesktopRequirementsResponse> answer =
        DecodeCodexDesktopRequirementsResponse(**line);
    // Lines that are no answer, such as log text, are passed over instead of failing the check.
    if (!answer || answer->id == 0) continue;
    // Applies to any id, so a failed initialize, whose successful answer is otherwise ignored,
    // stops the preflight at once.
    if (answer->error) return Fail(fmt::format("Codex policy preflight RPC {} failed", answer->id));
    if (answer->id == 2)
      reqs = std::move(answer);
    else if (answer->id == 3)
      profiles = std::move(answer);
  }
  if (reqs && profiles) {
    return ValidateCodexDesktopPolicyResponses(*reqs, *profiles, rules_version,
                                               pins_model_provider);
  }
  stopper.Stop(kStopGrace);
  return Fail(fmt::format("Codex policy preflight did not complete: {}",
                          shownStderr(stderr_text.Collected())));
}

}  // namespace kestrova::cli::codexdesktop
