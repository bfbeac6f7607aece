// Finding and checking the installed Codex Desktop application.
#include "cli/codexdesktop/install.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "lib/base/utf8.h"
#include "lib/platform/paths.h"

namespace kestrova::cli::codexdesktop {
namespace {

using lib::base::Fail;
using lib::base::Result;
namespace platform = ::kestrova::lib::platform;

// An application's Info.plist is a few kilobytes.
constexpr size_t kMaxPlistBytes = 1 << 20;

// Returns a copy of one string from the top level of the property list. A missing key and a value
// of another type fail with different messages.
Result<std::string> ReadPlistValue(const std::string& path, std::string_view key) {
  ASSIGN_OR_RETURN(std::string bytes, fsutil::ReadRegularFile(path, kMaxPlistBytes));
  plist_t root = nullptr;
  // `root` starts as null, so input that yields no tree is caught by the null test below.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // Frees the tree on each return below; a unique_ptr holding null does not call its deleter.
  // `node` and `v` point into this tree and must not outlive the guard.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    return Fail(fmt::format("{}: not a property list dictionary", path));
  }
  // A string_view need not end in a zero byte, so the key is copied into a string for the C call.
  plist_t node = plist_dict_get_item(root, std::string(key).c_str());
  if (!node) return Fail(fmt::format("{}: {} does not exist", path, key));
  if (plist_get_node_type(node) != PLIST_STRING) {
    return Fail(fmt::format("{}: {} is not a string", path, key));
  }
  uint64_t len = 0;
  const char* v = plist_get_string_ptr(node, &len);
  // Copied while the guard still holds the tree. " 26.1\n" comes back as "26.1".
  return std::string(lib::base::TrimSpace(std::string_view(v ? v : "", v ? len : 0)));
}

// Drops the reason for a failure: an unreadable list, a missing key and a blank value all give "".
std::string PlistValueOrEmpty(const std::string& plist, std::string_view key) {
  auto v = CodexDesktopPlistValueSeam().Get()(plist, key);
  return v ? *v : "";
}

}  // namespace

bool CodexDesktopIsInstalled() {
  struct stat st;
  return ::stat(platform::ChatGPTAppExecutable().c_str(), &st) == 0;
}

Result<CodexDesktopCLILocations> DefaultCodexDesktopCLILocations() {
  return CodexDesktopCLILocations{
      .candidates = {platform::ChatGPTAppCodexCLI(), platform::ChatGPTAppCodexCLILegacy()},
      .app = platform::ChatGPTApp()};
}

std::string InstalledCodexDesktopAppVersion() {
  const std::string plist = platform::ChatGPTAppInfoPlist();
  std::string short_version = PlistValueOrEmpty(plist, "CFBundleShortVersionString");
  if (short_version.empty()) return "";
  std::string build = PlistValueOrEmpty(plist, "CFBundleVersion");
  if (build.empty()) return short_version;
  return fmt::format("{} (build {})", short_version, build);
}

// The executable is checked first so that a missing application gets its own message; the CLI is
// resolved only once the identifier matches.
Result<ResolvedCodexDesktopCLI> ValidateCodexDesktopInstall(const std::string& plist) {
  struct stat st;
  if (::stat(platform::ChatGPTAppExecutable().c_str(), &st) != 0) {
    return Fail("Codex Desktop is not installed at /Applications/ChatGPT.app");
  }
  auto id = CodexDesktopPlistValueSeam().Get()(plist, "CFBundleIdentifier");
  if (!id || *id != kCodexDesktopBundleID) {
    return Fail(fmt::format(
        "Codex Desktop private adapter contract mismatch for CFBundleIdentifier (expected {})",
        kCodexDesktopBundleID));
  }
  return ResolveCodexDesktopCLI();
}

// symlink does not replace an existing name: a "codex" already in `proxy_dir` makes this fail with
// EEXIST. Only an interrupted call is repeated.
Result<std::string> LinkCodexDesktopProxy(const std::string& executable,
                                          const std::string& proxy_dir) {
  const std::string link = proxy_dir + "/codex";
  int rc;
  do {
    rc = ::symlink(executable.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(fmt::format("create managed Codex Desktop CLI proxy: symlink {} {}: {}", executable,
                            link, std::strerror(errno)));
  }
  return link;
}

lib::base::Replaceable<std::function<Result<CodexDesktopCLILocations>()>>&
InstalledCodexDesktopCLILocationsSeam() {
  // Allocated once on first use and never deleted, so the seam stays usable while other static
  // objects are being destroyed.
  static auto* seam = new lib::base::Replaceable<std::function<Result<CodexDesktopCLILocations>()>>(
      DefaultCodexDesktopCLILocations);
  return *seam;
}

lib::base::Replaceable<
    std::function<Result<std::string>(const std::string& plist, std::string_view key)>>&
CodexDesktopPlistValueSeam() {
  static auto* seam = new lib::base::Replaceable<
      std::function<Result<std::string>(const std::string&, std::string_view)>>(ReadPlistValue);
  return *seam;
}

}  // namespace kestrova::cli::codexdesktop
