// Finding and proving the installed Kilo Desktop.
#include "cli/kilo/desktop_install.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/desktopcommon/asar.h"
#include "cli/codexdesktop/install.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/json.h"
#include "lib/platform/paths.h"
#include "lib/platform/system.h"
#include "lib/proc/procfs.h"

namespace kestrova::cli::kilo {

using codexdesktop::CodexDesktopPlistValueSeam;
using desktopcommon::ReadAsarFile;

using lib::base::Error;
using lib::base::Fail;
using lib::base::Ok;
using lib::base::Result;
using lib::base::Status;
namespace fs = std::filesystem;

#if defined(__aarch64__)
const char kBuildArch[] = "arm64";
#else
// Any processor other than aarch64 gets this name. Both spellings must stay among those
// kiloDesktopBundledTarget accepts, or resolving with kBuildArch fails.
const char kBuildArch[] = "amd64";
#endif

namespace {

constexpr uint64_t kMaxPackageJSON = 1048576;

// Asks the seam on each call, so a swapped platform name takes effect at once. Any answer but
// "linux" selects the macOS layout.
bool onLinux() { return KiloDesktopPlatformSeam().Get()() == "linux"; }

bool regularFile(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the path itself answers false, as does a
  // missing or unreadable one.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The program, links followed, is a regular file someone may execute.
Status checkBundledKilo(const std::string& path) {
  struct stat st;
  // A failed stat, such as for a dangling link, ends in the same error as a folder or a file
  // without any execute bit.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    return Ok();
  }
  return Fail(fmt::format("Kilo Desktop's bundled kilo is missing or not executable at {}", path));
}

// Each process's command line, arguments joined by blanks, as ps prints
// "command=".
Result<std::string> commandsFromProc() {
  lib::proc::ProcReader procs;
  ASSIGN_OR_RETURN(std::vector<lib::proc::ProcStat> all, procs.List());
  std::string out;
  for (const lib::proc::ProcStat& st : all) {
    auto argv = procs.Cmdline(st.pid);
    // A process may end between List and Cmdline, and some have no arguments; these are left out
    // so that one of them does not fail the whole listing.
    if (!argv || argv->empty()) continue;
    std::string line;
    for (const std::string& a : *argv) line += (line.empty() ? "" : " ") + a;
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string kiloDesktopResourcesRel() { return onLinux() ? "resources" : "Contents/Resources"; }
std::string kiloDesktopExecutableRel() {
  return onLinux() ? "kilo-desktop" : "Contents/MacOS/Kilo";
}
std::string kiloDesktopQuitHint() { return onLinux() ? "Ctrl+Q" : "Cmd-Q"; }

// Maps the build's processor name to the folder name used inside the application: "amd64" becomes
// "linux-x64-baseline" on Linux but "darwin-x64" on macOS. Other names are an error, not a
// fallback.
Result<std::string> kiloDesktopBundledTarget(std::string_view arch) {
  const bool on_linux = onLinux();
  if (arch == "arm64") return std::string(on_linux ? "linux-arm64" : "darwin-arm64");
  if (arch == "amd64") return std::string(on_linux ? "linux-x64-baseline" : "darwin-x64");
  return Fail(fmt::format("Kilo Desktop has no bundled sidecar for architecture {}",
                          lib::base::Quote(arch)));
}

Result<std::string> kiloDesktopBinaryPath(const std::string& folder, std::string_view arch) {
  ASSIGN_OR_RETURN(std::string target, kiloDesktopBundledTarget(arch));
  // On Linux with "arm64", folder "/opt/k" gives "/opt/k/resources/kilo/linux-arm64/bin/kilo". The
  // path is only composed here; checkBundledKilo is what looks at the disk.
  return (fs::path(folder) / kiloDesktopResourcesRel() / "kilo" / target / "bin" / "kilo").string();
}

Result<KiloDesktopInstall> resolveKiloDesktopInstall(const std::string& folder,
                                                     std::string_view arch) {
  if (onLinux()) return resolveLinuxKiloDesktopInstall(folder, arch);
  const std::string plist = (fs::path(folder) / "Contents" / "Info.plist").string();
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not
  // installed.
  if (!fs::exists(plist, ec)) {
    return Fail(fmt::format("Kilo Desktop is not installed at {}", folder));
  }
  Result<std::string> id = KiloDesktopBundleIDSeam().Get()(plist);
  // A reader failure and a different identifier give the same mismatch error, so the reader's own
  // cause is not passed on. The test of !id must come first, since *id needs a value.
  if (!id || *id != kKiloDesktopBundleID) {
    return Fail(fmt::format("Kilo Desktop bundle mismatch for CFBundleIdentifier (expected {})",
                            kKiloDesktopBundleID));
  }
  ASSIGN_OR_RETURN(std::string kilo, kiloDesktopBinaryPath(folder, arch));
  RETURN_IF_ERROR(checkBundledKilo(kilo));
  // On macOS this is the path kiloDesktopExecutableRel describes. Change both together, or
  // kiloDesktopRunningIn will look for a different program from the one returned here.
  return KiloDesktopInstall{.app = folder + "/Contents/MacOS/Kilo", .kilo = kilo};
}

Result<KiloDesktopInstall> resolveLinuxKiloDesktopInstall(const std::string& folder,
                                                          std::string_view arch) {
  const std::string app = folder + "/kilo-desktop";
  // The executable must be a regular file in its own right, not a link, whereas the bundled kilo
  // may be reached through one.
  if (!regularFile(app)) {
    return Fail(fmt::format("Kilo Desktop is not installed at {}; install the kilo-desktop package",
                            folder));
  }
  ASSIGN_OR_RETURN(std::string kilo, kiloDesktopBinaryPath(folder, arch));
  RETURN_IF_ERROR(checkBundledKilo(kilo));
  const std::string asar = (fs::path(folder) / "resources" / "app.asar").string();
  // The package check comes before the archive is opened. The seam's default always fails, so the
  // identity check below is reached only with a replacement in place.
  RETURN_IF_ERROR(KiloDesktopDistributionCheckSeam().Get()(app, asar, kilo));
  RETURN_IF_ERROR(checkKiloDesktopAsarIdentity(asar));
  return KiloDesktopInstall{.app = app, .kilo = kilo};
}

Status checkKiloDesktopAsarIdentity(const std::string& asar) {
  ASSIGN_OR_RETURN(std::string text, ReadAsarFile(asar, "package.json", kMaxPackageJSON),
                   "inspect Kilo Desktop");
  ASSIGN_OR_RETURN(lib::json::Value pkg, lib::json::Parse(text),
                   "inspect Kilo Desktop: parse package.json");
  // Stays empty when "name" is absent or null, which then fails the comparison below as a wrong
  // package. A name of another type, such as a number, is reported as a parse error instead.
  std::string name;
  if (pkg.is_object()) {
    auto it = pkg.find("name");
    if (it != pkg.end() && it->is_string()) name = it->get<std::string>();
    if (it != pkg.end() && !it->is_string() && !it->is_null()) {
      return Fail(
          Error::Wrap(Error("name is not a string"), "inspect Kilo Desktop: parse package.json"));
    }
  } else {
    return Fail(
        Error::Wrap(Error("not a JSON object"), "inspect Kilo Desktop: parse package.json"));
  }
  if (name == kKiloDesktopPackageName) return Ok();
  // Goes up two levels, from "/opt/k/resources/app.asar" to "/opt/k", to name the install folder
  // in the message; this relies on the archive lying directly in the resources folder.
  const std::string folder = fs::path(asar).parent_path().parent_path().string();
  return Fail(fmt::format("Kilo Desktop at {} is {}, not {}", folder, lib::base::Quote(name),
                          kKiloDesktopPackageName));
}

Result<std::vector<std::string>> kiloDesktopPersistentUserDataArgs() {
  if (!onLinux()) return std::vector<std::string>{};
  std::string base = lib::platform::Getenv("XDG_CONFIG_HOME");
  // An unset or relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder. The
  // home folder is looked up only then, so its failure does not matter when the variable holds an
  // absolute path.
  if (base.empty() || base.front() != '/') {
    ASSIGN_OR_RETURN(std::string home, lib::platform::Home(),
                     "locate the Kilo Desktop data folder");
    base = (fs::path(home) / ".config").string();
  }
  // With home "/home/u" and no variable set, this is "--user-data-dir=/home/u/.config/Kilo
  // Desktop". It is one element of the vector, so the blank in it needs no quoting.
  return std::vector<std::string>{"--user-data-dir=" + (fs::path(base) / "Kilo Desktop").string()};
}

bool kiloDesktopRunningIn(std::string_view listing) {
  // Built from the seams on each call, so the folder and the layout follow whatever is installed
  // in them at that moment.
  const std::string prefix = KiloDesktopInstallDirSeam().Get()() + "/" + kiloDesktopExecutableRel();
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = lib::base::TrimSpace(listing.substr(0, nl));
    if (line.starts_with(prefix)) return true;
    // A last line without a newline has nl equal to npos: substr above took all that was left, and
    // the empty view set here ends the loop.
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
  }
  return false;
}

Result<bool> kiloDesktopRunning() {
  // A listing that fails is returned as an error and not as "not running", so callers have to
  // check the result before reading the bool.
  ASSIGN_OR_RETURN(std::string listing, KiloDesktopCommandListSeam().Get()(),
                   "inspect Kilo Desktop processes");
  return kiloDesktopRunningIn(listing);
}

lib::base::Replaceable<std::function<std::string()>>& KiloDesktopPlatformSeam() {
  // Made once on first use and never deleted, so the reference stays valid even during static
  // destruction. The other seams below are built the same way.
  static auto* seam = new lib::base::Replaceable<std::function<std::string()>>(
      [] { return std::string("darwin"); });
  return *seam;
}

lib::base::Replaceable<std::function<std::string()>>& KiloDesktopInstallDirSeam() {
  static auto* seam = new lib::base::Replaceable<std::function<std::string()>>(
      [] { return lib::platform::KiloApp(); });
  return *seam;
}

lib::base::Replaceable<std::function<Result<std::string>(const std::string&)>>&
KiloDesktopBundleIDSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>(const std::string&)>>(
          [](const std::string& plist) {
            // Fetches the other seam inside the lambda, at call time, so replacing
            // CodexDesktopPlistValueSeam also changes what this default reads.
            return CodexDesktopPlistValueSeam().Get()(plist, "CFBundleIdentifier");
          });
  return *seam;
}

lib::base::Replaceable<
    std::function<Status(const std::string&, const std::string&, const std::string&)>>&
KiloDesktopDistributionCheckSeam() {
  static auto* seam = new lib::base::Replaceable<
      std::function<Status(const std::string&, const std::string&, const std::string&)>>(
      [](const std::string&, const std::string&, const std::string&) -> Status {
        return Fail("the kilo-desktop package is a Linux install");
      });
  return *seam;
}

lib::base::Replaceable<std::function<Result<std::string>()>>& KiloDesktopCommandListSeam() {
  static auto* seam =
      new lib::base::Replaceable<std::function<Result<std::string>()>>(commandsFromProc);
  return *seam;
}

}  // namespace kestrova::cli::kilo
