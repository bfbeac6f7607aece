/*
 * Runs the kestrova CLI as a child process and turns its output into a result, an error or notices
 * for the user. A run finds the binary, rebuilds PATH and starts the child in a group of its own,
 * with both output streams on one pipe; the tail of that output becomes the error text on failure.
 * RunManagedCLI also queues notice lines in a process-wide list, where they wait until
 * ShowLaunchNotices takes them. The list has a mutex, but the replaceable function values have
 * none, so they must be set while no other thread uses them.
 */
#include "internal/gui/cli_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/gui/diag.h"
#include "internal/gui/report.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/fd.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::gui {
namespace {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

constexpr std::string_view kNoticePrefix = "kestrova: notice: ";
// Longest output line read for notices; a longer one ends the reading.
constexpr size_t kMaxNoticeLine = 64 * 1024;
// How long output is still read once the child has exited: a descendant
// that kept the pipe open does not hold the run.
constexpr std::chrono::milliseconds kDrainGrace{200};

// Guards PendingNotices, whose reference may be used only while this is held. Both are
// function-local, so they exist at first use whatever the order in which globals are initialized.
std::mutex& NoticesMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& PendingNotices() {
  static std::vector<std::string> pending;
  return pending;
}

// An entry without "=" is its own name, because find then returns npos and substr takes
// everything.
std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the last `cap` bytes appended; trims only when twice that is held,
// so a long output costs linear time.
class TailBuffer {
 public:
  // With a cap of 10, holding 17 bytes changes nothing, while 22 are cut to the last 10. Take
  // makes the final cut and moves the data out, so it is the last call on a buffer.
  explicit TailBuffer(size_t cap) : cap_(cap) {}
  void Append(std::string_view chunk) {
    data_.append(chunk);
    if (data_.size() > 2 * cap_) data_.erase(0, data_.size() - cap_);
  }
  std::string Take() {
    if (data_.size() > cap_) data_.erase(0, data_.size() - cap_);
    return std::move(data_);
  }

 private:
  size_t cap_;
  std::string data_;
};

// Starts the child with standard output and error on one pipe and reads it
// until the child has exited and the pipe is drained. When `ctx` ends first,
// the child's tree is killed and the run fails with the context's error.
ManagedCLIRun RunCombined(lib::proc::Command cmd,
                          const lib::base::Context& ctx = lib::base::Context::Background()) {
  if (ctx.Done()) {
    return {"", Fail(NewManagedCLIError("", Error::Wrap(*ctx.Err(), "run kestrova")))};
  }
  auto pipe = lib::proc::MakePipe();
  if (!pipe) return {"", Fail(NewManagedCLIError("", Error::Wrap(pipe.error(), "run kestrova")))};
  cmd.std_out = lib::proc::Stdio::Fd(pipe->write.Get());
  cmd.std_err = lib::proc::Stdio::Fd(pipe->write.Get());
  auto child = lib::proc::Process::Start(cmd);
  // The parent must give up its write end. As long as it held one, the read below would never see
  // the end of the output.
  pipe->write.Reset();
  if (!child) {
    return {"", Fail(NewManagedCLIError("", Error::Wrap(child.error(), "run kestrova")))};
  }
  // Reading must not block, or the loop could miss the drain deadline and the context's end.
  lib::proc::UniqueFd& in = pipe->read;
  (void)lib::proc::SetNonBlocking(in.Get());
  // The context's end wakes the poll below through this pipe, which the
  // callback keeps open even when it runs while this returns.
  auto made = lib::proc::MakePipe();
  // The child is already running here, so it is killed and reaped before the error is returned.
  if (!made) {
    (void)(*child)->SignalTree(SIGKILL);
    (void)(*child)->Wait();
    return {"", Fail(NewManagedCLIError("", Error::Wrap(made.error(), "run kestrova")))};
  }
  auto wake = std::make_shared<lib::proc::Pipe>(std::move(*made));
  lib::base::Context::Registration on_done = ctx.OnDone([wake] {
    char b = 1;
    (void)!::write(wake->write.Get(), &b, 1);
  });
  std::optional<lib::proc::ProcessState> exited;
  bool ctx_seen = false;
  std::optional<Error> stopped;
  // Acts once, on the first sight of the ended context. A child that has already exited keeps its
  // own result; otherwise the context's error is kept and the tree killed.
  auto stop_if_done = [&] {
    if (ctx_seen || !ctx.Done()) return;
    ctx_seen = true;
    if (exited) return;
    stopped = ctx.Err();
    (void)(*child)->SignalTree(SIGKILL);
  };
  TailBuffer out(kManagedCLIOutputCap);
  std::vector<char> buf(64 * 1024);
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  while (in) {
    auto now = std::chrono::steady_clock::now();
    if (!exited) exited = (*child)->TryWait();
    // The deadline is fixed when the exit is first seen and isn't moved by further output, so a
    // chatty descendant can't extend it.
    if (exited && !drain_until) drain_until = now + kDrainGrace;
    if (drain_until && now >= *drain_until) break;
    stop_if_done();
    // poll ignores a negative descriptor. The wake byte is never read, so its pipe would stay
    // readable and make the loop spin if it were still watched after the context's end.
    pollfd fds[3] = {{in.Get(), POLLIN, 0},
                     {ctx_seen ? -1 : wake->read.Get(), POLLIN, 0},
                     {(*child)->ExitFd(), POLLIN, 0}};
    // The exit descriptor is left out once the child has exited, or when there is none. In the
    // latter case the loop wakes every 10 ms to ask TryWait.
    nfds_t count = !exited && fds[2].fd >= 0 ? 3 : 2;
    int timeout = -1;
    if (drain_until) {
      // The cast rounds down, so one millisecond is added: with 199.6 ms left poll waits 200 and
      // wakes after the deadline, not just before it.
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count() + 1);
    } else if (fds[2].fd < 0) {
      timeout = 10;
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n > 0) {
      out.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      in.Reset();
    }
  }
  on_done.Stop();
  // The context may have ended after the last pass of the loop, so it is looked at once more.
  stop_if_done();
  if (!exited && !stopped) {
    // The child closed its output but runs on: it still ends with ctx.
    if (auto waited = (*child)->Wait(ctx)) {
      exited = *waited;
    } else {
      stopped = waited.error();
      (void)(*child)->SignalTree(SIGKILL);
    }
  }
  // Reached with no exit state only after a kill. The wait reaps the child, and from here on
  // `exited` is set.
  if (!exited) exited = (*child)->Wait();
  std::string output = out.Take();
  // Checked before the exit status, so that a killed child is reported with the context's error
  // and not with the signal that ended it. The output read so far is returned either way.
  if (stopped) {
    Error cause = Error::Wrap(*stopped, "run kestrova");
    return {output, Fail(NewManagedCLIError(output, cause))};
  }
  if (!exited->Success()) {
    Error cause = Error::Wrap(Error::WithPayload(exited->String(), *exited), "run kestrova");
    return {output, Fail(NewManagedCLIError(output, cause))};
  }
  return {std::move(output), lib::base::Ok()};
}

// Returns the output as it is and, unlike RunManagedCLI, queues no notices from it.
ManagedCLIRun DefaultRunManagedCLIOutput(const std::vector<std::string>& env,
                                         const std::vector<std::string>& args) {
  auto cmd = ManagedCLICommand(env, args);
  if (!cmd) return {"", Fail(cmd.error())};
  return RunCombined(std::move(*cmd));
}

}  // namespace

ManagedCLIRun RunManagedCLIOutputUntil(const lib::base::Context& ctx,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& args) {
  auto cmd = ManagedCLICommand(env, args);
  if (!cmd) return {"", Fail(cmd.error())};
  return RunCombined(std::move(*cmd), ctx);
}

// The message is the trimmed output, or the cause's message when the output is blank: "denied\n"
// gives "denied". The payload keeps the untrimmed output. `trimmed` points into `output`, so the
// text must be copied before the move.
Error NewManagedCLIError(std::string output, Error cause) {
  std::string_view trimmed = lib::base::TrimSpace(output);
  std::string text = trimmed.empty() ? cause.Message() : std::string(trimmed);
  Error payload = Error::WithPayload(text, ManagedCLIError{std::move(output), cause});
  return Error::WithCauses(std::move(text), {cause, payload});
}

std::function<Result<std::string>()> OwnExecutablePath = []() -> Result<std::string> {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return exe.string();
};

std::function<Result<std::string>(std::string_view)> FindOnPath = [](std::string_view name) {
  return lib::proc::LookPath(name);
};

// Compares device and inode, not names, so a link to the app or a spelling that differs only in
// case is recognized as the app itself. Running that would start the app again in place of the
// CLI. If `self` can't be read, any regular file is accepted.
bool IsManagedCLIBinary(const std::string& candidate, const std::string& self) {
  struct stat cand {};
  if (::stat(candidate.c_str(), &cand) != 0 || !S_ISREG(cand.st_mode)) return false;
  struct stat own {};
  if (::stat(self.c_str(), &own) != 0) return true;
  return !(cand.st_dev == own.st_dev && cand.st_ino == own.st_ino);
}

// For /A/MacOS/Kestrova the order is /A/Helpers/kestrova, /A/MacOS/kestrova, the installed
// launcher, then PATH. An unknown own path only skips the first two, and an error comes from the
// last step alone.
Result<std::string> ResolveManagedCLIPath() {
  if (auto self = OwnExecutablePath()) {
    const std::string dir = std::filesystem::path(*self).parent_path().string();
    for (const std::string& candidate : {lib::proc::CleanPath(dir + "/../Helpers/kestrova"),
                                         lib::proc::CleanPath(dir + "/kestrova")}) {
      if (IsManagedCLIBinary(candidate, *self)) return candidate;
    }
  }
  const std::string installed = lib::platform::GovernedLauncher();
  if (RegularFile(installed)) return installed;
  auto found = FindOnPath("kestrova");
  if (!found) return Fail(Error::Wrap(found.error(), "locate kestrova CLI"));
  return *found;
}

// With home "/h" and "PATH=/usr/bin::/bin:/usr/bin" the result starts with /h/.local/bin and the
// two platform folders, followed by /usr/bin and /bin. Empty elements, which would mean the
// current folder, are dropped. PATH moves to the end, and the other entries keep their order.
std::vector<std::string> ManagedCLIEnvironment(const std::vector<std::string>& env,
                                               std::string_view home) {
  std::vector<std::string> elements;
  home = lib::base::TrimSpace(home);
  if (!home.empty()) elements.push_back(std::string(home) + "/.local/bin");
  elements.push_back(lib::platform::HomebrewBinDir());
  elements.push_back(lib::platform::LinkDir());
  std::vector<std::string> out;
  bool inherited = false;
  for (const std::string& entry : env) {
    if (EntryName(entry) != "PATH") {
      out.push_back(entry);
      continue;
    }
    // Only the first PATH entry counts; later ones are dropped, so the child sees exactly one.
    if (inherited) continue;
    inherited = true;
    std::string_view value = std::string_view(entry).substr(entry.find('=') + 1);
    // For a bare "PATH" find returns npos, and npos + 1 wraps to 0, so the name itself would be
    // taken for a folder.
    if (entry.find('=') == std::string::npos) value = {};
    while (!value.empty()) {
      size_t colon = value.find(':');
      elements.push_back(std::string(value.substr(0, colon)));
      value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
  }
  // The first occurrence wins, so a folder put in front keeps its place even when the inherited
  // PATH names it again.
  std::unordered_set<std::string> seen;
  std::string path = "PATH=";
  bool first = true;
  for (const std::string& e : elements) {
    if (e.empty() || !seen.insert(e).second) continue;
    if (!first) path += ':';
    path += e;
    first = false;
  }
  out.push_back(std::move(path));
  return out;
}

// Compares whole names: removing "HOME" leaves "HOMEPAGE=x" alone but drops each entry named HOME.
std::vector<std::string> RemoveEnvironment(const std::vector<std::string>& env,
                                           std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    bool drop = false;
    for (std::string_view name : names) drop = drop || EntryName(entry) == name;
    if (!drop) out.push_back(entry);
  }
  return out;
}

Result<lib::proc::Command> ManagedCLICommand(const std::vector<std::string>& env,
                                             const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string path, ResolveManagedCLIPath());
  // The arguments are printed in full, so a secret belongs in the environment, which isn't
  // printed.
  Diag(fmt::format("kestrova-gui: governed CLI {} {}\n", path, fmt::join(args, " ")));
  auto home = lib::platform::Home();
  lib::proc::Command cmd{
      .path = path,
      .env = ManagedCLIEnvironment(env, home ? *home : std::string()),
      .std_in = lib::proc::Stdio::Null(),
      .grouping = lib::proc::Grouping::kNewGroup,
  };
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

std::function<ManagedCLIRun(const std::vector<std::string>&, const std::vector<std::string>&)>
    RunManagedCLIOutput = DefaultRunManagedCLIOutput;

std::function<Status(const std::vector<std::string>&, const std::vector<std::string>&)>
    RunManagedCLI =
        [](const std::vector<std::string>& env, const std::vector<std::string>& args) -> Status {
  auto cmd = ManagedCLICommand(env, args);
  if (!cmd) return Fail(cmd.error());
  ManagedCLIRun run = RunCombined(std::move(*cmd));
  // Notices are queued only after a success; a failed run already carries its output in the error.
  if (!run.status) return run.status;
  QueueLaunchNotices(run.output);
  return lib::base::Ok();
};

void QueueLaunchNotices(std::string_view output) {
  std::vector<std::string> texts;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Ends the reading but keeps the notices found before this line.
    if (line.size() > kMaxNoticeLine) break;
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming comes before the prefix test, so a notice without text loses the prefix's final
    // blank and is passed over.
    line = lib::base::TrimSpace(line);
    if (line.starts_with(kNoticePrefix) && line.size() > kNoticePrefix.size()) {
      texts.emplace_back(line.substr(kNoticePrefix.size()));
    }
  }
  if (texts.empty()) return;
  std::lock_guard lock(NoticesMu());
  auto& pending = PendingNotices();
  pending.insert(pending.end(), std::make_move_iterator(texts.begin()),
                 std::make_move_iterator(texts.end()));
}

void ShowLaunchNotices() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(NoticesMu());
    // The swap empties the list under the lock, so each notice is shown once. Reporting happens
    // after the lock is released and can't hold up a run that is queueing more.
    texts.swap(PendingNotices());
  }
  for (const std::string& text : texts) ReportNotice("", text);
}

}  // namespace kestrova::gui
