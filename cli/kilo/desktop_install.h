// The installed Kilo Desktop: where it is, proof that it is the expected
// application, the `kilo` program it carries for this processor, its
// persistent data argument, and whether it is already running.
//
//   ASSIGN_OR_RETURN(KiloDesktopInstall app, resolveKiloDesktopInstall(folder, kBuildArch));
//   if (*kiloDesktopRunning()) ...
//
// The platform name, the install folder, the bundle identifier reader, the
// distribution-package check and the process listing are seams; this
// program uses the macOS layout, and tests reach the Linux rules by
// swapping the platform name and the package check. Nothing here creates or
// changes anything; safe from any thread.
#ifndef KESTROVA_CLI_KILO_DESKTOP_INSTALL_H_
#define KESTROVA_CLI_KILO_DESKTOP_INSTALL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::kilo {

inline constexpr std::string_view kKiloDesktopBundleID = "ai.kilo.desktop";
inline constexpr std::string_view kKiloDesktopPackageName = "@kilo-desktop/desktop";
// The build's processor: "amd64" or "arm64".
extern const char kBuildArch[];

struct KiloDesktopInstall {
  std::string app;   // the application executable
  std::string kilo;  // its bundled `kilo`
};

// "darwin" or "linux" rows of the application layout.
std::string kiloDesktopResourcesRel();
std::string kiloDesktopExecutableRel();
std::string kiloDesktopQuitHint();

lib::base::Result<std::string> kiloDesktopBundledTarget(std::string_view arch);
lib::base::Result<std::string> kiloDesktopBinaryPath(const std::string& folder,
                                                     std::string_view arch);
lib::base::Result<KiloDesktopInstall> resolveKiloDesktopInstall(const std::string& folder,
                                                                std::string_view arch);
lib::base::Result<KiloDesktopInstall> resolveLinuxKiloDesktopInstall(const std::string& folder,
                                                                     std::string_view arch);
// "package.json" of the archive names the Kilo Desktop package.
lib::base::Status checkKiloDesktopAsarIdentity(const std::string& asar);
// Linux: --user-data-dir=<XDG config folder>/Kilo Desktop; macOS: none.
lib::base::Result<std::vector<std::string>> kiloDesktopPersistentUserDataArgs();

lib::base::Result<bool> kiloDesktopRunning();
// A line (blanks around it ignored) begins with the application executable.
bool kiloDesktopRunningIn(std::string_view listing);

// Seams.
lib::base::Replaceable<std::function<std::string()>>& KiloDesktopPlatformSeam();
lib::base::Replaceable<std::function<std::string()>>& KiloDesktopInstallDirSeam();
lib::base::Replaceable<std::function<lib::base::Result<std::string>(const std::string& plist)>>&
KiloDesktopBundleIDSeam();
lib::base::Replaceable<std::function<
    lib::base::Status(const std::string& app, const std::string& asar, const std::string& kilo)>>&
KiloDesktopDistributionCheckSeam();
// One command line a line.
lib::base::Replaceable<std::function<lib::base::Result<std::string>()>>&
KiloDesktopCommandListSeam();

}  // namespace kestrova::cli::kilo

#endif  // KESTROVA_CLI_KILO_DESKTOP_INSTALL_H_
