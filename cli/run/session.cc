#include "cli/run/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/launch/launch.h"
#include "internal/sessions/lock.h"
#include "lib/base/context.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"

namespace kestrova::cli::run {

namespace fs = std::filesystem;
using lib::base::Fail;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Session newSession(const std::string& workspace, const std::string& agent,
                   const std::string& version) {
  Session s{.ID = sessions::NewSessionID()};
  s.Title = "New session " + lib::base::FormatRFC3339(std::chrono::system_clock::now(),
                                                      lib::base::TimeZone::Local());
  s.Slug = sessions::SlugFromTitle(s.ID, s.Title);
  s.Workspace = workspace;
  s.Agent = agent;
  s.Version = version;
  return s;
}

lib::base::Result<ResolvedSession> resolveSession(const std::string& workspace,
                                                  const std::string& agent,
                                                  const std::string& version,
                                                  const std::string& resume, bool cont,
                                                  bool fresh) {
  auto lock = sessions::AcquireLockWithRetry(config::DefaultConfigDir(), sessions::kLockTimeout,
                                             sessions::kLockInterval);
  if (!lock) return Fail(lib::base::Wrap(lock.error(), "lock session store"));
  auto store = sessions::Open(sessions::StorePath());
  if (!store) return Fail(lib::base::Wrap(store.error(), "open session store"));
  ResolvedSession out;
  if (!resume.empty()) {
    auto r = (*store)->GetSessionByPrefix(resume);
    if (!r) return Fail(lib::base::Wrap(r.error(), "resume session"));
    out = {.record = **r, .resumed = true};
  } else {
    bool create = fresh;
    if (cont && !fresh) {
      std::vector<Session*> latest = (*store)->ListSessions(workspace, 1);
      if (!latest.empty()) {
        out = {.record = *latest.front(), .resumed = true};
      } else {
        std::cerr << "[sessions] no previous session for " << workspace << ", creating new\n";
        create = true;
      }
    }
    if (!cont && !fresh) {
      if (auto ghost = coalescibleSession((*store)->ListSessions(workspace, 0), agent, NowSeconds(),
                                          kCoalesceWindow, sessionDidWork)) {
        out = {.record = *ghost, .resumed = true};
      } else {
        create = true;
      }
    }
    if (create) {
      Session s = newSession(workspace, agent, version);
      RETURN_IF_ERROR((*store)->CreateSession(s));
      ASSIGN_OR_RETURN(Session * stored, (*store)->GetSession(s.ID));
      out = {.record = *stored, .resumed = false};
    }
  }
  if (auto saved = (*store)->Save(); !saved)
    return Fail(lib::base::Wrap(saved.error(), "persist session"));
  return out;
}

lib::base::Result<std::string> ensureSessionDir(const std::string& id, const std::string& sub) {
  std::string path = sessions::Dir(id) + "/" + sub;
  if (auto m = fsutil::MkdirAll(path, 0700); !m)
    return Fail(lib::base::Wrap(m.error(), "create session dir"));
  return path;
}

bool sessionDidWork(const std::string& id) {
  return !sessions::FirstTranscript(sessions::Dir(id)).empty();
}

bool sessionDirExists(const std::string& id) {
  struct stat st;
  return ::stat(sessions::Dir(id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool agentLaunched(const std::optional<lib::base::Error>& err) {
  if (!err) return false;
  return launch::SilentExitCode(*err).has_value() || err->Is(lib::base::kCanceled) ||
         err->Is(lib::base::kDeadlineExceeded);
}

bool shouldDiscardGhost(const std::optional<lib::base::Error>& err, bool resumed, bool did_work,
                        bool dir_exists) {
  return err.has_value() && !resumed && !did_work && !agentLaunched(err) && !dir_exists;
}

std::string agentFromSessionDir(const std::string& dir) {
  struct stat st;
  if (::lstat((dir + "/claude-home").c_str(), &st) != 0 &&
      ::lstat((dir + "/codex-home").c_str(), &st) == 0) {
    return "codex";
  }
  return "claude";
}

lib::base::Result<std::vector<Session>> discoverSessionsOnDisk(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Session>{};
    return Fail(lib::base::Wrap(fsutil::PathError("open", root, ec.value()), "read sessions root"));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec))
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Session> out;
  for (const std::string& n : names) {
    const std::string dir = root + "/" + n;
    std::string transcript = sessions::FirstTranscript(dir);
    if (transcript.empty()) continue;
    Session s{.ID = n};
    s.Workspace = sessions::WorkspaceFromTranscript(transcript);
    s.Title = "Recovered session";
    s.Slug = sessions::SlugFromTitle(n, s.Title);
    s.Agent = agentFromSessionDir(dir);
    s.Version = "recovered";
    struct stat st;
    if (::stat(transcript.c_str(), &st) == 0) s.TimeCreated = s.TimeUpdated = st.st_mtim.tv_sec;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Session> reconcileSessions(sessions::Store& store, const std::vector<Session>& found) {
  std::vector<Session> added;
  for (const Session& s : found) {
    auto existing = store.GetSession(s.ID);
    if (existing || !existing.error().Is(sessions::ErrSessionNotFound)) continue;
    if (!store.CreateSession(s)) continue;
    auto stored = store.GetSession(s.ID);
    added.push_back(stored ? **stored : s);
  }
  return added;
}

std::optional<Session> coalescibleSession(const std::vector<Session*>& records,
                                          const std::string& agent, int64_t now,
                                          std::chrono::nanoseconds window,
                                          const DidWorkFunc& did_work) {
  if (agent != "claude") return std::nullopt;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  for (const Session* s : records) {
    if (s->Agent != agent || s->TimeArchived) continue;
    if (now - s->TimeCreated > secs) continue;
    if (did_work(s->ID)) continue;
    return *s;
  }
  return std::nullopt;
}

std::vector<Session> prunableEmptySessions(const std::vector<Session*>& records, int64_t now,
                                           std::chrono::nanoseconds min_age,
                                           const DidWorkFunc& did_work) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(min_age).count();
  std::vector<Session> out;
  for (const Session* s : records) {
    if (s->Agent != "claude" || s->TimeArchived) continue;
    if (now - s->TimeCreated < secs) continue;
    if (did_work(s->ID)) continue;
    out.push_back(*s);
  }
  return out;
}

lib::base::Result<std::chrono::nanoseconds> parseRetentionDuration(const std::string& text) {
  std::chrono::nanoseconds d{0};
  if (auto parsed = lib::base::ParseDuration(text)) {
    d = *parsed;
  } else {
    std::string_view days(text);
    if (!days.ends_with('d'))
      return Fail(fmt::format("invalid duration {}", lib::base::Quote(text)));
    days.remove_suffix(1);
    if (!days.empty() && days.front() == '+') days.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
    if (days.empty() || ec != std::errc() || p != days.data() + days.size())
      return Fail(fmt::format("invalid duration {}", lib::base::Quote(text)));
    // Past about 106,751 days the span no longer fits: the longest one.
    constexpr int64_t kMaxDays = std::chrono::nanoseconds::max().count() / (86400LL * 1000000000LL);
    if (n > kMaxDays) n = kMaxDays;
    if (n < -kMaxDays) n = -kMaxDays;
    d = std::chrono::hours(24 * n);
  }
  if (d.count() <= 0)
    return Fail(fmt::format("duration must be positive, got {}", lib::base::Quote(text)));
  return d;
}

}  // namespace kestrova::cli::run
