/*
 * Finds Claude Desktop's folders, counts the session records in them and tells whether the app
 * runs. List() reads one folder; SessionIdentityDirs() keeps its identity folders, and
 * WalkRecords() goes down two such levels and hands record paths to a callback, which
 * InventoryPersonalSessions() uses to count. ImportFeasibility() gives the folder to start from,
 * or a reason why there is none. The process checks build a pattern from the platform table and
 * leave the search to pgrep. No state is kept between calls, so each answer describes the disk or
 * the process list at that moment.
 */
#include "internal/desktop/desktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/run.h"

namespace kestrova::desktop {

namespace json = ::kestrova::lib::json;

namespace fs = std::filesystem;
using base::Fail;

namespace {

// The size limit handed to ReadRegularFile for one record: 4 * 1048576 = 4194304 bytes.
constexpr size_t kMaxRecordBytes = size_t{4} << 20;

base::Result<std::string> Home() {
  auto h = lib::platform::Home();
  if (!h) return Fail(base::Wrap(h.error(), "resolve home dir"));
  return *h;
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The entries of a folder with their own types, in name order.
struct Entry {
  std::string name;
  mode_t type;
};
// A missing folder gives an empty list and sets *missing; any other failure to open it is an
// error. The caller must pass a valid pointer, since it is written first.
base::Result<std::vector<Entry>> List(const std::string& dir, bool* missing) {
  *missing = false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *missing = true;
      return std::vector<Entry>{};
    }
    return Fail(fsutil::PathError("open", dir, ec.value()));
  }
  std::vector<Entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
    struct stat st;
    std::string name = it->path().filename().string();
    // lstat does not follow links, so a symbolic link keeps its own type and passes neither for a
    // record nor for an identity folder. An entry that is gone by now is skipped.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    out.push_back({name, static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  // A failed increment can also end the loop by turning the iterator into the end one, so the
  // error has to be checked once more here; otherwise a partial list would pass for a full one.
  if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool IsRecordFile(const Entry& e) {
  return S_ISREG(e.type) && e.name.starts_with("local_") && e.name.ends_with(".json");
}

// Returns an empty string for a record that cannot be read, is not a JSON object or has no string
// "sessionType". The parse is told not to throw; it then yields a discarded value, which is not an
// object.
std::string CoworkSessionType(const std::string& path) {
  auto text = fsutil::ReadRegularFile(path, kMaxRecordBytes);
  if (!text) return "";
  auto v = json::Value::parse(*text, nullptr, false);
  if (!v.is_object()) return "";
  auto it = v.find("sessionType");
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Puts a backslash before each character that is special in an extended regular expression, so
// "Claude.app" becomes "Claude\.app" and its dot matches only a dot.
std::string EscapeERE(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Visits records while it goes, so when a later folder fails, the callback has already run for the
// earlier ones. In each identity pair the folder itself comes first, then the extras in the order
// given.
base::Status WalkRecords(const std::string& root, const std::vector<std::string>& extra,
                         const std::function<void(const std::string&)>& visit) {
  ASSIGN_OR_RETURN(std::vector<std::string> as, SessionIdentityDirs(root));
  for (const std::string& a : as) {
    ASSIGN_OR_RETURN(std::vector<std::string> bs, SessionIdentityDirs(root + "/" + a));
    for (const std::string& b : bs) {
      std::vector<std::string> folders = {root + "/" + a + "/" + b};
      for (const std::string& e : extra) folders.push_back(folders[0] + "/" + e);
      for (const std::string& f : folders) {
        bool missing = false;
        ASSIGN_OR_RETURN(std::vector<Entry> entries, List(f, &missing));
        for (const Entry& e : entries) {
          if (IsRecordFile(e)) visit(f + "/" + e.name);
        }
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> PersonalDataDir() {
  ASSIGN_OR_RETURN(std::string home, Home());
  return home + "/Library/Application Support/Claude";
}

base::Result<std::string> ThirdPartyUserDataDir() {
  ASSIGN_OR_RETURN(std::string home, Home());
  return home + "/Library/Application Support/Claude-3p";
}

bool IsSessionIdentityName(std::string_view name) {
  if (name.size() == 36) {
    for (size_t i = 0; i < name.size(); ++i) {
      // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12. Hex digits count in
      // either case, and the UUID's version is not looked at.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? name[i] != '-' : !IsHex(name[i])) return false;
    }
    return true;
  }
  return name.size() >= 8 && name.size() <= 32 && std::all_of(name.begin(), name.end(), IsHex);
}

base::Result<std::vector<std::string>> SessionIdentityDirs(const std::string& folder) {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<Entry> entries, List(folder, &missing));
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (S_ISDIR(e.type) && IsSessionIdentityName(e.name)) out.push_back(e.name);
  }
  return out;
}

InventoryResult InventoryPersonalSessions(const std::string& data_dir) {
  InventoryResult r;
  r.status = WalkRecords(data_dir + "/claude-code-sessions", {},
                         [&](const std::string&) { ++r.counts.CodeSessions; });
  // After a failed first walk the second one is not started, so the two other counts stay 0.
  if (!r.status) return r;
  r.status =
      WalkRecords(data_dir + "/local-agent-mode-sessions", {"agent"}, [&](const std::string& p) {
        // Only an explicit "chat" counts as a chat. A record with another type, or one that cannot
        // be read, is a Cowork task, so each record visited is counted once.
        if (CoworkSessionType(p) == "chat") {
          ++r.counts.Chats;
        } else {
          ++r.counts.CoworkTasks;
        }
      });
  return r;
}

void WriteInventory(const SessionInventory& inv, std::ostream& out) {
  out << fmt::format(
      "Personal Claude Desktop sessions: {} found ({} Code-tab, {} Cowork task(s), {} chat(s)); "
      "not copied by this command.\n",
      inv.CodeSessions + inv.CoworkTasks + inv.Chats, inv.CodeSessions, inv.CoworkTasks, inv.Chats);
  out << "To bring them over, and your claude.ai chats and projects, open Claude from\n";
  out << "Kestrova Tellan and use Settings \u2192 Import (not offered under a locked-down "
         "profile).\n";
}

FeasibilityResult ImportFeasibilityWith(
    std::string_view platform, const std::function<base::Result<std::string>()>& folder,
    const std::function<base::Status(const std::string&)>& stat) {
  // The platform is tested first, so elsewhere neither callback is called. A home folder that
  // cannot be resolved is a failure, whereas a data folder that stat does not find is just a
  // reason to skip.
  if (platform != "darwin") {
    return {.reason = fmt::format("macOS only (running on {})", platform),
            .outcome = Feasibility::kSkipped};
  }
  auto dir = folder();
  if (!dir) {
    return {.reason =
                fmt::format("cannot resolve personal Desktop data dir: {}", dir.error().Message()),
            .outcome = Feasibility::kFailed};
  }
  if (!stat(*dir)) {
    return {.reason = fmt::format("personal Claude Desktop data dir not found ({})", *dir),
            .outcome = Feasibility::kSkipped};
  }
  return {.folder = *dir};
}

std::string_view PlatformName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

FeasibilityResult ImportFeasibility() {
  return ImportFeasibilityWith(PlatformName(), PersonalDataDir, [](const std::string& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return base::Status(Fail(fsutil::PathError("stat", p, errno)));
    return base::Ok();
  });
}

base::Result<std::vector<pid_t>> MatchingPIDs(const std::string& pattern) {
  auto pgrep = lib::proc::LookPath("pgrep");
  if (!pgrep) return Fail(base::Wrap(pgrep.error(), "pgrep"));
  // The whole command line is matched (-f), not just the process name. On Linux -a prints that
  // command line after the id, so the output holds more than numbers.
  lib::proc::Command cmd{
      .path = *pgrep, .args = {*pgrep, "-a", "-f", pattern}, .env = lib::proc::Environ()};
  ASSIGN_OR_RETURN(lib::proc::RunResult r, lib::proc::Run(base::Context::Background(), cmd),
                   "pgrep");
  // pgrep exits with 1 when nothing matched, which is an answer and not an error; other nonzero
  // codes are failures.
  if (r.state.Exited() && r.state.ExitCode() == 1) return std::vector<pid_t>{};
  if (!r.state.Success()) return Fail(fmt::format("pgrep: {}", r.state.String()));
  std::vector<pid_t> pids;
  std::istringstream fields(r.out.data);
  for (std::string f; fields >> f;) {
    // At most nine digits are accepted, so the largest value is 999999999, which fits a 32-bit
    // pid_t and cannot make stol throw.
    if (!f.empty() &&
        std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        f.size() < 10) {
      pids.push_back(static_cast<pid_t>(std::stol(f)));
    }
  }
  return pids;
}

// The paths come from the platform table, so a fake Claude.app under a
// test root is the one these see.
bool ProcessRunning() {
  // The path must be followed by a blank or the end of the line, so a program whose path merely
  // begins with the same text does not match.
  auto pids = MatchingPIDs("^" + EscapeERE(lib::platform::ClaudeAppExecutable()) + "( |$)");
  return pids && !pids->empty();
}

bool AnyProcessRunning() {
  // The slash after the bundle's path matches whatever runs from inside it, helper processes
  // included.
  auto pids = MatchingPIDs("^" + EscapeERE(lib::platform::ClaudeApp() + "/"));
  // Callers take "closed" as leave to rewrite Claude Desktop's files, so a
  // list that cannot be read counts as running.
  return !pids || !pids->empty();
}

}  // namespace kestrova::desktop
