// The session store: one Session record per governed agent session, kept
// together in the sealed file "sessions.db.sealed" of the configuration
// folder, plus one private folder per session under "sessions".
//
//   ASSIGN_OR_RETURN(std::unique_ptr<sessions::Store> s, sessions::Open(sessions::StorePath()));
//   RETURN_IF_ERROR(s->CreateSession({.ID = sessions::NewSessionID(), .Title = "Fix login"}));
//   RETURN_IF_ERROR(s->Save());
//
// A Store is loaded whole by Open and written whole by Save; the changing
// operations touch only memory. Between processes every open-change-save
// cycle must run under the lock file (lock.h, LockedMutate); readers may
// open without it, since every write is an atomic rename.
//
// Threading: one read-write lock per Store guards the record list and the
// fields its operations write. Records handed out (GetSession, ListSessions)
// are the store's own: a change to one is saved by the next Save, and a
// caller that changes or reads one while another thread writes arranges its
// own exclusion. DeleteSession frees the record, so a pointer to it must not
// be kept across a delete.
#ifndef KESTROVA_INTERNAL_SESSIONS_SESSIONS_H_
#define KESTROVA_INTERNAL_SESSIONS_SESSIONS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::sessions {

namespace base = ::kestrova::lib::base;

extern const base::Error ErrSessionNotFound;
extern const base::Error ErrAmbiguousPrefix;
extern const base::Error ErrStoreUndecryptable;
extern const base::Error ErrStoreLocked;

inline constexpr int kSchemaVersion = 1;
// The file is read whole; one larger than this is damage, not a store of
// one user's sessions.
inline constexpr size_t kMaxStoreBytes = size_t{64} << 20;

// One session. Times are whole Unix seconds. JSON keys in declaration order
// ("id", "parent_id", ..., "time_archived"); absent optionals are left out.
struct Session {
  std::string ID;  // a version-7 UUID, unique in the store
  std::optional<std::string> ParentID;
  std::string Workspace;
  std::string Slug;
  std::string Title;
  std::string Agent;
  std::string Version;
  double Cost = 0;
  int64_t TokensInput = 0;
  int64_t TokensOutput = 0;
  int64_t TokensReasoning = 0;
  int64_t TokensCacheRead = 0;
  int64_t TokensCacheWrite = 0;
  std::optional<std::string> MetadataJSON;  // a JSON object as text
  int64_t TimeCreated = 0;
  int64_t TimeUpdated = 0;
  std::optional<int64_t> TimeCompacting;
  std::optional<int64_t> TimeArchived;

  // The slug, else the first 8 characters of the id.
  std::string DisplayID() const;
};

// One memory digest shown in an export.
struct DigestRef {
  std::string Name;
  std::string Content;
};

class Store {
 public:
  Store(std::string path, int64_t schema_version, std::vector<Session> sessions);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  int64_t SchemaVersion() const;

  // Seals the records under the master key and replaces the file
  // atomically (folder 0700, file 0600). On failure the old file stays.
  base::Status Save() const;

  // Appends the record; fills zero times with now. "session ID is
  // required", "session <id> already exists".
  base::Status CreateSession(Session record);
  base::Result<Session*> GetSession(std::string_view id) const;
  // The one record whose id begins with `prefix`: ErrAmbiguousPrefix for
  // several, ErrSessionNotFound for none.
  base::Result<Session*> GetSessionByPrefix(std::string_view prefix) const;
  // Records of `workspace` (all when empty), newest TimeUpdated first, equal
  // times in store order, at most `limit` when it is positive.
  std::vector<Session*> ListSessions(std::string_view workspace, int limit) const;
  base::Status UpdateSessionTitle(std::string_view id, std::string_view title);
  base::Status UpdateSessionTimestamp(std::string_view id);
  // Removes the record only; its folder stays on disk.
  base::Status DeleteSession(std::string_view id);

  // Sets "compact_summary" in the record's metadata and moves TimeUpdated.
  base::Status CompactSession(std::string_view id, std::string_view summary);
  // A new record "<title> (fork #n)" whose parent is `source_id`, and a copy
  // of `source_dir` (when it is a folder) at `dest_dir`, or Dir(new id) when
  // that is empty. In memory only; the caller saves.
  base::Result<Session> ForkSession(std::string_view source_id, const std::string& source_dir,
                                    std::string dest_dir);

  // The session as a document: `format` "md" (or "") for Markdown, "json"
  // for JSON; the conversation from the first transcript below `dir` (none
  // when `dir` is empty), then the digests. `id` is a full id.
  base::Result<std::string> ExportSessionContent(std::string_view id, std::string_view format,
                                                 const std::string& dir,
                                                 const std::vector<DigestRef>& digests) const;

 private:
  Session* findLocked(std::string_view id) const;

  mutable std::shared_mutex mu_;
  const std::string path_;
  int64_t schema_version_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// Loads the store at `path`; a missing file gives an empty store (schema
// version 1) and writes nothing. A file sealed under another key fails
// with an error that Is() ErrStoreUndecryptable and names the path.
base::Result<std::unique_ptr<Store>> Open(const std::string& path);

// The record as the store writes it, indented by two spaces (a tool's
// answer).
std::string IndentedJson(const Session& s);

// A new version-7 UUID; ids made by one process strictly increase.
std::string NewSessionID();
// The first 6 hex digits of the id, "-" and the title reduced to a-z, 0-9
// and single hyphens (at most 40 characters); the id part alone for a title
// without letters or digits.
std::string SlugFromTitle(std::string_view id, std::string_view title);

std::string StorePath();               // <config>/sessions.db.sealed
std::string SessionsRoot();            // <config>/sessions
std::string Dir(std::string_view id);  // <config>/sessions/<id>
std::string SharedClaudeDir();         // <config>/claude-shared

// The depth-first, name-ordered first non-empty regular "*.jsonl" file
// below `dir`, or "".
std::string FirstTranscript(const std::string& dir);
// The first non-empty "cwd" of a transcript, or "".
std::string WorkspaceFromTranscript(const std::string& path);

// Merges `updates` into a metadata object text (absent or undecodable
// metadata counts as {}); keys sorted, compact.
std::string MergeMetadata(const std::optional<std::string>& existing,
                          const std::vector<std::pair<std::string, std::string>>& updates);

// Copies a folder tree with its permission bits and the symbolic links
// that point inside it (links pointing outside are skipped).
base::Status CopyDir(const std::string& source, const std::string& destination);

}  // namespace kestrova::sessions

#endif  // KESTROVA_INTERNAL_SESSIONS_SESSIONS_H_
