/*
 * Decides whether the session entry in Claude Desktop's config library is a leftover, retires it
 * if so, and puts the outcome into words or JSON. SweepStaleDesktopProfile is a row of early
 * returns: refusals that need neither file come first, then a snapshot of the entry and the run
 * state, the ownership checks, a second read of both files, and only then the removal. The doctor
 * section, the quiet form and the hidden command reach it through one seam, so by default each of
 * them performs a real sweep and not a dry look.
 */
#include "cli/claudedesktop/sweep.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/claudedesktop/instances.h"
#include "cli/claudedesktop/profile.h"
#include "internal/desktop/desktop.h"
#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"
#include "lib/proc/procfs.h"

namespace kestrova::cli::claudedesktop {

namespace json = ::kestrova::lib::json;
using lib::base::Fail;
using lib::base::Result;

// Speaks of the setting as already removed, so print it only for a "swept" result with
// DesktopRunning set.
const char kDesktopRestartAdvice[] =
    "Claude Desktop is running with a leftover Kestrova setting from a session that ended "
    "unexpectedly, so it cannot reach a model. The setting is now removed: quit Claude Desktop "
    "and open it again.";

namespace {

// Both files are a few kilobytes; anything far larger is not ours.
constexpr size_t kMaxSweptFileBytes = size_t{1} << 20;

// Keeps errno in the error, so that a caller can tell a file that has vanished from one that
// cannot be examined.
Result<FileTime> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(fsutil::PathError("stat", path, errno));
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

DesktopProfileSweep Of(std::string state) { return {.State = std::move(state)}; }

}  // namespace

// Keys go in by hand in a fixed order. A zero pid and false flags are left out, so a plain result
// is just {"state":"none"}.
std::string DesktopProfileSweep::ToJSONLine() const {
  json::OrderedValue v = json::OrderedValue::object();
  v["state"] = State;
  if (SupervisorPID > 0) v["supervisorPid"] = SupervisorPID;
  if (FallbackRestored) v["fallbackRestored"] = true;
  if (DesktopRunning) v["desktopRunning"] = true;
  auto text = json::Marshal(v);
  return text ? *text : "{}";
}

// Leaves DesktopRunning out of the text; the reporters print the restart advice on a line of its
// own.
std::string Describe(const DesktopProfileSweep& s) {
  if (s.State == "live") return "in use by a running Tellan session";
  if (s.State == "swept") {
    std::string out = "REMOVED a stale Kestrova Desktop profile from a dead session";
    if (s.SupervisorPID > 0) out += fmt::format(" (supervisor pid {} is gone)", s.SupervisorPID);
    out += "; a direct Claude Desktop launch no longer opens against its dead loopback port";
    if (s.FallbackRestored) out += "; the Claude policy's fallback profile is back in place";
    return out;
  }
  if (s.State == "managed") {
    return "not used (the managed Desktop profile is in force; Tellan does not write the config "
           "library)";
  }
  if (s.State == "unchecked")
    return "not checked as root; run `kestrova doctor` as the signed-in user";
  // Takes "none" and also any state not named above, so a new state needs its own branch or it
  // reads as nothing found.
  return "none left behind";
}

Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  auto bytes = fsutil::ReadRegularFile(path, kMaxSweptFileBytes);
  if (!bytes) {
    // Only a missing file becomes nullopt. Other read errors stay errors, or an unreadable entry
    // would pass for an absent one.
    if (fsutil::IsNotExist(bytes.error())) return std::optional<std::string>();
    return Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

bool DesktopSupervisorAlive(pid_t pid, FileTime written) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. Zero and negative
  // pids must be turned away first, because kill would take them as process groups and pid 0 would
  // find the caller's own.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto st = lib::proc::ProcReader().Stat(pid);
  // The pid exists but its start time cannot be read, so it counts as the owner and the entry
  // stays.
  if (!st) return true;
  // A pid reused by a later process: that one started after the file.
  return st->start_time <= written + std::chrono::seconds(1);
}

Result<DesktopRunStateOwner> ReadDesktopRunStateOwner() {
  const std::string file = DesktopRunStateFile();
  ASSIGN_OR_RETURN(std::optional<std::string> content, ReadOptionalFile(file),
                   "read Desktop run state");
  // The content is stored before any parsing, so a file that names no usable supervisor still
  // comes back with its bytes. The sweep needs them to notice a rewrite and to remove the file
  // later.
  DesktopRunStateOwner owner{.content = content};
  if (!content) return owner;
  ASSIGN_OR_RETURN(FileTime written, ModTime(file), "stat Desktop run state");
  auto v = json::Parse(*content);
  if (!v || !v->is_object()) return owner;
  auto pid = v->find("supervisorPid");
  if (pid == v->end() || !pid->is_number_integer()) return owner;
  const int64_t n = pid->get<int64_t>();
  // The upper bound keeps the cast from wrapping: 4294967297 would turn into pid 1 in a 32-bit
  // pid_t. A refused number leaves supervisor at 0 and alive false.
  if (n <= 0 || n > INT32_MAX) return owner;
  owner.supervisor = static_cast<pid_t>(n);
  owner.alive = DesktopSupervisorAlive(owner.supervisor, written);
  return owner;
}

Result<DesktopProfileSweep> SweepStaleDesktopProfile() {
  // Comes before the data directory is resolved, so as root no path is looked up and no file is
  // read.
  if (SweepEffectiveUIDSeam().Get()() == 0) return Of("unchecked");
  if (SweepManagedPrefsSeam().Get()().ClaudeDesktopManaged) return Of("managed");
  ASSIGN_OR_RETURN(std::string data_dir, SweepThirdPartyUserDataDirSeam().Get()());
  const std::string profile = ClaudeDesktopProfilePath(data_dir);
  // One copy of the predicate serves both the check before the removal and the one after it.
  const auto is_fallback = IsClaudeDesktopFallbackSeam().Get();

  auto first = ReadOptionalFile(profile);
  auto written = ModTime(profile);
  if (!first) return Fail(lib::base::Wrap(first.error(), "read Claude Desktop profile"));
  // The missing entry is handled before the stat result, since the stat of a missing file fails as
  // well. An entry that vanishes between the two calls also ends as "none" below.
  if (!first->has_value()) return Of("none");
  if (!written) {
    if (fsutil::IsNotExist(written.error())) return Of("none");
    return Fail(lib::base::Wrap(written.error(), "read Claude Desktop profile"));
  }
  // Must come before the ownership checks: the fallback has no session behind it and would
  // otherwise be retired as a leftover.
  if (is_fallback(**first)) return Of("none");

  ASSIGN_OR_RETURN(DesktopRunStateOwner owner, ReadDesktopRunStateOwner());
  if (owner.alive) return Of("live");
  if (KestrovaDesktopRunningSeam().Get()()) return Of("live");
  // A session that started meanwhile rewrites the entry or the run state.
  auto again = ReadOptionalFile(profile);
  // Compares bytes, not times. An entry that has gone, changed or become unreadable since the
  // first read belongs to somebody else's change, so nothing is removed.
  if (!again || *again != *first) return Of("live");
  auto state_again = ReadOptionalFile(DesktopRunStateFile());
  if (!state_again) return Of("live");
  if (state_again->value_or("") != owner.content.value_or("")) return Of("live");

  // From here on the disk changes. The result says whether the policy's fallback took the entry's
  // place, which is why the check below accepts a fallback at the same path.
  const bool fallback = RetireDesktopProfile(data_dir);
  auto left = ReadOptionalFile(profile);
  if (left && left->has_value() && !is_fallback(**left)) {
    return Fail(fmt::format("remove stale Claude Desktop profile {}: still present", profile));
  }
  if (owner.content) {
    auto now = ReadOptionalFile(DesktopRunStateFile());
    // A session may have written its own run state while the entry was being retired. The file
    // goes only if it still holds the bytes the ownership verdict was based on.
    if (now && *now == owner.content) ::unlink(DesktopRunStateFile().c_str());
  }
  return DesktopProfileSweep{.State = "swept",
                             .SupervisorPID = owner.supervisor,
                             .FallbackRestored = fallback,
                             .DesktopRunning = ClaudeDesktopStartedSinceSeam().Get()(*written)};
}

lib::base::Replaceable<std::function<Result<DesktopProfileSweep>()>>&
SweepStaleDesktopProfileSeam() {
  // Allocated once and never deleted, so the reference stays valid until the process ends. The
  // other seams here do the same.
  static auto* seam = new lib::base::Replaceable<std::function<Result<DesktopProfileSweep>()>>(
      SweepStaleDesktopProfile);
  return *seam;
}

void WriteDesktopProfileSection(std::ostream& out) {
  out << "\nClaude Desktop session profile (Tellan's per-launch config library entry):\n";
  auto s = SweepStaleDesktopProfileSeam().Get()();
  if (!s) {
    out << fmt::format("  could not check: {}\n", s.error().Message());
    return;
  }
  out << fmt::format("  Status:      {}\n", Describe(*s));
  if (s->State == "swept" && s->DesktopRunning) {
    out << fmt::format("  ACTION:      {}\n", kDesktopRestartAdvice);
  }
}

// Returns nothing, so a failed sweep is only printed and cannot stop the caller.
void SweepDesktopProfileQuietly(std::ostream& out) {
  auto s = SweepStaleDesktopProfileSeam().Get()();
  if (!s) {
    out << fmt::format("Kestrova: could not check for a stale Claude Desktop profile: {}\n",
                       s.error().Message());
    return;
  }
  if (s->State != "swept") return;
  out << fmt::format("Kestrova: {}\n", Describe(*s));
  if (s->DesktopRunning) out << fmt::format("Kestrova: {}\n", kDesktopRestartAdvice);
}

std::unique_ptr<lib::cmdline::Command> NewClaudeDesktopSweepCmd() {
  return std::make_unique<lib::cmdline::Command>(lib::cmdline::CommandSpec{
      .use = "claude-desktop-sweep",
      .short_help = "Retire a Claude Desktop profile left by a dead session (one JSON line)",
      .hidden = true,
      .args = lib::cmdline::NoArgs(),
      .run = [](lib::cmdline::Command& cmd, const lib::cmdline::Args&) -> lib::base::Status {
        // An error returns before anything is written, so standard output holds either one whole
        // JSON line or nothing.
        ASSIGN_OR_RETURN(DesktopProfileSweep s, SweepStaleDesktopProfileSeam().Get()());
        cmd.OutOrStdout() << s.ToJSONLine() << "\n";
        return lib::base::Ok();
      },
      .silence_usage = true,
  });
}

lib::base::Replaceable<std::function<uid_t()>>& SweepEffectiveUIDSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<uid_t()>>([] { return ::geteuid(); });
  return *seam;
}

lib::base::Replaceable<std::function<managedprefs::Prefs()>>& SweepManagedPrefsSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<managedprefs::Prefs()>>(managedprefs::Load);
  return *seam;
}

lib::base::Replaceable<std::function<Result<std::string>()>>& SweepThirdPartyUserDataDirSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<Result<std::string>()>>(
      desktop::ThirdPartyUserDataDir);
  return *seam;
}

lib::base::Replaceable<std::function<bool(FileTime)>>& ClaudeDesktopStartedSinceSeam() {
  // Compares each unmarked Claude Desktop's start with the entry's write time. With an entry
  // written at 10:00:00, a process from 09:59:58 does not count and one from 10:00:03 does.
  static auto* seam = new lib::base::Replaceable<std::function<bool(FileTime)>>([](FileTime t) {
    const std::vector<pid_t> governed = KestrovaDesktopPIDs();
    const lib::proc::ProcReader procs;
    for (pid_t pid : ClaudeDesktopMainPIDs()) {
      if (std::find(governed.begin(), governed.end(), pid) != governed.end()) continue;
      auto st = procs.Stat(pid);
      // A process whose start time cannot be read counts as started since, which leads to restart
      // advice rather than silence.
      if (!st || st->start_time >= t) return true;
    }
    return false;
  });
  return *seam;
}

lib::base::Replaceable<std::function<bool(const std::string&)>>& IsClaudeDesktopFallbackSeam() {
  // While this default is in place no entry is taken for the fallback, so the sweep treats the
  // fallback like a session's entry.
  static auto* seam = new lib::base::Replaceable<std::function<bool(const std::string&)>>(
      [](const std::string&) { return false; });
  return *seam;
}

}  // namespace kestrova::cli::claudedesktop
