/*
 * Closes the state folders to other users and clears out temporary files left in them.
 * TidyStateDir walks the folders, tightens each one, unlinks debris tied to the key file or to a
 * retired key, and then removes temporaries that are merely stale. TidyOnce runs that pass without
 * a retired key, once until ResetTidyOnce, and logs the folders it had to tighten.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/fsutil/fsutil.h"
#include "internal/secureenc/internal.h"
#include "internal/secureenc/secureenc.h"
#include "lib/base/log.h"

namespace kestrova::secureenc {
namespace {

namespace fs = std::filesystem;

// The folders that hold our stores and their temporary names.
std::vector<std::string> StateFolders() {
  const fs::path dir = internal::ConfigDir();
  std::vector<std::string> out = {dir.string(), (dir / "credentials").string(),
                                  (dir / "memory").string(), (dir / "cache").string()};
  std::error_code ec;
  // A missing cache folder or a read error ends the walk and keeps the folders found so far.
  for (fs::directory_iterator it(dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    // is_directory follows links, so without the second test a link in the cache would bring its
    // target folder into the tidying.
    if (it->is_directory(dec) && !it->is_symlink(dec)) out.push_back(it->path().string());
  }
  return out;
}

// Our temporary files in `dir` that must go whatever their age.
std::vector<std::string> DebrisOfRetiredKey(const std::string& dir, const struct stat* key_file,
                                            std::optional<std::string_view> retired) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!fsutil::IsOwnTemporaryName(name)) continue;
    const std::string path = it->path().string();
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the regular-file test and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Still a link of ".key": its creator published and died before the
    // unlink. A live creator would remove it itself a moment later.
    if (name.starts_with(".key.tmp-") && key_file != nullptr && st.st_dev == key_file->st_dev &&
        st.st_ino == key_file->st_ino) {
      // Device and inode match, so this is a second name of the key file; unlinking it leaves the
      // key under its own name.
      out.push_back(path);
      continue;
    }
    if (!retired) continue;
    auto data = fsutil::ReadRegularFile(path, internal::kMaxStoreSize);
    if (!data) continue;
    // Two ways to belong to the retired key: the file holds the key itself, or its contents open
    // with it.
    if (*data == *retired || Open(*retired, *data)) out.push_back(path);
  }
  return out;
}

struct TidyState {
  std::mutex mu;
  bool done = false;
};

// Allocated once and not destroyed, so the mutex stays usable while the process exits.
TidyState& Tidy() {
  static TidyState* t = new TidyState();
  return *t;
}

}  // namespace

TidyResult TidyStateDir(std::optional<std::string_view> retired_key) {
  TidyResult r;
  const std::string key_path = LocalKeyFilePath();
  struct stat key_st;
  // A missing key file, or one that is a link, turns off the inode comparison.
  const bool have_key = ::lstat(key_path.c_str(), &key_st) == 0 && S_ISREG(key_st.st_mode);
  for (const std::string& dir : StateFolders()) {
    if (auto t = fsutil::TightenPrivateDir(dir); t && *t) {
      r.Tightened.push_back({.path = dir, .old_mode = static_cast<unsigned>(**t)});
    }
    for (const std::string& p :
         DebrisOfRetiredKey(dir, have_key ? &key_st : nullptr, retired_key)) {
      if (::unlink(p.c_str()) == 0) r.Removed.push_back(p);
    }
    // Comes after the unlinks above, so a file removed there is not listed twice.
    for (std::string& p : fsutil::RemoveStaleTemporaries(dir)) r.Removed.push_back(std::move(p));
  }
  return r;
}

namespace internal {

void TidyOnce() {
  TidyState& t = Tidy();
  std::lock_guard lock(t.mu);
  if (t.done) return;
  // Set before the work, so a pass that fails is not repeated. The lock is held throughout: a
  // concurrent caller waits for the pass to finish, and nothing called from here may enter
  // TidyOnce again.
  t.done = true;
  for (const TightenedFolder& f : TidyStateDir().Tightened) {
    lib::base::LogTagf("[state]", "{} was open to other users (mode {:04o}); set it to 0700",
                       f.path, f.old_mode);
  }
}

void ResetTidyOnce() {
  TidyState& t = Tidy();
  std::lock_guard lock(t.mu);
  t.done = false;
}

}  // namespace internal
}  // namespace kestrova::secureenc
