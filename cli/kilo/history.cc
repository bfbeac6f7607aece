// Claiming a Kilo history folder and closing what a crashed launch left.
#include "cli/kilo/history.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/home.h"
#include "cli/codexdesktop/install_kill.h"
#include "cli/kilo/desktop_install.h"
#include "internal/appdirs/appdirs.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/sessions.h"
#include "lib/json/json.h"
#include "lib/proc/procfs.h"

namespace kestrova::cli::kilo {

using codexdesktop::CodexDesktopHistoryDir;
using codexdesktop::TerminateCodexDesktopRuntimeProcesses;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

namespace {

// Lies in the history folder while a launch owns it and is removed on release. Finding one while
// holding the lock thus means that an earlier owner never got to its release.
constexpr char kOwnerRecord[] = "launch.json";
// Checked after a round of kills, so at least one round is made however slow the listing is.
constexpr auto kLeftoverDeadline = std::chrono::seconds(2);
constexpr auto kLeftoverPause = std::chrono::milliseconds(25);
// A reused pid started after the record was written; allow for the
// coarse times of file systems and process tables.
constexpr auto kStartSlack = std::chrono::seconds(1);

// Accepts the text only if all of it is one decimal number that fits: "12x", "" and "+5" give
// nullopt. A minus sign is accepted, so callers check the range themselves.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Status writeRecord(const std::string& history, const KiloDesktopHistoryState& s) {
  ASSIGN_OR_RETURN(std::string text, encodeKiloHistoryState(s));
  return fsutil::WriteFileAtomic((fs::path(history) / kOwnerRecord).string(), text, 0600);
}

// "/proc" in the form of ps -axo pid=,ppid=,pgid=,command=.
Result<std::string> listingFromProc() {
  // Gives the /proc data the same layout as a ps listing, so one parser serves both. Processes
  // whose command line is empty or can't be read, such as kernel threads, are left out. Arguments
  // are joined by spaces, so their boundaries are lost.
  lib::proc::ProcReader procs;
  ASSIGN_OR_RETURN(std::vector<lib::proc::ProcStat> all, procs.List());
  std::string out;
  for (const lib::proc::ProcStat& st : all) {
    auto argv = procs.Cmdline(st.pid);
    if (!argv || argv->empty()) continue;
    std::string line = fmt::format("{} {} {}", st.pid, st.ppid, st.pgid);
    for (const std::string& a : *argv) line += " " + a;
    out += line + "\n";
  }
  return out;
}

// Gives nullopt when the process can't be read, for example because it has just exited; the search
// then won't pick it by its recorded pid or group.
std::optional<KiloTime> startFromProc(pid_t pid) {
  auto st = lib::proc::ProcReader().Stat(pid);
  if (!st) return std::nullopt;
  return st->start_time;
}

}  // namespace

// Process ids of zero mean "not started yet" and are left out, so a record written before kilo
// starts has just the supervisor and the runtime folder.
Result<std::string> encodeKiloHistoryState(const KiloDesktopHistoryState& s) {
  lib::json::OrderedValue v = lib::json::OrderedValue::object();
  v["supervisorPid"] = s.SupervisorPID;
  v["runtimeDir"] = s.RuntimeDir;
  if (s.KiloPID != 0) v["kiloPid"] = s.KiloPID;
  if (s.KiloPGID != 0) v["kiloPgid"] = s.KiloPGID;
  return lib::json::Marshal(v);
}

// Missing or null fields keep their defaults and unknown ones are ignored, but a field of the
// wrong type rejects the whole record. A half-understood record must not decide which processes
// get killed.
std::optional<KiloDesktopHistoryState> decodeKiloHistoryState(std::string_view text) {
  auto v = lib::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  KiloDesktopHistoryState s;
  const std::pair<const char*, int64_t*> ints[] = {
      {"supervisorPid", &s.SupervisorPID}, {"kiloPid", &s.KiloPID}, {"kiloPgid", &s.KiloPGID}};
  for (const auto& [key, field] : ints) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    *field = it->get<int64_t>();
  }
  auto dir = v->find("runtimeDir");
  if (dir != v->end() && !dir->is_null()) {
    if (!dir->is_string()) return std::nullopt;
    s.RuntimeDir = dir->get<std::string>();
  }
  return s;
}

// Gate for a path read from a file, since that folder is later deleted. Accepts only a direct
// child of /tmp in normal form: "/tmp/kvkd-1" passes, while "/tmp/kvkd-", "/tmp/kvkd-1/",
// "/tmp/kvkd-1/a" and "/tmp/x/../kvkd-1" do not. It compares text and never looks at the disk.
bool isKiloDesktopRuntimeDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const fs::path p(path);
  if (p.lexically_normal().string() != path || path.back() == '/') return false;
  const std::string name = p.filename().string();
  return p.parent_path() == "/tmp" && name.starts_with("kvkd-") && name.size() > 5;
}

// Looks for the marker followed by a space or the end of the command. With marker "/h/a", the
// command "k --dir=/h/a" matches and "k /h/ab" does not. The search goes on after a failed hit, so
// "k /h/ab /h/a" still matches.
bool argvHasMarker(std::string_view command, std::string_view marker) {
  if (marker.empty()) return false;
  for (size_t at = command.find(marker); at != std::string_view::npos;
       at = command.find(marker, at + 1)) {
    const size_t end = at + marker.size();
    if (end == command.size() || command[end] == ' ') return true;
  }
  return false;
}

// Works in three steps: parse the listing, pick the processes that match the marker or the record,
// then add all their descendants. It kills nothing itself, and with the clock supplied through
// `when` it can be run on made-up listings.
std::vector<pid_t> kiloLeftoverPIDs(std::string_view listing, const KiloDesktopHistoryState& record,
                                    pid_t own, const KiloProcessMatch& match,
                                    const KiloRecordTime& when) {
  struct Proc {
    pid_t pid, ppid, pgid;
    std::string command;
  };
  std::vector<Proc> procs;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // Cuts the line at runs of white space. Columns padded with several blanks therefore make no
      // empty fields.
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 4) continue;
    auto pid = number(fields[0]), ppid = number(fields[1]), pgid = number(fields[2]);
    // Drops pids 0 and 1 and negative ones. This matters because the result goes to kill(), where
    // 0 and negative numbers address process groups, and 1 is init.
    if (!pid || !ppid || !pgid || *pid <= 1 || *pid > INT32_MAX) continue;
    std::string command(fields[3]);
    // The command is put back together with single spaces between its words, which is the form the
    // marker and path comparisons below see.
    for (size_t k = 4; k < fields.size(); ++k) command += " " + std::string(fields[k]);
    procs.push_back({static_cast<pid_t>(*pid), static_cast<pid_t>(*ppid), static_cast<pid_t>(*pgid),
                     std::move(command)});
  }

  std::multimap<pid_t, pid_t> children;
  for (const Proc& p : procs) children.emplace(p.ppid, p.pid);
  // Found only through the record: a process that started well after the
  // record was written is someone else's.
  auto startedInTime = [&](pid_t pid) {
    // An unknown start time counts as too late, so in doubt the process is left alone. With a
    // record written at second 100, a start at 101 still passes and one at 102 does not.
    std::optional<KiloTime> started = when.started ? when.started(pid) : std::nullopt;
    return started.has_value() && *started <= when.written + kStartSlack;
  };
  std::set<pid_t> found;
  std::vector<pid_t> queue;
  for (const Proc& p : procs) {
    // A marker in the command is enough by itself, with no check of the start time. The recorded
    // pid or group is weaker evidence, since numbers are reused, so it also needs a fitting
    // command and a fitting start; requireMarker switches that way off.
    bool leftover = !match.marker.empty() && argvHasMarker(p.command, match.marker);
    if (!leftover && !match.requireMarker) {
      const bool by_pid =
          record.KiloPID >= 1 && p.pid == record.KiloPID && p.command.starts_with(match.executable);
      // Group 1 and below never match, so a record without a group (zero) selects nothing here.
      const bool by_group = record.KiloPGID > 1 && p.pgid == record.KiloPGID &&
                            p.command.find(match.group) != std::string::npos;
      leftover = (by_pid || by_group) && startedInTime(p.pid);
    }
    if (leftover && found.insert(p.pid).second) queue.push_back(p.pid);
  }
  // Descendants are taken whatever their command or start time, as children of a leftover. `found`
  // lets each pid into the queue once, so the walk ends even if the listing's parent links form a
  // loop.
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      if (found.insert(it->second).second) queue.push_back(it->second);
    }
  }
  // Removed last, so the caller can't kill itself whichever way it got into the set.
  found.erase(own);
  return {found.begin(), found.end()};
}

// Kills in rounds until a fresh listing shows no leftovers, then ends whatever else belongs to the
// recorded runtime folder. An error means some processes may still be running, so the caller must
// not go on to use the history.
Status terminateKiloLeftovers(std::string_view label, const KiloDesktopHistoryState& record,
                              const KiloProcessMatch& match, const KiloRecordTime& when) {
  // With no pid, no group and no marker there is nothing to search a listing for, so that step is
  // skipped.
  if (record.KiloPID <= 0 && record.KiloPGID <= 1 && match.marker.empty()) {
    return TerminateCodexDesktopRuntimeProcesses(record.RuntimeDir);
  }
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverDeadline;
  for (;;) {
    // Listed anew in each round: killed processes take a moment to vanish, and a leftover may have
    // started another child since the last look.
    ASSIGN_OR_RETURN(std::string listing, KiloProcessListingSeam().Get()(),
                     fmt::format("inspect {} processes", label));
    std::vector<pid_t> pids = kiloLeftoverPIDs(listing, record, ::getpid(), match, when);
    if (pids.empty()) return TerminateCodexDesktopRuntimeProcesses(record.RuntimeDir);
    for (pid_t pid : pids) {
      // ESRCH means the process exited between the listing and the kill, which is the wanted
      // result. Other errors, such as a lack of permission, end the attempt.
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        return Fail(Error::Wrap(Error(std::strerror(errno)),
                                fmt::format("terminate {} process {}", label, pid)));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("{} processes did not exit: [{}]", label, fmt::join(pids, " ")));
    }
    std::this_thread::sleep_for(kLeftoverPause);
  }
}

// Takes the history in a fixed order: create the folders, lock, close what the old record names,
// then write the new record. The old record is looked at only under the lock, so its owner can no
// longer be a live holder of this history.
Result<KiloHistoryClaim> claimKiloHistory(const KiloHistorySpec& kind, const std::string& history,
                                          const std::string& runtime, std::ostream& out) {
  for (const std::string& d : kind.dirs) {
    RETURN_IF_ERROR(fsutil::MkdirAll((fs::path(history) / d).string(), 0700),
                    fmt::format("create {} history folder", kind.label));
  }
  auto lock = sessions::AcquireLock(history);
  if (!lock) {
    // A lock held elsewhere is the ordinary "already open" case and gets the message written for
    // users; other lock errors keep their cause.
    if (lock.error().Is(sessions::ErrStoreLocked)) return Fail(kind.busy);
    return Fail(Error::Wrap(lock.error(), fmt::format("lock {} history", kind.label)));
  }
  // Shared ownership lets the release function be copied, as std::function requires, while all
  // copies refer to the one lock.
  auto held = std::make_shared<sessions::Lock>(std::move(*lock));
  const std::string record_path = (fs::path(history) / kOwnerRecord).string();
  // Removes the record before giving up the lock. The other way round, a new owner could lock and
  // write its own record in between, and this would delete it.
  std::function<void()> release = [held, record_path] {
    std::error_code ec;
    fs::remove(record_path, ec);
    (void)held->Release();
  };

  // An owner record is a few dozen bytes.
  auto text = fsutil::ReadRegularFile(record_path, 1 << 16);
  // A record that can't be read, usually because there is none, means there is nothing to close.
  if (text) {
    std::optional<KiloDesktopHistoryState> old = decodeKiloHistoryState(*text);
    std::error_code ec;
    // Has to be read before the new record is written below, which would replace the time. It is
    // the moment that process start times are compared with.
    const auto mtime = fs::last_write_time(record_path, ec);
    // A record that can't be decoded or names an unexpected folder leads to no kills and no
    // deletion; it is simply overwritten below.
    if (old && isKiloDesktopRuntimeDir(old->RuntimeDir) && !ec) {
      out << fmt::format("Kestrova: closing {} left behind by an earlier Kestrova session ({})\n",
                         kind.label, old->RuntimeDir)
          << std::flush;
      // The file time is converted to the system clock, so it can be compared with process start
      // times.
      const KiloRecordTime when{.written = std::chrono::file_clock::to_sys(mtime),
                                .started = KiloProcessStartSeam().Get()};
      if (Status st = terminateKiloLeftovers(kind.label, *old, kind.match(history), when); !st) {
        release();
        return Fail(Error::Wrap(
            st.error(), fmt::format("close {} left behind by an earlier session", kind.label)));
      }
      (void)desktopruntime::RemoveDesktopRuntime(old->RuntimeDir);
    }
  }

  // Shared with the record function below, which may be copied and is called after this function
  // has returned.
  auto state = std::make_shared<KiloDesktopHistoryState>(
      KiloDesktopHistoryState{.SupervisorPID = ::getpid(), .RuntimeDir = runtime});
  // Written before kilo starts, so a crash from here on leaves at least the runtime folder on
  // record.
  if (Status st = writeRecord(history, *state); !st) {
    release();
    return Fail(Error::Wrap(st.error(), fmt::format("record {} history owner", kind.label)));
  }
  // To be called with kilo's pid once it runs. It records the same number as the process group, so
  // the group search finds something only if kilo leads its own group. A failed write is ignored
  // and the launch goes on.
  std::function<void(pid_t)> record = [state, history](pid_t pid) {
    state->KiloPID = pid;
    state->KiloPGID = pid;
    (void)writeRecord(history, *state);
  };
  return KiloHistoryClaim{.dir = history, .release = release, .record = record};
}

// Chooses between a lasting history and folders inside the runtime directory. Lasting history
// needs native client tools enabled and an identity that can be worked out; otherwise the data
// goes with this launch. req.out must not be null.
Result<KiloHistoryClaim> prepareKiloHistory(const KiloHistorySpec& kind,
                                            const KiloHistoryRequest& req) {
  std::ostream& out = *req.out;
  if (runtimecaps::NativeClientToolsEnabled(req.capabilities)) {
    ASSIGN_OR_RETURN(std::string root, kind.root());
    // Failing to get the identity or the folder name is not fatal: the reason is printed and the
    // launch uses temporary folders. A failed claim is different and is returned, so a busy
    // history never turns silently into a temporary one.
    Result<std::string> history = req.identity();
    if (history) history = CodexDesktopHistoryDir(root, req.apiURL, *history);
    if (history) return claimKiloHistory(kind, *history, req.runtimeDir, out);
    out << fmt::format("Kestrova: {} history is not kept for this launch: {}\n", kind.label,
                       history.error().Message())
        << std::flush;
  }
  for (const std::string& d : kind.dirs) {
    const std::string path = (fs::path(req.runtimeDir) / d).string();
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists. That is made
    // an error here, so the launch starts from folders it has just created.
    if (!fs::create_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
    if (ec) {
      return Fail(
          Error::Wrap(Error(ec.message()), fmt::format("create managed {} directory", kind.label)));
    }
  }
  // Functions that do nothing, so callers can call release and record without asking which kind of
  // claim they hold.
  return KiloHistoryClaim{.dir = req.runtimeDir, .release = [] {}, .record = [](pid_t) {}};
}

// Sets no marker, so leftovers of this kind are found through the recorded pid or group together
// with the application's install folder.
KiloHistorySpec kiloDesktopHistorySpec() {
  return KiloHistorySpec{
      .label = "Kilo Desktop",
      .root = []() -> Result<std::string> {
        ASSIGN_OR_RETURN(std::string root, appdirs::Data({"kilo-desktop"}),
                         "locate Kilo Desktop history");
        return root;
      },
      .dirs = {"xdg-data"},
      .busy = fmt::format(
          "Kilo Desktop is already open from Kestrova with this history. Quit it ({}) and launch "
          "again",
          kiloDesktopQuitHint()),
      .match =
          [](const std::string&) {
            // The install folder is asked for when the match is built, not when the spec is made,
            // so a replaced seam takes effect.
            const std::string folder = KiloDesktopInstallDirSeam().Get()();
            return KiloProcessMatch{.executable = folder + "/" + kiloDesktopExecutableRel(),
                                    .group = folder};
          },
  };
}

Result<KiloHistoryClaim> prepareKiloDesktopData(const KiloHistoryRequest& req) {
  ASSIGN_OR_RETURN(KiloHistoryClaim claim, prepareKiloHistory(kiloDesktopHistorySpec(), req));
  // Narrows the claim to the folder named in the spec's dirs, which both ways of preparing have
  // already created; the two names must stay the same.
  claim.dir = (fs::path(claim.dir) / "xdg-data").string();
  return claim;
}

// Allocated once and never freed, so the reference stays valid even while other static objects are
// being destroyed at exit. Tests can replace the listing here.
lib::base::Replaceable<std::function<Result<std::string>()>>& KiloProcessListingSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>()>>(listingFromProc);
  return *seam;
}

// Kept separate from the listing because start times are asked for one pid at a time, and only for
// processes found through the record.
lib::base::Replaceable<std::function<std::optional<KiloTime>(pid_t)>>& KiloProcessStartSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<std::optional<KiloTime>(pid_t)>>(startFromProc);
  return *seam;
}

}  // namespace kestrova::cli::kilo
