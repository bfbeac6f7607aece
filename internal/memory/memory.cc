/*
 * Keeps remembered entries, session digests and a log of decisions in one sealed file, with a
 * working copy in memory. A change runs on that copy at once and is also queued as a step. Save
 * locks the file against other processes, reads it again, replays the queued steps on what it
 * finds and writes the result atomically, so saves by several processes add up instead of
 * replacing each other. For that to work a step must depend on nothing but the database it is
 * given and the values it captured. Readers share mu_, changes hold it exclusively, and Save takes
 * save_mu_, then the file lock, then mu_ for the replay and the write.
 */
#include "internal/memory/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/quote.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"

namespace kestrova::memory {

namespace json = ::kestrova::lib::json;
using base::Fail;

const base::Error ErrStoreLocked("memory store is locked by another process");
const base::Error ErrStoreFull("memory store is full (64 MiB): forget entries to make room");

namespace {

// An entry is one line, "- key :: value". The first separator splits it, so a value may contain
// the separator but a key may not.
constexpr std::string_view kEntrySep = " :: ";
constexpr size_t kDeriveWindow = 60;
// What sealing adds to the plaintext (header, nonce, tag), with room to spare.
constexpr size_t kSealHeadroom = 4096;

struct Now {
  int64_t unix;
  std::string local;  // RFC 3339 in the local zone
  std::string name;   // 2025-03-04T10-20-30, for digest names
};

// The clock is read once, so the three forms agree. For 2025-03-04T10:20:30+01:00 the first 19
// characters drop the zone, and the colons become dashes.
Now now() {
  base::WallTime t = std::chrono::system_clock::now();
  Now n{.unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
        .local = base::FormatRFC3339(t, base::TimeZone::Local())};
  n.name = n.local.substr(0, 19);
  std::replace(n.name.begin(), n.name.end(), ':', '-');
  return n;
}

// Lower case by simple case mapping, rune by rune; bytes that are not UTF-8
// stay.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A width of 1 marks a byte that could not be decoded. A genuine U+FFFD in the text is 3 bytes
    // wide and takes the other branch.
    if (r.rune == base::kRuneError && r.width == 1) {
      out.push_back(s[i]);
    } else {
      base::AppendRune(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    i += r.width;
  }
  return out;
}

// Gives one line more than there are line breaks: "a\nb\n" becomes "a", "b" and "", and an empty
// document becomes one empty line. joinLines therefore restores the document exactly. The views
// point into doc and must not outlive it.
std::vector<std::string_view> splitLines(std::string_view doc) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(doc.substr(start));
      return lines;
    }
    lines.push_back(doc.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool isEntryOf(std::string_view line, std::string_view key) {
  std::string_view t = base::TrimSpace(line);
  // The size test comes first so that the substr calls stay in range. The key must match exactly,
  // case included, and be followed by the separator: for key "go", "- go :: 1.22" matches, while
  // "- gofmt :: x" does not because "fmt" follows.
  return t.size() >= 2 + key.size() + kEntrySep.size() && t.starts_with("- ") &&
         t.substr(2, key.size()) == key && t.substr(2 + key.size()).starts_with(kEntrySep);
}

// A line break inside a key or value would start a line of its own, one
// that reads as an entry nobody saved.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The value cut to kMaxValueBytes, never inside a character.
std::string clip(std::string_view v) {
  if (v.size() <= kMaxValueBytes) return std::string(v);
  // Leaves 3 bytes for the dots, so the result never exceeds the limit. v[cut] is the first byte
  // dropped; while it is a UTF-8 continuation byte the cut moves back. If a three-byte character
  // starts at cut - 1, the cut moves back by one and the whole character goes.
  size_t cut = kMaxValueBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return std::string(v.substr(0, cut)) + "...";
}

// Expects q in lower case already, as only the entry side is lowered here. Corrections come first,
// so they survive when Recall cuts the list to its limit.
std::vector<Entry> searchSources(const MemoryDB& db, const std::string& q) {
  std::vector<Entry> out;
  for (auto [doc, src] :
       {std::pair{&db.CorrectionsMD, "corrections.md"}, std::pair{&db.ProjectMD, "project.md"},
        std::pair{&db.EnvironmentMD, "environment.md"}}) {
    for (Entry& e : internal::ParseEntries(*doc, src)) {
      // Key and value are joined by one space, so the query "go 1.22" finds the entry "- go ::
      // 1.22", though neither half contains it.
      if (q.empty() || lower(e.Key + " " + e.Value).find(q) != std::string::npos) {
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

Entry digestEntry(const std::string& name, const std::string& content) {
  return {.Key = name, .Value = content, .Source = "sessions/" + name};
}

void countRecall(MemoryDB& db, int64_t at) {
  db.State.LastRecall = at;
  db.State.RecallCount++;
}

// Runs on a copy in PerformSave and again on the re-read file in Save, so the time comes in as an
// argument instead of being read here. The counters move before any check, so a refused request
// still counts, but every refusal returns before a document or the decision log is touched.
base::Result<SaveResult> applySave(MemoryDB& db, const SaveRequest& req, const Now& at) {
  db.State.LastSave = at.unix;
  db.State.SaveCount++;
  std::string key = std::string(base::TrimSpace(oneLine(req.Key)));
  // "Use tabs, not spaces" without a key gets "use-tabs-not-spaces". This happens for forget too,
  // so a forget that has text but no key looks for the derived key and ignores Query.
  if (key.empty() && !req.Text.empty()) key = internal::DeriveKey(req.Text);
  SaveResult res{.Action = req.Action, .Key = key};
  auto writes = req.Action == "remember" || req.Action == "correct";
  if (writes) {
    if (req.Text.empty()) return Fail(fmt::format("text is required for {} action", req.Action));
    // An empty key would replace whichever entry has none; one holding the
    // separator would read back as another key.
    if (key.empty()) {
      return Fail(
          fmt::format("a key is required for {} action: the text has no letters or "
                      "digits to derive one from",
                      req.Action));
    }
    if (key.find(kEntrySep) != std::string::npos) {
      return Fail(fmt::format("key must not contain {}", base::Quote(kEntrySep)));
    }
  }
  std::string value = oneLine(req.Text);
  if (req.Action == "remember") {
    // Replaces an entry with this key in project.md or appends one. A correction under the same
    // key stays where it is and is still listed ahead of it.
    db.ProjectMD = internal::AddEntry(db.ProjectMD, key, value);
    res.Success = true;
    res.Message = fmt::format("Remembered {} in project.md", base::Quote(key));
  } else if (req.Action == "correct") {
    bool removed = false;
    // Moves the key out of project.md so that the old value does not stand beside the correction.
    db.ProjectMD = internal::RemoveEntry(db.ProjectMD, key, &removed);
    db.CorrectionsMD = internal::AddEntry(db.CorrectionsMD, key, value);
    res.Success = true;
    res.Message = fmt::format("Corrected {} in corrections.md", base::Quote(key));
  } else if (req.Action == "forget") {
    std::string target = key.empty() ? req.Query : key;
    if (target.empty()) return Fail("key or query is required for forget action");
    bool any = false;
    for (std::string* doc : {&db.ProjectMD, &db.CorrectionsMD, &db.EnvironmentMD}) {
      bool removed = false;
      *doc = internal::RemoveEntry(*doc, target, &removed);
      any = any || removed;
    }
    // Finding nothing is a result with Success false, not an error. It is still logged as a
    // decision, and PerformSave does not count it as pruning.
    res.Success = any;
    res.Message = any ? fmt::format("Forgot {}", base::Quote(target))
                      : fmt::format("No entry found for {}", base::Quote(target));
  } else if (req.Action == "skip") {
    res.Success = true;
    res.Message = "Skipped: " + req.Reason;
  } else {
    return Fail("unknown save action: " + req.Action);
  }
  // The log keeps the request's text as it was given, with its line breaks and without the cut
  // that AddEntry makes in the value.
  db.Decisions.push_back({.Action = req.Action,
                          .Key = key,
                          .Text = req.Text,
                          .Reason = req.Reason,
                          .Timestamp = at.local});
  return res;
}

void applyDigest(MemoryDB& db, const std::string& name, const std::string& content) {
  // Writing a name that exists replaces its digest. Names begin with the time of writing, so in
  // name order the entries dropped from the front are the oldest.
  db.Sessions[name] = content;
  while (db.Sessions.size() > kMaxDigests) db.Sessions.erase(db.Sessions.begin());
}

// A template so that a const database yields a const pointer for ShowSource and a mutable one
// yields a writable pointer for UpdateSource. Other names, "sessions" and "decisions" among them,
// give null.
template <typename DB>
auto namedDocument(DB& db, std::string_view name) -> decltype(&db.ProjectMD) {
  if (name == "project" || name == "project.md") return &db.ProjectMD;
  if (name == "environment" || name == "environment.md") return &db.EnvironmentMD;
  if (name == "corrections" || name == "corrections.md") return &db.CorrectionsMD;
  return nullptr;
}

// ---- The file --------------------------------------------------------------

const json::Shape& dbShape() {
  using json::Shape;
  // Built on first use and deliberately never freed, so the returned reference stays valid until
  // the process ends.
  static const Shape* shape = new Shape(Shape::Record(
      "memory.MemoryDB",
      {{"schema_version", Shape::Integer("int")},
       {"state", Shape::Record("memory.State", {{"enabled", Shape::Bool()},
                                                {"last_recall", Shape::Integer()},
                                                {"last_save", Shape::Integer()},
                                                {"recall_count", Shape::Integer("int")},
                                                {"save_count", Shape::Integer("int")}})},
       {"project_md", Shape::String()},
       {"environment_md", Shape::String()},
       {"corrections_md", Shape::String()},
       {"sessions", Shape::MapOf(Shape::String())},
       {"decisions",
        Shape::ArrayOf(Shape::Record("memory.Decision", {{"action", Shape::String()},
                                                         {"key", Shape::String()},
                                                         {"text", Shape::String()},
                                                         {"reason", Shape::String()},
                                                         {"timestamp", Shape::String()}}))}}));
  return *shape;
}

base::Result<MemoryDB> decode(std::string_view plain) {
  json::StrictOptions opts = json::Lenient();
  // The parser gets the same bound as the file read in readFile.
  opts.max_bytes = kMaxReadBytes;
  ASSIGN_OR_RETURN(json::Value v, json::DecodeStrict(plain, dbShape(), opts));
  // The contains test has to come first: indexing a const value with a key it lacks is undefined.
  // The get calls count on the shape check above for the types.
  auto text = [](const json::Value& o, const char* k) {
    return o.contains(k) ? o[k].get<std::string>() : std::string();
  };
  auto num = [](const json::Value& o, const char* k) -> int64_t {
    return o.contains(k) ? o[k].get<int64_t>() : 0;
  };
  // Zero values for what the file leaves out: empty documents, no
  // decisions; a missing state is a new one.
  MemoryDB db{.SchemaVersion = num(v, "schema_version"),
              .ProjectMD = text(v, "project_md"),
              .EnvironmentMD = text(v, "environment_md"),
              .CorrectionsMD = text(v, "corrections_md")};
  if (v.contains("state")) {
    const json::Value& s = v["state"];
    db.State = {.Enabled = s.contains("enabled") && s["enabled"].get<bool>(),
                .LastRecall = num(s, "last_recall"),
                .LastSave = num(s, "last_save"),
                .RecallCount = num(s, "recall_count"),
                .SaveCount = num(s, "save_count")};
  }
  if (v.contains("sessions")) {
    for (const auto& [name, content] : v["sessions"].items()) {
      if (content.is_string()) db.Sessions[name] = content.get<std::string>();
    }
  }
  if (v.contains("decisions")) {
    // encode writes null when there are no decisions. A null has nothing to iterate over, so the
    // list simply stays empty.
    for (const json::Value& d : v["decisions"]) {
      if (!d.is_object()) continue;
      db.Decisions.push_back({.Action = text(d, "action"),
                              .Key = text(d, "key"),
                              .Text = text(d, "text"),
                              .Reason = text(d, "reason"),
                              .Timestamp = text(d, "timestamp")});
    }
  }
  return db;
}

base::Result<std::string> encode(const MemoryDB& db) {
  json::OrderedValue o = json::OrderedValue::object();
  o["schema_version"] = db.SchemaVersion;
  json::OrderedValue st = json::OrderedValue::object();
  st["enabled"] = db.State.Enabled;
  // Zero means that it has not happened yet and is left out; decode turns the missing field back
  // into 0.
  if (db.State.LastRecall != 0) st["last_recall"] = db.State.LastRecall;
  if (db.State.LastSave != 0) st["last_save"] = db.State.LastSave;
  st["recall_count"] = db.State.RecallCount;
  st["save_count"] = db.State.SaveCount;
  o["state"] = std::move(st);
  o["project_md"] = db.ProjectMD;
  o["environment_md"] = db.EnvironmentMD;
  o["corrections_md"] = db.CorrectionsMD;
  json::OrderedValue sessions = json::OrderedValue::object();
  for (const auto& [name, content] : db.Sessions) sessions[name] = content;
  o["sessions"] = std::move(sessions);
  if (db.Decisions.empty()) {
    o["decisions"] = nullptr;
  } else {
    json::OrderedValue list = json::OrderedValue::array();
    for (const Decision& d : db.Decisions) list.push_back(ToJson(d));
    o["decisions"] = std::move(list);
  }
  return json::Canonical(o);
}

// nullopt when the file does not exist.
base::Result<std::optional<MemoryDB>> readFile(const std::string& path) {
  auto data = fsutil::ReadRegularFile(path, kMaxReadBytes);
  if (!data) {
    // Only a missing file counts as no store. Any other read error has to fail, because Save would
    // otherwise start from an empty database and write it over the existing file.
    if (fsutil::IsNotExist(data.error())) return std::optional<MemoryDB>();
    return Fail(base::Wrap(data.error(), "read memory store"));
  }
  // Reached only when there is a file to open, so starting with no store needs no master key yet.
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key for memory store");
  ASSIGN_OR_RETURN(std::string plain, secureenc::Open(key, *data), "unseal memory store");
  ASSIGN_OR_RETURN(MemoryDB db, decode(plain), "decode memory store");
  return std::optional<MemoryDB>(std::move(db));
}

// The exclusive flock on "memory.lock" beside the store, held while the fd
// is open.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  // The source is left with -1, so just one object closes the descriptor. Closing it early would
  // drop the lock while the new owner still relies on it.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

base::Result<FileLock> lockBeside(const std::string& store_path) {
  std::string dir = std::filesystem::path(store_path).parent_path().string();
  // A bare file name such as "memory.sealed" has no parent path; the lock then goes into the
  // current folder.
  if (dir.empty()) dir = ".";
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create memory store dir");
  std::string path = dir + "/memory.lock";
  // O_CLOEXEC keeps the descriptor out of programs this process starts, which could otherwise hold
  // the lock after we close it. The lock file stays on disk after use.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::Wrap(fsutil::PathError("open", path, errno), "open lock file"));
  const base::Clock& clock = *internal::LockClockSeam().Get();
  const base::WallTime deadline = clock.Now() + kLockTimeout;
  // Tries before looking at the deadline, so a free lock is taken even with no time left. An
  // interrupted call is treated like a busy lock: check the deadline, sleep, try again.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return Fail(fsutil::PathError("flock", path, e));
    }
    if (clock.Now() >= deadline) {
      ::close(fd);
      return Fail(ErrStoreLocked);
    }
    if (auto slept = clock.Sleep(base::Context::Background(), kLockInterval); !slept) {
      ::close(fd);
      return Fail(slept.error());
    }
  }
}

}  // namespace

// ---- Entries -------------------------------------------------------------

namespace internal {

base::Replaceable<const base::Clock*>& LockClockSeam() {
  static base::Replaceable<const base::Clock*> seam(&base::SystemClock());
  return seam;
}

// Lines that do not have the entry form, such as headings and prose, are skipped. "- go :: use
// 1.22 :: not 1.21" gives the key "go" and the value "use 1.22 :: not 1.21", as the first
// separator decides.
std::vector<Entry> ParseEntries(std::string_view document, std::string_view source) {
  std::vector<Entry> out;
  for (std::string_view line : splitLines(document)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("- ")) continue;
    std::string_view rest = t.substr(2);
    size_t sep = rest.find(kEntrySep);
    if (sep == std::string_view::npos) continue;
    out.push_back({.Key = std::string(base::TrimSpace(rest.substr(0, sep))),
                   .Value = std::string(base::TrimSpace(rest.substr(sep + kEntrySep.size()))),
                   .Source = std::string(source)});
  }
  return out;
}

std::string AddEntry(std::string_view document, std::string_view key, std::string_view value) {
  std::string line = fmt::format("- {}{}{}", key, kEntrySep, clip(value));
  std::vector<std::string_view> lines = splitLines(document);
  for (std::string_view& l : lines) {
    if (isEntryOf(l, key)) {
      // The view now points at the local string above, so the lines must be joined before this
      // function returns. Replacing in place keeps the entry's position; only the first match is
      // changed.
      l = line;
      return joinLines(lines);
    }
  }
  // Trailing line breaks are dropped so the new entry follows the last text directly: "#
  // Project\n\n" becomes "# Project\n- go :: 1.22\n". An empty document gains a leading blank
  // line.
  std::string_view doc = document;
  while (doc.ends_with('\n')) doc.remove_suffix(1);
  return std::string(doc) + "\n" + line + "\n";
}

std::string RemoveEntry(std::string_view document, std::string_view key, bool* removed) {
  std::vector<std::string_view> kept;
  *removed = false;
  // Drops every line with the key, where AddEntry changes just the first. With no match the
  // document comes back unchanged.
  for (std::string_view l : splitLines(document)) {
    if (isEntryOf(l, key)) {
      *removed = true;
      continue;
    }
    kept.push_back(l);
  }
  return joinLines(kept);
}

std::string DeriveKey(std::string_view text) {
  std::string low = lower(text);
  // The window is 60 bytes of the lowered text and may end inside a character; those stray bytes
  // become dashes and are trimmed. Two texts that agree in these bytes get the same key, so
  // remembering the second replaces the first.
  std::string_view window = std::string_view(low).substr(0, kDeriveWindow);
  std::string mapped;
  for (size_t i = 0; i < window.size();) {
    base::DecodedRune r = base::DecodeRune(window.substr(i));
    i += r.width;
    bool keep = (r.rune >= 'a' && r.rune <= 'z') || (r.rune >= '0' && r.rune <= '9');
    mapped.push_back(keep ? static_cast<char>(r.rune) : '-');
  }
  std::string out;
  for (char c : mapped) {
    // Collapses runs of dashes and drops leading ones. "C++ & Go!" maps to "c-----go-", shrinks to
    // "c-go-" here and ends as "c-go". A text without ASCII letters or digits ends up empty, which
    // applySave refuses for remember and correct.
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace internal

// ---- JSON of results -------------------------------------------------------

json::OrderedValue ToJson(const RecallResult& r) {
  json::OrderedValue o = json::OrderedValue::object();
  o["mode"] = r.Mode;
  if (!r.Query.empty()) o["query"] = r.Query;
  // No matches are written as null, not as an empty array, so readers of this JSON must accept
  // both.
  if (r.Results.empty()) {
    o["results"] = nullptr;
  } else {
    json::OrderedValue list = json::OrderedValue::array();
    for (const Entry& e : r.Results) {
      json::OrderedValue item = json::OrderedValue::object();
      item["key"] = e.Key;
      item["value"] = e.Value;
      if (!e.Source.empty()) item["source"] = e.Source;
      list.push_back(std::move(item));
    }
    o["results"] = std::move(list);
  }
  return o;
}

json::OrderedValue ToJson(const SaveResult& r) {
  json::OrderedValue o = json::OrderedValue::object();
  o["action"] = r.Action;
  o["key"] = r.Key;
  o["success"] = r.Success;
  o["message"] = r.Message;
  return o;
}

json::OrderedValue ToJson(const Decision& d) {
  json::OrderedValue o = json::OrderedValue::object();
  o["action"] = d.Action;
  if (!d.Key.empty()) o["key"] = d.Key;
  if (!d.Text.empty()) o["text"] = d.Text;
  if (!d.Reason.empty()) o["reason"] = d.Reason;
  o["timestamp"] = d.Timestamp;
  return o;
}

// ---- Store -----------------------------------------------------------------

Store::Store(std::string path, MemoryDB db) : path_(std::move(path)), db_(std::move(db)) {}

// The caller must hold mu_ exclusively, since both db_ and pending_ change. The step runs now and
// again in Save.
void Store::record(Step step) {
  step(db_);
  pending_.push_back(std::move(step));
}

// Not a pure read: each call updates the recall counters and queues a step, so the next Save has
// something to write. The exclusive lock is released before the shared one is taken, because mu_
// cannot be held both ways by one thread; another thread's change may land in between.
base::Result<RecallResult> Store::Recall(std::string_view mode, std::string_view query,
                                         std::string_view session_filter, int64_t limit) {
  {
    std::unique_lock lock(mu_);
    int64_t at = now().unix;
    record([at](MemoryDB& db) { countRecall(db, at); });
  }
  std::shared_lock lock(mu_);
  RecallResult res{.Mode = std::string(mode), .Query = std::string(query)};
  std::string q = lower(query);
  if (mode == "typed") {
    res.Results = searchSources(db_, q);
  } else if (mode == "digest") {
    for (const auto& [name, content] : db_.Sessions) {
      if (!session_filter.empty() && name.find(session_filter) == std::string::npos) continue;
      if (!q.empty() && lower(content).find(q) == std::string::npos) continue;
      res.Results.push_back(digestEntry(name, content));
    }
  } else if (mode == "catalog") {
    // The catalog lists every entry and ignores the query; the session filter applies in digest
    // mode alone.
    for (auto [doc, src] :
         {std::pair{&db_.CorrectionsMD, "corrections.md"}, std::pair{&db_.ProjectMD, "project.md"},
          std::pair{&db_.EnvironmentMD, "environment.md"}}) {
      for (Entry& e : internal::ParseEntries(*doc, src)) res.Results.push_back(std::move(e));
    }
  } else {
    res.Results = searchSources(db_, q);
    for (const auto& [name, content] : db_.Sessions) {
      if (q.empty() || lower(content).find(q) != std::string::npos) {
        res.Results.push_back(digestEntry(name, content));
      }
    }
  }
  if (limit <= 0) limit = kDefaultRecallLimit;
  // Cuts from the end. In the default mode the entries come before the digests, so with 3 entries,
  // 4 digests and a limit of 5 the result keeps the 3 entries and the first 2 digests.
  if (static_cast<uint64_t>(limit) < res.Results.size()) res.Results.resize(limit);
  return res;
}

base::Result<SaveResult> Store::PerformSave(const SaveRequest& request) {
  // Checked before anything is copied or counted, so an oversized request leaves no trace, not
  // even in the counters.
  for (auto [name, text] : {std::pair{"text", &request.Text}, std::pair{"query", &request.Query},
                            std::pair{"key", &request.Key}, std::pair{"reason", &request.Reason}}) {
    if (text->size() > kMaxTextBytes) {
      return Fail(fmt::format("{} is longer than {} bytes", name, kMaxTextBytes));
    }
  }
  std::unique_lock lock(mu_);
  Now at = now();
  // Tried on a copy first: a change that would take the store past its cap
  // leaves it as it was. A forget that removed an entry still goes through
  // (its logged decision is bounded like every text), so a store over the
  // cap can be pruned.
  MemoryDB next = db_;
  // A refusal does not stop here: next then differs only in its counters, which are kept and
  // queued like a change, and the error is returned at the end.
  auto res = applySave(next, request, at);
  ASSIGN_OR_RETURN(std::string plain, encode(next), "encode memory store");
  const bool prunes = request.Action == "forget" && res && res->Success;
  if (plain.size() + kSealHeadroom > kMaxStoreBytes && !prunes) {
    // Encoded again only when the cap is in question. Over the cap, a change is refused if it
    // makes the store larger than it was; then nothing is kept or queued.
    ASSIGN_OR_RETURN(std::string before, encode(db_), "encode memory store");
    if (plain.size() > before.size()) return Fail(ErrStoreFull);
  }
  db_ = std::move(next);
  // Replayed onto a re-read file, the step repeats the change (or, for a
  // refusal, the counters) with the time of the request.
  pending_.push_back([request, at](MemoryDB& db) { (void)applySave(db, request, at); });
  return res;
}

void Store::WriteDigest(const SessionDigest& digest) {
  std::unique_lock lock(mu_);
  std::string name =
      fmt::format("{}_{}_{}.md", now().name, digest.Slug, digest.SessionID.substr(0, 6));
  std::string content =
      fmt::format("# Session {}\nVersion: 1\nUpdated: {}\nTopic: {}\n## Summary\n{}\n",
                  digest.SessionID, digest.Updated, digest.Topic, digest.Summary);
  // Name and text are fixed before the step is queued. Reading the clock inside the step would
  // give the digest another name on replay.
  record([name, content](MemoryDB& db) { applyDigest(db, name, content); });
}

std::vector<SessionDigest> Store::ListDigests() const {
  std::shared_lock lock(mu_);
  std::vector<SessionDigest> out;
  for (const auto& [name, content] : db_.Sessions) {
    // Slug receives the full name under which the digest is stored, time and ending included. The
    // offsets below are the lengths of the prefixes: 10, 9 and 7.
    SessionDigest d{.Slug = name};
    for (std::string_view line : splitLines(content)) {
      if (line.starts_with("# Session "))
        d.SessionID = line.substr(10);
      else if (line.starts_with("Updated: "))
        d.Updated = line.substr(9);
      else if (line.starts_with("Topic: "))
        d.Topic = line.substr(7);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string Store::ShowSource(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (const std::string* doc = namedDocument(db_, name)) return *doc;
  std::string out;
  if (name == "sessions") {
    for (const auto& [n, content] : db_.Sessions) out += "--- " + n + " ---\n" + content + "\n";
    return out;
  }
  if (name == "decisions") {
    for (const Decision& d : db_.Decisions) {
      auto line = json::Canonical(ToJson(d));
      // A decision that cannot be encoded still takes a line, so the output keeps one line per
      // decision.
      out += (line ? *line : std::string("{}")) + "\n";
    }
    return out;
  }
  // Any other name, the empty one included, shows the three documents together; UpdateSource
  // refuses such a name instead.
  return db_.ProjectMD + "\n" + db_.EnvironmentMD + "\n" + db_.CorrectionsMD;
}

base::Status Store::UpdateSource(std::string_view name, std::string_view content) {
  std::unique_lock lock(mu_);
  if (!namedDocument(db_, name)) {
    return Fail(fmt::format("unknown source {} (use project, environment, or corrections)",
                            base::Quote(name)));
  }
  // The step outlives this call, so it owns copies of both strings. The name was checked above, so
  // the pointer is not null on replay either. Replay replaces the whole document, including
  // entries another process has saved to it since.
  record([n = std::string(name), c = std::string(content)](MemoryDB& db) {
    *namedDocument(db, n) = c;
  });
  return base::Ok();
}

MemoryDB Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return db_;
}

base::Status Store::Save() {
  // Lets one Save run at a time in this process, so two of them cannot replay the same queued
  // steps.
  std::lock_guard saving(save_mu_);
  {
    std::shared_lock lock(mu_);
    if (pending_.empty()) return base::Ok();
  }
  // Taken before mu_, so waiting for another process holds up other saves but not recalls or
  // changes in memory. It is held until return, which makes the read, the replay and the write one
  // unit for processes that use the lock.
  ASSIGN_OR_RETURN(FileLock file_lock, lockBeside(path_), "lock memory store");
  // What others saved since we read it is the base; our steps go on top.
  // A file that no longer opens (another key) fails here and is never
  // overwritten.
  ASSIGN_OR_RETURN(std::optional<MemoryDB> current, readFile(path_));
  std::error_code size_err;
  const uintmax_t on_disk = current ? std::filesystem::file_size(path_, size_err) : 0;
  // Steps queued while the file was being read are still included. The lock stays held through the
  // write, so the clear below cannot drop a step that was never written.
  std::unique_lock lock(mu_);
  MemoryDB next = current ? std::move(*current) : MemoryDB{};
  // Works on next alone. Until the write succeeds db_ and pending_ stay as they are, so a failed
  // Save can be tried again.
  for (const Step& step : pending_) step(next);
  ASSIGN_OR_RETURN(std::string plain, encode(next), "encode memory store");
  ASSIGN_OR_RETURN(std::string key, secureenc::MasterKey(), "resolve master key");
  ASSIGN_OR_RETURN(std::string sealed, secureenc::Seal(key, plain), "seal memory store");
  // Another holder's saves, replayed under ours, can still pass the cap;
  // the file is then left as it is.
  // (A file already past it, which only pruning changes, may stay so.)
  if (sealed.size() > kMaxStoreBytes && (size_err || on_disk <= kMaxStoreBytes)) {
    // The steps stay queued, so a forget can be added and the next Save can bring the result under
    // the cap.
    return Fail(ErrStoreFull);
  }
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path_, sealed, 0600));
  // From here the memory copy also holds what other processes had saved.
  db_ = std::move(next);
  pending_.clear();
  return base::Ok();
}

// A missing file gives an empty store, and no file is made until the first Save with a queued
// step. Reading here takes no file lock; Save reads the file again under the lock before it
// writes.
base::Result<std::unique_ptr<Store>> Open(const std::string& path) {
  ASSIGN_OR_RETURN(std::optional<MemoryDB> db, readFile(path));
  return std::make_unique<Store>(path, db ? std::move(*db) : MemoryDB{});
}

std::string DefaultPath() {
  return (std::filesystem::path(config::DefaultConfigDir()) / "memory.sealed").string();
}

}  // namespace kestrova::memory
