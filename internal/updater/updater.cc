/*
 * Finds a newer release in a JSON index, downloads its package and installs it in a folder of its
 * own version. CheckForUpdate turns the index into an UpdateInfo, and DownloadAndInstall passes
 * that to Download, which compares the SHA-256 before the file gets its final name. The link or
 * copy in BinDir is touched only once the executable is in its version folder, so a failed
 * download leaves the user's current program in place. The Updater methods are const and keep
 * nothing between calls; what carries over is on disk.
 */
#include "internal/updater/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/wrapscripts/wrapscripts.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/base/semver.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/http_client.h"
#include "lib/platform/system.h"

namespace kestrova::updater {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
namespace fs = std::filesystem;

namespace {

// Adds the prefix but checks nothing: "1.2.0" becomes "v1.2.0" and "v1.2.0" stays. An empty string
// stays empty rather than turning into a bare "v".
std::string NormalizeVersion(std::string_view v) {
  if (v.empty() || v.starts_with('v')) return std::string(v);
  return "v" + std::string(v);
}

// Built on first use and never deleted, so the reference stays valid even while the process is
// exiting.
const lib::net::Client& StandardClient() {
  static const lib::net::Client* c = new lib::net::Client();
  return *c;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// Folder of a download in progress; never a version name.
constexpr char kStagingPrefix[] = ".staging-";

struct IndexAsset {
  std::string sha256;
  int64_t size = 0;
};

// Maps a version to its assets by file name. Keys keep the spelling of the index, and
// CheckForUpdate looks up `latest` verbatim, so "v1.0.0" would not find an entry named "1.0.0".
struct ReleaseIndex {
  std::string latest;
  std::map<std::string, std::map<std::string, IndexAsset>> versions;
};

// A missing or null field keeps its default, and CheckForUpdate decides which gaps matter. A value
// of the wrong type makes get() throw, which the catch below turns into an error result.
Result<ReleaseIndex> DecodeIndex(const std::string& body) {
  ASSIGN_OR_RETURN(lib::json::Value v, lib::json::Parse(body));
  ReleaseIndex index;
  try {
    if (!v.is_object())
      return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into release index");
    if (auto it = v.find("latest"); it != v.end() && !it->is_null())
      index.latest = it->get<std::string>();
    if (auto vs = v.find("versions"); vs != v.end() && !vs->is_null()) {
      for (auto ver = vs->begin(); ver != vs->end(); ++ver) {
        // The version is entered before its assets are looked at, so one without assets is later
        // reported as lacking the asset, not as a missing version.
        auto& assets = index.versions[ver.key()];
        if (ver->is_null()) continue;
        auto as = ver->find("assets");
        if (as == ver->end() || as->is_null()) continue;
        for (auto a = as->begin(); a != as->end(); ++a) {
          IndexAsset asset;
          if (auto s = a->find("sha256"); s != a->end() && !s->is_null())
            asset.sha256 = s->get<std::string>();
          if (auto s = a->find("size"); s != a->end() && !s->is_null())
            asset.size = s->get<int64_t>();
          assets[a.key()] = asset;
        }
      }
    }
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return index;
}

// Writes straight into `target`, so a failure can leave a partial file there; InstallCopy removes
// it.
Status CopyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::Wrap(fsutil::PathError("open", source, errno), "open " + source));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    Error e = Error::Wrap(fsutil::PathError("open", target, errno), "create " + target);
    ::close(in);
    return Fail(e);
  }
  char buf[65536];
  Status st = Ok();
  while (st) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      st = Fail(Error::Wrap(fsutil::PathError("read", source, errno), "copy to " + target));
    if (n <= 0) break;
    // A write may take fewer bytes than offered. If 65536 were read and 40000 written, the next
    // round offers the remaining 25536 from offset 40000.
    for (ssize_t off = 0; st && off < n;) {
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        st = Fail(Error::Wrap(fsutil::PathError("write", target, errno), "copy to " + target));
      else
        off += w;
    }
  }
  ::close(in);
  // close can report a delayed write error, so it counts as a failed copy, but only when no
  // earlier error is already held in `st`.
  if (::close(out) != 0 && st)
    st = Fail(Error::Wrap(fsutil::PathError("close", target, errno), "copy to " + target));
  return st;
}

// Moves the old target aside instead of overwriting it: a running program keeps its file, and the
// copy never writes through an old link. Leftovers of earlier runs are cleared first, as deleting
// one may have failed then.
Status InstallCopy(const std::string& source, const std::string& target) {
  const fs::path dir = fs::path(target).parent_path();
  const std::string prefix = BaseName(target) + ".old-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ec);
  }
  std::string aside;
  struct stat st;
  // lstat looks at the name itself, so a dangling link also counts as present and is the thing
  // moved aside.
  if (::lstat(target.c_str(), &st) == 0) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The time stamp keeps the name apart from leftovers that could not be deleted, and staying in
    // the same folder keeps the rename within one file system.
    aside = fmt::format("{}.old-{}", target, now);
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      return Fail(
          Error::Wrap(Error(fmt::format("rename {} {}: {}", target, aside, strerror(errno))),
                      "move aside " + target));
    }
  }
  Status copied = CopyFile(source, target);
  // Removes the partial copy first, which matters when there was no old target to rename back over
  // it.
  if (!copied) {
    ::unlink(target.c_str());
    if (!aside.empty()) ::rename(aside.c_str(), target.c_str());
    return copied;
  }
  if (!aside.empty()) ::unlink(aside.c_str());
  return Ok();
}

}  // namespace

// Only the exact text "dev" returns early, before the candidate is looked at, so even "garbage"
// passes then. CheckForUpdate therefore validates the name afterwards through VersionDir.
bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  if (current == "dev") return true;
  return lib::base::CompareSemver(NormalizeVersion(candidate), NormalizeVersion(current)) > 0;
}

std::string ReleaseServiceURL() {
#ifdef KESTROVA_TEST_SEAMS
  // Read only in builds that define the macro; an empty variable counts as unset.
  if (std::string u = lib::platform::Getenv("KESTROVA_TEST_PLATFORM_RELEASES_URL"); !u.empty())
    return u;
#endif
  return "https://releases.kestrova.ai";
}

std::string Updater::ExecutableName() const {
  return lib::platform::SystemName() == "windows" ? BinaryName + ".exe" : BinaryName;
}

// Yields for example "kestrova-1.0.0-" followed by system and architecture. `version` must be
// spelled as in the index, since the result is both a key there and part of the URL. A set
// AssetSuffix replaces the Windows ".exe" instead of being added to it.
std::string Updater::AssetName(std::string_view version) const {
  const std::string os = lib::platform::SystemName();
  std::string suffix = AssetSuffix;
  if (suffix.empty() && os == "windows") suffix = ".exe";
  return fmt::format("{}-{}-{}-{}{}", BinaryName, version, os, lib::platform::ArchName(), suffix);
}

Result<std::string> Updater::VersionDir(std::string_view version) const {
  // Only a semantic version names a folder: the index cannot reach outside
  // the versions folder, and the latest link can always select the install.
  std::string name = NormalizeVersion(version);
  // "../../evil" becomes "v../../evil", which is no semantic version, so it fails before being
  // joined to a path.
  if (!lib::base::IsValidSemver(name)) {
    return Fail(
        fmt::format("release version {} is not a semantic version", lib::base::Quote(version)));
  }
  return (fs::path(VersionsDir) / BinaryName / name).string();
}

Result<std::optional<UpdateInfo>> Updater::CheckForUpdate(const Context& ctx) const {
  const lib::net::Client& client = HTTPClient ? *HTTPClient : StandardClient();
  ASSIGN_OR_RETURN(lib::net::Response res, client.Do(ctx, {.url = BaseURL + "/index.json"}),
                   "fetch release index");
  if (res.status != 200) return Fail(fmt::format("fetch release index: HTTP {}", res.status));
  ASSIGN_OR_RETURN(ReleaseIndex index, DecodeIndex(res.body), "decode release index");
  if (index.latest.empty()) return Fail("release index has no latest version");
  if (!IsNewerVersion(index.latest, CurrentVersion)) return std::optional<UpdateInfo>();
  // Only the check is wanted here, the path is dropped. It has to come before the URL is built
  // because a "dev" program accepts any candidate as newer.
  RETURN_IF_ERROR(VersionDir(index.latest));
  auto version = index.versions.find(index.latest);
  if (version == index.versions.end()) {
    return Fail(fmt::format("release index missing version entry for latest {}",
                            lib::base::Quote(index.latest)));
  }
  const std::string asset = AssetName(index.latest);
  auto entry = version->second.find(asset);
  if (entry == version->second.end()) {
    return Fail(
        fmt::format("no asset {} found for version {}", lib::base::Quote(asset), index.latest));
  }
  // An absent, null or empty digest all arrive here as an empty string.
  if (entry->second.sha256.empty()) {
    return Fail(fmt::format(
        "release index entry for {} has no sha256 — refusing to update without an integrity "
        "checksum",
        lib::base::Quote(asset)));
  }
  return std::optional<UpdateInfo>(UpdateInfo{index.latest,
                                              fmt::format("{}/{}/{}", BaseURL, index.latest, asset),
                                              entry->second.sha256, entry->second.size});
}

Status Updater::Download(const Context& ctx, const UpdateInfo& info,
                         const std::string& destination) const {
  const lib::net::Client& client = HTTPClient ? *HTTPClient : StandardClient();
  const std::string base = BaseName(destination);
  // Sharing the folder of `destination` lets the final rename replace it in one step.
  const std::string tmp = destination + ".download-" + fsutil::RandomSuffix();
  int fd = -1;
  lib::crypto::Hasher hasher(lib::crypto::HashAlgorithm::kSha256);
  // The callbacks can only return a bool, so the reason for stopping travels out through this
  // variable.
  std::optional<Error> failure;
  auto on_head = [&](const lib::net::Response& head) {
    // Leaves `fd` at -1 and `failure` unset; the status check after the stream then reports the
    // HTTP code.
    if (head.status != 200) return false;
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the file from being
    // executable until its digest has matched.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = Error::Wrap(fsutil::PathError("open", tmp, errno), "create " + base);
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // Hashes the whole chunk once, before the loop shortens it; inside the loop, a short write
    // would have its tail hashed twice.
    hasher.Update(chunk);
    while (!chunk.empty()) {
      ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = Error::Wrap(fsutil::PathError("write", tmp, errno), "write " + base);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  };
  auto res = client.Stream(ctx, {.url = info.DownloadURL}, on_head, on_chunk);
  // The error argument is built before this runs, so errno is read before close and unlink can
  // change it. Unlinking a file that was never created does no harm.
  auto discard = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (!res) {
    // An open descriptor means the body had begun, which selects the "write" wording over
    // "download".
    if (fd >= 0) return discard(Error::Wrap(res.error(), "write " + base));
    return discard(Error::Wrap(res.error(), "download"));
  }
  // Must precede the steps below: when creating the file fails the status is still 200, so the
  // status check alone would let it through.
  if (failure) return discard(*failure);
  if (res->status != 200) return discard(Error(fmt::format("download: HTTP {}", res->status)));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return discard(Error::Wrap(fsutil::PathError("close", tmp, errno), "write " + base));
  }
  fd = -1;
  const std::string actual = lib::base::HexEncode(hasher.Finish());
  // `actual` is lower case, so lowering the index value accepts either case. The message keeps the
  // index's own spelling.
  if (Lower(info.SHA256) != actual) {
    return discard(Error(fmt::format("checksum mismatch for {}: index says {}, downloaded {}",
                                     BinaryName, info.SHA256, actual)));
  }
  if (::chmod(tmp.c_str(), 0755) != 0)
    return discard(Error::Wrap(fsutil::PathError("chmod", tmp, errno), "chmod"));
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return discard(Error(fmt::format("rename {} {}: {}", tmp, destination, strerror(errno))));
  }
  return Ok();
}

// Works from the inside out: version folder, then the entry in BinDir, then the latest link and
// scripts. Each step points at what the one before it made.
Status Updater::DownloadAndInstall(const Context& ctx, const UpdateInfo& info) const {
  ASSIGN_OR_RETURN(std::string version_dir, VersionDir(info.LatestVersion));
  const fs::path program_dir = fs::path(version_dir).parent_path();
  RETURN_IF_ERROR(fsutil::MkdirAll(program_dir.string(), 0755), "create version dir");
  const std::string exe = (fs::path(version_dir) / ExecutableName()).string();
  // An existing folder already counts as an install, so only the executable is replaced, by the
  // rename at the end of Download.
  if (fs::is_directory(version_dir)) {
    RETURN_IF_ERROR(Download(ctx, info, exe));
  } else {
    // Any version folder counts as an install for the latest link, so a new
    // one appears only once it holds the verified executable: the download
    // goes into a staging folder whose name is no version, renamed at the end.
    std::error_code ec;
    // Relies on one update at a time: the prefix alone does not tell an abandoned staging folder
    // from one in use.
    for (fs::directory_iterator it(program_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStagingPrefix)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);  // left by an interrupted update
      }
    }
    const fs::path staging = program_dir / (kStagingPrefix + fsutil::RandomSuffix());
    if (::mkdir(staging.c_str(), 0755) != 0) {
      return Fail(
          Error::Wrap(fsutil::PathError("mkdir", staging.string(), errno), "create version dir"));
    }
    auto discard = [&](Error e) -> Status {
      std::error_code rm;
      fs::remove_all(staging, rm);
      return Fail(std::move(e));
    };
    if (auto st = Download(ctx, info, (staging / ExecutableName()).string()); !st)
      return discard(st.error());
    if (::rename(staging.c_str(), version_dir.c_str()) != 0) {
      return discard(Error::Wrap(
          Error(fmt::format("rename {} {}: {}", staging.string(), version_dir, strerror(errno))),
          "create version dir"));
    }
  }
  if (::chmod(exe.c_str(), 0755) != 0)
    return Fail(Error::Wrap(fsutil::PathError("chmod", exe, errno), "chmod"));
  RETURN_IF_ERROR(fsutil::MkdirAll(BinDir, 0755), "create bin dir");
  const std::string link = (fs::path(BinDir) / ExecutableName()).string();
  if (CopyInstall) {
    RETURN_IF_ERROR(InstallCopy(exe, link));
  } else {
    std::error_code ec;
    // A correct link is left alone. A missing link or a regular file makes read_symlink fail and
    // takes the same path as a wrong link; the old name is removed first because symlink does not
    // replace an existing one.
    if (fs::read_symlink(link, ec) != fs::path(exe) || ec) {
      fs::remove(link, ec);
      if (::symlink(exe.c_str(), link.c_str()) != 0) {
        return Fail(fmt::format("symlink {} {}: {}", exe, link, strerror(errno)));
      }
    }
  }
  if (ScriptsDir.empty()) return Ok();
  // Comes after the install so that the new version folder can be selected, and its result is what
  // the scripts are written with.
  ASSIGN_OR_RETURN(std::string latest, wrapscripts::EnsureLatestSymlink(VersionsDir, BinaryName),
                   "update latest symlink");
  RETURN_IF_ERROR(wrapscripts::EnsureWrapScripts(ScriptsDir, latest), "write wrap scripts");
  return Ok();
}

}  // namespace kestrova::updater
