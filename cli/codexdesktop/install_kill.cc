// Killing a Codex Desktop launch's processes.
#include "cli/codexdesktop/install_kill.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/proc/procfs.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;

// Limits both kinds of kill below; with the 25 ms poll that is about 80 checks at most.
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr auto kKillPoll = std::chrono::milliseconds(25);

// A decimal number of at least one digit, nothing else.
template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  // from_chars would accept the minus of "-7" for a signed type such as pid_t, so signs are
  // refused before it runs.
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Parsing must reach the end of the text: "12x" stops at the x and fails, and a number too large
  // for T sets `ec`.
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `line` from `*pos`; empty at the end.
std::string_view NextField(std::string_view line, size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  size_t start = *pos;
  while (*pos < line.size() && !IsBlank(line[*pos])) ++*pos;
  // `*pos` is left just after the field, so calls can be chained: "  101 0 /usr/bin/app" from 0
  // gives "101" and leaves 5, and the next call gives "0".
  return line.substr(start, *pos - start);
}

// Signal 0 delivers nothing and only tests for members. EPERM means that some exist, so ESRCH
// alone counts as gone.
bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The effective user id from /proc/<pid>/status ("Uid:\treal\teffective...").
Result<uid_t> EffectiveUid(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  for (int i = 0; i < 64 && std::getline(in, line); ++i) {
    if (!line.starts_with("Uid:")) continue;
    // Starts after "Uid:" and skips the real id: "Uid:\t1000\t0\t0\t0" gives 0, the second number.
    size_t pos = 4;
    NextField(line, &pos);
    uid_t uid = 0;
    if (ParseDecimal(NextField(line, &pos), &uid)) return uid;
    break;
  }
  return Fail(fmt::format("no user id for process {}", pid));
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? " " : "") + std::to_string(pids[i]);
  return out + "]";
}

}  // namespace

// Returns nothing, even when the wait runs out. A killed member that has not been reaped still
// counts as part of the group, so the parent must wait for its child while this polls.
void TerminateCodexDesktopProcessGroup(pid_t pgid) {
  if (pgid < 1) return;
  ::kill(-pgid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (GroupGone(pgid)) return;
    std::this_thread::sleep_for(kKillPoll);
  }
}

std::vector<pid_t> CodexDesktopRuntimePIDs(std::string_view process_list,
                                           const std::vector<std::string>& paths, pid_t own,
                                           uid_t uid) {
  std::vector<pid_t> out;
  while (!process_list.empty()) {
    size_t nl = process_list.find('\n');
    std::string_view line = process_list.substr(0, nl);
    // The last line may lack a line break; the rest then becomes empty and ends the loop.
    process_list = nl == std::string_view::npos ? "" : process_list.substr(nl + 1);
    size_t pos = 0;
    pid_t pid = 0;
    uid_t owner = 0;
    // Ids of 0 and below are dropped because the caller passes the result to kill, where they
    // would address whole groups.
    if (!ParseDecimal(NextField(line, &pos), &pid) || pid <= 0 || pid == own) continue;
    if (!ParseDecimal(NextField(line, &pos), &owner) || owner != uid) continue;
    std::string_view command = lib::base::TrimSpace(line.substr(pos));
    if (command.empty()) continue;
    for (const std::string& path : paths) {
      if (path.empty() || path == "." || path == "/") continue;
      if (command.find(path) != std::string_view::npos) {
        out.push_back(pid);
        // One match is enough; a command that contains several of the paths still adds its id
        // once.
        break;
      }
    }
  }
  return out;
}

Status TerminateCodexDesktopRuntimeProcesses(const std::string& runtime) {
  std::vector<std::string> paths;
  std::string clean = std::filesystem::path(runtime).lexically_normal().string();
  // Normalizing works on the text alone and keeps a final slash: "/tmp/x/../y/" becomes "/tmp/y/",
  // then "/tmp/y" here. Without this, a command naming the folder with no slash after it would not
  // match.
  if (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  paths.push_back(clean);
  char resolved[PATH_MAX];
  // Processes may name the folder by either form, so both are searched for. When realpath fails,
  // for example because the folder is gone, the cleaned form is used alone.
  if (::realpath(clean.c_str(), resolved) != nullptr && clean != resolved) {
    paths.emplace_back(resolved);
  }
  const uid_t uid = CodexDesktopEffectiveUserSeam().Get()();
  const pid_t own = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (true) {
    // The table is read again in each round, so success means that a fresh listing showed no
    // match, and a process started since the last round is caught by the next.
    auto list = CodexDesktopProcessListSeam().Get()();
    if (!list)
      return Fail(lib::base::Wrap(list.error(), "inspect managed Codex Desktop processes"));
    std::vector<pid_t> pids = CodexDesktopRuntimePIDs(*list, paths, own, uid);
    if (pids.empty()) return lib::base::Ok();
    for (pid_t pid : pids) {
      // ESRCH means the process ended between the listing and the kill, which is the wanted
      // outcome.
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        return Fail(fmt::format("terminate managed Codex Desktop process {}: {}", pid,
                                std::strerror(errno)));
      }
    }
    // Tested after the kills, so a slow listing still gets one full round. The ids reported are
    // those just signalled.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("managed Codex Desktop processes did not exit: {}", PidList(pids)));
    }
    std::this_thread::sleep_for(kKillPoll);
  }
}

Status CheckCodexDesktopBrokerTokenFile(const struct stat& st) {
  // The mask takes in the setuid, setgid and sticky bits, so 04600 is refused as well as 0640.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
    return Fail("broker capability file must be a regular mode-0600 file");
  }
  return lib::base::Ok();
}

Status CheckCodexSignInCLI(const std::string& path, const struct stat& st) {
  // One execute bit of the three is enough: 0601 passes although its owner cannot execute it.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Fail(path + " is not an executable file");
  }
  return lib::base::Ok();
}

Result<std::string> ListProcessesFromProc() {
  lib::proc::ProcReader procs;
  ASSIGN_OR_RETURN(std::vector<lib::proc::ProcStat> all, procs.List(), "list processes");
  std::string out;
  for (const lib::proc::ProcStat& st : all) {
    // A process that ended meanwhile is simply not listed.
    auto uid = EffectiveUid(st.pid);
    auto args = procs.Cmdline(st.pid);
    // Kernel threads and processes not yet reaped have an empty command line and are left out.
    if (!uid || !args || args->empty()) continue;
    std::string command;
    for (const std::string& arg : *args) {
      if (!command.empty()) command += ' ';
      command += arg;
    }
    // The environment follows the command, as `ps -E` shows it: a process
    // that names the runtime folder only there (a server a session's
    // program started under another name) is the session's too.
    if (auto env = procs.Environ(st.pid)) {
      for (const std::string& e : *env) {
        command += ' ';
        command += e;
      }
    }
    // One process a line: an argument holding a line break must not pass
    // for a line of its own.
    for (char& c : command) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // The layout CodexDesktopRuntimePIDs parses: id, user and the rest, such as "101 0
    // /usr/bin/app --dir /tmp/x HOME=/root".
    out += fmt::format("{} {} {}\n", st.pid, *uid, command);
  }
  return out;
}

lib::base::Replaceable<std::function<Result<std::string>()>>& CodexDesktopProcessListSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>()>>(ListProcessesFromProc);
  return *seam;
}

lib::base::Replaceable<std::function<uid_t()>>& CodexDesktopEffectiveUserSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<uid_t()>>([] { return ::geteuid(); });
  return *seam;
}

}  // namespace kestrova::cli::codexdesktop
