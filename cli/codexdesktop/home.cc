// The Codex home of a Codex Desktop launch and its persistent history.
#include "cli/codexdesktop/home.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/codexdesktop/install_kill.h"
#include "internal/appdirs/appdirs.h"
#include "internal/auth/auth.h"
#include "internal/desktopruntime/desktopruntime.h"
#include "internal/fsutil/fsutil.h"
#include "internal/sessions/lock.h"
#include "internal/sessions/sessions.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"

namespace kestrova::cli::codexdesktop {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;
namespace json = lib::json;

namespace {

constexpr char kHistoryHome[] = "codex-home";
constexpr char kOwnerRecord[] = "launch.json";
constexpr char kGlobalState[] = ".codex-global-state.json";
constexpr char kSettings[] = "electron-persisted-atom-state";
constexpr char kBusy[] =
    "Codex Desktop is already open from Kestrova with this history. Quit it (Cmd-Q) and launch "
    "again";
// An owner record is a few dozen bytes.
constexpr size_t kMaxOwnerRecord = 1 << 16;
// The application's own state file; one larger than this is left alone
// rather than replaced by a file that has lost its settings.
constexpr size_t kMaxGlobalState = 32 << 20;
constexpr int kMaxGlobalStateDepth = 512;

// Tests fixed ASCII ranges, so the answer depends on no locale and a byte of a multi-byte
// character is never taken for a letter.
bool asciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A scheme must begin with a letter, so an empty one or "1http" fails here before the loop looks
// at the remaining characters.
bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!asciiLetterOrDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The host of an absolute URL with its port, or "" when it names none or its
// port is not a number.
std::string urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || !validScheme(url.substr(0, scheme))) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first "/", "?" or "#". With none of them the search gives npos and
  // substr keeps the whole rest. Cutting here first keeps an "@" or ":" in the path or query out
  // of the searches below.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user info up to the last "@", so credentials in the URL never become part of a folder
  // name: "u:p@[::1]:9" becomes "[::1]:9".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  // A colon starts a port only when it stands after any "]". In "[::1]" the last colon is at 2 and
  // the bracket at 4, so no port is looked for; in "[::1]:9" the colon at 5 follows the bracket
  // and "9" is checked.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : rest.substr(colon + 1)) {
      if (c < '0' || c > '9') return "";
    }
    if (colon == 0) return "";
  }
  std::string host(rest);
  // Host names ignore case, so lowering them gives "Example.COM" and "example.com" the same
  // history folder.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

struct OwnerRecord {
  int64_t supervisorPid = 0;
  std::string runtimeDir;
};

// A missing or null member keeps its default, while one of the wrong type rejects the whole
// record. An empty runtimeDir gets through here, but IsCodexDesktopRuntimeDir refuses it before
// anything acts on it.
std::optional<OwnerRecord> decodeOwnerRecord(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  OwnerRecord r;
  if (auto it = v->find("supervisorPid"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.supervisorPid = it->get<int64_t>();
  }
  if (auto it = v->find("runtimeDir"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.runtimeDir = it->get<std::string>();
  }
  return r;
}

Status writeOwnerRecord(const std::string& path, const OwnerRecord& r) {
  // The ordered value keeps members as inserted, supervisorPid first, and the tests compare the
  // file's exact text.
  json::OrderedValue v = json::OrderedValue::object();
  v["supervisorPid"] = r.supervisorPid;
  v["runtimeDir"] = r.runtimeDir;
  ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  return fsutil::WriteFileAtomic(path, text, 0600);
}

Status makePlainHome(const std::string& home) {
  RETURN_IF_ERROR(fsutil::MkdirAll(home, 0700), "create managed Codex Desktop directory");
  return Ok();
}

}  // namespace

// Turns outside text into a single path component. A "/" becomes "_", so "user/42" gives "user_42"
// and adds no folder level.
std::string CodexDesktopHistorySegment(std::string_view text) {
  std::string_view in = lib::base::TrimSpace(text);
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const char c = in.front();
    if (asciiLetterOrDigit(c) || c == '.' || c == '_' || c == '-') {
      out += c;
      in.remove_prefix(1);
      continue;
    }
    // One "_" for each character, however many bytes it takes.
    const lib::base::DecodedRune r = lib::base::DecodeRune(in);
    out += '_';
    // A decoded width of 0 still drops one byte, so the loop always moves forward and ends.
    in.remove_prefix(r.width == 0 ? 1 : r.width);
  }
  // Covers two cases at once: an empty result and one of dots alone, where "." or ".." would name
  // the folder itself or its parent. "...x" has another character and is kept.
  if (out.find_first_not_of('.') == std::string::npos) return "";
  return out;
}

Result<std::string> CodexDesktopHistoryDir(const std::string& root, std::string_view api_url,
                                           std::string_view token) {
  const std::string host = urlHost(api_url);
  if (host.empty()) {
    return Fail(fmt::format("the Kestrova API URL {} has no host", lib::base::Quote(api_url)));
  }
  // Listed in path order, and the names appear in the error text. The first part with an empty
  // segment decides the message, so a token lacking both claims is reported for its organization.
  const std::pair<std::string_view, std::string> parts[] = {
      {"environment", host},
      {"organization", auth::OrganizationIDFromToken(token)},
      {"user", auth::SubjectFromToken(token)},
      {"tier", "gateway"},
  };
  fs::path dir(root);
  for (const auto& [name, value] : parts) {
    const std::string segment = CodexDesktopHistorySegment(value);
    if (segment.empty()) return Fail(fmt::format("the sign-in names no {}", name));
    // A segment holds no "/", so appending it can only go one level deeper; an absolute right-hand
    // side would replace the path built so far.
    dir /= segment;
  }
  return dir.string();
}

// Judges the text alone and never looks at the disk, so the folder need not exist. The answer
// decides whether processes are ended and a folder is deleted on the word of a file.
bool IsCodexDesktopRuntimeDir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const fs::path p(path);
  // Comparing with the normal form refuses "/tmp/./kvcd-a1", "/tmp//kvcd-a1" and any path that
  // uses "..".
  if (p.lexically_normal().string() != path) return false;
  const std::string name = p.filename().string();
  // A trailing slash survives normalizing but leaves an empty filename, so "/tmp/kvcd-a1/" fails
  // on the prefix. The prefix has 5 characters, and the size check asks for at least one more.
  return p.parent_path() == "/tmp" && name.starts_with("kvcd-") && name.size() > 5;
}

Status RemoveCodexDesktopHistoryTransients(const std::string& home) {
  for (const char* name : {"ipc", "auth.json", "shell_snapshots"}) {
    const fs::path path = fs::path(home) / name;
    std::error_code ec;
    // remove_all removes a link itself, never what it points at: "auth.json"
    // may be a link to the user's own sign-in.
    fs::remove_all(path, ec);
    // A name that is already gone counts as removed, which lets both the claim and the release run
    // this on a fresh or half-cleaned home.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(fsutil::PathError("unlinkat", path.string(), ec.value()));
    }
  }
  return Ok();
}

Result<CodexDesktopRelease> ClaimCodexDesktopHistory(const std::string& history,
                                                     const std::string& runtime,
                                                     std::ostream& notices) {
  const std::string home = (fs::path(history) / kHistoryHome).string();
  // Creating the home also creates the history folder above it, so that folder is there when the
  // lock is taken. Nothing else in it is touched until the lock is held.
  RETURN_IF_ERROR(fsutil::MkdirAll(home, 0700), "create Codex Desktop history folder");
  auto lock = sessions::AcquireLock(history);
  if (!lock) {
    if (lock.error().Is(sessions::ErrStoreLocked)) return Fail(kBusy);
    return Fail(Error::Wrap(lock.error(), "lock Codex Desktop history"));
  }

  struct Held {
    std::mutex mu;
    sessions::Lock lock;
  };
  // The release step is a std::function, which must be copyable, while the lock is moved in.
  // Copies of the step share this one object, so whichever runs first releases the lock and the
  // others see it as no longer held.
  auto held = std::make_shared<Held>();
  held->lock = std::move(*lock);
  const std::string record_path = (fs::path(history) / kOwnerRecord).string();
  // The lock goes last, once nothing of this launch is left in the folder.
  CodexDesktopRelease release = [held, home, record_path] {
    std::lock_guard guard(held->mu);
    // Without this check a late second call would delete the record and transients of the launch
    // that holds the folder by then.
    if (!held->lock.Held()) return;
    (void)RemoveCodexDesktopHistoryTransients(home);
    std::error_code ec;
    fs::remove(record_path, ec);
    (void)held->lock.Release();
  };

  // The lock is held here and a release deletes the record before it unlocks, so a record found
  // now comes from a launch that did not finish its release. A missing, oversized or undecodable
  // record is passed over and later replaced.
  if (auto text = fsutil::ReadRegularFile(record_path, kMaxOwnerRecord)) {
    std::optional<OwnerRecord> old = decodeOwnerRecord(*text);
    if (old && IsCodexDesktopRuntimeDir(old->runtimeDir)) {
      notices << fmt::format(
                     "Kestrova: closing Codex Desktop left behind by an earlier Kestrova session "
                     "({})\n",
                     old->runtimeDir)
              << std::flush;
      // Processes are ended before their runtime folder is removed, so they are not left running
      // on deleted files.
      if (Status st = TerminateCodexDesktopRuntimeProcesses(old->runtimeDir); !st) {
        release();
        return Fail(
            Error::Wrap(st.error(), "close Codex Desktop left behind by an earlier session"));
      }
      (void)desktopruntime::RemoveDesktopRuntime(old->runtimeDir);
    }
  }

  // Written only after the leftover is dealt with. Until then the old record still names the old
  // runtime folder, so if this launch dies midway the next one can find it.
  if (Status st =
          writeOwnerRecord(record_path, {.supervisorPid = ::getpid(), .runtimeDir = runtime});
      !st) {
    release();
    return Fail(Error::Wrap(st.error(), "record Codex Desktop history owner"));
  }
  // A crashed holder never ran its own cleanup, so the transients are cleared here too, after its
  // processes were closed and before the application starts.
  if (Status st = RemoveCodexDesktopHistoryTransients(home); !st) {
    release();
    return Fail(Error::Wrap(st.error(), "reset Codex Desktop history folder"));
  }
  return release;
}

Result<std::string> DefaultCodexDesktopHistoryRoot() {
  ASSIGN_OR_RETURN(std::string root, appdirs::Data({"codex-desktop"}),
                   "locate Codex Desktop history");
  return root;
}

lib::base::Replaceable<std::function<Result<std::string>()>>& CodexDesktopHistoryRootSeam() {
  // Allocated once, on first use, and never destroyed, so the reference stays valid even while
  // other static objects are torn down at exit.
  static auto* seam = new lib::base::Replaceable<std::function<Result<std::string>()>>(
      DefaultCodexDesktopHistoryRoot);
  return *seam;
}

Result<CodexDesktopRelease> PrepareCodexDesktopHome(const CodexDesktopHomeRequest& req) {
  // Paths without history still return a callable step, so the caller can run it without testing
  // for an empty function.
  const CodexDesktopRelease nothing = [] {};
  // No history is kept when the organisation allows no native client tool.
  if (!runtimecaps::NativeClientToolsEnabled(req.capabilities)) {
    RETURN_IF_ERROR(makePlainHome(req.codexHome));
    return nothing;
  }
  // Failing to find the root fails the launch, unlike a failing token, which only means a plain
  // home.
  ASSIGN_OR_RETURN(std::string root, CodexDesktopHistoryRootSeam().Get()());
  Result<std::string> history =
      req.token ? req.token() : Result<std::string>(Fail("the session has no Kestrova sign-in"));
  // The variable holds the token before this line and the folder path after it. The call has
  // finished reading the token by the time the assignment replaces it, and a failure of either
  // step ends in the one branch below.
  if (history) history = CodexDesktopHistoryDir(root, req.apiURL, *history);
  if (!history) {
    if (req.notices) {
      *req.notices << fmt::format(
                          "Kestrova: Codex Desktop history is not kept for this launch: {}\n",
                          history.error().Message())
                   << std::flush;
    }
    RETURN_IF_ERROR(makePlainHome(req.codexHome));
    return nothing;
  }
  std::ostringstream discard;
  // A failed claim, such as a busy folder, is returned as an error. It does not fall back to a
  // plain home, so a second launch with the same identity is refused.
  ASSIGN_OR_RETURN(
      CodexDesktopRelease release,
      ClaimCodexDesktopHistory(*history, req.runtimeDir, req.notices ? *req.notices : discard));
  const std::string target = (fs::path(*history) / kHistoryHome).string();
  int rc;
  do {
    // symlink never replaces what already stands at codexHome, so an existing folder there makes
    // the launch fail. An interrupted call is tried again.
    rc = ::symlink(target.c_str(), req.codexHome.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because the release works on files and may change errno.
    const int err = errno;
    release();
    return Fail(Error::Wrap(fsutil::PathError("symlink", target + " " + req.codexHome, err),
                            "link Codex Desktop history"));
  }
  return release;
}

Status WriteCodexDesktopGlobalState(const std::string& home, std::string_view account_id,
                                    std::chrono::system_clock::time_point now) {
  const std::string path = (fs::path(home) / kGlobalState).string();
  json::Value state = json::Value::object();
  auto text = fsutil::ReadRegularFile(path, kMaxGlobalState);
  // A file that is missing or not a regular one is no obstacle: the state then starts as an empty
  // object.
  if (!text && !fsutil::IsNotExist(text.error()) && !fsutil::IsNotRegular(text.error())) {
    // Too large or unreadable for now: writing would drop what it holds.
    return Fail(Error::Wrap(text.error(), "write managed Codex Desktop app state"));
  }
  // The depth is checked before parsing. Text nested too deeply, broken, or not an object leaves
  // the empty state in place, and the file is then written anew from it.
  if (text && json::CheckDepth(*text, kMaxGlobalStateDepth)) {
    if (auto v = json::Parse(*text); v && v->is_object()) state = std::move(*v);
  }
  json::Value settings = json::Value::object();
  // Settings of another type, such as an array, are replaced by a fresh object, while the other
  // members of the state stay.
  if (auto it = state.find(kSettings); it != state.end() && it->is_object()) settings = *it;

  settings["electron:onboarding-projectless-completed"] = true;
  settings["electron:onboarding-welcome-pending"] = false;
  // The whole member is replaced, not merged. The name and value pairs form an object, and "roles"
  // spells out array() because empty braces would not give an empty array.
  settings["electron:onboarding-welcome-v2-role-state"] = {
      {"completedConversationalOnboarding", true},
      {"completedConversationalOnboardingTaskId", nullptr},
      {"completedConversationalOnboardingTaskSnapshot", nullptr},
      {"personalizedSuggestionsEnabled", false},
      {"roles", json::Value::array()},
      {"workMode", nullptr},
  };
  settings["last_completed_onboarding"] =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With no account the map of accounts is left just as it was; otherwise the account is added
  // beside those already there.
  if (!account_id.empty()) {
    constexpr char kByAccount[] = "electron:onboarding-conversational-completed-by-account-id";
    json::Value accounts = json::Value::object();
    if (auto it = settings.find(kByAccount); it != settings.end() && it->is_object()) {
      accounts = *it;
    }
    accounts[std::string(account_id)] = true;
    settings[kByAccount] = std::move(accounts);
  }
  state[kSettings] = std::move(settings);
  ASSIGN_OR_RETURN(std::string out, json::Marshal(state), "encode managed Codex Desktop app state");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, out, 0600),
                  "write managed Codex Desktop app state");
  return Ok();
}

}  // namespace kestrova::cli::codexdesktop
