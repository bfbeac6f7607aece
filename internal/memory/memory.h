// The memory store: what agents and the user want remembered across
// sessions, sealed in "memory.sealed" of the configuration folder. Three
// Markdown documents of "- key :: value" entries (project, environment,
// corrections), up to 20 session digests, a log of every save decision and
// usage counters.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<memory::Store> m, memory::Open(memory::DefaultPath()));
//   ASSIGN_OR_RETURN(memory::SaveResult r, m->PerformSave({.Action = "remember", .Text = "Use
//   pnpm"})); RETURN_IF_ERROR(m->Save());
//
// Changes touch memory only, and each is also kept as a step to replay.
// Save takes the lock file "memory.lock" beside the store, reads the file
// again, replays the steps made since the last save onto what it read, and
// writes the result only when there were any. So two holders of the store
// (a gateway and a `memory` command, or two stores in one gateway) never
// erase each other's changes, and a store that no longer opens (another
// key) is never overwritten.
//
// Threading: every method may be called from any thread. One read-write
// lock guards the loaded contents; Save holds it for writing while it
// writes, and concurrent Saves of one store run one after the other.
#ifndef KESTROVA_INTERNAL_MEMORY_MEMORY_H_
#define KESTROVA_INTERNAL_MEMORY_MEMORY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"
#include "lib/json/json.h"

namespace kestrova::memory {

namespace json = ::kestrova::lib::json;

namespace base = ::kestrova::lib::base;

inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMaxDigests = 20;
inline constexpr int kDefaultRecallLimit = 50;
// An entry's value is cut to this many bytes ("..." included).
inline constexpr size_t kMaxValueBytes = 240;
// The cap of the sealed file: a change that would take it past this is
// refused and leaves the store as it was.
inline constexpr size_t kMaxStoreBytes = size_t{64} << 20;
// The file is read whole up to this; a larger one is damage. It lies well
// above the cap, so a store that grew past the cap (an older build wrote
// it) still opens, to be read and pruned.
inline constexpr size_t kMaxReadBytes = size_t{256} << 20;
// Each text of a save request (text, query, key, reason) is at most this.
inline constexpr size_t kMaxTextBytes = size_t{64} << 10;
// How long Save waits for another holder's save, and how often it looks.
inline constexpr std::chrono::seconds kLockTimeout{5};
inline constexpr std::chrono::milliseconds kLockInterval{25};

extern const base::Error ErrStoreLocked;
// "memory store is full (64 MiB): forget entries to make room"
extern const base::Error ErrStoreFull;

struct State {
  bool Enabled = true;
  int64_t LastRecall = 0;  // Unix seconds; left out of the file while 0
  int64_t LastSave = 0;
  int64_t RecallCount = 0;
  int64_t SaveCount = 0;
};

struct Decision {
  std::string Action;
  std::string Key;  // these three are left out when empty
  std::string Text;
  std::string Reason;
  std::string Timestamp;  // local RFC 3339, whole seconds
};

// The sealed file's plaintext; JSON keys "schema_version", "state",
// "project_md", "environment_md", "corrections_md", "sessions",
// "decisions", in that order.
struct MemoryDB {
  int64_t SchemaVersion = kSchemaVersion;
  memory::State State;
  std::string ProjectMD = "## Project\n";
  std::string EnvironmentMD = "## Environment\n";
  std::string CorrectionsMD = "## Corrections\n";
  std::map<std::string, std::string> Sessions;  // digest name -> content
  std::vector<Decision> Decisions;
};

struct Entry {
  std::string Key;
  std::string Value;
  std::string Source;  // "project.md", ..., "sessions/<digest>"
};

struct SessionDigest {
  std::string SessionID;
  std::string Slug;
  std::string Topic;
  std::string Summary;
  std::string Updated;
};

struct RecallResult {
  std::string Mode;            // as requested: "search", "typed", "digest", "catalog", or other
  std::string Query;           // left out when empty
  std::vector<Entry> Results;  // null in JSON when empty
};

struct SaveRequest {
  std::string Action;  // "remember", "correct", "forget", "skip"
  std::string Text;
  std::string Query;
  std::string Key;
  std::string Reason;
};

struct SaveResult {
  std::string Action;
  std::string Key;
  bool Success = false;
  std::string Message;
};

json::OrderedValue ToJson(const RecallResult& r);
json::OrderedValue ToJson(const SaveResult& r);
json::OrderedValue ToJson(const Decision& d);

class Store {
 public:
  Store(std::string path, MemoryDB db);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // Counts the recall, then finds entries and digests; never fails.
  base::Result<RecallResult> Recall(std::string_view mode, std::string_view query,
                                    std::string_view session_filter, int64_t limit);
  // Applies one save request. Refusals ("text is required for remember
  // action", ...) change nothing but the save counter. A text longer than
  // kMaxTextBytes, or a change that would take the store past
  // kMaxStoreBytes (ErrStoreFull), is refused before anything changes.
  base::Result<SaveResult> PerformSave(const SaveRequest& request);
  // Files a digest under "<local time>_<slug>_<id[:6]>.md", keeping the 20
  // newest names.
  void WriteDigest(const SessionDigest& digest);
  std::vector<SessionDigest> ListDigests() const;
  // "project", "environment", "corrections" (".md" optional), "sessions",
  // "decisions", or all three documents for any other name.
  std::string ShowSource(std::string_view name) const;
  base::Status UpdateSource(std::string_view name, std::string_view content);

  // Lock, re-read, replay the unsaved changes, write; nothing at all when
  // there are none. On failure the changes stay pending for the next Save.
  // A result that would take the file past kMaxStoreBytes is not written
  // (ErrStoreFull).
  base::Status Save();
  base::Status Close() { return Save(); }

  // A copy of what is loaded, for tests and reports.
  MemoryDB Snapshot() const;

 private:
  using Step = std::function<void(MemoryDB&)>;
  // Applies `step` to the loaded contents and keeps it for the next Save.
  // Called with mu_ held for writing.
  void record(Step step);

  const std::string path_;
  mutable std::shared_mutex mu_;
  MemoryDB db_;
  std::vector<Step> pending_;
  std::mutex save_mu_;
};

// Loads the store; a missing file gives a new one and writes nothing.
// "read memory store: ...", "resolve master key for memory store: ...",
// "unseal memory store: ...", "decode memory store: ...".
base::Result<std::unique_ptr<Store>> Open(const std::string& path);

// <config>/memory.sealed
std::string DefaultPath();

namespace internal {
// The clock Save waits for the lock file on; tests replace it.
base::Replaceable<const base::Clock*>& LockClockSeam();
std::vector<Entry> ParseEntries(std::string_view document, std::string_view source);
std::string AddEntry(std::string_view document, std::string_view key, std::string_view value);
std::string RemoveEntry(std::string_view document, std::string_view key, bool* removed);
std::string DeriveKey(std::string_view text);
}  // namespace internal

}  // namespace kestrova::memory

#endif  // KESTROVA_INTERNAL_MEMORY_MEMORY_H_
