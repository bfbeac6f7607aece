// `update` and `update-gui`: a standalone install kept current from the
// release download service.
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/internal.h"
#include "cli/maintenance.h"
#include "internal/config/config.h"
#include "internal/managedprefs/managedprefs.h"
#include "internal/updater/updater.h"
#include "lib/platform/system.h"

namespace kestrova::cli {

namespace fs = std::filesystem;
using lib::base::Fail;
using lib::base::Ok;
using lib::cmdline::Args;
using lib::cmdline::CommandSpec;

namespace {

// Shared by both commands through refuseManaged, so a managed machine gets the same answer from
// each.
constexpr char kManagedRefusal[] =
    "updates are managed by your organization's MDM; run `kestrova doctor` to see the managed "
    "configuration";

// The two products have separate trees under one release service, and the address is asked for on
// every call rather than kept.
std::string cliReleaseBase() { return updater::ReleaseServiceURL() + "/kestrova-cli"; }
std::string guiReleaseBase() { return updater::ReleaseServiceURL() + "/kestrova-gui"; }

// argv[0] as the kernel recorded it.
std::string procInvocationName() {
  // The kernel separates the arguments with NUL bytes, so reading up to the first one gives
  // argv[0] whole, even with spaces in it.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  // Also covers a file that could not be opened, since the string is then still empty.
  return first.empty() ? "kestrova" : first;
}

// Answers "" when the link cannot be read, for example where there is no /proc; runningBundledCLI
// takes that as not bundled.
std::string procExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// Resolves links before it looks for the bundle folder, so a link elsewhere that points into an
// app's Contents/Helpers folder is recognised too.
bool runningBundledCLI() {
  std::string exe = executablePathSeam().Get()();
  if (exe.empty()) return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  // When the path cannot be resolved, the unresolved one is still tested instead of giving up.
  std::string path = ec ? exe : resolved.string();
  return path.find(".app/Contents/Helpers/") != std::string::npos;
}

// Reduces an invocation to the name of the binary: /opt/bin/Kestrova.EXE gives Kestrova. Only the
// comparison ignores case; the name itself keeps its own.
std::string selfBinaryName(const std::string& invocation) {
  std::string name = fs::path(invocation).filename().string();
  // Without this guard the unsigned subtraction below would wrap around for names shorter than
  // four characters.
  if (name.size() >= 4) {
    std::string ext = name.substr(name.size() - 4);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

// The folders a CLI update takes besides the versions folder: one for links, one for scripts.
struct Layout {
  std::string link_dir;
  std::string scripts_dir;
};

Layout cliSelfUpdateLayout(const std::string& home) {
  return {.link_dir = (fs::path(home) / ".local" / "bin").string(),
          .scripts_dir = config::DefaultScriptsDir()};
}

// The release folder a `kestrova-gui` link points into, or "" when the
// entry is missing, a folder or a plain file.
std::string installedGUIVersion(const std::string& link) {
  struct stat st;
  // lstat looks at the entry itself; stat would follow the link and make it look like the plain
  // file behind it.
  if (::lstat(link.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !S_ISLNK(st.st_mode)) return "";
  std::error_code ec;
  // Reads one step of the link and takes the name of the folder that holds the target: a link to
  // versions/v1.2.0/kestrova-gui gives v1.2.0. The target need not exist for this to work.
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return "";
  return target.parent_path().filename().string();
}

// Reads the managed preferences afresh on each call. Both commands run it first, before they touch
// the network or any folder, and it applies to a mere check as well.
Status refuseManaged() {
  if (managedPrefsSeam().Get()().UpdatesManaged) return Fail(kManagedRefusal);
  return Ok();
}

Result<std::string> homeDir() {
  ASSIGN_OR_RETURN(std::string home, lib::platform::Home(), "find home directory");
  return home;
}

// Check, and unless `check_only` install. Prints the "new version" line
// with `what`; answers the installed version, or "" when up to date or
// only checked.
Result<std::string> checkAndInstall(Command& cmd, const updater::Updater& u, bool check_only,
                                    const std::string& up_to_date, const std::string& what) {
  // Progress goes to the error stream, so standard output stays empty here.
  std::ostream& err = cmd.ErrOrStderr();
  ASSIGN_OR_RETURN(std::optional<updater::UpdateInfo> info, u.CheckForUpdate(cmd.GetContext()),
                   "check for update");
  // An empty optional means that the check worked and found nothing newer; a failed check has
  // already returned an error above.
  if (!info) {
    err << up_to_date << "\n";
    return std::string();
  }
  err << fmt::format("{}: {}\n", what, info->LatestVersion);
  // Returns before anything is downloaded. The empty string keeps the caller from printing its
  // "installed" line.
  if (check_only) return std::string();
  err << fmt::format("Downloading {}...\n", info->LatestVersion);
  RETURN_IF_ERROR(u.DownloadAndInstall(cmd.GetContext(), *info), "install update");
  return info->LatestVersion;
}

// Both refusals come before the first request, so a managed or bundled CLI is turned away even
// with --check. After that the work is left to checkAndInstall, and only a non-empty version is
// reported as an update.
Status runUpdate(Command& cmd, const std::string& build_version, bool check_only) {
  RETURN_IF_ERROR(refuseManaged());
  if (runningBundledCLI()) {
    return Fail(
        "this kestrova is the CLI bundled with Kestrova Tellan and updates with it: install the "
        "newer Kestrova package (" +
        guiReleaseBase() +
        "/latest/Kestrova.pkg), or ask IT if your Mac is managed. `kestrova update` would install "
        "a separate standalone CLI that shadows Tellan's");
  }
  // Uses the name the program was called by, not the resolved executable, so a start as
  // kestrova-devmode updates that binary and not plain kestrova.
  const std::string name = selfBinaryName(invocationNameSeam().Get()());
  ASSIGN_OR_RETURN(std::string home, homeDir());
  Layout layout = cliSelfUpdateLayout(home);
  updater::Updater u{.CurrentVersion = build_version,
                     .BinaryName = name,
                     .BaseURL = cliReleaseBase(),
                     .VersionsDir = config::DefaultVersionsDir(),
                     .BinDir = layout.link_dir,
                     .ScriptsDir = layout.scripts_dir};
  std::ostream& err = cmd.ErrOrStderr();
  err << fmt::format("Current version: {}\n", build_version) << "Checking for updates...\n";
  ASSIGN_OR_RETURN(std::string installed, checkAndInstall(cmd, u, check_only, "Already up to date.",
                                                          "New version available"));
  if (!installed.empty()) err << fmt::format("Updated {} to {}\n", name, installed);
  return Ok();
}

// Takes the installed version from the link, not from this program's build, since the GUI is
// released separately. It therefore runs the same way for a first install and for an upgrade.
Status runUpdateGUI(Command& cmd, bool check_only) {
  RETURN_IF_ERROR(refuseManaged());
  ASSIGN_OR_RETURN(std::string home, homeDir());
  const std::string link_dir = (fs::path(home) / ".local" / "bin").string();
  std::string current = installedGUIVersion((fs::path(link_dir) / "kestrova-gui").string());
  // Without a release link there is no version to read, so "dev" is both shown to the user and
  // given to the updater as the current version.
  if (current.empty()) current = "dev";
  // ScriptsDir is not set here, unlike in the CLI update, and keeps its default.
  updater::Updater u{.CurrentVersion = current,
                     .BinaryName = "kestrova-gui",
                     .BaseURL = guiReleaseBase(),
                     .VersionsDir = config::DefaultVersionsDir(),
                     .BinDir = link_dir};
  std::ostream& err = cmd.ErrOrStderr();
  err << fmt::format("Installed GUI version: {}\n", current) << "Checking for updates...\n";
  ASSIGN_OR_RETURN(std::string installed,
                   checkAndInstall(cmd, u, check_only, "kestrova-gui is already up to date.",
                                   "New GUI version available"));
  if (!installed.empty()) {
    err << fmt::format("Installed kestrova-gui {}\n", installed)
        << "Run `kestrova-gui` to start the menu-bar app.\n";
  }
  return Ok();
}

}  // namespace

// Returns the host without scheme, port or path, and "" for any URL that curl cannot parse or that
// has no host. Callers get no error, only the empty string.
std::string urlHostname(std::string_view url) {
  // The owner frees the handle on every return path below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return "";
  // curl needs a NUL-terminated string, which a string_view does not promise.
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string out(host);
  // The host was allocated by curl and has to be released by curl's own function, after the copy
  // is made.
  curl_free(host);
  // curl keeps the brackets around an IPv6 host; they are removed here. The size test keeps a lone
  // bracket from matching as both ends.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// The seam is created on first use and never deleted, so the reference stays valid even while
// other statics are being destroyed at exit. Callers fetch the function on each use, so a
// replacement takes effect at once.
lib::base::Replaceable<PrefsFunc>& managedPrefsSeam() {
  static auto* seam = new lib::base::Replaceable<PrefsFunc>(managedprefs::Load);
  return *seam;
}

// Same lifetime as the seam above; runningBundledCLI reads the executable path through it.
lib::base::Replaceable<ExecutablePathFunc>& executablePathSeam() {
  static auto* seam = new lib::base::Replaceable<ExecutablePathFunc>(procExecutablePath);
  return *seam;
}

// Supplies the name that decides which binary runUpdate replaces.
lib::base::Replaceable<InvocationNameFunc>& invocationNameSeam() {
  static auto* seam = new lib::base::Replaceable<InvocationNameFunc>(procInvocationName);
  return *seam;
}

// The host in the help text is worked out when the command is built, while the update itself asks
// for the service address again when it runs.
std::unique_ptr<Command> newUpdateCmd(const std::string& build_version) {
  const std::string host = urlHostname(updater::ReleaseServiceURL());
  // Written by the flag and read by the run function, whose copy of the pointer keeps it alive
  // after this function returns.
  auto check = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "update",
      .short_help = "Update kestrova to the latest release",
      .long_help = "Check for and install the latest version of kestrova from " + host +
                   ".\n"
                   "\n"
                   "The binary name is detected automatically \u2014 if you are running "
                   "kestrova-devmode,\n"
                   "it will update the devmode binary.\n"
                   "\n"
                   "On Windows, a Kestrova install from the Windows installer (MSI) is updated\n"
                   "by downloading and running the newer installer, which updates the CLI and\n"
                   "the tray app together and asks for administrator approval.\n"
                   "\n"
                   "Examples:\n"
                   "  kestrova update          # download and install latest\n"
                   "  kestrova update --check  # just check, don't install",
      .run = [build_version, check](Command& c,
                                    const Args&) { return runUpdate(c, build_version, *check); },
  });
  cmd->Flags().BoolVar(check.get(), "check", false, "Only check for updates, don't install");
  return cmd;
}

// The build version is left unnamed because it says nothing about the GUI; runUpdateGUI finds the
// installed one itself.
std::unique_ptr<Command> newUpdateGUICmd(const std::string&) {
  const std::string host = urlHostname(updater::ReleaseServiceURL());
  auto check = std::make_shared<bool>(false);
  auto cmd = std::make_unique<Command>(CommandSpec{
      .use = "update-gui",
      .short_help = "Install or update the kestrova-gui menu-bar companion",
      .long_help = "Install or update the kestrova-gui menu-bar companion from " + host +
                   ".\n"
                   "\n"
                   "The first run of this command installs kestrova-gui alongside the CLI\n"
                   "(symlinked into ~/.local/bin/kestrova-gui). Subsequent runs upgrade to the\n"
                   "current stable version if it is newer. Stable is the release most recently\n"
                   "promoted with the GUI Promote workflow, not the newest edge build.\n"
                   "\n"
                   "On Windows, kestrova-gui.exe is copied next to kestrova.exe instead, and a\n"
                   "Kestrova install from the Windows installer (MSI) is updated by running the\n"
                   "newer installer, exactly as `kestrova update` does.\n"
                   "\n"
                   "Examples:\n"
                   "  kestrova update-gui          # install or upgrade\n"
                   "  kestrova update-gui --check  # just check, don't install",
      .run = [check](Command& c, const Args&) { return runUpdateGUI(c, *check); },
  });
  // Parsing stores into the shared flag before the run function reads it, so the value must not be
  // copied out while the command is being built.
  cmd->Flags().BoolVar(check.get(), "check", false, "Only check for updates, don't install");
  return cmd;
}

}  // namespace kestrova::cli
