/*
 * Brings Claude Code state from a host folder into the session store and the shared Claude folder,
 * in two phases. ScanHost only reads: it hashes candidate files and fills an ImportPlan, using the
 * index from BuildImportedIndex to tell which transcripts were imported before. ApplyImport
 * carries the plan out, transcripts first, then shared files, then the seed-mode marker, and stops
 * at the first failure. The phases are tied by the import_digest kept in each imported session's
 * metadata, so the index has to be built before the scan. Shared files have no such record and are
 * compared with their targets when applied.
 */
#include "internal/sessions/hostimport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/internal.h"
#include "lib/base/hex.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using base::Fail;

namespace {

// Also the order of the plan: files of an earlier tree come before those of a later one, so
// commands/deploy.md precedes skills/x/SKILL.md.
constexpr std::array<std::string_view, 8> kSharedTrees = {
    "commands", "agents", "skills",        "workflows",
    "routines", "rules",  "output-styles", "scheduled-tasks"};
constexpr std::array<std::string_view, 2> kSharedFiles = {"CLAUDE.md", "scheduled_tasks.json"};
// ScrubSettings drops every top-level key that is not listed here, so adding a name lets its whole
// value through, nested members included.
constexpr std::array<std::string_view, 3> kSettingsKeys = {"model", "statusLine", "outputStyle"};
// Counted in decoded characters, not bytes.
constexpr size_t kTitleLimit = 60;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decides by name alone, without regard to case, so server.PEM is caught by ".pem". The scans
// apply it to folders as well as files, and a match on a folder leaves out everything below it.
bool IsSensitiveName(std::string_view name) {
  std::string n = Lower(name);
  // settings.json is listed although it can be imported: the tree walks skip it at any depth, and
  // ScanShared takes the top-level one by its own path when IncludeSettings is set.
  for (std::string_view exact : {".claude.json", ".config.json", "settings.json",
                                 ".credentials.json", "settings.local.json"}) {
    if (n == exact) return true;
  }
  // Matched anywhere in the name, so "tokens" and "my-secret-notes.md" are refused too.
  for (std::string_view part :
       {"credential", "token", "secret", "apikey", "api-key", "api_key", "password"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  for (std::string_view end : {".pem", ".key", ".p12", ".pfx"}) {
    if (n.ends_with(end)) return true;
  }
  return false;
}

// A folder's entries in name order, with their own types (links not
// followed).
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ...
  bool IsDir() const { return S_ISDIR(type); }
  bool IsRegular() const { return S_ISREG(type); }
};

// Fails when the folder cannot be opened or read to its end; callers that accept a missing folder
// test the error with IsNotExistError.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fsutil::PathError("open", dir, ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
    std::string name = it->path().filename().string();
    struct stat st;
    // lstat keeps a link's own type, so a link answers false to both IsDir and IsRegular.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // gone meanwhile
    out.push_back({name, static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; without
  // this test a partial listing would pass for a complete one.
  if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
  // The file system gives entries in no set order; sorting makes plans repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool IsNotExistError(const base::Error& e) { return fsutil::IsNotExist(e); }

// Hashes in chunks of 64 KiB, so a large transcript is not held in memory. The result is 64 hex
// digits, compared as text with the digest stored at import.
base::Result<std::string> FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  lib::crypto::Hasher h(lib::crypto::HashAlgorithm::kSha256);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return Fail(fsutil::PathError("read", path, err));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return lib::base::HexEncode(h.Finish());
}

bool IsFolder(const std::string& path) {  // following links
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegularFile(const std::string& path) {  // following links
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TrimSpace(std::string_view s) { return std::string(lib::base::TrimSpace(s)); }

// Takes the first line of the trimmed text and cuts it after `limit` characters: "Fix the login
// bug\nand more" gives "Fix the login bug", and eighty x's with a limit of 60 give sixty.
std::string TruncateTitle(std::string_view text, size_t limit) {
  std::string t = TrimSpace(text);
  if (size_t nl = t.find('\n'); nl != std::string::npos) t = TrimSpace(t.substr(0, nl));
  size_t at = 0, runes = 0;
  while (at < t.size() && runes < limit) {
    // Stepping by the decoded width keeps the cut from falling inside a multi-byte character.
    auto r = lib::base::DecodeRune(std::string_view(t).substr(at));
    at += r.width;
    ++runes;
  }
  return t.substr(0, at);
}

// Content is either a plain string or an array of blocks. In an array, blocks of another type,
// malformed ones and blank texts are passed over, so [{"text":"  "}, {"text":"Fix"}], both of type
// "text", gives "Fix". Empty means no usable text.
std::string FirstText(const json::Value& content) {
  if (content.is_string()) return TrimSpace(content.get<std::string>());
  if (!content.is_array()) return "";
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || !type->is_string() || *type != "text") continue;
    if (text == block.end() || !text->is_string()) continue;
    std::string t = TrimSpace(text->get<std::string>());
    if (!t.empty()) return t;
  }
  return "";
}

// A value of the transcript's records, or nothing when it does not decode
// into one (which ends reading, as a decoder would).
struct Record {
  std::string type, cwd, custom_title, role;
  json::Value content;
};
// A JSON null decodes to an empty record and reading goes on, while any other non-object, or a
// known field of the wrong type, gives nullopt and makes HostTranscriptMeta stop. Content is kept
// undecoded because FirstText accepts more than one shape.
std::optional<Record> DecodeRecord(std::string_view text) {
  auto v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  Record r;
  if (v.is_null()) return r;
  if (!v.is_object()) return std::nullopt;
  // True for a missing or null field, which leaves `out` empty; false only when the field holds
  // something other than a string.
  auto str = [&](const json::Value& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str(v, "type", r.type) || !str(v, "cwd", r.cwd) || !str(v, "customTitle", r.custom_title))
    return std::nullopt;
  if (auto m = v.find("message"); m != v.end() && !m->is_null()) {
    if (!m->is_object() || !str(*m, "role", r.role)) return std::nullopt;
    if (auto c = m->find("content"); c != m->end()) r.content = *c;
  }
  return r;
}

// When the file cannot be read both outputs stay as they were, empty in ScanTranscripts; the
// transcript is still planned, and ImportTranscript gives it a stock title.
void TranscriptMeta(const std::string& path, std::string& cwd, std::string& title) {
  auto text = fsutil::ReadRegularFile(path, internal::kMaxTranscriptBytes);
  if (!text) return;
  internal::HostTranscriptMeta(*text, cwd, title);
}

}  // namespace

// Reads records until one fails to decode, keeping what was found before it. The first non-empty
// cwd wins. A custom title beats the first user message wherever it stands in the transcript,
// provided reading gets that far.
void internal::HostTranscriptMeta(std::string_view text, std::string& cwd, std::string& title) {
  std::string custom, first_user;
  for (std::string_view value : internal::JsonValues(text)) {
    std::optional<Record> r = DecodeRecord(value);
    if (!r) break;
    if (cwd.empty() && !r->cwd.empty()) cwd = r->cwd;
    if (r->type == "custom-title" && !r->custom_title.empty()) custom = r->custom_title;
    // Stays empty when a user message has no text, so the next user message gets its turn.
    if (first_user.empty() && r->type == "user" && r->role == "user")
      first_user = FirstText(r->content);
    // Nothing later could change the cwd, and a custom title already outranks any message, so the
    // rest need not be decoded.
    if (!cwd.empty() && !custom.empty()) break;
  }
  title = TruncateTitle(!custom.empty() ? custom : first_user, kTitleLimit);
}

namespace {

// Plans the .jsonl files directly inside each project folder. A digest is taken even of
// transcripts that end up skipped, since comparing it with the index is how a change is noticed.
// One unreadable file or folder fails the whole scan.
base::Status ScanTranscripts(const ImportIndex& index, const ImportOptions& o, ImportPlan& plan) {
  const std::string projects = o.HostDir + "/projects";
  auto entries = ReadDir(projects);
  if (!entries) {
    // A host without a projects folder simply has no transcripts.
    if (IsNotExistError(entries.error())) return base::Ok();
    return Fail(base::Wrap(entries.error(), "read host projects dir"));
  }
  const std::string encoded = o.Workspace.empty() ? "" : EncodeWorkspace(o.Workspace);
  for (const DirEntry& project : *entries) {
    if (!project.IsDir() || IsSensitiveName(project.name)) continue;
    if (!o.Workspace.empty() && project.name != encoded) continue;
    const std::string pdir = projects + "/" + project.name;
    auto files = ReadDir(pdir);
    if (!files)
      return Fail(base::Wrap(files.error(), fmt::format("read host project dir {}", project.name)));
    for (const DirEntry& f : *files) {
      if (f.IsDir() || !f.name.ends_with(".jsonl") || IsSensitiveName(f.name)) continue;
      // Drops the six characters of ".jsonl": s1.jsonl has the host session id "s1".
      std::string id = f.name.substr(0, f.name.size() - 6);
      std::string src = pdir + "/" + f.name;
      auto digest = FileDigest(src);
      if (!digest)
        return Fail(base::Wrap(digest.error(), fmt::format("digest transcript {}", f.name)));
      // An unknown id is planned. A known one is skipped when its digest matches, and also when it
      // differs unless Update is set.
      if (auto it = index.find(id); it != index.end() && (it->second == *digest || !o.Update)) {
        ++plan.SkippedExisting;
        continue;
      }
      std::string cwd, title;
      TranscriptMeta(src, cwd, title);
      // The folder name is not enough, because /work/my.app and /work/my-app both encode to
      // -work-my-app. A transcript that names no cwd is kept on the strength of its folder.
      if (!o.Workspace.empty() && !cwd.empty() && cwd != o.Workspace) continue;
      plan.Transcripts.push_back({.Kind = "transcript",
                                  .SrcPath = src,
                                  .RelPath = "projects/" + project.name + "/" + f.name,
                                  .HostSessionID = id,
                                  .Workspace = cwd,
                                  .Title = title,
                                  .Digest = *digest});
    }
  }
  return base::Ok();
}

// Every regular file below `rel` (relative to the host folder), in lexical
// order, never through a link, sensitive names and folders left out.
base::Status WalkShared(const std::string& host, const std::string& rel, const std::string& kind,
                        std::vector<HostArtifact>& out, int depth) {
  // Deeper than any configuration nests; a loop of bind mounts must end.
  if (depth > 64) return base::Ok();
  const std::string dir = host + "/" + rel;
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(dir));
  for (const DirEntry& e : entries) {
    // Tested before the type, so a sensitive folder is never entered.
    if (IsSensitiveName(e.name)) continue;
    std::string child = rel + "/" + e.name;
    if (e.IsDir()) {
      RETURN_IF_ERROR(WalkShared(host, child, kind, out, depth + 1));
      continue;
    }
    // Leaves out links, as well as sockets, pipes and devices, which could block or never end when
    // read.
    if (!e.IsRegular()) continue;
    std::string src = host + "/" + child;
    auto digest = FileDigest(src);
    if (!digest) return Fail(base::Wrap(digest.error(), fmt::format("digest {}", src)));
    out.push_back({.Kind = kind, .SrcPath = src, .RelPath = child, .Digest = *digest});
  }
  return base::Ok();
}

base::Status ScanSharedTree(const std::string& host, const std::string& rel,
                            const std::string& kind, std::vector<HostArtifact>& out) {
  // The walk starts at the folder itself, so a tree that is a link is not
  // entered.
  struct stat st;
  const std::string dir = host + "/" + rel;
  // stat alone would accept a link to a folder; the lstat after it turns that away. A missing tree
  // is not an error.
  if (!IsFolder(dir) || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  return WalkShared(host, rel, kind, out, 0);
}

// Unlike files inside a tree, these are followed through links: a CLAUDE.md that links to a
// regular file is taken with the content of its target. A missing file is passed over.
base::Status ScanSharedFile(const std::string& host, std::string_view name,
                            std::vector<HostArtifact>& out) {
  if (IsSensitiveName(name)) return base::Ok();
  std::string src = host + "/" + std::string(name);
  if (!IsRegularFile(src)) return base::Ok();
  auto digest = FileDigest(src);
  if (!digest) return Fail(base::Wrap(digest.error(), fmt::format("digest {}", name)));
  out.push_back(
      {.Kind = "shared", .SrcPath = src, .RelPath = std::string(name), .Digest = *digest});
  return base::Ok();
}

// Fills plan.Shared in a fixed order: trees, single files, each project's memory folder, then
// settings.json. The import index plays no part here, so files copied before are planned again and
// ImportShared decides whether to write them.
base::Status ScanShared(const ImportOptions& o, ImportPlan& plan) {
  for (std::string_view tree : kSharedTrees)
    RETURN_IF_ERROR(ScanSharedTree(o.HostDir, std::string(tree), "shared", plan.Shared));
  for (std::string_view file : kSharedFiles)
    RETURN_IF_ERROR(ScanSharedFile(o.HostDir, file, plan.Shared));
  auto entries = ReadDir(o.HostDir + "/projects");
  if (!entries && !IsNotExistError(entries.error()))
    return Fail(base::Wrap(entries.error(), "read host projects dir"));
  if (entries) {
    const std::string encoded = o.Workspace.empty() ? "" : EncodeWorkspace(o.Workspace);
    for (const DirEntry& project : *entries) {
      if (!project.IsDir() || IsSensitiveName(project.name)) continue;
      if (!o.Workspace.empty() && project.name != encoded) continue;
      RETURN_IF_ERROR(
          ScanSharedTree(o.HostDir, "projects/" + project.name + "/memory", "memory", plan.Shared));
    }
  }
  // The digest is that of the raw file; scrubbing happens only when ImportShared applies the plan.
  if (o.IncludeSettings) {
    std::string src = o.HostDir + "/settings.json";
    if (IsRegularFile(src)) {
      auto digest = FileDigest(src);
      if (!digest) return Fail(base::Wrap(digest.error(), "digest settings.json"));
      plan.Shared.push_back(
          {.Kind = "settings", .SrcPath = src, .RelPath = "settings.json", .Digest = *digest});
    }
  }
  return base::Ok();
}

}  // namespace

// Builds a new object from the allowed keys instead of deleting from the old one, so unknown keys
// cannot slip through. Absent keys are left out, and input without any of them gives an empty
// object. Anything but an object, null included, is an error.
base::Result<std::string> internal::ScrubSettings(std::string_view bytes) {
  auto v = json::ParseOrdered(bytes);
  if (!v) return Fail(base::Wrap(v.error(), "parse settings.json"));
  if (!v->is_object()) {
    return Fail(
        fmt::format("parse settings.json: json: cannot unmarshal {} into Go value of type "
                    "map[string]json.RawMessage",
                    v->is_array()     ? "array"
                    : v->is_string()  ? "string"
                    : v->is_boolean() ? "bool"
                    : v->is_null()    ? "null"
                                      : "number"));
  }
  json::OrderedValue out = json::OrderedValue::object();
  std::vector<std::string_view> keys(kSettingsKeys.begin(), kSettingsKeys.end());
  // Gives model, outputStyle, statusLine whatever the order of the constant, so equal settings
  // give equal bytes for ImportShared to compare.
  std::sort(keys.begin(), keys.end());
  for (std::string_view k : keys) {
    // The value is taken whole, with its own members in their original order.
    if (auto it = v->find(k); it != v->end()) out[std::string(k)] = *it;
  }
  return json::MarshalIndent(out);
}

namespace {

base::Result<std::string> ReadWhole(const std::string& path) {
  return fsutil::ReadRegularFile(path, size_t{1} << 30);
}

// Creates missing parent folders, then replaces the content of `target`. O_NOFOLLOW makes the open
// fail when the last path component is a link, so nothing is written through it.
base::Status WriteShared(const std::string& target, std::string_view bytes) {
  RETURN_IF_ERROR(fsutil::MkdirAll(fs::path(target).parent_path().string(), 0700));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", target, errno));
  // write may take only part of the data; the loop sends the remainder and repeats a call that a
  // signal interrupted.
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Fail(fsutil::PathError("write", target, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return Fail(fsutil::PathError("close", target, errno));
  return base::Ok();
}

// Creates the session record first, because its new id names the folder that receives the copy.
// The id is new on every call, so importing a changed transcript again adds a session and leaves
// the earlier one alone.
base::Result<Session> ImportTranscript(Store& store, const HostArtifact& a) {
  Session s{.ID = NewSessionID()};
  struct stat st;
  // The session takes the transcript's modification time, so it sorts by when it was used and not
  // by when it was imported; 0 when stat fails.
  int64_t mtime = ::stat(a.SrcPath.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  s.Title = a.Title.empty() ? "Imported session" : a.Title;
  s.Slug = SlugFromTitle(s.ID, s.Title);
  s.Workspace = a.Workspace;
  s.Agent = "claude";
  s.Version = "imported";
  // BuildImportedIndex reads host_session_id and import_digest back; renaming either key would
  // make earlier imports look new.
  s.MetadataJSON = MergeMetadata(std::nullopt, {{"imported_from", a.SrcPath},
                                                {"host_session_id", a.HostSessionID},
                                                {"import_digest", a.Digest}});
  s.TimeCreated = s.TimeUpdated = mtime;
  RETURN_IF_ERROR(store.CreateSession(s));
  ASSIGN_OR_RETURN(Session * stored, store.GetSession(s.ID));
  Session created = *stored;
  const std::string session_dir = Dir(s.ID);
  // Keeps the host's layout below claude-home: projects/-work-my-app/s1.jsonl lands in
  // claude-home/projects/-work-my-app.
  const std::string dest =
      session_dir + "/claude-home/" + fs::path(a.RelPath).parent_path().string();
  base::Status copied = fsutil::MkdirAll(dest, 0700);
  if (copied) {
    copied =
        internal::CopyFile(a.SrcPath, dest + "/" + fs::path(a.RelPath).filename().string(), 0600);
  }
  // A folder beside the transcript with the same name less ".jsonl" belongs to it, as s1/ does to
  // s1.jsonl, and is copied along when present.
  const std::string companion = a.SrcPath.substr(0, a.SrcPath.size() - 6);
  if (copied && IsFolder(companion)) copied = CopyDir(companion, dest + "/" + a.HostSessionID);
  // Undoes the record and the partial copy, so that a later scan does not find the id in the index
  // and skip the transcript. Errors of the cleanup are dropped in favour of the copy's own.
  if (!copied) {
    (void)store.DeleteSession(s.ID);
    std::error_code ec;
    fs::remove_all(session_dir, ec);
    return Fail(copied.error());
  }
  return created;
}

// Writes one shared file unless the target can be read and either holds the same bytes already or
// Update is off. A skipped memory file adds nothing to MemoryDigests.
base::Status ImportShared(ImportResult& r, const HostArtifact& a, const ImportOptions& o) {
  const std::string target = SharedClaudeDir() + "/" + a.RelPath;
  ASSIGN_OR_RETURN(std::string bytes, ReadWhole(a.SrcPath));
  // Must come before the comparison: the target holds scrubbed bytes, which raw ones would not
  // match.
  if (a.Kind == "settings") {
    ASSIGN_OR_RETURN(bytes, internal::ScrubSettings(bytes));
  }
  if (auto existing = ReadWhole(target); existing && (*existing == bytes || !o.Update)) {
    r.Skipped.push_back(a.RelPath);
    return base::Ok();
  }
  RETURN_IF_ERROR(WriteShared(target, bytes));
  r.SharedCopied.push_back(a.RelPath);
  fs::path rel(a.RelPath);
  if (a.Kind == "memory" && rel.filename() == "MEMORY.md") {
    // From projects/-work-my-app/memory/MEMORY.md this takes -work-my-app, the folder two levels
    // above the file.
    r.MemoryDigests.push_back({.Workspace = rel.parent_path().parent_path().filename().string(),
                               .Name = "MEMORY.md",
                               .Content = bytes});
  }
  return base::Ok();
}

}  // namespace

// Not reversible, since different paths can share a result; it serves to find a project folder,
// not to recover a path.
std::string EncodeWorkspace(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '.') c = '-';
  }
  return out;
}

std::string SeedModePath() { return SharedClaudeDir() + "/.seed-mode"; }

// Surrounding white space is ignored but case is not: " copy \n" counts, "Copy" does not. A
// missing or unreadable marker means "symlink".
std::string SeedMode() {
  auto text = fsutil::ReadRegularFile(SeedModePath(), 4096);
  return text && TrimSpace(*text) == "copy" ? "copy" : "symlink";
}

// Checks the host folder up front, because the scans treat a missing projects folder or tree as
// empty and a mistyped path would give an empty plan instead of an error. An error in either scan
// discards the whole plan.
base::Result<ImportPlan> ScanHost(const ImportIndex& index, const ImportOptions& o) {
  if (o.HostDir.empty()) return Fail("host config dir is required");
  struct stat st;
  if (::stat(o.HostDir.c_str(), &st) != 0)
    return Fail(base::Wrap(fsutil::PathError("stat", o.HostDir, errno), "host config dir"));
  if (!S_ISDIR(st.st_mode))
    return Fail(fmt::format("host config dir {} is not a directory", o.HostDir));
  ImportPlan plan;
  if (!o.SkipTranscripts) RETURN_IF_ERROR(ScanTranscripts(index, o, plan));
  if (!o.SkipShared) RETURN_IF_ERROR(ScanShared(o, plan));
  return plan;
}

// Work done before a failure stays in place and is reported in `result`; there is no rollback
// across artifacts.
ApplyOutcome ApplyImport(const ImportPlan& plan, Store& store, const ImportOptions& o) {
  ApplyOutcome out;
  if (o.DryRun) return out;
  for (const HostArtifact& t : plan.Transcripts) {
    auto s = ImportTranscript(store, t);
    if (!s) {
      out.status =
          Fail(base::Wrap(s.error(), fmt::format("import transcript {}", t.HostSessionID)));
      return out;
    }
    out.result.SessionsCreated.push_back(std::move(*s));
  }
  for (const HostArtifact& a : plan.Shared) {
    if (auto st = ImportShared(out.result, a, o); !st) {
      out.status = Fail(base::Wrap(st.error(), fmt::format("import {}", a.RelPath)));
      return out;
    }
  }
  // Last, so that an earlier failure leaves the seed mode unchanged. The folder is created
  // explicitly because an empty plan may not have made it.
  if (o.Copy) {
    if (auto m = fsutil::MkdirAll(SharedClaudeDir(), 0700); !m) {
      out.status = Fail(base::Wrap(m.error(), "create shared claude dir"));
      return out;
    }
    if (auto w = WriteShared(SeedModePath(), "copy\n"); !w) {
      out.status = Fail(base::Wrap(w.error(), "write seed-mode marker"));
      return out;
    }
  }
  return out;
}

// Sessions whose metadata is missing, not a JSON object or without a host session id were not
// imported this way and are passed over. When two sessions share a host id, the one listed later
// sets the digest.
ImportIndex BuildImportedIndex(const Store& store) {
  ImportIndex index;
  for (const Session* s : store.ListSessions("", 0)) {
    if (!s->MetadataJSON) continue;
    auto meta = json::Value::parse(*s->MetadataJSON, nullptr, false);
    if (!meta.is_object()) continue;
    auto text = [&](const char* key, std::string& out) {
      auto it = meta.find(key);
      if (it == meta.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    std::string id, digest;
    // A missing digest is accepted and stored as empty; it matches no real one, so the transcript
    // is planned again only under Update.
    if (!text("host_session_id", id) || !text("import_digest", digest) || id.empty()) continue;
    index[id] = digest;
  }
  return index;
}

}  // namespace kestrova::sessions
