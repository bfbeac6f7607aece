/*
 * Renames leftovers of an earlier import out of the governed profile into a time-stamped folder
 * beside it. RetireLegacyImports makes two passes: it matches governed session records against the
 * personal ones, then looks for Cowork folders that belong to another account. Both passes end in
 * Move, which keeps each item's path relative to the profile, so the layout below the stamp
 * mirrors the original. The first failure ends the run, and the notice is still written for what
 * had moved by then. The file system is the only state shared between runs.
 */
#include "internal/desktop/retire.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/desktop/desktop.h"
#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"

namespace kestrova::desktop {

namespace json = ::kestrova::lib::json;
using base::Fail;

namespace {

constexpr size_t kMaxRecordBytes = size_t{4} << 20;

// The members the earlier import wrote; a record with any other was used
// since and is the user's now.
constexpr std::array<std::string_view, 15> kImportWrittenMembers = {
    "sessionId",     "cliSessionId", "cwd",          "originCwd",      "worktreePath",
    "worktreeName",  "branch",       "sourceBranch", "createdAt",      "lastActivityAt",
    "lastFocusedAt", "title",        "titleSource",  "permissionMode", "isArchived"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "local_<key>.json" -> key, in lower case.
std::string RecordKey(const std::string& path) {
  // The folder part is dropped, so two records match by file name alone wherever they lie in their
  // trees: a/local_Case.json and b/local_case.json both give "case".
  std::string name = std::filesystem::path(path).filename().string();
  if (name.starts_with("local_")) name.erase(0, 6);
  if (name.ends_with(".json")) name.erase(name.size() - 5);
  return Lower(name);
}

// An absent member and one that is not a string both come back as "", so callers test for one
// value only.
std::string TextMember(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// UTC to the second, so the folder name does not depend on the time zone. Two runs within the same
// second share a folder.
std::string Stamp(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `path` below `root`, or "" when it is not.
std::string Relative(const std::string& root, const std::string& path) {
  // The slash keeps a sibling from matching: with root /d/Claude-3p, the path /d/Claude-3p-old/x
  // does not start with "/d/Claude-3p/".
  const std::string prefix = root + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return "";
  return path.substr(prefix.size());
}

// Renames instead of copying, so a folder moves with all its contents in one step. That works only
// within one file system, which is why the target lies beside the profile.
base::Status Move(const std::string& from_root, const std::string& to_root,
                  const std::string& rel) {
  const std::string dest = to_root + "/" + rel;
  auto fail = [&](const base::Error& e) {
    return base::Status(Fail(base::Wrap(e, "move " + rel)));
  };
  if (auto st = fsutil::MkdirAll(std::filesystem::path(dest).parent_path().string(), 0700); !st) {
    return fail(st.error());
  }
  if (::rename((from_root + "/" + rel).c_str(), dest.c_str()) != 0) {
    return fail(fsutil::PathError("rename", from_root + "/" + rel, errno));
  }
  return base::Ok();
}

// lstat does not follow a symbolic link, so a link to a folder gives false, as does a missing
// path.
bool IsRealFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string RetirementFolder(const std::string& governed_dir) {
  return governed_dir + "-retired-kestrova-import";
}

std::optional<nlohmann::json> ReadRecord(const std::string& path) {
  auto text = fsutil::ReadRegularFile(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  // Valid JSON is not enough: a file holding null or an array parses, yet has no members to look
  // up.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool IsUntouchedMergeRecord(const std::string& path, const std::string& personal_cli_session_id) {
  // Without this check, two records that both lack a cliSessionId would compare equal as "" and
  // the governed one would be moved.
  if (personal_cli_session_id.empty()) return false;
  auto record = ReadRecord(path);
  if (!record) return false;
  // A single unlisted member decides against the move; listed members may be missing.
  for (const auto& [name, value] : record->items()) {
    if (std::find(kImportWrittenMembers.begin(), kImportWrittenMembers.end(), name) ==
        kImportWrittenMembers.end())
      return false;
  }
  return Lower(TextMember(*record, "cliSessionId")) == Lower(personal_cli_session_id);
}

// Results are discarded, so a notice that cannot be written does not turn a retirement into a
// failure. The count covers one run, not the whole folder.
void WriteRetiredImportNotice(const std::string& folder, int count) {
  (void)fsutil::MkdirAll(folder, 0700);
  (void)fsutil::WriteFileAtomic(
      folder + "/pending-notice.txt",
      fmt::format("Kestrova moved {} item(s) that an earlier Kestrova import had copied into "
                  "Tellan's Claude, so Claude's own import does not duplicate them. To bring "
                  "those sessions back, open Claude from Tellan and use Settings \u2192 Import. "
                  "The moved files are in {}.",
                  count, folder),
      0600);
}

std::string GovernedAccountID(const std::string& governed_dir) {
  auto cfg = ReadRecord(governed_dir + "/config.json");
  if (!cfg) return "";
  // A missing member and an id that IsSessionIdentityName rejects end alike in "", which the
  // caller takes as account unknown.
  std::string id = TextMember(*cfg, "lastKnownAccountUuid");
  return IsSessionIdentityName(id) ? id : "";
}

RetireResult RetireLegacyImports(const std::string& personal_dir, const std::string& governed_dir,
                                 std::chrono::system_clock::time_point now) {
  RetireResult r{.folder = RetirementFolder(governed_dir)};
  const std::string dest = r.folder + "/" + Stamp(now);
  // Exits go through here once r exists, so a run that fails halfway still leaves a notice for the
  // items it moved.
  auto done = [&](base::Status st) {
    if (r.moved > 0) WriteRetiredImportNotice(r.folder, r.moved);
    r.status = std::move(st);
    return r;
  };

  std::map<std::string, std::string> personal;
  if (auto st = WalkRecords(personal_dir + "/claude-code-sessions", {},
                            [&](const std::string& path) {
                              // Unreadable personal records are left out and so protect their
                              // governed namesakes from moving. One without a cliSessionId is
                              // stored as "", which IsUntouchedMergeRecord refuses.
                              if (auto rec = ReadRecord(path))
                                personal[RecordKey(path)] = TextMember(*rec, "cliSessionId");
                            });
      !st) {
    return done(st);
  }
  // Paths are only collected during the walk and renamed afterwards, so the tree does not change
  // while it is being read.
  std::vector<std::string> candidates;
  if (auto st = WalkRecords(governed_dir + "/claude-code-sessions", {},
                            [&](const std::string& path) {
                              auto it = personal.find(RecordKey(path));
                              if (it == personal.end() || !IsUntouchedMergeRecord(path, it->second))
                                return;
                              std::string rel = Relative(governed_dir, path);
                              if (!rel.empty()) candidates.push_back(std::move(rel));
                            });
      !st) {
    return done(st);
  }
  for (const std::string& rel : candidates) {
    if (auto st = Move(governed_dir, dest, rel); !st) return done(st);
    ++r.moved;
  }

  const std::string account = GovernedAccountID(governed_dir);
  // With the account unknown, its own Cowork folder cannot be told from the others, so none is
  // moved; the records moved above still count.
  if (account.empty()) return done(base::Ok());
  auto names = SessionIdentityDirs(personal_dir + "/local-agent-mode-sessions");
  if (!names) return done(Fail(names.error()));
  const std::string account_lower = Lower(account);
  for (const std::string& name : *names) {
    const std::string lower = Lower(name);
    // Only names of 36 characters, the length of a hyphenated UUID, qualify. A name sharing the
    // account's first eight characters stays too: for account aaaaaaaa-1111-..., the folder
    // aaaaaaaa-9999-... is kept.
    if (name.size() != 36 || lower == account_lower ||
        lower.substr(0, 8) == account_lower.substr(0, 8))
      continue;
    const std::string rel = "local-agent-mode-sessions/" + name;
    // The names come from the personal profile, so a folder found only in the governed one is
    // never considered, and one missing here is skipped.
    if (!IsRealFolder(governed_dir + "/" + rel)) continue;
    if (auto st = Move(governed_dir, dest, rel); !st) return done(st);
    ++r.moved;
  }
  return done(base::Ok());
}

}  // namespace kestrova::desktop
