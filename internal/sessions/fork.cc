// Fork, compaction and the folder copy behind them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/fsutil.h"
#include "internal/sessions/internal.h"
#include "internal/sessions/sessions.h"
#include "lib/json/json.h"

namespace kestrova::sessions {

namespace fs = std::filesystem;
namespace json = ::kestrova::lib::json;
using base::Fail;

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The chmod runs after the copy so that the destination ends with exactly the caller's mode,
// whatever bits the file had or was created with.
base::Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  std::error_code ec;
  // copy_file truncates an existing destination and copies every byte.
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fsutil::PathError("copy", dst, ec.value()));
  if (::chmod(dst.c_str(), mode) != 0) return Fail(fsutil::PathError("chmod", dst, errno));
  return base::Ok();
}

// The slash keeps siblings out: with root "/a/b", "/a/b/c" is inside but "/a/bc" is not. Both
// paths must be normalized beforehand, since only their text is compared.
bool insideOrSame(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

// Recursion moves src and dst down together, while root stays the top of the source tree, against
// which link targets are judged.
base::Status copyEntry(const std::string& root, const std::string& src, const std::string& dst) {
  struct stat st;
  // lstat reports a link as itself; stat would follow it and the link branch below would never
  // run.
  if (::lstat(src.c_str(), &st) != 0) return Fail(fsutil::PathError("lstat", src, errno));
  // Keeps the permission bits only and drops setuid, setgid and sticky.
  mode_t mode = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) {
    RETURN_IF_ERROR(fsutil::MkdirAll(dst, mode));
    // The mode passed to mkdir is reduced by the umask and has no effect on an existing folder, so
    // it is set again here.
    if (::chmod(dst.c_str(), mode) != 0) return Fail(fsutil::PathError("chmod", dst, errno));
    ASSIGN_OR_RETURN(std::vector<std::string> names, internal::SortedNames(src));
    for (const std::string& n : names)
      RETURN_IF_ERROR(copyEntry(root, src + "/" + n, dst + "/" + n));
    return base::Ok();
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path text = fs::read_symlink(src, ec);
    if (ec) return Fail(fsutil::PathError("readlink", src, ec.value()));
    // A relative link counts from the folder that holds it: in root /s, a link /s/a/l with text
    // ../b gives /s/b and is kept, while ../../x gives /x and is left out without an error.
    fs::path resolved = text.is_absolute() ? text : fs::path(src).parent_path() / text;
    std::string target = resolved.lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    // A link out of the tree would hand the copy a door to elsewhere.
    if (!insideOrSame(target, root)) return base::Ok();
    // Writes the link's own text, not the resolved path, so a relative link points to the matching
    // place in the copy.
    if (::symlink(text.c_str(), dst.c_str()) != 0) {
      return Fail(fmt::format("symlink {} {}: {}", text.string(), dst, std::strerror(errno)));
    }
    return base::Ok();
  }
  if (S_ISREG(st.st_mode)) return copyFile(src, dst, mode);
  return base::Ok();  // pipes, sockets and devices are not session data
}

}  // namespace

namespace internal {
// Names in a folder, in byte order.
base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fsutil::PathError("open", dir, ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check runs, so the error has to be caught here.
  if (ec) return Fail(fsutil::PathError("readdirent", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  return copyFile(src, dst, mode);
}
}  // namespace internal

// The root is made absolute, normalized and stripped of trailing slashes because link targets get
// the same treatment before they are compared with it as text.
base::Status CopyDir(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::path abs = fs::absolute(source, ec);
  if (ec)
    return Fail(base::Wrap(fsutil::PathError("abs", source, ec.value()), "resolve copy source"));
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return copyEntry(root, root, destination);
}

// Keys not named in updates survive, and a key given twice takes the later value. Existing text
// that is not a JSON object is replaced by a new object.
std::string MergeMetadata(const std::optional<std::string>& existing,
                          const std::vector<std::pair<std::string, std::string>>& updates) {
  json::Value obj = json::Value::object();
  if (existing) {
    auto v = json::Parse(*existing);
    if (v && v->is_object()) obj = std::move(*v);
  }
  for (const auto& [k, v] : updates) obj[k] = v;
  // Decoded values re-encode with every number written as a float64.
  auto text = json::Write(obj, {.float64_numbers = true});
  return text ? *text : "{}";
}

base::Status Store::CompactSession(std::string_view id, std::string_view summary) {
  // The exclusive lock spans the lookup and both writes, since s points into the store's own data.
  std::unique_lock lock(mu_);
  Session* s = findLocked(id);
  if (!s) return Fail(ErrSessionNotFound);
  s->MetadataJSON = MergeMetadata(s->MetadataJSON, {{"compact_summary", std::string(summary)}});
  s->TimeUpdated = nowSeconds();
  return base::Ok();
}

// The fork gets its own id and keeps the parent's workspace, agent and version. Token counts and
// metadata are not carried over.
base::Result<Session> Store::ForkSession(std::string_view source_id, const std::string& source_dir,
                                         std::string dest_dir) {
  ASSIGN_OR_RETURN(Session * src, GetSession(source_id), "fork source");
  Session source;
  int children = 0;
  {
    std::shared_lock lock(mu_);
    source = *src;
    // Counts direct forks only, for the number in the title: with two present, "X" gives "X (fork
    // #3)".
    for (const auto& s : sessions_) {
      if (s->ParentID && *s->ParentID == source_id) ++children;
    }
  }
  Session fork{
      .ID = NewSessionID(),
      .ParentID = source.ID,
      .Workspace = source.Workspace,
      .Title = fmt::format("{} (fork #{})", source.Title, children + 1),
      .Agent = source.Agent,
      .Version = source.Version,
  };
  // The slug is built from the new id and title, so it can only be set once both are in place.
  fork.Slug = SlugFromTitle(fork.ID, fork.Title);
  RETURN_IF_ERROR(CreateSession(fork));
  ASSIGN_OR_RETURN(Session * created, GetSession(fork.ID));
  Session result = *created;
  if (!source_dir.empty()) {
    // An empty dest_dir selects the store's own folder for the new session. A source_dir that is
    // not a folder is skipped, and the fork still succeeds.
    if (dest_dir.empty()) dest_dir = Dir(result.ID);
    std::error_code ec;
    if (fs::is_directory(source_dir, ec)) {
      auto copied = CopyDir(source_dir, dest_dir);
      // A failed copy takes back both the new session and the partly filled folder. The results of
      // that cleanup are ignored so that the caller gets the copy error.
      if (!copied) {
        (void)DeleteSession(result.ID);
        fs::remove_all(dest_dir, ec);
        return Fail(base::Wrap(copied.error(), "copy session data"));
      }
    }
  }
  return result;
}

}  // namespace kestrova::sessions
