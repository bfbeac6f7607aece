/*
 * Keeps session records in memory and moves them to and from one encrypted JSON file. Open reads,
 * decrypts, checks and decodes the file into a Store; lookups and edits then work on that copy,
 * and nothing reaches the disk until Save encodes and seals the whole list again. A shared mutex
 * guards the list between threads: readers share it, and changes take it alone. Records are handed
 * out as plain pointers into the store, so their lifetime is tied to it. The rest derives slugs,
 * IDs and the paths under the config directory.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "lib/base/utf8.h"
#include "lib/base/uuid.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::sessions {

namespace json = ::kestrova::lib::json;
using base::Fail;

// Callers tell these errors apart with Is, not by text, so a wrapped error has to keep the
// matching one among its causes, as Open does for ErrStoreUndecryptable.
const base::Error ErrSessionNotFound("session not found");
const base::Error ErrAmbiguousPrefix("ambiguous session prefix: matches multiple sessions");
const base::Error ErrStoreUndecryptable("session store cannot be decrypted");
const base::Error ErrStoreLocked("session store is locked by another process");

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lists the type each key must have when a store is decoded. A new field has to be added here, in
// fromJson and in SessionJson, or it will not survive a save and reopen. The shape is built once,
// on first use, and is deliberately not freed, so it stays usable during program exit.
const json::Shape& dbShape() {
  using json::Shape;
  static const Shape* shape = new Shape(Shape::Record(
      "sessions.SessionDB",
      {{"schema_version", Shape::Integer("int")},
       {"sessions", Shape::ArrayOf(Shape::Record("sessions.Session",
                                                 {{"id", Shape::String()},
                                                  {"parent_id", Shape::String()},
                                                  {"workspace", Shape::String()},
                                                  {"slug", Shape::String()},
                                                  {"title", Shape::String()},
                                                  {"agent", Shape::String()},
                                                  {"version", Shape::String()},
                                                  {"cost", Shape::Number()},
                                                  {"tokens_input", Shape::Integer()},
                                                  {"tokens_output", Shape::Integer()},
                                                  {"tokens_reasoning", Shape::Integer()},
                                                  {"tokens_cache_read", Shape::Integer()},
                                                  {"tokens_cache_write", Shape::Integer()},
                                                  {"metadata_json", Shape::String()},
                                                  {"time_created", Shape::Integer()},
                                                  {"time_updated", Shape::Integer()},
                                                  {"time_compacting", Shape::Integer()},
                                                  {"time_archived", Shape::Integer()}}))}}));
  return *shape;
}

// Relies on DecodeStrict having checked the types against dbShape, because get throws on a
// mismatch. Each key is tested with contains first, since indexing a const value with an absent
// key is not allowed. Absent text becomes "" and absent numbers become 0.
Session fromJson(const json::Value& v) {
  auto text = [&](const char* k) { return v.contains(k) ? v[k].get<std::string>() : ""; };
  auto num = [&](const char* k) -> int64_t { return v.contains(k) ? v[k].get<int64_t>() : 0; };
  Session s{
      .ID = text("id"),
      .Workspace = text("workspace"),
      .Slug = text("slug"),
      .Title = text("title"),
      .Agent = text("agent"),
      .Version = text("version"),
      .Cost = v.contains("cost") ? v["cost"].get<double>() : 0,
      .TokensInput = num("tokens_input"),
      .TokensOutput = num("tokens_output"),
      .TokensReasoning = num("tokens_reasoning"),
      .TokensCacheRead = num("tokens_cache_read"),
      .TokensCacheWrite = num("tokens_cache_write"),
      .TimeCreated = num("time_created"),
      .TimeUpdated = num("time_updated"),
  };
  // These four stay unset when their key is absent, which keeps "not given" apart from "" or 0 and
  // lets SessionJson leave the key out again.
  if (v.contains("parent_id")) s.ParentID = v["parent_id"].get<std::string>();
  if (v.contains("metadata_json")) s.MetadataJSON = v["metadata_json"].get<std::string>();
  if (v.contains("time_compacting")) s.TimeCompacting = v["time_compacting"].get<int64_t>();
  if (v.contains("time_archived")) s.TimeArchived = v["time_archived"].get<int64_t>();
  return s;
}

}  // namespace

namespace internal {

// Plain fields are written even when empty or zero, optional ones only when set. A record with
// just an ID thus has "cost" and "title" but no "parent_id".
json::OrderedValue SessionJson(const Session& s) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = s.ID;
  if (s.ParentID) o["parent_id"] = *s.ParentID;
  o["workspace"] = s.Workspace;
  o["slug"] = s.Slug;
  o["title"] = s.Title;
  o["agent"] = s.Agent;
  o["version"] = s.Version;
  o["cost"] = s.Cost;
  o["tokens_input"] = s.TokensInput;
  o["tokens_output"] = s.TokensOutput;
  o["tokens_reasoning"] = s.TokensReasoning;
  o["tokens_cache_read"] = s.TokensCacheRead;
  o["tokens_cache_write"] = s.TokensCacheWrite;
  if (s.MetadataJSON) o["metadata_json"] = *s.MetadataJSON;
  o["time_created"] = s.TimeCreated;
  o["time_updated"] = s.TimeUpdated;
  if (s.TimeCompacting) o["time_compacting"] = *s.TimeCompacting;
  if (s.TimeArchived) o["time_archived"] = *s.TimeArchived;
  return o;
}

}  // namespace internal

namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

}  // namespace

// Falls back to the first eight characters of the ID when there is no slug. substr stops at the
// end of a shorter ID, so "abc" gives "abc".
std::string Session::DisplayID() const {
  if (!Slug.empty()) return Slug;
  return ID.substr(0, 8);
}

Store::Store(std::string path, int64_t schema_version, std::vector<Session> sessions)
    : path_(std::move(path)), schema_version_(schema_version) {
  sessions_.reserve(sessions.size());
  // Each record gets its own allocation, so a Session* handed out earlier stays valid when the
  // vector grows or its elements shift.
  for (Session& s : sessions) sessions_.push_back(std::make_unique<Session>(std::move(s)));
}

int64_t Store::SchemaVersion() const {
  std::shared_lock lock(mu_);
  return schema_version_;
}

// A missing file is the normal first run: it gives an empty store at the current schema version,
// before any key is looked up. Any other read failure is an error, so an unreadable store is not
// mistaken for an empty one.
base::Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto data = fsutil::ReadRegularFile(path, kMaxStoreBytes);
  if (!data) {
    if (fsutil::IsNotExist(data.error())) {
      return std::make_unique<Store>(path, kSchemaVersion, std::vector<Session>{});
    }
    return Fail(base::Wrap(data.error(), "read session store"));
  }
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key for session store");
  auto plain = secureenc::Open(key, *data);
  if (!plain) {
    // A failed authentication is recognised by its message text, so rewording that message in the
    // cipher code would send this case to the plain "unseal" error below. Both causes are
    // attached, so Is finds ErrStoreUndecryptable and the original error.
    if (plain.error().Message().find("message authentication failed") != std::string::npos) {
      return Fail(base::Error::WithCauses(
          fmt::format("{}: the encryption key does not match {}. Run 'kestrova sessions reset' "
                      "to start fresh (transcripts on disk are preserved and recoverable via "
                      "'kestrova sessions reconcile'): {}",
                      ErrStoreUndecryptable.Message(), path, plain.error().Message()),
          {ErrStoreUndecryptable, plain.error()}));
    }
    return Fail(base::Wrap(plain.error(), "unseal session store"));
  }
  json::StrictOptions opts = json::Lenient();
  opts.max_bytes = kMaxStoreBytes;
  ASSIGN_OR_RETURN(json::Value db, json::DecodeStrict(*plain, dbShape(), opts),
                   "decode session store");
  std::vector<Session> list;
  // A missing or null list opens as an empty store, and array elements that are not objects are
  // skipped.
  if (db.is_object() && db.contains("sessions") && db["sessions"].is_array()) {
    for (const json::Value& v : db["sessions"]) {
      if (v.is_object()) list.push_back(fromJson(v));
    }
  }
  // A missing version reads as 0. The number is kept as found and Save writes it back, so a file
  // with version 9 stays at 9.
  int64_t version =
      db.is_object() && db.contains("schema_version") ? db["schema_version"].get<int64_t>() : 0;
  return std::make_unique<Store>(path, version, std::move(list));
}

base::Status Store::Save() const {
  json::OrderedValue db = json::OrderedValue::object();
  {
    // The lock covers just the copy into JSON. Encoding, sealing and disk work run on that
    // snapshot, so they do not hold up other threads.
    std::shared_lock lock(mu_);
    db["schema_version"] = schema_version_;
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& s : sessions_) list.push_back(internal::SessionJson(*s));
    db["sessions"] = std::move(list);
  }
  ASSIGN_OR_RETURN(std::string plain, json::Canonical(db), "encode session store");
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");
  ASSIGN_OR_RETURN(std::string sealed, secureenc::Seal(key, plain), "seal session store");
  std::string dir = std::filesystem::path(path_).parent_path().string();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (!dir.empty()) RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create session store dir");
  return fsutil::WriteFileAtomic(path_, sealed, 0600);
}

// The caller must already hold mu_, shared or exclusive; taking it here as well would lock it
// twice in one thread.
Session* Store::findLocked(std::string_view id) const {
  for (const auto& s : sessions_) {
    if (s->ID == id) return s.get();
  }
  return nullptr;
}

// A time of 0 means "not given" and is filled with the current time, each field on its own. The
// duplicate check and the insert happen under one exclusive lock, so two threads cannot both add
// the same ID.
base::Status Store::CreateSession(Session record) {
  if (record.ID.empty()) return Fail("session ID is required");
  int64_t now = nowSeconds();
  if (record.TimeCreated == 0) record.TimeCreated = now;
  if (record.TimeUpdated == 0) record.TimeUpdated = now;
  std::unique_lock lock(mu_);
  if (findLocked(record.ID)) return Fail(fmt::format("session {} already exists", record.ID));
  sessions_.push_back(std::make_unique<Session>(std::move(record)));
  return base::Ok();
}

// The pointer outlives the lock taken here. It stays good until that record is deleted or the
// store is destroyed.
base::Result<Session*> Store::GetSession(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (Session* s = findLocked(id)) return s;
  return Fail(ErrSessionNotFound);
}

// Scans on after the first match, because a second one makes the prefix ambiguous. A full match
// gets no preference: with IDs "a1" and "a12", the prefix "a1" is ambiguous.
base::Result<Session*> Store::GetSessionByPrefix(std::string_view prefix) const {
  std::shared_lock lock(mu_);
  Session* found = nullptr;
  for (const auto& s : sessions_) {
    if (!s->ID.starts_with(prefix)) continue;
    if (found) return Fail(ErrAmbiguousPrefix);
    found = s.get();
  }
  if (!found) return Fail(ErrSessionNotFound);
  return found;
}

std::vector<Session*> Store::ListSessions(std::string_view workspace, int limit) const {
  std::vector<Session*> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& s : sessions_) {
      if (workspace.empty() || s->Workspace == workspace) out.push_back(s.get());
    }
    // Sorting stays under the lock because it reads TimeUpdated, which the update methods change.
    // The stable sort leaves records with equal times in list order.
    std::stable_sort(out.begin(), out.end(), [](const Session* a, const Session* b) {
      return a->TimeUpdated > b->TimeUpdated;
    });
  }
  // Cut after sorting, so a limit of 2 keeps the two newest. Zero or a negative limit means no
  // limit.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

// The title is stored as given, and the slug is rebuilt from the stored ID, so its ID part stays
// the same across renames.
base::Status Store::UpdateSessionTitle(std::string_view id, std::string_view title) {
  std::unique_lock lock(mu_);
  Session* s = findLocked(id);
  if (!s) return Fail(ErrSessionNotFound);
  s->Title = std::string(title);
  s->Slug = SlugFromTitle(s->ID, title);
  s->TimeUpdated = nowSeconds();
  return base::Ok();
}

base::Status Store::UpdateSessionTimestamp(std::string_view id) {
  std::unique_lock lock(mu_);
  Session* s = findLocked(id);
  if (!s) return Fail(ErrSessionNotFound);
  s->TimeUpdated = nowSeconds();
  return base::Ok();
}

base::Status Store::DeleteSession(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const std::unique_ptr<Session>& s) { return s->ID == id; });
  if (it == sessions_.end()) return Fail(ErrSessionNotFound);
  // Destroys the record, so pointers to it from earlier lookups must no longer be used; those to
  // other records stay valid.
  sessions_.erase(it);
  return base::Ok();
}

std::string NewSessionID() { return base::NewUUIDv7(); }

// Builds a slug from up to six ID characters, dashes skipped, and up to 40 characters of the
// cleaned title. "0193a5aa-1" with "  Hello, World  " gives "0193a5-hello-world".
std::string SlugFromTitle(std::string_view id, std::string_view title) {
  std::string idPart;
  for (char c : id) {
    if (c == '-') continue;
    if (idPart.size() == 6) break;
    idPart.push_back(c);
  }
  // Lower-case rune by rune (simple case mapping of each rune); only
  // a-z and 0-9 survive, every other run becomes one "-".
  std::string t;
  bool pendingDash = false;
  for (size_t i = 0; i < title.size();) {
    base::DecodedRune r = base::DecodeRune(title.substr(i));
    i += r.width;
    char32_t lower = r.rune;
    // A byte that does not decode comes back as kRuneError with width 1. It skips the case mapping
    // and then counts as a separator like any other dropped character.
    if (!(r.rune == base::kRuneError && r.width == 1)) {
      lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune)));
    }
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (!keep) {
      pendingDash = true;
      continue;
    }
    // The dash is written only when a kept character follows, so a run such as ", " gives one dash
    // and the ends of the title give none.
    if (pendingDash && !t.empty()) t.push_back('-');
    pendingDash = false;
    t.push_back(static_cast<char>(lower));
  }
  // Only ASCII is left by now, so cutting by bytes cannot split a character. The cut can end on a
  // dash: 39 letters, a dash and "b" make 41, and cutting to 40 leaves the dash to be trimmed.
  if (t.size() > 40) {
    t.resize(40);
    while (!t.empty() && t.back() == '-') t.pop_back();
  }
  if (t.empty()) return idPart;
  return idPart + "-" + t;
}

std::string StorePath() { return joinPath(config::DefaultConfigDir(), "sessions.db.sealed"); }
std::string SessionsRoot() { return joinPath(config::DefaultConfigDir(), "sessions"); }
std::string Dir(std::string_view id) { return joinPath(SessionsRoot(), id); }
std::string SharedClaudeDir() { return joinPath(config::DefaultConfigDir(), "claude-shared"); }

std::string IndentedJson(const Session& s) {
  // Built from strings and numbers we hold, so it always writes.
  return json::MarshalIndent(internal::SessionJson(s)).value_or("{}");
}

}  // namespace kestrova::sessions
