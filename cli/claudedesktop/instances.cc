/*
 * Finds running Claude Desktop processes by command line and tells governed from personal ones by
 * a marker in their environment. Queries work in two stages: pgrep lists pids, then each pid's
 * environment is read through ProcessEnvironSeam. The functions returning pid lists turn a failed
 * query into an empty result, while the process-group ownership check hands the failure to its
 * caller. Separately, a small JSON file records the supervisor and its process group, and profile
 * retirement cleans up the configuration library. The seams are read on every call, so a swapped
 * function takes effect at once.
 */
#include "cli/claudedesktop/instances.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/context.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/proc/fd.h"
#include "lib/proc/procfs.h"
#include "lib/proc/run.h"

namespace kestrova::cli::claudedesktop {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;

const Error kErrNotSupportedOnPlatform("not supported on this platform");

namespace {

// Bounds one pgrep or osascript run.
constexpr std::chrono::seconds kQueryTimeout{10};

std::string libraryFile(const std::string& dir, std::string_view name) {
  return dir + "/configLibrary/" + std::string(name);
}

// pgrep's pattern is an extended regular expression matched against the
// whole command line: the executable, escaped, at its start.
std::string executablePattern() {
  // For an executable /a/b.app/c the result is ^/a/b\.app/c( |$). The caret rejects programs that
  // merely mention the path as an argument, and the tail demands a space or the end, so
  // /a/b.app/cd does not match.
  std::string out = "^";
  for (char c : lib::platform::ClaudeAppExecutable()) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "( |$)";
}

// pgrep's output; exit status 1 (no process) is the empty text, any other
// failure an error.
Result<std::string> pgrep(std::vector<std::string> args) {
  ASSIGN_OR_RETURN(std::string path, lib::proc::LookPath("pgrep"));
  args.insert(args.begin(), "pgrep");
  auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), kQueryTimeout);
  auto r = lib::proc::Run(ctx, {.path = path, .args = args, .env = {"PATH=/usr/bin:/bin"}},
                          {.stdout_cap = 1 << 20, .stderr_cap = 4096});
  cancel();
  if (!r) return Fail(r.error());
  // This has to come before ExitStatus(), which would turn "nothing matched" into an error and
  // make an empty group look like a failed query.
  if (r->state.Exited() && r->state.ExitCode() == 1) return std::string();
  if (auto st = r->ExitStatus(); !st) return Fail(st.error());
  return std::move(r->out.data);
}

// Keeps the whitespace-separated tokens that are entirely a number fitting pid_t. From
// "41\n7x\n903\n" it returns 41 and 903: for 7x the parse stops at the x, short of the token's
// end.
std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, pid);
    if (j > i && ec == std::errc() && end == text.data() + j) out.push_back(pid);
    i = j;
  }
  return out;
}

// Whether `pid` carries the marker; an error says why it could not be read.
Result<bool> carriesMarker(pid_t pid) {
  ASSIGN_OR_RETURN(std::vector<std::string> env, ProcessEnvironSeam().Get()(pid));
  // The marker constant ends in '=', so a longer variable name does not match, while an empty
  // value still counts as marked.
  for (const std::string& e : env)
    if (e.starts_with(kDesktopOwnershipMarker)) return true;
  return false;
}

// ENOENT arises when the /proc folder has vanished before the open, ESRCH when the process ends
// between open and read.
bool gone(const Error& e) {
  const int err = lib::proc::ErrnoOf(e);
  return err == ENOENT || err == ESRCH;
}

}  // namespace

std::string DesktopRunStateFile() {
  return config::DefaultConfigDir() + "/desktop/claude-desktop-run.json";
}

void WriteDesktopRunState(pid_t pgid) {
  const std::string file = DesktopRunStateFile();
  const std::string dir = file.substr(0, file.rfind('/'));
  if (!fsutil::MkdirAll(dir, 0700)) return;
  lib::json::OrderedValue v = {{"supervisorPid", ::getpid()}, {"desktopPgid", pgid}};
  auto text = lib::json::Marshal(v);
  if (text) (void)fsutil::WriteFileAtomic(file, *text, 0600);
}

void RemoveUnlaunchedDesktopRunState() {
  const std::string file = DesktopRunStateFile();
  auto bytes = fsutil::ReadFile(file);
  if (!bytes) return;
  auto v = lib::json::Parse(*bytes);
  if (!v || !v->is_object()) return;
  // Yields -1 for a missing key or a non-integer value. That equals neither our pid nor 0, so a
  // damaged file fails the comparison below and stays in place.
  auto num = [&](const char* key) -> int64_t {
    auto it = v->find(key);
    return it != v->end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  };
  if (num("supervisorPid") == ::getpid() && num("desktopPgid") == 0) ::unlink(file.c_str());
}

// Answers false on an unexpected shape, because true lets RetireDesktopProfile delete the file.
// Missing or null fields count as naming nobody, so {} is owned while {"appliedId":5} is not.
bool KestrovaOwnedDesktopMeta(std::string_view bytes) {
  auto v = lib::json::Parse(bytes);
  if (!v || !v->is_object()) return false;
  std::string applied;
  if (auto a = v->find("appliedId"); a != v->end() && !a->is_null()) {
    if (!a->is_string()) return false;
    applied = a->get<std::string>();
  }
  if (!applied.empty() && applied != kDesktopProfileEntryID) return false;
  auto entries = v->find("entries");
  if (entries == v->end() || entries->is_null()) return true;
  if (!entries->is_array()) return false;
  for (const auto& e : *entries) {
    if (!e.is_object()) return false;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || id->get<std::string>() != kDesktopProfileEntryID)
      return false;
  }
  return true;
}

bool RetireDesktopProfile(const std::string& user_data_dir) {
  // Once the fallback is written the function must return before the unlinks, which would delete
  // the entry just replaced. A failed write falls through to plain removal.
  if (ClaudeCodePolicyInstalledSeam().Get()() &&
      WriteClaudeDesktopFallbackSeam().Get()(user_data_dir))
    return true;
  ::unlink(libraryFile(user_data_dir, std::string(kDesktopProfileEntryID) + ".json").c_str());
  const std::string meta = libraryFile(user_data_dir, "_meta.json");
  // If the meta file cannot be read it is left alone, as its ownership is then unknown.
  auto bytes = fsutil::ReadRegularFile(meta, 1 << 20);
  if (bytes && KestrovaOwnedDesktopMeta(*bytes)) ::unlink(meta.c_str());
  return false;
}

// A failed pgrep also gives an empty list, so an empty result does not prove that Claude Desktop
// is not running.
std::vector<pid_t> ClaudeDesktopMainPIDs() {
  auto out = pgrep({"-f", executablePattern()});
  return out ? pidsIn(*out) : std::vector<pid_t>{};
}

std::vector<pid_t> KestrovaDesktopPIDs() {
  std::vector<pid_t> owned;
  for (pid_t pid : ClaudeDesktopMainPIDs()) {
    auto marked = carriesMarker(pid);
    if (marked && *marked) owned.push_back(pid);
  }
  return owned;
}

// Matches group and executable together, so a group in which only other programs survive counts as
// not alive. A failed pgrep reads as false too.
bool DesktopRunStateGroupAlive(pid_t pgid) {
  auto out = pgrep({"-g", std::to_string(pgid), "-f", executablePattern()});
  return out && !lib::base::TrimSpace(*out).empty();
}

// Lists the group without the executable pattern, so a surviving child counts whatever program it
// runs, provided it carries the marker.
Result<bool> KestrovaDesktopProcessGroupOwned(pid_t pgid) {
  ASSIGN_OR_RETURN(std::string listed, pgrep({"-g", std::to_string(pgid)}),
                   fmt::format("list Claude Desktop process group {}", pgid));
  for (pid_t pid : pidsIn(listed)) {
    auto marked = carriesMarker(pid);
    if (!marked) {
      // A process ending between the listing and the read says nothing about the other members.
      // Other failures, such as EACCES, end the search with an error, since answering false could
      // disown a group that is still governed.
      if (gone(marked.error())) continue;
      return Fail(
          Error::Wrap(marked.error(), fmt::format("inspect Claude Desktop process {}", pid)));
    }
    if (*marked) return true;
  }
  return false;
}

lib::base::Replaceable<std::function<Result<std::vector<std::string>>(pid_t)>>&
ProcessEnvironSeam() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit. The other seams follow the same pattern.
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::vector<std::string>>(pid_t)>>(
          [](pid_t pid) { return lib::proc::ProcReader().Environ(pid); });
  return *seam;
}

lib::base::Replaceable<std::function<bool()>>& KestrovaDesktopRunningSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<bool()>>(
      [] { return !KestrovaDesktopPIDs().empty(); });
  return *seam;
}

lib::base::Replaceable<std::function<Status()>>& QuitClaudeDesktopAppSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Status()>>([]() -> Status {
    const std::string tool = lib::platform::OsascriptTool();
    struct stat st;
    // Checked up front so that an absent tool gives an error callers can match with Is(), distinct
    // from a tool that ran and failed.
    if (::stat(tool.c_str(), &st) != 0) return Fail(Error::Wrap(kErrNotSupportedOnPlatform, tool));
    auto [ctx, cancel] = lib::base::WithTimeout(lib::base::Context::Background(), kQueryTimeout);
    lib::proc::Command cmd{
        .path = tool,
        .args = {tool, "-e",
                 fmt::format("tell application id \"{}\" to quit", kClaudeDesktopBundleID)},
        .env = lib::proc::Environ()};
    // Both streams are kept, as combined output.
    auto r = lib::proc::Run(ctx, cmd, {.stdout_cap = 64 << 10, .stderr_cap = 64 << 10});
    cancel();
    if (!r) return Fail(r.error());
    if (auto exit = r->ExitStatus(); !exit) {
      // Appends stderr to stdout and trims the ends, giving for example "exit status 1: execution
      // error: not running". The exit error stays attached as the cause.
      const std::string output(lib::base::TrimSpace(r->out.data + r->err.data));
      return Fail(Error::WithCauses(exit.error().Message() + ": " + output, {exit.error()}));
    }
    return Ok();
  });
  return *seam;
}

lib::base::Replaceable<std::function<bool()>>& ClaudeCodePolicyInstalledSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<bool()>>([] { return false; });
  return *seam;
}

lib::base::Replaceable<std::function<Status(const std::string&)>>&
WriteClaudeDesktopFallbackSeam() {
  // Fails by default, so binding the installed check alone still makes RetireDesktopProfile remove
  // the entry.
  static auto* seam = new lib::base::Replaceable<std::function<Status(const std::string&)>>(
      [](const std::string&) -> Status {
        return Fail("the Claude Code device policy is not installed");
      });
  return *seam;
}

bool KestrovaDesktopRunning() { return KestrovaDesktopRunningSeam().Get()(); }
Status QuitClaudeDesktopApp() { return QuitClaudeDesktopAppSeam().Get()(); }

}  // namespace kestrova::cli::claudedesktop
